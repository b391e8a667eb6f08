// The webhook and chat sinks against a loopback HTTP listener, and the notification texts.
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "alert/notify.h"
#include "http_peer.h"
#include "secret/box.h"
#include "store/alerts.h"

namespace dodive::alert {
namespace {

using testutil::HttpPeer;

Notification Sample() {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  return {"backend_down:shop",
          "firing",
          "critical",
          "Backend \"shop\" ist DOWN",
          "Alle 1 Server des Backends \"shop\" sind nicht erreichbar (0/1 UP).",
          clock::FromUTC(2025, 3, 1, 13, 5, 9)};
}

TEST(NotificationText, Forms) {
  auto n = Sample();
  EXPECT_EQ(n.plainText(),
            "[ALERT] KRITISCH: Backend \"shop\" ist DOWN\n\nAlle 1 Server des Backends \"shop\" "
            "sind nicht erreichbar (0/1 UP).\n\nZeit: 2025-03-01 14:05:09 CET");
  EXPECT_EQ(n.subject(), "[DODI-VE ALERT] Backend \"shop\" ist DOWN");
  EXPECT_EQ(ChatText(n),
            "\U0001F534 *KRITISCH \u2014 Backend \"shop\" ist DOWN*\nAlle 1 Server des Backends "
            "\"shop\" sind nicht erreichbar (0/1 UP).\n_2025-03-01 14:05:09 CET_");
  struct {
    std::string kind, severity, emoji, label;
  } cases[] = {{"resolved", "critical", "\u2705", "KRITISCH"},
               {"firing", "info", "\U0001F535", "INFO"},
               {"firing", "warning", "\U0001F7E0", "WARNUNG"},
               {"firing", "other", "\U0001F535", "INFO"}};
  for (const auto& c : cases) {
    Notification m = n;
    m.Kind = c.kind;
    m.Severity = c.severity;
    EXPECT_EQ(m.emoji(), c.emoji);
    EXPECT_EQ(m.severityLabel(), c.label);
  }
  n.Kind = "resolved";
  n.Body.clear();
  EXPECT_EQ(n.plainText(),
            "[OK] KRITISCH: Backend \"shop\" ist DOWN\n\nZeit: 2025-03-01 14:05:09 CET");
  EXPECT_EQ(n.subject(), "[DODI-VE OK] Backend \"shop\" ist DOWN");
}

TEST(Sinks, WebhookAndChat) {
  HttpPeer peer;
  ASSERT_GT(peer.port(), 0);
  peer.Set("/hook/SECRET", {204});
  peer.Set("/fail/SECRET", {500, std::string(10240, 'e')});
  peer.Set("/moved/SECRET", {307, "", "/hook/SECRET"});
  peer.Set("/away/SECRET", {302, "", "ftp://127.0.0.1/x"});
  auto n = Sample();
  auto d = [] { return DeadlineIn(std::chrono::seconds(10)); };

  store::AlertChannel hook{1, "h", "webhook", true,
                           "{\"url\":\"" + peer.URL("/hook/SECRET") + "\"}"};
  auto sink = SinkFromChannel(nullptr, false, hook, {});
  ASSERT_TRUE(sink);
  EXPECT_EQ((*sink)->Kind(), "webhook");
  ASSERT_TRUE((*sink)->Send(n, d()));
  auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_NE(reqs[0].head.find("Content-Type: application/json"), std::string::npos);
  EXPECT_EQ(reqs[0].body.rfind("{\"body\":", 0), 0u);
  auto j = nlohmann::json::parse(reqs[0].body);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"body", "kind", "rule_key", "severity", "text",
                                            "timestamp", "title"}));
  EXPECT_EQ(j["timestamp"], "2025-03-01T13:05:09Z");
  EXPECT_EQ(j["text"], n.plainText());

  store::AlertChannel chat{2, "c", "slack", true, "{\"url\":\"" + peer.URL("/hook/SECRET") + "\"}"};
  sink = SinkFromChannel(nullptr, false, chat, {});
  ASSERT_TRUE(sink);
  EXPECT_EQ((*sink)->Kind(), "slack");
  ASSERT_TRUE((*sink)->Send(n, d()));
  reqs = peer.Requests();
  EXPECT_EQ(nlohmann::json::parse(reqs.back().body), nlohmann::json({{"text", ChatText(n)}}));

  // A 307 repeats the POST with its body.
  ASSERT_TRUE(PostJSON(peer.URL("/moved/SECRET"), "{\"a\":1}", d()));
  reqs = peer.Requests();
  EXPECT_EQ(reqs.back().method, "POST");
  EXPECT_EQ(reqs.back().body, "{\"a\":1}");
  size_t before = peer.Requests().size();

  struct {
    std::string url, want;
  } fails[] = {
      {peer.URL("/fail/SECRET"), "HTTP 500: " + std::string(200, 'e')},
      {"  ", "keine URL konfiguriert"},
      {peer.URL("/away/SECRET"), "POST http://127.0.0.1: "},
      {"http://169.254.10.1/hook/SECRET", "POST http://169.254.10.1: "},
      {"http://100.64.0.9/hook/SECRET", "POST http://100.64.0.9: "},
      {"file:///etc/passwd", "POST file://"},
  };
  for (const auto& f : fails) {
    auto st = PostJSON(f.url, "{}", d());
    ASSERT_FALSE(st) << f.url;
    EXPECT_EQ(st.error().message.rfind(f.want, 0), 0u) << st.error().message;
    EXPECT_EQ(st.error().message.find("SECRET"), std::string::npos) << st.error().message;
  }
  // Only the 500 and the 302 reached the listener; the guard stopped the rest.
  EXPECT_EQ(peer.Requests().size(), before + 2);
}

TEST(Sinks, ChannelRefusals) {
  struct {
    std::string type, config, want;
  } cases[] = {
      {"Slack", "{}", "unbekannter Kanaltyp \"Slack\""},
      {"webhook", "{nope", "webhook config: "},
      {"slack", "[]", "chat config: "},
      {"email", "{\"port\":\"x\"}", "email config: "},
      {"email", "{\"password\":\"enc:v1:AAAA\"}", "email config: "},
  };
  std::array<uint8_t, secret::kKeySize> key{};
  auto box = secret::Box::FromKey(key);
  for (const auto& c : cases) {
    store::AlertChannel ch{1, "x", c.type, true, c.config};
    auto s = SinkFromChannel(box.get(), true, ch, {});
    ASSERT_FALSE(s) << c.type;
    EXPECT_EQ(s.error().message.rfind(c.want, 0), 0u) << s.error().message;
  }
  // An e-mail channel with its own host keeps all of its settings.
  EmailConfig central{"central", "", 25, "c@x.test", "c-to@x.test"};
  EmailConfig own{"own", "", 2525, "o@x.test", "o-to@x.test"};
  EXPECT_EQ(WithServer(true, own, central).Host, "own");
  EmailConfig bare;
  bare.To = "o-to@x.test";
  auto merged = WithServer(true, bare, central);
  EXPECT_EQ(merged.Host, "central");
  EXPECT_EQ(merged.To, "o-to@x.test");
  EXPECT_EQ(WithServer(false, bare, central).Host, "");
}

}  // namespace
}  // namespace dodive::alert
