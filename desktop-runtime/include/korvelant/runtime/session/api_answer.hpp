#pragma once

// The API session's steps on one answer, apart from the exchange that brings it, so that they can
// also run on answers held in memory.

#include <expected>
#include <optional>

#include "korvelant/core/https_client.hpp"
#include "korvelant/core/secret.hpp"
#include "korvelant/core/server_clock.hpp"
#include "korvelant/runtime/session/api_error.hpp"

namespace korvelant::runtime {

// On the head, as soon as it arrives, so that a refused answer's body is never read: the answer must
// come from `base`'s origin, and its Date header is observed by `server_clock` against the instant
// the request started. A successful answer without a readable, accepted Date is refused. The refusal,
// or nothing when the body is to be read.
std::optional<ApiError> check_api_answer_head(const core::https::Response& head, const core::https::UrlOrigin& base,
                                              core::ServerClock& server_clock,
                                              core::MonotonicClock::time_point request_start);

// The body of a 2xx answer, or the Http error of any other status: the service's own code and
// message when its error record reads, else "http_<status>" and a fixed text.
std::expected<core::SecretString, ApiError> api_answer_body(core::https::Response response);

}  // namespace korvelant::runtime
