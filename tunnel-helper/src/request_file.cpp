/*
 * Loads the session request that the desktop program leaves in a file for the root helper. It
 * checks that the process runs as root, takes the invoking user from PKEXEC_UID, and reads the
 * file only if its directory is private to that user and the file itself is a private regular file
 * of bounded size. The directory and the file are each checked through their own open descriptor,
 * refusing symlinks. The read bytes are wiped once parsed. load_session_request runs these steps
 * in order; path and file refusals are permission errors, and parse or validation failures are
 * protocol errors.
 */
#include "korvelant/helper/request_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "korvelant/core/fd_io.hpp"
#include "korvelant/core/unique_fd.hpp"

namespace korvelant::helper {

using protocol::TunnelFailureKind;
using protocol::TunnelStage;

namespace {

TunnelError request_refused() { return TunnelError::of(TunnelFailureKind::permission, TunnelStage::request_read); }

// The mode must be exactly a directory with 0700 and no setgid, sticky or other bits, and the
// owner must be the given user.
bool is_private_dir(const struct stat& st, uid_t owner) noexcept {
    return st.st_mode == (S_IFDIR | 0700) && st.st_uid == owner;
}

}  // namespace

// Accepts an optional '+' and then decimal digits only. Empty text, any other character, values
// above 32 bits and 0 are all refused. The bound is checked after each digit, so the 64-bit total
// cannot overflow. "+1000" gives 1000, while "-5" and "0" give nothing.
std::optional<uid_t> parse_invoking_uid(std::optional<std::string_view> value) noexcept {
    if (!value) return std::nullopt;
    std::string_view text = *value;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t uid = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        uid = uid * 10 + static_cast<std::uint64_t>(c - '0');
        if (uid > 0xFFFFFFFFULL) return std::nullopt;
    }
    // A uid of 0 is refused, so root cannot be the invoking user.
    if (uid == 0) return std::nullopt;
    return static_cast<uid_t>(uid);
}

std::expected<uid_t, TunnelError> invoking_uid() {
    // The one environment variable the helper reads: pkexec sets it to the caller's user id.
    const char* value = std::getenv("PKEXEC_UID");
    const auto uid = parse_invoking_uid(value == nullptr ? std::nullopt : std::optional<std::string_view>{value});
    if (!uid) return std::unexpected(request_refused());
    return *uid;
}

std::expected<void, TunnelError> check_root(uid_t effective_uid) {
    if (effective_uid != 0) {
        return std::unexpected(TunnelError::of(TunnelFailureKind::permission, TunnelStage::gui_privilege));
    }
    return {};
}

// Splits an absolute path into its parent and last component, dropping empty and "." parts and
// keeping "..". For "/a//b/c" the parent is "/a/b" and the name is "c"; for "/c" the parent is
// "/". A path made only of slashes yields nothing.
std::optional<PathSplit> split_request_path(std::string_view path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::vector<std::string_view> components;
    std::size_t start = 0;
    // start can equal path.size(), which gives one final empty part; start = end + 1 then passes
    // the end and stops the loop.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") components.push_back(part);
        start = end + 1;
    }
    if (components.empty()) return std::nullopt;
    PathSplit split;
    split.name = std::string{components.back()};
    components.pop_back();
    split.parent = "/";
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (i > 0) split.parent += '/';
        split.parent += components[i];
    }
    // This is needed because the splitting above drops a trailing "/" or "/.", which would
    // otherwise turn "/a/b/" into the name "b".
    split.names_directory = path.ends_with("/") || path.ends_with("/.");
    return split;
}

std::expected<void, TunnelError> check_private_dir(const std::string& path, uid_t owner) {
    struct stat st {};
    // lstat judges a symlink as itself, so it fails the directory check. A path with an embedded
    // NUL is refused because its C string would be cut short.
    if (path.find('\0') != std::string::npos || ::lstat(path.c_str(), &st) != 0 || !is_private_dir(st, owner)) {
        return std::unexpected(TunnelError::of(TunnelFailureKind::permission));
    }
    return {};
}

std::expected<core::SecretBytes, TunnelError> read_request_bytes(std::string_view path, uid_t uid) {
    const auto split = split_request_path(path);
    if (!split || split->parent.find('\0') != std::string::npos || split->name.find('\0') != std::string::npos) {
        return std::unexpected(request_refused());
    }

    // The directory is checked through the descriptor the file is then opened from: its owner cannot
    // swap it for a link between the check and the open.
    const core::UniqueFd dir{::open(split->parent.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    struct stat st {};
    if (!dir || ::fstat(dir.get(), &st) != 0 || !is_private_dir(st, uid)) return std::unexpected(request_refused());

    // A path ending in "/" or "/." asks for a directory, which can never be the request file.
    if (split->names_directory) return std::unexpected(request_refused());

    // O_NOFOLLOW refuses a symlink as the last component, and O_NONBLOCK keeps the open of a FIFO
    // from blocking; the checks below then refuse it.
    const core::UniqueFd file{::openat(dir.get(), split->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (!file || ::fstat(file.get(), &st) != 0) return std::unexpected(request_refused());
    // The file must be regular, have mode exactly 0600, have one link so no other name reaches it,
    // be owned by the invoking user, and hold 1 to k_max_request_bytes bytes.
    if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600 || st.st_nlink != 1 || st.st_uid != uid ||
        st.st_size < 1 || st.st_size > static_cast<off_t>(k_max_request_bytes)) {
        return std::unexpected(request_refused());
    }

    // One byte more than the largest file, so a file that grew since fstat is caught.
    core::SecretBytes buffer(k_max_request_bytes + 1);
    const auto total = core::read_at_most(file.get(), buffer);
    // A result of k_max_request_bytes + 1 means the file grew past the limit; 0 means it was
    // emptied after fstat.
    if (!total || *total < 1 || *total > k_max_request_bytes) return std::unexpected(request_refused());
    buffer.resize(*total);
    return buffer;
}

std::expected<protocol::SessionRequest, TunnelError> parse_request_bytes(core::SecretBytes bytes,
                                                                         const protocol::ProgramProfile& profile) {
    auto request = protocol::read_session_request(core::as_text(bytes));
    // The whole capacity is wiped, not just the size, and the vector is then replaced, so the raw
    // bytes do not outlive parsing.
    core::secure_wipe(bytes.data(), bytes.capacity());
    bytes = core::SecretBytes{};
    const TunnelError refused = TunnelError::of(TunnelFailureKind::protocol, TunnelStage::request_read);
    if (!request) return std::unexpected(refused);
    // Validation is against the profile's API base URL; a request that fails it is wiped before it
    // is dropped.
    if (!protocol::validate_session_request(*request, profile.api_base_url)) {
        protocol::wipe_session_request(*request);
        return std::unexpected(refused);
    }
    return std::move(*request);
}

std::expected<protocol::SessionRequest, TunnelError> load_session_request(std::string_view path, uid_t effective_uid,
                                                                          const protocol::ProgramProfile& profile) {
    // Root is checked first, so an unprivileged run fails at the gui_privilege stage before it
    // reads the environment or any file.
    if (auto root = check_root(effective_uid); !root) return std::unexpected(root.error());
    const auto uid = invoking_uid();
    if (!uid) return std::unexpected(uid.error());
    auto bytes = read_request_bytes(path, *uid);
    if (!bytes) return std::unexpected(bytes.error());
    return parse_request_bytes(std::move(*bytes), profile);
}

}  // namespace korvelant::helper
