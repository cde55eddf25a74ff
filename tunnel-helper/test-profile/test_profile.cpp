// The test profile unit. Linking it makes a program a test build: its helper accepts only the test
// service base, trusts the build tree's certificate authority and stages only the stand-in engine
// built beside it. The shipped helper never links it.

#include "korvelant/helper/test_profile.hpp"

#include "test_profile_ca.hpp"
#include "test_profile_manifest.hpp"

namespace korvelant::helper {

HelperProfile test_profile() {
    HelperProfile profile;
    profile.api_base_url = std::string{k_test_profile_api_base_url};
    profile.extra_trust_anchor_pem = std::string{reinterpret_cast<const char*>(k_embedded_bytes), k_embedded_size};
    profile.engine_manifest = std::string{reinterpret_cast<const char*>(k_manifest_bytes), k_manifest_size};
    return profile;
}

HelperProfile program_profile() { return test_profile(); }

}  // namespace korvelant::helper
