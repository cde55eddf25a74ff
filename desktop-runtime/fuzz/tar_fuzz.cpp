// The tar walker on decompressed bytes (inflating under the real cap would make a small bomb cost
// seconds): the first line names the wanted entry, the rest is the archive. The entry found lies
// inside the data, after its header.

#include "korvelant/fuzz/fuzz.hpp"
#include "korvelant/runtime/engine/archive.hpp"

namespace runtime = korvelant::runtime;
using korvelant::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    korvelant::fuzz::Input input{data, size};
    const std::string_view wanted = input.part('\n');
    const auto archive = input.bytes();

    const auto checked = runtime::check_archive_entry_path(wanted);
    const std::string name = checked ? *checked : std::string{"sing-box/sing-box"};
    if (const auto place = runtime::find_tar_entry(archive, name)) {
        check(place->offset % 512 == 0 && place->offset >= 512, "an entry that does not follow its header");
        check(place->size <= archive.size() && place->offset <= archive.size() - place->size,
              "an entry past the end of the data");
    }
    // The first header's size field on its own.
    if (archive.size() >= 136) (void)runtime::parse_tar_octal(archive.subspan(124, 12));
    return 0;
}
