// The bulk rollout against a real SMTP server (aiosmtpd) and a real HAProxy: queueing, one
// bundle mail per person with one live link per chosen family, the failure path with the SMTP
// server gone (certificates revoked and deleted, retried ten minutes later, failed after the
// fifth try), the refusals, the defaults and the mail preview.
#include <fmt/format.h>

#include "../../alert/smtp_peer.h"
#include "alert/mail.h"
#include "api/persons/persons.h"
#include "fixture.h"
#include "log/log.h"
#include "store/enrollments.h"
#include "store/mail_profiles.h"
#include "store/rollout.h"

namespace dodive::api::testing {
namespace {

using nlohmann::json;

class Rollout : public PersonsWeb {
 protected:
  void SetUp() override {
    PersonsWeb::SetUp();
    if (HasFatalFailure()) return;
    store::AdminAccess a;
    a.Hostname = "admin.example.test";
    ASSERT_OK(store::SaveAdminAccess(*db, a));
    portal_ = AddPortal();
  }
  int64_t Person(const std::string& name, const std::string& mail) {
    store::Person p;
    p.DisplayName = name;
    p.Mail = mail;
    EXPECT_TRUE(store::CreatePerson(*db, p));
    EXPECT_TRUE(store::SetPersonHosts(*db, p.ID, {portal_}));
    return p.ID;
  }
  Reply Queue(int64_t id, const json& body = nullptr) {
    return Admin("POST", "/api/persons/" + std::to_string(id) + "/rollout", body);
  }
  std::string State(int64_t person, int64_t* attempts = nullptr, bool* later = nullptr) {
    auto row = db->QueryRow(
        "SELECT state, attempts, run_after > ? FROM person_rollout_queue WHERE person_id = ? "
        "ORDER BY id DESC LIMIT 1",
        {clock::Now() + std::chrono::minutes(9), person});
    if (!row || !*row) return "";
    if (attempts) *attempts = (*row)->Int(1);
    if (later) *later = (*row)->Int(2) != 0;
    return (*row)->Text(0);
  }
  int64_t portal_ = 0;
};

TEST_F(Rollout, OneBundleMailPerPersonWithLiveLinks) {
  testutil::SmtpPeer peer(tmp / "box", {});
  ASSERT_GT(peer.port(), 0);
  ASSERT_OK(alert::SaveSMTP(
      *db, {.Host = "127.0.0.1", .Port = peer.port(), .From = "dodive@example.test"}));
  ASSERT_EQ(Admin("POST", "/api/rollout/settings",
                  {{"platforms", {"windows", "ios"}}, {"validity_days", 90}})
                .status,
            200);
  EXPECT_EQ(LastAudit(),
            "Rollout-Vorgaben gesetzt: 0 Host(s), Gültigkeit 90 Tage, Plattformen [ios windows], "
            "Zertifikatsvorschlag auf dem Mac false");
  int64_t anna = Person("Anna Alpha", "anna@example.test");
  int64_t ben = Person("Ben Beta", "ben@example.test");
  EXPECT_EQ(json::parse(Queue(anna).body)["queued"], 1);
  EXPECT_EQ(json::parse(Queue(anna).body)["queued"], 0);
  EXPECT_EQ(json::parse(Queue(ben, {{"lang", "EN"}}).body)["queued"], 1);
  EXPECT_EQ(LastAudit(), "Rollout für \"Ben Beta\" eingereiht (1 Profile, Mail auf EN)");
  EXPECT_EQ(json::parse(Admin("GET", "/api/rollout").body),
            json({{"queued", 2}, {"failed", 0}, {"per_minute", 12}}));

  for (int i = 0; i < 2; ++i) {
    auto step = rolloutStep(*web_.srv);
    EXPECT_TRUE(step.processed);
    EXPECT_TRUE(step.changed);
    EXPECT_EQ(step.err, "");
  }
  EXPECT_FALSE(rolloutStep(*web_.srv).processed);
  ASSERT_EQ(peer.Count(), 2);
  EXPECT_EQ(peer.Parsed(1)["subject"], "Ihre Zugänge einrichten");
  EXPECT_EQ(peer.Parsed(2)["subject"], "Set up your access");
  EXPECT_EQ(peer.Envelope(1)["rcpt_tos"], json({"anna@example.test"}));
  std::string text = peer.Parsed(1)["text"];
  std::regex link(R"(https://admin\.example\.test/enroll/([A-Za-z0-9_-]{43}))");
  std::vector<std::string> tokens;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), link); it != std::sregex_iterator();
       ++it)
    if (std::find(tokens.begin(), tokens.end(), (*it)[1]) == tokens.end())
      tokens.push_back((*it)[1]);
  ASSERT_EQ(tokens.size(), 2u) << text;
  for (const auto& t : tokens) {
    auto pkg = store::PeekDeviceEnrollment(*db, t);
    ASSERT_TRUE(pkg && *pkg) << t;
  }
  auto devices = store::ListPersonDevices(*db, anna);
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ(devices->at(0).Label.find("Anna Alpha – "), 0u);
  EXPECT_EQ(*store::ListDeviceHostIDs(*db, devices->at(0).ID), std::vector<int64_t>{portal_});
  EXPECT_EQ(State(anna), "done");
  EXPECT_EQ(json::parse(Admin("GET", "/api/rollout").body)["queued"], 0);
  // The serials reach HAProxy once the worker applies.
  ASSERT_OK(web_.srv->syncHAProxy());
  std::string serials =
      testutil::ReadFile(paths::Get().devicecerts_dir + "/" + std::to_string(portal_) + ".serials");
  EXPECT_NE(serials.find(devices->at(0).Serial), std::string::npos);
}

TEST_F(Rollout, MailFailureDiscardsCertificatesAndRetries) {
  int port = 0;
  {
    testutil::SmtpPeer peer(tmp / "gone", {});
    port = peer.port();
  }
  ASSERT_OK(
      alert::SaveSMTP(*db, {.Host = "127.0.0.1", .Port = port, .From = "dodive@example.test"}));
  int64_t carl = Person("Carl Gamma", "carl@example.test");
  ASSERT_EQ(Queue(carl).status, 200);
  for (int attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE(attempt);
    auto step = rolloutStep(*web_.srv);
    EXPECT_TRUE(step.processed);
    EXPECT_TRUE(step.changed);
    EXPECT_TRUE(store::ListPersonDevices(*db, carl)->empty());
    int64_t attempts = 0;
    bool later = false;
    std::string state = State(carl, &attempts, &later);
    EXPECT_EQ(attempts, attempt);
    if (attempt < 5) {
      EXPECT_EQ(state, "queued");
      EXPECT_TRUE(later);
      ASSERT_TRUE(db->Exec("UPDATE person_rollout_queue SET run_after = ? WHERE person_id = ?",
                           {clock::Now() - std::chrono::seconds(1), carl}));
    } else {
      EXPECT_EQ(state, "failed");
    }
  }
  auto row =
      db->QueryRow("SELECT last_error FROM person_rollout_queue WHERE person_id = ?", {carl});
  EXPECT_TRUE((*row)->Text(0).starts_with("Einrichtungsmail: ")) << (*row)->Text(0);
  EXPECT_EQ(json::parse(Admin("GET", "/api/rollout").body)["failed"], 1);
  // A failed item does not block queueing again.
  EXPECT_EQ(json::parse(Queue(carl).body)["queued"], 1);
}

// The server read the whole bundle mail and never answered: it may have reached the person.
// The certificates and packages stay (the links may be in use), the item fails at once and is
// not tried again, so no second mail with other links follows.
TEST_F(Rollout, UnconfirmedMailKeepsCertificatesAndIsNotRetried) {
  testutil::SmtpPeer peer(tmp / "silent", {"close-after-data"}, "smtp_faults.py");
  ASSERT_GT(peer.port(), 0);
  ASSERT_OK(alert::SaveSMTP(
      *db, {.Host = "127.0.0.1", .Port = peer.port(), .From = "dodive@example.test"}));
  ASSERT_EQ(Admin("POST", "/api/rollout/settings",
                  {{"platforms", {"android", "windows"}}, {"validity_days", 90}})
                .status,
            200);
  int64_t dora = Person("Dora Delta", "dora@example.test");
  ASSERT_EQ(Queue(dora).status, 200);
  auto step = rolloutStep(*web_.srv);
  EXPECT_TRUE(step.processed);
  EXPECT_TRUE(step.changed);  // the kept certificates still need HAProxy
  EXPECT_EQ(peer.Count(), 1);
  int64_t attempts = 0;
  EXPECT_EQ(State(dora, &attempts), "failed");
  EXPECT_EQ(attempts, 1);
  auto row =
      db->QueryRow("SELECT last_error FROM person_rollout_queue WHERE person_id = ?", {dora});
  EXPECT_TRUE((*row)->Text(0).starts_with("Einrichtungsmail: Zustellung ungewiss — "))
      << (*row)->Text(0);
  auto devices = store::ListPersonDevices(*db, dora);
  ASSERT_EQ(devices->size(), 2u);
  for (const auto& d : *devices) EXPECT_FALSE(d.Revoked()) << d.Label;
  // Every link of the mail the server read still opens a package.
  std::string text = peer.Parsed(1)["text"];
  std::regex link(R"(https://admin\.example\.test/enroll/([A-Za-z0-9_-]{43}))");
  int links = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), link); it != std::sregex_iterator();
       ++it, ++links) {
    auto pkg = store::PeekDeviceEnrollment(*db, (*it)[1].str());
    EXPECT_TRUE(pkg && *pkg) << (*it)[1];
  }
  EXPECT_GE(links, 2) << text;
  // Nothing more goes out for this item.
  EXPECT_FALSE(rolloutStep(*web_.srv).processed);
  EXPECT_EQ(peer.Count(), 1);
  EXPECT_EQ(json::parse(Admin("GET", "/api/rollout").body)["failed"], 1);
}

// Saved host ids are not checked; a host deleted since is dropped when the worker uses the
// list (with a warning), the device gets the rest, maybe none, and the run still succeeds.
TEST_F(Rollout, DeletedRolloutHostsAreDroppedAtUse) {
  testutil::SmtpPeer peer(tmp / "box", {});
  ASSERT_GT(peer.port(), 0);
  ASSERT_OK(alert::SaveSMTP(
      *db, {.Host = "127.0.0.1", .Port = peer.port(), .From = "dodive@example.test"}));
  int64_t shop = AddPortal("shop.test", 8444);
  int64_t gone = AddPortal("gone.test", 8445);
  struct Case {
    const char* name;
    std::vector<int64_t> ids;
    std::vector<int64_t> want;
  } cases[] = {
      {"one left", {shop, gone}, {shop}},
      {"none left", {gone}, {}},
  };
  ASSERT_OK(store::DeleteProxyHost(*db, gone));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Admin("POST", "/api/rollout/settings",
                    {{"platforms", {"windows"}}, {"host_ids", c.ids}, {"validity_days", 30}})
                  .status,
              200);
    int64_t id = Person("Host Case " + std::to_string(++n), "case@example.test");
    ASSERT_EQ(Queue(id).status, 200);
    log::Capture cap;
    auto step = rolloutStep(*web_.srv);
    EXPECT_EQ(step.err, "");
    EXPECT_EQ(State(id), "done");
    EXPECT_TRUE(cap.Contains("WARN: Rollout: Host " + std::to_string(gone) +
                             " aus den Rollout-Vorgaben gibt es nicht mehr — übergangen"))
        << cap.Text();
    auto devices = store::ListPersonDevices(*db, id);
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ(*store::ListDeviceHostIDs(*db, devices->at(0).ID), c.want);
  }
  EXPECT_EQ(peer.Count(), 2);
  ASSERT_OK(web_.srv->syncHAProxy());
}

// Thirty persons queued go out one per 5-second tick whatever serving one costs: twelve in the
// first minute, the rate the status reports, all thirty after 150 s. The ticker runs on a
// clock of the test's, moved by the waits and by 3 s per step.
TEST_F(Rollout, QueueGoesOutAtTheStatedRate) {
  using namespace std::chrono_literals;
  testutil::SmtpPeer peer(tmp / "box", {});
  ASSERT_GT(peer.port(), 0);
  ASSERT_OK(alert::SaveSMTP(
      *db, {.Host = "127.0.0.1", .Port = peer.port(), .From = "dodive@example.test"}));
  ASSERT_EQ(Admin("POST", "/api/rollout/settings", {{"platforms", {"windows"}}}).status, 200);
  std::vector<int64_t> persons;
  for (int i = 0; i < 30; ++i) {
    persons.push_back(Person(fmt::format("Person {:02}", i), fmt::format("p{}@example.test", i)));
    ASSERT_EQ(json::parse(Queue(persons.back()).body)["queued"], 1);
  }
  // A mail profile without a host cannot be applied: the warning names it.
  store::MailProfile office;
  office.PersonID = persons[0];
  office.Name = "Büro";
  office.Mail = "p0@example.test";
  ASSERT_OK(store::CreateMailProfile(*db, office));
  const int perMinute = json::parse(Admin("GET", "/api/rollout").body)["per_minute"];

  using Clock = RolloutApplier::Clock;
  const Clock::time_point t0 = Clock::now();
  Clock::time_point now = t0;
  std::vector<Clock::duration> sent;  // when each item went out, after t0
  bool idle = false;
  RolloutTicker ticker{[&] { return now; },
                       [&](Clock::time_point at) {
                         now = std::max(now, at);
                         return idle;
                       }};
  RolloutApplier applier([&] { return web_.srv->syncHAProxy(); });
  log::Capture cap;
  runRolloutLoop(
      ticker,
      [&] {
        auto step = rolloutStep(*web_.srv);
        EXPECT_EQ(step.err, "");
        if (step.processed)
          sent.push_back(now - t0);
        else
          idle = true;
        now += 3s;
        return step;
      },
      applier);
  ASSERT_EQ(sent.size(), 30u);
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], static_cast<int>(i + 1) * 5s) << i;
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](auto d) { return d <= 60s; }), perMinute);
  EXPECT_EQ(peer.Count(), 30);
  EXPECT_FALSE(applier.Dirty());
  EXPECT_TRUE(cap.Contains("WARN: Rollout: Mail-Profil \"Büro\" nicht anwendbar: ")) << cap.Text();
}

// The batched apply: at once when nothing was applied yet, then at most once a minute while
// items are processed, at once when the queue is idle; a failed apply is tried again.
TEST(RolloutApply, OncePerMinuteWhileBusyAndWhenIdle) {
  int calls = 0;
  bool fail = false;
  RolloutApplier a([&]() -> Status {
    ++calls;
    if (fail) return Err("reload refused");
    return Ok();
  });
  auto t0 = RolloutApplier::Clock::now();
  auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
  RolloutStep changed{true, true, ""}, unchanged{true, false, ""}, idle{false, false, ""};
  struct Tick {
    int at;
    RolloutStep step;
    int calls;  // applies so far
    bool dirty;
  } ticks[] = {
      {0, idle, 0, false},                       // nothing changed: nothing to apply
      {5, changed, 1, false},                    // first change: no earlier apply holds it back
      {25, changed, 1, true},                    // 20 s later: waits
      {30, idle, 2, false},                      // queue dry: forced
      {35, changed, 2, true},                    // within the minute of the apply at 30 s
      {85, unchanged, 2, true},                  // 55 s after it: still waits
      {90, unchanged, 3, false},                 // a minute after the last apply
      {100, {true, false, "kaputt"}, 3, false},  // a failed step with nothing changed
  };
  for (const auto& t : ticks) {
    SCOPED_TRACE(t.at);
    a.AfterStep(t.step, at(t.at));
    EXPECT_EQ(calls, t.calls);
    EXPECT_EQ(a.Dirty(), t.dirty);
  }
  // A failing apply keeps the flag; the next idle tick tries again.
  fail = true;
  a.AfterStep(changed, at(200));
  EXPECT_EQ(calls, 4);
  EXPECT_TRUE(a.Dirty());
  fail = false;
  a.AfterStep(idle, at(205));
  EXPECT_EQ(calls, 5);
  EXPECT_FALSE(a.Dirty());
  // Stopping applies what is left, forced.
  a.AfterStep(changed, at(210));
  EXPECT_EQ(calls, 5);
  a.Apply(true, at(211));
  EXPECT_EQ(calls, 6);
}

TEST_F(Rollout, RefusalsBacklogAndPreview) {
  int64_t nomail = Person("Nora Nomail", "");
  Reply r = Queue(nomail);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body,
            "Diese Person hat keine Mailadresse — die Einrichtung hätte keinen Empfänger\n");
  store::Person dir;
  dir.DisplayName = "Dieter Dir";
  dir.Mail = "dieter@example.test";
  dir.Source = "ldap";
  dir.ExtID = "ab";
  ASSERT_OK(store::CreatePerson(*db, dir));
  ASSERT_OK(store::SetPersonDirStatus(*db, dir.ID, "gone"));
  r = Queue(dir.ID);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "Diese Person ist im Verzeichnis gesperrt oder nicht mehr vorhanden\n");
  EXPECT_EQ(Queue(nomail, nullptr).status, 400);
  {
    // Without the administration host name the links would lead nowhere.
    ASSERT_OK(store::SaveAdminAccess(*db, store::AdminAccess{}));
    store::Person nobase;
    nobase.DisplayName = "Bea Base";
    nobase.Mail = "bea@example.test";
    EXPECT_EQ(rolloutOne(*web_.srv, nobase, store::RolloutItem{}).err,
              "kein Hostname für die Verwaltungsoberfläche hinterlegt — ohne ihn lässt sich kein "
              "Einrichtungslink erzeugen, den ein Gerät erreichen kann (Einstellungen → "
              "Allgemein)");
    store::AdminAccess a;
    a.Hostname = "admin.example.test";
    ASSERT_OK(store::SaveAdminAccess(*db, a));
  }
  EXPECT_EQ(Call(web_.admin, "POST", "/api/persons/x/rollout").status, 400);
  // The language body: a non-text lang, bad JSON or more than 1 KiB queue nothing.
  int64_t rita = Person("Rita Lang", "rita@example.test");
  std::string big = R"({"lang":"zh","pad":")" + std::string(2000, 'x') + R"("})";
  for (const std::string& body : {std::string(R"({"lang":5})"), std::string("{"), big}) {
    Reply q = Call(web_.admin, "POST", "/api/persons/" + std::to_string(rita) + "/rollout", body);
    EXPECT_EQ(q.status, 400) << body.substr(0, 20);
    EXPECT_EQ(q.body, "Ungültige Anfrage\n");
  }
  EXPECT_EQ(State(rita), "");
  EXPECT_EQ(
      json::parse(Call(web_.admin, "POST", "/api/persons/" + std::to_string(rita) + "/rollout",
                       R"({"lang":" ZH ","other":1})")
                      .body)["queued"],
      1);
  auto rita_lang =
      db->QueryRow("SELECT lang FROM person_rollout_queue WHERE person_id = ?", {rita});
  EXPECT_EQ((*rita_lang)->Text(0), "zh");

  Person("Paula Plain", "paula@example.test");
  Person("Quentin Quiet", "quentin@example.test");
  // Three active persons without devices (the one without mail counts), five families each.
  EXPECT_EQ(json::parse(Admin("GET", "/api/rollout/backlog").body),
            json({{"persons", 3}, {"profiles", 15}}));
  Reply b = Admin("POST", "/api/rollout/backlog");
  EXPECT_EQ(json::parse(b.body), json({{"queued", 2}, {"skipped", 1}}));

  struct Case {
    json body;
    std::string text;
  };
  for (const auto& c :
       std::vector<Case>{{{{"platforms", {"apple"}}}, "Bitte mindestens eine Plattform auswählen"},
                         {{{"platforms", {"ios"}}, {"validity_days", 1096}},
                          "Bitte 0 (10 Jahre) oder 1 bis 1095 Tage angeben"},
                         {{{"platforms", {"ios"}}, {"validity_days", -1}},
                          "Bitte 0 (10 Jahre) oder 1 bis 1095 Tage angeben"}}) {
    Reply s = Admin("POST", "/api/rollout/settings", c.body);
    EXPECT_EQ(s.status, 400);
    EXPECT_EQ(s.body, c.text + "\n");
  }
  ASSERT_EQ(Admin("POST", "/api/rollout/settings", {{"platforms", {"android"}}}).status, 200);
  json st = json::parse(Admin("GET", "/api/rollout/settings").body);
  EXPECT_EQ(st["host_ids"], nullptr);
  EXPECT_EQ(st["platforms"], json({"android"}));
  EXPECT_EQ(st["max_days"], 1095);

  Reply p = Call(web_.viewer, "GET", "/api/rollout/preview?platforms=windows,%20ios&lang=EN");
  ASSERT_EQ(p.status, 200);
  EXPECT_EQ(p.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(p.Header("Content-Security-Policy"),
            "default-src 'none'; img-src data:; style-src 'unsafe-inline'; frame-ancestors 'self'");
  EXPECT_EQ(p.body.find("cid:zerv-topo"), std::string::npos);
  EXPECT_NE(p.body.find("data:image/png;base64,"), std::string::npos);
  size_t iphone = p.body.find("iPhone"), windows = p.body.find("Windows");
  EXPECT_NE(iphone, std::string::npos);
  EXPECT_LT(iphone, windows);
  EXPECT_EQ(p.body.find("Android"), std::string::npos);
}

}  // namespace
}  // namespace dodive::api::testing
