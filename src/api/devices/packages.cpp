// Delivery packages from the administrator's side: the enrollment view, re-issue, showing a
// waiting package again and the manual download.
#include <charconv>

#include "api/devices/devices.h"
#include "api/devices/internal.h"
#include "api/devices/mails.h"
#include "api/middleware.h"
#include "api/pages.h"
#include "api/server.h"
#include "api/web.h"
#include "auth/auth.h"
#include "deviceca/package.h"
#include "deviceca/profile.h"
#include "deviceca/status.h"
#include "pki/download.h"
#include "store/persons.h"
#include "store/users.h"
#include "textfmt/textfmt.h"

namespace dodive::api::devices {

using textfmt::Quote;

// Lets an administrator re-issue a device certificate, show a waiting package again or download
// it, and supplies the request and JSON helpers that the mail endpoint shares. Re-issue and
// showing again both end in enrollmentView, which turns a device and its enrollment into the
// answer with link, QR code and password. A re-issue swaps the certificates inside one database
// unit and syncs HAProxy only after the commit; showing again keeps the package and moves its
// expiry. pathID and decodeObject write the 400 answer themselves, so a caller that gets nothing
// back must simply return.
std::optional<int64_t> pathID(const Request& r, Response& w) {
  std::string v = r.Param("id");
  int64_t id = 0;
  // Stopping early or overflowing counts as failure: "12a" leaves end before the last character,
  // and a number beyond 64 bits sets ec. Blanks and a leading plus sign are refused as well.
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), id);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) {
    w.Error(400, "Ungültige ID");
    return std::nullopt;
  }
  return id;
}

// An empty body is refused too, because it does not parse; a caller whose body is optional, such
// as readMailLang, cannot use this.
std::optional<nlohmann::json> decodeObject(Request& r, Response& w, size_t limit) {
  auto body = r.body.ReadAll();
  if (!body || body->size() > limit) {
    w.Error(400, "Ungültige Anfrage");
    return std::nullopt;
  }
  auto j = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) {
    w.Error(400, "Ungültige Anfrage");
    return std::nullopt;
  }
  return j;
}

// Keeps the keys in the order in which the caller listed them, which a plain nlohmann::json would
// sort by name.
void writeOrdered(Response& w, const nlohmann::ordered_json& v) {
  std::string out;
  appendOrdered(out, v);
  out += '\n';
  w.headers.Set("Content-Type", "application/json");
  w.Write(out);
}

// Adds to what out already holds and writes no line end; that is left to the caller.
void appendOrdered(std::string& out, const nlohmann::ordered_json& v) {
  // Invalid UTF-8, for instance in a label, becomes the replacement character; the default error
  // handler would throw instead. The -1 asks for compact output without line breaks.
  std::string text = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Counts the text before escaping plus one byte for a line end. Each escaped character grows
  // from one byte to six, so the string may still have to grow.
  out.reserve(out.size() + text.size() + 1);
  // HTML-sensitive characters as Unicode escapes: they only occur inside strings.
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
}

// Links are built from the host the request came in on, so the same package can show different
// addresses depending on how the panel was reached.
std::string publicBaseURL(const Request& r) {
  std::string scheme = r.tls ? "https" : "http";
  if (r.headers.Has("X-Forwarded-Proto")) {
    std::string v = r.headers.Get("X-Forwarded-Proto");
    // With several proxies the first value counts: "https, http" gives "https". Without a comma
    // find returns npos and substr takes the whole value.
    scheme = std::string(textfmt::TrimSpace(std::string_view(v).substr(0, v.find(','))));
  }
  return scheme + "://" + r.host;
}

// Drops the reason for a failure, so it suits callers that can go on without a CA; the re-issue
// needs one and reports the error from Ensure.
std::optional<deviceca::CA> loadCA() {
  auto ca = deviceca::Load("");
  if (!ca) return std::nullopt;
  return std::move(*ca);
}

// The prefix must bring its own separator, because the error message is appended directly.
void answerSyncFailure(Response& w, std::string_view what, const Error& e) {
  w.Error(500, std::string(what) + e.message);
}

// The result holds the import password and the live link in clear text, so it belongs only in the
// answer to the administrator and not in a log.
Result<nlohmann::ordered_json> enrollmentView(store::DB& db, const store::DeviceCert& d,
                                              const store::DeviceEnrollment& e,
                                              std::string_view base) {
  std::string url = std::string(base) + "/enroll/" + e.Token;
  auto qr = auth::QRCodeDataURI(url, 256);
  // Here a failed QR code fails the whole view, whereas the setup mail goes out without one.
  if (!qr) return std::unexpected(qr.error());
  std::string mail_to;
  // The assigned person's address comes first. No person, a failed lookup or a blank address all
  // fall through to the device's own mail address, and the suggestion may end up empty.
  if (d.PersonID > 0) {
    auto p = store::GetPerson(db, d.PersonID);
    if (p && *p) mail_to = std::string(textfmt::TrimSpace((*p)->Mail));
  }
  if (mail_to.empty()) mail_to = std::string(textfmt::TrimSpace(d.EASEmail));
  bool apple = deviceca::ProfilePlatform(d.Platform);
  // True only for an Apple platform with both server and address filled in; a missing user or
  // domain does not matter.
  bool account =
      apple && !textfmt::TrimSpace(d.EASHost).empty() && !textfmt::TrimSpace(d.EASEmail).empty();
  // Tells whether signing is possible for this address now, while unsigned_profile describes the
  // stored payload. The two are independent, and both can be true for one package.
  bool can_sign = apple && deviceca::ProfileSignerAvailable(base);
  // What this package really holds: a signed profile is CMS (DER), an unsigned one the plain
  // property list. The administrator learns it here, not only from the log.
  bool unsigned_profile = e.Kind == "mobileconfig" && !e.Payload.empty() && e.Payload[0] == '<';
  std::string profile_note;
  if (unsigned_profile) {
    profile_note =
        "Das Profil ist nicht signiert: das Gerät zeigt es beim Installieren als „Nicht "
        "überprüft“ an, es lässt sich aber installieren. ";
    profile_note += can_sign ? "Das Signieren ist fehlgeschlagen (Einzelheiten im Protokoll)."
                             : "Signiert wird es, sobald für die Adresse dieses Links ein "
                               "Zertifikat vorliegt.";
  }
  // mail_ready builds a sender merely to see whether there is one; nothing is sent.
  return nlohmann::ordered_json{{"id", d.ID},
                                {"label", d.Label},
                                {"serial", deviceca::ShortSerial(d.Serial)},
                                {"not_after", textfmt::FormatRFC3339(d.NotAfter)},
                                {"password", e.Password},
                                {"url", url},
                                {"qr", *qr},
                                {"expires_at", textfmt::FormatRFC3339(e.ExpiresAt)},
                                {"kind", e.Kind},
                                {"signed", can_sign},
                                {"mail_ready", mailSink(db).has_value()},
                                {"mail_to", mail_to},
                                {"mail_account", account},
                                {"profile_unsigned", unsigned_profile},
                                {"profile_note", profile_note}};
}

namespace {

// Shared by the early check and the one inside the unit, so both cases read the same to the
// administrator.
constexpr const char* kAlreadyRevoked =
    "Dieses Gerät ist bereits gesperrt — es wurde inzwischen neu ausgestellt oder gesperrt. Bitte "
    "die Ansicht neu laden.";

// The new certificate is issued before the unit opens, so an error up to that point leaves the
// stored devices as they were.
void handleDeviceEnrollment(Server& s, Request& r, Response& w) {
  auto id = pathID(r, w);
  if (!id) return;
  auto got = store::GetDeviceCert(*s.db, *id);
  if (!got) return storeError(w, got.error());
  if (!*got) return w.Error(404, "Gerät nicht gefunden");
  const store::DeviceCert& old = **got;
  // A revoked device has a successor already (or was meant to end): a re-issue from a stale
  // page would make a second live certificate for the label.
  if (old.RevokedAt) return w.Error(409, kAlreadyRevoked);
  auto ca = deviceca::Ensure("");
  if (!ca) return storeError(w, ca.error());
  // The new certificate runs for the time the old one had left, in whole days, not for its
  // original span: 60 hours left give 60 / 24 = 2. An unlimited one passes 0.
  int days = 0;
  if (!deviceca::IsUnlimited(old.NotAfter, &*ca)) {
    auto hours =
        std::chrono::duration_cast<std::chrono::hours>(old.NotAfter - clock::Now()).count();
    days = hours / 24 > 0 ? static_cast<int>(hours / 24) : 0;
  }
  auto ident = ca->Issue(old.Label, days);
  if (!ident) return w.Error(500, ident.error().message);
  // Copied field by field: a new DeviceCert field that should survive a re-issue has to be added
  // here. The hosts are not among them; SetDeviceHosts carries them over below.
  store::DeviceCert d;
  d.Label = old.Label;
  d.Platform = old.Platform;
  d.EASHost = old.EASHost;
  d.EASEmail = old.EASEmail;
  d.EASUser = old.EASUser;
  d.EASDomain = old.EASDomain;
  d.EASUPN = old.EASUPN;
  d.EWSPath = old.EWSPath;
  d.PersonID = old.PersonID;
  d.MailProfileID = old.MailProfileID;
  d.Serial = ident->Serial;
  d.Fingerprint = ident->Fingerprint;
  d.CertPEM = ident->CertPEM;
  d.NotAfter = ident->NotAfter;
  // The new device with its hosts and package, and the old one's revocation, are one unit:
  // an interruption leaves either the old device as it was or the new one ready to install,
  // never two live certificates for one label or a live one without its package.
  std::string base = publicBaseURL(r);
  // The old device's state is checked inside the unit: of two re-issues at once (a double
  // click) only the first finds it live; the second changes nothing.
  auto unit = s.db->Unit();
  if (!unit) return storeError(w, unit.error());
  if (auto st = store::RevokeLiveDeviceCert(*s.db, old.ID); !st) {
    if (st.error().Is(store::kErrDeviceRevoked)) return w.Error(409, kAlreadyRevoked);
    return storeError(w, st.error());
  }
  // Has to come before the next two steps, because the hosts and the package are attached through
  // the id that d receives here.
  if (auto st = store::CreateDeviceCert(*s.db, d); !st) return storeError(w, st.error());
  if (auto st = store::SetDeviceHosts(*s.db, d.ID, old.HostIDs); !st) {
    return storeError(w, st.error());
  }
  auto pkg = deviceca::BuildPackage(*s.db, d, *ident, base, false, "");
  if (!pkg) return storeError(w, pkg.error());
  if (auto st = unit->Commit(); !st) return storeError(w, st.error());
  // Set only after the commit, so the audit trail does not report a re-issue that was rolled back.
  auditDetail(r, "Gerätezertifikat {} neu ausgestellt, altes gesperrt", Quote(old.Label));
  auto view = enrollmentView(*s.db, d, *pkg, base);
  if (!view) return w.Error(500, view.error().message);
  // The swap is already committed, so a failure here answers 500 although the new device exists.
  // Repeating the request for the old id then gives 409; the waiting package is reached through
  // the new device.
  if (auto st = s.syncHAProxy(); !st) {
    return answerSyncFailure(
        w, "Neues Zertifikat angelegt, aber HAProxy konnte nicht neu geladen werden: ", st.error());
  }
  writeOrdered(w, *view);
}

// Changes data although it only seems to show something: the package gets a new expiry, and one
// without a stored link gets a new token.
void handleDevicePackage(Server& s, Request& r, Response& w) {
  auto id = pathID(r, w);
  if (!id) return;
  auto got = store::GetDeviceCert(*s.db, *id);
  if (!got || !*got) return w.Error(404, "Gerät nicht gefunden");
  const store::DeviceCert& d = **got;
  auto pkg = store::LatestDeviceEnrollment(*s.db, d.ID, true);
  if (!pkg) return storeError(w, pkg.error());
  if (!*pkg) {
    // Separates two reasons for a missing package, because only a device that has fetched its
    // setup may already be working and need no re-issue.
    auto fetched = store::DeviceEnrollmentWasFetched(*s.db, d.ID);
    if (!fetched) return storeError(w, fetched.error());
    if (*fetched) {
      return w.Error(409,
                     "Dieses Gerät hat seine Einrichtung bereits abgeholt — der Schlüssel wurde "
                     "dabei übergeben und existiert hier nicht mehr. Nur falls das Gerät neu "
                     "eingerichtet werden muss: „Neu ausstellen“.");
    }
    return w.Error(409,
                   "Für dieses Gerät liegt kein Paket mehr vor. Über „Neu ausstellen“ ein neues "
                   "erzeugen.");
  }
  store::DeviceEnrollment e = std::move(**pkg);
  if (!e.BoundTo.empty()) {
    return w.Error(409,
                   "Dieses Paket gehört bereits einem Gerät, das den Link geöffnet hat. Für ein "
                   "anderes Gerät über „Neu ausstellen“ ein neues erzeugen.");
  }
  // Counted from now, not added to the old expiry: with 24 hours set, a package shown at 10:00 is
  // valid until 10:00 the next day.
  auto expiry = clock::Now() + std::chrono::hours(deviceca::EnrollHours(*s.db));
  // Three outcomes are told apart below: an error, false when the package was fetched since it was
  // read above, and true. Only true may go on to the audit detail and the view.
  Result<bool> renewed = false;
  if (!e.Token.empty()) {
    renewed = store::RenewDeviceEnrollment(*s.db, e.Token, expiry);
  } else {
    // Stored before the link was kept sealed: the same package gets a new link.
    auto token = deviceca::RandToken();
    if (!token) return w.Error(500, token.error().message);
    // The row is found by its digest, as there is no stored token to look for. e.Token is filled
    // only on success, because enrollmentView builds the link from it.
    renewed = store::ReissueEnrollmentToken(*s.db, e.TokenDigest, *token, expiry);
    if (renewed && *renewed) e.Token = *token;
  }
  if (!renewed) return storeError(w, renewed.error());
  if (!*renewed) return w.Error(409, "Das Paket wurde gerade abgerufen.");
  // The store has the new expiry but this copy still has the old one, and the view is built from
  // the copy.
  e.ExpiresAt = expiry;
  auditDetail(r, "Einrichtung für {} erneut angezeigt (gültig bis {})", Quote(d.Label),
              textfmt::FormatLocal(expiry, "%H:%M"));
  auto view = enrollmentView(*s.db, d, e, publicBaseURL(r));
  if (!view) return w.Error(500, view.error().message);
  writeOrdered(w, *view);
}

void handleDeviceManualDownload(Server& s, Request& r, Response& w) {
  // A GET, but it hands out a private key: viewers are refused as for every change.
  if (store::IsViewer(userFromCtx(r).get())) {
    return w.Error(403, "Forbidden: viewers cannot modify configuration");
  }
  auto id = pathID(r, w);
  if (!id) return;
  auto got = store::GetDeviceCert(*s.db, *id);
  if (!got || !*got) return w.Error(404, "Gerät nicht gefunden");
  const store::DeviceCert& d = **got;
  auto pkg = store::AdminReadDeviceEnrollment(*s.db, d.ID);
  if (!pkg) return w.Error(500, pkg.error().message);
  if (!*pkg) {
    return w.Error(409, "Für dieses Gerät wartet kein Paket mehr — es wurde bereits eingerichtet.");
  }
  // The audit trail skips reading requests; this one is recorded here.
  store::ActivityLog row;
  // Without a user in the context the row is still written, just with no name.
  if (auto u = userFromCtx(r)) {
    row.UserID = u->ID;
    row.Username = u->Username;
  }
  row.IP = s.clientIP(r);
  row.Action = r.method + " " + r.mountPrefix + r.path;
  row.Target = r.mountPrefix + r.path;
  row.Detail = fmt::format("Einrichtungspaket für {} manuell heruntergeladen", Quote(d.Label));
  // Written before the payload is served, so that no key leaves without a record: if the entry
  // fails, the download is refused.
  if (auto st = store::InsertActivity(*s.db, row); !st) {
    return w.Error(500, "Protokolleintrag: " + st.error().message);
  }
  bool profile = (*pkg)->Kind == "mobileconfig";
  std::string name = pki::SafeFileBase(d.Label) + (profile ? ".mobileconfig" : ".p12");
  // The payload goes out byte for byte as stored. Any kind other than "mobileconfig" is served as
  // a PKCS#12 file, with extension and content type to match.
  serveAttachment(w, name, profile ? "application/x-apple-aspen-config" : "application/x-pkcs12",
                  std::string((*pkg)->Payload.begin(), (*pkg)->Payload.end()));
}

}  // namespace

void registerPackageRoutes(Server& s, Router& signedIn) {
  auto h = bindHandlers(s);
  signedIn.Post("/api/devices/{id}/enrollment", h(handleDeviceEnrollment));
  signedIn.Post("/api/devices/{id}/package", h(handleDevicePackage));
  // As a GET this route falls outside the handling of changes, which is why its handler checks for
  // viewers and writes its own activity row. Another reading route that hands out keys would need
  // both.
  signedIn.Get("/api/devices/{id}/download", h(handleDeviceManualDownload));
}

}  // namespace dodive::api::devices
