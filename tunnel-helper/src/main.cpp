// korvelant-network-helper: the privileged half of one tunnel session, started through pkexec.

#include <unistd.h>

#include <exception>
#include <span>

#include "korvelant/core/fatal.hpp"
#include "korvelant/helper/entry.hpp"
#include "korvelant/protocol/profile.hpp"

int main(int argc, char** argv) {
    // A broken invariant ends the process with status 101 and its report, never with a signal.
    std::set_terminate([] { korvelant::core::fatal("korvelant-network-helper: terminate called"); });
    int status = 101;
    try {
        // The profile comes from the one profile unit this program is linked with.
        status = korvelant::helper::helper_main(std::span<const char* const>{argv, static_cast<std::size_t>(argc)},
                                                korvelant::protocol::program_profile());
    } catch (...) {
        korvelant::core::fatal("korvelant-network-helper: unexpected exception");
    }
    // Everything of ours is released by now; nothing registered with atexit has anything to add.
    ::_exit(status);
}
