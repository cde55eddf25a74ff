// `Date` headers on any text: an accepted date lies in the years 0000-9999, and a server clock fed a
// run of observations (dates, monotonic steps and request starts from the input) never moves back.

#include <chrono>
#include <memory>

#include "korvelant/core/rfc2822.hpp"
#include "korvelant/core/server_clock.hpp"
#include "korvelant/fuzz/fuzz.hpp"

namespace core = korvelant::core;
using korvelant::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    korvelant::fuzz::Input input{data, size};
    // A clock per input: nothing carries over from one input to the next.
    const auto clock = std::make_shared<core::ManualClock>();
    core::ServerClock server{clock};
    std::optional<core::UtcTime> last;
    while (!input.empty()) {
        // Each observation: the seconds since the request started, the step of the clock before the
        // answer came, then the `Date` text up to a line feed.
        const auto started_ago = std::chrono::seconds{input.number(2)};
        clock->advance(std::chrono::milliseconds{input.number(4)});
        const std::string_view date = input.part('\n');

        if (const auto parsed = core::parse_rfc2822(date)) {
            const auto civil = core::to_civil(*parsed);
            check(civil.year >= 0 && civil.year <= 9999, "a date outside the years 0000-9999");
        }
        const auto start = clock->now() - started_ago;
        const auto observed = server.observe_server_date(date, start);
        check(observed || observed.error() != core::ServerDateError::start_after_now,
              "a request start in the past taken for one in the future");
        const auto now = server.server_now();
        // Past the year 9999 the projection has no value; it never comes back from there.
        if (last && now) check(*now >= *last, "the server clock moved back");
        if (now) last = now;
    }
    return 0;
}
