#pragma once

// The redaction rules a diagnostics summary passes before it leaves the program: home-directory
// names, user information in URLs, values of sensitive keys, credentials after an authentication
// word, strings shaped like signed tokens, and the program's own secrets become "<redacted>".

#include <optional>
#include <string>
#include <string_view>

namespace korvelant::core {

inline constexpr std::string_view k_redacted = "<redacted>";

// Whether a key names something secret: its ASCII-lower-cased text contains "token", "password",
// "passwd", "secret", "lease", "authorization", "credential", "cookie" or "key".
bool is_sensitive_key(std::string_view key);

// The program's own secrets, each hidden wherever it appears when present and not empty.
struct RedactionSecrets {
    std::optional<std::string_view> device_token;
    std::optional<std::string_view> lease_token;
    std::optional<std::string_view> poll_token;
};

// The summary with every rule applied in order: the program's secrets, home directories, user
// information in URLs, sensitive key-value pairs, words (which also joins every run of white space
// into one space), and the program's secrets once more. The first pass of the secrets catches a
// token that holds white space or a character the other rules rewrite, which the last pass alone
// would no longer find.
std::string redact_summary(std::string_view summary, const RedactionSecrets& secrets);

}  // namespace korvelant::core
