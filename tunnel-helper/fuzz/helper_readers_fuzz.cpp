// What the helper reads from the service and the system during a session: the tunnel lease answer
// and its checks, the kernel's route tables, the engine's error output with the secrets it must
// never pass on, and the engine record a dead helper left behind. The first byte picks the reader.

#include <initializer_list>
#include <string_view>
#include <vector>

#include "korvelant/core/json.hpp"
#include "korvelant/core/text.hpp"
#include "korvelant/core/tunnel/tunnel_lease.hpp"
#include "korvelant/fuzz/fuzz.hpp"
#include "korvelant/helper/engine/engine_record.hpp"
#include "korvelant/helper/engine_diagnostics/diagnostics.hpp"
#include "korvelant/helper/lease/lease_response.hpp"
#include "korvelant/helper/platform/routes.hpp"

namespace core = korvelant::core;
namespace helper = korvelant::helper;
using korvelant::fuzz::check;

namespace {

void lease_answer(korvelant::fuzz::Input& input) {
    const auto seconds = static_cast<std::int64_t>(input.number(5)) - 17'179'869'184;
    const auto now = core::UtcTime::from_parts(seconds, 0);
    const auto lease = helper::read_tunnel_lease_response(input.text());
    if (!lease) return;
    core::json::Writer out;
    helper::write_json(out, *lease);
    const std::string text = out.take_string();
    const auto again = helper::read_tunnel_lease_response(text);
    check(again && *again == *lease, "a lease writes a text that reads back different");
    if (now && core::validate_tunnel_lease(*lease, *now, lease->public_key)) {
        check(core::is_canonical_wireguard_key(lease->public_key) && core::is_canonical_wireguard_key(lease->server_public_key),
              "a lease taken with a key that is not canonical");
        check(lease->expires_at > *now && lease->expires_at > lease->issued_at, "a lease taken that has expired");
    }
}

void routes(korvelant::fuzz::Input& input) {
    const std::string_view table = input.text();
    (void)helper::has_ipv6_default_route(table);
    if (const auto name = helper::ipv4_default_interface(table)) {
        check(helper::is_valid_route_interface(*name), "a default route through an interface the rules refuse");
    }
    if (const auto route = helper::parse_default_route(0, table.substr(0, table.find('\n')))) {
        check(helper::is_valid_route_interface(route->interface_name), "a route line taken with a refused interface");
    }
}

// Whether the message holds the value other than across a placeholder the redactor wrote. A value may
// end in the text a placeholder begins with ("…key [" before "[PATH REDACTED]"); the engine then
// printed only part of it, which no redactor can know for a secret.
bool holds_outside_placeholders(std::string_view message, std::string_view value) {
    const auto across_a_placeholder = [&](std::size_t at) {
        for (const std::string_view placeholder : {"[REDACTED]", "[PATH REDACTED]"}) {
            // The first placeholder that ends after the value starts: does it start before the value ends?
            const std::size_t from = at + 1 > placeholder.size() ? at + 1 - placeholder.size() : 0;
            if (message.find(placeholder, from) < at + value.size()) return true;
        }
        return false;
    };
    for (std::size_t at = message.find(value); at != std::string_view::npos; at = message.find(value, at + 1)) {
        if (!across_a_placeholder(at)) return true;
    }
    return false;
}

// Engine error output: the first line holds the redaction values (tab-separated, 16 bytes or more, as
// keys and probe passwords are), the rest are the engine's lines.
void engine_output(korvelant::fuzz::Input& input) {
    std::vector<core::SecretString> secrets;
    const std::string_view header = input.part('\n');
    korvelant::fuzz::Input values{reinterpret_cast<const std::uint8_t*>(header.data()), header.size()};
    while (!values.empty() && secrets.size() < 4) {
        const std::string_view value = values.part('\t');
        if (value.size() >= 16) secrets.emplace_back(value);
    }
    helper::EngineDiagnosticSlot slot;
    while (!input.empty()) helper::classify_engine_error(input.part('\n'), slot, secrets);
    const auto diagnostic = helper::snapshot_engine_diagnostic(slot);
    if (!diagnostic || !diagnostic->startup_message) return;
    const std::string& message = diagnostic->startup_message->text();
    check(korvelant::protocol::is_redacted_engine_text(message), "a message that breaks the redacted text's rules");
    check(message.size() <= 512 && core::is_valid_utf8(message), "a message too long or not UTF-8");
    for (const auto& secret : secrets) {
        check(!holds_outside_placeholders(message, secret.view()), "a message that still holds a redaction value");
    }
}

// The record of an engine in a session directory: only an exact record is taken, and it is the text
// it would be written as.
void engine_record(korvelant::fuzz::Input& input) {
    const std::string_view text = input.text();
    const auto record = helper::parse_engine_record(text);
    if (!record) return;
    check(record->pid >= 1, "a record of no process");
    check(helper::engine_record_text(*record) == text, "a record read from a text it is not written as");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    korvelant::fuzz::Input input{data, size};
    switch (input.byte() % 4) {
        case 0: lease_answer(input); break;
        case 1: routes(input); break;
        case 2: engine_output(input); break;
        default: engine_record(input); break;
    }
    return 0;
}
