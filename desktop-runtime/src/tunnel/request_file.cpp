/*
 * Writes a session request into a fresh private directory under the temporary directory and
 * removes it again. create_request_file names the directory from a prefix and a new random UUID.
 * create_request_file_at makes it with mode 0700, and write_into checks it, creates the file
 * inside with O_EXCL and syncs it. RequestFileGuard holds one path and removes it through
 * remove_now or when another path is moved over it.
 */
#include "korvelant/runtime/tunnel/request_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "korvelant/core/fd_io.hpp"
#include "korvelant/core/unique_fd.hpp"

namespace korvelant::runtime {

namespace fs = std::filesystem;
using protocol::TunnelError;
using protocol::TunnelFailureKind;

namespace {

TunnelError refused() { return TunnelError::of(TunnelFailureKind::permission); }

// Steps after the directory exists; the caller removes what is left when this fails.
bool write_into(const fs::path& directory, std::span<const std::uint8_t> body) {
    // The directory is checked through the descriptor the file is then created from, so a directory
    // swapped in between cannot take the file.
    const core::UniqueFd dir{::open(directory.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!dir) return false;
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return false;
    // The mode must equal a directory with 0700 exactly, so 0500 or an added setgid bit also
    // fails.
    if (st.st_mode != (S_IFDIR | 0700) || st.st_uid != ::geteuid()) return false;

    const core::UniqueFd file{::openat(dir.get(), std::string(k_request_file_name).c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (!file) return false;
    if (!core::write_all(file.get(), body)) return false;
    int synced = 0;
    // fsync is retried only on EINTR. Any other error fails the write, and the caller then removes
    // the file.
    while ((synced = ::fsync(file.get())) != 0 && errno == EINTR) {
    }
    return synced == 0;
}

}  // namespace

// An unset TMPDIR falls back to /tmp.
fs::path request_temporary_directory(const char* tmpdir) { return tmpdir == nullptr ? fs::path{"/tmp"} : fs::path{tmpdir}; }

fs::path request_directory_path(const fs::path& temporary, const core::Uuid& id) {
    return temporary / (std::string(k_request_directory_prefix) + id.to_string());
}

std::expected<fs::path, TunnelError> create_request_file_at(const fs::path& directory, std::span<const std::uint8_t> body) {
    // The same limits as in create_request_file apply to a caller that passes its own directory:
    // an empty body, or one larger than k_max_request_body, is refused.
    if (::geteuid() == 0 || body.empty() || body.size() > k_max_request_body) return std::unexpected(refused());
    // Never with parents, never over an existing entry: what this makes is new and ours.
    if (::mkdir(directory.c_str(), 0700) != 0) return std::unexpected(refused());
    const fs::path file = directory / k_request_file_name;
    if (!write_into(directory, body)) {
        remove_request_file(file);
        return std::unexpected(refused());
    }
    return file;
}

std::expected<fs::path, TunnelError> create_request_file(std::span<const std::uint8_t> body) {
    if (::geteuid() == 0 || body.empty() || body.size() > k_max_request_body) return std::unexpected(refused());
    const fs::path directory = request_directory_path(request_temporary_directory(std::getenv("TMPDIR")), core::Uuid::make_v4());
    return create_request_file_at(directory, body);
}

void remove_request_file(const fs::path& path) noexcept {
    ::unlink(path.c_str());
    // rmdir removes only an empty directory, so anything else placed in it keeps the directory.
    if (path.has_parent_path()) ::rmdir(path.parent_path().c_str());
}

// Clearing the source path keeps a moved-from guard from removing the file a second time.
RequestFileGuard::RequestFileGuard(RequestFileGuard&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

RequestFileGuard& RequestFileGuard::operator=(RequestFileGuard&& other) noexcept {
    if (this != &other) {
        remove_now();
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

void RequestFileGuard::remove_now() noexcept {
    if (path_.empty()) return;
    remove_request_file(path_);
    path_.clear();
}

std::expected<RequestFileGuard, TunnelError> write_request_file_task(std::shared_ptr<const protocol::SessionRequest> request,
                                                                     std::string_view accepted_api_base_url) {
    if (auto valid = protocol::validate_session_request(*request, accepted_api_base_url); !valid)
        return std::unexpected(valid.error());
    const core::SecretString body = protocol::to_json(*request);
    // The shared request is released as soon as its JSON is built, so this task holds no reference
    // to it while writing.
    request.reset();
    auto written = create_request_file(core::as_bytes(body.view()));
    if (!written) return std::unexpected(written.error());
    return RequestFileGuard{std::move(*written)};
}

}  // namespace korvelant::runtime
