#pragma once

// Finishing a Discord restart the program began: the first step of every connection upkeep.

#include <boost/asio/awaitable.hpp>

namespace korvelant::runtime {

class DesktopController;

// Whether a restart begun by the program was pending. False: none is owned, and the upkeep goes on
// (nothing was locked and `healthy` is untouched). True: it was handled in this pass (its outcome,
// if any, is applied) and the upkeep ends here. With `consent` (the user asked for the setup) the
// record is reset under the operation lock first, so a reopen that failed once is tried again.
boost::asio::awaitable<bool> maintain_discord(DesktopController& controller, bool consent);

// Back to waiting for Discord: the relaunch acknowledgement is withdrawn (and saved, so it survives
// a restart of the program), `healthy` cleared, and a status of configuring, configured, paused or
// error becomes `waiting_for_discord`. A failed save is ignored.
void mark_waiting_for_discord(DesktopController& controller);

}  // namespace korvelant::runtime
