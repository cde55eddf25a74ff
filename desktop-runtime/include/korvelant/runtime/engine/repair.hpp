#pragma once

// The engine check and repair run before every privileged session: the sing-box file beside the
// program must be exactly the pinned release; when it is not, the release archive is downloaded,
// verified and its binary installed in its place.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "korvelant/core/crypto.hpp"
#include "korvelant/protocol/profile.hpp"
#include "korvelant/protocol/tunnel_error.hpp"
#include "korvelant/runtime/engine/download.hpp"
#include "korvelant/runtime/engine/install.hpp"
#include "korvelant/runtime/engine/repair_progress.hpp"

namespace korvelant::runtime {

inline constexpr std::string_view k_engine_file_name = "sing-box";

// What the repair works from. The program builds it once from constants and its profile's manifest
// (program_engine_spec); tests pass their own manifest and hosts.
struct EngineSpec {
    std::string manifest_text;
    std::string version;        // the manifest's version must equal it
    std::string target_triple;  // whose artifact is used
    std::string release_host;   // the release service's main host
    std::string release_owner;  // the engine project's owner on that service
    std::vector<std::string> allowed_hosts;  // every download hop must be one of these

    // "https://<host>/<owner>/sing-box/releases/download/", the part before "v<version>".
    std::string release_download_base() const;
    // The release archive's URL, built from the fixed parts, never from the manifest.
    std::string release_url() const;
};

// The profile's manifest, version 1.14.4, the Linux x86-64 target, the public release service.
EngineSpec program_engine_spec(const protocol::ProgramProfile& profile);

// The shipped program's: program_engine_spec with the production profile (the embedded manifest).
EngineSpec production_engine_spec();


// A downloaded release archive and its SHA-256, taken while it arrived.
struct DownloadedArchive {
    Bytes bytes;
    core::Sha256Digest sha256{};
};

class EngineRepair {
public:
    EngineRepair(EngineSpec engine_spec, std::filesystem::path engine_directory, HttpGet get, HttpGetSettings settings = {});

    const std::filesystem::path& engine_directory() const { return engine_directory_; }
    std::filesystem::path engine_path() const { return engine_directory_ / k_engine_file_name; }

    // The manifest read and its artifact checked against the release URL and the digest forms;
    // any failure is {unavailable, launch_preflight}.
    std::expected<CheckedArtifact, protocol::TunnelError> checked_artifact() const;

    // Only the check of the installed engine against the manifest.
    std::expected<void, protocol::TunnelError> verify() const;

    // The release archive, fetched over the release service's hosts only. Blocks.
    std::expected<DownloadedArchive, protocol::TunnelError> download_archive() const;

    // The check and, when it fails, the repair, for callers without a runtime (tools, tests): runs
    // `repair_engine` (repair_engine.hpp) to its end on a private runtime and pool. `progress` is
    // called with true once the temporary file exists and with false exactly once after that; never
    // when the installed engine is valid or the repair fails before the temporary file exists.
    std::expected<void, protocol::TunnelError> repair(const RepairProgress& progress) const;

private:
    EngineSpec engine_spec_;
    std::filesystem::path engine_directory_;
    HttpGet get_;
    HttpGetSettings settings_;
};

// The directory of the running executable, from /proc/self/exe; {unavailable, launch_preflight}
// when it cannot be found.
std::expected<std::filesystem::path, protocol::TunnelError> executable_directory();

// The repair for the engine beside this program: production_engine_spec() over the HTTPS client with
// the public roots only.
std::expected<EngineRepair, protocol::TunnelError> make_production_engine_repair();

}  // namespace korvelant::runtime
