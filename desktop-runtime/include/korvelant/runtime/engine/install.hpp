#pragma once

// Checking the installed engine file and replacing it, during a repair, with a verified binary in
// one rename. Every operation here blocks and belongs on the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "korvelant/core/crypto.hpp"
#include "korvelant/core/unique_fd.hpp"
#include "korvelant/protocol/tunnel_error.hpp"
#include "korvelant/runtime/engine/archive.hpp"

namespace korvelant::runtime {

inline constexpr std::size_t k_max_engine_archive = 64 * k_mib;
inline constexpr std::size_t k_max_engine_file = 128 * k_mib;
inline constexpr std::size_t k_engine_hash_read = 64 * 1024;
inline constexpr std::string_view k_x86_64_linux_triple = "x86_64-unknown-linux-gnu";

// The manifest's artifact for this program's target, already checked against the release URL and
// digest forms; what the download and the install receive.
struct CheckedArtifact {
    std::string version;
    std::string target_triple;
    std::string url;
    std::string archive_sha256;
    std::string archive_entry;
    std::string binary_sha256;
};

// The temporary file of one repair, "<name>.repair-<uuid>.tmp" beside the engine. While `remove` is
// set, dropping the record deletes the file; the install clears it once the rename has succeeded.
class EngineTempFile {
public:
    EngineTempFile(std::filesystem::path path, core::UniqueFd fd) noexcept
        : path_(std::move(path)), fd_(std::move(fd)) {}
    EngineTempFile(EngineTempFile&& other) noexcept;
    EngineTempFile& operator=(EngineTempFile&& other) noexcept;
    EngineTempFile(const EngineTempFile&) = delete;
    EngineTempFile& operator=(const EngineTempFile&) = delete;
    ~EngineTempFile();

    const std::filesystem::path& path() const noexcept { return path_; }
    bool removes() const noexcept { return remove_; }
    // The write descriptor, handed over to the caller (empty once taken or closed).
    core::UniqueFd take_fd() noexcept { return std::move(fd_); }
    void keep() noexcept { remove_ = false; }

    // Closes any descriptor still held and, while `remove` is set, deletes the file (a failure to
    // delete is ignored). Safe to call more than once.
    void remove_now() noexcept;

private:
    std::filesystem::path path_;
    core::UniqueFd fd_;
    bool remove_ = true;
};

// SHA-256 of a regular engine file of 1 byte to 128 MiB, as lower-case hexadecimal. A final
// symbolic link is never followed. Failures are {engine, stage[, errno]}; a wrong size is
// {engine, engine_verify} whatever the stage.
std::expected<std::string, protocol::TunnelError> hash_engine_file(const std::filesystem::path& path,
                                                                  protocol::TunnelStage stage);

// hash_engine_file with stage engine_read, then the digest compared: a difference is
// {engine, engine_verify}.
std::expected<void, protocol::TunnelError> verify_installed_engine(const std::filesystem::path& engine_path,
                                                                  std::string_view binary_sha256);

// The engine path must be absent or a regular file (a link or directory there is refused).
std::expected<void, protocol::TunnelError> check_engine_install_target(const std::filesystem::path& engine_path);

// Creates the repair's temporary file exclusively, mode 0755, in `directory`.
std::expected<EngineTempFile, protocol::TunnelError> create_engine_temp_file(const std::filesystem::path& directory,
                                                                            std::string_view file_name);

// An x86-64 little-endian 64-bit ELF file for the Linux target; every other target is refused.
std::expected<void, protocol::TunnelError> check_engine_binary_format(ByteSpan binary, std::string_view target_triple);

// Verifies the archive, takes the binary out of it, writes it through the temporary file and
// renames it over the engine, then verifies the installed file. The temporary file is removed on
// every failure before the rename. `archive_sha256`, when given, is the digest of exactly these
// archive bytes, taken as they were downloaded; otherwise they are hashed here.
std::expected<void, protocol::TunnelError> install_engine(ByteSpan archive, const CheckedArtifact& artifact,
                                                         std::string_view target_triple,
                                                         const std::filesystem::path& engine_path,
                                                         EngineTempFile temp_file,
                                                         const core::Sha256Digest* archive_sha256 = nullptr);

}  // namespace korvelant::runtime
