/*
 * Inspects kernel route tables in text form and adapts the engine's configuration to what they
 * show. Each table file is read whole, up to a size limit, and split into lines and
 * whitespace-separated fields. The IPv6 table only answers whether a usable default route exists.
 * The IPv4 table names the interface of its lowest-metric default route. apply_route_inspection
 * then limits the tunnel inbound to IPv4 when no IPv6 default exists, and pins the route's
 * interface when one was found.
 */
#include "korvelant/helper/platform/routes.hpp"

#include <fcntl.h>
#include <net/if.h>

#include <cstring>
#include <vector>

#include "korvelant/core/fatal.hpp"
#include "korvelant/core/fd_io.hpp"
#include "korvelant/core/text.hpp"
#include "korvelant/core/unique_fd.hpp"
#include "korvelant/helper/tunnel_interface.hpp"

namespace korvelant::helper {

namespace json = core::json;

namespace {

// One byte of IF_NAMESIZE is kept for the terminating NUL.
constexpr std::size_t k_max_interface_name_bytes = IF_NAMESIZE - 1;

// The kernel pads its columns with spaces and tabs; vertical tab is not a separator here.
bool is_separator(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_separator(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_separator(line[i])) ++i;
        // Runs of separators collapse, so no field is ever empty: "a  \t b" gives "a" and "b".
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

// An unsigned number in `base` that fits in 32 bits, with at most one leading "+"; a sign alone is no
// number.
std::optional<std::uint32_t> parse_u32(std::string_view text, unsigned base) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && core::ascii_lower(c) >= 'a' && core::ascii_lower(c) <= 'f') {
            digit = static_cast<unsigned>(core::ascii_lower(c) - 'a' + 10);
        } else {
            return std::nullopt;
        }
        // Catches digits too large for a base below 10, such as '9' in base 8.
        if (digit >= base) return std::nullopt;
        value = value * base + digit;
        // Checked after each digit: in base 16, "+ffffffff" gives 4294967295, and one more digit
        // fails.
        if (value > 0xFFFFFFFFU) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

bool is_ipv6_default_route(std::string_view line) {
    const auto f = split_fields(line);
    if (f.size() < 10) return false;
    // The destination must be all zeros, and the second and fourth fields must both be "00".
    if (f[0] != std::string_view{"00000000000000000000000000000000"} || f[1] != "00" || f[3] != "00") return false;
    const auto flags = parse_u32(f[8], 16);
    // Up, and not a reject route: a fresh network namespace lists reject routes on "lo".
    if (!flags || (*flags & 0x201U) != 0x001U) return false;
    return is_valid_route_interface(f[9]);
}

// The lines of a table's text, split at line feeds.
template <class Visit>
void for_each_line(std::string_view text, Visit visit) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        // A line without a line feed is the last one; a trailing line feed ends the text without
        // an extra empty line.
        if (!visit(text.substr(0, end))) return;
        if (end == std::string_view::npos) return;
        text.remove_prefix(end + 1);
    }
}

json::Value& member_of(json::Value& object, std::string_view key) {
    json::Value* value = json::find_member(object, key);
    // A configuration lacking the member ends the process instead of being adjusted only in part.
    if (value == nullptr) core::fatal("the engine configuration lacks its member " + std::string{key});
    return *value;
}

}  // namespace

std::optional<std::string> read_small_text_file(const std::filesystem::path& path) {
    const core::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
    if (!fd) return std::nullopt;
    // Reads at most k_max_route_table_bytes. A failed open or read, or text that is not valid
    // UTF-8, gives nothing.
    const auto text = core::read_at_most(fd.get(), k_max_route_table_bytes);
    if (!text || !core::is_valid_utf8(text->view())) return std::nullopt;
    return std::string{text->view()};
}

bool is_valid_route_interface(std::string_view name) {
    if (name.empty() || name.size() > k_max_interface_name_bytes) return false;
    // The loopback device and the tunnel's own interface never count as a route's way out.
    if (name == "lo" || name == k_interface_name) return false;
    if (!core::is_valid_utf8(name)) return false;
    // Judged by code point: a byte 0x85 inside a letter's encoding is no control character.
    for (const char32_t c : core::decode_utf8_lossy(name)) {
        // Space, C0 controls, DEL and C1 controls are refused anywhere in the name.
        if (c == U' ' || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
    }
    return true;
}

std::optional<DefaultRouteCandidate> parse_default_route(std::size_t line_number, std::string_view line) {
    const auto f = split_fields(line);
    if (f.size() < 8) return std::nullopt;
    // The fields read are 0 as the interface, 1 as the destination, 3 as flags in hex and 6 as the
    // metric in decimal. The destination and the eighth field must both be zero.
    if (f[1] != "00000000") return std::nullopt;
    const auto flags = parse_u32(f[3], 16);
    // Bit 0x1 of the flags must be set, as in the IPv6 check.
    if (!flags || (*flags & 0x1U) == 0) return std::nullopt;
    const auto metric = parse_u32(f[6], 10);
    if (!metric || f[7] != "00000000") return std::nullopt;
    if (!is_valid_route_interface(f[0])) return std::nullopt;
    return DefaultRouteCandidate{line_number, *metric, std::string{f[0]}};
}

bool has_ipv6_default_route(std::string_view table) {
    bool found = false;
    for_each_line(table, [&](std::string_view line) {
        found = is_ipv6_default_route(line);
        // Stops at the first matching line.
        return !found;
    });
    return found;
}

std::optional<std::string> ipv4_default_interface(std::string_view table) {
    std::optional<DefaultRouteCandidate> best;
    std::optional<std::size_t> number;  // none while on the header
    for_each_line(table, [&](std::string_view line) {
        number = number ? *number + 1 : 0;
        if (*number == 0) return true;
        auto candidate = parse_default_route(*number - 1, line);
        // Only a strictly lower metric wins, so equal metrics keep the earlier line: metrics 600
        // then 100 choose the second, while 100 then 100 choose the first.
        if (candidate && (!best || candidate->metric < best->metric)) best = std::move(candidate);
        return true;
    });
    if (!best) return std::nullopt;
    return std::move(best->interface_name);
}

RouteInspection inspect_default_routes(const RouteTables& tables) {
    RouteInspection routes;
    // A table that cannot be read leaves its field at RouteInspection's default.
    if (const auto ipv6 = read_small_text_file(tables.ipv6)) routes.ipv6_default_route = has_ipv6_default_route(*ipv6);
    if (const auto ipv4 = read_small_text_file(tables.ipv4)) routes.ipv4_default_interface = ipv4_default_interface(*ipv4);
    return routes;
}

void apply_route_inspection(EngineConfig& config, const RouteInspection& routes) {
    if (!routes.ipv6_default_route) {
        json::Value& inbounds = member_of(config.root, "inbounds");
        if (inbounds.items.empty()) core::fatal("the engine configuration has no tunnel inbound");
        // The first inbound's address list becomes just the IPv4 tunnel address; other inbounds
        // are left untouched.
        json::set_member(inbounds.items[0], "address", json::array_value({json::string_value(k_tunnel_inbound_ipv4)}));
    }
    if (routes.ipv4_default_interface) {
        json::Value& route = member_of(config.root, "route");
        // Automatic detection is switched off, and the interface that was found is named instead.
        json::set_member(route, "auto_detect_interface", json::bool_value(false));
        json::set_member(route, "default_interface", json::string_value(*routes.ipv4_default_interface));
    }
}

void adjust_engine_config(EngineConfig& config, const RouteTables& tables) {
    apply_route_inspection(config, inspect_default_routes(tables));
}

std::expected<void, protocol::TunnelError> ensure_interface_absent(std::string_view name) {
    const auto engine_failure = std::unexpected(protocol::TunnelError::of(protocol::TunnelFailureKind::engine));
    // A NUL would end the C string early, so such names are refused along with empty and overlong
    // ones.
    if (name.empty() || name.size() > k_max_interface_name_bytes || name.find('\0') != std::string_view::npos) {
        return engine_failure;
    }
    // The buffer is zero-filled and one byte longer than the longest accepted name, so the copy
    // stays NUL-terminated.
    char copy[IF_NAMESIZE] = {};
    std::memcpy(copy, name.data(), name.size());
    // A nonzero index means an interface of that name already exists, which is reported as an
    // engine failure.
    if (::if_nametoindex(copy) != 0) return engine_failure;
    return {};
}

}  // namespace korvelant::helper
