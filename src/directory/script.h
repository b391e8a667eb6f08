// The PowerShell setup script for a domain controller: creates the read-only service account
// and the access group, reads the LDAPS certificate's fingerprint and the ActiveSync host,
// and posts them to the appliance's callback, pinned to the appliance's own certificate.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "clock/clock.h"

namespace dodive::directory {

struct ScriptParams {
  std::string CallbackURL;
  std::string Token;
  std::string ServerFingerprint;
  std::string Host;
  int64_t Port = 636;
  std::string Generated;
  std::string Expires;
};

// The script as UTF-8 with a byte-order mark. Values stand only inside single-quoted
// PowerShell literals, with every PowerShell single quotation mark doubled.
Result<std::string> RenderScript(const ScriptParams& p);
// "13.12.2026, 21:30" in the host's local zone.
std::string FormatTime(clock::TimePoint t);
// Doubles U+0027, U+2018, U+2019, U+201A and U+201B.
std::string QuotePS(std::string_view v);

}  // namespace dodive::directory
