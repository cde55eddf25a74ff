// What the process scan and the device fingerprint read from /proc and the machine-id files: a stat
// line, a command line, an exe link target and a machine id, all from the same bytes.

#include "korvelant/core/encoding.hpp"
#include "korvelant/core/text.hpp"
#include "korvelant/fuzz/fuzz.hpp"
#include "korvelant/runtime/platform/device_fingerprint.hpp"
#include "korvelant/runtime/platform/process_scan.hpp"

namespace core = korvelant::core;
namespace runtime = korvelant::runtime;
using korvelant::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const korvelant::fuzz::Input input{data, size};
    const std::string_view text = input.text();
    (void)runtime::parse_proc_stat(text);

    const auto args = runtime::split_cmdline(input.bytes());
    const bool child = runtime::has_type_argument(args);
    const auto pac = runtime::pac_url_from_cmdline(args);
    (void)child;
    if (pac) check(!args.empty(), "a PAC URL from no arguments");

    if (const auto name = runtime::executable_name(text)) {
        check(!name->empty() && *name != ".." && name->find('/') == std::string::npos,
              "an executable name that is no single component");
        check(core::is_valid_utf8(*name), "an executable name that is not UTF-8");
    }
    if (const auto id = runtime::normalize_machine_id(text)) {
        check(core::is_lower_hex(*id, 32), "a machine id that is not 32 lower-case hex digits");
        const auto again = runtime::normalize_machine_id(*id);
        check(again && *again == *id, "a normalised machine id normalises to another");
    }
    return 0;
}
