#include "korvelant/runtime/store/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "korvelant/core/fd_io.hpp"
#include "korvelant/core/text.hpp"
#include "korvelant/core/uuid.hpp"
#include "korvelant/core/unique_fd.hpp"

namespace korvelant::runtime {

using core::UniqueFd;

namespace {

std::expected<void, StoreError> sync(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return std::unexpected(StoreError::io(errno));
    }
    return {};
}

// Removes the temporary file unless it was renamed into place: a half-written copy of the
// credentials must not stay beside the real file.
class TemporaryFile {
public:
    TemporaryFile(int dir, std::string name) : dir_(dir), name_(std::move(name)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (!kept_) ::unlinkat(dir_, name_.c_str(), 0);
    }
    const char* name() const noexcept { return name_.c_str(); }
    void keep() noexcept { kept_ = true; }

private:
    int dir_;
    std::string name_;
    bool kept_ = false;
};

}  // namespace

std::optional<std::filesystem::path> private_parent_directory(const std::filesystem::path& target) {
    if (!target.has_filename()) return std::nullopt;
    std::filesystem::path parent = target.parent_path();
    if (parent.empty() || parent == parent.root_path()) return std::nullopt;
    return parent;
}

std::string private_temporary_name(const std::filesystem::path& target) {
    std::string name = target.filename().native();
    if (name.empty() || name == "." || name == ".." ||
        !core::is_valid_utf8(name)) {
        name = "state";
    }
    return "." + name + ".tmp." + core::Uuid::make_v4().to_string();
}

std::expected<UniqueFd, StoreError> open_private_directory(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(StoreError::io(ec.value()));
    // Checked and changed through the descriptor the caller then writes through: the path cannot be
    // swapped in between. A folder the user made a symbolic link keeps working. O_PATH, because the
    // user's own folder may have lost every permission (the change restores them); such a descriptor
    // takes no fchmod, so the mode is set through its /proc link, which names the same inode.
    UniqueFd fd{::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (!fd) return std::unexpected(StoreError::io(errno));
    struct stat st{};
    struct stat root{};
    if (::fstat(fd.get(), &st) != 0 || ::stat("/", &root) != 0) return std::unexpected(StoreError::io(errno));
    // However it is named ("/", "/.", a link), the root directory's mode must never become 0700.
    if (st.st_dev == root.st_dev && st.st_ino == root.st_ino) return std::unexpected(StoreError::no_config_dir());
    const std::string link = "/proc/self/fd/" + std::to_string(fd.get());
    if (::chmod(link.c_str(), 0700) != 0) return std::unexpected(StoreError::io(errno));
    return fd;
}

std::expected<void, StoreError> replace_file_at(int dir, const std::filesystem::path& name,
                                                std::span<const std::uint8_t> bytes, mode_t mode) {
    std::string temporary_name = private_temporary_name(name);
    UniqueFd file{::openat(dir, temporary_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode)};
    if (!file) return std::unexpected(StoreError::io(errno));
    TemporaryFile temporary{dir, std::move(temporary_name)};

    if (auto written = core::write_all(file.get(), bytes); !written) {
        // A write that took no bytes leaves no error number.
        if (written.error() == 0) return std::unexpected(StoreError::io(std::string{"failed to write whole buffer"}));
        return std::unexpected(StoreError::io(written.error()));
    }
    if (auto synced = sync(file.get()); !synced) return synced;
    // The creation mode passed through the umask; the file must have `mode` exactly.
    if (::fchmod(file.get(), mode) != 0) return std::unexpected(StoreError::io(errno));
    file.reset();
    if (::renameat(dir, temporary.name(), dir, name.filename().c_str()) != 0) {
        return std::unexpected(StoreError::io(errno));
    }
    temporary.keep();
    return {};
}

std::expected<void, StoreError> write_private_file(const std::filesystem::path& target,
                                                   std::span<const std::uint8_t> bytes) {
    const auto parent = private_parent_directory(target);
    if (!parent) return std::unexpected(StoreError::no_config_dir());
    // The temporary file, its removal and the rename all go through this descriptor, so they act
    // in one directory even if the path is changed meanwhile.
    auto dir = open_private_directory(*parent);
    if (!dir) return std::unexpected(std::move(dir.error()));
    return replace_file_at(dir->get(), target.filename(), bytes, 0600);
}

}  // namespace korvelant::runtime
