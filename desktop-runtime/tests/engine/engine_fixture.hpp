#pragma once

// Shared pieces of the engine tests: private directories, a release archive with matching
// digests, and running a step in a child process that has given up root.

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "engine/archive_builder.hpp"
#include "korvelant/core/crypto.hpp"
#include "korvelant/core/encoding.hpp"
#include "korvelant/runtime/engine/install.hpp"

namespace korvelant::runtime::test {

inline std::string sha256_hex(const Bytes& data) { return core::hex_lower(core::sha256(data)); }

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvelant-engine-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
        // Reachable by the unprivileged user of the child-process tests.
        ::chmod(path_.c_str(), 0755);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline constexpr std::string_view k_release_entry = "sing-box-1.14.4-linux-amd64/sing-box";

struct TestRelease {
    Bytes binary = fake_elf("the pinned engine");
    Bytes archive;
    CheckedArtifact artifact;
};

inline TestRelease make_release(Bytes binary = fake_elf("the pinned engine")) {
    TestRelease r;
    r.binary = std::move(binary);
    r.archive = gzip(tar({TarEntry{.name = "sing-box-1.14.4-linux-amd64/", .type = '5'},
                          TarEntry{.name = std::string(k_release_entry), .data = r.binary}}));
    r.artifact = CheckedArtifact{.version = "1.14.4",
                                 .target_triple = std::string(k_x86_64_linux_triple),
                                 .url = "https://github.com/SagerNet/sing-box/releases/download/v1.14.4/"
                                        "sing-box-1.14.4-linux-amd64.tar.gz",
                                 .archive_sha256 = sha256_hex(r.archive),
                                 .archive_entry = std::string(k_release_entry),
                                 .binary_sha256 = sha256_hex(r.binary)};
    return r;
}

inline void write_file(const std::filesystem::path& path, const Bytes& data, mode_t mode = 0755) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) std::abort();
    if (!data.empty() && ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::abort();
    ::close(fd);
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

inline constexpr uid_t k_nobody = 65534;

// Runs `step` in a child process: `as_root_first` runs with root's rights (mounts), then the child
// drops to user and group 65534 and runs `step`, whose text comes back through a pipe. Root ignores
// directory permissions, so permission cases only mean something there.
inline std::string run_unprivileged(const std::function<std::string()>& step,
                                    const std::function<bool()>& as_root_first = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        if (as_root_first && !as_root_first()) {
            out = "root preparation failed";
        } else if (::setgroups(0, nullptr) != 0 || ::setresgid(k_nobody, k_nobody, k_nobody) != 0 ||
                   ::setresuid(k_nobody, k_nobody, k_nobody) != 0) {
            out = "drop failed";
        } else {
            out = step();
        }
        [[maybe_unused]] auto wrote = ::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string result;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        if (got <= 0) break;
        result.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return result;
}

// The engine failure at one stage, and the same with the system's error number.
inline protocol::TunnelError engine_at(protocol::TunnelStage stage) {
    return protocol::TunnelError::of(protocol::TunnelFailureKind::engine, stage);
}
inline protocol::TunnelError coded(protocol::TunnelError e, int err) {
    return e.with_native_code(static_cast<std::uint32_t>(err));
}

}  // namespace korvelant::runtime::test
