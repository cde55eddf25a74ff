#pragma once

// The helper's first phase: it runs as root on a request that an ordinary user wrote, so it trusts
// the request only when it comes from a private directory and a private file of the user pkexec
// names, read through descriptors so that no path can be swapped in between.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "korvelant/core/secret.hpp"
#include "korvelant/protocol/profile.hpp"
#include "korvelant/protocol/session_request.hpp"
#include "korvelant/protocol/tunnel_error.hpp"

namespace korvelant::helper {

using protocol::TunnelError;

inline constexpr std::size_t k_max_request_bytes = 16384;

// The value of PKEXEC_UID: ASCII digits with at most one leading "+", at most 4294967295, not 0.
std::optional<uid_t> parse_invoking_uid(std::optional<std::string_view> value) noexcept;

// {permission, request_read} unless PKEXEC_UID names a user.
std::expected<uid_t, TunnelError> invoking_uid();

// {permission, gui_privilege} unless the effective user is root.
std::expected<void, TunnelError> check_root(uid_t effective_uid);

// The lexical parent and last component of an absolute path: repeated separators, a trailing
// separator and "." components are not components; a last ".." is removed like any other. Nothing
// for a relative or empty path or one without a last component.
struct PathSplit {
    std::string parent;
    std::string name;
    // True when the path's text ends in "/" or "/.": opening it names a directory.
    bool names_directory = false;
};
std::optional<PathSplit> split_request_path(std::string_view path);

// A directory only its owner may enter: the whole mode word 040700 and the given owner, examined
// without following a final symbolic link. {permission, no stage} otherwise.
std::expected<void, TunnelError> check_private_dir(const std::string& path, uid_t owner);

// Reads the request file's bytes: the checks of the directory and of the open file, then at most
// 16384 bytes. Every failure is {permission, request_read}.
std::expected<core::SecretBytes, TunnelError> read_request_bytes(std::string_view path, uid_t invoking_uid);

// Parses and validates the request file's bytes against the profile's service API base, then wipes
// them whatever the outcome. Every failure is {protocol, request_read}; a request that fails
// validation is wiped before it is dropped.
std::expected<protocol::SessionRequest, TunnelError> parse_request_bytes(core::SecretBytes bytes,
                                                                         const protocol::ProgramProfile& profile);

// The whole first phase of a session: root, the invoking user, the request file and its request.
// `effective_uid` is the process's own; PKEXEC_UID is read only once root is confirmed.
std::expected<protocol::SessionRequest, TunnelError> load_session_request(std::string_view path, uid_t effective_uid,
                                                                          const protocol::ProgramProfile& profile);

}  // namespace korvelant::helper
