#pragma once

// Fetching the pinned engine release archive into memory. Redirects are followed here, not by the
// HTTP client, so every hop is checked against the release service's hosts; the archive is capped
// at 64 MiB before and while its body is read.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "korvelant/core/crypto.hpp"
#include "korvelant/protocol/tunnel_error.hpp"
#include "korvelant/runtime/engine/archive.hpp"

namespace korvelant::runtime {

inline constexpr std::size_t k_max_download = 64 * k_mib;
inline constexpr int k_max_engine_redirects = 3;

// The caller's settings for one request; the transport applies all of them.
struct HttpGetSettings {
    std::string user_agent = "korvelant-desktop";
    std::chrono::milliseconds connect_timeout{15'000};
    // From connecting until the whole body has arrived.
    std::chrono::milliseconds total_timeout{45'000};
    // The largest body the caller will take; the transport must allow at least this much.
    std::size_t body_limit = k_max_download;
};

struct HttpResponseHead {
    unsigned status = 0;
    // The value of the first Location header, raw bytes, when there is one.
    std::optional<std::string> location;
    // The exact body length announced by Content-Length, when there is one.
    std::optional<std::uint64_t> content_length;
};

// What the caller does with one response as it arrives.
struct HttpResponseHandler {
    // Called once with the head; answers whether the body is to be read at all.
    std::function<bool(const HttpResponseHead&)> on_head;
    // Called with each piece of the body, in order; answers false to stop reading.
    std::function<bool(ByteSpan)> on_body;
};

// Why a request failed below HTTP: connecting, TLS, sending, receiving, or a time limit.
struct HttpGetFailure {
    std::string reason;
    // The body passed the caller's limit (the transport stopped reading it): an oversized archive,
    // not a network fault.
    bool body_over_limit = false;
};

// One GET of one URL (no body, no automatic redirects). Success means the head reached the handler
// and the body, when the handler asked for it, was read to its end or until the handler stopped it.
using HttpGet =
    std::function<std::expected<void, HttpGetFailure>(std::string_view url, const HttpGetSettings&, HttpResponseHandler&)>;

// Checks a download URL: absolute, https, a host that is exactly one of `allowed_hosts` (compared
// lower-cased), no user information. Answers the URL's serialisation, or {engine, engine_repair}.
// The text is first cleaned as a browser would (surrounding controls and spaces trimmed, tabs and
// line breaks dropped, "\" read as "/" before the query); anything the parser then refuses is
// refused, which can only be stricter than a browser.
std::expected<std::string, protocol::TunnelError> check_engine_download_url(std::string_view text,
                                                                           std::span<const std::string> allowed_hosts);

// Downloads the archive at `release_url`, following at most three redirects. Every failure has stage
// engine_repair: a refused URL or an archive over 64 MiB is kind engine; a transport failure, an
// unusable redirect, a fourth redirect or a final status outside 200-299 is kind network.
// `archive_hasher`, when given, takes in each piece of the archive as it is appended, so its digest
// is ready when the download ends and the bytes need not be read again for it.
std::expected<Bytes, protocol::TunnelError> download_engine_archive(std::string_view release_url,
                                                                   std::span<const std::string> allowed_hosts,
                                                                   const HttpGet& get,
                                                                   const HttpGetSettings& settings = {},
                                                                   core::Sha256* archive_hasher = nullptr);

}  // namespace korvelant::runtime
