/*
 * Builds the production profile from values compiled into the program: the built-in API base URL
 * and the embedded engine manifest text.
 */
#include "korvelant/helper/profile.hpp"

#include "korvelant/protocol/manifest.hpp"
#include "korvelant/protocol/session_request.hpp"

namespace korvelant::helper {

HelperProfile production_profile() {
    HelperProfile profile;
    profile.api_base_url = std::string{protocol::builtin_api_base_url()};
    profile.engine_manifest = std::string{protocol::embedded_manifest_text()};
    return profile;
}

}  // namespace korvelant::helper
