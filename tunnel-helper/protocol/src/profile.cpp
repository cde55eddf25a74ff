/*
 * Assembles the production ProgramProfile from build-time constants: the built-in API base URL, a
 * portal base URL that the build must define or compilation stops, and the embedded engine
 * manifest text, each copied into an owned string.
 */
#include "korvelant/protocol/profile.hpp"

#include "korvelant/protocol/manifest.hpp"
#include "korvelant/protocol/session_request.hpp"

#ifndef KORVELANT_PORTAL_BASE_URL
#error "the build defines KORVELANT_PORTAL_BASE_URL"
#endif

namespace korvelant::protocol {

ProgramProfile production_profile() {
    ProgramProfile profile;
    profile.api_base_url = std::string{builtin_api_base_url()};
    profile.portal_base_url = KORVELANT_PORTAL_BASE_URL;
    profile.engine_manifest = std::string{embedded_manifest_text()};
    return profile;
}

}  // namespace korvelant::protocol
