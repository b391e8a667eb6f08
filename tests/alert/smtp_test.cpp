// Delivery against a real SMTP server: STARTTLS, implicit TLS, AUTH, refusals.
#include <gtest/gtest.h>

#include "alert/mail.h"
#include "alert/notify.h"
#include "paths/paths.h"
#include "smtp_peer.h"
#include "store/alerts.h"

namespace dodive::alert {
namespace {

using testutil::SmtpPeer;

class SmtpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca.ok);
    auto p = paths::Paths::UnderRoot(dir.str());
    p.ca_bundle = ca.ca;
    paths::Set(p);
  }
  Mail TestMail() {
    Mail m;
    m.To = {"ops@example.test"};
    m.Subject = "DODI-VE: Testmail";
    m.Text = "Der Mailversand funktioniert.\n";
    m.HTML = "<p>ok</p>";
    m.Inline = {{"zerv-topo", "image/png", std::string("\x89PNG\r\n\x1a\n", 8)}};
    return m;
  }
  testutil::TempDir dir;
  testutil::TestCA ca{dir.str()};
};

TEST_F(SmtpTest, Modes) {
  struct Case {
    const char* name;
    std::vector<std::string> server;  // smtpd.py options (CERT/KEY filled below)
    bool tls, starttls;
    std::string user, pass, host, address;
    std::string err;  // empty: delivered
    bool server_tls = false;
  } cases[] = {
      {"starttls+auth",
       {"--starttls", "CERT", "KEY", "--auth", "u:pw"},
       false,
       true,
       "u",
       "pw",
       "localhost",
       "",
       "",
       true},
      {"implicit tls, starttls ignored",
       {"--tls", "CERT", "KEY"},
       true,
       true,
       "",
       "",
       "localhost",
       "",
       "",
       true},
      {"no starttls offered",
       {},
       false,
       true,
       "",
       "",
       "localhost",
       "",
       "Server bietet kein STARTTLS an"},
      {"plain without auth", {}, false, false, "", "", "localhost", "", ""},
      {"plain auth to loopback", {"--auth", "u:pw"}, false, false, "u", "pw", "localhost", "", ""},
      {"plain auth to a remote address",
       {"--auth", "u:pw"},
       false,
       false,
       "u",
       "pw",
       "localhost",
       "192.0.2.25",
       "Anmeldung abgebrochen"},
      {"wrong password",
       {"--starttls", "CERT", "KEY", "--auth", "u:pw"},
       false,
       true,
       "u",
       "falsch",
       "localhost",
       "",
       "535"},
      {"certificate name mismatch",
       {"--tls", "CERT", "KEY"},
       true,
       false,
       "",
       "",
       "127.0.0.2",
       "127.0.0.1",
       "SMTP"},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& a : c.server) {
      if (a == "CERT") a = ca.cert;
      if (a == "KEY") a = ca.key;
    }
    SmtpPeer peer(dir / ("box" + std::to_string(n++)), c.server);
    ASSERT_GT(peer.port(), 0);
    EmailConfig cfg;
    cfg.Host = c.host;
    cfg.Address = c.address;
    cfg.Port = peer.port();
    cfg.From = "DODI-VE <alarm@example.test>";
    cfg.Username = c.user;
    cfg.Password = c.pass;
    cfg.UseTLS = c.tls;
    cfg.UseSTARTTLS = c.starttls;
    auto st = NewEmailSink(cfg).SendMail(TestMail(), DeadlineIn(std::chrono::seconds(20)));
    if (!c.err.empty()) {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message.find(c.err), std::string::npos) << st.error().message;
      EXPECT_EQ(peer.Count(), 0);
      continue;
    }
    ASSERT_TRUE(st) << st.error().message;
    ASSERT_EQ(peer.Count(), 1);
    auto env = peer.Envelope(1);
    EXPECT_EQ(env["mail_from"], "alarm@example.test");
    EXPECT_EQ(env["rcpt_tos"], nlohmann::json::array({"ops@example.test"}));
    EXPECT_EQ(env["tls"], c.server_tls);
    if (!c.user.empty()) {
      EXPECT_EQ(env["login"], c.user);
    }
    auto m = peer.Parsed(1);
    EXPECT_EQ(m["subject"], "DODI-VE: Testmail");
    EXPECT_EQ(m["type"], "multipart/related");
    EXPECT_EQ(m["type_param"], "multipart/alternative");
    EXPECT_EQ(m["text"], "Der Mailversand funktioniert.\n");
    EXPECT_EQ(m["inline"][0]["cid"], "<zerv-topo>");
    EXPECT_EQ(m["defects"], 0);
  }
}

TEST_F(SmtpTest, RefusalsSendNoData) {
  SmtpPeer peer(dir / "box", {"--refuse", "nein@example.test"});
  ASSERT_GT(peer.port(), 0);
  EmailConfig cfg{"localhost", "", peer.port(), "alarm@example.test"};
  auto sink = NewEmailSink(cfg);
  Mail m = TestMail();
  m.To = {"ja@example.test", "nein@example.test"};
  auto st = sink.SendMail(m, DeadlineIn(std::chrono::seconds(20)));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("550"), std::string::npos) << st.error().message;
  // A line break in a recipient or the sender is refused before any connection.
  m.To = {"ja@example.test\r\nRCPT TO:<x@example.test>"};
  st = sink.SendMail(m, DeadlineIn(std::chrono::seconds(20)));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("Zeilenumbruch"), std::string::npos);
  EXPECT_EQ(peer.Count(), 0);
  // No sender, no recipients.
  EXPECT_EQ(NewEmailSink({"localhost"})
                .SendMail(TestMail(), DeadlineIn(std::chrono::seconds(5)))
                .error()
                .message,
            "SMTP unvollständig (Host und Absender erforderlich)");
  m.To = {" ", ""};
  EXPECT_EQ(sink.SendMail(m, DeadlineIn(std::chrono::seconds(5))).error().message,
            "kein Empfänger angegeben");
}

// Whether a failed delivery may have reached the server: only a failure after the whole
// message went out, with no answer to it, is "uncertain"; everything before it, and a refusal
// the server answered, is a plain failure. The real server shows the plain cases; the fault
// stand-in (real SMTP) the ones a real server cannot be made to show.
TEST_F(SmtpTest, FailuresTellWhetherTheMessageWentOut) {
  struct Case {
    const char* name;
    std::string script;  // empty: no server at all
    std::vector<std::string> args;
    size_t html_bytes;  // size of the HTML part
    bool uncertain;
    const char* text;  // part of the error text
    int kept;          // messages the server read completely
  } cases[] = {
      {"server down", "", {}, 0, false, "SMTP-Server 127.0.0.1:", 0},
      {"recipient refused", "smtpd.py", {"--refuse", "ops@example.test"}, 0, false, "550", 0},
      {"message refused after the final dot", "smtpd.py", {"--reject-data"}, 0, false, "554", 0},
      {"connection lost inside the message",
       "smtp_faults.py",
       {"close-in-data"},
       8 << 20,
       false,
       "SMTP",
       0},
      {"no answer to the final dot",
       "smtp_faults.py",
       {"silent-after-data"},
       0,
       true,
       "Zustellung ungewiss — ",
       1},
      {"connection closed after the final dot",
       "smtp_faults.py",
       {"close-after-data"},
       0,
       true,
       "Zustellung ungewiss — ",
       1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string folder = dir / ("faults" + std::to_string(++n));
    std::unique_ptr<SmtpPeer> peer;
    int port = 1;  // nothing listens on port 1 of this machine
    if (!c.script.empty()) {
      peer = std::make_unique<SmtpPeer>(folder, c.args, c.script);
      ASSERT_GT(peer->port(), 0);
      port = peer->port();
    }
    auto sink = NewEmailSink({"localhost", "127.0.0.1", port, "rollout@example.test"});
    Mail m = TestMail();
    if (c.html_bytes) m.HTML.assign(c.html_bytes, 'x');
    auto st = sink.SendMail(m, DeadlineIn(std::chrono::seconds(4)));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Is(kDeliveryUncertain), c.uncertain) << st.error().message;
    EXPECT_NE(st.error().message.find(c.text), std::string::npos) << st.error().message;
    if (peer) {
      EXPECT_EQ(peer->Count(), c.kept);
    }
  }
}

TEST_F(SmtpTest, AlertMailThroughChannelSink) {
  SmtpPeer peer(dir / "box", {});
  ASSERT_GT(peer.port(), 0);
  EmailConfig central{"localhost", "", peer.port(), "alarm@example.test", "ignored@example.test"};
  store::AlertChannel ch;
  ch.Type = "email";
  ch.Config = R"({"to":"a@example.test; b@example.test"})";
  auto sink = SinkFromChannel(nullptr, true, ch, central);
  ASSERT_TRUE(sink);
  EXPECT_EQ((*sink)->Kind(), "email");
  Notification n{"backend_down:shop",
                 "firing",
                 "critical",
                 "Backend \"shop\" ist DOWN",
                 "Alle 1 Server des Backends \"shop\" sind nicht erreichbar (0/1 UP).",
                 clock::Now()};
  ASSERT_TRUE((*sink)->Send(n, DeadlineIn(std::chrono::seconds(15))));
  ASSERT_EQ(peer.Count(), 1);
  EXPECT_EQ(peer.Envelope(1)["rcpt_tos"],
            nlohmann::json::array({"a@example.test", "b@example.test"}));
  auto m = peer.Parsed(1);
  EXPECT_EQ(m["subject"], "[DODI-VE ALERT] Backend \"shop\" ist DOWN");
  EXPECT_EQ(m["type"], "multipart/alternative");
  EXPECT_EQ(m["tree"], nlohmann::json::array({"multipart/alternative", "text/plain"}));
  EXPECT_EQ(
      m["text"].get<std::string>().rfind("[ALERT] KRITISCH: Backend \"shop\" ist DOWN\n\n", 0), 0u);
  // Without central settings the recipient-only channel cannot send.
  sink = SinkFromChannel(nullptr, false, ch, EmailConfig{});
  ASSERT_TRUE(sink);
  EXPECT_EQ((*sink)->Send(n, DeadlineIn(std::chrono::seconds(5))).error().message,
            "SMTP unvollständig (Host/Absender/Empfänger erforderlich)");
}

}  // namespace
}  // namespace dodive::alert
