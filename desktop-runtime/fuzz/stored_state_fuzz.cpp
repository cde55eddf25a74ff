// config.json as a user or another program may have left it: what parses encodes to a text that
// parses to the same record and encodes to the same bytes.

#include "korvelant/fuzz/fuzz.hpp"
#include "korvelant/runtime/store/stored_state.hpp"

namespace runtime = korvelant::runtime;
using korvelant::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const korvelant::fuzz::Input input{data, size};
    const auto state = runtime::parse_stored_state(input.text());
    if (!state) return 0;
    const std::string text = runtime::encode_stored_state(*state);
    const auto again = runtime::parse_stored_state(text);
    check(again && *again == *state, "a stored state encodes to a text that parses different");
    check(runtime::encode_stored_state(*again) == text, "a stored state encodes to other bytes the second time");
    return 0;
}
