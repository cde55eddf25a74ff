// panel assets   the embedded panel as korvelant-desktop carries it:
//                {"csp": <the policy served with /index.html>, "script_digest": <base64 SHA-256>,
//                 "entries": [{"key": <path>, "brotli": <base64 of the stored stream>}]}

#include <cstdint>
#include <iostream>
#include <span>

#include "commands.hpp"
#include "korvelant/core/encoding.hpp"
#include "korvelant/core/json.hpp"
#include "korvelant/desktop/config/shell_config.hpp"

namespace korvelant::devtool {

int panel_command(Args args) {
    if (args.size() != 1 || args[0] != "assets") return usage("panel assets");
    const auto table = desktop::panel_asset_table();
    core::json::Writer out;
    out.begin_object();
    out.key("csp").string(desktop::served_content_security_policy(desktop::generated_context(table)));
    out.key("script_digest").string(table.script_digest);
    out.key("entries").begin_array();
    for (const desktop::PanelAsset& asset : table.entries) {
        std::span<const std::uint8_t> stream{asset.brotli.data(), asset.brotli.size()};
        out.begin_object().key("key").string(asset.key).key("brotli").string(core::base64_encode(stream)).end_object();
    }
    out.end_array().end_object();
    std::cout << out.take_string() << '\n';
    return k_ok;
}

}  // namespace korvelant::devtool
