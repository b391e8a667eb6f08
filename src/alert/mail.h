// The system's one mail transport: the central SMTP settings (settings key "smtp_server"),
// the MIME builder and the SMTP delivery over libcurl (implicit TLS, STARTTLS or plain, with
// AUTH PLAIN). Alert mails, the SMTP test mail and every end-user mail go through SendMail.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "clock/clock.h"

namespace dodive::store {
class DB;
}
namespace dodive::secret {
class Box;
}

namespace dodive::alert {

// A point in time after which a caller stops waiting (the request's or the sender's limit).
using Deadline = std::chrono::steady_clock::time_point;
inline Deadline DeadlineIn(std::chrono::milliseconds d) {
  return std::chrono::steady_clock::now() + d;
}

// The SMTP settings; also the configuration of an "email" alert channel. In JSON the
// password is sealed; in memory after LoadSMTP it is the plain password.
struct EmailConfig {
  std::string Host;
  std::string Address;  // optional dial address instead of Host
  int64_t Port = 0;     // 0: 587 at send time
  std::string From;
  std::string To;  // alert recipients, separated by commas, semicolons, blanks or line feeds
  std::string Username;
  std::string Password;
  bool UseTLS = false;       // implicit TLS
  bool UseSTARTTLS = false;  // ignored with UseTLS

  // The address to connect to: Address (trimmed) or Host, IPv6 literals in brackets.
  std::string dialAddr(int64_t port) const;
  // `To` split at commas, semicolons, blanks and line feeds; empty pieces dropped.
  std::vector<std::string> recipients() const;
};

// The JSON text with all nine keys in order (the password as given).
std::string EmailConfigJSON(const EmailConfig& c);
// Reads a channel's or the settings' JSON; nullopt-like error on invalid JSON.
Result<EmailConfig> ParseEmailConfig(std::string_view json);
// Decode errors are ignored: the fields then stay empty.
EmailConfig DecodeEmailConfig(std::string_view json);

// The central settings with the password opened, and whether they are usable (host and
// sender set, password readable).
std::pair<EmailConfig, bool> LoadSMTP(store::DB& db);
// Seals the password with the store's box and writes "smtp_server".
Status SaveSMTP(store::DB& db, const EmailConfig& cfg);
// The same JSON as SaveSMTP writes, sealed with `box` (which may be null).
Result<std::string> EncodeEmailConfig(const secret::Box* box, const EmailConfig& cfg);

// A text that would change an SMTP command or a header line: CR, LF or NUL in it.
bool HasLineBreak(std::string_view s);
// The settings check shared by the form and the delivery: port range and line breaks in
// host, address, sender, recipients and user name. German error texts.
Status CheckEmailConfig(const EmailConfig& c);

struct InlinePart {
  std::string CID;  // without angle brackets; also the file name
  std::string MIME;
  std::string Data;
};

struct Mail {
  std::vector<std::string> To;
  std::string Subject;
  std::string HTML;  // optional
  std::string Text;
  std::vector<InlinePart> Inline;
};

// ---- message building ----

// RFC 2047 Q-encoded words for a header value; printable ASCII and tabs stay unchanged.
std::string EncodeHeaderWord(std::string_view s);
// Standard Base64 cut into 76-character lines, each ending in CR LF.
std::string WrapBase64(std::string_view data);
// RFC 5322 date in the process's local zone ("Sat, 01 Mar 2025 14:05:09 +0100").
std::string FormatMailDate(clock::TimePoint t);
// "<32 hex digits@domain>" with the domain of `from` (fallback "dodive.invalid").
Result<std::string> MessageID(std::string_view from);
// The whole message: headers, multipart/alternative body and, with inline parts, the
// multipart/related container around it.
Result<std::string> BuildMessage(std::string_view from, const std::vector<std::string>& to,
                                 clock::TimePoint date, const Mail& mail);

// ---- delivery ----

// Error kind of a delivery whose outcome is unknown: every byte of the message, up to the
// final ".", went to the server, and no answer to it came (time-out, connection lost). The
// server may have accepted the mail; sending it again could deliver it twice.
inline constexpr const char* kDeliveryUncertain = "delivery_uncertain";

// How far one SMTP conversation got; shared between the delivery task and its waiter.
struct DeliveryProgress {
  std::atomic<bool> handedOver{false};  // the whole message was written to the server
  std::atomic<bool> answered{false};    // the server replied after that
  bool Uncertain() const { return handedOver.load() && !answered.load(); }
};

class EmailSink {
 public:
  explicit EmailSink(EmailConfig cfg) : cfg_(std::move(cfg)) {}
  const EmailConfig& Config() const { return cfg_; }

  // Builds and delivers one mail; returns when the server accepted it, when delivery
  // failed, or at the deadline (the delivery then ends on its own under the same limit).
  // An error of kind kDeliveryUncertain: the message went out whole but was never confirmed.
  Status SendMail(const Mail& mail, Deadline deadline) const;
  // Runs the SMTP conversation for a built message in a task "smtp-deliver"/"smtp-mail" and
  // waits for it or for the deadline.
  Status deliverAsync(const char* task, const std::vector<std::string>& recipients,
                      std::string message, Deadline deadline) const;
  // The SMTP conversation itself, on the calling thread. A failure after the whole message
  // was handed over without an answer has the kind kDeliveryUncertain; every earlier failure
  // (or a refusal the server answered) is a plain error.
  Status deliver(const std::vector<std::string>& recipients, const std::string& message,
                 Deadline deadline, DeliveryProgress* progress = nullptr) const;

 private:
  EmailConfig cfg_;
};

inline EmailSink NewEmailSink(EmailConfig cfg) {
  return EmailSink(std::move(cfg));
}

// libcurl's global set-up, once per process (every outbound client of this module calls it).
void EnsureCurlGlobal();

}  // namespace dodive::alert
