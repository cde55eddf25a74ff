#pragma once

// An in-memory stand-in for the HTTPS transport: answers scripted responses by URL and records
// every request with its settings.

#include <map>
#include <string>
#include <vector>

#include "korvelant/runtime/engine/download.hpp"

namespace korvelant::testing {

struct ScriptedResponse {
    unsigned status = 200;
    std::optional<std::string> location;
    std::optional<std::uint64_t> content_length;
    std::vector<std::vector<std::uint8_t>> body;  // delivered piece by piece
    bool fail_before_head = false;
    bool fail_after_head = false;  // e.g. the peer stalls and the total limit runs out
    bool over_limit = false;       // the transport's own cap stopped the body
};

struct RecordedRequest {
    std::string url;
    runtime::HttpGetSettings settings;
    bool body_wanted = false;
    std::size_t pieces_delivered = 0;
};

class HttpDouble {
public:
    std::map<std::string, ScriptedResponse> responses;
    std::vector<RecordedRequest> requests;

    runtime::HttpGet transport() {
        return [this](std::string_view url, const runtime::HttpGetSettings& settings,
                      runtime::HttpResponseHandler& handler) -> std::expected<void, runtime::HttpGetFailure> {
            requests.push_back({std::string(url), settings});
            auto& record = requests.back();
            const auto found = responses.find(std::string(url));
            if (found == responses.end()) {
                return std::unexpected(runtime::HttpGetFailure{"no route to " + std::string(url)});
            }
            const ScriptedResponse& r = found->second;
            if (r.fail_before_head) return std::unexpected(runtime::HttpGetFailure{"connection refused"});
            if (r.over_limit) return std::unexpected(runtime::HttpGetFailure{"answer body too large", true});
            record.body_wanted = handler.on_head(runtime::HttpResponseHead{r.status, r.location, r.content_length});
            if (!record.body_wanted) return {};
            for (const auto& piece : r.body) {
                ++record.pieces_delivered;
                if (!handler.on_body(piece)) return {};
            }
            if (r.fail_after_head) return std::unexpected(runtime::HttpGetFailure{"timed out"});
            return {};
        };
    }
};

}  // namespace korvelant::testing
