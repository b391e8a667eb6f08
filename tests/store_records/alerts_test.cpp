#include <nlohmann/json.hpp>

#include "fixture.h"
#include "store/alerts.h"

namespace dodive::store {
namespace {

using namespace std::chrono_literals;
using testing::StoreTest;
using testing::T0;

TEST_F(StoreTest, AlertChannels) {
  AlertChannel mail{.Name = "E-Mail (Alarme)", .Type = "email", .Config = R"({"to":"ops@x"})"};
  AlertChannel hook{.Name = "Hook", .Type = "webhook", .Enabled = false, .Config = "{}"};
  ASSERT_OK(CreateAlertChannel(*db, mail));
  ASSERT_OK(CreateAlertChannel(*db, hook));
  EXPECT_GT(hook.ID, mail.ID);
  EXPECT_NE(mail.CreatedAt, clock::TimePoint{});

  auto got = GetAlertChannel(*db, mail.ID);
  ASSERT_OK(got);
  EXPECT_EQ((*got)->Name, "E-Mail (Alarme)");
  EXPECT_EQ((*got)->Type, "email");
  EXPECT_TRUE((*got)->Enabled);
  EXPECT_EQ((*got)->Config, R"({"to":"ops@x"})");
  EXPECT_FALSE(GetAlertChannel(*db, 999)->has_value());

  auto enabled = ListEnabledAlertChannels(*db);
  ASSERT_OK(enabled);
  ASSERT_EQ(enabled->size(), 1u);
  EXPECT_EQ((*enabled)[0].ID, mail.ID);

  // Any non-zero flag counts as enabled; the type never changes.
  Sql("UPDATE alert_channels SET enabled = 2 WHERE id = ?", {hook.ID});
  EXPECT_EQ(ListEnabledAlertChannels(*db)->size(), 2u);
  hook.Type = "slack";
  hook.Name = "Renamed";
  hook.Enabled = false;
  hook.Config = R"({"url":"https://example.org"})";
  ASSERT_OK(UpdateAlertChannel(*db, hook));
  auto all = ListAlertChannels(*db);
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].Type, "webhook");
  EXPECT_EQ((*all)[1].Name, "Renamed");
  EXPECT_FALSE((*all)[1].Enabled);
  EXPECT_EQ((*all)[1].Config, R"({"url":"https://example.org"})");

  ASSERT_OK(DeleteAlertChannel(*db, hook.ID));
  EXPECT_EQ(Count("alert_channels"), 1);
}

TEST_F(StoreTest, AlertEventsListAndPrune) {
  Sql("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 600) "
      "INSERT INTO alert_events (rule_key, title) SELECT 'cpu', 'e' || x FROM c");
  struct Case {
    int limit;
    size_t want;
  } cases[] = {{0, 100}, {1000, 100}, {-3, 100}, {500, 500}, {2, 2}};
  for (const auto& c : cases) {
    auto r = ListAlertEvents(*db, c.limit);
    ASSERT_OK(r);
    EXPECT_EQ(r->size(), c.want) << c.limit;
    EXPECT_EQ(r->front().Title, "e600");
  }

  Sql("DELETE FROM alert_events");
  AlertEvent e{.ID = 99,
               .RuleKey = "backend_down:be_http_app",
               .Kind = "resolved",
               .Severity = "critical",
               .Title = "T",
               .Body = "B"};
  ASSERT_OK(InsertAlertEvent(*db, e));
  auto list = ListAlertEvents(*db, 10);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_NE((*list)[0].ID, 99);
  EXPECT_EQ((*list)[0].RuleKey, "backend_down:be_http_app");
  EXPECT_EQ((*list)[0].Kind, "resolved");
  EXPECT_EQ((*list)[0].Severity, "critical");
  EXPECT_EQ((*list)[0].Body, "B");

  // 30 days before 2026-03-01 12:00:00.5 is 2026-01-30 12:00:00: that second stays.
  Sql("DELETE FROM alert_events");
  for (const char* at : {"2026-01-30 11:59:59", "2026-01-30 12:00:00", "2026-03-01 12:00:00"})
    Sql("INSERT INTO alert_events (title, created_at) VALUES (?, ?)", {at, at});
  ASSERT_OK(PruneAlertEvents(*db, 30 * 24h));
  EXPECT_EQ(Count("alert_events"), 2);
  EXPECT_EQ(Count("alert_events", "title = '2026-01-30 11:59:59'"), 0);
}

TEST_F(StoreTest, AlertStateIsOneRowPerRuleKey) {
  AlertState s{.RuleKey = "cpu", .Active = true, .Since = T0() - 2min, .LastFired = T0()};
  ASSERT_OK(SaveAlertState(*db, s));
  AlertState quiet{.RuleKey = "ram"};
  ASSERT_OK(SaveAlertState(*db, quiet));
  auto m = LoadAlertStates(*db);
  ASSERT_OK(m);
  ASSERT_EQ(m->size(), 2u);
  EXPECT_TRUE(m->at("cpu").Active);
  EXPECT_EQ(m->at("cpu").Since, T0() - 2min);
  EXPECT_EQ(m->at("cpu").LastFired, T0());
  EXPECT_FALSE(m->at("ram").Since.has_value());
  EXPECT_EQ(Count("alert_state", "rule_key = 'ram' AND since IS NULL AND last_fired IS NULL"), 1);

  AlertState resolved{.RuleKey = "cpu", .Active = false, .LastFired = T0() + 1s};
  ASSERT_OK(SaveAlertState(*db, resolved));
  m = LoadAlertStates(*db);
  ASSERT_OK(m);
  EXPECT_EQ(Count("alert_state"), 2);
  EXPECT_FALSE(m->at("cpu").Active);
  EXPECT_FALSE(m->at("cpu").Since.has_value());
  EXPECT_EQ(m->at("cpu").LastFired, T0() + 1s);

  auto j = nlohmann::json(m->at("cpu"));
  EXPECT_TRUE(j["since"].is_null());
  EXPECT_EQ(j["rule_key"], "cpu");
}

}  // namespace
}  // namespace dodive::store
