#pragma once

// Shared pieces of the engine tests: a release archive with matching digests, leftover repair files,
// and the expected failures. Directories, files and the unprivileged child come from
// korvelant/testing/fixtures.hpp.

#include <filesystem>
#include <string>
#include <vector>

#include "engine/archive_builder.hpp"
#include "korvelant/core/crypto.hpp"
#include "korvelant/core/encoding.hpp"
#include "korvelant/runtime/engine/install.hpp"
#include "korvelant/testing/fixtures.hpp"

namespace korvelant::testing {

inline std::string sha256_hex(const Bytes& data) { return core::hex_lower(core::sha256(data)); }

inline constexpr std::string_view k_release_entry = "sing-box-1.14.4-linux-amd64/sing-box";

struct TestRelease {
    Bytes binary = fake_elf("the pinned engine");
    Bytes archive;
    runtime::CheckedArtifact artifact;
};

inline TestRelease make_release(Bytes binary = fake_elf("the pinned engine")) {
    TestRelease r;
    r.binary = std::move(binary);
    r.archive = gzip(tar({TarEntry{.name = "sing-box-1.14.4-linux-amd64/", .type = '5'},
                          TarEntry{.name = std::string(k_release_entry), .data = r.binary}}));
    r.artifact = runtime::CheckedArtifact{.version = "1.14.4",
                                          .target_triple = std::string(runtime::k_x86_64_linux_triple),
                                          .url = "https://github.com/SagerNet/sing-box/releases/download/v1.14.4/"
                                                 "sing-box-1.14.4-linux-amd64.tar.gz",
                                          .archive_sha256 = sha256_hex(r.archive),
                                          .archive_entry = std::string(k_release_entry),
                                          .binary_sha256 = sha256_hex(r.binary)};
    return r;
}

// Names of leftover repair files in `dir`.
inline std::vector<std::string> temp_files_in(const std::filesystem::path& dir) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".repair-") != std::string::npos && name.ends_with(".tmp")) found.push_back(name);
    }
    return found;
}

// The engine failure at one stage, and the same with the system's error number.
inline protocol::TunnelError engine_at(protocol::TunnelStage stage) {
    return protocol::TunnelError::of(protocol::TunnelFailureKind::engine, stage);
}
inline protocol::TunnelError coded(protocol::TunnelError e, int err) {
    return e.with_native_code(static_cast<std::uint32_t>(err));
}

}  // namespace korvelant::testing
