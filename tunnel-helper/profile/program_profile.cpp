// The shipped program's profile unit: it links nothing but the built-in constants.

#include "korvelant/helper/profile.hpp"

namespace korvelant::helper {

HelperProfile program_profile() { return production_profile(); }

}  // namespace korvelant::helper
