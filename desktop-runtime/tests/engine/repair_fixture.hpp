#pragma once

// A test manifest and runtime::EngineSpec for the repair: the pinned release's shape, with the digests of an
// archive made by the test, and the release service's hosts.

#include <string>

#include "engine/engine_fixture.hpp"
#include "korvelant/runtime/engine/repair.hpp"

namespace korvelant::testing {

inline const std::string k_release_url =
    "https://github.com/SagerNet/sing-box/releases/download/v1.14.4/sing-box-1.14.4-linux-amd64.tar.gz";

struct ManifestFields {
    std::string version = "1.14.4";
    std::string triple = "x86_64-unknown-linux-gnu";
    std::string url = k_release_url;
    std::string archive_sha256;
    std::string archive_entry = std::string(k_release_entry);
    std::string binary_sha256;
};

inline std::string manifest_text(const ManifestFields& f) {
    return "{\"version\":\"" + f.version + "\",\"engines\":{\"" + f.triple + "\":{\"url\":\"" + f.url +
           "\",\"archive_sha256\":\"" + f.archive_sha256 + "\",\"binary_sha256\":\"" + f.binary_sha256 +
           "\",\"archive_entry\":\"" + f.archive_entry + "\"}}}";
}

inline ManifestFields fields_for(const TestRelease& release) {
    ManifestFields f;
    f.archive_sha256 = release.artifact.archive_sha256;
    f.binary_sha256 = release.artifact.binary_sha256;
    return f;
}

inline runtime::EngineSpec spec_with(std::string manifest) {
    runtime::EngineSpec engine_spec = runtime::production_engine_spec();
    engine_spec.manifest_text = std::move(manifest);
    return engine_spec;
}

}  // namespace korvelant::testing
