#pragma once

// The embedded engine manifest: the one sing-box release the system works with, and for each target
// platform where its archive is published and the digests of the archive and of the engine binary.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "korvelant/core/json.hpp"

namespace korvelant::protocol {

struct Artifact {
    std::string url;
    std::string archive_sha256;
    std::string archive_entry;
    std::string binary_sha256;

    bool operator==(const Artifact&) const = default;
};

struct Manifest {
    std::string version;
    std::map<std::string, Artifact, std::less<>> engines;
};

inline constexpr std::string_view k_engine_version = "1.14.4";
inline constexpr std::string_view k_linux_target = "x86_64-unknown-linux-gnu";
inline constexpr std::string_view k_linux_platform_name = "linux-amd64";
// Where the engine's public releases are downloaded from, up to the "/" before "v<version>".
inline constexpr std::string_view k_release_download_base = "https://github.com/SagerNet/sing-box/releases/download/";

// The document compiled into both programs, byte for byte as its source file.
std::string_view embedded_manifest_text() noexcept;

// Reads a manifest: `version` and `engines` required once each, other keys skipped whatever they
// hold; a repeated target keeps the later entry; each artifact's four strings required once each.
// Digests are not checked here: the users' checks below do that.
std::expected<Manifest, core::json::Error> parse_manifest(std::string_view text);

// The desktop program's engine repair: the Linux entry, accepted only when it is exactly the release
// archive under `release_download_base` for the pinned version, with the binary inside the archive's
// folder and two lower-case SHA-256 digests.
std::optional<Artifact> desktop_engine_artifact(const Manifest& manifest,
                                                std::string_view release_download_base = k_release_download_base);

// The helper's engine staging: the Linux entry of the pinned version with a lower-case binary digest.
std::optional<Artifact> helper_engine_artifact(const Manifest& manifest);

// Both as JSON, for tools: the manifest's fields in declaration order, targets in sorted order.
std::string to_json(const Manifest& manifest);

}  // namespace korvelant::protocol
