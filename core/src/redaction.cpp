/*
 * Masks secrets and personal details in a free-text summary through a fixed sequence of string
 * passes. redact_summary replaces the exact known secret strings, then masks user names in home
 * paths, user information in URLs, values of sensitive keys, and token-like words. It then
 * replaces the exact secrets once more. Each pass reads a string_view and builds a new string byte
 * by byte, with space_at and stop_at defining word boundaries. The last pass splits on white space
 * and rejoins with single spaces, so the result is always one line.
 */
#include "korvelant/core/redaction.hpp"

#include <array>
#include <cstddef>
#include <vector>

#include "korvelant/core/text.hpp"

namespace korvelant::core {

namespace {

using Size = std::size_t;

// The byte length of the Unicode White_Space character that starts at `at`, or 0. Every lead byte
// tested here differs from a continuation byte, so testing at any byte position is safe.
Size space_at(std::string_view t, Size at) {
    if (at >= t.size()) return 0;
    // A byte past the end reads as 0, which matches no tested pattern, so a cut-off sequence at
    // the text's end returns 0.
    const auto b = [&](Size i) { return at + i < t.size() ? static_cast<unsigned char>(t[at + i]) : 0U; };
    const unsigned c0 = b(0);
    if ((c0 >= 0x09 && c0 <= 0x0D) || c0 == 0x20) return 1;
    if (c0 == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (c0 == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;                          // U+1680
    if (c0 == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 ||
                                       b(2) == 0xAF)) {
        return 3;  // U+2000-U+200A, U+2028, U+2029, U+202F
    }
    if (c0 == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (c0 == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
}

// Whether the character that ends just before `at` is white space.
bool space_before(std::string_view t, Size at) {
    // Tries starts 1 to 3 bytes back and accepts only a character whose whole length ends exactly
    // at `at`.
    for (Size length = 1; length <= 3 && length <= at; ++length) {
        if (space_at(t, at - length) == length) return true;
    }
    return false;
}

bool one_of(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// The first position from `at` that holds white space or one of `stops`.
Size stop_at(std::string_view t, Size at, std::string_view stops) {
    while (at < t.size() && space_at(t, at) == 0 && !one_of(t[at], stops)) ++at;
    return at;
}

// Substring test on the ASCII-lowercased text, so "ApiKey" matches "key".
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
    const std::string lower = ascii_lower(text);
    for (const auto word : words) {
        if (lower.find(word) != std::string::npos) return true;
    }
    return false;
}

std::string replace_secrets(std::string text, const RedactionSecrets& secrets) {
    // Absent or empty secrets are skipped, since an empty string would be found at every position.
    for (const auto& secret : {secrets.device_token, secrets.lease_token, secrets.poll_token}) {
        if (!secret || secret->empty()) continue;
        std::string out;
        Size from = 0;
        // Searching resumes after each match, so overlapping occurrences are replaced left to
        // right, once each.
        for (Size found = text.find(*secret); found != std::string::npos; found = text.find(*secret, from)) {
            out.append(text, from, found - from).append(k_redacted);
            from = found + secret->size();
        }
        out.append(text, from);
        text = std::move(out);
    }
    return text;
}

// Rule 1: the user's name in home directories. "/root/" loses its whole path.
std::string redact_home_directories(std::string_view t) {
    std::string out;
    Size at = 0;
    // Keeps the prefix, writes the marker and skips ahead to white space or a stop character. That
    // stop is not consumed and is copied on the next iteration.
    const auto drop_after = [&](std::string_view kept, Size from, std::string_view stops) {
        out.append(kept).append(k_redacted);
        at = stop_at(t, from, stops);
    };
    const auto drive_form = [&](char separator) {
        // Nine characters such as "C:\Users\" or "c:/users/": a drive letter, a colon, the
        // separator, "users" in any case, and the separator again.
        if (at + 9 > t.size()) return false;
        const char letter = ascii_lower(t[at]);
        return letter >= 'a' && letter <= 'z' && t[at + 1] == ':' && t[at + 2] == separator &&
               equals_ignoring_case(t.substr(at + 3, 5), "users") && t[at + 8] == separator;
    };
    while (at < t.size()) {
        const std::string_view rest = t.substr(at);
        // The stops for /root/ exclude '/', so the whole rest of the path is dropped, not only one
        // segment.
        if (rest.starts_with("/root/")) {
            drop_after("/root/", at + 6, "\"')?,]");
            continue;
        }
        bool dropped = false;
        for (const std::string_view prefix : {"/var/home/", "/home/", "/Users/"}) {
            if (!rest.starts_with(prefix)) continue;
            // For other prefixes only the next segment is dropped: "/home/alice/x" becomes
            // "/home/", the marker, then "/x".
            drop_after(prefix, at + prefix.size(), "/\"'),]");
            dropped = true;
            break;
        }
        if (dropped) continue;
        if (drive_form('\\')) {
            drop_after(rest.substr(0, 9), at + 9, "\\\"'),]");
        } else if (drive_form('/')) {
            drop_after(rest.substr(0, 9), at + 9, "/\"'),]");
        } else {
            // No prefix here, so one byte is copied and matching is tried again at the next byte,
            // even in mid-word.
            out.push_back(t[at++]);
        }
    }
    return out;
}

// Rule 2: user information in the authority of a URL.
std::string redact_url_user_information(std::string_view t) {
    std::string out;
    Size at = 0;
    // Each "://" starts an authority that runs to white space or one of /"')]. The next search
    // starts at that authority's end.
    for (Size scheme_end = t.find("://"); scheme_end != std::string_view::npos; scheme_end = t.find("://", at)) {
        const Size authority = scheme_end + 3;
        out.append(t.substr(at, authority - at));
        const Size end = stop_at(t, authority, "/\"')]");
        const std::string_view text = t.substr(authority, end - authority);
        const Size last_at = text.rfind('@');
        if (last_at == std::string_view::npos) {
            out.append(text);
        } else {
            out.append(k_redacted).append(text.substr(last_at));
        }
        at = end;
    }
    out.append(t.substr(at));
    return out;
}

Size skip_ascii_space(std::string_view t, Size at) {
    while (at < t.size() && one_of(t[at], " \t\n\f\r")) ++at;
    return at;
}

Size skip_blanks(std::string_view t, Size at) {
    while (at < t.size() && (t[at] == ' ' || t[at] == '\t')) ++at;
    return at;
}

// The end of the quoted string whose opening quote is at `open`: after its first unescaped closing
// quote, or the text's end.
Size quoted_end(std::string_view t, Size open) {
    // A backslash skips the byte after it, so an escaped quote does not close the string. An
    // unterminated string runs to the text's end.
    for (Size at = open + 1; at < t.size(); ++at) {
        if (t[at] == '\\') {
            ++at;
        } else if (t[at] == '"') {
            return at + 1;
        }
    }
    return t.size();
}

bool key_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

constexpr std::string_view k_value_stops = "),;]}";

// A quoted sensitive key with a quoted value at `at`: where the value's opening quote is, or 0.
Size quoted_pair(std::string_view t, Size at) {
    // The key ends at the next quote, and escapes are not considered. White space around ':' is
    // allowed, so for "api_key" : "x" the result is the position of the quote before x.
    if (t[at] != '"') return 0;
    const Size close = t.find('"', at + 1);
    if (close == std::string_view::npos) return 0;
    Size next = skip_ascii_space(t, close + 1);
    if (next >= t.size() || t[next] != ':' || !is_sensitive_key(t.substr(at + 1, close - at - 1))) return 0;
    next = skip_ascii_space(t, next + 1);
    // Zero can mean "no match" because a real value quote always lies past at + 1.
    return next < t.size() && t[next] == '"' ? next : 0;
}

// The end of a bare value that starts at `at`: one token, or a "basic"/"bearer" scheme with the
// token after it.
Size bare_value_end(std::string_view t, Size at) {
    // "Bearer abc," ends before the comma. A scheme word followed directly by a stop, a newline or
    // the end covers only itself.
    const Size end = stop_at(t, at, k_value_stops);
    const std::string_view token = t.substr(at, end - at);
    if (!equals_ignoring_case(token, "basic") && !equals_ignoring_case(token, "bearer")) return end;
    const Size credential = skip_blanks(t, end);
    if (credential == end) return end;
    return stop_at(t, credential, k_value_stops);
}

// Rule 3: values of sensitive keys, quoted or bare.
std::string redact_sensitive_pairs(std::string_view t) {
    std::string out;
    Size at = 0;
    while (at < t.size()) {
        // Quoted pairs are tried at every byte position, including inside words.
        if (const Size value = quoted_pair(t, at); value != 0) {
            out.append(t.substr(at, value - at)).append("\"").append(k_redacted).append("\"");
            at = quoted_end(t, value);
            continue;
        }
        // A bare key must start the text or follow white space or one of (,;[{. A key preceded by,
        // say, '.' or '/' is never considered.
        const bool word_start = at == 0 || space_before(t, at) || one_of(t[at - 1], "(,;[{");
        Size key_end = at;
        while (word_start && key_end < t.size() && key_character(t[key_end])) ++key_end;
        const bool bare_key = key_end > at && key_end < t.size() && t[key_end] == ':' &&
                              !t.substr(key_end).starts_with("://") &&
                              is_sensitive_key(t.substr(at, key_end - at));
        const Size value = bare_key ? skip_blanks(t, key_end + 1) : 0;
        // A key at the end of a line has no value to hide.
        if (!bare_key || value == t.size() || t[value] == '\n' || t[value] == '\r') {
            out.push_back(t[at++]);
            continue;
        }
        out.append(t.substr(at, value - at));
        if (t[value] == '"') {
            out.append("\"").append(k_redacted).append("\"");
            at = quoted_end(t, value);
        } else {
            out.append(k_redacted);
            // "authorization: Bearer abc" becomes "authorization: " followed by the marker,
            // because the scheme and its credential are both covered.
            at = bare_value_end(t, value);
        }
    }
    return out;
}

// Whether a word, stripped of surrounding quotes and punctuation, is shaped like a signed token.
bool token_shaped(std::string_view word) {
    // Surrounding quotes, closing parentheses, commas and semicolons are stripped first, so a
    // quoted token followed by a comma is judged without them.
    constexpr std::string_view strip = "\"'),;";
    while (!word.empty() && one_of(word.front(), strip)) word.remove_prefix(1);
    while (!word.empty() && one_of(word.back(), strip)) word.remove_suffix(1);
    const Size first = word.find('.');
    if (first == std::string_view::npos) return false;
    const Size second = word.find('.', first + 1);
    // Exactly two dots are required, giving three parts. A fourth part rejects the word.
    if (second == std::string_view::npos || word.find('.', second + 1) != std::string_view::npos) return false;
    const std::string_view a = word.substr(0, first);
    const std::string_view b = word.substr(first + 1, second - first - 1);
    const std::string_view c = word.substr(second + 1);
    // A "v1" first part needs at least 16 characters in the middle part and 32 in the last.
    return (a == "v1" && b.size() >= 16 && c.size() >= 32) ||
           (a.starts_with("eyJ") && b.size() >= 10 && c.size() >= 10);
}

// Rule 4: word by word, which also joins the text into one line.
std::string redact_words(std::string_view t) {
    // Splits on the same white space that space_at recognises, so newlines and runs of blanks
    // collapse to single spaces in the output.
    std::vector<std::string_view> words;
    for (Size at = 0; at < t.size();) {
        if (const Size space = space_at(t, at); space != 0) {
            at += space;
            continue;
        }
        const Size end = stop_at(t, at, {});
        words.push_back(t.substr(at, end - at));
        at = end;
    }
    std::string out;
    bool credential_expected = false;
    for (const auto word : words) {
        if (!out.empty()) out.push_back(' ');
        // The one word after a credential keyword is replaced whole, whatever it holds.
        if (credential_expected) {
            out.append(k_redacted);
            credential_expected = false;
            continue;
        }
        // The first '=' splits the word. "db_password=x" keeps "db_password=" and replaces the
        // rest with the marker.
        const Size equals = word.find('=');
        if (equals != std::string_view::npos &&
            contains_any(word.substr(0, equals), {"token", "password", "secret", "lease", "key"})) {
            out.append(word.substr(0, equals)).append("=").append(k_redacted);
            continue;
        }
        if (token_shaped(word)) {
            out.append(k_redacted);
            continue;
        }
        out.append(word);
        const std::string lower = ascii_lower(word);
        // The keyword itself is kept and only flags the next word. Words that were just redacted
        // never set the flag, because their branches continue before this point.
        credential_expected = lower == "basic" || lower == "token" || lower == "bearer" || lower == "secret" ||
                              lower == "password" || lower == "authorization:";
    }
    return out;
}

}  // namespace

// Case-insensitive substring match, so names such as "X-Api-Key" or "set-cookie" count as
// sensitive.
bool is_sensitive_key(std::string_view key) {
    return contains_any(key, {"token", "password", "passwd", "secret", "lease", "authorization", "credential",
                              "cookie", "key"});
}

std::string redact_summary(std::string_view summary, const RedactionSecrets& secrets) {
    // Exact secrets are replaced before the pattern passes and again after them. Word splitting
    // runs last because it rewrites all white space.
    std::string text = replace_secrets(std::string{summary}, secrets);
    text = redact_home_directories(text);
    text = redact_url_user_information(text);
    text = redact_sensitive_pairs(text);
    text = redact_words(text);
    return replace_secrets(std::move(text), secrets);
}

}  // namespace korvelant::core
