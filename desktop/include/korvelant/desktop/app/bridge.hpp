#pragma once

// The checks on the page side of the script bridge, before anything reaches the dispatcher: the
// message's form, whether the page is the application's own, the permission table, and each view's
// event listeners.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "korvelant/core/json.hpp"
#include "korvelant/desktop/config/shell_config.hpp"

namespace korvelant::desktop {

// The longest message a page may send; a call and its arguments are far smaller.
inline constexpr std::size_t k_bridge_message_limit = 64 * 1024;
// The most event listeners one page may hold.
inline constexpr std::size_t k_listener_limit = 256;

// One call of the page: {"call": NAME, "args": OBJECT}, nothing else.
struct BridgeCall {
    std::string call;
    core::json::Value args;
};
std::expected<BridgeCall, std::string> read_bridge_message(std::string_view text);

// Whether `uri` is a page of the application's own origin: our scheme and host exactly, with no
// user information and no port.
bool is_app_page(std::string_view uri);

// The refusal a page gets for a call the permission table does not allow it (`call_allowed`).
std::string call_refused(std::string_view call);

// The arguments of the listen and unlisten calls: the event's name and the page's id for the listener.
struct ListenArgs {
    std::string event;
    std::uint64_t id = 0;
};
std::expected<ListenArgs, std::string> read_listen_args(core::json::Value& args);

// The events one page listens to. Cleared when the view starts a new page.
class ViewListeners {
public:
    std::expected<void, std::string> listen(ListenArgs args);
    // Dropping a listener that is gone already does nothing.
    void unlisten(std::uint64_t id);
    bool listens(std::string_view event) const;
    void clear() noexcept { by_id_.clear(); }

private:
    std::map<std::uint64_t, std::string> by_id_;
};

}  // namespace korvelant::desktop
