#include <charconv>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "commands.hpp"
#include "korvelant/core/json.hpp"
#include "korvelant/runtime/engine/https_transport.hpp"
#include "korvelant/runtime/engine/repair.hpp"

namespace korvelant::devtool {

namespace {

constexpr std::string_view k_engine_usage =
    "engine verify|repair --dir D [--manifest F] [--ca PEM] [--resolve HOST=127.0.0.1:PORT]...";

// "HOST=ADDRESS:PORT", the address a loopback one.
bool add_resolve(std::string_view text, runtime::HttpConnector& connector) {
    const auto equals = text.find('=');
    const auto colon = text.rfind(':');
    if (equals == std::string_view::npos || colon == std::string_view::npos || colon < equals) return false;
    const std::string host(text.substr(0, equals));
    const std::string address(text.substr(equals + 1, colon - equals - 1));
    const std::string_view port_text = text.substr(colon + 1);
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (host.empty() || error != std::errc{} || end != port_text.data() + port_text.size() || port == 0) return false;
    if (!address.starts_with("127.") && address != "::1") return false;
    connector.loopback[host] = {address, port};
    return true;
}

void write_progress(core::json::Writer& w, const std::vector<bool>& progress) {
    w.key("progress").begin_array();
    for (const bool repairing : progress) w.boolean(repairing);
    w.end_array();
}

}  // namespace

int engine_command(Args args) {
    if (args.empty() || (args[0] != "verify" && args[0] != "repair")) return usage(k_engine_usage);
    const bool repair = args[0] == "repair";
    std::optional<std::string> dir;
    runtime::EngineSpec engine_spec = runtime::production_engine_spec();
    runtime::HttpConnector connector;
    for (std::size_t i = 1; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) return usage(k_engine_usage);
        const std::string_view option = args[i];
        const std::string_view value = args[i + 1];
        if (option == "--dir") {
            dir = std::string(value);
        } else if (option == "--manifest") {
            auto text = read_option_file(value);
            if (!text) return usage(std::string(k_engine_usage) + ": cannot read the manifest file");
            engine_spec.manifest_text = std::move(*text);
        } else if (option == "--ca") {
            auto pem = read_option_file(value);
            if (!pem) return usage(std::string(k_engine_usage) + ": cannot read the CA file");
            connector.extra_trust_anchor_pem = std::move(*pem);
        } else if (option == "--resolve") {
            if (!add_resolve(value, connector)) return usage(std::string(k_engine_usage) + ": bad --resolve");
        } else {
            return usage(k_engine_usage);
        }
    }
    if (!dir) return usage(k_engine_usage);

    const runtime::EngineRepair engine(std::move(engine_spec), *dir, runtime::make_https_get(std::move(connector)));
    std::vector<bool> progress;
    const auto result = repair ? engine.repair([&](bool repairing) { progress.push_back(repairing); }) : engine.verify();

    core::json::Writer w;
    w.begin_object();
    if (repair) write_progress(w, progress);
    if (result) {
        w.key("result").string("ok");
    } else {
        w.key("error").raw(protocol::to_json(result.error()));
    }
    w.end_object();
    std::cout << w.take_string() << '\n';
    return result ? k_ok : k_failed;
}

}  // namespace korvelant::devtool
