/*
 * Builds the browser address for a portal page from the API's portal base and a fixed target name,
 * and refuses any result that is not https, or plain http to a loopback host. portal_url appends
 * the path chosen by portal_path, parses the text with Boost.URL, then classifies the host as the
 * URL standard would read it, including numeric IPv4 spellings such as 127.1 or 0x7f.1. This means
 * a lenient spelling of loopback is still recognised and an unreadable host is refused.
 * open_portal_target reads the pending pairing's user code under the state lock, builds the
 * address and hands it to the shell port, turning each failure into a message for the user.
 */
#include "korvelant/runtime/controller/portal_links.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <array>
#include <cstdint>
#include <vector>

#include "korvelant/core/https_client.hpp"
#include "korvelant/core/text.hpp"
#include "korvelant/runtime/controller/desktop_controller.hpp"
#include "korvelant/runtime/controller/shell_port.hpp"

namespace korvelant::runtime {

namespace {

namespace urls = boost::urls;

constexpr std::string_view k_invalid = "URL do portal inválida.";
constexpr std::string_view k_credentials = "URL do portal não pode conter credenciais embutidas.";
constexpr std::string_view k_no_host = "URL do portal sem host válido.";
constexpr std::string_view k_blocked = "URL do portal bloqueada: apenas https:// ou loopback local são permitidos.";

// The code goes into the query unescaped, so only 1 to 24 ASCII letters, digits or hyphens pass.
// For example, "AB-12" passes, while "AB 12" fails and the activate link becomes plain "/ativar".
bool is_safe_user_code(std::string_view code) {
    if (code.empty() || code.size() > 24) return false;
    for (const char c : code) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Only these three targets have a path; portal_url turns nothing into an error that names the
// refused target.
std::optional<std::string> portal_path(std::string_view target, const std::optional<std::string>& user_code) {
    if (target == "activate") {
        if (user_code && is_safe_user_code(*user_code)) return "/ativar?code=" + *user_code;
        return "/ativar";
    }
    if (target == "account") return "/conta";
    if (target == "help") return "/#faq";
    return std::nullopt;
}

// Always returns at least one part: "" gives one empty part and "a..b" gives "a", "", "b", so
// callers may take back() without a size check.
std::vector<std::string_view> split_dots(std::string_view host) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto dot = host.find('.');
        parts.push_back(host.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        host.remove_prefix(dot + 1);
    }
}

// One part of an IPv4 address as the URL standard reads it: decimal, octal after a leading 0, or
// hexadecimal after 0x. Values past 2^32 are all the same to the caller, so they saturate.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    unsigned radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (const char c : part) {
        unsigned digit = 16;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        // digit starts at 16, so a character that is not a hex digit fails in every radix. A bare
        // "0x" leaves nothing to read and yields 0.
        if (digit >= radix) return std::nullopt;
        // Growth stops once the value passes 2^40, which keeps the 64-bit product from
        // overflowing; any such value already fails the range checks in parse_ipv4.
        value = value > (std::uint64_t{1} << 40) ? value : value * radix + digit;
    }
    return value;
}

// The parts of a host, its empty last part (a trailing dot) dropped as the URL standard does.
std::vector<std::string_view> host_parts(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    return parts;
}

// A host whose last part is a number is an IPv4 address to the URL standard (127.1, 0x7f.1).
bool ends_in_number(std::string_view host) {
    const auto parts = host_parts(host);
    const auto last = parts.back();
    if (last.empty()) return false;
    // A decimal last part counts even when it is too large, as in "1.999999999999"; parse_ipv4
    // then refuses it, so classify_host refuses the whole URL instead of treating it as a name.
    if (last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
    const auto parts = host_parts(host);
    if (parts.size() > 4) return std::nullopt;
    std::array<std::uint64_t, 4> numbers{};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto number = ipv4_number(parts[i]);
        if (!number) return std::nullopt;
        numbers[i] = *number;
    }
    const std::size_t last = parts.size() - 1;
    for (std::size_t i = 0; i < last; ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    // The last part fills every byte the earlier parts left. Tracing "127.1": the numbers are 127
    // and 1, the limit is 2^24, and the address is 1 + (127 << 24) = 0x7f000001. With four parts
    // the limit is 2^8.
    if (numbers[last] >= (std::uint64_t{1} << (8 * (5 - parts.size())))) return std::nullopt;
    std::uint64_t address = numbers[last];
    for (std::size_t i = 0; i < last; ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

bool valid_port(std::string_view port) {
    std::uint32_t value = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // The check after each digit keeps the sum from overflowing. An empty port passes, and so
        // does a port with leading zeros.
        if (value > 65535) return false;
    }
    return true;
}

bool is_special_network_scheme(urls::scheme id) {
    return id == urls::scheme::http || id == urls::scheme::https || id == urls::scheme::ws ||
           id == urls::scheme::wss || id == urls::scheme::ftp;
}

// none means the URL has no host at all; classify_host returns nothing, not none, for a host it
// refuses.
enum class HostKind : std::uint8_t { none, loopback, other };

// How the URL standard would serialise the host, as far as the loopback rule needs it; nothing when
// the standard would refuse the host. Percent-encoded hosts are refused outright rather than decoded.
std::optional<HostKind> classify_host(const urls::url_view& url) {
    if (!url.has_authority()) return HostKind::none;
    switch (url.host_type()) {
        case urls::host_type::none: return HostKind::none;
        case urls::host_type::ipvfuture: return std::nullopt;
        case urls::host_type::ipv6:
            // Only ::1 itself counts as loopback; any other IPv6 address, IPv4-mapped forms
            // included, is other.
            return url.host_ipv6_address() == urls::ipv6_address::loopback() ? HostKind::loopback : HostKind::other;
        case urls::host_type::ipv4:
        case urls::host_type::name: break;
    }
    const std::string_view host = url.encoded_host();
    if (host.empty()) return HostKind::none;
    // A percent sign would need decoding before the host could be judged, so the whole URL is
    // refused.
    if (host.find('%') != std::string_view::npos) return std::nullopt;
    if (ends_in_number(host)) {
        const auto address = parse_ipv4(host);
        if (!address) return std::nullopt;
        return *address == 0x7f000001 ? HostKind::loopback : HostKind::other;
    }
    // Any other name, including subdomains of localhost, is other and so needs https.
    return core::equals_ignoring_case(host, "localhost") ? HostKind::loopback : HostKind::other;
}

}  // namespace

std::expected<std::string, std::string> portal_url(std::string_view portal_base, std::string_view target,
                                                   const std::optional<std::string>& user_code) {
    const auto path = portal_path(target, user_code);
    if (!path) return std::unexpected("Destino de portal não permitido: " + std::string{target});
    std::string text{portal_base};
    text += *path;

    // parse_uri requires a scheme, so a portal base without one fails here as invalid.
    const auto parsed = urls::parse_uri(text);
    if (!parsed) return std::unexpected(std::string{k_invalid});
    const urls::url_view& url = *parsed;
    // A browser would read "http://127.0.0.1.example.com" as one whole name, not as 127.0.0.1.
    if (!core::https::authority_ends_cleanly(text)) return std::unexpected(std::string{k_invalid});
    const auto host = classify_host(url);
    if (!host || (url.has_port() && !valid_port(url.port()))) return std::unexpected(std::string{k_invalid});
    // The web's own schemes cannot go without a host: such a text is no URL to the standard.
    if (is_special_network_scheme(url.scheme_id()) && *host == HostKind::none) {
        return std::unexpected(std::string{k_invalid});
    }
    // Any user information counts, even a bare "@".
    if (url.has_userinfo()) return std::unexpected(std::string{k_credentials});
    if (*host == HostKind::none) return std::unexpected(std::string{k_no_host});
    // https is accepted for any host; http only for loopback; every other scheme, including ws, is
    // blocked.
    if (url.scheme_id() == urls::scheme::https) return text;
    if (url.scheme_id() == urls::scheme::http && *host == HostKind::loopback) return text;
    return std::unexpected(std::string{k_blocked});
}

std::expected<void, std::string> open_portal_target(const DesktopController& controller, std::string_view target,
                                                    ShellPort& shell) {
    std::optional<std::string> user_code;
    {
        auto state = controller.read_state();
        // The code is copied so the read lock is released before the URL is built and the browser
        // is asked to open it.
        if (state->pairing) user_code = state->pairing->user_code;
    }
    auto url = portal_url(controller.api->portal_base_url(), target, user_code);
    if (!url) return std::unexpected(std::move(url.error()));
    auto opened = shell.open_url(*url);
    if (!opened) return std::unexpected("Não foi possível abrir o navegador: " + opened.error());
    return {};
}

}  // namespace korvelant::runtime
