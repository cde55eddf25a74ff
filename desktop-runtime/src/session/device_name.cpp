/*
 * Picks the device name sent when pairing. It tries the HOSTNAME variable, then COMPUTERNAME, then
 * the host name file, and falls back to a fixed default. The first value that is valid UTF-8 and
 * not blank after trimming is used, cut to its first k_device_name_max_chars characters.
 */
#include "korvelant/runtime/session/device_name.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "korvelant/core/fd_io.hpp"
#include "korvelant/core/text.hpp"
#include "korvelant/core/unique_fd.hpp"

namespace korvelant::runtime {
namespace {

// A host name file is tiny; anything past this is not a host name.
constexpr std::size_t k_hostname_file_limit = 4096;

std::optional<std::string> usable(std::optional<std::string> text) {
    if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
    const auto trimmed = core::trim_unicode_space(*text);
    if (trimmed.empty()) return std::nullopt;
    // The first 64 Unicode scalar values: count lead bytes of the (valid) UTF-8 text.
    std::size_t chars = 0;
    std::size_t end = 0;
    for (; end < trimmed.size(); ++end) {
        const auto b = static_cast<unsigned char>(trimmed[end]);
        // A byte is a lead byte unless it is 10xxxxxx; the loop stops at the lead byte that would
        // start one character too many. With a limit of 2, "aéb" stops at 'b' and keeps the 3
        // bytes of "aé".
        if ((b & 0xC0) != 0x80 && chars++ == k_device_name_max_chars) break;
    }
    return std::string{trimmed.substr(0, end)};
}

std::optional<std::string> read_hostname_file(const std::filesystem::path& path) {
    // O_NONBLOCK keeps a FIFO or device at that path from blocking the open; a failed open just
    // moves on to the default.
    const core::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (!fd) return std::nullopt;
    // One byte past the limit is asked for, so a file longer than the limit can be told from one
    // of exactly the limit and rejected.
    const auto text = core::read_at_most(fd.get(), k_hostname_file_limit + 1);
    if (!text || text->size() > k_hostname_file_limit) return std::nullopt;
    return std::string{text->view()};
}

}  // namespace

std::string pairing_device_name(const std::function<std::optional<std::string>(std::string_view name)>& variable,
                                const std::filesystem::path& hostname_file) {
    if (auto name = usable(variable("HOSTNAME"))) return *name;
    if (auto name = usable(variable("COMPUTERNAME"))) return *name;
    if (auto name = usable(read_hostname_file(hostname_file))) return *name;
    return std::string{k_default_device_name};
}

}  // namespace korvelant::runtime
