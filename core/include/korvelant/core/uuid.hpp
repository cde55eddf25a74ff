#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvelant::core {

class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    constexpr Uuid() = default;
    explicit constexpr Uuid(const Bytes& bytes) : bytes_(bytes) {}

    // A random (version 4, RFC 4122 variant) UUID from the system's random source.
    static Uuid make_v4() noexcept;

    // Any common text form, either case: hyphenated, 32 hex digits, braced, or "urn:uuid:" followed by
    // the hyphenated form. Version and variant bits are not checked.
    static std::optional<Uuid> parse(std::string_view text) noexcept;

    // Lower-case hyphenated form.
    std::string to_string() const;

    const Bytes& bytes() const noexcept { return bytes_; }
    bool is_nil() const noexcept;
    bool operator==(const Uuid&) const = default;

private:
    Bytes bytes_{};
};

}  // namespace korvelant::core
