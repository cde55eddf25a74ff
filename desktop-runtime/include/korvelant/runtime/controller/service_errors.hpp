#pragma once

// How a failed service call reaches the user: a snake_case error code and a Portuguese sentence.

#include <string>
#include <string_view>

#include "korvelant/runtime/session/api_error.hpp"

namespace korvelant::runtime {

inline constexpr std::string_view k_api_unreachable_message =
    "Não foi possível contatar o servidor do korvelant. Verifique sua internet.";
inline constexpr std::string_view k_api_invalid_response_message = "Resposta inesperada do servidor do korvelant.";

// "api_unreachable", the service's own code (also when empty), or "api_invalid_response".
std::string api_error_code(const ApiError& error);
// The fixed sentence, or the service's own message unchanged.
std::string api_error_message(const ApiError& error);

}  // namespace korvelant::runtime
