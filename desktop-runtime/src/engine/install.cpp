/*
 * Installs the engine executable on disk and checks it. install_engine keeps a fixed order: it
 * checks the downloaded archive's size and SHA-256, the entry path, the extracted binary's digest
 * and its ELF header. It then writes, fsyncs and chmods the binary into an EngineTempFile created
 * beside the target, re-hashes that file from its path, checks the target is absent or a regular
 * file, and renames over it. EngineTempFile owns the temporary path and descriptor and unlinks the
 * file unless keep() was called, so a failure before the rename removes it. hash_engine_file
 * serves the pre-check, the temp re-read and the final verification.
 */
#include "korvelant/runtime/engine/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "engine/engine_errors.hpp"
#include "korvelant/core/crypto.hpp"
#include "korvelant/core/encoding.hpp"
#include "korvelant/core/fd_io.hpp"
#include "korvelant/core/uuid.hpp"

namespace korvelant::runtime {

using engine_detail::engine_error;
using engine_detail::repair_error;
using engine_detail::with_errno;
using protocol::TunnelError;
using protocol::TunnelFailureKind;
using protocol::TunnelStage;

namespace {

std::string digest_text(ByteSpan bytes) { return core::hex_lower(core::sha256(bytes)); }

}  // namespace

// The moved-from object gives up removal, so only one object unlinks the path.
EngineTempFile::EngineTempFile(EngineTempFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::move(other.fd_)), remove_(std::exchange(other.remove_, false)) {}

// The file this object already held is closed, and removed if still owned, before it takes over
// the other's.
EngineTempFile& EngineTempFile::operator=(EngineTempFile&& other) noexcept {
    if (this != &other) {
        remove_now();
        path_ = std::move(other.path_);
        fd_ = std::move(other.fd_);
        remove_ = std::exchange(other.remove_, false);
    }
    return *this;
}

EngineTempFile::~EngineTempFile() { remove_now(); }

// The descriptor is closed even when the file is kept. Clearing remove_ makes a second call, such
// as the destructor after an explicit call, do nothing.
void EngineTempFile::remove_now() noexcept {
    fd_.reset();
    if (remove_) {
        ::unlink(path_.c_str());
        remove_ = false;
    }
}

// Checks the path with lstat, then opens it without following links and checks the opened file
// again, so a symlink or special file in either check fails. Errors carry the given stage, but a
// zero or oversized length is always reported as engine_verify.
std::expected<std::string, TunnelError> hash_engine_file(const std::filesystem::path& path, TunnelStage stage) {
    const TunnelError failed = engine_error(stage);
    const TunnelError bad_size = engine_error(TunnelStage::engine_verify);
    struct stat by_path {};
    if (::lstat(path.c_str(), &by_path) != 0) return std::unexpected(with_errno(failed, errno));
    if (!S_ISREG(by_path.st_mode)) return std::unexpected(failed);

    // O_NONBLOCK: a FIFO swapped in after the check must not block the open.
    const core::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
    if (!fd) return std::unexpected(with_errno(failed, errno));
    struct stat by_fd {};
    if (::fstat(fd.get(), &by_fd) != 0) return std::unexpected(with_errno(failed, errno));
    if (!S_ISREG(by_fd.st_mode)) return std::unexpected(failed);
    // The size from fstat is a first bound; the read loop applies the same limit again to the
    // bytes actually read, in case the file grows.
    if (by_fd.st_size <= 0 || static_cast<std::uint64_t>(by_fd.st_size) > k_max_engine_file)
        return std::unexpected(bad_size);

    core::Sha256 hasher;
    std::vector<std::uint8_t> buffer(k_engine_hash_read);
    std::size_t total = 0;
    for (;;) {
        // An interrupted read is a failure: the file is local and a signal here means we are being
        // stopped, not that the read should go on.
        const auto got = core::read_at_most(fd.get(), buffer, core::OnInterrupt::fail);
        if (!got) return std::unexpected(with_errno(failed, got.error()));
        if (*got == 0) break;
        total += *got;
        if (total > k_max_engine_file) return std::unexpected(bad_size);
        hasher.update(ByteSpan(buffer.data(), *got));
        // A read shorter than the buffer is taken as the end of the file, saving one more read
        // that would return zero.
        if (*got < buffer.size()) break;
    }
    // A file that fstat saw as non-empty but that yields no bytes still counts as a bad size.
    if (total == 0) return std::unexpected(bad_size);
    return core::hex_lower(hasher.finish());
}

std::expected<void, TunnelError> verify_installed_engine(const std::filesystem::path& engine_path,
                                                         std::string_view binary_sha256) {
    auto digest = hash_engine_file(engine_path, TunnelStage::engine_read);
    if (!digest) return std::unexpected(digest.error());
    // The comparison is exact text, so binary_sha256 can match only as lower-case hex.
    if (*digest != binary_sha256) return std::unexpected(engine_error(TunnelStage::engine_verify));
    return {};
}

// A missing engine is an acceptable target, and so is a regular file, which gets replaced. A
// symlink, directory or other type is refused, because rename acts on the link itself rather than
// its target.
std::expected<void, TunnelError> check_engine_install_target(const std::filesystem::path& engine_path) {
    struct stat st {};
    if (::lstat(engine_path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(with_errno(repair_error(), errno));
    }
    if (S_ISREG(st.st_mode)) return {};
    return std::unexpected(repair_error());
}

// EACCES, EPERM and, on create, EROFS map to a permission failure. Other errors become a repair
// error carrying errno.
std::expected<EngineTempFile, TunnelError> create_engine_temp_file(const std::filesystem::path& directory,
                                                                   std::string_view file_name) {
    const auto permission = [](int err) {
        return with_errno(TunnelError::of(TunnelFailureKind::permission, TunnelStage::engine_repair), err);
    };
    struct stat st {};
    if (::lstat(directory.c_str(), &st) != 0) {
        const int err = errno;
        if (err == EACCES || err == EPERM) return std::unexpected(permission(err));
        return std::unexpected(with_errno(repair_error(), err));
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(repair_error());

    std::filesystem::path path = directory;
    // For example, a file_name of "engine" gives "engine.repair-<uuid>.tmp" in the same directory,
    // so the later rename stays within one file system. O_EXCL makes a name clash fail instead of
    // reusing an existing file.
    path /= std::string(file_name) + ".repair-" + core::Uuid::make_v4().to_string() + ".tmp";
    core::UniqueFd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755)};
    if (!fd) {
        const int err = errno;
        if (err == EACCES || err == EPERM || err == EROFS) return std::unexpected(permission(err));
        return std::unexpected(with_errno(repair_error(), err));
    }
    return EngineTempFile(std::move(path), std::move(fd));
}

// Only the x86-64 Linux triple is accepted. The binary must hold at least an ELF64 header's 64
// bytes. Its magic must be 7F 'E' 'L' 'F', the class byte 2 (64-bit) and the data byte 1
// (little-endian). e_machine is read little-endian from offsets 18-19 and must be 62, EM_X86_64.
std::expected<void, TunnelError> check_engine_binary_format(ByteSpan binary, std::string_view target_triple) {
    if (target_triple != k_x86_64_linux_triple) return std::unexpected(repair_error());
    if (binary.size() < 64) return std::unexpected(repair_error());
    const bool elf = binary[0] == 0x7F && binary[1] == 'E' && binary[2] == 'L' && binary[3] == 'F';
    const bool class64 = binary[4] == 2;
    const bool little_endian = binary[5] == 1;
    const unsigned machine = static_cast<unsigned>(binary[18]) | (static_cast<unsigned>(binary[19]) << 8);
    if (!elf || !class64 || !little_endian || machine != 62) return std::unexpected(repair_error());
    return {};
}

namespace {

// Steps up to and including the rename; the caller removes the temporary file when this fails.
std::expected<void, TunnelError> install_steps(ByteSpan archive, const core::Sha256Digest* archive_sha256,
                                               const CheckedArtifact& artifact, std::string_view target_triple,
                                               EngineTempFile& temp) {
    // The size is checked before hashing, so an oversized archive is refused without being read.
    if (archive.size() > k_max_engine_archive) return std::unexpected(repair_error());
    // The digest comes before any parsing: no reader ever sees bytes that are not the release's.
    const std::string archive_digest = archive_sha256 ? core::hex_lower(*archive_sha256) : digest_text(archive);
    if (archive_digest != artifact.archive_sha256) return std::unexpected(repair_error());
    auto wanted = check_archive_entry_path(artifact.archive_entry);
    if (!wanted) return std::unexpected(wanted.error());

    const auto binary = extract_archive_entry(archive, *wanted);
    if (!binary) return std::unexpected(binary.error());
    // An empty entry is refused outright, whatever digest the manifest lists.
    if (binary->empty()) return std::unexpected(repair_error());
    if (digest_text(*binary) != artifact.binary_sha256) return std::unexpected(repair_error());
    if (auto format = check_engine_binary_format(*binary, target_triple); !format) return format;

    // The descriptor moves into a local and closes when this function returns; a temp whose
    // descriptor was already taken is refused.
    const core::UniqueFd fd = temp.take_fd();
    if (!fd) return std::unexpected(repair_error());
    if (auto wrote = core::write_all(fd.get(), *binary); !wrote) {
        // A write that took no bytes leaves no error number.
        if (wrote.error() == 0) return std::unexpected(repair_error());
        return std::unexpected(with_errno(repair_error(), wrote.error()));
    }
    // fsync is retried only on EINTR; any other error aborts before the file is made executable.
    for (;;) {
        if (::fsync(fd.get()) == 0) break;
        if (errno != EINTR) return std::unexpected(with_errno(repair_error(), errno));
    }
    // On the descriptor, after the data is on disk: the mode no longer depends on the umask and no
    // other file can be swapped in under the name between creation and here.
    if (::fchmod(fd.get(), 0755) != 0) return std::unexpected(with_errno(repair_error(), errno));
    // The descriptor closes here, before the file is read back from its path.
    return {};
}

std::expected<void, TunnelError> finish_install(const CheckedArtifact& artifact,
                                                const std::filesystem::path& engine_path, EngineTempFile& temp) {
    // Re-reading from the path checks what the file system holds, not the buffer that was written.
    auto digest = hash_engine_file(temp.path(), TunnelStage::engine_repair);
    if (!digest) return std::unexpected(digest.error());
    if (*digest != artifact.binary_sha256) return std::unexpected(engine_error(TunnelStage::engine_verify));
    // Checked again just before the rename, because the target may have changed during extraction
    // and writing.
    if (auto target = check_engine_install_target(engine_path); !target) return target;
    if (::rename(temp.path().c_str(), engine_path.c_str()) != 0) {
        const int err = errno;
        if (err == EROFS)
            return std::unexpected(
                with_errno(TunnelError::of(TunnelFailureKind::permission, TunnelStage::engine_repair), err));
        return std::unexpected(with_errno(repair_error(), err));
    }
    // After the rename the temporary name no longer exists, so keep() stops the destructor from
    // unlinking a path that could now belong to another file.
    temp.keep();
    return {};
}

}  // namespace

// archive_sha256 may be null, in which case the archive is hashed here. On success the installed
// file is hashed once more at engine_path; if that last check fails, the new file stays in place.
std::expected<void, TunnelError> install_engine(ByteSpan archive, const CheckedArtifact& artifact,
                                                std::string_view target_triple,
                                                const std::filesystem::path& engine_path, EngineTempFile temp_file,
                                                const core::Sha256Digest* archive_sha256) {
    auto written = install_steps(archive, archive_sha256, artifact, target_triple, temp_file);
    if (written) written = finish_install(artifact, engine_path, temp_file);
    if (!written) {
        // Removal happens before returning, not only when temp_file is destroyed at the end of
        // this call.
        temp_file.remove_now();
        return written;
    }
    return verify_installed_engine(engine_path, artifact.binary_sha256);
}

}  // namespace korvelant::runtime
