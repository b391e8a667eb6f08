#include "haproxy/acl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "exec/exec.h"
#include "haproxy/fake_socket.h"
#include "haproxy/layout.h"
#include "haproxy/manager.h"
#include "paths/paths.h"
#include "testutil/testutil.h"

namespace dodive::haproxy {
namespace {

class ACLFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    p_ = paths::Paths::UnderRoot(tmp_.str());
    paths::Set(p_);
    std::filesystem::create_directories(p_.haproxy_dir);
    std::filesystem::create_directories(p_.haproxy_run_dir);
  }
  void TearDown() override { paths::Set(paths::Paths{}); }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
  }
  testutil::TempDir tmp_;
  paths::Paths p_;
};

TEST_F(ACLFiles, WholeFileWritersTrimAndKeepOrder) {
  ASSERT_TRUE(WriteCrowdSecCIDRs({"  10.0.0.0/8 ", "", "192.0.2.1"}));
  EXPECT_EQ(testutil::ReadFile(p_.acl_crowdsec), "10.0.0.0/8\n192.0.2.1\n");
  EXPECT_EQ(Mode(p_.acl_crowdsec), 0640u);
  ASSERT_TRUE(WriteBlocklistCIDRs({"b", "a"}));
  EXPECT_EQ(testutil::ReadFile(p_.acl_blocklist), "b\na\n");
  ASSERT_TRUE(WriteWhitelistCIDRs({"::1"}));
  EXPECT_EQ(testutil::ReadFile(p_.acl_whitelist), "::1\n");
  ASSERT_TRUE(WriteGeoBlockCIDRs({}));
  EXPECT_EQ(testutil::ReadFile(p_.acl_geoblock), "");
  EXPECT_EQ(Mode(p_.acl_geoblock), 0640u);

  // A failed write leaves the old file and no temporary file behind.
  auto bad = writeCIDRACL(tmp_ / "missing-dir/x.acl", {"1.2.3.4"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("write ACL " + (tmp_ / "missing-dir/x.acl")));
  auto geo = WriteGeoBlockCIDRs({"1.2.3.4"});
  ASSERT_TRUE(geo);
}

// An entry that would split into lines of its own (a restored allowlist row "192.0.2.1\n0.0.0.0/0"
// would let every source past the block layers) is left out; its neighbours stay.
TEST_F(ACLFiles, EntriesWithInnerBlanksOrLineBreaksAreLeftOut) {
  ASSERT_TRUE(WriteWhitelistCIDRs(
      {"192.0.2.1\n0.0.0.0/0", "10.0.0.0/8", "::/0\r::1", "198.51.100.0/24 0.0.0.0/0", "\t::1 "}));
  EXPECT_EQ(testutil::ReadFile(p_.acl_whitelist), "10.0.0.0/8\n::1\n");
}

// A list that is already on disk as it would be written is left alone (the start writes every
// list again); any difference in content, length or mode still rewrites it.
TEST_F(ACLFiles, UnchangedListIsNotRewritten) {
  auto inode = [](const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
  };
  ASSERT_TRUE(WriteWhitelistCIDRs({"192.0.2.1", "::1"}));
  auto before = inode(p_.acl_whitelist);
  ASSERT_TRUE(WriteWhitelistCIDRs({" 192.0.2.1", "::1 "}));
  EXPECT_EQ(inode(p_.acl_whitelist), before);

  struct Case {
    const char* name;
    std::string on_disk;
    mode_t mode;
  };
  for (const Case& c :
       {Case{"same length, other text", "192.0.2.2\n::1\n", 0640},
        Case{"longer", "192.0.2.1\n::1\n::2\n", 0640}, Case{"shorter", "192.0.2.1\n", 0640},
        Case{"other mode", "192.0.2.1\n::1\n", 0600}}) {
    SCOPED_TRACE(c.name);
    testutil::WriteFile(p_.acl_whitelist, c.on_disk);
    ::chmod(p_.acl_whitelist.c_str(), c.mode);
    ASSERT_TRUE(WriteWhitelistCIDRs({"192.0.2.1", "::1"}));
    EXPECT_EQ(testutil::ReadFile(p_.acl_whitelist), "192.0.2.1\n::1\n");
    EXPECT_EQ(Mode(p_.acl_whitelist), 0640u);
  }
}

TEST_F(ACLFiles, EnsureCreatesMissingFilesAndNeverEmptiesExistingOnes) {
  testutil::WriteFile(p_.acl_whitelist, "192.0.2.9\n");
  testutil::WriteFile(p_.acl_banned, "192.0.2.10\n");
  ASSERT_TRUE(EnsureBannedACL());
  ASSERT_TRUE(EnsureGeoBlockACL());
  ASSERT_TRUE(EnsureACLFiles());
  EXPECT_EQ(testutil::ReadFile(p_.acl_whitelist), "192.0.2.9\n");
  EXPECT_EQ(testutil::ReadFile(p_.acl_banned), "192.0.2.10\n");
  EXPECT_EQ(testutil::ReadFile(p_.acl_geoblock), "");
  EXPECT_EQ(testutil::ReadFile(p_.acl_blocklist), "");
  EXPECT_EQ(testutil::ReadFile(p_.acl_crowdsec), "");
  EXPECT_EQ(testutil::ReadFile(p_.server_state_file), "1\n");
  EXPECT_EQ(Mode(p_.server_state_file), 0640u);

  std::filesystem::remove_all(p_.haproxy_dir);
  auto e = EnsureBannedACL();
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().message.starts_with("create banned ACL " + p_.acl_banned + ": "));
  auto f = EnsureACLFiles();
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().message.starts_with("create ACL " + p_.acl_blocklist + ": "));
}

TEST_F(ACLFiles, ReloadSignalsOnlyTheMasterFromThePidFile) {
  // No systemd here (no /run/systemd/system under the root): the pid file decides.
  auto none = doReload();
  ASSERT_FALSE(none);
  // The error names every place it looked: the stats socket, the master CLIs, the pid files.
  EXPECT_TRUE(none.error().Is(kErrHAProxyDown)) << none.error().message;
  EXPECT_TRUE(none.error().message.starts_with("HAProxy läuft nicht: kein Worker antwortet auf " +
                                               p_.haproxy_socket + "; den Master-Socket " +
                                               p_.haproxy_master_socket + " gibt es nicht; "))
      << none.error().message;
  EXPECT_NE(none.error().message.find("keine der Pid-Dateien " + p_.haproxy_master_pid + ", " +
                                      p_.haproxy_dropin_pid + ", " + p_.haproxy_debian_pid +
                                      " nennt einen laufenden Master-Prozess"),
            std::string::npos)
      << none.error().message;
  // "4294967295" would be -1 as a pid: every process of the user.
  for (const char* bad : {"-1", "0", "12 34", "abc", "012", "4294967295", "9999999999"}) {
    testutil::WriteFile(p_.haproxy_master_pid, bad);
    auto r = doReload();
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message.find("die Pid-Datei " + p_.haproxy_master_pid +
                                     " enthält keine gültige Prozessnummer"),
              std::string::npos)
        << r.error().message;
  }
  // In a container without a pid file nothing is signalled either.
  testutil::WriteFile(p_.dockerenv, "");
  std::filesystem::remove(p_.haproxy_master_pid);
  EXPECT_FALSE(doReload());
  // A systemctl that exists while systemd does not run is not used.
  testutil::WriteFile(tmp_ / "bin/systemctl",
                      "#!/bin/sh\necho called >> " + (tmp_ / "called") + "\n");
  std::filesystem::permissions(tmp_ / "bin/systemctl", std::filesystem::perms::owner_all);
  exec::SetBinary("systemctl", tmp_ / "bin/systemctl");
  std::filesystem::remove(p_.dockerenv);
  EXPECT_FALSE(doReload());
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "called"));
  // With systemd running it is.
  std::filesystem::create_directories(p_.systemd_run_dir);
  exec::SetAssumeRoot(true);
  EXPECT_TRUE(doReload());
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "called"));
  exec::SetAssumeRoot(std::nullopt);
  exec::SetBinary("systemctl", "");
}

TEST(ServerState, LooksLikeADump) {
  EXPECT_TRUE(looksLikeServerState("1\n# be_id be_name\n"));
  EXPECT_TRUE(looksLikeServerState("\n 1 \n"));
  EXPECT_FALSE(looksLikeServerState(""));
  EXPECT_FALSE(looksLikeServerState("Unknown command\n"));
  EXPECT_FALSE(looksLikeServerState("1a\n"));
}

// "show proc" of the master CLI as HAProxy 2.6 writes it: after a good load the newest worker
// has lived through no reload; after a refused one the failed count grows and only the old
// worker is left.
TEST(MasterCLI, ShowProcGivesTheLoadCountsAndWorkers) {
  const std::string head =
      "#<PID>          <type>          <reloads>       <uptime>        <version>      \n";
  auto good = parseShowProc(head +
                            "12565           master          1 [failed: 0]   0d00h00m01s     "
                            "2.6.12-1+deb12u4\n# workers\n"
                            "12631           worker          0               0d00h00m00s     "
                            "2.6.12-1+deb12u4\n"
                            "12569           worker          1               0d00h00m01s     "
                            "2.6.12-1+deb12u4\n# programs\n\n");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->Reloads, 1);
  EXPECT_EQ(good->FailedReloads, 0);
  ASSERT_EQ(good->Workers.size(), 2u);
  EXPECT_EQ(good->Workers[0].Pid, 12631);
  EXPECT_EQ(good->Workers[0].Reloads, 0);
  EXPECT_EQ(good->Workers[1].Reloads, 1);

  auto refused = parseShowProc(head +
                               "12565           master          2 [failed: 1]   0d00h00m04s     "
                               "2.6.12\n# workers\n"
                               "12631           worker          1               0d00h00m03s     "
                               "2.6.12\n# programs\n");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Reloads, 2);
  EXPECT_EQ(refused->FailedReloads, 1);
  ASSERT_EQ(refused->Workers.size(), 1u);

  // Older masters print no failed count; anything without a master line is no answer.
  auto plain = parseShowProc("1 master 3 0d 2.4\n# workers\n7 worker 0 0d 2.4\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Reloads, 3);
  EXPECT_EQ(plain->FailedReloads, 0);
  for (const char* bad :
       {"", "Unknown command.\n", "# workers\n7 worker 0 0d 2.6\n", "x master 1 0d\n"}) {
    EXPECT_FALSE(parseShowProc(bad)) << bad;
  }
}

TEST(ManagerWithoutHAProxy, GettersReportTheSocketError) {
  testutil::TempDir tmp;
  Manager m(tmp / "cfg", tmp / "none.sock");
  auto fs = m.GetFullStats();
  ASSERT_FALSE(fs);
  EXPECT_TRUE(fs.error().message.starts_with("dial " + (tmp / "none.sock")));
  EXPECT_FALSE(m.GetBoundPorts().has_value());
  EXPECT_FALSE(m.GetInfo());
  EXPECT_EQ(m.ConfigPath(), tmp / "cfg");
  EXPECT_EQ(m.SocketPath(), tmp / "none.sock");
}

TEST(ManagerWithoutHAProxy, BoundPortsFromShowBind) {
  testutil::TempDir tmp;
  testutil::FakeSocket fake(tmp / "s.sock", [](int fd, int) {
    testutil::FakeSocket::Prompt(fd, [](const std::string&) {
      return std::string(
          "# listener bind\nfe_http_all-443 addr=0.0.0.0:443 (ssl)\n"
          "GLOBAL /run/haproxy/admin.sock\nfe_x [::]:8443\nfe_y 10.0.0.1:abc\n");
    });
  });
  Manager m(tmp / "cfg", tmp / "s.sock");
  auto ports = m.GetBoundPorts();
  ASSERT_TRUE(ports.has_value());
  EXPECT_EQ(*ports, (std::set<std::string>{"443", "8443"}));
}

}  // namespace
}  // namespace dodive::haproxy
