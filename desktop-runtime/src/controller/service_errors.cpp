/*
 * Reduces an ApiError to a code and a user-facing message. An HTTP error passes on the server's
 * own code and message, and a transport failure becomes api_unreachable. Every other alternative
 * is treated as an invalid response.
 */
#include "korvelant/runtime/controller/service_errors.hpp"

#include <variant>

namespace korvelant::runtime {

std::string api_error_code(const ApiError& error) {
    if (const auto* http = std::get_if<ApiError::Http>(&error.value)) return http->code;
    if (std::holds_alternative<ApiError::Transport>(error.value)) return "api_unreachable";
    return "api_invalid_response";
}

std::string api_error_message(const ApiError& error) {
    if (const auto* http = std::get_if<ApiError::Http>(&error.value)) return http->message;
    if (std::holds_alternative<ApiError::Transport>(error.value)) return std::string{k_api_unreachable_message};
    return std::string{k_api_invalid_response_message};
}

}  // namespace korvelant::runtime
