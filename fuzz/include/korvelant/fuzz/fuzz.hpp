#pragma once

// What the fuzz targets share: the entry's declaration, a check that stops the run the way a
// sanitizer would, and a reader that splits one input into the parts a target needs.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <concepts>
#include <cstdlib>
#include <span>
#include <string_view>
#include <type_traits>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace korvelant::fuzz {

// A property of the reader that did not hold: libFuzzer keeps the input as a crash.
[[noreturn]] inline void fail(std::string_view what) noexcept {
    std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

inline void check(bool holds, std::string_view what) noexcept {
    if (!holds) fail(what);
}

// Reads `text`. A value that reads must write a text that reads back to an equal value (when values
// compare) and writes the very same text again. `read` answers an optional or expected; `write` a
// std::string or a SecretString.
template <class Read, class Write>
void check_reads_back(std::string_view text, Read&& read, Write&& write, std::string_view what) {
    const auto text_of = [](const auto& written) -> std::string_view {
        if constexpr (requires { written.view(); }) {
            return written.view();
        } else {
            return written;
        }
    };
    const auto value = read(text);
    if (!value) return;
    const auto written = write(*value);
    const auto again = read(text_of(written));
    check(again.has_value(), what);
    if constexpr (std::equality_comparable<std::remove_cvref_t<decltype(*value)>>) check(*again == *value, what);
    check(text_of(write(*again)) == text_of(written), what);
}

// The input as text and bytes; parts are taken from the front.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) noexcept : rest_(data, size) {}

    std::span<const std::uint8_t> bytes() const noexcept { return rest_; }
    std::string_view text() const noexcept {
        return {reinterpret_cast<const char*>(rest_.data()), rest_.size()};
    }
    bool empty() const noexcept { return rest_.empty(); }

    // One byte, or 0 once the input is used up.
    std::uint8_t byte() noexcept {
        if (rest_.empty()) return 0;
        const std::uint8_t b = rest_.front();
        rest_ = rest_.subspan(1);
        return b;
    }

    // A little-endian number of `width` bytes (fewer when the input ends first).
    std::uint64_t number(std::size_t width) noexcept {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width && !rest_.empty(); ++i) value |= std::uint64_t{byte()} << (8 * i);
        return value;
    }

    // The bytes up to the next `separator` (dropped), or all the rest when there is none.
    std::string_view part(char separator = '\0') noexcept {
        const std::string_view all = text();
        const auto at = all.find(separator);
        const std::string_view taken = all.substr(0, at);
        rest_ = rest_.subspan(at == std::string_view::npos ? all.size() : at + 1);
        return taken;
    }

    // At most `count` bytes.
    std::span<const std::uint8_t> take(std::size_t count) noexcept {
        const auto taken = rest_.first(count < rest_.size() ? count : rest_.size());
        rest_ = rest_.subspan(taken.size());
        return taken;
    }

private:
    std::span<const std::uint8_t> rest_;
};

}  // namespace korvelant::fuzz
