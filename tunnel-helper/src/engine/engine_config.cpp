#include "korvelant/helper/engine/engine_config.hpp"

#include <array>

#include "korvelant/core/encoding.hpp"

namespace korvelant::helper {

namespace json = core::json;
using json::array_value;
using json::bool_value;
using json::object_value;
using json::string_value;
using json::unsigned_value;
using json::Value;

namespace {

constexpr std::string_view k_tunnel_inbound_tag = "applications";
constexpr std::string_view k_probe_inbound_tag = "probe";
constexpr std::string_view k_tunnel_endpoint_tag = "wireguard";
constexpr std::string_view k_direct_outbound_tag = "direct";

// The Discord client's main executable and its crash handler, stable, Canary and PTB, installed under
// /opt, /usr/share or /usr/lib or as a Snap; each may carry the marker Linux appends to the path of a
// running program whose file was replaced on disk.
constexpr std::array<std::string_view, 4> k_discord_process_paths{
    R"(^/(opt|usr/share|usr/lib)/(discord|discord-canary|discord-ptb)/(Discord|DiscordCanary|DiscordPTB)( \(deleted\))?$)",
    R"(^/snap/(discord|discord-canary|discord-ptb)/[0-9]+/usr/share/(discord|discord-canary|discord-ptb)/(Discord|DiscordCanary|DiscordPTB)( \(deleted\))?$)",
    R"(^/(opt|usr/share|usr/lib)/(discord|discord-canary|discord-ptb)/chrome_crashpad_handler( \(deleted\))?$)",
    R"(^/snap/(discord|discord-canary|discord-ptb)/[0-9]+/usr/share/(discord|discord-canary|discord-ptb)/chrome_crashpad_handler( \(deleted\))?$)",
};

Value strings(std::span<const std::string_view> texts) {
    std::vector<Value> items;
    items.reserve(texts.size());
    for (const auto text : texts) items.push_back(string_value(text));
    return array_value(std::move(items));
}

Value tunnel_inbound(std::string_view interface_name) {
    constexpr std::array<std::string_view, 2> addresses{k_tunnel_inbound_ipv4, k_tunnel_inbound_ipv6};
    return object_value({
        {"address", strings(addresses)},
        {"auto_route", bool_value(true)},
        {"dns_mode", string_value("disabled")},
        {"interface_name", string_value(interface_name)},
        {"mtu", unsigned_value(1500)},
        {"stack", string_value("mixed")},
        {"strict_route", bool_value(false)},
        {"tag", string_value(k_tunnel_inbound_tag)},
        {"type", string_value("tun")},
    });
}

Value probe_inbound(std::uint16_t port, std::string_view password) {
    return object_value({
        {"listen", string_value("127.0.0.1")},
        {"listen_port", unsigned_value(port)},
        {"tag", string_value(k_probe_inbound_tag)},
        {"type", string_value("socks")},
        // A plain list: unlike the address and rule lists, the engine takes no lone object here.
        {"users", array_value({object_value({{"password", string_value(password)}, {"username", string_value("probe")}})})},
    });
}

// Every address comes from its parsed value, so nothing of the service's text reaches the file.
Value wireguard_endpoint(const core::TunnelLeaseResponse& lease, PrivateKeyBytes private_key) {
    const std::array<std::string, 2> addresses{core::to_string(lease.ipv4) + "/32", core::to_string(lease.ipv6) + "/128"};
    constexpr std::array<std::string_view, 2> everything{"0.0.0.0/0", "::/0"};
    const core::SecretString key = core::base64_encode_secret(private_key);
    return object_value({
        {"address", array_value({string_value(addresses[0]), string_value(addresses[1])})},
        {"mtu", unsigned_value(1280)},
        // A plain list of peer objects, like the probe inbound's users.
        {"peers", array_value({object_value({
                      {"address", string_value(core::to_string(lease.server_endpoint.address))},
                      {"allowed_ips", strings(everything)},
                      {"persistent_keepalive_interval", unsigned_value(25)},
                      {"port", unsigned_value(lease.server_endpoint.port)},
                      {"public_key", string_value(lease.server_public_key)},
                  })})},
        {"private_key", string_value(key.view())},
        {"system", bool_value(false)},
        {"tag", string_value(k_tunnel_endpoint_tag)},
        {"type", string_value("wireguard")},
    });
}

Value route() {
    constexpr std::array<std::string_view, 1> probe{k_probe_inbound_tag};
    constexpr std::array<std::string_view, 1> applications{k_tunnel_inbound_tag};
    return object_value({
        {"auto_detect_interface", bool_value(true)},
        {"final", string_value(k_direct_outbound_tag)},
        {"rules", array_value({
                      object_value({
                          {"action", string_value("route")},
                          {"inbound", strings(probe)},
                          {"outbound", string_value(k_tunnel_endpoint_tag)},
                      }),
                      // The engine's automatic routes steer DNS to a resolver off this host into the
                      // tunnel whatever `dns_mode` says; the host's own lookups, Discord's among them,
                      // leave directly before the Discord rule can claim them. The probes' DNS query
                      // has already matched the rule above.
                      object_value({
                          {"action", string_value("route")},
                          {"inbound", strings(applications)},
                          {"outbound", string_value(k_direct_outbound_tag)},
                          {"port", array_value({unsigned_value(53)})},
                      }),
                      object_value({
                          {"action", string_value("route")},
                          {"inbound", strings(applications)},
                          {"outbound", string_value(k_tunnel_endpoint_tag)},
                          {"process_path_regex", strings(k_discord_process_paths)},
                      }),
                  })},
    });
}

}  // namespace

std::expected<EngineConfig, protocol::TunnelError> build_engine_config(const core::TunnelLeaseResponse& lease,
                                                                        const core::UtcTime& now,
                                                                        PrivateKeyBytes private_key,
                                                                        std::string_view interface_name,
                                                                        std::uint16_t probe_port,
                                                                        std::string_view probe_password) {
    // Typically a lease that ran out since it was requested.
    if (!core::validate_tunnel_lease(lease, now, lease.public_key) || !core::is_public_ip(lease.server_endpoint.address)) {
        return std::unexpected(protocol::TunnelError::of(protocol::TunnelFailureKind::entitlement));
    }
    return EngineConfig{object_value({
        {"log", object_value({{"level", string_value("error")}, {"timestamp", bool_value(false)}})},
        {"inbounds", array_value({tunnel_inbound(interface_name), probe_inbound(probe_port, probe_password)})},
        {"endpoints", array_value({wireguard_endpoint(lease, private_key)})},
        {"outbounds",
         array_value({object_value({{"tag", string_value(k_direct_outbound_tag)}, {"type", string_value("direct")}})})},
        {"route", route()},
    })};
}

std::expected<core::SecretString, json::Error> serialize_engine_config(const EngineConfig& config) {
    return json::write_sorted(config.root);
}

RedactionValues key_material_from_bytes(PrivateKeyBytes private_key, std::string_view probe_password) {
    RedactionValues values;
    values.reserve(3);
    values.push_back(core::base64_encode_secret(private_key));
    values.push_back(core::hex_lower_secret(private_key));
    values.emplace_back(probe_password);
    return values;
}

}  // namespace korvelant::helper
