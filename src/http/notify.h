// The HTTP-to-HTTPS redirect listener's target rule and the systemd notification socket with
// its watchdog.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"
#include "safe/safe.h"

namespace dodive::http {

// The host part of the redirect URL for a Host header, or "" when the header is refused.
std::string redirectTarget(std::string_view hostHeader, std::string_view httpsPort);
// The handler of the redirect listener: 301 to https://<target><request URI>, or 400
// "Ungültiger Host-Header". The request URI is passed on with control characters, blanks and
// non-ASCII bytes percent-encoded, so the Location header is always one clean line.
Handler redirectHandler(std::string httpsPort);

// Sends one datagram to $NOTIFY_SOCKET ("@name" = abstract namespace); errors are ignored.
void sdNotify(std::string_view message);

// The watchdog period: half of $WATCHDOG_USEC; nullopt when unset, empty, not a number or 0.
std::optional<std::chrono::nanoseconds> watchdogPeriod();

// The "sd-watchdog" loop: every period reads the newest snapshot time stamp (`latest`,
// nullopt when there is none) and sends "WATCHDOG=1" while the stale count is 0 or 1, so the
// pings stop from the second tick in a row without a new snapshot. Ends when `stop` fires.
void watchdogLoop(std::chrono::nanoseconds period,
                  const std::function<std::optional<std::string>()>& latest,
                  const safe::StopSignal& stop);

}  // namespace dodive::http
