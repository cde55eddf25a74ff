#pragma once

// What one build of the helper trusts: the service API base its session requests must name and, in
// a test build only, one more root certificate for its TLS connections. The profile is fixed when the
// program is linked and handed down from `main`; nothing at run time changes it, and the shipped
// program has no way to name another.

#include <string>

namespace korvelant::helper {

struct HelperProfile {
    // Compared byte for byte with a session request's `api_base_url`; already in the HTTP client's
    // normalised form, so the lease URL built from it comes back unchanged.
    std::string api_base_url;
    // PEM; empty in the shipped program, which trusts the built-in public roots only.
    std::string extra_trust_anchor_pem;
    // The engine manifest staging verifies the engine against: the embedded one in the shipped
    // program.
    std::string engine_manifest;
};

// The shipped program's profile: the built-in service API base, no extra anchor, the embedded
// manifest.
HelperProfile production_profile();

// The profile of the program being run. Each program links exactly one unit that defines it:
// production_profile() for korvelant-network-helper, the test profile for
// korvelant-network-helper-testprofile.
HelperProfile program_profile();

}  // namespace korvelant::helper
