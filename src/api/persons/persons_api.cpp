// The persons endpoints: the person status rule, the JSON views, create, change, delete, the
// host list, pause and resume of all devices, the device list and moving a device.
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "api/devices/devices.h"
#include "api/devices/internal.h"
#include "api/middleware.h"
#include "api/persons/persons.h"
#include "deviceca/status.h"
#include "http/compress.h"
#include "store/device_certs.h"
#include "store/persons.h"
#include "store/proxy_hosts.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

namespace {

using devices::decodeObject;
using devices::pathID;
using devices::writeOrdered;
using ojson = nlohmann::ordered_json;
using textfmt::Quote;

// The 64 KiB limit handed to decodeObject by create, update, the host list and the device move.
constexpr size_t kBodyLimit = 65536;

// The decoded body of create and update. Once decodePerson has returned it, the strings are
// trimmed and display_name is not empty; the other strings may be.
struct PersonRequest {
  std::string display_name, mail, upn, eas_user, eas_domain;
  bool rollout = false;
};

// The body of create and update; a missing key clears its field. Answers 400 itself.
std::optional<PersonRequest> decodePerson(Request& r, Response& w) {
  auto j = decodeObject(r, w, kBodyLimit);
  if (!j) return std::nullopt;
  PersonRequest p;
  // Returns false only for a value that is not a string. A missing or null key leaves `out` empty
  // and still counts as valid, which is how an update clears a field.
  auto str = [&](const char* k, std::string& out) {
    if (!j->contains(k) || (*j)[k].is_null()) return true;
    if (!(*j)[k].is_string()) return false;
    out = textfmt::Trimmed((*j)[k].get<std::string>());
    return true;
  };
  bool ok = str("display_name", p.display_name) && str("mail", p.mail) && str("upn", p.upn) &&
            str("eas_user", p.eas_user) && str("eas_domain", p.eas_domain);
  if (ok && j->contains("rollout") && !(*j)["rollout"].is_null()) {
    if (!(*j)["rollout"].is_boolean())
      ok = false;
    else
      p.rollout = (*j)["rollout"].get<bool>();
  }
  if (!ok) {
    w.Error(400, "Ungültige Anfrage");
    return std::nullopt;
  }
  // Tested after trimming, so a name made only of spaces is refused as well.
  if (p.display_name.empty()) {
    w.Error(400, "Ein Name ist nötig");
    return std::nullopt;
  }
  return p;
}

// An empty result means the 404 is already written and the handler must simply return. Otherwise
// the caller gets its own copy, so it can change the fields before an update or still name the
// person after a delete.
std::optional<store::Person> personOr404(Server& s, int64_t id, Response& w) {
  auto p = store::GetPerson(*s.db, id);
  if (!p || !*p) {
    w.Error(404, "Person nicht gefunden");
    return std::nullopt;
  }
  return **p;
}

}  // namespace

// A revoked device raises total but not live, so personStatus can compare paused with live and ask
// whether every device that is not revoked is paused.
void DeviceTally::Add(const store::DeviceCert& d) {
  ++total;
  if (!d.Revoked()) {
    ++live;
    if (d.Paused()) ++paused;
  }
  // ok 0, expiring 1, revoked (paused counts as revoked) 2, expired 3
  std::string st = deviceca::DeviceStatus(d).first;
  int rank = st == "expired" ? 3 : st == "revoked" || st == "paused" ? 2 : st == "expiring" ? 1 : 0;
  // Expiring devices still work, so only ranks 2 and 3 count as unusable; rank 1 just sets the
  // flag.
  if (rank >= 2) ++unusable;
  if (rank == 1) expiring = true;
  worst = std::max(worst, rank);
}

// The order of the tests is the rule. The directory status wins over anything the devices say and
// reports no counts, then come no devices, all paused, some or all unusable, and last the expiring
// hint.
PersonStatus personStatus(const store::Person& p, const DeviceTally& t) {
  if (p.DirStatus == "gone") return {"gone", 0, 0};
  if (p.DirStatus == "disabled") return {"blocked", 0, 0};
  // Without this test a person who has no devices would fall through to "ok".
  if (t.total == 0) return {"none", 0, 0};
  // Revoked devices do not stand in the way: with one revoked and two paused, live and paused are
  // both 2 and the answer is "paused", 3 of 3. The test for live > 0 keeps a person with only
  // revoked devices, where both are 0, from being shown as paused.
  if (t.live > 0 && t.paused == t.live) return {"paused", t.total, t.total};
  // Indexed by DeviceTally::worst, so the order must match the ranks given in DeviceTally::Add.
  static const char* const kWorst[] = {"ok", "expiring", "revoked", "expired"};
  // Ranks 0, 2 and 3 give two unusable of three, hence "partial". Ranks 2 and 3 alone give two of
  // two, and the worst rank 3 names the status "expired".
  if (t.unusable > 0)
    return {t.unusable == t.total ? kWorst[t.worst] : "partial", t.unusable, t.total};
  return {t.expiring ? "expiring" : "ok", 0, t.total};
}

PersonStatus personStatus(const store::Person& p, const std::vector<store::DeviceCert>& devices) {
  DeviceTally t;
  for (const auto& d : devices) t.Add(d);
  return personStatus(p, t);
}

// Only what the views need beside the person records is held for the whole list (the device
// states per person, the effective hosts as sorted pairs, the host names); the persons are read
// one at a time and each view is handed on as it is made.
Status forEachPersonView(store::DB& db, bool may_edit,
                         const std::function<void(const nlohmann::ordered_json&)>& fn) {
  // Filled in one pass over all devices, so no device query per person is needed. Devices without
  // a positive person ID belong to nobody's tally.
  std::map<int64_t, DeviceTally> tallies;
  auto st = store::ForEachDeviceCert(db, [&](const store::DeviceCert& d) {
    if (d.PersonID > 0) tallies[d.PersonID].Add(d);
    return true;
  });
  if (!st) return st;
  std::map<int64_t, std::string> names;
  {
    auto hosts = store::ListProxyHosts(db);
    if (!hosts) return std::unexpected(hosts.error());
    for (auto& h : *hosts) names[h.ID] = std::move(h.Name);
  }
  // Pairs of person ID and host ID. The binary search below relies on their being sorted by person
  // ID.
  auto effective = store::EffectivePersonHostIDs(db);
  if (!effective) return std::unexpected(effective.error());
  // Stands in for persons without a device, so looking them up adds no entry to the map.
  const DeviceTally none;
  // Declared outside the callback so that its memory is reused from one person to the next.
  std::vector<int64_t> ids;
  return store::ForEachPerson(db, [&](const store::Person& p) {
    auto mine = tallies.find(p.ID);
    auto status = personStatus(p, mine == tallies.end() ? none : mine->second);
    // The grants and the hosts of the person's devices, ascending and each once.
    ids = p.HostIDs;
    // Only the person ID is compared, so the 0 in the search pair has no effect. With the pairs
    // (3,7), (5,2), (5,9), (8,1) and person 5, the search lands on (5,2); the loop adds hosts 2
    // and 9 and stops at person 8.
    auto eff =
        std::lower_bound(effective->begin(), effective->end(), std::pair<int64_t, int64_t>{p.ID, 0},
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    for (; eff != effective->end() && eff->first == p.ID; ++eff) ids.push_back(eff->second);
    // Sorting must come first because std::unique drops only neighbouring duplicates: 9, 2, 2, 4
    // becomes 2, 2, 4, 9 and then 2, 4, 9.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    ojson id_list = ojson::array(), name_list = ojson::array();
    for (int64_t id : ids) {
      id_list.push_back(id);
      // An ID without a known host stays in host_ids but adds no name, so the two lists can differ
      // in length and must not be paired by position.
      if (auto n = names.find(id); n != names.end()) name_list.push_back(n->second);
    }
    // Without edit rights the keys stay in the view with empty strings, so its shape is the same
    // for every user.
    auto f = [&](const std::string& v) { return may_edit ? v : std::string(); };
    fn(ojson{{"id", p.ID},
             {"display_name", p.DisplayName},
             {"mail", p.Mail},
             {"source", p.Source},
             {"dir_status", p.DirStatus},
             {"renamable", p.Source != "ldap"},
             {"device_count", p.DeviceCount},
             {"host_ids", std::move(id_list)},
             {"host_names", std::move(name_list)},
             {"rollout", p.Rollout},
             {"eas_user", f(p.EASUser)},
             {"eas_domain", f(p.EASDomain)},
             {"upn", f(p.UPN)},
             {"status", status.status},
             {"devices_unusable", status.unusable},
             {"devices_total", status.total}});
    return true;
  });
}

// Called only while body_ is empty, by the first Add or by a Close that had no elements before it.
void JSONArrayStream::start() {
  body_.emplace(r_, w_, "application/json");
  body_->Write(open_);
}

// An empty body_ marks the first element, which gets no comma; each later one is written with a
// comma in front. Two elements a and b thus come out as the opening text, a, then ",b".
void JSONArrayStream::Add(const ojson& v) {
  // The buffer is a member so that its capacity serves the next element too.
  chunk_.clear();
  if (!body_) {
    start();
  } else {
    chunk_ += ',';
  }
  devices::appendOrdered(chunk_, v);
  body_->Write(chunk_);
}

void JSONArrayStream::Close(std::string_view close) {
  // With no elements the opening text is written here, so an empty list still gives a complete
  // array.
  if (!body_) start();
  body_->Write(close);
  body_->Finish();
}

// Gathers the streamed views in memory. On an error the views gathered so far are dropped with
// `out`.
Result<ojson> personViews(store::DB& db, bool may_edit) {
  ojson out = ojson::array();
  auto st = forEachPersonView(db, may_edit, [&](const ojson& v) { out.push_back(v); });
  if (!st) return std::unexpected(st.error());
  return out;
}

Result<ojson> personDeviceViews(store::DB& db, int64_t person_id, bool may_edit) {
  auto mine = store::ListPersonDevices(db, person_id);
  if (!mine) return std::unexpected(mine.error());
  return deviceViews(db, *mine, may_edit);
}

namespace {

// The list can hold tens of thousands of persons: it is written one person at a time into
// the (compressed) body instead of as a whole document, its text and a compressed copy. The
// bytes are those of writeOrdered over the whole answer.
void handlePersonsJSON(Server& s, Request& r, Response& w) {
  // Read before the list starts, since the store must not be used while the views are being handed
  // on, and a failure here can still be answered with a plain 500.
  auto hosts = deviceHostOptions(*s.db);
  if (!hosts) return w.Error(500, hosts.error().message);
  JSONArrayStream out(r, w, "{\"persons\":[");
  auto st = forEachPersonView(*s.db, canEditDevices(r), [&](const ojson& v) { out.Add(v); });
  if (!st) {
    out.Discard();  // a read failed midway: an error, not half a list
    return w.Error(500, st.error().message);
  }
  // Begins with the bracket that ends the persons array opened above; the hosts follow as the
  // second key of the same object.
  std::string close = "],\"hosts\":";
  devices::appendOrdered(close, *hosts);
  close += "}\n";
  out.Close(close);
}

void handlePersonDevicesJSON(Server& s, Request& r, Response& w) {
  auto id = pathID(r, w);
  if (!id) return;
  auto p = store::GetPerson(*s.db, *id);
  if (!p) return w.Error(500, p.error().message);
  if (!*p) return w.Error(404, "Person nicht gefunden");
  bool edit = canEditDevices(r);
  auto devs = personDeviceViews(*s.db, *id, edit);
  if (!devs) return w.Error(500, devs.error().message);
  auto hosts = deviceHostOptions(*s.db);
  if (!hosts) return w.Error(500, hosts.error().message);
  auto profiles = mailProfileViews(*s.db, *id, edit);
  if (!profiles) return w.Error(500, profiles.error().message);
  // Goes through the plain json type, which sorts its keys, so the person's own fields appear
  // alphabetically while the four outer keys keep the order written here.
  nlohmann::json person = **p;
  writeOrdered(w, {{"person", ojson::parse(person.dump())},
                   {"devices", std::move(*devs)},
                   {"hosts", std::move(*hosts)},
                   {"profiles", std::move(*profiles)}});
}

// CreatePerson runs first because SetPersonHosts, the audit and the answer need the ID it leaves
// in p.
void handlePersonCreate(Server& s, Request& r, Response& w) {
  auto req = decodePerson(r, w);
  if (!req) return;
  store::Person p;
  p.DisplayName = req->display_name;
  p.Mail = req->mail;
  p.UPN = req->upn;
  p.EASUser = req->eas_user;
  p.EASDomain = req->eas_domain;
  p.Rollout = req->rollout;
  p.Source = "manual";
  // The person and the hosts it is admitted to are stored together or not at all.
  auto unit = s.db->Unit();
  // Each error return before Commit leaves the unit uncommitted, so a failure while setting the
  // hosts does not leave a person without them.
  if (!unit) return w.Error(500, unit.error().message);
  if (auto st = store::CreatePerson(*s.db, p); !st) return w.Error(500, st.error().message);
  std::vector<int64_t> auto_hosts;
  if (auto ids = store::ListAutoAssignHostIDs(*s.db); ids) auto_hosts = *ids;
  if (!auto_hosts.empty()) {
    if (auto st = store::SetPersonHosts(*s.db, p.ID, auto_hosts); !st)
      return w.Error(500, st.error().message);
  }
  // The commit comes before the HAProxy reload. If the reload fails, the person stays stored,
  // which is why that error text begins with "Angelegt".
  if (auto st = unit->Commit(); !st) return w.Error(500, st.error().message);
  std::string suffix = auto_hosts.empty() ? ""
                                          : fmt::format(" (auf {} Host(s) automatisch zugelassen)",
                                                        auto_hosts.size());
  auditDetail(r, "Person {} angelegt{}", Quote(p.DisplayName), suffix);
  // Without automatically admitted hosts nobody's access has changed, so the reload is skipped.
  if (!auto_hosts.empty()) {
    if (auto st = s.syncHAProxy(); !st)
      return w.Error(
          500, "Angelegt, aber HAProxy konnte nicht neu geladen werden: " + st.error().message);
  }
  writeOrdered(w, {{"id", p.ID}});
}

// Replaces all editable fields at once: a body without "rollout" turns it off, and one without
// "mail" empties the address. Source and directory status are kept from the stored record. The
// body is checked before the person is looked up, so a bad body gets 400 even for an unknown ID.
void handlePersonUpdate(Server& s, Request& r, Response& w) {
  auto id = pathID(r, w);
  if (!id) return;
  auto req = decodePerson(r, w);
  if (!req) return;
  auto p = personOr404(s, *id, w);
  if (!p) return;
  p->DisplayName = req->display_name;
  p->Mail = req->mail;
  p->UPN = req->upn;
  p->EASUser = req->eas_user;
  p->EASDomain = req->eas_domain;
  p->Rollout = req->rollout;
  if (auto st = store::UpdatePerson(*s.db, *p); !st) {
    // The refused name change is recognised by its text or by its error kind and answered as a
    // conflict, not as a server error.
    if (st.error().message == store::kDirectoryPersonNameText ||
        st.error().Is(store::kErrDirectoryPersonName))
      return w.Error(409, store::kDirectoryPersonNameText);
    return w.Error(500, st.error().message);
  }
  auditDetail(r, "Person {} geändert", Quote(p->DisplayName));
  writeOrdered(w, {{"ok", true}});
}

void handlePersonDelete(Server& s, Request& r, Response& w) {
  auto id = pathID(r, w);
  if (!id) return;
  auto p = personOr404(s, *id, w);
  if (!p) return;
  // The person was found just above, so a 404 here means it vanished in between; any other refusal
  // by the store is reported as 409.
  if (auto st = store::DeletePerson(*s.db, *id); !st)
    return w.Error(st.error().Is(store::kErrNotFound) ? 404 : 409, st.error().message);
  auditDetail(r, "Person {} gelöscht", Quote(p->DisplayName));
  if (auto st = s.syncHAProxy(); !st)
    return w.Error(500,
                   "Gelöscht, aber HAProxy konnte nicht neu geladen werden: " + st.error().message);
  writeOrdered(w, {{"ok", true}});
}

void handlePersonHosts(Server& s, Request& r, Response& w) {
  auto id = pathID(r, w);
  if (!id) return;
  auto j = decodeObject(r, w, kBodyLimit);
  if (!j) return;
  // Stays empty when "host_ids" is missing, null or an empty array, and that empty list is then
  // stored. The whole array is checked before anything is written, so one bad entry changes
  // nothing.
  std::vector<int64_t> ids;
  if (j->contains("host_ids") && !(*j)["host_ids"].is_null()) {
    if (!(*j)["host_ids"].is_array()) return w.Error(400, "Ungültige Anfrage");
    for (const auto& v : (*j)["host_ids"]) {
      // Refuses strings and also numbers written with a fraction, such as 2.0, which the parser
      // keeps as floating point.
      if (!v.is_number_integer()) return w.Error(400, "Ungültige Anfrage");
      ids.push_back(v.get<int64_t>());
    }
  }
  auto p = personOr404(s, *id, w);
  if (!p) return;
  if (auto st = store::SetPersonHosts(*s.db, *id, ids); !st)
    return w.Error(500, st.error().message);
  auditDetail(r, "Person {}: Zugriff auf {} Host(s) gesetzt", Quote(p->DisplayName), ids.size());
  if (auto st = s.syncHAProxy(); !st)
    return w.Error(
        500, "Gespeichert, aber HAProxy konnte nicht neu geladen werden: " + st.error().message);
  writeOrdered(w, {{"ok", true}});
}

// Serves both the pause and the resume route. The store's count of devices goes into the audit
// line and the answer, and it decides whether HAProxy has to be reloaded.
void setPersonPaused(Server& s, Request& r, Response& w, bool pause) {
  auto id = pathID(r, w);
  if (!id) return;
  auto p = personOr404(s, *id, w);
  if (!p) return;
  auto n = store::SetPersonDevicesPaused(*s.db, *id, pause);
  if (!n) return w.Error(500, n.error().message);
  const char* word = pause ? "pausiert" : "fortgesetzt";
  auditDetail(r, "Person {} {} ({} Gerät(e))", Quote(p->DisplayName), word, *n);
  if (*n > 0) {
    // The new state is already stored when the reload fails, so the message also says what still
    // holds at the proxy: access after a pause, no access after a resume.
    if (auto st = s.syncHAProxy(); !st)
      return w.Error(500, fmt::format("In der Verwaltung {}, aber HAProxy konnte nicht neu geladen "
                                      "werden — {}: {}",
                                      word,
                                      pause ? "die Geräte haben noch Zugriff"
                                            : "die Geräte haben noch keinen Zugriff",
                                      st.error().message));
  }
  writeOrdered(w, {{"ok", true}, {"paused", pause}, {"devices", *n}});
}

void handleDeviceMove(Server& s, Request& r, Response& w) {
  auto id = pathID(r, w);
  if (!id) return;
  auto j = decodeObject(r, w, kBodyLimit);
  if (!j) return;
  // A missing or null "person_id" leaves 0, which is looked up like any other ID and gets the 400
  // below when no such person exists.
  int64_t target = 0;
  if (j->contains("person_id") && !(*j)["person_id"].is_null()) {
    if (!(*j)["person_id"].is_number_integer()) return w.Error(400, "Ungültige Anfrage");
    target = (*j)["person_id"].get<int64_t>();
  }
  auto d = store::GetDeviceCert(*s.db, *id);
  // The device comes from the path, so its absence is a 404; the target person comes from the
  // body, so its absence is a 400.
  if (!d || !*d) return w.Error(404, "Gerät nicht gefunden");
  auto p = store::GetPerson(*s.db, target);
  if (!p || !*p) return w.Error(400, "Zielperson nicht gefunden");
  if (auto st = store::SetDevicePerson(*s.db, *id, target); !st)
    return w.Error(500, st.error().message);
  auditDetail(r, "Gerät {} zu Person {} verschoben", Quote((*d)->Label), Quote((*p)->DisplayName));
  if (auto st = s.syncHAProxy(); !st)
    return w.Error(
        500, "Verschoben, aber HAProxy konnte nicht neu geladen werden: " + st.error().message);
  writeOrdered(w, {{"ok", true}});
}

}  // namespace

void registerPersonAPIRoutes(Server& s, const RouteGroups& g) {
  auto h = bindHandlers(s);
  Router& in = g.signedIn;
  in.Get("/api/persons", h(handlePersonsJSON));
  in.Post("/api/persons", h(handlePersonCreate));
  in.Get("/api/persons/{id}/devices", h(handlePersonDevicesJSON));
  in.Put("/api/persons/{id}", h(handlePersonUpdate));
  in.Delete("/api/persons/{id}", h(handlePersonDelete));
  in.Put("/api/persons/{id}/hosts", h(handlePersonHosts));
  // Pause and resume need a fourth argument, so they are bound by lambdas instead of `h`. These
  // hold the server by reference, so it must outlive the routes.
  in.Post("/api/persons/{id}/pause",
          [&s](Request& q, Response& w) { setPersonPaused(s, q, w, true); });
  in.Post("/api/persons/{id}/resume",
          [&s](Request& q, Response& w) { setPersonPaused(s, q, w, false); });
  in.Put("/api/devices/{id}/person", h(handleDeviceMove));
}

}  // namespace dodive::api
