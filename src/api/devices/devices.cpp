/*
 * Serves the JSON interface for device certificates: listing, issuing, editing, host grants,
 * pausing, revoking, deleting and two global switches. A request body is decoded and checked
 * first, then the database is changed, the change is noted for the audit, and syncHAProxy brings
 * the proxy in line before the answer is written. The database is changed before the proxy, so a
 * failed sync leaves the change stored and is answered with a message saying so. The label and
 * mail edit is the exception that needs no sync. deviceViews and deviceHostOptions build the
 * lists, and registerDeviceRoutes ties the handlers to their paths.
 */
#include "api/devices/devices.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "api/devices/enroll.h"
#include "api/devices/internal.h"
#include "api/devices/mails.h"
#include "api/middleware.h"
#include "api/pages.h"
#include "api/server.h"
#include "api/web.h"
#include "deviceca/package.h"
#include "deviceca/status.h"
#include "haproxy/switches.h"
#include "store/mail_profiles.h"
#include "store/persons.h"
#include "store/proxy_hosts.h"
#include "store/settings.h"
#include "store/users.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

using devices::answerSyncFailure;
using devices::decodeObject;
using devices::pathID;
using devices::storeError;
using devices::writeOrdered;
using textfmt::Quote;

namespace {

constexpr size_t kBodyLimit = 64 * 1024;
constexpr size_t kSwitchLimit = 4 * 1024;

// The body of issue and edit.
struct IssueRequest {
  std::string label, platform;
  int64_t days = 0;
  int64_t person_id = 0, mail_profile_id = 0;
  std::optional<std::vector<int64_t>> host_ids;  // absent or null: the person's hosts
  std::string eas_host, eas_email, eas_user, eas_domain, eas_upn, ews_path;
};

// Members of the wrong type make the whole body invalid, as a typed decoder would.
bool readIssueRequest(const nlohmann::json& j, IssueRequest& q) {
  // An absent or null member passes and leaves the default in place, so {"days": null} reads as 0.
  // Only a value of another type fails.
  auto text = [&](const char* k, std::string& out) {
    if (!j.contains(k) || j[k].is_null()) return true;
    if (!j[k].is_string()) return false;
    out = j[k].get<std::string>();
    return true;
  };
  auto integer = [&](const char* k, int64_t& out) {
    if (!j.contains(k) || j[k].is_null()) return true;
    // A number written with a fraction is refused even when it is whole: 30 passes, 30.0 does not.
    if (!j[k].is_number_integer()) return false;
    out = j[k].get<int64_t>();
    return true;
  };
  if (!text("label", q.label) || !text("platform", q.platform) || !integer("days", q.days) ||
      !integer("person_id", q.person_id) || !integer("mail_profile_id", q.mail_profile_id) ||
      !text("eas_host", q.eas_host) || !text("eas_email", q.eas_email) ||
      !text("eas_user", q.eas_user) || !text("eas_domain", q.eas_domain) ||
      !text("eas_upn", q.eas_upn) || !text("ews_path", q.ews_path)) {
    return false;
  }
  // Null and an empty list differ: null leaves q.host_ids unset, which later means the hosts of
  // the person, while [] sets it to an empty list, which means no hosts at all.
  if (j.contains("host_ids") && !j["host_ids"].is_null()) {
    if (!j["host_ids"].is_array()) return false;
    std::vector<int64_t> ids;
    for (const auto& v : j["host_ids"]) {
      if (!v.is_number_integer()) return false;
      ids.push_back(v.get<int64_t>());
    }
    q.host_ids = std::move(ids);
  }
  return true;
}

// Runs before the handlers test for an empty label, so a label of blanks counts as empty. The
// platform is matched exactly, without trimming or folding case: "ios" stays, while "iOS" or a
// missing platform becomes "other".
void normalise(IssueRequest& q) {
  q.label = textfmt::Trimmed(q.label);
  for (auto* f : {&q.eas_host, &q.eas_email, &q.eas_user, &q.eas_domain, &q.eas_upn, &q.ews_path})
    *f = textfmt::Trimmed(*f);
  static const std::set<std::string, std::less<>> known = {"ios", "macos", "android", "windows",
                                                           "other"};
  if (!known.contains(q.platform)) q.platform = "other";
}

// Overwrites all six fields, blank ones included, so an edit that leaves one out of the body
// clears it. Both callers run this before applyMailProfile.
void copyMailFields(const IssueRequest& q, store::DeviceCert& d) {
  d.EASHost = q.eas_host;
  d.EASEmail = q.eas_email;
  d.EASUser = q.eas_user;
  d.EASDomain = q.eas_domain;
  d.EASUPN = q.eas_upn;
  d.EWSPath = q.ews_path;
}

// Positive ids, each once, in the order given.
std::vector<int64_t> cleanIDs(const std::vector<int64_t>& ids) {
  std::vector<int64_t> out;
  for (int64_t id : ids) {
    // For example [3, 0, 3, -1, 2] becomes [3, 2]. The linear search keeps the given order without
    // a second container; the limit on the body bounds the length of the list.
    if (id > 0 && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

// Answers the refusal or store error of applyMailProfile.
void answerProfileError(Response& w, const Error& e) {
  w.Error(e.Is(kBadRequest) ? 400 : 500, e.message);
}

// When this returns nothing the answer has already been written, and the caller must just return.
std::optional<store::DeviceCert> deviceOr404(Server& s, int64_t id, Response& w) {
  auto d = store::GetDeviceCert(*s.db, id);
  if (!d || !*d) {
    w.Error(404, "Gerät nicht gefunden");
    return std::nullopt;
  }
  return std::move(**d);
}

void handleDevicesJSON(Server& s, Request& r, Response& w) {
  auto views = deviceViews(*s.db, canEditDevices(r));
  if (!views) return storeError(w, views.error());
  auto hosts = deviceHostOptions(*s.db);
  if (!hosts) return storeError(w, hosts.error());
  // Only the exact value "1" counts as on, the one handleDeviceExternal writes for it. An unset
  // value or a failed read shows as off and does not fail the list.
  auto ext = store::GetSetting(*s.db, "device_enroll_external");
  writeOrdered(w, {{"devices", std::move(*views)},
                   {"hosts", std::move(*hosts)},
                   {"external", ext && *ext == "1"}});
}

// Checks what can be refused first, then issues the certificate, then stores the device in one
// database unit, and only after the commit writes the audit detail and syncs the proxy. Keep that
// order: a refusal before Issue leaves neither a certificate nor a row behind.
void handleDeviceIssue(Server& s, Request& r, Response& w) {
  auto body = decodeObject(r, w, kBodyLimit);
  if (!body) return;
  IssueRequest q;
  if (!readIssueRequest(*body, q)) return w.Error(400, "Ungültige Anfrage");
  normalise(q);
  if (q.label.empty()) {
    return w.Error(400,
                   "Bitte eine Bezeichnung angeben — sie steht später im Zertifikat und im Log");
  }
  // Two layers of result: the outer one carries a store error, the inner one is empty when there
  // is no such person. A body without person_id asks for id 0.
  auto person = store::GetPerson(*s.db, q.person_id);
  if (!person) return storeError(w, person.error());
  if (!*person) {
    return w.Error(400, "Zu welcher Person gehört das Gerät? Ohne Besitzer hat es keinen Zugang");
  }
  // Every named host must exist before anything is issued: a device without its grants would
  // otherwise stay behind.
  std::vector<int64_t> hosts;
  if (q.host_ids) {
    hosts = cleanIDs(*q.host_ids);
    for (int64_t id : hosts) {
      auto h = store::GetProxyHost(*s.db, id);
      if (!h) return storeError(w, h.error());
      if (!*h) return w.Error(400, fmt::format("Unbekannter Proxy-Host: {}", id));
    }
  }
  // Zero or less becomes 0, which the audit text calls unlimited; anything above 1095 is cut to
  // 1095. The minimum is taken in 64 bits before the cast, so a huge number cannot wrap around in
  // int: 5000000000 gives 1095.
  int days = q.days <= 0 ? 0 : static_cast<int>(std::min<int64_t>(q.days, 1095));

  auto ca = deviceca::Ensure("");
  if (!ca) {
    // A full disk goes through storeError like the failures of the database; other CA errors are
    // answered with their own text.
    if (ca.error().Is(kErrDiskFull)) return storeError(w, ca.error());
    return w.Error(500, "Geräte-CA: " + ca.error().message);
  }
  store::DeviceCert d;
  d.Label = q.label;
  d.Platform = q.platform;
  d.PersonID = (*person)->ID;
  copyMailFields(q, d);
  // Applied before the certificate is issued, so that a profile refused for this person ends the
  // request with nothing created. An id of 0 or less means no profile.
  if (q.mail_profile_id > 0) {
    if (auto st = applyMailProfile(*s.db, d, q.mail_profile_id, d.PersonID); !st) {
      return answerProfileError(w, st.error());
    }
  }
  // `id` is the issued identity, not a number. The device record keeps its serial, fingerprint,
  // certificate and expiry, and BuildPackage needs the whole identity further down.
  auto id = ca->Issue(q.label, days);
  if (!id) return w.Error(400, id.error().message);
  d.Serial = id->Serial;
  d.Fingerprint = id->Fingerprint;
  d.CertPEM = id->CertPEM;
  d.NotAfter = id->NotAfter;
  // The device, its hosts and its enrollment package are one unit: an interruption never
  // leaves a live device that nobody can install.
  std::string base = devices::publicBaseURL(r);
  auto unit = s.db->Unit();
  if (!unit) return storeError(w, unit.error());
  // Has to come before the grants and the package, which refer to the device by the d.ID that this
  // function does not set itself. Each return before Commit leaves the unit uncommitted.
  if (auto st = store::CreateDeviceCert(*s.db, d); !st) return storeError(w, st.error());
  // A list in the body is used as given, even when it is empty; without one the device starts with
  // the hosts of its owner.
  auto granted = q.host_ids ? store::SetDeviceHosts(*s.db, d.ID, hosts)
                            : store::SeedDeviceHostsFromPerson(*s.db, d.ID, d.PersonID);
  if (!granted) return storeError(w, granted.error());
  auto pkg = deviceca::BuildPackage(*s.db, d, *id, base, false, "");
  if (!pkg) return storeError(w, pkg.error());
  if (auto st = unit->Commit(); !st) return storeError(w, st.error());

  auditDetail(r, "Gerätezertifikat {} für {} ausgestellt ({})", Quote(d.Label),
              Quote((*person)->DisplayName),
              days == 0 ? std::string("unbegrenzt") : fmt::format("{} Tage", days));
  auto view = devices::enrollmentView(*s.db, d, *pkg, base);
  if (!view) return w.Error(500, view.error().message);
  // The device is committed by now, so a failure here is reported as "created, but not loaded" and
  // does not take it back.
  if (auto st = s.syncHAProxy(); !st) {
    return answerSyncFailure(
        w, "Zertifikat angelegt, aber HAProxy konnte nicht neu geladen werden: ", st.error());
  }
  writeOrdered(w, *view);
}

// Takes the same body as issuing but applies only the label, the platform, the mail fields and the
// mail profile. Owner, validity and hosts stay as they are; grants are changed by
// handleDeviceHosts.
void handleDeviceUpdate(Server& s, Request& r, Response& w) {
  auto id = pathID(r, w);
  if (!id) return;
  auto body = decodeObject(r, w, kBodyLimit);
  if (!body) return;
  IssueRequest q;
  if (!readIssueRequest(*body, q)) return w.Error(400, "Ungültige Anfrage");
  normalise(q);
  if (q.label.empty()) return w.Error(400, "Bitte eine Bezeichnung angeben");
  auto got = store::GetDeviceCert(*s.db, *id);
  if (!got) return storeError(w, got.error());
  if (!*got) return w.Error(404, "Gerät nicht gefunden");
  // The stored record is the starting point, so that what the body cannot change, such as serial
  // and certificate, is written back unaltered. The old label is kept for the audit text.
  store::DeviceCert d = std::move(**got);
  std::string old_label = d.Label;
  d.Label = q.label;
  d.Platform = q.platform;
  copyMailFields(q, d);
  // Cleared first, so that an edit with mail_profile_id absent or 0 detaches the profile. Without
  // this line the old one would stay attached.
  d.MailProfileID = 0;
  if (q.mail_profile_id > 0) {
    if (auto st = applyMailProfile(*s.db, d, q.mail_profile_id, d.PersonID); !st) {
      return answerProfileError(w, st.error());
    }
  }
  if (auto st = store::UpdateDeviceCert(*s.db, d); !st) return storeError(w, st.error());
  if (old_label == d.Label) {
    auditDetail(r, "Gerät {} bearbeitet", Quote(d.Label));
  } else {
    auditDetail(r, "Gerät {} umbenannt in {}", Quote(old_label), Quote(d.Label));
  }
  // Read again so the answer shows the row as stored. If that read fails or finds nothing, the
  // record just written is sent instead, since the edit itself has succeeded.
  auto fresh = store::GetDeviceCert(*s.db, d.ID);
  nlohmann::json out = fresh && *fresh ? nlohmann::json(**fresh) : nlohmann::json(d);
  writeJSON(w, out);
}

// Hands the store a new list of hosts for the device. An absent or null host_ids gives an empty
// list here, unlike in handleDeviceIssue, where it stands for the hosts of the owner.
void handleDeviceHosts(Server& s, Request& r, Response& w) {
  auto id = pathID(r, w);
  if (!id) return;
  auto body = decodeObject(r, w, kBodyLimit);
  if (!body) return;
  std::vector<int64_t> ids;
  if (body->contains("host_ids") && !(*body)["host_ids"].is_null()) {
    if (!(*body)["host_ids"].is_array()) return w.Error(400, "Ungültige Anfrage");
    for (const auto& v : (*body)["host_ids"]) {
      if (!v.is_number_integer()) return w.Error(400, "Ungültige Anfrage");
      ids.push_back(v.get<int64_t>());
    }
  }
  auto got = store::GetDeviceCert(*s.db, *id);
  if (!got) return storeError(w, got.error());
  if (!*got) return w.Error(404, "Gerät nicht gefunden");
  if (auto st = store::SetDeviceHosts(*s.db, *id, cleanIDs(ids)); !st) {
    return storeError(w, st.error());
  }
  auditDetail(r, "Gerät {}: Zugriff auf {} Host(s) gesetzt", Quote((*got)->Label), ids.size());
  // A changed grant takes effect only once the proxy has loaded it, which is why the message for a
  // failure stresses that the assignment is not yet in force.
  if (auto st = s.syncHAProxy(); !st) {
    return answerSyncFailure(w,
                             "Gespeichert, aber HAProxy konnte nicht neu geladen werden — die "
                             "Zuweisung ist noch NICHT wirksam: ",
                             st.error());
  }
  writeJSON(w, {{"ok", true}});
}

void handleDeviceRevoke(Server& s, Request& r, Response& w) {
  auto id = pathID(r, w);
  if (!id) return;
  auto d = deviceOr404(s, *id, w);
  if (!d) return;
  // Stored before the sync and not undone if that fails: the device is then marked revoked while
  // the proxy may still let it in, and the answer tells the user exactly that.
  if (auto st = store::RevokeDeviceCert(*s.db, *id); !st) return storeError(w, st.error());
  auditDetail(r, "Gerätezertifikat {} gesperrt", Quote(d->Label));
  if (auto st = s.syncHAProxy(); !st) {
    return answerSyncFailure(
        w, "Gesperrt, aber HAProxy konnte nicht neu geladen werden — das Gerät hat noch Zugriff: ",
        st.error());
  }
  writeJSON(w, {{"ok", true}});
}

// Serves both the pause and the resume route; `pause` picks the store call, the wording and the
// value in the answer.
void setDevicePaused(Server& s, Request& r, Response& w, bool pause) {
  auto id = pathID(r, w);
  if (!id) return;
  auto d = deviceOr404(s, *id, w);
  if (!d) return;
  // Checked in both directions, because revoking is final: a revoked certificate can neither be
  // paused nor brought back by resuming, only replaced by a new one.
  if (d->Revoked()) {
    return w.Error(409,
                   "Dieses Zertifikat ist gesperrt — das lässt sich nicht fortsetzen. Für das "
                   "Gerät ein neues ausstellen.");
  }
  auto st = pause ? store::PauseDeviceCert(*s.db, *id) : store::ResumeDeviceCert(*s.db, *id);
  if (!st) return storeError(w, st.error());
  const char* word = pause ? "pausiert" : "fortgesetzt";
  auditDetail(r, "Gerätezertifikat {} {}", Quote(d->Label), word);
  if (auto sync = s.syncHAProxy(); !sync) {
    // What a failed sync means depends on the direction: after a pause the device still gets in,
    // after a resume it is still kept out.
    return answerSyncFailure(
        w,
        fmt::format(
            "In der Verwaltung {}, aber HAProxy konnte nicht neu geladen werden — {}: ", word,
            pause ? "das Gerät hat noch Zugriff" : "das Gerät hat noch keinen Zugriff"),
        sync.error());
  }
  writeJSON(w, {{"ok", true}, {"paused", pause}});
}

void handleDeviceDelete(Server& s, Request& r, Response& w) {
  auto id = pathID(r, w);
  if (!id) return;
  auto d = deviceOr404(s, *id, w);
  if (!d) return;
  // Revoked first, as a separate step: if the deletion then fails, the device stays behind revoked
  // and not live. One that is already revoked goes straight to the deletion.
  if (!d->Revoked()) {
    if (auto st = store::RevokeDeviceCert(*s.db, *id); !st) return storeError(w, st.error());
  }
  if (auto st = store::DeleteDeviceCert(*s.db, *id); !st) return storeError(w, st.error());
  auditDetail(r, "Gerätezertifikat {} gelöscht", Quote(d->Label));
  if (auto st = s.syncHAProxy(); !st) {
    return answerSyncFailure(
        w, "Gelöscht, aber HAProxy konnte nicht neu geladen werden: ", st.error());
  }
  writeJSON(w, {{"ok", true}});
}

// The `enabled` member of a switch body.
std::optional<bool> switchBody(Request& r, Response& w) {
  auto body = decodeObject(r, w, kSwitchLimit);
  if (!body) return std::nullopt;
  // An absent or null member means off, so the body {} turns the switch off. A value that is not a
  // boolean, such as 1 or "true", is answered with 400. An empty return means the answer is
  // already written.
  bool on = false;
  if (body->contains("enabled") && !(*body)["enabled"].is_null()) {
    if (!(*body)["enabled"].is_boolean()) {
      w.Error(400, "Ungültige Anfrage");
      return std::nullopt;
    }
    on = (*body)["enabled"].get<bool>();
  }
  return on;
}

constexpr const char* kSettingNotInForce =
    "Einstellung gespeichert, aber HAProxy konnte nicht neu geladen werden — sie wirkt noch "
    "nicht: ";

void handleDeviceExternal(Server& s, Request& r, Response& w) {
  auto on = switchBody(r, w);
  if (!on) return;
  // Off is stored as an empty text, which handleDevicesJSON reads as off because it is not "1".
  if (auto st = store::SetSetting(*s.db, "device_enroll_external", *on ? "1" : ""); !st) {
    return storeError(w, st.error());
  }
  if (*on) {
    auditDetail(r,
                "Geräte-Einrichtung von außen aktiviert (Link {} Stunden gültig, an das erste "
                "Gerät gebunden)",
                deviceca::EnrollHours(*s.db));
  } else {
    auditDetailText(r, "Geräte-Einrichtung wieder auf internes Netz beschränkt");
  }
  if (auto st = s.syncHAProxy(); !st) return answerSyncFailure(w, kSettingNotInForce, st.error());
  writeJSON(w, {{"ok", true}, {"external", *on}});
}

void handleDeviceCANames(Server& s, Request& r, Response& w) {
  auto on = switchBody(r, w);
  if (!on) return;
  if (auto st = store::SetSetting(*s.db, "device_cert_ca_names", *on ? "1" : "0"); !st) {
    return storeError(w, st.error());
  }
  // Sits between saving and syncing on purpose: a failed save returns before the running process
  // takes the new value, and the sync that follows starts with the value already set.
  haproxy::SetDeviceCertCANames(*on);
  auditDetailText(r,
                  *on ? "Browser-Zugriff auf geschützte Hosts aktiviert (Aussteller wird genannt)"
                      : "Browser-Zugriff auf geschützte Hosts deaktiviert");
  if (auto st = s.syncHAProxy(); !st) return answerSyncFailure(w, kSettingNotInForce, st.error());
  writeJSON(w, {{"ok", true}, {"ca_names", *on}});
}

}  // namespace

// A request without a user may not edit. Any role other than "viewer" may, so a newly added role
// can edit unless it is excluded here.
bool canEditDevices(const Request& r) {
  auto u = userFromCtx(r);
  return u && u->Role != "viewer";
}

// Loads all device certificates and leaves the rest to the overload below, which takes a list the
// caller already has.
Result<nlohmann::ordered_json> deviceViews(store::DB& db, bool may_edit) {
  auto list = store::ListDeviceCerts(db);
  if (!list) return std::unexpected(list.error());
  return deviceViews(db, *list, may_edit);
}

Result<nlohmann::ordered_json> deviceViews(store::DB& db,
                                           const std::vector<store::DeviceCert>& list,
                                           bool may_edit) {
  auto hosts = store::ListProxyHosts(db);
  if (!hosts) return std::unexpected(hosts.error());
  std::map<int64_t, std::string> names;
  // Looked up once for the whole list, so that naming the hosts of a device needs no query per
  // device.
  for (const auto& h : *hosts) names[h.ID] = h.Name;
  // The CA serves only the "unlimited" flag below. If it cannot be loaded, IsUnlimited gets a null
  // pointer and the list is still produced.
  auto ca = devices::loadCA();
  auto pending = store::ListPendingEnrollmentCertIDs(db);
  if (!pending) return std::unexpected(pending.error());

  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& d : list) {
    auto [status, days] = deviceca::DeviceStatus(d);
    // Waiting means a package is pending and nothing shows the device in use: neither provisioned
    // nor ever seen. Only "ok" and "expiring" give way to "pending"; another status, such as that
    // of a revoked device, stays visible while package_waiting is still true.
    bool waiting = pending->contains(d.ID) && !d.ProvisionedAt && !d.LastSeen;
    if (waiting && (status == "ok" || status == "expiring")) status = "pending";
    // Both start as empty arrays, so a device without hosts is sent as [] and not as null.
    nlohmann::ordered_json ids = nlohmann::ordered_json::array(), hnames = ids;
    std::vector<int64_t> sorted = d.HostIDs;
    std::sort(sorted.begin(), sorted.end());
    for (int64_t id : sorted) {
      ids.push_back(id);
      // A host id without a known name is still listed in host_ids but adds no name, so the two
      // arrays can differ in length and must not be paired by index. With only host 2 named
      // "mail", the ids [7, 2] give [2, 7] and ["mail"].
      if (auto it = names.find(id); it != names.end()) hnames.push_back(it->second);
    }
    // Someone who may not edit gets the mail members as empty texts; the keys remain, so the shape
    // of the answer is the same for both.
    auto mail = [&](const std::string& v) { return may_edit ? v : std::string(); };
    out.push_back({{"id", d.ID},
                   {"label", d.Label},
                   {"platform", d.Platform},
                   {"serial", deviceca::ShortSerial(d.Serial)},
                   {"not_after", textfmt::FormatRFC3339(d.NotAfter)},
                   {"status", status},
                   {"days_left", days},
                   {"host_ids", ids},
                   {"host_names", hnames},
                   {"mail_profile_id", d.MailProfileID},
                   {"last_seen", d.LastSeen ? textfmt::FormatRFC3339(*d.LastSeen) : ""},
                   {"last_host", d.LastHost},
                   {"package_waiting", waiting},
                   {"unlimited", deviceca::IsUnlimited(d.NotAfter, ca ? &*ca : nullptr)},
                   {"eas_host", mail(d.EASHost)},
                   {"eas_email", mail(d.EASEmail)},
                   {"eas_user", mail(d.EASUser)},
                   {"eas_domain", mail(d.EASDomain)},
                   {"eas_upn", mail(d.EASUPN)},
                   {"ews_path", mail(d.EWSPath)}});
  }
  return out;
}

Result<nlohmann::ordered_json> deviceHostOptions(store::DB& db) {
  auto hosts = store::ListProxyHosts(db);
  if (!hosts) return std::unexpected(hosts.error());
  // Pointers into *hosts, which avoid copying the records; they hold because that list is not
  // changed before the function returns.
  std::vector<const store::ProxyHost*> with;
  for (const auto& h : *hosts) {
    if (h.DeviceCertAccess) with.push_back(&h);
  }
  // Hosts of the same name keep the order in which the store listed them. The comparison goes by
  // bytes, so "Zeta" comes before "alpha".
  std::stable_sort(with.begin(), with.end(),
                   [](const auto* a, const auto* b) { return a->Name < b->Name; });
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto* h : with) {
    std::string joined;
    // The separator goes in front of each name but the first: "a" and "b" give "a, b", and a host
    // without names gives an empty text.
    for (const auto& n : h->Hostnames) joined += (joined.empty() ? "" : ", ") + n;
    out.push_back({{"id", h->ID}, {"name", h->Name}, {"hostnames", joined}});
  }
  return out;
}

// Attaches the device routes to the signed-in group; only the enrollment routes go to the open
// group, for requests without a sign-in. The handlers keep a reference to `s`, so the server
// object must outlive the routers.
void registerDeviceRoutes(Server& s, const RouteGroups& g) {
  Router& signedIn = g.signedIn;
  auto h = bindHandlers(s);
  signedIn.Get("/api/devices", h(handleDevicesJSON));
  signedIn.Post("/api/devices", h(handleDeviceIssue));
  signedIn.Post("/api/devices/external", h(handleDeviceExternal));
  signedIn.Post("/api/devices/ca-names", h(handleDeviceCANames));
  signedIn.Put("/api/devices/{id}", h(handleDeviceUpdate));
  signedIn.Put("/api/devices/{id}/hosts", h(handleDeviceHosts));
  signedIn.Post("/api/devices/{id}/revoke", h(handleDeviceRevoke));
  // Pause and resume need lambdas because setDevicePaused takes a fourth argument, which the plain
  // handler form passed to `h` has no room for.
  signedIn.Post("/api/devices/{id}/pause",
                [&s](Request& q, Response& w) { setDevicePaused(s, q, w, true); });
  signedIn.Post("/api/devices/{id}/resume",
                [&s](Request& q, Response& w) { setDevicePaused(s, q, w, false); });
  signedIn.Delete("/api/devices/{id}", h(handleDeviceDelete));
  devices::registerPackageRoutes(s, signedIn);
  devices::registerMailProfileRoutes(s, signedIn);
  devices::registerUnusedRoutes(s, signedIn);
  devices::registerDeviceMailRoutes(s, signedIn);
  registerEnrollRoutes(s, g.open);
}

}  // namespace dodive::api
