// The diagnostics summary's redaction on any text. The input's first line holds up to three secrets
// (device, lease and poll token, tab-separated; an empty one is absent), the rest is the summary;
// one more copy of each secret goes into the summary at a place the input picks.
//
// What must hold: no secret is left in the output and every home directory in it ends in the
// placeholder (for secrets that cannot straddle or hide in a "<redacted>" placeholder: no '<' or '>'
// and not a piece of "redacted"); the output is one line
// whose only white space is single spaces between words; a UTF-8 summary with UTF-8 secrets gives
// UTF-8. Redacting twice may differ by design: a sensitive key at a line's end keeps the next line's
// first word, which the joined line then shows as its value.

#include <array>
#include <optional>
#include <string>

#include "korvelant/core/redaction.hpp"
#include "korvelant/core/text.hpp"
#include "korvelant/fuzz/fuzz.hpp"

namespace core = korvelant::core;
using korvelant::fuzz::check;

namespace {

bool survives_placeholders(std::string_view secret) {
    return secret.find_first_of("<>") == std::string_view::npos &&
           core::k_redacted.find(secret) == std::string_view::npos;
}

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    korvelant::fuzz::Input input{data, size};
    const std::size_t place = input.byte();
    const std::string_view header = input.part('\n');
    korvelant::fuzz::Input values{reinterpret_cast<const std::uint8_t*>(header.data()), header.size()};
    std::array<std::string_view, 3> tokens{};
    for (auto& token : tokens) token = values.part('\t');

    std::string summary{input.text()};
    for (const auto token : tokens) {
        const std::size_t at = summary.empty() ? 0 : place % (summary.size() + 1);
        summary.insert(at, token);
    }
    const auto present = [](std::string_view token) { return token.empty() ? std::nullopt : std::optional{token}; };
    const core::RedactionSecrets secrets{present(tokens[0]), present(tokens[1]), present(tokens[2])};
    const std::string out = core::redact_summary(summary, secrets);

    bool placeholders_kept = true;
    for (const auto token : tokens) {
        if (token.empty()) continue;
        if (!survives_placeholders(token)) {
            placeholders_kept = false;
            continue;
        }
        check(out.find(token) == std::string::npos, "a secret left in the redacted summary");
    }
    // Every home directory left in the text has lost its user's name.
    for (const std::string_view home : {"/root/", "/home/", "/Users/"}) {
        for (auto at = out.find(home); placeholders_kept && at != std::string::npos; at = out.find(home, at + 1)) {
            check(out.compare(at + home.size(), core::k_redacted.size(), core::k_redacted) == 0,
                  "a home directory that keeps its user's name");
        }
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (!is_ascii_space(out[i])) continue;
        check(out[i] == ' ' && i > 0 && i + 1 < out.size() && out[i + 1] != ' ',
              "white space other than single spaces between words");
    }
    const bool utf8_in = core::is_valid_utf8(summary) && core::is_valid_utf8(tokens[0]) &&
                         core::is_valid_utf8(tokens[1]) && core::is_valid_utf8(tokens[2]);
    check(!utf8_in || core::is_valid_utf8(out), "a UTF-8 summary redacted into text that is not UTF-8");
    return 0;
}
