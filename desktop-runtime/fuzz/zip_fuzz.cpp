// Zip archives: the first line names the wanted entry, the rest is the archive. An entry found has
// the wanted name's form and lies within the sizes the reader allows.

#include "korvelant/fuzz/fuzz.hpp"
#include "korvelant/runtime/engine/archive.hpp"

namespace runtime = korvelant::runtime;
using korvelant::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    korvelant::fuzz::Input input{data, size};
    const std::string_view wanted = input.part('\n');
    const auto checked = runtime::check_archive_entry_path(wanted);
    if (checked) {
        check(!checked->empty() && !checked->ends_with('/'), "an entry path checked to an empty or folder name");
        const auto again = runtime::check_archive_entry_path(*checked);
        check(again && *again == *checked, "a checked entry path changes when checked again");
    }
    const std::string name = checked ? *checked : std::string{"sing-box/sing-box"};
    const auto entry = runtime::extract_zip_entry(input.bytes(), name);
    if (entry) check(entry->bytes().size() <= runtime::k_max_zip_total, "a zip entry past the total limit");
    return 0;
}
