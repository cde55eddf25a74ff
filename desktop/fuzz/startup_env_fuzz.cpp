// The start-up variables a user sets: KORVELANT_LOG's filter and the base URLs, and how the client
// reads such a base.

#include "korvelant/core/https_client.hpp"
#include "korvelant/core/text.hpp"
#include "korvelant/desktop/startup/environment.hpp"
#include "korvelant/desktop/startup/logging.hpp"
#include "korvelant/fuzz/fuzz.hpp"

namespace desktop = korvelant::desktop;
namespace https = korvelant::core::https;
using korvelant::fuzz::check;

namespace {

// The service base as the client reads it. A base whose authority is not read as written has no
// origin (every request on it is refused before connecting); one that is has the host and port
// written between "https://" (and any user information) and the first '/', '?' or '#'.
void base_url_reading(std::string_view url) {
    const auto origin = https::url_origin(url);
    if (!https::authority_ends_cleanly(url)) {
        check(!origin && !https::normalised_url(url), "an origin read from a URL whose authority is not read as written");
        return;
    }
    if (!origin || origin->host.empty() || url.size() < 8 || korvelant::core::ascii_lower(url.substr(0, 8)) != "https://") {
        return;
    }
    std::string_view authority = url.substr(8);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // An IPv6 address is written in more than one way, and a name may be percent-encoded.
    if (authority.starts_with('[') || authority.find('%') != std::string_view::npos) return;
    const std::string written = korvelant::core::ascii_lower(authority);
    check(written.starts_with(origin->host), "a host other than the one written");
    const std::string_view rest = std::string_view{written}.substr(origin->host.size());
    check(rest.empty() || (rest.front() == ':' && rest.find_first_not_of("0123456789", 1) == std::string_view::npos),
          "something other than a port written after the host");
}

}  // namespace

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
    base_url_reading(url);
    return 0;
}
