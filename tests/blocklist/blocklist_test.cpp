/*
 * Checks how blocklist text becomes address networks and how loaded feeds answer queries.
 * parseFeed turns text into a FeedIndex, which the tests put into a DB under a feed id; Lookup and
 * CombinedCIDRs then answer from the loaded feeds. Further tests load stored files from a folder
 * and check the fixed catalogue of feeds. Nothing is downloaded here.
 */
#include "blocklist/blocklist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "testutil/testutil.h"

using namespace dodive;
using blocklist::parseFeed;

namespace {
// Puts a copy of the index into a throwaway DB, because CombinedCIDRs gives the networks as text
// that can be compared.
std::vector<std::string> Texts(const blocklist::FeedIndex& idx) {
  blocklist::DB db;
  db.put("x", std::make_shared<const blocklist::FeedIndex>(idx));
  return db.CombinedCIDRs({"x"});
}
}  // namespace

// A bare address becomes a /32 or /128. IPv4 networks wider than /8 and IPv6 networks wider than
// /16 are dropped, and an unusable line is skipped without failing the feed.
TEST(BlocklistParse, LineForms) {
  struct Case {
    const char* line;
    std::vector<std::string> cidrs;
  } cases[] = {
      {"192.0.2.7 # remark", {"192.0.2.7/32"}},
      {"198.51.100.0/24 ; SBL123456", {"198.51.100.0/24"}},
      {"203.0.113.9\tfurther\tcolumns", {"203.0.113.9/32"}},
      {"# comment only", {}},
      {"; comment only", {}},
      {"   ", {}},
      {"10.0.0.0/7", {}},  // too broad
      {"10.0.0.0/8", {"10.0.0.0/8"}},
      {"2001:db8::/15", {}},
      {"2001:db8::/16", {"2001::/16"}},  // taken, host bits cleared
      {"2001:db8::1", {"2001:db8::1/128"}},
      {"192.0.2.77/24", {"192.0.2.0/24"}},
      {"not-an-address", {}},
      {"192.0.2.1/33", {}},
      {"192.0.2.1;x", {"192.0.2.1/32"}},
      {"::ffff:192.0.2.1", {"::ffff:192.0.2.1/128"}},
  };
  for (const auto& c : cases) {
    auto idx = parseFeed(std::string(c.line) + "\n");
    ASSERT_TRUE(idx) << c.line;
    EXPECT_EQ(Texts(*idx), c.cidrs) << c.line;
    EXPECT_EQ(idx->count, c.cidrs.size()) << c.line;
  }
  auto twice = parseFeed("192.0.2.77/24\n192.0.2.0/24\r\n192.0.2.5/24");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->count, 1u);
  // A line one byte over 1 MiB fails the whole feed, even though a valid line comes before it.
  EXPECT_FALSE(parseFeed("192.0.2.1\n" + std::string((1u << 20) + 1, 'x') + "\n"));
}

TEST(BlocklistLookup, FeedsAndOverlaps) {
  blocklist::DB db;
  auto a = parseFeed("10.0.0.0/8\n10.5.0.0/24\n192.0.2.7\n2001:db8::/32\n2001:db8:5::/48\n");
  auto b = parseFeed("192.0.2.0/24\n::ffff:198.51.100.1\n");
  ASSERT_TRUE(a && b);
  db.put("a", std::make_shared<const blocklist::FeedIndex>(*a));
  db.put("b", std::make_shared<const blocklist::FeedIndex>(*b));
  auto ids = [&](const char* ip) {
    auto v = db.Lookup(netaddr::Addr::Parse(ip));
    // Sorted so that the checks don't depend on the order in which feeds are reported.
    std::sort(v.begin(), v.end());
    return v;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids("10.6.0.1"), V{"a"});  // after the nested /24, still inside the /8
  EXPECT_EQ(ids("10.5.0.9"), V{"a"});
  EXPECT_EQ(ids("11.0.0.0"), V{});
  EXPECT_EQ(ids("192.0.2.7"), (V{"a", "b"}));
  EXPECT_EQ(ids("::ffff:192.0.2.7"), (V{"a", "b"}));  // mapped address matches IPv4 entries
  EXPECT_EQ(ids("192.0.2.8"), V{"b"});
  EXPECT_EQ(ids("198.51.100.1"), V{});  // a mapped network in a feed stays IPv6
  EXPECT_EQ(ids("2001:db8:6::1"), V{"a"});
  EXPECT_EQ(ids("2001:db9::1"), V{});
  EXPECT_TRUE(db.Lookup(netaddr::Addr{}).empty());

  EXPECT_TRUE(db.CombinedCIDRs({}).empty());
  EXPECT_TRUE(db.CombinedCIDRs({"nope"}).empty());
  auto all = db.CombinedCIDRs({"a", "b", "nope"});
  EXPECT_EQ(std::count(all.begin(), all.end(), "192.0.2.7/32"), 1);
  EXPECT_EQ(all.size(), 7u);

  EXPECT_TRUE(db.Loaded("a"));
  EXPECT_EQ(db.Stats("a").count, 5u);
  db.Unload("a");
  EXPECT_FALSE(db.Loaded("a"));
  EXPECT_EQ(db.Stats("a").count, 0u);
}

TEST(BlocklistOpen, LoadsStoredFeeds) {
  testutil::TempDir dir;
  std::filesystem::create_directories(dir / "blocklists");
  testutil::WriteFile(dir / "blocklists/blocklist_de.txt", "192.0.2.7\n");
  // A file without a single entry leaves its feed unloaded.
  testutil::WriteFile(dir / "blocklists/cins_army.txt", "# only comments\n");
  // The file name is the feed id, and one that is not in the catalogue is ignored.
  testutil::WriteFile(dir / "blocklists/unknown.txt", "192.0.2.8\n");
  auto when = std::filesystem::file_time_type::clock::now() - std::chrono::hours(23);
  std::filesystem::last_write_time(dir / "blocklists/blocklist_de.txt", when);
  auto db = blocklist::DB::Open(dir.str());
  EXPECT_TRUE(db->Loaded("blocklist_de"));
  EXPECT_FALSE(db->Loaded("cins_army"));
  EXPECT_FALSE(db->Loaded("unknown"));
  // The update time comes from the file's modification time, set back 23 hours above. The bounds
  // leave an hour either way.
  auto age = clock::Now() - db->Stats("blocklist_de").updated;
  EXPECT_GT(age, std::chrono::hours(22));
  EXPECT_LT(age, std::chrono::hours(24));
}

TEST(BlocklistCatalogue, Fixed) {
  const auto& c = blocklist::Catalogue();
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].ID, "firehol_level1");
  EXPECT_EQ(c[2].Name, "blocklist.de");
  for (const auto& f : c) EXPECT_TRUE(f.URL.starts_with("https://")) << f.ID;
  // An unknown id gives a null pointer, so callers check before dereferencing.
  EXPECT_EQ(blocklist::FindFeed("nope"), nullptr);
}
