/*
 * Turns one line of engine standard error into a message that can be passed on, or into nothing.
 * sanitize_engine_message runs the helpers in a fixed order: escape sequences are removed, UTF-8
 * validity is checked, control characters are dropped, and a line that names a secret is refused
 * whole. Then known values are replaced, everything from the first path on is replaced, and the
 * result is cut to the message limit on a character boundary. Each stage builds a fresh
 * SecretString rather than editing in place.
 */
#include <array>

#include "korvelant/core/text.hpp"
#include "korvelant/helper/engine_diagnostics/diagnostics.hpp"

namespace korvelant::helper {

namespace {

constexpr char k_esc = '\x1b';
constexpr std::string_view k_redacted = "[REDACTED]";
constexpr std::string_view k_path_redacted = "[PATH REDACTED]";
// These are matched against the line folded to lowercase letters and digits, and any substring
// counts, so "tokens" and "secretary" both drop a line.
constexpr std::array<std::string_view, 6> k_secret_words{"privatekey", "password",     "token",
                                                          "authorization", "secret", "presharedkey"};

bool is_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) noexcept { return is_letter(c) || (c >= '0' && c <= '9'); }

// Colours and cursor moves (ESC [ ... final byte), window titles and links (ESC ] ... BEL or ESC \),
// and any other lone escape byte; an unterminated sequence takes the rest of the line with it.
core::SecretString without_escapes(std::string_view line) {
    core::SecretString out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size();) {
        if (line[i] != k_esc) {
            out.push_back(line[i++]);
            continue;
        }
        // A lone escape byte at the end of the line reads as kind '\0' and falls to the last
        // branch.
        const char kind = i + 1 < line.size() ? line[i + 1] : '\0';
        if (kind == '[') {
            std::size_t end = i + 2;
            while (end < line.size() && !(line[end] >= 0x40 && line[end] <= 0x7E)) ++end;
            // The final byte is consumed too, so "\x1b[31mERR" leaves "ERR".
            i = end < line.size() ? end + 1 : line.size();
        } else if (kind == ']') {
            std::size_t end = i + 2;
            while (end < line.size() && line[end] != '\a' && !(line[end] == k_esc && end + 1 < line.size() && line[end + 1] == '\\')) {
                ++end;
            }
            if (end >= line.size()) {
                i = line.size();
            } else {
                i = end + (line[end] == '\a' ? 1 : 2);
            }
        } else {
            // Only the escape byte goes, so "\x1b(B" leaves "(B".
            ++i;
        }
    }
    return out;
}

// Valid UTF-8 goes in, so U+0080-U+009F are exactly the pairs C2 80 to C2 9F.
core::SecretString without_controls(std::string_view text) {
    core::SecretString out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        // Tab, carriage return and every other byte below 0x20 go too, so "a\tb" becomes "ab".
        if (b < 0x20 || b == 0x7F) continue;
        if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // Skips the C2 and its second byte together.
            ++i;
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

// Private-Key, pre shared key and access_token all spell a secret once only letters and digits count.
bool names_a_secret(std::string_view text) {
    core::SecretString folded;
    folded.reserve(text.size());
    for (const char c : text) {
        if (is_alnum(c)) folded.push_back(core::ascii_lower(c));
    }
    for (const auto word : k_secret_words) {
        if (folded.view().find(word) != std::string_view::npos) return true;
    }
    return false;
}

bool matches_ignoring_case(std::string_view text, std::size_t at, std::string_view value) noexcept {
    // Precondition: at is at most text.size(), so the subtraction cannot wrap.
    if (text.size() - at < value.size()) return false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (core::ascii_lower(text[at + i]) != core::ascii_lower(value[i])) return false;
    }
    return true;
}

core::SecretString redacted(std::string_view text, std::span<const core::SecretString> values) {
    core::SecretString out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t longest = 0;
        for (const auto& value : values) {
            // Of all values matching at this position, the longest wins: with "abc" and "abcdef",
            // "xABCDEFy" becomes "x[REDACTED]y". Empty values are passed over.
            if (!value.empty() && value.size() > longest && matches_ignoring_case(text, i, value.view())) {
                longest = value.size();
            }
        }
        if (longest > 0) {
            out.append(k_redacted);
            // Text under a match is skipped, not rescanned, so a shorter value inside it is not
            // redacted separately.
            i += longest;
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

bool opens_path_after(char c) noexcept {
    return std::string_view{" \t\n\f\r\"'(:=[{"}.find(c) != std::string_view::npos;
}

bool is_separator(char c) noexcept { return c == '/' || c == '\\'; }

// Where the first path starts: a separator at the start or after a space or an opening mark, a
// drive letter with its colon and separator wherever it stands ("http://x" counts from its "p"), or
// two separators of one kind.
std::size_t path_start(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // In "error: /etc/x" the path starts at the slash, but "a/b" is no path because a letter
        // precedes the separator.
        if (is_separator(c) && (i == 0 || opens_path_after(text[i - 1]))) return i;
        if (is_letter(c) && i + 2 < text.size() && text[i + 1] == ':' && is_separator(text[i + 2])) return i;
        if (is_separator(c) && i + 1 < text.size() && text[i + 1] == c) return i;
    }
    return std::string_view::npos;
}

std::size_t utf8_cut(std::string_view text, std::size_t limit) noexcept {
    if (text.size() <= limit) return text.size();
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

}  // namespace

std::optional<protocol::RedactedEngineMessage> sanitize_engine_message(std::string_view line,
                                                                       std::span<const core::SecretString> redaction_values) {
    // Escape sequences are removed before validity is judged, so only the bytes left outside them
    // decide whether the line is refused.
    const core::SecretString plain = without_escapes(line);
    if (!core::is_valid_utf8(plain.view())) return std::nullopt;
    const core::SecretString printable = without_controls(plain.view());
    // A line that names a secret is dropped entirely, so no part of it survives through partial
    // redaction.
    if (names_a_secret(printable.view())) return std::nullopt;

    core::SecretString message = redacted(printable.view(), redaction_values);
    // Only the first path counts, because everything from it on is replaced: "failed:
    // /home/u/k.conf missing" becomes "failed: [PATH REDACTED]".
    if (const std::size_t path = path_start(message.view()); path != std::string_view::npos) {
        core::SecretString cut{message.view().substr(0, path)};
        cut.append(k_path_redacted);
        message = std::move(cut);
    }
    if (!core::is_valid_utf8(message.view())) return std::nullopt;
    const std::string_view text = message.view().substr(0, utf8_cut(message.view(), protocol::RedactedEngineMessage::k_max_bytes));
    // A line that is empty or blank after every stage gives nothing rather than an empty message.
    if (core::is_blank(text)) return std::nullopt;
    auto checked = protocol::RedactedEngineMessage::make(text);
    if (!checked) return std::nullopt;
    return std::move(*checked);
}

}  // namespace korvelant::helper
