// Notifications and the three channel sinks: mail to a recipient list, a generic JSON webhook
// and a chat webhook that takes one formatted text. A sink is built per delivery from one
// alert channel row.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "alert/mail.h"
#include "base/error.h"
#include "clock/clock.h"

namespace dodive::store {
struct AlertChannel;
}

namespace dodive::alert {

// One message to the channels.
struct Notification {
  std::string RuleKey;
  std::string Kind = "firing";  // "firing" or "resolved"
  std::string Severity;         // "info", "warning" or "critical"
  std::string Title;
  std::string Body;
  clock::TimePoint Time{};

  bool resolved() const { return Kind == "resolved"; }
  std::string severityLabel() const;
  std::string emoji() const;
  std::string plainText() const;
  std::string subject() const;
};

// "2025-03-01 14:05:09 CET" in the process's local zone.
std::string FormatAlertTime(clock::TimePoint t);

class Sink {
 public:
  virtual ~Sink() = default;
  virtual std::string Kind() const = 0;
  virtual Status Send(const Notification& n, Deadline deadline) const = 0;
};

// The text of the chat sink and the members of the webhook sink.
std::string ChatText(const Notification& n);
std::string WebhookPayload(const Notification& n);
// The alert mail: a multipart/alternative message with one text part (the plain-text
// fallback when the random source fails).
std::string BuildAlertEmail(std::string_view from, const std::vector<std::string>& to,
                            const Notification& n);

// One POST of a JSON text through the process's webhook rules: 10 s in all, no proxy, http
// and https only (also on redirects, at most 10), the dial guard on every connection,
// verified TLS. Errors name only the scheme and host of the URL, never its path.
Status PostJSON(std::string_view url, const std::string& body, Deadline deadline);
// "https://host" of a URL, for errors and logs.
std::string RedactURL(std::string_view url);

// The channel's configuration as the central settings when its host is blank and the
// central settings are usable, else unchanged.
EmailConfig WithServer(bool usable, const EmailConfig& channel, const EmailConfig& central);

Result<std::unique_ptr<Sink>> SinkFromChannel(const secret::Box* box, bool usable,
                                              const store::AlertChannel& ch,
                                              const EmailConfig& central);

}  // namespace dodive::alert
