/*
 * Creates random version-4 UUIDs, parses UUID text and prints it. parse picks the form by length:
 * 32 bare hex digits, hyphenated 8-4-4-4-12, that form in braces, or that form after a
 * case-insensitive "urn:uuid:" prefix. Every form ends in from_hex32, and to_string always writes
 * the lowercase hyphenated form.
 */
#include "korvelant/core/uuid.hpp"

#include <algorithm>

#include "korvelant/core/crypto.hpp"
#include "korvelant/core/encoding.hpp"
#include "korvelant/core/text.hpp"

namespace korvelant::core {
namespace {

std::optional<Uuid> from_hex32(std::string_view hex) noexcept {
    // 32 hex digits decode to the 16 bytes that the copy fills.
    if (hex.size() != 32) return std::nullopt;
    const auto bytes = hex_decode(hex);
    if (!bytes) return std::nullopt;
    Uuid::Bytes out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return Uuid{out};
}

std::optional<Uuid> from_hyphenated(std::string_view text) noexcept {
    // The hyphens must sit exactly at 8, 13, 18 and 23; any other layout of 36 characters is
    // refused.
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
        return std::nullopt;
    }
    std::string hex;
    hex.reserve(32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) continue;
        hex.push_back(text[i]);
    }
    return from_hex32(hex);
}

}  // namespace

Uuid Uuid::make_v4() noexcept {
    Bytes b{};
    random_bytes(b);
    // The high nibble of byte 6 is set to 4 (the version), and the top two bits of byte 8 are set
    // to 10 (the variant); the rest stays random.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return Uuid{b};
}

std::optional<Uuid> Uuid::parse(std::string_view text) noexcept {
    if (text.size() == 32) return from_hex32(text);
    if (text.size() == 36) return from_hyphenated(text);
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        return from_hyphenated(text.substr(1, 36));
    }
    // 45 is the 9-character prefix plus the 36-character hyphenated form.
    if (text.size() == 45 && equals_ignoring_case(text.substr(0, 9), "urn:uuid:")) {
        return from_hyphenated(text.substr(9));
    }
    return std::nullopt;
}

std::string Uuid::to_string() const {
    const std::string hex = hex_lower(bytes_);
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < hex.size(); ++i) {
        // Hyphens go before hex positions 8, 12, 16 and 20, giving the 8-4-4-4-12 grouping.
        if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
        out.push_back(hex[i]);
    }
    return out;
}

bool Uuid::is_nil() const noexcept {
    return std::all_of(bytes_.begin(), bytes_.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace korvelant::core
