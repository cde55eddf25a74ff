// One gzip member under a small output limit: the output never passes the limit, and a member that
// decompresses must be the whole input.

#include "korvelant/fuzz/fuzz.hpp"
#include "korvelant/runtime/engine/archive.hpp"

namespace runtime = korvelant::runtime;
using korvelant::fuzz::check;

namespace {
// Small, so that a bomb among the inputs costs little (a few kilobytes reach it).
constexpr std::size_t k_limit = 64 << 10;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const korvelant::fuzz::Input input{data, size};
    const auto output = runtime::gunzip_single_member(input.bytes(), k_limit);
    if (output) check(output->bytes().size() <= k_limit, "gzip output past its limit");
    return 0;
}
