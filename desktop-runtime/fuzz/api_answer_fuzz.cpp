// Raw answer bytes as the HTTPS client reads them off a connection, in uneven pieces. The first byte
// picks the reader and its options, the second how the connection cuts its bytes; the rest is what
// the connection carries.
//   API answers: the client's answer reading, then the API session's head checks (a server clock of
//   its own) and status mapping, then the pairing poll record.
//   Engine downloads: answers in a row on the connection, each read by the client and seen through
//   the transport's head, as the download follows redirects.

#include <memory>
#include <vector>

#include "korvelant/core/detail/https_answer.hpp"
#include "korvelant/fuzz/memory_stream.hpp"
#include "korvelant/runtime/engine/https_transport.hpp"
#include "korvelant/runtime/session/api_answer.hpp"
#include "korvelant/runtime/session/records.hpp"

namespace asio = boost::asio;
namespace core = korvelant::core;
namespace https = korvelant::core::https;
namespace runtime = korvelant::runtime;
using korvelant::fuzz::check;

namespace {

constexpr std::size_t k_body_limit = 8192;

using Outcome = std::optional<std::expected<https::Response, https::Error>>;

asio::awaitable<void> read_on_stream(asio::any_io_executor executor, std::span<const std::uint8_t> bytes,
                                     std::uint8_t pieces, const https::Request& request, Outcome& outcome,
                                     std::size_t& remaining) {
    korvelant::fuzz::MemoryStream stream{std::move(executor), bytes, pieces};
    outcome.emplace(co_await https::detail::read_answer(stream, request, k_body_limit));
    remaining = stream.remaining();
}

// Reads one answer from `bytes`, leaving in it what the reader did not take.
std::expected<https::Response, https::Error> read_one(std::span<const std::uint8_t>& bytes, std::uint8_t pieces,
                                                      const https::Request& request) {
    Outcome outcome;
    std::size_t remaining = bytes.size();
    korvelant::fuzz::run([&](asio::any_io_executor executor) {
        return read_on_stream(std::move(executor), bytes, pieces, request, outcome, remaining);
    });
    check(outcome.has_value(), "the answer reading never ended");
    bytes = bytes.last(remaining);
    return std::move(*outcome);
}

void api_answer(std::span<const std::uint8_t> bytes, std::uint8_t mode, std::uint8_t pieces) {
    const auto base = https::url_origin("https://api.korvelant.app");
    const auto clock = std::make_shared<core::ManualClock>();
    core::ServerClock server_clock{clock};
    const auto start = clock->now();

    https::Request request;
    request.method = mode & 2 ? "HEAD" : "POST";
    request.url = "https://api.korvelant.app/v1/pairing/poll";
    std::optional<runtime::ApiError> refusal;
    request.on_head = [&](const https::Response& head) {
        refusal = runtime::check_api_answer_head(head, *base, server_clock, start);
        return !refusal;
    };
    std::size_t streamed = 0;
    if (mode & 4) {
        request.on_body = [&](std::span<const std::uint8_t> piece) {
            streamed += piece.size();
            return streamed < k_body_limit / 2;
        };
    }
    auto response = read_one(bytes, pieces, request);
    if (!response) return;
    check(streamed <= k_body_limit + 4096, "a streamed body far past its cap");
    check(response->body.size() <= k_body_limit, "a kept body past its cap");
    if (refusal) return;
    const auto status = response->status;
    const auto body = runtime::api_answer_body(std::move(*response));
    check(body.has_value() == (status >= 200 && status <= 299), "an answer's status mapped the wrong way");
    if (body) (void)runtime::read_response<runtime::PairingPollResponse>(body->view());
}

void engine_download(std::span<const std::uint8_t> bytes, std::uint8_t pieces) {
    const std::vector<std::string> hosts{"github.com", "objects.githubusercontent.com"};
    const runtime::HttpGet get = [&](std::string_view url, const runtime::HttpGetSettings& settings,
                                     runtime::HttpResponseHandler& handler) -> std::expected<void, runtime::HttpGetFailure> {
        https::Request request;
        request.method = "GET";
        request.url = std::string{url};
        request.on_head = [&handler](const https::Response& answer) {
            return handler.on_head(runtime::response_head(answer));
        };
        request.on_body = [&handler](std::span<const std::uint8_t> piece) { return handler.on_body(piece); };
        check(settings.body_limit == k_body_limit, "the download's body cap was not passed on");
        const auto answer = read_one(bytes, pieces, request);
        if (!answer) {
            return std::unexpected(runtime::HttpGetFailure{answer.error().text,
                                                           answer.error().kind == https::ErrorKind::body_too_large});
        }
        return {};
    };
    runtime::HttpGetSettings settings;
    settings.body_limit = k_body_limit;
    const auto archive = runtime::download_engine_archive(
        "https://github.com/SagerNet/sing-box/releases/download/v1.14.4/sing-box-1.14.4-linux-amd64.tar.gz", hosts, get,
        settings);
    if (archive) check(archive->size() <= k_body_limit, "an archive past the body cap");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    korvelant::fuzz::Input input{data, size};
    const std::uint8_t mode = input.byte();
    const std::uint8_t pieces = input.byte();
    if (mode & 1) {
        engine_download(input.bytes(), pieces);
    } else {
        api_answer(input.bytes(), mode, pieces);
    }
    return 0;
}
