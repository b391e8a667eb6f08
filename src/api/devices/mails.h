// The mails to the people at the devices (setup link, import password, a rollout's bundle of
// links), the choice of the SMTP sender for them, and the device mail endpoint.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alert/mail.h"
#include "api/server.h"
#include "api/web.h"
#include "clock/clock.h"
#include "store/db.h"
#include "store/device_certs.h"

namespace dodive::api {

// Subject, HTML part and text part of one mail.
struct MailParts {
  std::string Subject;
  std::string HTML;
  std::string Text;
};

MailParts enrollmentMail(const store::DeviceCert& d, const std::vector<std::string>& hosts,
                         std::string_view link, clock::TimePoint link_expiry,
                         clock::TimePoint cert_end, bool unlimited, bool with_qr,
                         std::string_view guide_url, std::string_view lang);
MailParts passwordMail(const store::DeviceCert& d, std::string_view password,
                       std::string_view lang);

struct BundleEntry {
  std::string Name;
  std::string URL;
  std::string Guide;  // may be empty
  std::string Kind;   // "mobileconfig" or "p12"
};
MailParts rolloutBundleMail(std::string_view person, const std::vector<BundleEntry>& entries,
                            std::string_view lang);

// The sender of end-user mail: the global SMTP settings when usable, else the first e-mail
// alert channel (by id, enabled or not) with host and sender whose password opens.
std::optional<alert::EmailSink> mailSink(store::DB& db);

// The mail language of a request with the optional JSON body {"lang": "<code>"}, at most
// 1,024 bytes: no body or an empty one gives "de"; otherwise the normalised `lang` (absent:
// "de"; other keys ignored). A body over the limit, bad JSON or a `lang` that is not text is
// an error; the caller chooses the answer.
Result<std::string> readMailLang(Request& r);

// Every host name of the device's hosts, in the device's order.
std::vector<std::string> hostnamesFor(store::DB& db, const store::DeviceCert& d);

namespace devices {
void registerDeviceMailRoutes(Server& s, Router& signedIn);
}

}  // namespace dodive::api
