/*
 * Stages a hash-checked engine binary and its configuration in a fresh private session directory
 * below a root-owned stage root. stage_engine runs the steps in order: prepare the root, take the
 * exclusive stage lock, sweep stale sessions and make the session directory. It then reads,
 * verifies, writes and seals the engine, builds a sealed memory image of it and writes the config.
 * The returned StagedEngine owns the directory, the image and the lock, and its release removes
 * the directory before dropping the lock. Failures come back as TunnelError values tagged with the
 * stage that failed.
 */
#include "korvelant/helper/engine/staging.hpp"

#include <fcntl.h>
#include <linux/limits.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "korvelant/core/crypto.hpp"
#include "korvelant/core/encoding.hpp"
#include "korvelant/core/fd_io.hpp"
#include "korvelant/core/uuid.hpp"
#include "korvelant/helper/request_file.hpp"

namespace korvelant::helper {

using protocol::TunnelFailureKind;
using protocol::TunnelStage;

namespace {

TunnelError failure(TunnelFailureKind kind, TunnelStage stage) { return TunnelError::of(kind, stage); }

// Adds one slash unless dir already ends in one: "/a" and "/a/" joined with "e" both give "/a/e",
// and an empty dir gives "/e".
std::string join(std::string_view dir, std::string_view name) {
    std::string path{dir};
    if (!path.ends_with('/')) path += '/';
    path += name;
    return path;
}

std::expected<std::string, TunnelError> own_executable_path() {
    std::array<char, PATH_MAX + 1> buffer{};
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(engine_io_failure(errno).with_stage(TunnelStage::engine_read));
    // A result that fills the buffer may have been cut short.
    if (static_cast<std::size_t>(n) >= buffer.size()) {
        return std::unexpected(engine_io_failure(ENAMETOOLONG).with_stage(TunnelStage::engine_read));
    }
    return std::string{buffer.data(), static_cast<std::size_t>(n)};
}

// A configured source directory wins; otherwise the engine is looked for beside this helper's own
// executable. Either way a relative result is refused.
std::expected<std::string, TunnelError> engine_source(const StageSettings& settings) {
    if (settings.source_dir) {
        const auto path = join(*settings.source_dir, k_engine_file_name);
        if (!path.starts_with('/')) return std::unexpected(failure(TunnelFailureKind::engine, TunnelStage::engine_read));
        return path;
    }
    auto executable = own_executable_path();
    if (!executable) return std::unexpected(executable.error());
    auto path = engine_source_path(*executable);
    if (!path) return std::unexpected(failure(TunnelFailureKind::engine, TunnelStage::engine_read));
    return std::move(*path);
}

// Reads the engine once: the bytes hashed are the bytes written.
std::expected<std::vector<std::uint8_t>, TunnelError> read_engine(const std::string& path) {
    const TunnelError refused = failure(TunnelFailureKind::engine, TunnelStage::engine_read);
    // An embedded NUL would make open see a shorter path than the one given, so such a path is
    // refused first.
    if (path.find('\0') != std::string::npos) return std::unexpected(refused);
    // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps open from
    // waiting on a FIFO. fstat on the descriptor then checks the file that was actually opened.
    const core::UniqueFd file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
    if (!file) return std::unexpected(engine_io_failure(errno).with_stage(TunnelStage::engine_read));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_size < 1 ||
        static_cast<std::uint64_t>(st.st_size) > k_max_engine_bytes) {
        return std::unexpected(refused);
    }
    // Room for the reported size and one byte more, so a file that grew since fstat is seen; such a
    // file is read on up to one byte past the largest engine.
    constexpr std::size_t limit = k_max_engine_bytes + 1;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t total = 0;
    // Worked case: st_size 100 gives a 101-byte buffer, and an unchanged file reads 100 bytes and
    // stops short of the end. If the file has grown to 150, the first read fills all 101 and the
    // buffer doubles to 202. The remaining 49 bytes then arrive, and since 150 is below 202 the
    // loop ends.
    for (;;) {
        const auto got = core::read_at_most(file.get(), std::span{bytes}.subspan(total));
        if (!got) return std::unexpected(engine_io_failure(got.error()).with_stage(TunnelStage::engine_read));
        total += *got;
        if (total < bytes.size() || bytes.size() == limit) break;
        bytes.resize(std::min(limit, bytes.size() * 2));
    }
    bytes.resize(total);
    // A file truncated to nothing after fstat is refused here, as is one whose read reached limit
    // and so is larger than any engine.
    if (bytes.empty() || bytes.size() > k_max_engine_bytes) return std::unexpected(refused);
    return bytes;
}

// A manifest that does not parse, lacks the helper engine artifact or names another digest gives
// the same refusal in every case.
std::expected<void, TunnelError> verify_engine(std::span<const std::uint8_t> bytes, std::string_view manifest_text) {
    const TunnelError refused = failure(TunnelFailureKind::engine, TunnelStage::engine_verify);
    const auto manifest = protocol::parse_manifest(manifest_text);
    if (!manifest) return std::unexpected(refused);
    const auto artifact = protocol::helper_engine_artifact(*manifest);
    if (!artifact) return std::unexpected(refused);
    // The comparison is on lowercase hex text, so an uppercase digest in the manifest never
    // matches.
    if (core::hex_lower(core::sha256(bytes)) != artifact->binary_sha256) return std::unexpected(refused);
    return {};
}

// A private stage root owned by root, made when missing.
std::expected<void, TunnelError> prepare_stage_root(const std::string& stage_root) {
    const TunnelError refused = failure(TunnelFailureKind::permission, TunnelStage::engine_stage);
    if (::geteuid() != 0) return std::unexpected(refused);
    if (stage_root.find('\0') != std::string::npos) return std::unexpected(refused);
    // An existing root is accepted here and left to check_private_dir, which gets 0 where
    // write_stage_file passes the effective uid.
    if (::mkdir(stage_root.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(refused);
    if (auto root = check_private_dir(stage_root, 0); !root) {
        return std::unexpected(root.error().with_stage_if_none(TunnelStage::engine_stage));
    }
    return {};
}

// A fresh private session directory below the stage root.
std::expected<std::string, TunnelError> make_session_dir(const std::string& stage_root) {
    const TunnelError refused = failure(TunnelFailureKind::permission, TunnelStage::engine_stage);
    // mkdir may not find the name already there, so a name clash fails instead of reusing another
    // directory.
    std::string session_dir = join(stage_root, "session-" + core::Uuid::make_v4().to_string());
    if (::mkdir(session_dir.c_str(), 0700) != 0) return std::unexpected(refused);
    // A directory that fails its check stays: it is not known to be ours to remove.
    if (auto dir = check_private_dir(session_dir, 0); !dir) {
        return std::unexpected(dir.error().with_stage_if_none(TunnelStage::engine_stage));
    }
    return session_dir;
}

}  // namespace

StagedEngine::StagedEngine(std::string session_dir)
    : session_dir_(std::move(session_dir)),
      engine_path_(join(session_dir_, k_engine_file_name)),
      config_path_(join(session_dir_, k_config_file_name)) {}

// Clearing the source's session_dir_ makes its release skip removal, so only one record removes
// the directory.
StagedEngine::StagedEngine(StagedEngine&& other) noexcept
    : session_dir_(std::move(other.session_dir_)),
      engine_path_(std::move(other.engine_path_)),
      config_path_(std::move(other.config_path_)),
      retain_(other.retain_),
      image_(std::move(other.image_)),
      lock_(std::move(other.lock_)) {
    other.session_dir_.clear();
}

StagedEngine& StagedEngine::operator=(StagedEngine&& other) noexcept {
    if (this != &other) {
        release();
        session_dir_ = std::move(other.session_dir_);
        engine_path_ = std::move(other.engine_path_);
        config_path_ = std::move(other.config_path_);
        retain_ = other.retain_;
        image_ = std::move(other.image_);
        lock_ = std::move(other.lock_);
        other.session_dir_.clear();
    }
    return *this;
}

StagedEngine::~StagedEngine() { release(); }

void StagedEngine::release() noexcept {
    image_.reset();
    // With retain_ set, the directory and its path are kept, while the image and the lock are
    // still released.
    if (!session_dir_.empty() && !retain_) {
        try {
            // remove_all takes a symbolic link in the directory's place away without following it.
            std::error_code ignored;
            // Errors land in the error_code and any exception is swallowed, because release is
            // noexcept and runs from the destructor.
            std::filesystem::remove_all(session_dir_, ignored);
        } catch (...) {
        }
        session_dir_.clear();
    }
    // Only once the directory is gone may the next helper sweep the stage root.
    lock_.reset();
}

TunnelError engine_io_failure(int error) {
    TunnelError e = TunnelError::of(TunnelFailureKind::engine);
    if (error > 0) e.native_code = static_cast<std::uint32_t>(error);
    return e;
}

std::optional<std::string> engine_source_path(std::string_view executable_path) {
    const auto split = split_request_path(executable_path);
    if (!split) return std::nullopt;
    auto path = join(split->parent, k_engine_file_name);
    if (!path.starts_with('/')) return std::nullopt;
    return path;
}

std::expected<void, TunnelError> write_stage_file(const std::string& path, std::span<const std::uint8_t> bytes) {
    const TunnelError refused = TunnelError::of(TunnelFailureKind::permission);
    const auto split = split_request_path(path);
    if (!split || path.find('\0') != std::string::npos) return std::unexpected(refused);
    // A parent that fails check_private_dir for the effective uid stops the write with that
    // check's own error, before any file is created.
    if (auto parent = check_private_dir(split->parent, ::geteuid()); !parent) return std::unexpected(parent.error());
    // O_EXCL fails if anything, a symbolic link included, already has the name, and the new file's
    // mode is at most 0600.
    const core::UniqueFd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (!file || !core::write_all(file.get(), bytes)) return std::unexpected(refused);
    int synced = 0;
    // Only EINTR is retried; any other fsync failure refuses the file as not written.
    do {
        synced = ::fsync(file.get());
    } while (synced != 0 && errno == EINTR);
    if (synced != 0) return std::unexpected(refused);
    return {};
}

std::expected<void, TunnelError> seal_staged_engine(const std::string& path) {
    const TunnelError refused = TunnelError::of(TunnelFailureKind::permission);
    if (::geteuid() != 0) return std::unexpected(refused);
    const auto split = split_request_path(path);
    if (!split || path.find('\0') != std::string::npos) return std::unexpected(refused);
    if (auto parent = check_private_dir(split->parent, 0); !parent) return std::unexpected(parent.error());
    const core::UniqueFd file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0) return std::unexpected(refused);
    // All twelve permission bits: set-user-id, set-group-id and sticky must be clear too.
    if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600 || st.st_nlink != 1 || st.st_uid != 0) {
        return std::unexpected(refused);
    }
    // Only the exact 0600 file that write_stage_file made, single-linked and owned by root, is
    // made executable with 0700.
    if (::fchmod(file.get(), 0700) != 0) return std::unexpected(refused);
    return {};
}

// Returns an empty handle for bytes without the ELF magic or on any failure; stage_engine stores
// the result as is and does not fail because of it.
core::UniqueFd make_engine_image(std::span<const std::uint8_t> bytes) {
    constexpr std::array<std::uint8_t, 4> elf{0x7F, 'E', 'L', 'F'};
    // The kernel runs a script through its interpreter by path, which a close-on-exec memory file
    // does not have: only a program starts from the image.
    if (bytes.size() < elf.size() || !std::equal(elf.begin(), elf.end(), bytes.begin())) return {};
    core::UniqueFd image{::memfd_create("sing-box", MFD_CLOEXEC | MFD_ALLOW_SEALING)};
    if (!image || !core::write_all(image.get(), bytes)) return {};
    // These seals forbid later writes, resizing and new seals, so the image keeps the verified
    // bytes.
    if (::fcntl(image.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) return {};
    return image;
}

std::expected<core::UniqueFd, TunnelError> take_stage_lock(const std::string& stage_root) {
    const TunnelError refused = failure(TunnelFailureKind::permission, TunnelStage::engine_stage);
    const std::string path = join(stage_root, k_stage_lock_name);
    if (path.find('\0') != std::string::npos) return std::unexpected(refused);
    constexpr int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    // Made by the first helper with its mode set outright, whatever the umask; found by the others.
    core::UniqueFd lock{::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600)};
    const bool created = static_cast<bool>(lock);
    // Only EEXIST leads to opening the existing file; any other create failure is refused below.
    if (!lock && errno == EEXIST) lock.reset(::open(path.c_str(), flags));
    if (!lock) return std::unexpected(refused);
    struct stat st {};
    if (::fstat(lock.get(), &st) != 0) return std::unexpected(refused);
    // Only a file this call created is corrected; a found file is never changed and must already
    // pass the check below.
    if (created && (st.st_mode & 07777) != 0600) {
        if (::fchmod(lock.get(), 0600) != 0) return std::unexpected(refused);
        // st is updated in place so that the check needs no second fstat.
        st.st_mode = (st.st_mode & ~07777) | 0600;
    }
    if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600 || st.st_nlink != 1 || st.st_uid != 0) {
        return std::unexpected(refused);
    }
    int locked = 0;
    do {
        // LOCK_NB makes a lock held elsewhere fail at once instead of waiting.
        locked = ::flock(lock.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    // Another helper runs a session: its tunnel interface is, or is about to be, in use.
    if (locked != 0 && errno == EWOULDBLOCK) {
        return std::unexpected(failure(TunnelFailureKind::engine, TunnelStage::interface_inspect));
    }
    if (locked != 0) return std::unexpected(refused);
    return lock;
}

std::expected<StagedEngine, TunnelError> stage_engine(core::SecretString config, const StageSettings& settings) {
    if (auto root = prepare_stage_root(settings.stage_root); !root) return std::unexpected(root.error());
    auto lock = take_stage_lock(settings.stage_root);
    if (!lock) return std::unexpected(lock.error());
    // Only dead helpers leave session directories behind: a live one holds the lock until its own
    // is gone.
    sweep_stale_sessions(settings.stage_root, settings.sweep);
    // Failures up to here return with no StagedEngine, so the lock is closed by its UniqueFd and
    // any directory make_session_dir made stays in place.
    auto session_dir = make_session_dir(settings.stage_root);
    if (!session_dir) return std::unexpected(session_dir.error());
    // From here on every failure releases the record, which removes the directory and its files
    // and then lets go of the lock.
    StagedEngine staged{std::move(*session_dir)};
    staged.set_stage_lock(std::move(*lock));

    const auto source = engine_source(settings);
    if (!source) return std::unexpected(source.error());
    const auto bytes = read_engine(*source);
    if (!bytes) return std::unexpected(bytes.error());
    if (auto verified = verify_engine(*bytes, settings.manifest_text); !verified) return std::unexpected(verified.error());

    // with_stage_if_none keeps any stage the error already carries and otherwise names this step.
    if (auto written = write_stage_file(staged.engine_path(), *bytes); !written) {
        return std::unexpected(written.error().with_stage_if_none(TunnelStage::stage_write));
    }
    if (auto sealed = seal_staged_engine(staged.engine_path()); !sealed) {
        return std::unexpected(sealed.error().with_stage_if_none(TunnelStage::stage_inspect));
    }
    staged.set_engine_image(make_engine_image(*bytes));
    // The config is written last, after the engine is sealed, and keeps its creation mode.
    if (auto written = write_stage_file(staged.config_path(), core::as_bytes(config.view())); !written) {
        return std::unexpected(written.error().with_stage_if_none(TunnelStage::stage_write));
    }
    return staged;
}

}  // namespace korvelant::helper
