#include "korvelant/helper/profile.hpp"

#include "korvelant/protocol/manifest.hpp"
#include "korvelant/protocol/session_request.hpp"

namespace korvelant::helper {

HelperProfile production_profile() {
    return HelperProfile{.api_base_url = std::string{protocol::builtin_api_base_url()},
                         .extra_trust_anchor_pem = {},
                         .engine_manifest = std::string{protocol::embedded_manifest_text()}};
}

}  // namespace korvelant::helper
