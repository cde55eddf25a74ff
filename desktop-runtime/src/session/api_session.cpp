/*
 * Sends the service's API calls over HTTPS and turns each answer into a typed record or an
 * ApiError. Every call goes through one coroutine pipeline. The URL and headers are checked before
 * sending. The answer's head must come from the base origin and carry a usable Date, which also
 * updates the shared server clock. A non-2xx answer becomes an HTTP error, and a 2xx body is
 * parsed into the record. Each blocking method runs the same coroutine to completion on an event
 * loop created for that one call.
 */
#include "korvelant/runtime/session/api_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <utility>
#include <vector>

#include "korvelant/core/fatal.hpp"
#include "korvelant/core/https_async.hpp"
#include "korvelant/runtime/session/api_answer.hpp"
#include "korvelant/runtime/session/api_session_async.hpp"

namespace korvelant::runtime {

namespace asio = boost::asio;

namespace {

namespace https = core::https;

std::string without_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string{url};
}

core::https::Client build_client(const ApiSessionOptions& options) {
    https::Settings settings;
    settings.connect_limit = options.connect_limit;
    settings.total_limit = options.total_limit;
    settings.user_agent = std::nullopt;  // the service gets no User-Agent
    settings.body_limit = std::nullopt;  // answers are bounded by the total time limit only
    settings.extra_trust_anchor_pem = options.extra_trust_anchor_pem;
    settings.address_override = options.address_override;
    auto client = https::Client::create(std::move(settings));
    if (!client) core::fatal("cannot build the service API's HTTP client: " + client.error().text);
    return std::move(*client);
}

// A Date value the clock may see: only TAB and visible ASCII with space.
bool is_readable_date(std::string_view value) noexcept {
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        // Rejects every other control byte and every byte from 0x7F up, including UTF-8. For
        // example, a value containing CR fails.
        if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
    }
    return true;
}

}  // namespace

std::optional<ApiError> check_api_answer_head(const https::Response& head, const https::UrlOrigin& base,
                                              core::ServerClock& server_clock,
                                              core::MonotonicClock::time_point request_start) {
    const auto origin = https::url_origin(head.url);
    // The head's URL must have the same origin as the base. A mismatch is refused whatever the
    // status.
    if (!origin || !origin->same_as(base)) return ApiError::invalid_response(std::string{k_untrusted_origin});
    std::optional<std::string_view> date_failure;
    const auto date = head.header("Date");
    if (!date || !is_readable_date(*date)) {
        date_failure = k_no_server_date;
    } else if (!server_clock.observe_server_date(*date, request_start)) {
        date_failure = k_invalid_server_date;
    }
    // A failed answer's own Date problems do not matter: the status is what the caller needs.
    const bool success = head.status >= 200 && head.status <= 299;
    if (success && date_failure) return ApiError::invalid_response(std::string{*date_failure});
    return std::nullopt;
}

std::expected<core::SecretString, ApiError> api_answer_body(https::Response response) {
    // A 2xx body is passed on unparsed, and the caller parses it into the record.
    if (response.status >= 200 && response.status <= 299) return std::move(response.body);
    const auto status = response.status;
    auto answer = read_api_error_response(response.body.view());
    // A readable error body supplies the code and message. Note the argument order: code comes
    // before the error text.
    if (answer) return std::unexpected(ApiError::http(status, std::move(answer->code), std::move(answer->error)));
    // Otherwise a synthetic code is used; for example, status 503 gives "http_503" with a fixed
    // message.
    return std::unexpected(ApiError::http(status, "http_" + std::to_string(status),
                                          "API retornou erro HTTP " + std::to_string(status) + "."));
}

struct ApiSession::Call {
    std::string method;
    // The path is a view, so it must outlive the call. Every caller in this file passes a string
    // literal.
    std::string_view path;
    std::vector<https::Header> headers;
    core::SecretString body;  // compact JSON, or empty for a call without a body
};

// The request pipeline, shared by the blocking and the coroutine forms of every call.
struct ApiSessionAccess {
    static asio::awaitable<std::expected<core::SecretString, ApiError>> exchange(const ApiSession& session,
                                                                                 ApiSession::Call call);
    template <class Record>
    static asio::awaitable<std::expected<Record, ApiError>> call(const ApiSession& session, ApiSession::Call call);
};

ApiSession::ApiSession(std::string_view api_base_url, std::string_view portal_base_url, ApiSessionOptions options)
    : api_base_url_(without_trailing_slashes(api_base_url)),
      portal_base_url_(without_trailing_slashes(portal_base_url)),
      client_(build_client(options)),
      server_clock_(std::make_shared<core::ServerClock>(options.clock)),
      clock_(std::move(options.clock)) {}

std::shared_ptr<ApiSession> ApiSession::create(std::string_view api_base_url, std::string_view portal_base_url,
                                               const protocol::ProgramProfile& profile) {
    ApiSessionOptions options;
    options.extra_trust_anchor_pem = profile.extra_trust_anchor_pem;
    return std::make_shared<ApiSession>(api_base_url, portal_base_url, std::move(options));
}

asio::awaitable<std::expected<core::SecretString, ApiError>> ApiSessionAccess::exchange(const ApiSession& session,
                                                                                       ApiSession::Call call) {
    // The path is appended as given, so it must begin with a slash.
    const std::string url = session.api_base_url_ + std::string{call.path};

    // Refused before anything is sent: a URL that does not form, a header value with a control
    // character (it would split the header), then a base that is not https, which would carry the
    // tokens in clear.
    const auto url_parts = https::url_origin(url);
    // A URL that parses but has no host is also refused.
    if (!url_parts || url_parts->host.empty()) co_return std::unexpected(ApiError::transport("builder error: invalid URL " + url));
    for (const auto& header : call.headers) {
        if (!https::is_valid_header_value(header.value.view())) {
            co_return std::unexpected(ApiError::transport("builder error: invalid header value for " + header.name));
        }
    }
    // The base is parsed on its own because the head check compares the answer's origin against
    // it, not against the full URL.
    const auto base = https::url_origin(session.api_base_url_);
    if (!base) co_return std::unexpected(ApiError::invalid_response(std::string{k_invalid_configured_origin}));
    if (base->scheme != "https") co_return std::unexpected(ApiError::invalid_response(std::string{k_untrusted_origin}));

    // Content-Type is added only when there is a body, so the GET call sends none.
    if (!call.body.empty()) call.headers.push_back({"Content-Type", core::SecretString{std::string_view{"application/json"}}});
    https::Request request;
    request.method = std::move(call.method);
    request.url = url;
    request.headers = std::move(call.headers);
    request.body = std::move(call.body);

    std::optional<ApiError> refusal;
    const auto start = session.clock_->now();
    // The callback captures locals by reference, which is sound because the send is awaited below
    // before they go out of scope.
    request.on_head = [&](const https::Response& head) {
        refusal = check_api_answer_head(head, *base, *session.server_clock_, start);
        return !refusal;
    };

    auto response = co_await https::async_send(session.client_, std::move(request));
    // A failed send returns its transport error even if the head was refused. The refusal wins
    // only over a response that completes.
    if (!response) co_return std::unexpected(ApiError::transport(response.error().text));
    if (refusal) co_return std::unexpected(std::move(*refusal));
    co_return api_answer_body(std::move(*response));
}

template <class Record>
asio::awaitable<std::expected<Record, ApiError>> ApiSessionAccess::call(const ApiSession& session, ApiSession::Call call) {
    // A failure from exchange passes through unchanged. Only a body that fails to parse becomes
    // invalid_response.
    auto body = co_await exchange(session, std::move(call));
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto record = read_response<Record>(body->view());
    if (!record) co_return std::unexpected(ApiError::invalid_response(std::move(record.error())));
    co_return std::move(*record);
}

namespace {

// The blocking forms run the coroutine on an event loop of their own.
template <class T>
std::expected<T, ApiError> run_blocking(asio::awaitable<std::expected<T, ApiError>> task) {
    // A concurrency hint of 1 and a single thread; run returns once the coroutine has no more
    // work.
    asio::io_context context{1};
    std::optional<std::expected<T, ApiError>> outcome;
    // An exception escaping the coroutine becomes a generic transport error instead of
    // propagating.
    asio::co_spawn(context, std::move(task), [&](std::exception_ptr error, std::expected<T, ApiError> result) {
        if (error) {
            outcome = std::unexpected(ApiError::transport("unexpected failure in the API call"));
        } else {
            outcome = std::move(result);
        }
    });
    context.run();
    // Covers the case where run returns without the completion handler having been called.
    if (!outcome) return std::unexpected(ApiError::transport("the API call did not finish"));
    return std::move(*outcome);
}

// The device token goes only into the Authorization header. The body carries just the app version.
ApiSession::Call lease_refresh_call(const core::SecretString& device_token, std::string_view app_version) {
    core::SecretString authorization;
    authorization.append("Bearer ");
    authorization.append(device_token.view());
    std::vector<https::Header> headers;
    headers.push_back({"Authorization", std::move(authorization)});
    return ApiSession::Call{
        "POST", "/v1/leases/refresh", std::move(headers),
        core::SecretString{std::string_view{write_request(LeaseRefreshRequest{std::string{app_version}})}}};
}

}  // namespace

asio::awaitable<std::expected<PairingStartResponse, ApiError>> async_request_pairing_start(
    const ApiSession& session, PairingStartRequest request) {
    // The request is serialized into the body now, and the returned coroutine sends nothing until
    // it is awaited or spawned.
    return ApiSessionAccess::call<PairingStartResponse>(
        session, {"POST", "/v1/pairing/start", {}, core::SecretString{std::string_view{write_request(request)}}});
}

asio::awaitable<std::expected<PairingPollResponse, ApiError>> async_request_pairing_poll(
    const ApiSession& session, core::Uuid pairing_id, core::SecretString poll_token) {
    return ApiSessionAccess::call<PairingPollResponse>(
        session, {"POST", "/v1/pairing/poll", {}, write_request(PairingPollRequest{pairing_id, std::move(poll_token)})});
}

asio::awaitable<std::expected<LeaseRefreshResponse, ApiError>> async_request_lease_refresh(
    const ApiSession& session, core::SecretString device_token, std::string app_version) {
    return ApiSessionAccess::call<LeaseRefreshResponse>(session, lease_refresh_call(device_token, app_version));
}

asio::awaitable<std::expected<ClientPolicy, ApiError>> async_request_client_policy(const ApiSession& session) {
    // No body, so no Content-Type header and no Authorization header are sent.
    return ApiSessionAccess::call<ClientPolicy>(session, {"GET", "/v1/client/policy", {}, {}});
}

std::expected<PairingStartResponse, ApiError> ApiSession::request_pairing_start(const PairingStartRequest& request) const {
    // The async form takes its arguments by value, so the coroutine holds its own copies and the
    // references need to last only for this call.
    return run_blocking(async_request_pairing_start(*this, request));
}

std::expected<PairingPollResponse, ApiError> ApiSession::request_pairing_poll(const core::Uuid& pairing_id,
                                                                              const core::SecretString& poll_token) const {
    return run_blocking(async_request_pairing_poll(*this, pairing_id, poll_token));
}

std::expected<LeaseRefreshResponse, ApiError> ApiSession::request_lease_refresh(const core::SecretString& device_token,
                                                                                std::string_view app_version) const {
    return run_blocking(async_request_lease_refresh(*this, device_token, std::string{app_version}));
}

std::expected<ClientPolicy, ApiError> ApiSession::request_client_policy() const {
    return run_blocking(async_request_client_policy(*this));
}

}  // namespace korvelant::runtime
