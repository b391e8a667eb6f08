// RFC 3339 times with the zone offset: for JSON answers that give a time as the host's clock
// shows it, and read back from files that store such times.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "clock/clock.h"

namespace dodive::textfmt {

// Up to nine fractional digits (trailing zeros dropped), in local time with its offset
// ("2026-03-01T13:00:00.5+01:00"), or in UTC; a zero offset is written "Z".
std::string FormatRFC3339Nano(clock::TimePoint t, bool utc = false);

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)", the whole text: "T" and "Z" in either
// case, a calendar date, hours to 23, minutes and seconds to 59, offset hours to 23; a
// fraction of at least one digit (beyond nine digits ignored). nullopt for anything else.
std::optional<clock::TimePoint> ParseRFC3339(std::string_view s);

}  // namespace dodive::textfmt
