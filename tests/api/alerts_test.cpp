// The notifications page's handlers against a real database and a real SMTP server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../alert/smtp_peer.h"
#include "alert/evaluator.h"
#include "alert/mail.h"
#include "api/server.h"
#include "api/system/alerts.h"
#include "auth/auth.h"
#include "paths/paths.h"
#include "secret/box.h"
#include "server_fixture.h"
#include "store/alerts.h"
#include "store/settings.h"

using namespace dodive;
using namespace dodive::api;
using ::testing::HasSubstr;

namespace {

// Drives the page's handlers as plain functions: Post builds the request, fills in the context a
// handler reads (user, session, audit record) and calls the handler it is given, with no routing
// in between. The tests then judge the returned redirect or body and read the database back
// through the store and alert functions. Within one test the database carries over from step to
// step, so the posts depend on their order. lastAudit holds the detail of the latest Post alone
// and has to be checked before the next one.
class AlertsPageTest : public apitest::ServerTest {
 protected:
  void SetUp() override {
    apitest::ServerTest::SetUp();
    // A fixed key gives the same box in every run. It is set before any test posts a password that
    // is later loaded back.
    std::array<uint8_t, secret::kKeySize> key{};
    key.fill(3);
    db_->SetSecret(secret::Box::FromKey(key));
    admin = AddUser("admin", "admin");
  }
  // The path only fills the request and does not select the handler, so path and `h` have to be
  // kept matching by hand at each call.
  Response Post(const std::string& path, const std::string& form,
                void (*h)(Server&, Request&, Response&)) {
    Request r;
    r.method = "POST";
    r.path = path;
    r.target = path;
    r.remoteAddr = "127.0.0.1:5555";
    r.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    r.body.SetMemory(form);
    r.ctx.user = admin;
    auto s = auth::CreateSession(*db_, admin->ID, "127.0.0.1", "test");
    r.ctx.session = std::make_shared<store::Session>(*s);
    // The handler reports its audit text through this shared record, so it must exist before `h`
    // runs; it is read back right after.
    r.ctx.audit = std::make_shared<AuditInfo>();
    Response w;
    h(*srv, r, w);
    lastAudit = r.ctx.audit->detail;
    return w;
  }
  // Returns a snapshot: changing an element reaches the database only through UpdateAlertChannel.
  std::vector<store::AlertChannel> Channels() {
    auto c = store::ListAlertChannels(*db_);
    EXPECT_TRUE(c);
    return *c;
  }
  std::shared_ptr<store::User> admin;
  std::string lastAudit;
};

TEST_F(AlertsPageTest, RulesForm) {
  // Valid thresholds shared by every case, so a refusal can only come from the fields a case
  // appends.
  const std::string all =
      "cert_expiry_days=14&cpu_threshold=90&ram_threshold=90&disk_threshold=90"
      "&handshake_threshold=600";
  // The cases run in order on one database. The second and third are refused (3601 seconds, empty
  // seconds), so they expect the first case's 0, 0, true, true: neither the cooldown of 5 nor the
  // missing cpu_enabled may be stored from a refused form. The last case shows that "yes" and
  // "TRUE" count as off, while "true" and "1" in the first count as on.
  struct {
    std::string form, location;
    int sustain, cooldown;
    bool backend, cpu;
  } cases[] = {
      {all + "&sustain_seconds=0&cooldown_minutes=0&backend_down_enabled=true&cpu_enabled=1",
       "/settings/alerts?success=Regeln+gespeichert", 0, 0, true, true},
      {all + "&sustain_seconds=3601&cooldown_minutes=5&backend_down_enabled=on",
       "/settings/alerts?error=Ungueltiger+Wert", 0, 0, true, true},
      {all + "&sustain_seconds=&cooldown_minutes=5", "/settings/alerts?error=Ungueltiger+Wert", 0,
       0, true, true},
      {all + "&sustain_seconds=45&cooldown_minutes=7&backend_down_enabled=yes&cpu_enabled=TRUE",
       "/settings/alerts?success=Regeln+gespeichert", 45, 7, false, false},
  };
  for (const auto& c : cases) {
    Response w = Post("/settings/alerts/rules", c.form, handleAlertRulesSave);
    // Success and refusal both redirect with 303; only the query in Location tells them apart.
    EXPECT_EQ(w.status, 303);
    EXPECT_EQ(w.headers.Get("Location"), c.location) << c.form;
    auto s = store::GetAlertRuleSettings(*db_);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->SustainSeconds, c.sustain) << c.form;
    EXPECT_EQ(s->CooldownMinutes, c.cooldown);
    EXPECT_EQ(s->BackendDownEnabled, c.backend);
    EXPECT_EQ(s->CPUEnabled, c.cpu);
  }
}

TEST_F(AlertsPageTest, SMTPFormKeepsOneRecipientChannel) {
  const std::string base = "host=mail.example.test&from=alarm%40example.test&username=u";
  // A port that is not a number is no error: "abc" is stored as 587, as the audit text and the
  // loaded configuration show.
  Response w = Post("/settings/alerts/smtp", base + "&port=abc&password=geheim&to=a%40x.test",
                    handleSMTPSave);
  EXPECT_EQ(w.headers.Get("Location"), "/settings/alerts?success=SMTP-Server+gespeichert");
  EXPECT_EQ(lastAudit,
            "SMTP-Server gespeichert (mail.example.test:587, Absender alarm@example.test, Alarme "
            "an \"a@x.test\")");
  auto [cfg, ok] = alert::LoadSMTP(*db_);
  ASSERT_TRUE(ok);
  EXPECT_EQ(cfg.Port, 587);
  EXPECT_EQ(cfg.Password, "geheim");
  auto ch = Channels();
  ASSERT_EQ(ch.size(), 1u);
  EXPECT_EQ(ch[0].Name, "E-Mail (Alarme)");
  EXPECT_EQ(ch[0].Type, "email");
  // The channel carries just the recipient. Its host stays empty because the server is kept once,
  // in the central setting.
  auto only = alert::DecodeEmailConfig(ch[0].Config);
  EXPECT_EQ(only.To, "a@x.test");
  EXPECT_EQ(only.Host, "");
  // Disabled meanwhile: saving again with a new recipient updates and enables the same row,
  // and an empty password keeps the stored one.
  ch[0].Enabled = false;
  ASSERT_TRUE(store::UpdateAlertChannel(*db_, ch[0]));
  w = Post("/settings/alerts/smtp", base + "&port=0&password=&to=b%40x.test&return_to=/setup",
           handleSMTPSave);
  EXPECT_EQ(w.headers.Get("Location"), "/setup?success=SMTP-Server+gespeichert");
  auto ch2 = Channels();
  ASSERT_EQ(ch2.size(), 1u);
  EXPECT_EQ(ch2[0].ID, ch[0].ID);
  EXPECT_TRUE(ch2[0].Enabled);
  EXPECT_EQ(alert::DecodeEmailConfig(ch2[0].Config).To, "b@x.test");
  EXPECT_EQ(alert::LoadSMTP(*db_).first.Password, "geheim");

  // Refusals store nothing.
  auto stored = store::GetSetting(*db_, "smtp_server");
  // Each form breaks one rule. The twenty-digit port exceeds 64 bits and must be reported as out
  // of range, not fall back to 587 like "abc". %0D%0A and %0A decode to line breaks, which could
  // otherwise smuggle further lines such as RSET into the SMTP dialogue or the mail header.
  struct {
    std::string form, error;
  } bad[] = {
      {"host=&from=a%40x.test", "Host+und+Absender+werden+gebraucht"},
      {base + "&port=70000", "Port+muss+zwischen+1+und+65535+liegen"},
      {base + "&port=-1", "Port+muss+zwischen+1+und+65535+liegen"},
      {base + "&port=99999999999999999999", "Port+muss+zwischen+1+und+65535+liegen"},
      {"host=mail.example.test%0D%0ARSET&from=a%40x.test", "Server%3A+Zeilenumbruch"},
      {base + "&to=a%40x.test%0D%0ARCPT+TO%3A%3Cz%40x.test%3E", "Empf%C3%A4nger%3A+Zeilenumbruch"},
      {"host=h&from=a%40x.test%0Ab", "Absender%3A+Zeilenumbruch"},
  };
  for (const auto& b : bad) {
    w = Post("/settings/alerts/smtp", b.form, handleSMTPSave);
    EXPECT_THAT(w.headers.Get("Location"), HasSubstr("?error=" + b.error)) << b.form;
    EXPECT_EQ(*store::GetSetting(*db_, "smtp_server"), *stored);
  }
  // An empty recipient list removes the channel; the test alert then names the missing
  // recipient; removing the server clears the setting.
  w = Post("/settings/alerts/smtp", base + "&to=", handleSMTPSave);
  EXPECT_TRUE(Channels().empty());
  // The server keeps a pointer to this local evaluator, so it is cleared again before the test
  // ends; without one the test alert answers 503.
  alert::Evaluator ev(*db_, {});
  srv->SetAlertEvaluator(&ev);
  w = Post("/settings/alerts/test", "", handleAlertTest);
  EXPECT_EQ(w.status, 200);
  // A failed test alert still has status 200; the failure is in the JSON body.
  EXPECT_EQ(w.body,
            "{\"error\":\"Kein Empfänger eingetragen — oben unter „Alarme an“ eine Adresse "
            "angeben.\",\"ok\":false}\n");
  // Puts a recipient channel back, so that the delete has both a channel and a server to remove.
  w = Post("/settings/alerts/smtp", base + "&to=c%40x.test", handleSMTPSave);
  w = Post("/settings/alerts/smtp/delete", "", handleSMTPDelete);
  EXPECT_EQ(w.headers.Get("Location"), "/settings/alerts?success=SMTP-Server+entfernt");
  EXPECT_TRUE(Channels().empty());
  EXPECT_FALSE(alert::LoadSMTP(*db_).second);
  srv->SetAlertEvaluator(nullptr);
  w = Post("/settings/alerts/test", "", handleAlertTest);
  EXPECT_EQ(w.status, 503);
}

TEST_F(AlertsPageTest, TestMailAndTestAlertOverARealServer) {
  testutil::TestCA ca(tmp.str());
  ASSERT_TRUE(ca.ok);
  // The CA bundle is pointed at the test's own authority before any mail is sent, so the peer's
  // certificate can be verified.
  auto p = paths::Paths::UnderRoot(tmp.str());
  p.ca_bundle = ca.ca;
  paths::Set(p);
  testutil::SmtpPeer peer(tmp / "box", {"--starttls", ca.cert, ca.key, "--auth", "u:pw"});
  ASSERT_GT(peer.port(), 0);

  // The address is valid and no server is stored yet, so the error must be about the server.
  Response w = Post("/settings/alerts/smtp/test", "to=ops%40example.test", handleSMTPTest);
  EXPECT_EQ(w.headers.Get("Location"), "/settings/alerts?error=Erst+den+SMTP-Server+speichern");
  std::string form = "host=localhost&port=" + std::to_string(peer.port()) +
                     "&from=alarm%40example.test&username=u&password=pw&use_starttls=on"
                     "&to=ops%40example.test";
  w = Post("/settings/alerts/smtp", form, handleSMTPSave);
  ASSERT_THAT(w.headers.Get("Location"), HasSubstr("success"));
  w = Post("/settings/alerts/smtp/test", "to=nobody", handleSMTPTest);
  EXPECT_EQ(w.headers.Get("Location"),
            "/settings/alerts?error=Empf%C3%A4nger%3A+keine+g%C3%BCltige+E-Mail-Adresse");
  // An address with a display name is accepted, and the redirect names the bare address.
  w = Post("/settings/alerts/smtp/test", "to=Ops+%3Cops%40example.test%3E", handleSMTPTest);
  EXPECT_EQ(w.headers.Get("Location"),
            "/settings/alerts?success=Testmail+an+ops%40example.test+verschickt");
  // Exactly one mail: the two refused attempts above delivered nothing.
  ASSERT_EQ(peer.Count(), 1);
  auto m = peer.Parsed(1);
  EXPECT_EQ(m["subject"], "DODI-VE: Testmail");
  EXPECT_EQ(m["type"], "multipart/related");
  EXPECT_EQ(m["type_param"], "multipart/alternative");
  // rfind with position 0 tests for a prefix, since the port that follows changes from run to run.
  EXPECT_EQ(
      m["text"].get<std::string>().rfind("Der Mailversand funktioniert.\n\nServer: localhost:", 0),
      0u);
  EXPECT_THAT(m["html"].get<std::string>(), HasSubstr("cid:zerv-topo"));
  // The Content-ID header has angle brackets, the cid: link in the HTML does not; the names must
  // otherwise match for the image to show.
  EXPECT_EQ(m["inline"][0]["cid"], "<zerv-topo>");
  EXPECT_EQ(m["inline"][0]["png"], nlohmann::json::array({528, 220, 8, 6}));
  EXPECT_TRUE(peer.Envelope(1)["tls"].get<bool>());

  // The test alert goes through the recipient channel and the central server.
  alert::Evaluator ev(*db_, {});
  srv->SetAlertEvaluator(&ev);
  w = Post("/settings/alerts/test", "", handleAlertTest);
  EXPECT_EQ(w.body, "{\"ok\":true}\n");
  EXPECT_EQ(lastAudit, "Testalarm verschickt");
  ASSERT_EQ(peer.Count(), 2);
  EXPECT_EQ(peer.Parsed(2)["subject"], "[DODI-VE ALERT] Testbenachrichtigung");
  srv->SetAlertEvaluator(nullptr);

  // A server without STARTTLS.
  testutil::SmtpPeer plain(tmp / "plain", {});
  // The form still demands STARTTLS. Saving does not reveal the mismatch; the test mail does, and
  // it is abandoned rather than sent unencrypted, so the peer's count stays 0.
  form = "host=localhost&port=" + std::to_string(plain.port()) +
         "&from=alarm%40example.test&use_starttls=on&to=ops%40example.test";
  Post("/settings/alerts/smtp", form, handleSMTPSave);
  w = Post("/settings/alerts/smtp/test", "to=ops%40example.test", handleSMTPTest);
  EXPECT_EQ(w.headers.Get("Location"),
            "/settings/alerts?error=Testmail%3A+Server+bietet+kein+STARTTLS+an");
  EXPECT_EQ(plain.Count(), 0);
}

}  // namespace
