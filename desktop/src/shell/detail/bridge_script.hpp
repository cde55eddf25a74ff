#pragma once

// The page's side of the script bridge, injected at document start into the top frame of pages of
// the application's origin, and the script body that hands an event to it.

#include <string_view>

namespace korvelant::desktop::detail {

// The web view's message handler the bridge posts to.
inline constexpr std::string_view k_message_handler = "korvelant";

// Defines the frozen global `window.korvelant`:
//   invoke(command, args) -> Promise of the command's result, parsed from its JSON, or rejected
//                            with the program's error text (a string);
//   listen(event, handler) -> Promise of a stop function, or rejected with a text; the handler is
//                            called with each event's payload, parsed. The stop function returns
//                            nothing and may be called again.
// Each call posts one JSON text {"call", "args"}; the answer is a string: "1" and the JSON of the
// result, or "0" and the error text.
extern const std::string_view k_bridge_script;

// Run with the arguments `event` and `payload` (texts) in a page that listens.
extern const std::string_view k_deliver_event_body;

}  // namespace korvelant::desktop::detail
