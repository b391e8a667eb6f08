// RFC 3339 times with the zone offset, for JSON answers that give a time as the host's clock
// shows it.
#pragma once

#include <string>

#include "clock/clock.h"

namespace dodive::textfmt {

// Up to nine fractional digits (trailing zeros dropped), in local time with its offset
// ("2026-03-01T13:00:00.5+01:00"), or in UTC; a zero offset is written "Z".
std::string FormatRFC3339Nano(clock::TimePoint t, bool utc = false);

}  // namespace dodive::textfmt
