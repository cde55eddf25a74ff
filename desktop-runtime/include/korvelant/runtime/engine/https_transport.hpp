#pragma once

// The engine download's transport over the one HTTPS client: one GET per call, the caller's time
// limits, User-Agent and body cap, no automatic redirects, and a new client for every request so no
// connection outlives it.

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "korvelant/core/https_client.hpp"
#include "korvelant/runtime/engine/download.hpp"

namespace korvelant::runtime {

// Where connections go. Production leaves both empty: the public roots only, names resolved by the
// system. Tests trust their own root and send a host name to a loopback address and port instead.
struct HttpConnector {
    std::string extra_trust_anchor_pem;
    std::map<std::string, std::pair<std::string, std::uint16_t>, std::less<>> loopback;
};

HttpGet make_https_get(HttpConnector connector = {});

// What the download sees of an answer's head: its status, the first Location header's raw bytes, and
// Content-Length when it is a plain decimal number.
HttpResponseHead response_head(const core::https::Response& answer);

}  // namespace korvelant::runtime
