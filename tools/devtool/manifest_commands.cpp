/*
 * Prints the embedded manifest text, either verbatim ("raw") or parsed and re-encoded as JSON
 * ("show"). A parse failure prints a JSON error object and returns k_failed.
 */
#include <iostream>

#include "commands.hpp"
#include "korvelant/protocol/manifest.hpp"

namespace korvelant::devtool {

int manifest_command(Args args) {
    if (args.size() != 1) return usage("manifest raw|show");
    const std::string_view text = protocol::embedded_manifest_text();
    if (args[0] == "raw") {
        std::cout << text << std::flush;
        return k_ok;
    }
    if (args[0] == "show") {
        const auto manifest = protocol::parse_manifest(text);
        if (!manifest) {
            std::cout << R"({"error":"the embedded engine manifest cannot be read"})" << '\n';
            return k_failed;
        }
        std::cout << protocol::to_json(*manifest) << '\n';
        return k_ok;
    }
    return usage("manifest raw|show");
}

}  // namespace korvelant::devtool
