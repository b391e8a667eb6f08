// The persons endpoints and the usage monitor over HTTP with a real HAProxy: the status rule,
// the viewer's view, hosts, pause, resume and move reaching HAProxy's serial allowlists, the
// refusals, usage sums by UTC day and the timeline.
#include <zlib.h>

#include <thread>

#include "fixture.h"
#include "haproxy/layout.h"
#include "monitor/device_trackers.h"
#include "store/device_usage.h"

namespace dodive::api::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The helpers set up state in two ways. NewPerson() and Issue() go through the endpoints, so audit
// lines and HAProxy's files come about as in real use; StoreDevice() writes rows directly, which
// allows a chosen serial or an expiry in the past. PersonView() and PersonUsage() pick one person
// out of the list answers, and Serials() reads the allowlist file of a host. Tests change
// something over HTTP and then check the answer, the store and that file.
class PersonsEndpoints : public PersonsWeb {
 protected:
  int64_t NewPerson(const std::string& name, const std::string& mail = "") {
    Reply r = Admin("POST", "/api/persons", {{"display_name", name}, {"mail", mail}});
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body)["id"];
  }
  // No certificate is made, only the row. A negative left puts the expiry in the past, so -48h
  // gives a device that ran out two days ago. EXPECT is used throughout because googletest's
  // ASSERT macros need a function that returns void.
  int64_t StoreDevice(int64_t person, const std::string& serial, clock::Duration left,
                      bool revoked = false, bool paused = false) {
    store::DeviceCert d;
    d.Label = "Gerät " + serial;
    d.Platform = "windows";
    d.Serial = serial;
    d.Fingerprint = "sha256:" + std::string(64, 'c');
    d.NotAfter = clock::Now() + left;
    d.PersonID = person;
    // Creating the row fills in d.ID, which the two calls below and the caller depend on.
    EXPECT_TRUE(store::CreateDeviceCert(*db, d));
    if (revoked) {
      EXPECT_TRUE(store::RevokeDeviceCert(*db, d.ID));
    }
    if (paused) {
      EXPECT_TRUE(store::PauseDeviceCert(*db, d.ID));
    }
    return d.ID;
  }
  // Gives json null when the person is not in the monitor's list. It reads as the viewer, so it
  // also covers that this role may see usage.
  json PersonUsage(int64_t id) {
    for (const auto& p : json::parse(Call(web_.viewer, "GET", "/api/monitoring/persons").body))
      if (p["id"] == id) return p;
    return nullptr;
  }
  json PersonView(const Session& s, int64_t id) {
    // The list is copied out first. Looping straight over json::parse(...)["persons"] would,
    // before C++23, keep a reference into a temporary that is already destroyed.
    json all = json::parse(Call(s, "GET", "/api/persons").body)["persons"];
    for (const auto& p : all)
      if (p["id"] == id) return p;
    return nullptr;
  }
  // A host without a file reads as an empty list. A check that a serial is absent therefore also
  // passes without a file; the checks that it is present prove that one was written.
  std::string Serials(int64_t host) {
    std::string path = paths::Get().devicecerts_dir + "/" + std::to_string(host) + ".serials";
    return std::filesystem::exists(path) ? testutil::ReadFile(path) : "";
  }
  // Issues through the endpoint and looks the serial up in the store by the returned ID. An empty
  // result means the lookup failed.
  std::string Issue(int64_t person, const std::string& label) {
    Reply r =
        Admin("POST", "/api/devices",
              {{"label", label}, {"platform", "windows"}, {"days", 30}, {"person_id", person}});
    EXPECT_EQ(r.status, 200) << r.body;
    auto d = store::GetDeviceCert(*db, json::parse(r.body)["id"].get<int64_t>());
    return d && *d ? (*d)->Serial : "";
  }
};

TEST_F(PersonsEndpoints, StatusRuleAndViewerFields) {
  // Far enough away that expiry plays no part; in those cases the status depends only on revoked
  // and paused.
  constexpr auto kYear = 24h * 365;
  struct Case {
    std::string name;
    std::function<void(int64_t)> devices;
    std::string status;
    int unusable, total;
  };
  // Taken together, the cases fix which state wins. Revoked gives way to paused and to expired and
  // shows only when nothing else is left; one good device beside a revoked one makes the person
  // partial, with 1 of 2 unusable. An expiring device still counts as usable, so that case has 0
  // of 2.
  std::vector<Case> cases = {
      {"nothing", [](int64_t) {}, "none", 0, 0},
      {"revoked+paused",
       [&](int64_t p) {
         StoreDevice(p, "A1", kYear, true);
         StoreDevice(p, "A2", kYear, false, true);
       },
       "paused", 2, 2},
      {"revoked+ok",
       [&](int64_t p) {
         StoreDevice(p, "B1", kYear, true);
         StoreDevice(p, "B2", kYear);
       },
       "partial", 1, 2},
      {"expired+revoked",
       [&](int64_t p) {
         StoreDevice(p, "C1", -48h);
         StoreDevice(p, "C2", kYear, true);
       },
       "expired", 2, 2},
      {"revoked only", [&](int64_t p) { StoreDevice(p, "D1", kYear, true); }, "revoked", 1, 1},
      {"expiring",
       [&](int64_t p) {
         // Ten days left is already close enough for "expiring", even with a second device that is
         // good for a year.
         StoreDevice(p, "E1", 24h * 10);
         StoreDevice(p, "E2", kYear);
       },
       "expiring", 0, 2},
      {"ok", [&](int64_t p) { StoreDevice(p, "F1", kYear); }, "ok", 0, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new person for each case, so that the counts do not add up across the table.
    int64_t id = NewPerson(tc.name);
    tc.devices(id);
    json v = PersonView(web_.admin, id);
    EXPECT_EQ(v["status"], tc.status);
    EXPECT_EQ(v["devices_unusable"], tc.unusable);
    EXPECT_EQ(v["devices_total"], tc.total);
  }
  // Directory states win over devices.
  store::Person dir;
  dir.DisplayName = "Aus dem Verzeichnis";
  dir.Source = "ldap";
  dir.ExtID = "00ff";
  dir.UPN = "dir@example.org";
  dir.EASUser = "dir";
  ASSERT_OK(store::CreatePerson(*db, dir));
  // With this one good device the person would be "ok", as in the last case above, so "blocked"
  // and "gone" can only come from the directory status.
  StoreDevice(dir.ID, "G1", kYear);
  ASSERT_OK(store::SetPersonDirStatus(*db, dir.ID, "disabled"));
  EXPECT_EQ(PersonView(web_.admin, dir.ID)["status"], "blocked");
  ASSERT_OK(store::SetPersonDirStatus(*db, dir.ID, "gone"));
  EXPECT_EQ(PersonView(web_.admin, dir.ID)["status"], "gone");
  EXPECT_EQ(PersonView(web_.admin, dir.ID)["renamable"], false);
  // The viewer sees the list without the mail-account fields, the detail in full.
  EXPECT_EQ(PersonView(web_.admin, dir.ID)["upn"], "dir@example.org");
  json seen = PersonView(web_.viewer, dir.ID);
  EXPECT_EQ(seen["upn"], "");
  EXPECT_EQ(seen["eas_user"], "");
  EXPECT_EQ(seen["eas_domain"], "");
  json detail = json::parse(
      Call(web_.viewer, "GET", "/api/persons/" + std::to_string(dir.ID) + "/devices").body);
  EXPECT_EQ(detail["person"]["upn"], "dir@example.org");

  // The list is compressed as it is written: the same text as the plain answer.
  Reply plain = Call(web_.admin, "GET", "/api/persons");
  Reply gz = Call(web_.admin, "GET", "/api/persons", "", {"Accept-Encoding: gzip"});
  ASSERT_EQ(gz.status, 200);
  EXPECT_EQ(gz.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(gz.Header("Content-Type"), "application/json");
  // Exactly one Vary header: the compressed answer must not bring a second one along.
  EXPECT_EQ(gz.All("Vary").size(), 1u);
  // inflate is called once with Z_FINISH, so the buffer has to hold the whole text from the start.
  // 1 MiB is far more than these few persons need.
  std::string text(1 << 20, '\0');
  z_stream zs{};
  // 15 is the largest window; adding 16 makes zlib expect a gzip header and trailer instead of its
  // own format.
  inflateInit2(&zs, 15 + 16);
  zs.next_in = reinterpret_cast<Bytef*>(gz.body.data());
  zs.avail_in = static_cast<uInt>(gz.body.size());
  zs.next_out = reinterpret_cast<Bytef*>(text.data());
  zs.avail_out = static_cast<uInt>(text.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer to the bytes written; the zeros left behind them would make the comparison
  // fail.
  text.resize(zs.total_out);
  inflateEnd(&zs);
  EXPECT_EQ(text, plain.body);
  // The closing brackets and the newline show that the list was written to its end.
  EXPECT_TRUE(plain.body.ends_with("]}\n")) << plain.body;
}

TEST_F(PersonsEndpoints, HostsPauseResumeMoveReachHAProxy) {
  int64_t portal = AddPortal("portal.test", 8443);
  int64_t wiki = AddPortal("wiki.test", 8444);
  int64_t erika = NewPerson("Erika Muster", "erika@example.org");
  int64_t max = NewPerson("Max Muster");
  // A repeated ID, 0 and -1 do not make the request fail. The audit line counts the entries as
  // sent, so it says 4 although only one real host is among them.
  ASSERT_EQ(Admin("PUT", "/api/persons/" + std::to_string(erika) + "/hosts",
                  {{"host_ids", {portal, portal, 0, -1}}})
                .status,
            200);
  EXPECT_EQ(LastAudit(), "Person \"Erika Muster\": Zugriff auf 4 Host(s) gesetzt");
  ASSERT_EQ(
      Admin("PUT", "/api/persons/" + std::to_string(max) + "/hosts", {{"host_ids", {wiki}}}).status,
      200);
  std::string serial = Issue(erika, "Laptop");
  // Needed before the searches below: find("") returns 0 on any text, so an empty serial would
  // look as if it were listed.
  ASSERT_FALSE(serial.empty());
  EXPECT_NE(Serials(portal).find(serial), std::string::npos) << Serials(portal);
  EXPECT_EQ(Serials(wiki).find(serial), std::string::npos);

  std::string e = "/api/persons/" + std::to_string(erika);
  Reply paused = Admin("POST", e + "/pause");
  ASSERT_EQ(paused.status, 200) << paused.body;
  // The files are read right after the answer, without waiting, so the allowlist must be rewritten
  // before the request returns.
  EXPECT_EQ(json::parse(paused.body), json({{"ok", true}, {"paused", true}, {"devices", 1}}));
  EXPECT_EQ(LastAudit(), "Person \"Erika Muster\" pausiert (1 Gerät(e))");
  EXPECT_EQ(Serials(portal).find(serial), std::string::npos);
  // devices counts the ones this call changed, not the ones that are paused; a second pause finds
  // none left.
  EXPECT_EQ(json::parse(Admin("POST", e + "/pause").body)["devices"], 0);
  ASSERT_EQ(Admin("POST", e + "/resume").status, 200);
  EXPECT_NE(Serials(portal).find(serial), std::string::npos);

  // Moving gives exactly the target's hosts.
  auto devs = store::ListPersonDevices(*db, erika);
  ASSERT_TRUE(devs && devs->size() == 1);
  Reply moved = Admin("PUT", "/api/devices/" + std::to_string(devs->front().ID) + "/person",
                      {{"person_id", max}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(LastAudit(), "Gerät \"Laptop\" zu Person \"Max Muster\" verschoben");
  // The device loses the portal, which only Erika has, and gains the wiki from Max. Its own host
  // list is replaced, not extended.
  EXPECT_EQ(Serials(portal).find(serial), std::string::npos);
  EXPECT_NE(Serials(wiki).find(serial), std::string::npos);
  EXPECT_EQ(*store::ListDeviceHostIDs(*db, devs->front().ID), std::vector<int64_t>{wiki});

  // The move decides both deletions: Max now has the device and cannot be deleted, while Erika has
  // none left and can.
  Reply del = Admin("DELETE", "/api/persons/" + std::to_string(max));
  EXPECT_EQ(del.status, 409);
  EXPECT_EQ(del.body, "die Person hat noch 1 Gerät(e) — erst löschen oder verschieben\n");
  ASSERT_EQ(Admin("DELETE", e).status, 200);
  EXPECT_EQ(LastAudit(), "Person \"Erika Muster\" gelöscht");
}

TEST_F(PersonsEndpoints, RefusalsStoreNothing) {
  int64_t id = NewPerson("Anna", "anna@example.org");
  struct Case {
    std::string method, path, body;
    int status;
    std::string text;
  };
  std::string p = "/api/persons/" + std::to_string(id);
  // Twenty nines do not fit into 64 bits, whose signed maximum has 19 digits, and are answered
  // like the non-number x1. 424242 is well-formed but unknown, hence 404 instead of 400. A name of
  // blanks counts as empty, and a name of the wrong type as a bad request.
  std::vector<Case> cases = {
      {"PUT", "/api/persons/x1", "{}", 400, "Ungültige ID"},
      {"PUT", "/api/persons/99999999999999999999", "{}", 400, "Ungültige ID"},
      {"POST", "/api/persons", "{broken", 400, "Ungültige Anfrage"},
      {"POST", "/api/persons", R"({"display_name":"   "})", 400, "Ein Name ist nötig"},
      {"POST", "/api/persons", R"({"display_name":7})", 400, "Ungültige Anfrage"},
      {"PUT", p, R"({"display_name":""})", 400, "Ein Name ist nötig"},
      {"PUT", "/api/persons/424242", R"({"display_name":"x"})", 404, "Person nicht gefunden"},
      {"PUT", p + "/hosts", R"({"host_ids":"1"})", 400, "Ungültige Anfrage"},
      {"PUT", "/api/devices/424242/person", R"({"person_id":1})", 404, "Gerät nicht gefunden"},
  };
  auto before = store::ListPersons(*db);
  ASSERT_TRUE(before);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path + " " + tc.body);
    Reply r = Call(web_.admin, tc.method, tc.path, tc.body);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.text + "\n");
  }
  // Anna is the only person so far, so the count and her name together show that no refused
  // request created or renamed anyone.
  auto after = store::ListPersons(*db);
  ASSERT_EQ(after->size(), before->size());
  EXPECT_EQ(after->front().DisplayName, "Anna");
  EXPECT_EQ(Call(web_.viewer, "POST", "/api/persons", R"({"display_name":"V"})").status, 403);

  // A directory person keeps its name; other fields change, and the edit keeps the UPN.
  store::Person dir;
  dir.DisplayName = "Dora Directory";
  dir.Source = "ldap";
  dir.ExtID = "aa";
  dir.UPN = "dora@example.org";
  ASSERT_OK(store::CreatePerson(*db, dir));
  std::string d = "/api/persons/" + std::to_string(dir.ID);
  // Only a different name is refused. The next request sends the stored name along with a new mail
  // address and goes through, so an edit form can submit all its fields.
  Reply renamed = Admin("PUT", d, {{"display_name", "Neu"}});
  EXPECT_EQ(renamed.status, 409);
  Reply ok = Admin(
      "PUT", d,
      {{"display_name", "Dora Directory"}, {"mail", "d@example.org"}, {"upn", "dora@example.org"}});
  EXPECT_EQ(ok.status, 200) << ok.body;
  auto stored = store::GetPerson(*db, dir.ID);
  EXPECT_EQ((*stored)->Mail, "d@example.org");
  EXPECT_EQ((*stored)->UPN, "dora@example.org");
}

TEST_F(PersonsEndpoints, UsageByUTCDayAndTimeline) {
  int64_t id = NewPerson("Uwe Usage");
  StoreDevice(id, "0D01", 24h * 200);
  // Made in the store, because the endpoint refuses an empty name.
  store::Person nameless;
  ASSERT_OK(store::CreatePerson(*db, nameless));
  int64_t other = nameless.ID;
  auto now = clock::Now();
  // Usage is kept by serial, day and host. The amounts 3, 5 and 7 differ so that each sum shows
  // which days went into it.
  ASSERT_OK(store::AddDeviceCertUsage(*db, "0D01", store::UsageDay(now), "portal.test", 3, 300));
  // Yesterday 23:59 UTC counts in the week only; eight days ago only in the total.
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&t, &utc);
  utc.tm_hour = 0;
  utc.tm_min = 0;
  utc.tm_sec = 0;
  auto midnight = std::chrono::system_clock::from_time_t(timegm(&utc));
  ASSERT_OK(store::AddDeviceCertUsage(*db, "0D01", store::UsageDay(midnight - 1min), "portal.test",
                                      5, 500));
  ASSERT_OK(store::AddDeviceCertUsage(*db, "0D01", store::UsageDay(midnight - 24h * 7 - 1min),
                                      "portal.test", 7, 700));
  // An event for the timeline only; it does not add to the request sums, which stay at 15 in
  // total.
  ASSERT_OK(store::RecordDeviceCertEvent(*db, "0D01", "portal.test", "192.0.2.7", now - 1h));
  json persons = json::parse(Call(web_.viewer, "GET", "/api/monitoring/persons").body);
  json uwe;
  for (const auto& p : persons)
    if (p["id"] == id) uwe = p;
  ASSERT_FALSE(uwe.is_null()) << persons.dump();
  EXPECT_EQ(uwe["requests_today"], 3);
  // 3 + 5 for the week and 3 + 5 + 7 in total; the bytes of the week are 300 + 500.
  EXPECT_EQ(uwe["requests_week"], 8);
  EXPECT_EQ(uwe["requests_total"], 15);
  EXPECT_EQ(uwe["bytes_week"], 800);
  EXPECT_EQ(uwe["devices"].size(), 1u);
  json devices = json::parse(Call(web_.viewer, "GET", "/api/monitoring/devices").body);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["requests_total"], 15);

  std::string tl = "/api/monitoring/persons/" + std::to_string(id) + "/timeline";
  // Missing, unreadable and out-of-range values all give 30 days. 366 is not cut down to 365,
  // while 365 itself is accepted.
  for (std::string q : {"", "?days=0", "?days=366", "?days=x"}) {
    json j = json::parse(Call(web_.viewer, "GET", tl + q).body);
    EXPECT_EQ(j["days"], 30) << q;
  }
  json j = json::parse(Call(web_.viewer, "GET", tl + "?days=365").body);
  EXPECT_EQ(j["days"], 365);
  EXPECT_EQ(j["events"].size(), 1u);
  EXPECT_EQ(j["events"][0]["src_ip"], "192.0.2.7");
  // This row exists because NewPerson() created the person through the endpoint; a person put
  // straight into the store would have none.
  EXPECT_EQ(j["audit"][0]["detail"], "Person \"Uwe Usage\" angelegt");
  EXPECT_EQ(j["granularity"], "eine Zeile je Gerät und Minute");
  // A person without a name lists no audit rows at all.
  json empty = json::parse(
      Call(web_.viewer, "GET", "/api/monitoring/persons/" + std::to_string(other) + "/timeline")
          .body);
  EXPECT_TRUE(empty["audit"].empty());
  EXPECT_EQ(Call(web_.viewer, "GET", "/api/monitoring/persons/x/timeline").status, 400);
}

// The sighting tracker writes a device at most once a minute; what it still holds counts in
// both monitor lists and the timeline, because reading flushes it first.
TEST_F(PersonsEndpoints, HeldSightingsCountWhenRead) {
  monitor::DeviceSeenTracker seen(db.get());
  web_.srv->SetDeviceSeenTracker(&seen);
  int64_t id = NewPerson("Vera Live");
  // Stored in upper case but recorded in lower case below, so the tracker has to match serials
  // regardless of case.
  int64_t dev = StoreDevice(id, "0E0F1A2B3C4D", 24h * 200);
  auto now = clock::Now();
  seen.Record("0e0f1a2b3c4d", "192.0.2.8", "portal.test", 100, now - 30s);  // due at once
  seen.Record("0e0f1a2b3c4d", "192.0.2.9", "mail.test", 50, now - 10s);     // held back
  json devices = json::parse(Call(web_.viewer, "GET", "/api/monitoring/devices").body);
  json d;
  for (const auto& v : devices)
    if (v["id"] == dev) d = v;
  ASSERT_FALSE(d.is_null()) << devices.dump();
  // Both sightings count: 100 + 50 bytes, with address and host from the later one. Without the
  // flush it would be one request, 100 bytes and 192.0.2.8.
  EXPECT_EQ(d["requests_today"], 2);
  EXPECT_EQ(d["bytes_today"], 150);
  EXPECT_EQ(d["last_src_ip"], "192.0.2.9");
  EXPECT_EQ(d["last_host"], "mail.test");
  // Held again after that flush: the person monitor and the timeline flush too.
  seen.Record("0e0f1a2b3c4d", "192.0.2.10", "portal.test", 1, now - 5s);
  json vera = PersonUsage(id);
  EXPECT_EQ(vera["requests_today"], 3);
  EXPECT_EQ(vera["last_host"], "portal.test");
  // A fresh sighting for the timeline, since reading the person monitor has just flushed the one
  // before. Its address appears nowhere else, so finding it proves that the timeline flushes by
  // itself.
  seen.Record("0e0f1a2b3c4d", "192.0.2.11", "portal.test", 1, now - 1s);
  json tl = json::parse(
      Call(web_.viewer, "GET", "/api/monitoring/persons/" + std::to_string(id) + "/timeline").body);
  bool found = false;
  for (const auto& e : tl["events"]) found = found || e["src_ip"] == "192.0.2.11";
  EXPECT_TRUE(found) << tl["events"].dump();
  // The tracker is a local of this test and is gone before TearDown runs, so the server must let
  // go of the pointer first.
  web_.srv->SetDeviceSeenTracker(nullptr);
}

}  // namespace
}  // namespace dodive::api::testing
