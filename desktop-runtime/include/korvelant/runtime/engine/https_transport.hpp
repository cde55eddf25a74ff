#pragma once

// The engine download's transport over the one HTTPS client: one GET per call, the caller's time
// limits, User-Agent and body cap, no automatic redirects, and a new client for every request so no
// connection outlives it.

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "korvelant/runtime/engine/download.hpp"

namespace korvelant::runtime {

// Where connections go. Production leaves both empty: the public roots only, names resolved by the
// system. Tests trust their own root and send a host name to a loopback address and port instead.
struct HttpConnector {
    std::string extra_trust_anchor_pem;
    std::map<std::string, std::pair<std::string, std::uint16_t>, std::less<>> loopback;
};

HttpGet make_https_get(HttpConnector connector = {});

}  // namespace korvelant::runtime
