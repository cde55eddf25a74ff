// The test profile unit. Linking it makes a program a test build: it talks only to the test service
// base, trusts the build tree's certificate authority and runs only the stand-in engine built beside
// it. The shipped programs never link it.

#include "korvelant/protocol/test_profile.hpp"

#include <string>
#include <string_view>

#include "test_profile_ca.hpp"
#include "test_profile_manifest.hpp"

namespace korvelant::protocol {

namespace {

// The base as bytes of the program: an optimised build may otherwise make the text from immediate
// operands, where the release guard and a reader of the package would not find it.
[[gnu::used]] constexpr char k_base_text[] = "https://localhost:18443";
static_assert(std::string_view{k_base_text} == k_test_profile_base_url);

}  // namespace

ProgramProfile test_profile() {
    ProgramProfile profile;
    profile.api_base_url = std::string{k_base_text};
    profile.portal_base_url = std::string{k_base_text};
    profile.extra_trust_anchor_pem = std::string{reinterpret_cast<const char*>(k_embedded_bytes), k_embedded_size};
    profile.engine_manifest = std::string{reinterpret_cast<const char*>(k_manifest_bytes), k_manifest_size};
    return profile;
}

ProgramProfile program_profile() { return test_profile(); }

}  // namespace korvelant::protocol
