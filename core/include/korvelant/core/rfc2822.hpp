#pragma once

#include <optional>
#include <string_view>

#include "korvelant/core/time.hpp"

namespace korvelant::core {

// An RFC 2822 date-time, the form of HTTP `Date` headers ("Sun, 06 Nov 1994 08:49:37 GMT"),
// converted to UTC. Accepted: an optional day name (which must agree with the date), a one- or
// two-digit day, an English month name, a year (four digits, or the obsolete two or three, read as
// RFC 2822 says: 00-49 are 2000-2049, 50-999 count from 1900), hours and minutes with optional seconds,
// and a zone that gives a fixed offset: `+HHMM` or `-HHMM` (hours below 24, minutes below 60) or one
// of UT, GMT, EST, EDT, CST, CDT, MST, MDT, PST, PDT. Names compare without regard to case. Day,
// month, year, time and zone are separated by white space of any length; elsewhere white space is
// optional.
//
// Refused: no zone; the single-letter military zones, which RFC 822 defined with inverted signs so
// that no offset can be trusted from them; comments; the asctime and RFC 850 forms.
// `-0000` (a UTC time whose local zone is unknown) is read as UTC, since the time itself is exact.
std::optional<UtcTime> parse_rfc2822(std::string_view text) noexcept;

}  // namespace korvelant::core
