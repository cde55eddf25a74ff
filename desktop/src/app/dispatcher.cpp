/*
 * Routes bridge command messages by name to their bodies and sends the answers back. A table maps
 * each name to either a synchronous body, run at once on the calling thread, or a coroutine
 * spawned detached on the app's executor. In both cases the answer is posted on the app's queue.
 * Bodies gather their inputs in declared order, the runtime state first and then the arguments,
 * and answer with the first one missing. An answer is JSON text or an error string.
 */
#include "korvelant/desktop/app/dispatcher.hpp"

#include <array>
#include <optional>
#include <utility>

#include "korvelant/core/async.hpp"
#include "korvelant/core/text.hpp"
#include "korvelant/desktop/app/shell_commands.hpp"
#include "korvelant/desktop/app/window_lifecycle.hpp"
#include "korvelant/runtime/controller/commands.hpp"

namespace korvelant::desktop {

namespace {

namespace asio = boost::asio;
namespace json = core::json;
using runtime::DesktopRuntimeState;

// One call as a command body sees it.
struct Call {
    // Held by shared pointer, so an asynchronous body that owns the call also keeps the app alive
    // while it is suspended.
    std::shared_ptr<ShellApp> app;
    std::string name;
    json::Value args;
    // Only frontend_ready reads the label.
    std::string window_label;
};

using SyncBody = CommandAnswer (*)(Call&);
using AsyncBody = asio::awaitable<CommandAnswer> (*)(Call);

// Every table entry sets exactly one of the two bodies; invoke_handler tries sync first.
struct Command {
    std::string_view name;
    SyncBody sync = nullptr;
    AsyncBody async = nullptr;
};

// Wraps the text as a JSON string literal, quoted and escaped, so the status answer is a JSON
// string.
std::string json_string(std::string_view text) {
    json::Writer w;
    w.string(text);
    return w.take_string();
}

CommandAnswer snapshot_answer(const runtime::DesktopSnapshot& snapshot) {
    return json_answer(runtime::to_json(snapshot));
}

// A failed controller answer passes through as the command's error, unchanged.
CommandAnswer snapshot_answer(const runtime::SnapshotAnswer& answer) {
    if (!answer) return std::unexpected(answer.error());
    return snapshot_answer(*answer);
}

// Success answers the JSON literal null, so the page gets a value and not an empty body.
CommandAnswer null_answer(const std::expected<void, std::string>& outcome) {
    if (!outcome) return std::unexpected(outcome.error());
    return std::string{"null"};
}

// --- inputs, gathered in the order the command declares them; the first one missing is answered ---

std::expected<std::shared_ptr<DesktopRuntimeState>, std::string> state_input(const Call& call) {
    // With no registered state every command that needs it answers with this text, such as
    // "command `status` needs the managed state `state`…".
    if (auto state = call.app->runtime_state()) return state;
    return std::unexpected("command `" + call.name +
                           "` needs the managed state `state`, which must be registered before the command is used");
}

std::string invalid_argument(std::string_view command, std::string_view key, std::string_view reason) {
    return "invalid argument `" + std::string{key} + "` of command `" + std::string{command} +
           "`: " + std::string{reason};
}

// The member `key`, given once and of `type`.
std::expected<const json::Value*, std::string> typed_argument(std::string_view command, const json::Value& args,
                                                              std::string_view key, json::Type type,
                                                              std::string_view expected) {
    const json::Value* found = nullptr;
    // Every member is scanned rather than stopping at the first, so
    // {"enabled":true,"enabled":false} is refused as "given twice".
    for (std::size_t i = 0; i < args.keys.size(); ++i) {
        if (args.keys[i].view() != key) continue;
        if (found != nullptr) return std::unexpected(invalid_argument(command, key, "given twice"));
        found = &args.items[i];
    }
    if (found == nullptr) return std::unexpected(invalid_argument(command, key, "missing"));
    // The type is checked after presence: "enabled":"yes" gives "expected a boolean, found"
    // followed by json::unexpected_text's description.
    if (found->type != type) {
        return std::unexpected(invalid_argument(
            command, key, "expected " + std::string{expected} + ", found " + json::unexpected_text(*found)));
    }
    return found;
}

// --- synchronous commands: on the GUI thread, never waiting for a lock ---

CommandAnswer status_command(Call& call) {
    auto state = state_input(call);
    if (!state) return std::unexpected(std::move(state.error()));
    return json_answer(json_string(runtime::command_status(**state)));
}

CommandAnswer get_snapshot_command(Call& call) {
    auto state = state_input(call);
    if (!state) return std::unexpected(std::move(state.error()));
    return snapshot_answer(runtime::command_get_snapshot(**state));
}

CommandAnswer acknowledge_relaunch_notice_command(Call& call) {
    auto state = state_input(call);
    if (!state) return std::unexpected(std::move(state.error()));
    return snapshot_answer(acknowledge_relaunch_notice(*call.app, **state));
}

CommandAnswer set_start_at_login_command(Call& call) {
    auto state = state_input(call);
    if (!state) return std::unexpected(std::move(state.error()));
    // The argument is read after the state, so a missing state is reported even when the argument
    // is missing too.
    auto enabled = bool_argument(call.name, call.args, "enabled");
    if (!enabled) return std::unexpected(std::move(enabled.error()));
    return snapshot_answer(set_start_at_login(*call.app, **state, *enabled));
}

CommandAnswer cancel_pairing_command(Call& call) {
    auto state = state_input(call);
    if (!state) return std::unexpected(std::move(state.error()));
    return snapshot_answer(runtime::command_cancel_pairing(**state, *call.app));
}

CommandAnswer open_portal_url_command(Call& call) {
    auto state = state_input(call);
    if (!state) return std::unexpected(std::move(state.error()));
    auto target = text_argument(call.name, call.args, "target");
    if (!target) return std::unexpected(std::move(target.error()));
    return null_answer(runtime::command_open_portal_url(**state, *call.app, *target));
}

// --- asynchronous commands: tasks on the runtime ---

asio::awaitable<CommandAnswer> frontend_ready_command(Call call) {
    // Needs no runtime state, only the app and the window the call came from.
    co_return null_answer(co_await frontend_ready(call.app, call.window_label));
}

asio::awaitable<CommandAnswer> start_pairing_command(Call call) {
    auto state = state_input(call);
    if (!state) co_return std::unexpected(std::move(state.error()));
    // Asynchronous bodies hand on the shared pointer to the state, not a reference to it, across
    // the suspension.
    co_return snapshot_answer(co_await runtime::command_start_pairing(*state, call.app));
}

asio::awaitable<CommandAnswer> poll_pairing_command(Call call) {
    auto state = state_input(call);
    if (!state) co_return std::unexpected(std::move(state.error()));
    co_return snapshot_answer(co_await runtime::command_poll_pairing(*state, call.app));
}

asio::awaitable<CommandAnswer> check_connection_command(Call call) {
    auto state = state_input(call);
    if (!state) co_return std::unexpected(std::move(state.error()));
    co_return snapshot_answer(co_await runtime::command_check_connection(*state, call.app));
}

asio::awaitable<CommandAnswer> configure_discord_command(Call call) {
    auto state = state_input(call);
    if (!state) co_return std::unexpected(std::move(state.error()));
    co_return snapshot_answer(co_await runtime::command_configure_discord(*state, call.app));
}

asio::awaitable<CommandAnswer> check_compatibility_command(Call call) {
    auto state = state_input(call);
    if (!state) co_return std::unexpected(std::move(state.error()));
    co_return snapshot_answer(co_await runtime::command_check_compatibility(*state, call.app));
}

asio::awaitable<CommandAnswer> sign_out_command(Call call) {
    auto state = state_input(call);
    if (!state) co_return std::unexpected(std::move(state.error()));
    co_return snapshot_answer(co_await runtime::command_sign_out(*state, call.app));
}

asio::awaitable<CommandAnswer> get_diagnostics_command(Call call) {
    auto state = state_input(call);
    if (!state) co_return std::unexpected(std::move(state.error()));
    // Diagnostics are turned into JSON directly, not as a snapshot, but they still pass
    // json_answer's UTF-8 check.
    co_return json_answer(runtime::to_json(co_await runtime::command_get_diagnostics(*state)));
}

asio::awaitable<CommandAnswer> restore_direct_and_quit_command(Call call) {
    auto state = state_input(call);
    if (!state) co_return std::unexpected(std::move(state.error()));
    co_return null_answer(co_await runtime::command_restore_direct_and_quit(*state, call.app));
}

asio::awaitable<CommandAnswer> quit_app_command(Call call) {
    auto state = state_input(call);
    if (!state) co_return std::unexpected(std::move(state.error()));
    co_return null_answer(co_await runtime::command_quit_app(*state, call.app));
}

// Searched linearly by name, so each name must appear once. The array size must equal the number
// of entries.
constexpr std::array<Command, 16> k_commands{{
    {"status", status_command, nullptr},
    {"get_snapshot", get_snapshot_command, nullptr},
    {"acknowledge_relaunch_notice", acknowledge_relaunch_notice_command, nullptr},
    {"set_start_at_login", set_start_at_login_command, nullptr},
    {"cancel_pairing", cancel_pairing_command, nullptr},
    {"open_portal_url", open_portal_url_command, nullptr},
    {"frontend_ready", nullptr, frontend_ready_command},
    {"check_compatibility", nullptr, check_compatibility_command},
    {"start_pairing", nullptr, start_pairing_command},
    {"poll_pairing", nullptr, poll_pairing_command},
    {"sign_out", nullptr, sign_out_command},
    {"check_connection", nullptr, check_connection_command},
    {"configure_discord", nullptr, configure_discord_command},
    {"get_diagnostics", nullptr, get_diagnostics_command},
    {"restore_direct_and_quit", nullptr, restore_direct_and_quit_command},
    {"quit_app", nullptr, quit_app_command},
}};

// The answer goes behind everything the command published, also on the GUI thread.
void answer(ShellApp& app, Respond respond, CommandAnswer result) {
    // Posting means respond never runs inside invoke_handler, even for a synchronous command; it
    // runs once the queue reaches it.
    app.queue().post(
        [respond = std::move(respond), result = std::move(result)]() mutable { respond(std::move(result)); });
}

asio::awaitable<void> run_async(AsyncBody body, Call call, Respond respond) {
    // The app pointer is copied out before the call is moved into the body, so the answer can
    // still reach the queue afterwards.
    auto app = call.app;
    auto result = co_await body(std::move(call));
    answer(*app, std::move(respond), std::move(result));
}

}  // namespace

std::expected<bool, std::string> bool_argument(std::string_view command, const json::Value& args,
                                               std::string_view key) {
    const auto value = typed_argument(command, args, key, json::Type::boolean, "a boolean");
    if (!value) return std::unexpected(value.error());
    return (*value)->boolean;
}

std::expected<std::string, std::string> text_argument(std::string_view command, const json::Value& args,
                                                      std::string_view key) {
    const auto value = typed_argument(command, args, key, json::Type::string, "a string");
    if (!value) return std::unexpected(value.error());
    return std::string{(*value)->text.view()};
}

// Every answer built here, snapshots and diagnostics included, passes this check before it leaves.
CommandAnswer json_answer(std::string json) {
    // The page receives the answer as a UTF-8 string; a text from outside that is not UTF-8 cannot
    // cross.
    if (!core::is_valid_utf8(json)) {
        return std::unexpected(std::string{"cannot write the answer as JSON: a text is not valid UTF-8"});
    }
    return json;
}

std::string command_not_found(std::string_view name) { return "command " + std::string{name} + " not found"; }

// Returns false only for an unknown name, and then leaves the message untouched so the caller can
// answer with command_not_found. Otherwise it takes the name, arguments, label and respond out of
// the message.
bool invoke_handler(const std::shared_ptr<ShellApp>& app, CommandMessage& message) {
    const Command* command = nullptr;
    for (const auto& candidate : k_commands) {
        // The scan does not stop at a match; the names are unique, so the first and last match are
        // the same.
        if (candidate.name == message.name) command = &candidate;
    }
    if (command == nullptr) return false;

    Call call{app, std::move(message.name), std::move(message.args), std::move(message.window_label)};
    if (command->sync != nullptr) {
        auto result = command->sync(call);
        answer(*app, std::move(message.respond), std::move(result));
        return true;
    }
    // Labels the detached task, for example "command start_pairing".
    const std::string task = "command " + call.name;
    core::spawn_detached(app->executor(), run_async(command->async, std::move(call), std::move(message.respond)), task);
    return true;
}

}  // namespace korvelant::desktop
