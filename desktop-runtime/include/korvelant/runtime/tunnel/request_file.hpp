#pragma once

// The session request file: written just before the helper is started, in a fresh private
// directory `korvelant-request-<uuid>` under the temporary directory, so that only this user can
// have made it and nobody else can read it; removed again once the helper has connected, and on
// every failure or abandonment of the start.

#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "korvelant/core/uuid.hpp"
#include "korvelant/protocol/session_request.hpp"
#include "korvelant/protocol/tunnel_error.hpp"

namespace korvelant::runtime {

inline constexpr std::string_view k_request_directory_prefix = "korvelant-request-";
inline constexpr std::string_view k_request_file_name = "request.json";
inline constexpr std::size_t k_max_request_body = 16384;

// The temporary directory: `TMPDIR`'s raw bytes as they are (not checked to be absolute or
// non-empty), "/tmp" when it is not set. `tmpdir` is the variable's value or null.
std::filesystem::path request_temporary_directory(const char* tmpdir);

// `temporary` joined with "korvelant-request-" and the UUID's 36-character form.
std::filesystem::path request_directory_path(const std::filesystem::path& temporary, const core::Uuid& id);

// Creates `directory` (0700, its parent must exist, an existing entry is refused), checks it by
// descriptor (a directory of exactly mode 040700 owned by this effective user), creates
// "request.json" in it exclusively with mode 0600, writes `body` whole and flushes it. Answers the
// file's path. Every failure is {permission}: nothing is created for a refused body, an effective
// user 0 or a directory that cannot be made; after a later failure the file and the directory are
// removed again.
std::expected<std::filesystem::path, protocol::TunnelError> create_request_file_at(const std::filesystem::path& directory,
                                                                                  std::span<const std::uint8_t> body);

// create_request_file_at in a new directory under `TMPDIR` (or "/tmp") named with a random UUID.
std::expected<std::filesystem::path, protocol::TunnelError> create_request_file(std::span<const std::uint8_t> body);

// Removes the file, then its parent directory when it is empty; every error ignored.
void remove_request_file(const std::filesystem::path& path) noexcept;

// Owns a written request file: releasing it removes the file and its directory. Move-only.
class RequestFileGuard {
public:
    explicit RequestFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
    RequestFileGuard(RequestFileGuard&& other) noexcept;
    RequestFileGuard& operator=(RequestFileGuard&& other) noexcept;
    RequestFileGuard(const RequestFileGuard&) = delete;
    RequestFileGuard& operator=(const RequestFileGuard&) = delete;
    ~RequestFileGuard() { remove_now(); }

    const std::filesystem::path& path() const noexcept { return path_; }
    // Removes the file and its directory now; releasing the guard later removes nothing more.
    void remove_now() noexcept;

private:
    std::filesystem::path path_;  // empty once removed or moved from
};

// The blocking-pool task: validates the request against the program profile's base
// `accepted_api_base_url` ({protocol}), serializes it (compact JSON in field order, wiped
// afterwards) and writes it with create_request_file. The guard it answers removes the file
// wherever it is released, so a result that arrives after its caller gave up cleans up itself.
std::expected<RequestFileGuard, protocol::TunnelError> write_request_file_task(
    std::shared_ptr<const protocol::SessionRequest> request, std::string_view accepted_api_base_url);

}  // namespace korvelant::runtime
