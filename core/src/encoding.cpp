/*
 * Converts bytes to and from standard padded base64 and lower-case hexadecimal, each encoder
 * writing into an ordinary string or a SecretString through one shared template. Decoding takes
 * one spelling per byte string: base64 text must be a multiple of four symbols with padding only
 * at the end and zero bits in the unused tail, and intermediate values that may hold secret bytes
 * are wiped.
 */
#include "korvelant/core/encoding.hpp"

#include <array>

namespace korvelant::core {
namespace {

constexpr std::string_view k_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the alphabet, '=' included, maps to -1, which the decoder treats as a
// refusal.
constexpr std::array<std::int8_t, 256> make_decode_table() {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (std::size_t i = 0; i < k_alphabet.size(); ++i) {
        table[static_cast<unsigned char>(k_alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}
constexpr auto k_decode = make_decode_table();

template <class Out>
void encode_into(std::span<const std::uint8_t> in, Out& out) {
    std::size_t i = 0;
    // Each full group of three bytes becomes four symbols of six bits each, taken from the high
    // bits down.
    for (; i + 3 <= in.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        out.push_back(k_alphabet[(v >> 18) & 63]);
        out.push_back(k_alphabet[(v >> 12) & 63]);
        out.push_back(k_alphabet[(v >> 6) & 63]);
        out.push_back(k_alphabet[v & 63]);
    }
    const std::size_t rest = in.size() - i;
    // A tail of one or two bytes is padded to four symbols; one byte 0x4D gives v = 0x4D0000,
    // symbols 19 and 16, so "TQ==".
    if (rest == 0) return;
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
    out.push_back(k_alphabet[(v >> 18) & 63]);
    out.push_back(k_alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? k_alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
    // Wiped because the encoded bytes may be a secret.
    secure_wipe(&v, sizeof v);
}

constexpr char k_hex[] = "0123456789abcdef";

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    encode_into(bytes, out);
    return out;
}

SecretString base64_encode_secret(std::span<const std::uint8_t> bytes) {
    SecretString out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    encode_into(bytes, out);
    return out;
}

std::optional<SecretBytes> base64_decode(std::string_view text) {
    // Empty text passes every check and decodes to no bytes.
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    // Only the last one or two characters count as padding; a '=' anywhere else reaches the decode
    // table as -1 and the text is refused.
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;

    SecretBytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // The last group carries 4 - padding real symbols; the missing ones are shifted in as zero
        // so the bytes stay aligned.
        const std::size_t symbols = last ? 4 - padding : 4;
        std::uint32_t v = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            std::int8_t d = 0;
            if (j < symbols) {
                d = k_decode[static_cast<unsigned char>(text[i + j])];
                if (d < 0) return std::nullopt;
            }
            v = (v << 6) | static_cast<std::uint32_t>(d);
        }
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        if (symbols >= 3) out.push_back(static_cast<std::uint8_t>(v >> 8));
        if (symbols == 4) out.push_back(static_cast<std::uint8_t>(v));
        // Bits of the last symbol that carry no byte must be zero, or a second text would decode to
        // the same bytes.
        const bool stray_bits = (symbols == 2 && (v & 0xFFFF) != 0) || (symbols == 3 && (v & 0xFF) != 0);
        secure_wipe(&v, sizeof v);
        if (stray_bits) return std::nullopt;
    }
    return out;
}

namespace {

template <class Text>
Text hex_lower_into(std::span<const std::uint8_t> bytes) {
    Text out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out.push_back(k_hex[b >> 4]);
        out.push_back(k_hex[b & 15]);
    }
    return out;
}

}  // namespace

std::string hex_lower(std::span<const std::uint8_t> bytes) { return hex_lower_into<std::string>(bytes); }

SecretString hex_lower_secret(std::span<const std::uint8_t> bytes) { return hex_lower_into<SecretString>(bytes); }

// Either case is accepted here, unlike is_lower_hex; odd length or any non-hex character answers
// nothing.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_value(text[i]);
        const int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

// Both the exact length and lower-case digits are required, so "ABCD" fails where "abcd" passes.
bool is_lower_hex(std::string_view text, std::size_t length) noexcept {
    if (text.size() != length) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace korvelant::core
