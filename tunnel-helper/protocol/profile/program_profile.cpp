// The shipped programs' profile unit: it links nothing but the built-in constants.

#include "korvelant/protocol/profile.hpp"

namespace korvelant::protocol {

ProgramProfile program_profile() { return production_profile(); }

}  // namespace korvelant::protocol
