#pragma once

// Pages of the service's web portal that the panel opens in the browser.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace korvelant::runtime {

class DesktopController;
class ShellPort;

// The URL of `target` ("activate", "account" or "help") under `portal_base`, checked: a URL at all,
// no user information, a host, and https, or http to the loopback host only. `user_code` is the
// pending pairing's code; the activation link carries it only when it is 1 to 24 ASCII letters,
// digits or '-'. The error is the Portuguese text the command answers.
std::expected<std::string, std::string> portal_url(std::string_view portal_base, std::string_view target,
                                                   const std::optional<std::string>& user_code);

// Builds the URL of `target` from the controller's portal base and the pending pairing's code and
// hands it to the shell's URL opener. Changes no state.
std::expected<void, std::string> open_portal_target(const DesktopController& controller, std::string_view target,
                                                    ShellPort& shell);

}  // namespace korvelant::runtime
