// The start-up variables a user sets: KORVELANT_LOG's filter and the base URLs.

#include "korvelant/desktop/startup/environment.hpp"
#include "korvelant/desktop/startup/logging.hpp"
#include "korvelant/fuzz/fuzz.hpp"

namespace desktop = korvelant::desktop;
using korvelant::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const korvelant::fuzz::Input input{data, size};
    const std::string_view text = input.text();
    if (const auto filter = desktop::parse_log_filter(text)) {
        (void)filter->threshold("korvelant");
        (void)filter->threshold(text);
    }
    const std::string url = desktop::normalise_base_url(text);
    check(!url.ends_with('/') && text.starts_with(url), "a normalised URL that is not the text without its slashes");
    check(desktop::normalise_base_url(url) == url, "normalising twice changes the URL");
    return 0;
}
