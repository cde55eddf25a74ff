// credentials.json (or a secret store's value) as found: what parses encodes to a text that parses
// to the same secrets and encodes to the same bytes.

#include "korvelant/fuzz/fuzz.hpp"
#include "korvelant/runtime/store/stored_secrets.hpp"

namespace core = korvelant::core;
namespace runtime = korvelant::runtime;
using korvelant::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const korvelant::fuzz::Input input{data, size};
    const auto secrets = runtime::parse_stored_secrets(input.text());
    if (!secrets) return 0;
    const core::SecretString text = runtime::encode_stored_secrets(*secrets);
    const auto again = runtime::parse_stored_secrets(text.view());
    check(again && *again == *secrets, "stored secrets encode to a text that parses different");
    check(runtime::encode_stored_secrets(*again) == text, "stored secrets encode to other bytes the second time");
    return 0;
}
