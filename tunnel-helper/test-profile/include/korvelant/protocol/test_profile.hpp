#pragma once

// The test profile's values, for tests and test tools that must agree with a test-profile build.

#include <string_view>

#include "korvelant/protocol/profile.hpp"

namespace korvelant::protocol {

// A host name rather than an address, so the programs take the production TLS path (SNI and a
// host-name check) against the fake service. The portal is served from the same base.
inline constexpr std::string_view k_test_profile_base_url = "https://localhost:18443";

// The test profile: that base for both the service API and the portal, as the extra trust anchor
// the certificate authority made in the build tree, and a manifest whose Linux engine is the
// stand-in engine built beside the test-profile helper.
ProgramProfile test_profile();

}  // namespace korvelant::protocol
