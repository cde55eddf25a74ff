// config.json as a user or another program may have left it: what parses encodes to a text that
// parses to the same record and encodes to the same bytes.

#include "korvelant/fuzz/fuzz.hpp"
#include "korvelant/runtime/store/stored_state.hpp"

namespace runtime = korvelant::runtime;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const korvelant::fuzz::Input input{data, size};
    korvelant::fuzz::check_reads_back(
        input.text(), [](std::string_view text) { return runtime::parse_stored_state(text); },
        [](const runtime::StoredState& state) { return runtime::encode_stored_state(state); },
        "a stored state encodes to a text that parses different");
    return 0;
}
