#pragma once

// The command dispatcher: the only way the panel asks the program to do something. The shell hands
// it every call that passed the permission table; it picks the command by its exact name, gathers
// the command's inputs and runs it on the GUI thread (synchronous commands) or as a task on the
// asynchronous runtime. Every command answers once, through the GUI queue.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "korvelant/core/json.hpp"
#include "korvelant/desktop/app/shell_app.hpp"

namespace korvelant::desktop {

// A command's answer: the JSON text of its result, or its failure text.
using CommandAnswer = std::expected<std::string, std::string>;
// Delivers the answer to the calling page; called once, on the GUI thread.
using Respond = std::move_only_function<void(CommandAnswer)>;

struct CommandMessage {
    std::string name;
    core::json::Value args;  // a JSON object; empty for commands without arguments
    std::string window_label;
    Respond respond;
};

// Runs or starts the command named by the message and returns true; returns false, leaving the
// message as it was, when no command has that name.
bool invoke_handler(const std::shared_ptr<ShellApp>& app, CommandMessage& message);

// The shell's answer to a call of a name that is no command.
std::string command_not_found(std::string_view name);

// One argument of a command, read from the JSON object of its arguments: given exactly once and of
// the type the command takes. The failure is the text the page receives.
std::expected<bool, std::string> bool_argument(std::string_view command, const core::json::Value& args,
                                               std::string_view key);
std::expected<std::string, std::string> text_argument(std::string_view command, const core::json::Value& args,
                                                      std::string_view key);

// A result written as JSON text; fails with the writer's text when it cannot be carried to the page.
CommandAnswer json_answer(std::string json);

}  // namespace korvelant::desktop
