// RefreshFeed against the loopback HTTPS stand-in of the feed servers.
#include <gtest/gtest.h>

#include <filesystem>

#include "blocklist/blocklist.h"
#include "https_fixture.h"
#include "testutil/testutil.h"

using namespace dodive;

namespace {

// One host for each feed in the catalogue. The fixture answers for these names in place of the
// real servers.
const char* kHosts[] = {"raw.githubusercontent.com", "www.spamhaus.org", "lists.blocklist.de",
                        "cinsscore.com"};

// Each test gets its own server content, folder and DB, so no feed is loaded at the start.
class FeedFetch : public ::testing::Test {
 protected:
  FeedFetch() : fx_({kHosts[0], kHosts[1], kHosts[2], kHosts[3]}) {}
  void SetUp() override { ASSERT_TRUE(fx_.ok()); }
  // Runs one refresh with a 60-second limit and returns the number of entries or the error. The id
  // must be in the catalogue, because the result of FindFeed is dereferenced unchecked.
  Result<size_t> Refresh(const char* id) {
    return db_.RefreshFeed(download::Context::WithTimeout(std::chrono::seconds(60)), dir_.str(),
                           *blocklist::FindFeed(id));
  }
  testutil::HttpsFixture fx_;
  testutil::TempDir dir_;
  blocklist::DB db_;
};

}  // namespace

TEST_F(FeedFetch, DownloadsStoresAndLoads) {
  std::string body = "# blocklist.de\n192.0.2.7\n10.0.0.0/7\n198.51.100.77/24\n";
  fx_.Put("lists.blocklist.de", "/lists/all.txt", body);
  auto n = Refresh("blocklist_de");
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 2u);  // the /7 is dropped, host bits cleared
  // The file keeps the body exactly as received, including the comment and the dropped /7. Only
  // the loaded index is filtered.
  EXPECT_EQ(testutil::ReadFile(dir_ / "blocklists/blocklist_de.txt"), body);
  EXPECT_EQ(db_.CombinedCIDRs({"blocklist_de"}),
            (std::vector<std::string>{"192.0.2.7/32", "198.51.100.0/24"}));
  EXPECT_NE(fx_.Requests().find("lists.blocklist.de /lists/all.txt DODI-VE-blocklist/1"),
            std::string::npos);
  EXPECT_LT(clock::Now() - db_.Stats("blocklist_de").updated, std::chrono::minutes(1));
}

TEST_F(FeedFetch, FailuresChangeNothing) {
  // A good refresh comes first, so there is a stored file and a loaded index that the failures
  // below could damage.
  fx_.Put("cinsscore.com", "/list/ci-badguys.txt", "192.0.2.9\n");
  ASSERT_TRUE(Refresh("cins_army"));
  std::string stored = testutil::ReadFile(dir_ / "blocklists/cins_army.txt");

  // A successful answer without any valid entry counts as a failure, as it would otherwise replace
  // a working list with an empty one.
  fx_.Put("cinsscore.com", "/list/ci-badguys.txt", "# nothing today\n; really\n");
  auto r = Refresh("cins_army");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "feed cins_army enthält keine gültigen Einträge");

  fx_.Sidecar("cinsscore.com", "/list/ci-badguys.txt", "status", "503");
  r = Refresh("cins_army");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "download cins_army: HTTP 503");

  // The status override is removed first, so that the next failure can only come from the
  // redirect.
  fx_.Remove("cinsscore.com", "/list/ci-badguys.txt.status");
  fx_.Sidecar("cinsscore.com", "/list/ci-badguys.txt", "redirect", "http://cinsscore.com/x.txt");
  r = Refresh("cins_army");
  ASSERT_FALSE(r);  // HTTPS only, also after a redirect
  EXPECT_TRUE(r.error().message.starts_with("download cins_army: ")) << r.error().message;

  // After three different failures, both the file and the index still hold the first download.
  EXPECT_EQ(testutil::ReadFile(dir_ / "blocklists/cins_army.txt"), stored);
  EXPECT_EQ(db_.CombinedCIDRs({"cins_army"}), (std::vector<std::string>{"192.0.2.9/32"}));

  r = Refresh("spamhaus_drop");  // no file on the server
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "download spamhaus_drop: HTTP 404");
  EXPECT_FALSE(db_.Loaded("spamhaus_drop"));
}

TEST_F(FeedFetch, UntrustedServerRefused) {
  fx_.Put("www.spamhaus.org", "/drop/drop.txt", "192.0.2.0/24 ; SBL1\n");
  // The paths are global to the process, so the old CA bundle is kept and put back.
  paths::Paths p = paths::Get();
  std::string ca = p.ca_bundle;
  p.ca_bundle = "/etc/ssl/certs/ca-certificates.crt";  // the test CA is not in it
  paths::Set(p);
  auto r = Refresh("spamhaus_drop");
  // Restored before the assertions, because a failing ASSERT returns at once and would leave the
  // changed bundle to later tests.
  p.ca_bundle = ca;
  paths::Set(p);
  ASSERT_FALSE(r);
  EXPECT_FALSE(db_.Loaded("spamhaus_drop"));
}

// A body over 64 MiB is read up to the cap and only whole lines count: the cut last line
// ("192.0.2.10" cut to "192.0.2.1") lists nothing.
TEST_F(FeedFetch, BodyOverCapKeepsWholeLines) {
  // 11 bytes a line; 64 MiB is not a multiple of 11, so the cap falls inside a line.
  fx_.Sidecar("raw.githubusercontent.com", "/firehol/blocklist-ipsets/master/firehol_level1.netset",
              "repeat", std::to_string((64u << 20) + 4096) + " 192.0.2.10\n");
  // The file itself is empty; the repeat sidecar supplies the long body.
  fx_.Put("raw.githubusercontent.com", "/firehol/blocklist-ipsets/master/firehol_level1.netset",
          "");
  auto n = Refresh("firehol_level1");
  ASSERT_TRUE(n) << n.error().message;
  // Millions of identical lines collapse into one entry.
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(db_.CombinedCIDRs({"firehol_level1"}), (std::vector<std::string>{"192.0.2.10/32"}));
  auto size = std::filesystem::file_size(dir_ / "blocklists/firehol_level1.txt");
  EXPECT_LE(size, 64u << 20);
  EXPECT_EQ(size % 11, 0u);
  EXPECT_TRUE(db_.Lookup(netaddr::Addr::Parse("192.0.2.1")).empty());
}
