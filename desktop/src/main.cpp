#include "korvelant/desktop/shell/run.hpp"
#include "korvelant/protocol/profile.hpp"

// The profile comes from the one profile unit this program is linked with.
int main(int argc, char** argv) { korvelant::desktop::run(argc, argv, korvelant::protocol::program_profile()); }
