// Engine manifests: what reads writes a text that reads back to the same manifest, and both users'
// checks hold their promises on whatever they accept.

#include "korvelant/core/encoding.hpp"
#include "korvelant/fuzz/fuzz.hpp"
#include "korvelant/protocol/manifest.hpp"

namespace core = korvelant::core;
namespace protocol = korvelant::protocol;
using korvelant::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const korvelant::fuzz::Input input{data, size};
    // The text parsed as a manifest and written back with to_json must parse to the same manifest;
    // text that does not parse has nothing to round-trip.
    korvelant::fuzz::check_reads_back(
        input.text(), [](std::string_view text) { return protocol::parse_manifest(text); },
        [](const protocol::Manifest& manifest) { return protocol::to_json(manifest); },
        "a manifest writes a text that reads back different");
    // Parsed a second time so the checks below get the manifest itself; an input that is not a
    // manifest ends the run here.
    const auto manifest = protocol::parse_manifest(input.text());
    if (!manifest) return 0;

    // Whatever the desktop picks must be an archive under the release download base, and both its
    // digests must be 64 lower-case hex characters.
    if (const auto artifact = protocol::desktop_engine_artifact(*manifest)) {
        check(artifact->url.starts_with(protocol::k_release_download_base),
              "the desktop took an archive from elsewhere");
        check(core::is_lower_hex(artifact->archive_sha256, 64) && core::is_lower_hex(artifact->binary_sha256, 64),
              "the desktop took a digest that is not lower-case SHA-256");
    }
    // The helper's pick is held to the one engine version it runs, and only the binary's digest is
    // checked.
    if (const auto artifact = protocol::helper_engine_artifact(*manifest)) {
        check(manifest->version == protocol::k_engine_version, "the helper took another engine version");
        check(core::is_lower_hex(artifact->binary_sha256, 64),
              "the helper took a binary digest that is not lower-case SHA-256");
    }
    return 0;
}
