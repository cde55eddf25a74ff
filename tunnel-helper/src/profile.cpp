#include "korvelant/helper/profile.hpp"

#include "korvelant/protocol/session_request.hpp"

namespace korvelant::helper {

HelperProfile production_profile() {
    HelperProfile profile;
    profile.api_base_url = std::string{protocol::builtin_api_base_url()};
    return profile;
}

}  // namespace korvelant::helper
