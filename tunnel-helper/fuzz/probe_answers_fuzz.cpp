// What the tunnel probes read back from the engine's SOCKS inbound and through the tunnel: the
// reply head and the bound address it announces, where the UDP relay is then reached, the relay's
// datagram with the DNS reply in it, and the first bytes of the trace page's answer. The input is
// the answers in the order the probes read them: two bytes of DNS ID, the 12-byte HTTP head, the
// 4-byte reply head, up to 18 bytes of address and port, then the datagram.

#include <algorithm>
#include <vector>

#include "korvelant/fuzz/fuzz.hpp"
#include "korvelant/helper/probe/probes.hpp"

namespace helper = korvelant::helper;
using korvelant::fuzz::check;

namespace {

bool is_loopback(const helper::SocksAddress& address) {
    if (!address.ipv6) return address.bytes[0] == 127;
    return std::all_of(address.bytes.begin(), address.bytes.begin() + 15, [](std::uint8_t b) { return b == 0; }) &&
           address.bytes[15] == 1;
}

template <std::size_t N>
std::array<std::uint8_t, N> fixed(korvelant::fuzz::Input& input) {
    std::array<std::uint8_t, N> out{};
    const auto taken = input.take(N);
    std::copy(taken.begin(), taken.end(), out.begin());
    return out;
}

void http_head(const std::array<std::uint8_t, 12>& head) {
    if (!helper::is_http_status_head(head)) return;
    const auto digit = [](std::uint8_t b) { return b >= '0' && b <= '9'; };
    check(std::equal(head.begin(), head.begin() + 7, "HTTP/1.") && head[8] == ' ' &&
              std::all_of(head.begin() + 9, head.end(), digit),
          "an HTTP head taken that is no status line");
}

void socks_reply(const std::array<std::uint8_t, 4>& head, const std::array<std::uint8_t, 18>& rest) {
    const auto length = helper::socks_reply_address_length(head);
    if (!length) return;
    check(head[0] == 5 && head[1] == 0 && head[2] == 0 && (*length == 4 || *length == 16) &&
              (*length == 4) == (head[3] == 1),
          "a reply head taken that announces no IP address or no success");
    const auto bound = helper::socks_reply_address(std::span{rest.data(), *length + 2});
    check(bound.ipv6 == (*length == 16) && std::equal(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(*length),
                                                      bound.bytes.begin()),
          "the bound address differs from the reply's bytes");
    check(bound.port == ((rest[*length] << 8) | rest[*length + 1]), "the bound port is not in network order");

    const auto relay = helper::udp_relay_target(bound);
    if (!relay) return;
    check(relay->port == bound.port && relay->port != 0, "a relay taken on another port or on port 0");
    check(is_loopback(*relay), "a relay taken outside loopback");
    const bool any_address =
        std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(*length), [](std::uint8_t b) { return b == 0; });
    check(any_address || *relay == bound, "a relay address other than the one announced");
}

void relay_datagram(std::uint16_t id, std::span<const std::uint8_t> datagram) {
    const auto query = helper::build_dns_query(id);
    const bool matches = helper::relay_reply_matches(datagram, query);
    if (matches) {
        const auto reply = datagram.subspan(helper::k_socks_udp_header.size());
        check(std::equal(helper::k_socks_udp_header.begin(), helper::k_socks_udp_header.end(), datagram.begin()),
              "a datagram taken from another address");
        check(reply.size() >= query.size() && reply[0] == query[0] && reply[1] == query[1] && (reply[2] & 0x80) != 0 &&
                  (reply[3] & 0x0F) == 0 && std::equal(query.begin() + 12, query.end(), reply.begin() + 12),
              "a DNS reply taken for another query or with an error");
    }
    // The query itself, turned into an answer, always matches; any reply cut short never does.
    std::vector<std::uint8_t> echo(helper::k_socks_udp_header.begin(), helper::k_socks_udp_header.end());
    echo.insert(echo.end(), query.begin(), query.end());
    echo[helper::k_socks_udp_header.size() + 2] |= 0x80;
    check(helper::relay_reply_matches(echo, query), "the query's own answer does not match");
    echo.pop_back();
    check(!helper::relay_reply_matches(echo, query), "a reply cut short matches");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    korvelant::fuzz::Input input{data, size};
    const auto id = static_cast<std::uint16_t>(input.number(2));
    http_head(fixed<12>(input));
    const auto head = fixed<4>(input);
    socks_reply(head, fixed<18>(input));
    relay_datagram(id, input.bytes().first(std::min(input.bytes().size(), helper::k_dns_reply_buffer_bytes)));
    return 0;
}
