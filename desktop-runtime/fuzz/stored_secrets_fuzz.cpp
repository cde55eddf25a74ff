// credentials.json (or a secret store's value) as found: what parses encodes to a text that parses
// to the same secrets and encodes to the same bytes.

#include "korvelant/fuzz/fuzz.hpp"
#include "korvelant/runtime/store/stored_secrets.hpp"

namespace runtime = korvelant::runtime;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const korvelant::fuzz::Input input{data, size};
    korvelant::fuzz::check_reads_back(
        input.text(), [](std::string_view text) { return runtime::parse_stored_secrets(text); },
        [](const runtime::StoredSecrets& secrets) { return runtime::encode_stored_secrets(secrets); },
        "stored secrets encode to a text that parses different");
    return 0;
}
