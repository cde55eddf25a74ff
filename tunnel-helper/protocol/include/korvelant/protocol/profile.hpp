#pragma once

// What one build of the programs trusts: the service bases they talk to and, in a test build only,
// one more root certificate for their TLS connections and the manifest of the stand-in engine. The
// profile is fixed when a program is linked and handed down from `main`; nothing at run time changes
// it, and the shipped programs have no way to name another.

#include <string>

namespace korvelant::protocol {

struct ProgramProfile {
    // The service API base: the desktop program's built-in base, and the one a session request may
    // name (the helper compares it byte for byte). Already in the HTTP client's normalised form, so
    // a URL built from it comes back unchanged.
    std::string api_base_url;
    // The web portal base the desktop program opens pages under; the helper never uses it.
    std::string portal_base_url;
    // PEM; empty in the shipped programs, which trust the built-in public roots only.
    std::string extra_trust_anchor_pem;
    // The engine manifest the engine is checked against before it runs: the embedded one in the
    // shipped programs.
    std::string engine_manifest;
};

// The shipped programs' profile: the built-in bases, no extra anchor, the embedded manifest.
ProgramProfile production_profile();

// The profile of the program being run. Each program links exactly one unit that defines it:
// production_profile() for the shipped programs, the test profile for a test build
// (korvelant-network-helper-testprofile, and both programs of the systest package).
ProgramProfile program_profile();

}  // namespace korvelant::protocol
