// A page's message to the shell, as the script bridge hands it over: the {call, args} form, the
// permission table's answer for the main window, then the arguments as the call reads them: the
// listener of the event calls, or a command's typed arguments and the portal link they name (the
// target's text also standing in for the portal's base).

#include <algorithm>
#include <optional>
#include <string>

#include "korvelant/core/https_client.hpp"
#include "korvelant/core/json.hpp"
#include "korvelant/core/text.hpp"
#include "korvelant/desktop/app/bridge.hpp"
#include "korvelant/desktop/app/dispatcher.hpp"
#include "korvelant/desktop/app/shell_app.hpp"
#include "korvelant/desktop/config/permissions.hpp"
#include "korvelant/fuzz/fuzz.hpp"
#include "korvelant/runtime/controller/portal_links.hpp"

namespace desktop = korvelant::desktop;
namespace json = korvelant::core::json;
using korvelant::fuzz::check;

namespace {

// Read-only after the first input: no state carries from one input to the next.
const desktop::ResolvedPermissions& permissions() {
    static const auto table = desktop::resolve_permissions(desktop::permission_manifest(), desktop::main_capability());
    return table;
}

bool is_known_call(std::string_view name) {
    return name == desktop::k_event_listen_call || name == desktop::k_event_unlisten_call ||
           std::find(desktop::k_command_names.begin(), desktop::k_command_names.end(), name) !=
               desktop::k_command_names.end();
}

void listener(std::string_view text) {
    auto call = desktop::read_bridge_message(text);
    auto args = desktop::read_listen_args(call->args);
    if (!args) return;
    check(desktop::is_event_name(args->event), "a listener taken for an event name the bridge refuses");
    const auto event = args->event;
    const auto id = args->id;
    desktop::ViewListeners listeners;
    check(listeners.listen(*args).has_value() && listeners.listens(event), "a new listener is not held");
    check(!listeners.listen(std::move(*args)), "a listener id taken twice");
    listeners.unlisten(id);
    check(!listeners.listens(event), "a dropped listener is still held");
}

void portal_link(std::string_view command, const json::Value& args) {
    const auto target = desktop::text_argument(command, args, "target");
    if (!target) return;
    const std::optional<std::string> user_code{"ABCD-1234"};
    for (const std::string_view base : {"https://korvelant.app", "http://127.0.0.1:8080"}) {
        const auto url = korvelant::runtime::portal_url(base, *target, user_code);
        if (!url) continue;
        check(*target == "activate" || *target == "account" || *target == "help", "a link for a target that is none");
        check(url->starts_with(base) && korvelant::core::is_valid_utf8(*url), "a link outside the portal");
    }
    // The target's text as the portal's base: a link made on it names the host a browser would read.
    if (const auto link = korvelant::runtime::portal_url(*target, "help", user_code)) {
        check(korvelant::core::https::authority_ends_cleanly(*link), "a link whose authority is not read as written");
    }
}

// Every command's arguments are read by name from the object: an argument is taken exactly when
// the object names it once with a value of the command's type, and then it is that value.
void arguments(std::string_view command, const json::Value& args) {
    for (const std::string_view key : {"enabled", "target"}) {
        std::size_t count = 0;
        const json::Value* member = nullptr;
        for (std::size_t i = 0; i < args.keys.size(); ++i) {
            if (args.keys[i].view() != key) continue;
            ++count;
            member = &args.items[i];
        }
        const bool once = count == 1;
        const auto flag = desktop::bool_argument(command, args, key);
        check(flag.has_value() == (once && member->type == json::Type::boolean) && (!flag || *flag == member->boolean),
              "a boolean argument read other than the object holds it");
        const auto text = desktop::text_argument(command, args, key);
        check(text.has_value() == (once && member->type == json::Type::string) &&
                  (!text || *text == member->text.view()),
              "a text argument read other than the object holds it");
        if (!flag) check(flag.error().find(key) != std::string::npos, "a refusal that does not name its argument");
        if (!text) check(text.error().find(key) != std::string::npos, "a refusal that does not name its argument");
    }
    portal_link(command, args);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const korvelant::fuzz::Input input{data, size};
    const std::string_view text = input.text();
    auto call = desktop::read_bridge_message(text);
    if (!call) {
        check(!call.error().empty(), "a refusal without a text");
        return 0;
    }
    check(text.size() <= desktop::k_bridge_message_limit && call->args.type == json::Type::object,
          "a call taken that is too large or whose arguments are no object");
    check(korvelant::core::is_valid_utf8(call->call), "a call name that is not UTF-8");

    // The message written again from what was read reads back the same.
    const auto args_text = json::write_sorted(call->args);
    if (args_text) {
        json::Writer out;
        out.begin_object().key("args").raw(args_text->view()).key("call").string(call->call).end_object();
        const auto again = desktop::read_bridge_message(out.take_string());
        check(again && again->call == call->call, "a call that reads back under another name");
        const auto again_args = json::write_sorted(again->args);
        check(again_args && again_args->view() == args_text->view(), "a call whose arguments read back different");
    }

    const bool allowed = desktop::call_allowed(permissions(), call->call, "main", "main", true);
    check(!allowed || is_known_call(call->call), "a call allowed that is no command");
    check(!desktop::call_allowed(permissions(), call->call, "main", "main", false), "a call allowed from a remote page");

    if (call->call == desktop::k_event_listen_call || call->call == desktop::k_event_unlisten_call) {
        listener(text);
    } else {
        arguments(call->call, call->args);
    }
    return 0;
}
