// UUID text on any input: an accepted UUID writes its one lower-case form, which reads back equal.

#include "korvelant/core/uuid.hpp"
#include "korvelant/fuzz/fuzz.hpp"

namespace core = korvelant::core;
using korvelant::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const korvelant::fuzz::Input input{data, size};
    const auto uuid = core::Uuid::parse(input.text());
    if (!uuid) return 0;
    const std::string text = uuid->to_string();
    check(text.size() == 36, "a UUID written in other than 36 characters");
    const auto again = core::Uuid::parse(text);
    check(again && *again == *uuid, "a written UUID reads back different");
    check(uuid->is_nil() == (*uuid == core::Uuid{}), "is_nil disagrees with the nil UUID");
    return 0;
}
