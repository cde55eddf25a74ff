#include "korvelant/runtime/controller/session_slot.hpp"

#include "korvelant/runtime/controller/desktop_controller.hpp"

namespace korvelant::runtime {

boost::asio::awaitable<void> stop_tunnel(DesktopController& controller) {
    std::unique_ptr<TunnelSessionHandle> taken;
    {
        auto slot = co_await controller.tunnel_session.lock();
        taken = std::move(*slot);
    }
    // The slot is free again before the stop begins: a stop may take the session's own limit.
    if (taken) co_await stop_tunnel_session(std::move(taken));
}

boost::asio::awaitable<bool> query_tunnel_status(DesktopController& controller) {
    auto slot = co_await controller.tunnel_session.lock();
    if (!*slot) co_return false;
    co_return tunnel_is_usable((*slot)->tunnel_status_snapshot());
}

}  // namespace korvelant::runtime
