// The test profile unit. Linking it makes a program a test build: its helper accepts only the test
// service base and trusts the build tree's certificate authority. The shipped helper never links it.

#include "korvelant/helper/test_profile.hpp"

#include "test_profile_ca.hpp"

namespace korvelant::helper {

HelperProfile test_profile() {
    HelperProfile profile;
    profile.api_base_url = std::string{k_test_profile_api_base_url};
    profile.extra_trust_anchor_pem = std::string{reinterpret_cast<const char*>(k_embedded_bytes), k_embedded_size};
    return profile;
}

HelperProfile program_profile() { return test_profile(); }

}  // namespace korvelant::helper
