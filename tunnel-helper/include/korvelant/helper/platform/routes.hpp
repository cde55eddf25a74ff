#pragma once

// The host's default routes, read from the kernel's routing tables, and what they change in the
// engine configuration before it is written: without an IPv6 default route the tunnel keeps only
// its IPv4 address, and with an IPv4 default route the engine leaves through that route's interface
// instead of guessing one. An unreadable or unexpected table only means no change. Also the check,
// just before the engine starts, that the tunnel interface does not exist yet.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "korvelant/helper/engine/engine_config.hpp"
#include "korvelant/protocol/tunnel_error.hpp"

namespace korvelant::helper {

// Where the tables are read; tests point these at files of their own.
struct RouteTables {
    std::filesystem::path ipv4 = "/proc/net/route";
    std::filesystem::path ipv6 = "/proc/net/ipv6_route";
};

// A table longer than this is read up to here only.
inline constexpr std::size_t k_max_route_table_bytes = std::size_t{1} << 20;

// The file's text, at most 1 MiB of it, when it opens, reads and is valid UTF-8; else nothing.
std::optional<std::string> read_small_text_file(const std::filesystem::path& path);

// A name a default route may leave through: 1 to 15 bytes of UTF-8, not "lo", not the tunnel
// interface, and no space or control character (U+0000-U+001F, U+007F-U+009F).
bool is_valid_route_interface(std::string_view name);

// One line of the IPv4 table (interface, destination, gateway, flags, references, use, metric, mask,
// ...) that is a usable default route: destination and mask 00000000, the up flag set, a metric, and
// an interface that passes is_valid_route_interface.
struct DefaultRouteCandidate {
    std::size_t line = 0;  // 0 for the first line after the header
    std::uint32_t metric = 0;
    std::string interface_name;
};
std::optional<DefaultRouteCandidate> parse_default_route(std::size_t line_number, std::string_view line);

// Whether a line of the IPv6 table is a usable default route: ::/0 from ::/0, up and not a reject
// route, through a valid interface. The table has no header.
bool has_ipv6_default_route(std::string_view table);

// The interface of the IPv4 table's default route with the lowest metric, the earliest line on a tie.
// The first line is the table's header.
std::optional<std::string> ipv4_default_interface(std::string_view table);

struct RouteInspection {
    bool ipv6_default_route = false;
    std::optional<std::string> ipv4_default_interface;
};

RouteInspection inspect_default_routes(const RouteTables& tables = {});

// The two changes the inspection calls for, and nothing else.
void apply_route_inspection(EngineConfig& config, const RouteInspection& routes);

// Both together, on the tables as they are now.
void adjust_engine_config(EngineConfig& config, const RouteTables& tables = {});

// {engine} when the name is not 1 to 15 bytes without a NUL, or when an interface of that name exists.
std::expected<void, protocol::TunnelError> ensure_interface_absent(std::string_view name);

}  // namespace korvelant::helper
