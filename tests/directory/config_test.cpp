// The stored directory record: sealing, the usability test, schedule arithmetic and filters.
#include <gtest/gtest.h>

#include <cstdlib>

#include "directory/config.h"
#include "secret/box.h"
#include "store/db.h"
#include "store/settings.h"
#include "testutil/testutil.h"

namespace dodive::directory {
namespace {

using namespace std::chrono_literals;

// A record that both Save and Load accept. Tests break single fields of it.
Config Usable() {
  Config c = SetupDefaults();
  c.Host = "dc.example.org";
  c.Port = 636;
  c.TLSMode = "ldaps";
  c.BaseDN = "dc=example,dc=org";
  c.BindDN = "cn=svc,dc=example,dc=org";
  c.BindPassword = "Geheim!";
  c.PinSHA256 = std::string(64, 'a');
  return c;
}

class DirectoryConfigStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = store::DB::Open(tmp / "t.db");
    ASSERT_TRUE(d) << d.error().message;
    db = std::move(*d);
    // A fixed key makes the sealing repeatable; a test below swaps in another one to make opening
    // fail.
    std::array<uint8_t, secret::kKeySize> key{};
    key.fill(3);
    db->SetSecret(secret::Box::FromKey(key));
  }
  // Declared before db, so the database is destroyed before the directory that holds its file.
  testutil::TempDir tmp;
  std::unique_ptr<store::DB> db;
};

TEST_F(DirectoryConfigStore, SealsPasswordAndLoadsOnlyUsableRecords) {
  ASSERT_TRUE(Save(*db, Usable()));
  // Reads the stored text directly, because Load would hand back the password already opened.
  std::string raw = *store::GetSetting(*db, kSettingKey);
  EXPECT_EQ(raw.find("Geheim!"), std::string::npos);
  EXPECT_NE(raw.find("\"bind_password\":\"enc:v1:"), std::string::npos);
  EXPECT_NE(raw.find("\"exclude_mails\":null"), std::string::npos);
  auto c = Load(*db);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->BindPassword, "Geheim!");

  // Save is less strict than Load: it stores a record without a base DN, and Load then treats it
  // as not usable.
  Config no_base = Usable();
  no_base.BaseDN.clear();
  ASSERT_TRUE(Save(*db, no_base));
  EXPECT_FALSE(Load(*db));

  // A password sealed under another key no longer opens.
  ASSERT_TRUE(Save(*db, Usable()));
  std::array<uint8_t, secret::kKeySize> other{};
  other.fill(4);
  db->SetSecret(secret::Box::FromKey(other));
  EXPECT_FALSE(Load(*db));

  ASSERT_TRUE(store::SetSetting(*db, kSettingKey, "{broken"));
  EXPECT_FALSE(Load(*db));
}

TEST_F(DirectoryConfigStore, SaveRefusesWithoutHostPortOrTLS) {
  ASSERT_TRUE(Save(*db, Usable()));
  std::string before = *store::GetSetting(*db, kSettingKey);
  struct Case {
    std::function<void(Config&)> change;
    std::string text;
  };
  // The mode is compared exactly, so "LDAPS" in capitals is refused just like "plain".
  for (const auto& tc : std::vector<Case>{
           {[](Config& c) { c.Host.clear(); }, "Host und Port sind nötig"},
           {[](Config& c) { c.Port = 0; }, "Host und Port sind nötig"},
           {[](Config& c) { c.TLSMode = "plain"; },
            "ohne TLS wird hier nichts verbunden — das Bind-Kennwort geht über diese Leitung"},
           {[](Config& c) { c.TLSMode = "LDAPS"; },
            "ohne TLS wird hier nichts verbunden — das Bind-Kennwort geht über diese Leitung"}}) {
    Config c = Usable();
    tc.change(c);
    auto st = Save(*db, c);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, tc.text);
  }
  // A refused Save leaves the earlier record untouched.
  EXPECT_EQ(*store::GetSetting(*db, kSettingKey), before);
}

TEST(DirectoryConfig, IntervalAndSyncAt) {
  Config c;
  // Zero and negative values fall back to 60 minutes, 7 is raised to the minimum of 15, and 5000
  // passes because no upper limit applies there.
  for (auto [in, want] : std::vector<std::pair<int64_t, int64_t>>{
           {0, 60}, {-3, 60}, {7, 15}, {15, 15}, {1440, 1440}, {5000, 5000}}) {
    c.SyncMinutes = in;
    EXPECT_EQ(c.Interval(), want) << in;
  }
  // The hour may have one or two digits, the minute needs two, and surrounding spaces are ignored.
  for (std::string ok : {"9:30", " 09:30 ", "0:00", "23:59"}) EXPECT_TRUE(ParseSyncAt(ok)) << ok;
  for (std::string bad : {"9:5", "24:00", "09:30:00", "0930", "", "12:60", "-1:00", "123:00"})
    EXPECT_FALSE(ParseSyncAt(bad)) << bad;
}

TEST(DirectoryConfig, NextSyncWaitKeepsLocalWallClock) {
  // The zone belongs to the whole process and tzset makes the C library read it again. It is reset
  // at the end so that later tests do not inherit Berlin time.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  auto at = [](int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // With -1 mktime works out itself whether summer time applies on that date.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
  };
  Config c;
  c.SyncAt = "11:00";
  // 61 seconds before the set time still counts for today. At exactly 60 seconds the next check
  // already expects tomorrow, which gives 24 hours and one minute.
  EXPECT_EQ(c.NextSyncWait(at(2026, 6, 1, 10, 58, 59)), 61s);
  EXPECT_EQ(c.NextSyncWait(at(2026, 6, 1, 10, 59, 0)), 24h + 1min);
  // The night of 28 to 29 March 2026 has 23 hours in Berlin: 11:00 stays 11:00.
  EXPECT_EQ(c.NextSyncWait(at(2026, 3, 28, 12, 0, 0)), 22h);
  // A time that cannot be parsed falls back to the interval, and 7 minutes becomes 15.
  c.SyncAt = "bogus";
  c.SyncMinutes = 7;
  EXPECT_EQ(c.NextSyncWait(at(2026, 6, 1, 10, 0, 0)), 15min);
  unsetenv("TZ");
  tzset();
}

TEST(DirectoryConfig, SearchFilterAndExclusions) {
  // The same config is used to the end, so each step builds on the fields set before it.
  Config c;
  c.Scope = "group";
  // Parentheses would end the filter term early, so they are written as \28 and \29.
  c.GroupDN = "CN=A(1),DC=x";
  EXPECT_EQ(c.SearchFilter(),
            "(&(objectCategory=person)(objectClass=user)(mail=*)(memberOf=CN=A\\281\\29,DC=x))");
  c.SkipBlocked = true;
  // The star becomes \2a and so matches itself instead of acting as a wildcard.
  c.ExcludeGroupDN = " CN=Out*,DC=x ";
  // Entries are trimmed and blank ones dropped; a blank one must not exclude persons without an
  // address.
  c.ExcludeMails = {" A@x.org ", "   ", "b@x.org"};
  EXPECT_EQ(c.SearchFilter(),
            "(&(objectCategory=person)(objectClass=user)(mail=*)"
            "(!(userAccountControl:1.2.840.113556.1.4.803:=2))(memberOf=CN=A\\281\\29,DC=x)"
            "(!(memberOf=CN=Out\\2a,DC=x))(!(mail=A@x.org))(!(mail=b@x.org)))");
  EXPECT_TRUE(c.ExcludedMail("a@X.org "));
  EXPECT_FALSE(c.ExcludedMail("   "));
  EXPECT_FALSE(c.ExcludedMail("c@x.org"));
  // This switches the exclusions off without emptying the list.
  c.ExcludeDisabled = true;
  EXPECT_FALSE(c.ExcludedMail("a@x.org"));
  EXPECT_EQ(c.SearchFilter().find("!(mail"), std::string::npos);
  c.Filter = "  (uid=custom)  ";
  EXPECT_EQ(c.SearchFilter(), "(uid=custom)");
  // The length of 8 is given because the text contains a zero byte that would otherwise end it.
  // The ü counts as two bytes and passes unescaped.
  EXPECT_EQ(escapeFilter(std::string("a\\b\0c*ü", 8)), "a\\5cb\\00c\\2aü");
}

}  // namespace
}  // namespace dodive::directory
