// RFC 3339 on any text: an accepted time formats to a text that reads back as the same instant, and
// that text is the fixed point of formatting.

#include "korvelant/core/time.hpp"
#include "korvelant/fuzz/fuzz.hpp"

namespace core = korvelant::core;
using korvelant::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const korvelant::fuzz::Input input{data, size};
    korvelant::fuzz::check_reads_back(
        input.text(), [](std::string_view text) { return core::parse_rfc3339(text); },
        [](const core::UtcTime& time) { return core::format_rfc3339(time); }, "a formatted time reads back different");
    const auto time = core::parse_rfc3339(input.text());
    if (!time) return 0;
    const auto civil = core::to_civil(*time);
    check(civil.year >= 0 && civil.year <= 9999, "a time outside the years 0000-9999");
    return 0;
}
