#include "korvelant/runtime/session/device_name.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "korvelant/core/text.hpp"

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
        if ((b & 0xC0) != 0x80 && chars++ == k_device_name_max_chars) break;
    }
    return std::string{trimmed.substr(0, end)};
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string text(k_hostname_file_limit + 1, '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (filled > k_hostname_file_limit) return std::nullopt;
    text.resize(filled);
    return text;
}

}  // namespace

std::string pairing_device_name(const std::function<std::optional<std::string>(std::string_view name)>& variable,
                                const std::filesystem::path& hostname_file) {
    if (auto name = usable(variable("HOSTNAME"))) return *name;
    if (auto name = usable(variable("COMPUTERNAME"))) return *name;
    if (auto name = usable(read_small_file(hostname_file))) return *name;
    return std::string{k_default_device_name};
}

}  // namespace korvelant::runtime
