// The strict JSON reader on any bytes: a refusal must describe itself, and an accepted value that the
// sorted writer takes must read back and write the same text again.

#include "korvelant/core/json.hpp"
#include "korvelant/fuzz/fuzz.hpp"

namespace json = korvelant::core::json;
using korvelant::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const korvelant::fuzz::Input input{data, size};
    const std::string_view text = input.text();
    const auto value = json::parse(text);
    if (!value) {
        check(value.error().offset <= text.size(), "error offset past the end of the text");
        check(!json::describe(value.error(), text).empty(), "empty error description");
        return 0;
    }
    check(value->end <= text.size(), "value ends past the text");
    const auto written = json::write_sorted(*value);
    if (!written) return 0;
    const auto again = json::parse(written->view());
    check(again.has_value(), "the writer's text does not read back");
    const auto rewritten = json::write_sorted(*again);
    check(rewritten.has_value() && *rewritten == *written, "the writer's text reads back different");
    return 0;
}
