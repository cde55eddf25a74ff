#include "korvelant/helper/supervisor.hpp"

namespace korvelant::helper {

boost::asio::awaitable<std::expected<void, TunnelError>> supervise(const HelperProfile& /*profile*/,
                                                                   std::string_view /*interface_name*/,
                                                                   const protocol::SessionRequest& /*request*/,
                                                                   protocol::TunnelStatus& /*status*/,
                                                                   CommandChannel& commands, ControlSocket& /*writer*/) {
    // No tunnel comes up yet, so the session stays where a bring-up would wait: for the desktop
    // program to end it. A question about a tunnel that is not verified is out of order.
    const auto command = co_await commands.receive();
    if (!command || *command == protocol::Command::stop) co_return std::expected<void, TunnelError>{};
    co_return std::unexpected(TunnelError::protocol());
}

}  // namespace korvelant::helper
