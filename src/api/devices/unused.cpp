// Never-used devices: the hourly sweep that revokes devices nobody ever set up ("Verrotten"),
// the list and the confirmed prune, and the two settings (rotting age, link validity).
#include <charconv>
#include <cstdint>
#include <limits>

#include "api/devices/devices.h"
#include "api/devices/internal.h"
#include "api/middleware.h"
#include "api/pages.h"
#include "api/server.h"
#include "api/web.h"
#include "deviceca/package.h"
#include "log/log.h"
#include "safe/safe.h"
#include "store/device_sweep.h"
#include "store/settings.h"
#include "store/users.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

namespace {

using devices::decodeObject;
using devices::storeError;

constexpr size_t kUnusedBodyLimit = 8 * 1024;
constexpr int kMaxEnrollHours = 720;

std::optional<long long> parseInt(std::string_view v) {
  v = textfmt::TrimSpace(v);
  long long n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

clock::Duration days(int d) {
  return std::chrono::hours(24) * d;
}

// The listing age: the rotting age, or 30 days while rotting is off.
int listAge(store::DB& db) {
  int d = rotDays(db);
  return d == 0 ? 30 : d;
}

int configuredEnrollHours(store::DB& db) {
  auto v = store::GetSetting(db, "enrollment_ttl_hours");
  auto n = parseInt(v ? *v : "");
  return n && *n >= 1 && *n <= kMaxEnrollHours ? static_cast<int>(*n) : 72;
}

// An integer member of a settings body; answers 400 when the body or the member is unusable.
std::optional<long long> intMember(Request& r, Response& w, const char* key) {
  auto j = decodeObject(r, w, kUnusedBodyLimit);
  if (!j) return std::nullopt;
  if (!j->contains(key) || !(*j)[key].is_number_integer()) {
    w.Error(400, "Ungültige Anfrage");
    return std::nullopt;
  }
  return (*j)[key].get<long long>();
}

void handleUnusedDevices(Server& s, Request&, Response& w) {
  int age = listAge(*s.db);
  auto list = store::ListUnusedDevices(*s.db, days(age));
  if (!list) return storeError(w, list.error());
  writeJSON(w, {{"days", age}, {"count", list->size()}, {"devices", *list}});
}

void handlePruneUnusedDevices(Server& s, Request& r, Response& w) {
  auto j = decodeObject(r, w, kUnusedBodyLimit);
  if (!j) return;
  // Only the devices the page showed are deleted: their ids are required, a bare count would
  // delete a device nobody saw when one came and another went.
  if (j->contains("expect") && !(*j)["expect"].is_number_integer()) {
    return w.Error(400, "Ungültige Anfrage");
  }
  if (!j->contains("ids") || !(*j)["ids"].is_array()) {
    return w.Error(400, "Ungültige Anfrage: die angezeigten Geräte (ids) fehlen");
  }
  std::vector<int64_t> shown;
  for (const auto& v : (*j)["ids"]) {
    if (!v.is_number_integer()) return w.Error(400, "Ungültige Anfrage");
    // A number past the store's range would wrap into another device's number.
    if (v.is_number_unsigned() &&
        v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return w.Error(400, "Ungültige Anfrage: Gerätenummer außerhalb des gültigen Bereichs");
    shown.push_back(v.get<int64_t>());
  }
  int age = listAge(*s.db);
  auto res = store::PruneUnusedDevices(*s.db, days(age), shown);
  // A refusal that deleted nothing is no change: it leaves no audit row.
  if (res.Failure && res.Handled == 0) {
    auditRefused(r);
    return w.Error(409, res.Failure->message);
  }
  // The row is written also when there was nothing to delete: the audit shows that the
  // administrator confirmed the (empty) list.
  auditDetail(r, "{} ungenutzte Profile gelöscht (älter als {} Tage)", res.Handled, age);
  // What was deleted before a failure is deleted: HAProxy learns of it now, not at some later
  // deploy, and the answer names the failure.
  Status synced = res.Handled > 0 ? s.syncHAProxy() : Ok();
  if (res.Failure) {
    std::string text = fmt::format("{} von {} Profilen gelöscht, dann abgebrochen: {}", res.Handled,
                                   shown.size(), res.Failure->message);
    if (!synced)
      text += " — und HAProxy konnte nicht neu geladen werden: " + synced.error().message;
    return w.Error(res.Failure->Is(kErrDiskFull) ? 507 : 500, text);
  }
  if (!synced) {
    return devices::answerSyncFailure(
        w, "Gelöscht, aber HAProxy konnte nicht neu geladen werden: ", synced.error());
  }
  writeJSON(w, {{"deleted", res.Handled}});
}

void handleRotGet(Server& s, Request&, Response& w) {
  writeJSON(w, {{"days", rotDays(*s.db)}});
}

void handleRotPost(Server& s, Request& r, Response& w) {
  auto d = intMember(r, w, "days");
  if (!d) return;
  if (*d < 0 || *d > 3650) return w.Error(400, "Bitte 0 (aus) bis 3650 Tage angeben");
  if (auto st = store::SetSetting(*s.db, "device_rot_days", std::to_string(*d)); !st) {
    return storeError(w, st.error());
  }
  if (*d > 0) {
    auditDetail(r, "Ungenutzte Profile verfallen nach {} Tagen", *d);
  } else {
    auditDetailText(r, "Verrotten ungenutzter Profile abgeschaltet");
  }
  writeJSON(w, {{"days", *d}});
}

void handleEnrollTTLGet(Server& s, Request&, Response& w) {
  writeJSON(w, {{"hours", deviceca::EnrollHours(*s.db)},
                {"configured", configuredEnrollHours(*s.db)},
                {"max", kMaxEnrollHours}});
}

void handleEnrollTTLPost(Server& s, Request& r, Response& w) {
  auto h = intMember(r, w, "hours");
  if (!h) return;
  if (*h < 1 || *h > kMaxEnrollHours) {
    return w.Error(400, fmt::format("Bitte 1 bis {} Stunden angeben", kMaxEnrollHours));
  }
  if (auto st = store::SetSetting(*s.db, "enrollment_ttl_hours", std::to_string(*h)); !st) {
    return storeError(w, st.error());
  }
  auditDetail(r, "Gültigkeit des Einrichtungslinks auf {} Stunden gesetzt", *h);
  writeJSON(w, {{"hours", deviceca::EnrollHours(*s.db)}, {"configured", *h}});
}

}  // namespace

int rotDays(store::DB& db) {
  auto v = store::GetSetting(db, "device_rot_days");
  auto n = parseInt(v ? *v : "");
  if (!n || *n < 0) return 30;
  return *n > 3650 ? 3650 : static_cast<int>(*n);
}

void SweepUnusedDevices(Server& s) {
  int age = rotDays(*s.db);
  if (age == 0) return;
  auto res = store::RotUnusedDevices(*s.db, days(age));
  // A failure half-way leaves the devices revoked before it revoked: they are audited and
  // deployed like a whole sweep; the rest waits for the next hour.
  if (res.Failure) log::Warn("ungenutzte Profile: {}", res.Failure->message);
  if (res.Handled == 0) return;
  log::Printf("{} ungenutzte Profile nach {} Tagen gesperrt", res.Handled, age);
  store::ActivityLog row;
  row.Action = "rot-sweep";
  row.Target = "/personen";
  row.Detail = fmt::format("{} nie eingerichtete Profile nach {} Tagen gesperrt", res.Handled, age);
  if (res.Failure) row.Detail += " — dann abgebrochen: " + res.Failure->message;
  if (auto st = store::InsertActivity(*s.db, row); !st) {
    log::Warn("Verrotten nicht ins Audit-Log geschrieben: {}", st.error().message);
  }
  if (auto st = s.syncHAProxy(); !st) {
    log::Warn("HAProxy nach dem Sperren nicht neu geladen: {}", st.error().message);
  }
}

void StartHousekeeping(Server& s) {
  safe::GoSupervised("api-housekeeping", [&s] {
    while (!s.stopCh.WaitFor(std::chrono::hours(1))) SweepUnusedDevices(s);
  });
}

namespace devices {

void registerUnusedRoutes(Server& s, Router& signedIn) {
  auto h = bindHandlers(s);
  signedIn.Get("/api/devices/unused", h(handleUnusedDevices));
  signedIn.Post("/api/devices/prune-unused", h(handlePruneUnusedDevices));
  signedIn.Get("/api/devices/rot", h(handleRotGet));
  signedIn.Post("/api/devices/rot", h(handleRotPost));
  signedIn.Get("/api/devices/enroll-ttl", h(handleEnrollTTLGet));
  signedIn.Post("/api/devices/enroll-ttl", h(handleEnrollTTLPost));
}

}  // namespace devices
}  // namespace dodive::api
