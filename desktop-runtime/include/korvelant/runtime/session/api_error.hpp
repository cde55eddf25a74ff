#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace korvelant::runtime {

// The error value of every call of the service API. Callers decide by the variant: the texts of
// Transport and InvalidResponse are internal English; Http carries the service's own code and its
// user-facing message.
struct ApiError {
    // The exchange did not complete: the request could not be built, no connection, TLS failure, a
    // time limit, or the body could not be read.
    struct Transport {
        std::string text;
        bool operator==(const Transport&) const = default;
    };
    // The service answered with a status outside 200-299.
    struct Http {
        std::uint16_t status = 0;
        std::string code;
        std::string message;
        bool operator==(const Http&) const = default;
    };
    // The answer was not trusted or could not be read as the expected record.
    struct InvalidResponse {
        std::string text;
        bool operator==(const InvalidResponse&) const = default;
    };

    std::variant<Transport, Http, InvalidResponse> value;

    static ApiError transport(std::string text) { return {Transport{std::move(text)}}; }
    static ApiError http(std::uint16_t status, std::string code, std::string message) {
        return {Http{status, std::move(code), std::move(message)}};
    }
    static ApiError invalid_response(std::string text) { return {InvalidResponse{std::move(text)}}; }

    // "Transport", "Http" or "InvalidResponse".
    std::string_view variant_name() const noexcept;
    // {"variant":"Transport","text":..} / {"variant":"Http","status":..,"code":..,"message":..} /
    // {"variant":"InvalidResponse","text":..}
    std::string to_json() const;

    bool operator==(const ApiError&) const = default;
};

// The service's error answer. `details` is read and dropped.
struct ApiErrorResponse {
    std::string error;  // the message for the user
    std::string code;   // the machine code
};

// By the reading rules of every service answer; the error is the JSON reader's text.
std::expected<ApiErrorResponse, std::string> read_api_error_response(std::string_view body);

// The fixed texts of InvalidResponse.
inline constexpr std::string_view k_invalid_configured_origin = "invalid configured API origin";
inline constexpr std::string_view k_untrusted_origin = "untrusted API response origin";
inline constexpr std::string_view k_no_server_date = "API response has no server Date";
inline constexpr std::string_view k_invalid_server_date = "invalid API server Date";

}  // namespace korvelant::runtime
