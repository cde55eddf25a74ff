/*
 * Describes where the engine release comes from and checks it before use. EngineSpec builds the
 * release archive URL from host, owner and version. EngineRepair parses the embedded manifest and
 * accepts it only if its version, target and artifact URL match the spec. It then turns the
 * manifest into a CheckedArtifact, which verification and download both rely on.
 * make_production_engine_repair ties the production spec to the directory of the running
 * executable and the default HTTPS getter.
 */
#include "korvelant/runtime/engine/repair.hpp"

#include <unistd.h>

#include "engine/engine_errors.hpp"
#include "korvelant/protocol/manifest.hpp"
#include "korvelant/runtime/engine/https_transport.hpp"

namespace korvelant::runtime {

using protocol::TunnelError;
using protocol::TunnelFailureKind;
using protocol::TunnelStage;

using engine_detail::preflight_error;

std::string EngineSpec::release_download_base() const {
    // The base ends in a slash, so release_url can append the tag directory directly.
    return "https://" + release_host + "/" + release_owner + "/sing-box/releases/download/";
}

// For version 1.2.3 this yields the base followed by "v1.2.3/" and an archive name containing
// 1.2.3 and the Linux platform name, ending ".tar.gz".
std::string EngineSpec::release_url() const {
    return release_download_base() + "v" + version + "/sing-box-" + version + "-" +
           std::string(protocol::k_linux_platform_name) + ".tar.gz";
}

// Only the manifest text comes from the profile. The version, target, release location and the
// allowed host list passed to the download are fixed here.
EngineSpec program_engine_spec(const protocol::ProgramProfile& profile) {
    return EngineSpec{
        .manifest_text = profile.engine_manifest,
        .version = std::string(protocol::k_engine_version),
        .target_triple = std::string(protocol::k_linux_target),
        .release_host = "github.com",
        .release_owner = "SagerNet",
        .allowed_hosts = {"github.com", "objects.githubusercontent.com", "release-assets.githubusercontent.com"},
    };
}

EngineSpec production_engine_spec() { return program_engine_spec(protocol::production_profile()); }

EngineRepair::EngineRepair(EngineSpec engine_spec, std::filesystem::path engine_directory, HttpGet get,
                           HttpGetSettings settings)
    : engine_spec_(std::move(engine_spec)),
      engine_directory_(std::move(engine_directory)),
      get_(std::move(get)),
      settings_(std::move(settings)) {}

std::expected<CheckedArtifact, TunnelError> EngineRepair::checked_artifact() const {
    const auto manifest = protocol::parse_manifest(engine_spec_.manifest_text);
    // A manifest that fails to parse, has a different version, or a spec targeting anything but
    // Linux is a preflight error, since it is the program's own data that is unusable.
    if (!manifest || manifest->version != engine_spec_.version || engine_spec_.target_triple != protocol::k_linux_target)
        return std::unexpected(preflight_error());
    // The shared desktop check: URL exactly the release archive under the base, entry in the
    // archive's folder, lower-case digests.
    const auto artifact = protocol::desktop_engine_artifact(*manifest, engine_spec_.release_download_base());
    // The artifact URL must equal the exact URL built from the spec, not merely lie under the
    // base.
    if (!artifact || artifact->url != engine_spec_.release_url()) return std::unexpected(preflight_error());
    return CheckedArtifact{.version = manifest->version,
                           .target_triple = engine_spec_.target_triple,
                           .url = artifact->url,
                           .archive_sha256 = artifact->archive_sha256,
                           .archive_entry = artifact->archive_entry,
                           .binary_sha256 = artifact->binary_sha256};
}

// An unusable manifest fails first with its preflight error; otherwise the result is the digest
// check of the file at engine_path.
std::expected<void, TunnelError> EngineRepair::verify() const {
    auto artifact = checked_artifact();
    if (!artifact) return std::unexpected(artifact.error());
    return verify_installed_engine(engine_path(), artifact->binary_sha256);
}

std::expected<DownloadedArchive, TunnelError> EngineRepair::download_archive() const {
    // The archive is hashed while it arrives, not read again afterwards.
    core::Sha256 hasher;
    // The hasher is fed as bytes arrive, so the digest handed on with the archive lets
    // install_engine skip hashing it again.
    auto archive = download_engine_archive(engine_spec_.release_url(), engine_spec_.allowed_hosts, get_, settings_, &hasher);
    if (!archive) return std::unexpected(archive.error());
    return DownloadedArchive{std::move(*archive), hasher.finish()};
}

std::expected<std::filesystem::path, TunnelError> executable_directory() {
    std::error_code error;
    // /proc/self/exe names the running executable. A relative, parentless or root path is refused,
    // so the engine directory is always a real parent directory.
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !executable.is_absolute() || !executable.has_parent_path() || executable.parent_path() == executable)
        return std::unexpected(preflight_error());
    return executable.parent_path();
}

std::expected<EngineRepair, TunnelError> make_production_engine_repair() {
    auto directory = executable_directory();
    if (!directory) return std::unexpected(directory.error());
    // Fails only when the executable's directory cannot be determined.
    return EngineRepair(production_engine_spec(), std::move(*directory), make_https_get());
}

}  // namespace korvelant::runtime
