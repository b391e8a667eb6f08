// The Fail2ban and IP-lists pages end to end: a signed-in administrator drives the real web
// object over HTTP; bans, the switch and the allowlist reach a real HAProxy on loopback
// (private network namespace), checked with requests from other loopback source addresses and
// "show acl" on its runtime socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include <sys/stat.h>
#include "api/account/account.h"
#include "api/client.h"
#include "api/middleware.h"
#include "api/pages.h"
#include "api/proxies/loopback.h"
#include "api/security/security.h"
#include "api/server.h"
#include "auth/auth.h"
#include "crowdsec/client.h"
#include "crowdsec/local_api.h"
#include "exec/exec.h"
#include "haproxy/switches.h"
#include "http/listener.h"
#include "monitor/ban_manager.h"
#include "paths/paths.h"
#include "store/bans.h"
#include "store/blocklist.h"
#include "store/proxy_hosts.h"
#include "store/settings.h"
#include "store/users.h"
#include "testutil/live_web.h"
#include "testutil/testutil.h"

namespace dodive::api::testing {
namespace {

using namespace std::chrono_literals;
using apitest::Reply;

// Fixture for the tests below. It owns the enforcer, the ban manager and the CrowdSec client and
// lends them to the web object by raw pointer. db, mgr_, peer_, web_ and tmp are inherited. The
// base class calls the three hooks around the life of the web object, so BeforeWeb must have built
// whatever WireWeb hands over.
class SecurityPages : public testutil::LiveWebTest {
 protected:
  // Order matters: the enforcer is built from the HAProxy manager, the ban manager from the
  // enforcer, and the reload hook from the ban manager. Enforcement is a process-wide switch, so
  // it is set to off here rather than taken from an earlier test.
  void BeforeWeb() override {
    haproxy::SetBanEnforce(false);
    enforcer_ = monitor::HAProxyBanEnforcer(*mgr_);
    bans_ = std::make_unique<monitor::BanManager>(*db, *enforcer_, std::vector<std::string>{});
    // The hook captures a plain pointer, not ownership. After bans_ is gone a reload would call
    // into freed memory, which is why AfterWeb clears the hook before it resets bans_.
    mgr_->SetReloadHook([b = bans_.get()] { b->ReapplyBans(); });
  }
  void WireWeb(api::Server& srv) override {
    srv.SetBanManager(bans_.get());
    srv.SetCrowdSec(&crowdsec_);
    // The first apply: no host yet, Fail2ban off.
    ASSERT_OK(srv.syncHAProxy());
  }
  void AfterWeb() override {
    // mgr_ can be null when the setup stopped early, hence the check. The switch goes back to on
    // at the end because it outlives this fixture and would leak into later tests of the same
    // process.
    if (mgr_) mgr_->SetReloadHook(nullptr);
    bans_.reset();
    haproxy::SetBanEnforce(true);
  }

  bool Listed(const std::string& ip) {
    auto r =
        haproxy::SendCommand(paths::Get().haproxy_socket, "show acl " + paths::Get().acl_banned);
    return r && r->find(" " + ip + "\n") != std::string::npos;
  }
  // Looks the address up among the active bans by exact text and returns a copy. A store error
  // gives nullopt just like a missing ban, so callers assert presence before they read fields
  // through the result.
  std::optional<store::BannedIP> BanOf(const std::string& ip) {
    auto all = store::ListActiveBans(*db);
    if (all) {
      for (const auto& b : *all)
        if (b.IP == ip) return b;
    }
    return std::nullopt;
  }
  // Flattens each row to "CIDR|Note", so one vector comparison checks the number of rows, their
  // order and both columns.
  std::vector<std::string> Allowlist() {
    std::vector<std::string> out;
    if (auto l = store::ListBanAllowlist(*db))
      for (const auto& e : *l) out.push_back(e.CIDR + "|" + e.Note);
    return out;
  }

  // Members are destroyed in reverse order of declaration: the enforcer stands before bans_ so
  // that it outlives the manager built on it.
  std::unique_ptr<monitor::BanEnforcer> enforcer_;
  std::unique_ptr<monitor::BanManager> bans_;
  crowdsec::Client crowdsec_;
};

TEST_F(SecurityPages, ManualBanSwitchAndAllowlistReachHAProxy) {
  TinyBackend be(9101, "shop");
  ASSERT_TRUE(be.ok());
  // Fail2ban off, no host yet: the ban is stored and in HAProxy's runtime ACL.
  Reply r = PostForm("/bans/add", "ip=127.0.0.2&reason=Scanner&minutes=60");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.Header("Location"), "/iplists?success=IP+gesperrt");
  EXPECT_TRUE(Listed("127.0.0.2"));
  // Only the start is compared, because the rest of the text holds the expiry time, which depends
  // on the clock.
  EXPECT_TRUE(LastAudit().starts_with("IP 127.0.0.2 manuell gesperrt (bis ")) << LastAudit();
  ServeShop(9101);
  // The address is in the ACL at this point, yet the request passes: being listed and being
  // refused are separate, and the switch decides the second.
  EXPECT_EQ(StatusOnceItIs("127.0.0.2", 200), 200) << "switched off: not enforced";

  r = PostForm("/api/bans/toggle", "enabled=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json({{"enabled", true}}));
  EXPECT_EQ(LastAudit(), "Fail2ban aktiviert");
  EXPECT_EQ(StatusOnceItIs("127.0.0.2", 403), 403);
  // The neighbour is asked after the 403 was seen, when the switched-on configuration already
  // answers. Its 200 shows that the rule hits the banned address and not all of loopback.
  EXPECT_EQ(testutil::StatusFrom("127.0.0.3"), 200);

  // The allowlist beats the ban (file and reload); removing the entry brings the 403 back.
  r = PostForm("/bans/allowlist/add", "cidr=127.0.0.2&note=B%C3%BCro");
  EXPECT_EQ(r.Header("Location"), "/iplists?success=Allowlist+aktualisiert");
  EXPECT_EQ(StatusOnceItIs("127.0.0.2", 200), 200);
  // Comparing the whole file shows two things: a single address is written without a prefix
  // length, and nothing else is in the allowlist.
  EXPECT_EQ(testutil::ReadFile(paths::Get().acl_whitelist), "127.0.0.2\n");
  r = PostForm("/bans/allowlist/remove", "cidr=127.0.0.2");
  EXPECT_EQ(r.Header("Location"), "/iplists?success=Allowlist+aktualisiert");
  EXPECT_EQ(StatusOnceItIs("127.0.0.2", 403), 403);

  for (const char* all : {"0.0.0.0/0", "::/0", "192.0.2.1/0"}) {
    r = PostForm("/bans/allowlist/add", std::string("cidr=") + QueryEscape(all));
    EXPECT_EQ(r.Header("Location"),
              "/iplists?error=" +
                  errMsgEscape("0.0.0.0/0 bzw. ::/0 ist nicht erlaubt (würde alle Sperren "
                               "aushebeln)"))
        << all;
  }
  EXPECT_TRUE(Allowlist().empty());

  // Lift and allow: the row holds the bare address and the detector never tracks it.
  r = PostForm("/bans/unban-whitelist", "ip=127.0.0.2");
  EXPECT_EQ(r.Header("Location"), "/iplists?success=IP+entsperrt+und+auf+Whitelist");
  // The form sends the address alone; the note is the handler's own text. The checks that follow
  // cover the other places a ban lives in: the store, the runtime ACL and the answer to a real
  // request.
  EXPECT_EQ(Allowlist(), std::vector<std::string>{"127.0.0.2|Entsperrt + auf Whitelist"});
  EXPECT_FALSE(BanOf("127.0.0.2"));
  EXPECT_FALSE(Listed("127.0.0.2"));
  EXPECT_EQ(StatusOnceItIs("127.0.0.2", 200), 200);

  // The pages show both lists; a viewer-free admin sees the switch on.
  Reply page = GetPage("/iplists");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Entsperrt + auf Whitelist"), std::string::npos);
  page = GetPage("/bans");
  EXPECT_NE(page.body.find(R"(data-on="1")"), std::string::npos);
}

// No host is served here, so bans are checked in the store and in the runtime ACL, not by
// requests. The last two parts break the database and then HAProxy on purpose; steps that need
// either of them intact belong above.
TEST_F(SecurityPages, EditsMoveBansAndAllowlistRowsWithoutLosingThem) {
  // "permanent" wins over the empty minutes, which are refused without it. With no reason given
  // the handler stores its default text.
  Reply r = PostForm("/bans/add", "ip=127.0.0.5&permanent=on&minutes=");
  EXPECT_EQ(r.Header("Location"), "/iplists?success=IP+gesperrt");
  ASSERT_TRUE(BanOf("127.0.0.5"));
  EXPECT_EQ(BanOf("127.0.0.5")->Reason, "Manuell gesperrt");
  EXPECT_FALSE(BanOf("127.0.0.5")->ExpiresAt);

  // Same address: re-stored with the new reason and expiry.
  r = PostForm("/bans/edit", "old_ip=127.0.0.5&ip=127.0.0.5&reason=neu&minutes=30");
  EXPECT_EQ(r.Header("Location"), "/iplists?success=Sperre+aktualisiert");
  EXPECT_TRUE(LastAudit().starts_with("Sperre 127.0.0.5 bearbeitet (bis ")) << LastAudit();
  EXPECT_EQ(BanOf("127.0.0.5")->Reason, "neu");
  EXPECT_TRUE(BanOf("127.0.0.5")->ExpiresAt);

  // Another address: the new ban is in force, the old one lifted.
  r = PostForm("/bans/edit", "old_ip=127.0.0.5&ip=127.0.0.6&reason=&permanent=true");
  EXPECT_EQ(r.Header("Location"), "/iplists?success=Sperre+aktualisiert");
  // An empty reason falls back to the default text here too; the "neu" of the earlier edit is not
  // carried over to the new address.
  EXPECT_EQ(LastAudit(), "Sperre 127.0.0.5 → 127.0.0.6 geändert (permanent): Manuell gesperrt");
  // A move has two ends in two places: the old address must be gone from the store and the ACL,
  // the new one present in both.
  EXPECT_FALSE(BanOf("127.0.0.5"));
  EXPECT_FALSE(Listed("127.0.0.5"));
  EXPECT_TRUE(BanOf("127.0.0.6"));
  EXPECT_TRUE(Listed("127.0.0.6"));

  r = PostForm("/bans/remove", "ip=127.0.0.6");
  EXPECT_EQ(r.Header("Location"), "/iplists?success=IP+entsperrt");
  EXPECT_EQ(LastAudit(), "IP 127.0.0.6 entsperrt");
  EXPECT_FALSE(BanOf("127.0.0.6"));
  EXPECT_FALSE(Listed("127.0.0.6"));

  // Allowlist edit: one transaction; a failed store keeps the old row.
  ASSERT_OK(store::AddBanAllowlist(*db, "192.0.2.0/24", "Büro"));
  r = PostForm("/bans/allowlist/edit", "old_cidr=192.0.2.0%2F24&cidr=192.0.2.0%2F25&note=kleiner");
  EXPECT_EQ(r.Header("Location"), "/iplists?success=Allowlist+aktualisiert");
  EXPECT_EQ(LastAudit(), "Allowlist-Eintrag 192.0.2.0/24 → 192.0.2.0/25 geändert");
  // Exactly one row is left, so the edit replaced the entry found by old_cidr and did not add a
  // second one beside it.
  EXPECT_EQ(Allowlist(), std::vector<std::string>{"192.0.2.0/25|kleiner"});
  // The trigger makes each insert into the table fail from here on. RAISE(FAIL) in SQLite neither
  // undoes earlier changes nor ends the transaction, so if the edit deletes the old row first,
  // only its own rollback can bring that row back.
  ASSERT_OK(
      db->Exec("CREATE TRIGGER refuse BEFORE INSERT ON ban_allowlist "
               "BEGIN SELECT RAISE(FAIL, 'disk full'); END"));
  r = PostForm("/bans/allowlist/edit", "old_cidr=192.0.2.0%2F25&cidr=192.0.2.7&note=x");
  EXPECT_TRUE(r.Header("Location").starts_with("/iplists?error=")) << r.Header("Location");
  EXPECT_EQ(Allowlist(), std::vector<std::string>{"192.0.2.0/25|kleiner"});

  // A new ban that cannot reach HAProxy leaves the old one in force.
  r = PostForm("/bans/add", "ip=127.0.0.6&permanent=on");
  ASSERT_TRUE(BanOf("127.0.0.6"));
  // With HAProxy stopped, putting the new address in force must fail. The edit therefore has to
  // ban the new address before it lifts the old one; the other way round, a failure would leave
  // neither in force. HAProxy is not started again, so this stays the last step.
  peer_->Stop();
  mgr_->ResetSocket();
  r = PostForm("/bans/edit", "old_ip=127.0.0.6&ip=127.0.0.7&permanent=on");
  EXPECT_TRUE(r.Header("Location").starts_with("/iplists?error=Sperre+fehlgeschlagen"))
      << r.Header("Location");
  EXPECT_TRUE(BanOf("127.0.0.6"));
  EXPECT_FALSE(BanOf("127.0.0.7"));
}

// Rows no form takes today (an old database, a backup restored under an earlier version) stay
// out of HAProxy's files and the detector, so every deploy and reload goes on; the list lifts
// such a ban by its exact text.
TEST_F(SecurityPages, StoredRowsNoFormTakesStayOutOfHAProxyAndCanBeLifted) {
  TinyBackend be(9101, "shop");
  ASSERT_TRUE(be.ok());
  ServeShop(9101);
  // Written straight through the store, because the forms refuse such text. Each list gets a row
  // that must be left out: a host name among the bans, and a host name and the all-covering
  // network in the allowlist.
  ASSERT_OK(store::AddBan(*db, "scanner.example", "alt", "manual", std::nullopt));
  ASSERT_OK(store::AddBan(*db, "127.0.0.2", "Scanner", "manual", std::nullopt));
  ASSERT_OK(store::AddBanAllowlist(*db, "0.0.0.0/0", "alt"));
  ASSERT_OK(store::AddBanAllowlist(*db, "scanner.example", "alt"));
  bans_->RefreshConfig();
  bans_->ReapplyBans();  // what the start does
  EXPECT_EQ(testutil::ReadFile(paths::Get().acl_banned), "127.0.0.2\n");
  EXPECT_FALSE(bans_->Allowed(monitor::NetAddr::Parse("192.0.2.9")))
      << "no stored row switches the detector off";

  Reply r = PostForm("/api/bans/toggle", "enabled=1");
  EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json({{"enabled", true}})) << r.body;
  r = PostForm("/bans/allowlist/add", "cidr=192.0.2.0%2F24&note=B%C3%BCro");
  EXPECT_EQ(r.Header("Location"), "/iplists?success=Allowlist+aktualisiert");
  // Adding one valid entry rewrites the file from the store. The two old rows are still stored at
  // this point, but just the new network reaches HAProxy.
  EXPECT_EQ(testutil::ReadFile(paths::Get().acl_whitelist), "192.0.2.0/24\n");
  EXPECT_EQ(StatusOnceItIs("127.0.0.2", 403), 403) << "no allowlist row exempts every address";
  EXPECT_EQ(testutil::StatusFrom("127.0.0.3"), 200);

  Reply page = GetPage("/iplists");
  // The lift form on the page carries the stored text unchanged; this is the value the next
  // request sends back to find the row.
  EXPECT_NE(page.body.find(R"(name="ip" value="scanner.example")"), std::string::npos);
  r = PostForm("/bans/remove", "ip=scanner.example");
  EXPECT_EQ(r.Header("Location"), "/iplists?success=IP+entsperrt");
  // Text that is not an address appears in quotes in the audit log, while a real address is
  // written without them.
  EXPECT_EQ(LastAudit(), "IP \"scanner.example\" entsperrt");
  EXPECT_FALSE(BanOf("scanner.example"));
  // Removing accepts the very value that adding refuses; otherwise an old all-covering row could
  // not be deleted from the page.
  r = PostForm("/bans/allowlist/remove", "cidr=0.0.0.0%2F0");
  EXPECT_EQ(r.Header("Location"), "/iplists?success=Allowlist+aktualisiert");
  // A value that is neither a stored row nor an address is still refused.
  r = PostForm("/bans/remove", "ip=other.example");
  EXPECT_EQ(r.Header("Location"), "/iplists?error=Ungueltige+IP-Adresse");
  EXPECT_EQ(StatusOnceItIs("127.0.0.2", 403), 403);
}

TEST_F(SecurityPages, RefusedInputChangesNothing) {
  // A known good starting point. The first four refused settings forms repeat these numbers and
  // change one field each, so the refusal comes from that field: threshold 0, window 3601,
  // duration 525601, ratio 101.
  ASSERT_OK(store::SaveBanSettings(*db, {true, 20, 60, 60, 60}));
  // The other rows cover a network where a single address is needed, an address with a zone,
  // minutes one above the limit or empty, broken UTF-8 (%FF%FE, and %C3 without its second byte)
  // and a lone "+", which a form decodes to a space.
  struct Case {
    const char* path;
    const char* form;
    const char* location;
  } cases[] = {
      {"/bans/settings",
       "ban_threshold=0&ban_window_seconds=60&ban_duration_minutes=60&ban_min_ratio=60",
       "/bans?error=Ungueltiger+Wert"},
      {"/bans/settings",
       "ban_threshold=20&ban_window_seconds=3601&ban_duration_minutes=60&ban_min_ratio=60",
       "/bans?error=Ungueltiger+Wert"},
      {"/bans/settings",
       "ban_threshold=20&ban_window_seconds=60&ban_duration_minutes=525601&ban_min_ratio=60",
       "/bans?error=Ungueltiger+Wert"},
      {"/bans/settings",
       "ban_threshold=20&ban_window_seconds=60&ban_duration_minutes=60&ban_min_ratio=101",
       "/bans?error=Ungueltiger+Wert"},
      {"/bans/settings", "ban_threshold=2x&ban_window_seconds=60&ban_duration_minutes=60",
       "/bans?error=Ungueltiger+Wert"},
      {"/bans/add", "ip=198.51.100.0%2F24&minutes=5", "/iplists?error=Ungueltige+IP-Adresse"},
      {"/bans/add", "ip=fe80::1%25eth0&minutes=5", "/iplists?error=Ungueltige+IP-Adresse"},
      {"/bans/add", "ip=198.51.100.7&minutes=5256001", "/iplists?error=Ungueltige+Dauer"},
      {"/bans/add", "ip=198.51.100.7&minutes=", "/iplists?error=Ungueltige+Dauer"},
      {"/bans/add", "ip=198.51.100.7&minutes=5&reason=%FF%FE",
       "/iplists?error=Text+ist+kein+g%C3%BCltiges+UTF-8"},
      {"/bans/remove", "ip=", "/iplists?error=Ungueltige+IP-Adresse"},
      {"/bans/unban-whitelist", "ip=nope", "/iplists?error=Ungueltige+IP-Adresse"},
      {"/bans/allowlist/add", "cidr=10.0.0.0%2F33", "/iplists?error=Ungueltige+IP%2FCIDR"},
      {"/bans/allowlist/add", "cidr=", "/iplists?error=Ungueltige+IP%2FCIDR"},
      {"/bans/allowlist/add", "cidr=10.0.0.1&note=%C3",
       "/iplists?error=Text+ist+kein+g%C3%BCltiges+UTF-8"},
      {"/bans/allowlist/remove", "cidr=+", "/iplists?error=Ungueltiger+Eintrag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.form);
    Reply r = PostForm(c.path, c.form);
    // A refusal is a 303 just like a success; only the Location tells them apart, so it is
    // compared in full, page and message.
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.Header("Location"), c.location);
  }
  auto s = store::GetBanSettings(*db);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Threshold, 20);
  EXPECT_EQ(s->WindowSeconds, 60);
  EXPECT_EQ(s->MinRatioPercent, 60);
  EXPECT_TRUE(s->Enabled);
  // Three of the refused forms named this address. It must still be free here, since the end of
  // the test bans it for real.
  EXPECT_FALSE(BanOf("198.51.100.7"));
  EXPECT_TRUE(Allowlist().empty());

  // A save keeps the switch (on here, then off); bounds are inclusive.
  Reply r = PostForm("/bans/settings",
                     "ban_threshold=+100000&ban_window_seconds=3600&ban_duration_minutes=525600"
                     "&ban_min_ratio=0");
  EXPECT_EQ(r.Header("Location"), "/bans?success=Einstellungen+gespeichert");
  // The "+" before 100000 is a space in a form body, which the number parser trims. The text says
  // "aktiviert" because the switch was on before; the settings form itself sends no switch.
  EXPECT_EQ(LastAudit(),
            "Fail2ban aktiviert (Schwelle 100000 / 3600s, min 0% fehlerhaft, Dauer 525600m)");
  EXPECT_TRUE(store::GetBanSettings(*db)->Enabled);
  EXPECT_EQ(bans_->Settings().Threshold, 100000) << "the detector sees the change at once";
  r = PostForm("/api/bans/toggle", "enabled=false");
  EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json({{"enabled", false}}));
  r = PostForm("/bans/settings",
               "ban_threshold=5&ban_window_seconds=1&ban_duration_minutes=1&ban_min_ratio=100");
  // The same save with the switch off must not turn it on again, neither in the stored settings
  // nor in the process-wide flag checked next.
  EXPECT_FALSE(store::GetBanSettings(*db)->Enabled);
  EXPECT_FALSE(haproxy::BanEnforceEnabled());

  // The longest minutes; a reason cut to 200 bytes at a character boundary.
  std::string reason(199, 'a');
  // "ü" takes two bytes in UTF-8, so the reason is 201 bytes long. A plain cut at 200 would keep
  // half of that character; cutting at the boundary drops it whole and leaves the 199 letters. The
  // 5256000 minutes sent with it are 3650 days.
  reason += "ü";
  r = PostForm("/bans/add", "ip=198.51.100.7&minutes=5256000&reason=" + QueryEscape(reason));
  EXPECT_EQ(r.Header("Location"), "/iplists?success=IP+gesperrt");
  ASSERT_TRUE(BanOf("198.51.100.7"));
  EXPECT_EQ(BanOf("198.51.100.7")->Reason, std::string(199, 'a'));
  EXPECT_EQ(GetPage("/iplists").status, 200);
}

TEST_F(SecurityPages, CrowdSecSwitchAndManualConnection) {
  TinyBackend be(9101, "shop");
  ASSERT_TRUE(be.ok());
  ServeShop(9101);
  crowdsec::LocalAPI lapi(tmp.str() + "/lapi");
  ASSERT_TRUE(lapi.Start());
  std::string key = lapi.Bouncer("dodi-ve");
  ASSERT_FALSE(key.empty());
  ASSERT_TRUE(lapi.Cscli({"decisions", "add", "--ip", "127.0.0.2", "--duration", "4h"}));

  // No key yet: the setup card is open and there is no way back to it; switching on is
  // refused and nothing is stored.
  Reply page = GetPage("/security/crowdsec");
  // The ">" directly after the id is the point of this check: a closed card has " hidden" in
  // between, as the check further down expects once a key is stored.
  EXPECT_NE(page.body.find("id=\"crowdsec-setup\">"), std::string::npos);
  EXPECT_EQ(page.body.find("Neu einrichten / auf Account umstellen"), std::string::npos);
  Reply r = PostForm("/api/crowdsec/toggle", "enabled=true");
  EXPECT_EQ(nlohmann::json::parse(r.body)["error"],
            "CrowdSec aktivieren benötigt einen Bouncer-API-Key (cscli bouncers add dodi-ve)");
  EXPECT_FALSE(store::GetCrowdSecSettings(*db)->Enabled);

  // Both forms carry a key, so it is the address that gets them refused: one has the wrong scheme,
  // the other a user and password before the host. The check after the loop shows that the key was
  // not stored on its own either.
  struct {
    const char* form;
    const char* error;
  } refused[] = {
      {"crowdsec_lapi_url=file%3A%2F%2F%2Fetc%2Fpasswd&crowdsec_api_key=k",
       "Die LAPI-Adresse muss mit http:// oder https:// beginnen"},
      {"crowdsec_lapi_url=http%3A%2F%2Fu%3Ap%40127.0.0.1%3A8090&crowdsec_api_key=k",
       "Die LAPI-Adresse darf keine Zugangsdaten enthalten"},
  };
  for (const auto& c : refused) {
    r = PostForm("/security/crowdsec", c.form);
    EXPECT_EQ(r.Header("Location"), "/security/crowdsec?error=" + errMsgEscape(c.error)) << c.form;
  }
  EXPECT_EQ(store::GetCrowdSecSettings(*db)->APIKey, "");

  r = PostForm("/security/crowdsec",
               "crowdsec_lapi_url=http%3A%2F%2F127.0.0.1%3A8090&crowdsec_api_key=" + key);
  EXPECT_EQ(r.Header("Location"), "/security/crowdsec?success=1");
  // Saving a connection does not switch CrowdSec on; that takes the separate toggle request that
  // follows.
  EXPECT_EQ(LastAudit(), "CrowdSec-Einstellungen gespeichert (enabled=false)");
  r = PostForm("/api/crowdsec/toggle", "enabled=true");
  EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json({{"enabled", true}}));
  EXPECT_EQ(LastAudit(), "CrowdSec aktiviert");
  EXPECT_EQ(StatusOnceItIs("127.0.0.2", 403), 403);
  EXPECT_EQ(testutil::StatusFrom("127.0.0.3"), 200);

  page = GetPage("/security/crowdsec");
  EXPECT_EQ(page.status, 200);
  // With a key the setup card waits behind its button.
  EXPECT_NE(page.body.find("id=\"crowdsec-setup\" hidden>"), std::string::npos);
  EXPECT_NE(page.body.find("Neu einrichten / auf Account umstellen"), std::string::npos);
  // A viewer reads the page without the setup card, the form or a working switch.
  Reply viewed = web_.GetAs(web_.viewer, "/security/crowdsec");
  EXPECT_EQ(viewed.status, 200);
  for (const char* hidden : {"id=\"crowdsec-setup\"", "action=\"/security/crowdsec\"",
                             "Neu einrichten / auf Account umstellen"})
    EXPECT_EQ(viewed.body.find(hidden), std::string::npos) << hidden;
  EXPECT_NE(viewed.body.find("data-readonly=\"1\""), std::string::npos);
  // "page" is still the administrator's copy, fetched before the viewer's. It shows the blocked
  // address and a placeholder where the key would be.
  EXPECT_NE(page.body.find("127.0.0.2"), std::string::npos);
  EXPECT_NE(page.body.find("(hinterlegt)"), std::string::npos);
  EXPECT_EQ(page.body.find(key), std::string::npos) << "the key is never shown";
  auto audit = store::ListActivity(*db, 50);
  ASSERT_TRUE(audit);
  for (const auto& a : *audit) EXPECT_EQ(a.Detail.find(key), std::string::npos);

  // A new address needs the key typed again; the same address keeps the stored one.
  r = PostForm("/security/crowdsec", "crowdsec_lapi_url=http%3A%2F%2F127.0.0.9%3A8090");
  // The form has no key field. If the stored key were kept for a new address, the next poll would
  // send it to a different server.
  EXPECT_EQ(r.Header("Location"),
            "/security/crowdsec?error=" +
                errMsgEscape("Für eine neue LAPI-Adresse bitte den Bouncer-Key erneut eingeben"));
  r = PostForm("/security/crowdsec", "crowdsec_lapi_url=HTTP%3A%2F%2F127.0.0.1%3A8090%2F");
  EXPECT_EQ(r.Header("Location"), "/security/crowdsec?success=1");
  EXPECT_EQ(store::GetCrowdSecSettings(*db)->APIKey, key);
  EXPECT_TRUE(store::GetCrowdSecSettings(*db)->Enabled) << "a save keeps the switch";

  r = PostForm("/api/crowdsec/toggle", "enabled=false");
  EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json({{"enabled", false}}));
  EXPECT_EQ(StatusOnceItIs("127.0.0.2", 200), 200);

  // A key the LAPI refuses: switching on keeps the ACL file as it was, a save writes it.
  r = PostForm("/security/crowdsec",
               "crowdsec_lapi_url=http%3A%2F%2F127.0.0.1%3A8090&crowdsec_api_key=refused");
  EXPECT_EQ(r.Header("Location"), "/security/crowdsec?success=1");
  const std::string acl = paths::Get().acl_crowdsec;
  // A marker no poll would produce. As long as it is there, nobody has rewritten the file. The
  // toggle still answers enabled=true although the poll fails, so the answer alone would not show
  // the difference.
  testutil::WriteFile(acl, "192.0.2.99\n");
  r = PostForm("/api/crowdsec/toggle", "enabled=true");
  EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json({{"enabled", true}}));
  EXPECT_EQ(testutil::ReadFile(acl), "192.0.2.99\n") << "no good poll, no new ACL file";
  r = PostForm("/security/crowdsec", "crowdsec_lapi_url=http%3A%2F%2F127.0.0.1%3A8090");
  EXPECT_EQ(r.Header("Location"), "/security/crowdsec?success=1");
  EXPECT_NE(testutil::ReadFile(acl), "192.0.2.99\n") << "a save writes the file after any poll";
  r = PostForm("/api/crowdsec/toggle", "enabled=false");
  EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json({{"enabled", false}}));
}

// Reads with the viewer's cookie throughout, because the overview is open to that role too. The
// test first pins the empty answer and then gives each layer one known entry.
TEST_F(SecurityPages, OverviewMergesTheLayersForEveryReader) {
  const std::string& viewer = web_.viewer.cookie;
  // A fresh system: empty lists, nothing on.
  Reply r = apitest::Get(web_.base + "/api/security/data", {viewer});
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = nlohmann::json::parse(r.body);
  // Compared with an empty array, not merely tested for being empty: a null here would fail, so a
  // reader of the data can loop over it without a check.
  EXPECT_EQ(j["blocks"], nlohmann::json::array());
  EXPECT_EQ(j["geo"], nlohmann::json::array());
  EXPECT_EQ(j["hosts"], nlohmann::json::array());
  EXPECT_EQ(j["status"]["crowdsec_on"], false);
  EXPECT_EQ(j["status"]["crowdsec_count"], 0);
  Reply page = apitest::Get(web_.base + "/security", {viewer});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Sicherheit — Übersicht"), std::string::npos);

  ServeShop(9101);
  crowdsec::LocalAPI lapi(tmp.str() + "/lapi");
  ASSERT_TRUE(lapi.Start());
  ASSERT_TRUE(lapi.Cscli({"decisions", "add", "--ip", "127.0.0.9", "--duration", "4h"}));
  // Uses the fixture's client directly, the same object the web server holds, and polls by hand.
  // The decision is then in the client's memory before the overview is requested.
  crowdsec_.SetConfig("http://127.0.0.1:8090", lapi.Bouncer("overview"));
  ASSERT_TRUE(crowdsec_.Poll());
  ASSERT_TRUE(store::AddBan(*db, "198.51.100.1", "zu viele 404", "auto", std::nullopt));
  // The ban row has no host. The event with the same address supplies it through TopHost, and the
  // overview joins the two, as the "host" check below shows.
  store::BanEvent ev;
  ev.IP = "198.51.100.1";
  ev.TopHost = "shop.test";
  ASSERT_TRUE(store::AddBanEvent(*db, ev));
  auto later = clock::Now() + std::chrono::hours(1);
  store::BlocklistHit h1{"203.0.113.5", "spamhaus", "shop.test", 1, true, later};
  store::BlocklistHit h2{
      "203.0.113.5", "spamhaus", "shop.test", 1, true, later + std::chrono::minutes(5)};
  // Both hits share address, feed and host, so they must become one line. The update that follows
  // puts them 61 and 62 minutes ahead for ids 1 and 2, which fixes their place before the ban made
  // just now.
  ASSERT_TRUE(store::InsertBlocklistHits(*db, {h1, h2}));
  // Recorded an hour from now (the store stamps the insert time): newer than the ban.
  ASSERT_TRUE(
      db->Exec("UPDATE blocklist_hits SET recorded_at = datetime('now', '+1 hour', '+' || id || ' "
               "minutes')"));
  ASSERT_TRUE(store::AddBlockedCountry(*db, "RU", "<b>x</b>"));

  j = nlohmann::json::parse(apitest::Get(web_.base + "/api/security/data", {viewer}).body);
  auto blocks = j["blocks"];
  // Four stored items give three lines: two hits merged, one ban, one CrowdSec decision.
  ASSERT_EQ(blocks.size(), 3u) << blocks.dump();
  // The later hit first (one line for both hits), then the ban, CrowdSec last.
  EXPECT_EQ(blocks[0]["layer"], "Blocklist");
  EXPECT_EQ(blocks[0]["reason"], "Feed-Treffer");
  EXPECT_EQ(blocks[0]["source"], "spamhaus");
  EXPECT_EQ(blocks[1]["layer"], "Fail2ban");
  EXPECT_EQ(blocks[1]["host"], "shop.test");
  // An empty "until" stands for a ban without expiry. CrowdSec's line has an empty "time" instead,
  // and it comes after the entries that have one.
  EXPECT_EQ(blocks[1]["until"], "");
  EXPECT_EQ(blocks[2]["layer"], "CrowdSec");
  EXPECT_EQ(blocks[2]["ip"], "127.0.0.9");
  EXPECT_EQ(blocks[2]["time"], "");
  EXPECT_EQ(blocks[2]["source"], "cscli");
  EXPECT_EQ(j["status"]["crowdsec_count"], 1);
  EXPECT_EQ(j["status"]["active_bans"], 1);
  EXPECT_EQ(j["status"]["geo_countries"], 1);
  EXPECT_EQ(j["hosts"], nlohmann::json::array({"shop.test"}));
  EXPECT_EQ(j["geo"][0]["code"], "RU");
  EXPECT_TRUE(std::regex_match(blocks[1]["time"].get<std::string>(),
                               std::regex(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d)")));
}

// The guided setup with stand-ins of sudo, systemctl and the setup tool (which leaves a key
// made by the real crowdsec's cscli, as the real tool does), against the real Local API and
// HAProxy.
class CrowdSecSetup : public SecurityPages {
 protected:
  // The base setup must come first, as it provides tmp and the paths used below. A failed ASSERT
  // there only leaves that function, so without the check this one would go on with a half-built
  // fixture.
  void SetUp() override {
    SecurityPages::SetUp();
    if (HasFatalFailure()) return;
    root_ = tmp.str();
    const auto& p = paths::Get();
    std::filesystem::create_directories(p.data_dir + "/cs-state");
    Script(root_ + "/bin/sudo",
           "[ \"$1\" = -n ] && shift\n"
           "if [ \"$1\" = systemctl ]; then shift; exec " +
               root_ + "/bin/systemctl \"$@\"; fi\nexec \"$@\"\n");
    // Logs its arguments first, so failing calls are recorded as well. Creating the file
    // systemctl.fail turns each later call into an error with a message on stderr; tests use that
    // as their switch.
    Script(root_ + "/bin/systemctl",
           "echo \"$*\" >> " + root_ +
               "/systemctl.argv\n"
               "[ -f " +
               root_ + "/systemctl.fail ] && { echo 'Access denied' >&2; exit 1; }\nexit 0\n");
    Script(p.tool_crowdsec, "[ \"$1\" = preflight ] && echo '{\"ok\":true}'\n");
    testutil::WriteFile(root_ + "/lib/systemd/system/dodi-ve-crowdsec-setup.service", "[Unit]\n");
    exec::SetBinary("sudo", root_ + "/bin/sudo");
    exec::SetBinary("systemctl", root_ + "/bin/systemctl");
    // Fixes the answer to "are we root?" to no, so the start goes through sudo even when the tests
    // themselves run as root. Like the two binaries it is process-wide, and TearDown takes it
    // back.
    exec::SetAssumeRoot(false);
  }
  void TearDown() override {
    exec::SetBinary("sudo", "");
    exec::SetBinary("systemctl", "");
    exec::SetAssumeRoot(std::nullopt);
    SecurityPages::TearDown();
  }
  static void Script(const std::string& path, const std::string& body) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testutil::WriteFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
  }
  // What the tool leaves behind after a run.
  void ToolFinished(const std::string& key) {
    const std::string d = paths::Get().data_dir + "/cs-state";
    // The key ends with a newline, as a tool would write it, while the test later expects the
    // stored key without one: the reader has to trim it. Called with an empty key, the file holds
    // just the newline.
    testutil::WriteFile(d + "/bouncer-key", key + "\n");
    testutil::WriteFile(d + "/setup.log", "installiert\nbouncer angelegt\n");
    testutil::WriteFile(d + "/setup-state.json", R"({"phase":"done","message":"fertig"})");
  }
  // Not a mere read: the first status request that finds a finished run also stores the key and
  // switches CrowdSec on. Where a test calls this is therefore part of what it checks.
  nlohmann::json Status() {
    Reply r = GetPage("/api/crowdsec/setup/status");
    EXPECT_EQ(r.status, 200) << r.body;
    return nlohmann::json::parse(r.body);
  }
  std::string root_;
};

TEST_F(CrowdSecSetup, RunProgressAndApplyOnce) {
  TinyBackend be(9101, "shop");
  ASSERT_TRUE(be.ok());
  ServeShop(9101);
  crowdsec::LocalAPI lapi(tmp.str() + "/lapi");
  ASSERT_TRUE(lapi.Start());
  ASSERT_TRUE(lapi.Cscli({"decisions", "add", "--ip", "127.0.0.2", "--duration", "4h"}));

  EXPECT_EQ(Status(), nlohmann::json::parse(R"({"phase":"idle","message":"","log":""})"));
  // In a form body "ab+cd" arrives as "ab cd" and "ab%2Fcd" as "ab/cd". Dot, dash and underscore
  // are accepted, as the account run further down shows with abc.DEF-12_3.
  struct {
    const char* form;
    long status;
    const char* error;
  } refused[] = {
      {"mode=cloud", 400, "Ungültiger Modus"},
      {"mode=account&token=ab+cd", 400,
       "Account-Modus benötigt ein gültiges Enrollment-Token (alphanumerisch)."},
      {"mode=account&token=ab%2Fcd", 400,
       "Account-Modus benötigt ein gültiges Enrollment-Token (alphanumerisch)."},
  };
  for (const auto& c : refused) {
    Reply r = PostForm("/security/crowdsec/setup", c.form);
    EXPECT_EQ(r.status, c.status) << c.form;
    EXPECT_EQ(nlohmann::json::parse(r.body)["error"], c.error) << c.form;
  }
  EXPECT_FALSE(std::filesystem::exists(paths::Get().data_dir + "/crowdsec-setup-request.json"));

  Reply r = PostForm("/security/crowdsec/setup", "mode=local&token=ignored");
  ASSERT_EQ(r.status, 200) << r.body;
  // Local mode has no use for a token, so the one sent is dropped and not written to disk.
  EXPECT_EQ(testutil::ReadFile(paths::Get().data_dir + "/crowdsec-setup-request.json"),
            R"({"mode":"local","token":""})");
  EXPECT_EQ(testutil::ReadFile(paths::Get().data_dir + "/crowdsec-setup-mode"), "local");
  // One line in the log means one start, and that the refused forms above never got as far as
  // systemctl. With --no-block the call returns without waiting for the setup to end.
  EXPECT_EQ(testutil::ReadFile(root_ + "/systemctl.argv"),
            "start --no-block dodi-ve-crowdsec-setup.service\n");
  EXPECT_EQ(LastAudit(), "CrowdSec-Setup gestartet (mode=local)");

  // An empty key file: nothing applied.
  ToolFinished("");
  auto st = Status();
  EXPECT_EQ(st["applyError"], "leerer Bouncer-Key");
  EXPECT_FALSE(store::GetCrowdSecSettings(*db)->Enabled);

  std::string key = lapi.Bouncer("dodi-ve-setup");
  // The failed attempt with the empty key did not use up the run: once a key is there, the next
  // status request applies it.
  ToolFinished(key);
  st = Status();
  EXPECT_EQ(st["phase"], "done");
  EXPECT_EQ(st["applied"], true) << st.dump();
  EXPECT_EQ(st["log"], "installiert\nbouncer angelegt\n");
  auto c = *store::GetCrowdSecSettings(*db);
  EXPECT_TRUE(c.Enabled);
  EXPECT_EQ(c.APIKey, key);
  EXPECT_EQ(c.Mode, "local");
  // Nobody sent this address or the mode in the status request. The address is filled in by the
  // server, the mode was remembered when the run was started.
  EXPECT_EQ(c.LAPIURL, "http://127.0.0.1:8090");
  EXPECT_EQ(StatusOnceItIs("127.0.0.2", 403), 403);
  EXPECT_EQ(st.dump().find(key), std::string::npos);

  // Switched off later: further progress requests do not switch it on again.
  r = PostForm("/api/crowdsec/toggle", "enabled=false");
  EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json({{"enabled", false}}));
  EXPECT_EQ(Status()["applied"], true);
  EXPECT_FALSE(store::GetCrowdSecSettings(*db)->Enabled);
  EXPECT_EQ(StatusOnceItIs("127.0.0.2", 200), 200);

  // A new run: the earlier "done" is not this run's result.
  r = PostForm("/security/crowdsec/setup", "mode=account&token=abc.DEF-12_3");
  ASSERT_EQ(r.status, 200) << r.body;
  // The state file still said "done" from the earlier run when this one started. Taking it over
  // would apply the old key under the new mode.
  EXPECT_EQ(Status()["phase"], "idle");
  EXPECT_EQ(testutil::ReadFile(paths::Get().data_dir + "/crowdsec-setup-mode"), "account");

  // Viewers get neither progress nor the preflight; sudo refusing the start is a failure.
  const std::string& viewer = web_.viewer.cookie;
  EXPECT_EQ(apitest::Get(web_.base + "/api/crowdsec/setup/status", {viewer}).status, 403);
  EXPECT_EQ(apitest::Get(web_.base + "/api/crowdsec/preflight", {viewer}).status, 403);
  EXPECT_EQ(nlohmann::json::parse(GetPage("/api/crowdsec/preflight").body),
            nlohmann::json::parse(R"({"available":true,"probe":{"ok":true}})"));
  testutil::WriteFile(root_ + "/systemctl.fail", "");
  r = PostForm("/security/crowdsec/setup", "mode=local");
  EXPECT_EQ(r.status, 500);
  // Only the start is compared, since the rest is the reason given by the failed command. The
  // status is 500 here, against 400 for input the form refuses.
  EXPECT_EQ(nlohmann::json::parse(r.body)["error"].get<std::string>().rfind(
                "Setup konnte nicht gestartet werden: ", 0),
            0u);

  // In a container the setup is refused even with tool and unit in place.
  testutil::WriteFile(paths::Get().dockerenv, "");
  r = PostForm("/security/crowdsec/setup", "mode=local");
  // systemctl.fail is still in place, and yet the answer is 400 and not 500: the container check
  // comes before any attempt to start the unit.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(nlohmann::json::parse(r.body)["error"],
            "Hintergrund-Setup ist in Docker nicht verfügbar — CrowdSec bitte manuell einrichten "
            "(Erweitert).");
  EXPECT_EQ(nlohmann::json::parse(GetPage("/api/crowdsec/preflight").body)["available"], false);
}

TEST(BanForms, ParseBoundedIntAndCIDRs) {
  // Spaces around the number and a leading plus are accepted, and both bounds count as inside.
  // Anything else gives nullopt and not a clamped value: "10" is above the maximum of 9, and the
  // twenty nines don't fit in 64 bits.
  struct {
    const char* text;
    int64_t min, max;
    std::optional<int64_t> want;
  } ints[] = {{" 42 ", 1, 100, 42},
              {"+7", 1, 10, 7},
              {"-1", -5, 5, -1},
              {"", 0, 9, std::nullopt},
              {"1.5", 0, 9, std::nullopt},
              {"10", 0, 9, std::nullopt},
              {"99999999999999999999", 0, 9, std::nullopt},
              {"0x1", 0, 9, std::nullopt}};
  for (const auto& c : ints) EXPECT_EQ(parseBoundedInt(c.text, c.min, c.max), c.want) << c.text;
  for (const char* ok : {"192.0.2.1", "192.0.2.0/24", "10.0.0.5/8", "2001:db8::/32", "::1"})
    EXPECT_EQ(validateBanCIDR(ok), std::nullopt) << ok;
  for (const char* bad : {"", "x", "192.0.2.1/", "192.0.2.1/33", "fe80::1%eth0", "1.2.3"})
    EXPECT_EQ(validateBanCIDR(bad), "Ungueltige IP/CIDR") << bad;
  for (const char* all : {"0.0.0.0/0", " ::/0 ", "::ffff:10.0.0.0/96"}) {
    EXPECT_EQ(validateBanCIDR(all),
              "0.0.0.0/0 bzw. ::/0 ist nicht erlaubt (würde alle Sperren aushebeln)")
        << all;
  }
  EXPECT_EQ(validateBanCIDR("::ffff:10.0.0.0/104"), std::nullopt);
}

}  // namespace
}  // namespace dodive::api::testing
