#pragma once

// The test profile's values, for tests and test tools that must agree with the test-profile helper.

#include <string_view>

#include "korvelant/helper/profile.hpp"

namespace korvelant::helper {

// A host name rather than an address, so the lease request takes the production TLS path (SNI and
// a host-name check) against the fake service.
inline constexpr std::string_view k_test_profile_api_base_url = "https://localhost:18443";

// The test profile: that base, as the extra trust anchor the certificate authority made in the build
// tree, and a manifest whose Linux engine is the stand-in engine built beside the test-profile helper.
HelperProfile test_profile();

}  // namespace korvelant::helper
