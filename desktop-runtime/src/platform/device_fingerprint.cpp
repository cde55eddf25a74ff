/*
 * Derives a device fingerprint from a machine id file. The primary file is read first, and the
 * fallback only when the primary cannot be opened or read. The text is trimmed and reduced to 32
 * lower-case hex digits. That id is then hashed with the scheme tag and platform name into a
 * lower-case SHA-256 hex string.
 */
#include "korvelant/runtime/platform/device_fingerprint.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

#include "korvelant/core/crypto.hpp"
#include "korvelant/core/encoding.hpp"
#include "korvelant/core/fd_io.hpp"
#include "korvelant/core/text.hpp"
#include "korvelant/core/unique_fd.hpp"

namespace korvelant::runtime {

namespace {

// One more than the largest accepted size, so that a longer file is noticed.
constexpr std::size_t k_read_limit = 129;
constexpr std::size_t k_max_text = 128;

bool is_trimmed(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

// Unavailable means the open or read failed; Rejected means the file was read but is over 128
// bytes or not valid UTF-8. Only Unavailable lets the caller try the fallback.
MachineIdRead read_machine_id_file(const std::string& path) {
    const core::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
    if (!fd) return MachineIdUnavailable{};
    const auto text = core::read_at_most(fd.get(), k_read_limit);
    if (!text) return MachineIdUnavailable{};
    if (text->size() > k_max_text) return MachineIdRejected{};
    if (!core::is_valid_utf8(text->view())) return MachineIdRejected{};
    return std::string{text->view()};
}

std::optional<std::string> normalize_machine_id(std::string_view text) {
    while (!text.empty() && is_trimmed(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_trimmed(text.back())) text.remove_suffix(1);
    // Accepts 32 hex digits, or 36 characters in the 8-4-4-4-12 grouping with hyphens at indices
    // 8, 13, 18 and 23. For example, "0123ABCD-4567-89ab-cdef-0123456789AB" becomes
    // "0123abcd456789abcdef0123456789ab".
    const bool grouped = text.size() == 36;
    if (text.size() != 32 && !grouped) return std::nullopt;
    std::string id;
    id.reserve(32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (grouped && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (c != '-') return std::nullopt;
            continue;
        }
        const char lower = core::ascii_lower(c);
        // Each character is lowered before the range test, so both cases are accepted and the
        // stored id is always lower case.
        if (!((lower >= '0' && lower <= '9') || (lower >= 'a' && lower <= 'f'))) return std::nullopt;
        id.push_back(lower);
    }
    // Placeholder ids that images ship before the first boot fills the file.
    if (id.find_first_not_of('0') == std::string::npos || id.find_first_not_of('f') == std::string::npos) {
        return std::nullopt;
    }
    return id;
}

std::string fingerprint_of_machine_id(std::string_view normalized_id) {
    std::string input;
    // The input is the scheme, NUL, "linux", NUL, then the id; the NUL separators keep the fields
    // from running together.
    input.reserve(70);
    input.append(k_fingerprint_scheme);
    input.push_back('\0');
    input.append("linux");
    input.push_back('\0');
    input.append(normalized_id);
    const auto digest = core::sha256(
        std::span{reinterpret_cast<const std::uint8_t*>(input.data()), input.size()});
    return core::hex_lower(digest);
}

std::optional<std::string> device_fingerprint_from(const std::string& primary, const std::string& fallback) {
    MachineIdRead read = read_machine_id_file(primary);
    // A rejected primary file is final; the fallback is read only when the primary is unavailable.
    if (std::holds_alternative<MachineIdUnavailable>(read)) read = read_machine_id_file(fallback);
    const auto* text = std::get_if<std::string>(&read);
    if (!text) return std::nullopt;
    const auto id = normalize_machine_id(*text);
    if (!id) return std::nullopt;
    return fingerprint_of_machine_id(*id);
}

}  // namespace korvelant::runtime
