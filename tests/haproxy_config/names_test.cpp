/*
 * Pins the strings and files the HAProxy configuration is built from: section names derived from
 * free text, process-wide switches, file locations under a root, and the replacement of a file on
 * disk. The name tests compare exact results, since each section name is a fixed prefix plus the
 * slug of its input. The file tests work in a temporary directory and count its entries
 * afterwards, so a leftover temporary file shows up as a second entry.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "haproxy/filewriter.h"
#include "haproxy/layout.h"
#include "haproxy/names.h"
#include "haproxy/switches.h"
#include "testutil/testutil.h"

namespace dodive::haproxy {
namespace {

// Letters come out in lower case, each run of other characters becomes one dash, and dashes at the
// ends are dropped, so "  A__b..C  " gives "a-b-c". A leading "*" turns into "all", which keeps
// "*:443" from shrinking to "443". Input without letters or digits gives an empty slug.
TEST(Slug, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"*:443", "all-443"},          {"10.0.0.5:8443", "10-0-0-5-8443"},
      {"Web Shop", "web-shop"},      {"---", ""},
      {"  A__b..C  ", "a-b-c"},      {"[::1]:443", "1-443"},
      {"Ümlaut-Host", "mlaut-host"}, {"0.0.0.0:65535", "0-0-0-0-65535"},
  };
  for (const auto& c : cases) EXPECT_EQ(Slug(c.in), c.want) << c.in;
}

TEST(Names, SectionNames) {
  EXPECT_EQ(FrontendName("http", "*:443"), "fe_http_all-443");
  EXPECT_EQ(FrontendName("tcp", "*:443"), "fe_tcp_all-443");
  EXPECT_EQ(BackendName("http", "Web Shop"), "be_http_web-shop");
  EXPECT_EQ(BackendName("tcp", "Mail"), "be_tcp_mail");
  // An empty mode is named as http.
  EXPECT_EQ(BackendName("", "x"), "be_http_x");
  EXPECT_EQ(CertLegFrontendName("*:443"), "fe_httpcert_all-443");
  EXPECT_EQ(TLSRouterName("*:443"), "fe_tlsrouter_all-443");
  EXPECT_EQ(LegBackendName("*:443", "cert"), "be_tlsleg_all-443_cert");
}

TEST(Switches, DefaultsAndSetters) {
  EXPECT_TRUE(BanEnforceEnabled());
  EXPECT_FALSE(GeoBlockEnforced());
  EXPECT_FALSE(BlocklistEnforced());
  EXPECT_FALSE(CrowdSecEnforceEnabled());
  EXPECT_TRUE(DeviceCertCANames());
  SetCrowdSecEnforce(true);
  EXPECT_TRUE(CrowdSecEnforceEnabled());
  // The switch outlives this test, so it goes back to the default checked above.
  SetCrowdSecEnforce(false);
  EXPECT_FALSE(CrowdSecEnforceEnabled());
}

TEST(Layout, FromPathsUnderRoot) {
  auto l = Layout::FromPaths(paths::Paths::UnderRoot("/tmp/r"));
  EXPECT_EQ(l.certs_dir, "/tmp/r/etc/haproxy/certs");
  EXPECT_EQ(l.acl_whitelist, "/tmp/r/etc/haproxy/zerv-whitelist.acl");
  EXPECT_EQ(l.socket_dir, "/tmp/r/run/haproxy");
  EXPECT_EQ(l.DeviceCertACLPath(7), "/tmp/r/etc/haproxy/devicecerts/7.serials");
  // Default paths carry no root prefix.
  auto prod = Layout::FromPaths(paths::Paths{});
  EXPECT_EQ(prod.crt_list_devicecerts, "/etc/haproxy/crt-list-devicecerts.txt");
  EXPECT_EQ(prod.device_ca_crl, "/etc/haproxy/device-ca.crl");
  EXPECT_EQ(prod.resolv_conf, "/etc/resolv.conf");
}

// Counts direct entries only, without descending into subdirectories.
int CountEntries(const std::string& dir) {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(WriteFileWithPerms, ReplacesAtomicallyWithMode) {
  testutil::TempDir tmp;
  std::string target = tmp / "list.txt";
  testutil::WriteFile(target, "old\n");
  ASSERT_TRUE(WriteFileWithPerms(target, "new\n", 0640));
  EXPECT_EQ(testutil::ReadFile(target), "new\n");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(CountEntries(tmp.str()), 1);  // no temporary file left
}

TEST(WriteFileWithPerms, FailureKeepsOldAndLeavesNoTemp) {
  testutil::TempDir tmp;
  // A non-empty directory at the target: the final rename must fail.
  std::string target = tmp / "busy";
  std::filesystem::create_directory(target);
  testutil::WriteFile(target + "/keep", "x");
  auto st = WriteFileWithPerms(target, "new\n", 0640);
  EXPECT_FALSE(st);
  EXPECT_EQ(testutil::ReadFile(target + "/keep"), "x");
  // The one entry is "busy" itself; "keep" lies a level deeper.
  EXPECT_EQ(CountEntries(tmp.str()), 1);
  // A missing directory fails before anything is written.
  EXPECT_FALSE(WriteFileWithPerms(tmp / "nodir/file", "x", 0640));
}

}  // namespace
}  // namespace dodive::haproxy
