/*
 * Pulls one numeric error code out of a lowered engine line. find_native_code tries fixed hex
 * prefixes and then decimal prefixes, each in table order, taking the first match that forms a
 * whole word. For listener lines it falls back to known message texts mapped to fixed codes.
 */
#include <array>
#include <utility>

#include "korvelant/helper/engine_diagnostics/diagnostics.hpp"

namespace korvelant::helper {

namespace {

bool is_word_byte(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Only lowercase hex digits count, which suffices because the caller passes lowered text.
int hex_value(char c) noexcept {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A number counts only as a word of its own: nothing word-like right before the prefix or right
// after the digits, so "errno 5x" or "xerrno 5" name no error.
bool starts_word(std::string_view text, std::size_t at) noexcept { return at == 0 || !is_word_byte(text[at - 1]); }
bool ends_word(std::string_view text, std::size_t at) noexcept { return at == text.size() || !is_word_byte(text[at]); }

std::optional<std::uint32_t> hex_after(std::string_view text, std::size_t at) {
    // Exactly eight hex digits must follow: "code 0x1f" is rejected, and so is a ninth hex digit
    // or a letter, through ends_word.
    if (text.size() - at < 8) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        const int digit = hex_value(text[at + i]);
        if (digit < 0) return std::nullopt;
        value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    if (!ends_word(text, at + 8)) return std::nullopt;
    return value;
}

std::optional<std::uint32_t> decimal_after(std::string_view text, std::size_t at) {
    std::size_t end = at;
    while (end < text.size() && is_digit(text[end])) ++end;
    const std::size_t digits = end - at;
    // One to ten digits are allowed; a ten-digit value above 4294967295, such as "errno
    // 4294967296", is refused rather than wrapped.
    if (digits < 1 || digits > 10 || !ends_word(text, end)) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = at; i < end; ++i) value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (value > 0xFFFFFFFFULL) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

template <class Read>
std::optional<std::uint32_t> first_counting(std::string_view text, std::string_view prefix, Read read) {
    // Each occurrence is tried in turn, so "xerrno 1 errno 2" skips the first and yields 2.
    for (std::size_t at = text.find(prefix); at != std::string_view::npos; at = text.find(prefix, at + 1)) {
        if (!starts_word(text, at)) continue;
        if (auto value = read(text, at + prefix.size())) return value;
    }
    return std::nullopt;
}

constexpr std::array<std::string_view, 3> k_hex_prefixes{"code 0x", "ntstatus: 0x", "hresult: 0x"};
constexpr std::array<std::string_view, 6> k_decimal_prefixes{"os error ",   "windows error ", "win32 error ",
                                                             "error code ", "error code: ",   "errno "};
constexpr std::array<std::pair<std::string_view, std::uint32_t>, 5> k_socket_errors{{
    {"only one usage of each socket address", 10048},
    {"the requested address is not valid in its context", 10049},
    {"an attempt was made to access a socket in a way forbidden by its access permissions", 10013},
    {"an address incompatible with the requested protocol was used", 10047},
    {"the requested service provider could not be loaded or initialized", 10106},
}};

}  // namespace

std::optional<std::uint32_t> find_native_code(std::string_view lowered, bool listener) {
    // All hex prefixes are tried before any decimal one, so a line with both "errno 5" and "code
    // 0x00000005" reports the hex value.
    for (const auto prefix : k_hex_prefixes) {
        if (auto value = first_counting(lowered, prefix, hex_after)) return value;
    }
    for (const auto prefix : k_decimal_prefixes) {
        if (auto value = first_counting(lowered, prefix, decimal_after)) return value;
    }
    // The message-text table is consulted only for listener lines and only when no prefixed code
    // was found.
    if (!listener) return std::nullopt;
    for (const auto& [text, code] : k_socket_errors) {
        if (lowered.find(text) != std::string_view::npos) return code;
    }
    return std::nullopt;
}

}  // namespace korvelant::helper
