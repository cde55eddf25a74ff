#pragma once

// What the staging and process tests share: a small engine in a source directory, the manifest
// that names its digest, and a stage root beside it.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "korvelant/core/crypto.hpp"
#include "korvelant/core/encoding.hpp"
#include "korvelant/helper/engine/staging.hpp"
#include "korvelant/testing/fixtures.hpp"

namespace korvelant::helper::test {

namespace fs = std::filesystem;

// A configuration for engines that never read it.
inline const core::SecretString k_config{R"({"log":{"level":"error"}})"};

inline std::string manifest_for(std::string_view binary_sha256, std::string_view version = "1.14.4",
                                std::string_view target = "x86_64-unknown-linux-gnu") {
    return R"({"version":")" + std::string{version} + R"(","engines":{")" + std::string{target} +
           R"(":{"url":"u","archive_sha256":"a","archive_entry":"e","binary_sha256":")" + std::string{binary_sha256} +
           R"("}}})";
}

inline std::string digest_of(std::string_view bytes) { return core::hex_lower(core::sha256(core::as_bytes(bytes))); }

// A source directory holding `engine` as "sing-box", and a stage root that does not exist yet.
struct EngineSource {
    explicit EngineSource(std::string engine_text = "#!/bin/sh\nexit 0\n") : engine(std::move(engine_text)) {
        fs::create_directory(source);
        testing::write_file(source / "sing-box", engine, 0755);
    }

    StageSettings settings() const {
        return StageSettings{root.string(), source.string(), manifest_for(digest_of(engine)), {}};
    }

    testing::TempDir dir;
    fs::path source = dir / "source";
    fs::path root = dir / "root";
    std::string engine;
};

// The session directories below a stage root.
inline std::size_t session_dirs(const fs::path& root) {
    std::error_code ec;
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(root, ec)) {
        if (entry.path().filename().string().starts_with("session-")) ++count;
    }
    return count;
}

}  // namespace korvelant::helper::test
