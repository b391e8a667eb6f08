// The start-up recovery of a full restore that was cut off before its database swap: it puts
// back only what a restore places (the certificate files, the device CA, the key file) and only
// from copies in its own folder. Its folder may have been written by the service's account
// before the service ran as root again: any other line of the manifest is passed over.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "api/system/update.h"
#include "paths/paths.h"
#include "testutil/testutil.h"

namespace dodive::api::testing {
namespace {

namespace fs = std::filesystem;

struct Fixture {
  testutil::TempDir tmp;
  paths::Paths p = paths::Paths::UnderRoot(tmp.str());
  std::string staging = p.data_dir + "/restore-staging";
  std::string rollback = staging + "/rollback";
  std::string etc = tmp / "etc";  // stands for root's own files

  Fixture() {
    paths::Set(p);
    for (const auto& d : {p.haproxy_certs_dir, p.device_ca_dir, rollback, etc})
      fs::create_directories(d);
    // Cut off before the swap: the staged database is still there.
    testutil::WriteFile(staging + "/zerv.db", "staged");
  }
  ~Fixture() { paths::Set(paths::Paths()); }
  std::string Cert(const std::string& name) { return p.haproxy_certs_dir + "/" + name; }
  // One line of the manifest, as a restore writes it (and the copy it names, when given).
  std::string Line(const std::string& dest, const std::string& backup) {
    return "{\"backup\":\"" + backup + "\",\"dest\":\"" + dest + "\"}\n";
  }
};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(RestoreRecovery, PutsBackOnlyTheRestoresOwnFilesFromItsOwnCopies) {
  Fixture f;
  const std::string shadow = f.etc + "/shadow", passwd = f.etc + "/passwd";
  testutil::WriteFile(shadow, "root's shadow\n");
  testutil::WriteFile(passwd, "root's passwd\n");
  ::chmod(shadow.c_str(), 0640);
  const std::string key = f.p.data_dir + "/secret.key";
  const std::string ca = f.p.device_ca_dir + "/ca.pem";

  // What the restore placed, and the copies of what it replaced.
  testutil::WriteFile(f.Cert("a.pem"), "restored a\n");
  testutil::WriteFile(f.rollback + "/1-a.pem", "old a\n");
  testutil::WriteFile(f.Cert("new.pem"), "restored new\n");
  testutil::WriteFile(ca, "restored ca\n");
  testutil::WriteFile(f.rollback + "/3-ca.pem", "old ca\n");
  testutil::WriteFile(key, "restored key\n");
  testutil::WriteFile(f.rollback + "/4-secret.key", "old key\n");
  // What the account wrote into the folder besides.
  testutil::WriteFile(f.rollback + "/5-shadow", "account's shadow\n");
  testutil::WriteFile(f.Cert("b.pem"), "restored b\n");
  testutil::WriteFile(f.Cert("c.pem"), "restored c\n");
  fs::create_symlink(shadow, f.rollback + "/7-c.pem");
  testutil::WriteFile(f.rollback + "/8-secret.key", "account's key\n");
  testutil::WriteFile(f.rollback + "/9-x.pem", "account's x\n");
  testutil::WriteFile(f.Cert("d.pem"), "restored d\n");
  fs::create_hard_link(shadow, f.rollback + "/10-d.pem");
  std::string manifest;
  manifest += f.Line(f.Cert("a.pem"), f.rollback + "/1-a.pem");
  manifest += f.Line(f.Cert("new.pem"), "");
  manifest += f.Line(ca, f.rollback + "/3-ca.pem");
  manifest += f.Line(key, f.rollback + "/4-secret.key");
  // A root file replaced by the account's, another one removed.
  manifest += f.Line(shadow, f.rollback + "/5-shadow");
  manifest += f.Line(passwd, "");
  // A target of the restore with a copy from outside the folder, a copy that is a link or a
  // second name of root's file.
  manifest += f.Line(f.Cert("b.pem"), shadow);
  manifest += f.Line(f.Cert("c.pem"), f.rollback + "/7-c.pem");
  manifest += f.Line(f.Cert("d.pem"), f.rollback + "/10-d.pem");
  // The key's name and a certificate's name in root's folder, a name that climbs out.
  manifest += f.Line(f.etc + "/secret.key", f.rollback + "/8-secret.key");
  manifest += f.Line(f.p.haproxy_certs_dir + "/../../../etc/x.pem", f.rollback + "/9-x.pem");
  manifest += f.Line(f.Cert("a.pem"), f.rollback + "/../../../etc/shadow");
  manifest += "{\"dest\":\"" + f.Cert("new.pem");  // cut off by the crash
  testutil::WriteFile(f.rollback + "/manifest", manifest);

  RecoverInterruptedRestore(f.p.db_path);

  EXPECT_EQ(testutil::ReadFile(f.Cert("a.pem")), "old a\n");
  EXPECT_EQ(ModeOf(f.Cert("a.pem")), 0640u);
  // HAProxy reads it through its group, as every certificate file.
  if (const struct group* g = ::getgrnam("haproxy")) {
    struct stat st {};
    ASSERT_EQ(::stat(f.Cert("a.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, g->gr_gid);
  }
  EXPECT_FALSE(fs::exists(f.Cert("new.pem")));
  EXPECT_EQ(testutil::ReadFile(ca), "old ca\n");
  EXPECT_EQ(ModeOf(ca), 0644u);
  EXPECT_EQ(testutil::ReadFile(key), "old key\n");
  EXPECT_EQ(ModeOf(key), 0600u);
  // Root's files as they were; the lines the restore never writes changed nothing.
  EXPECT_EQ(testutil::ReadFile(shadow), "root's shadow\n");
  EXPECT_EQ(ModeOf(shadow), 0640u);
  EXPECT_EQ(testutil::ReadFile(passwd), "root's passwd\n");
  EXPECT_FALSE(fs::exists(f.etc + "/secret.key"));
  EXPECT_FALSE(fs::exists(f.etc + "/x.pem"));
  EXPECT_EQ(testutil::ReadFile(f.Cert("b.pem")), "restored b\n");
  EXPECT_EQ(testutil::ReadFile(f.Cert("c.pem")), "restored c\n");
  EXPECT_FALSE(fs::is_symlink(f.Cert("c.pem")));
  EXPECT_EQ(testutil::ReadFile(f.Cert("d.pem")), "restored d\n");
  EXPECT_FALSE(fs::exists(f.staging));
  for (const auto& e : fs::directory_iterator(f.p.haproxy_certs_dir))
    EXPECT_EQ(e.path().filename().string().find(".rollback-"), std::string::npos) << e.path();
}

// A folder of the restore that the account exchanged for a link to root's folder is not
// followed; neither is a rollback folder that is a link. The recovery ends, the staging folder
// goes, and the next start finds nothing to do.
TEST(RestoreRecovery, FollowsNoLinkToTheFoldersItActsIn) {
  Fixture f;
  const std::string victim = f.etc + "/v.pem";
  testutil::WriteFile(victim, "root's\n");
  fs::remove(f.p.haproxy_certs_dir);
  fs::create_symlink(f.etc, f.p.haproxy_certs_dir);
  testutil::WriteFile(f.rollback + "/1-v.pem", "account's\n");
  testutil::WriteFile(f.rollback + "/manifest", f.Line(f.Cert("v.pem"), f.rollback + "/1-v.pem") +
                                                    f.Line(f.Cert("w.pem"), "") +
                                                    f.Line(f.Cert("v.pem"), ""));
  testutil::WriteFile(f.etc + "/w.pem", "root's w\n");

  RecoverInterruptedRestore(f.p.db_path);
  EXPECT_EQ(testutil::ReadFile(victim), "root's\n");
  EXPECT_EQ(testutil::ReadFile(f.etc + "/w.pem"), "root's w\n");
  EXPECT_FALSE(fs::exists(f.staging));

  // The rollback folder a link to a folder whose manifest names a file of the restore's.
  fs::remove(f.p.haproxy_certs_dir);
  fs::create_directories(f.p.haproxy_certs_dir);
  testutil::WriteFile(f.Cert("keep.pem"), "in force\n");
  fs::create_directories(f.staging);
  testutil::WriteFile(f.staging + "/zerv.db", "staged");
  const std::string elsewhere = f.tmp / "elsewhere";
  fs::create_directories(elsewhere);
  testutil::WriteFile(elsewhere + "/manifest", f.Line(f.Cert("keep.pem"), ""));
  fs::create_symlink(elsewhere, f.rollback);
  RecoverInterruptedRestore(f.p.db_path);
  EXPECT_EQ(testutil::ReadFile(f.Cert("keep.pem")), "in force\n");
  EXPECT_FALSE(fs::exists(f.staging));
  EXPECT_TRUE(fs::exists(elsewhere + "/manifest"));
  RecoverInterruptedRestore(f.p.db_path);
  EXPECT_EQ(testutil::ReadFile(f.Cert("keep.pem")), "in force\n");
}

}  // namespace
}  // namespace dodive::api::testing
