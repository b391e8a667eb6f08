// Root's offline backup and restore on a host whose service runs as its own account (the
// root-owned service.json names it; here the user nobody): the account's folders are read and
// written only as the account, so what it planted there (links to root's files and folders)
// reaches nothing it could not reach itself. Every fixed host location lies under the test's
// own folder (dodive_rooted); the test must run as root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "backup/archive.h"
#include "cmd/dodive/service_account.h"
#include "exec/exec.h"
#include "paths/paths.h"
#include "store/db.h"
#include "testutil/testutil.h"

using namespace dodive;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kAccount = 65534;  // nobody
constexpr gid_t kGroup = 65534;    // nogroup

class OfflineAsAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (the commands drop to the account)";
    ::chmod(root.str().c_str(), 0755);
    for (const auto& d :
         {p.data_dir, p.haproxy_certs_dir, p.device_ca_dir, cron, out_dir, root / "etc/dodi-ve"})
      fs::create_directories(d);
    ::chmod(out_dir.c_str(), 0700);  // root's: the account cannot write the archive there
    {
      auto db = store::DB::Open(p.db_path);
      ASSERT_TRUE(db) << db.error().message;
      ASSERT_TRUE(
          (*db)->Exec("INSERT INTO users(username, email, password_hash, role) "
                      "VALUES('admin', 'admin@localhost', 'x', 'admin')"));
      (*db)->Close();
    }
    testutil::WriteFile(p.data_dir + "/secret.key", kKey);
    testutil::WriteFile(p.device_ca_dir + "/ca.key", "CA KEY\n");
    testutil::WriteFile(p.device_ca_dir + "/ca.pem", "CA PEM\n");
    testutil::WriteFile(p.haproxy_cfg, "global\n");
    ASSERT_TRUE(exec::Run({"openssl", "req", "-x509", "-nodes", "-newkey", "ec", "-pkeyopt",
                           "ec_paramgen_curve:P-256", "-subj", "/CN=a.test", "-days", "1",
                           "-keyout", root / "a.key", "-out", root / "a.crt"})
                    ->Ok());
    bundle = testutil::ReadFile(root / "a.crt") + testutil::ReadFile(root / "a.key");
    testutil::WriteFile(p.haproxy_certs_dir + "/a.pem", bundle);
    // The account's folders are the account's.
    for (const auto& top : {p.data_dir, p.haproxy_dir}) {
      ASSERT_EQ(::lchown(top.c_str(), kAccount, kGroup), 0);
      for (const auto& e : fs::recursive_directory_iterator(top))
        ASSERT_EQ(::lchown(e.path().c_str(), kAccount, kGroup), 0) << e.path();
    }
    // Root's files: one anybody reads, one only root reads.
    testutil::WriteFile(victim, "root's\n");
    testutil::WriteFile(shadow, "root only\n");
    ::chmod(shadow.c_str(), 0600);
    Configure("{\"user\": \"nobody\", \"group\": \"nogroup\"}\n", 0644);
  }

  void Configure(const std::string& json, mode_t mode) {
    testutil::WriteFile(p.service_config, json);
    ::chmod(p.service_config.c_str(), mode);
  }
  exec::Output Rooted(std::vector<std::string> args, const std::string& cwd = "") {
    args.insert(args.begin(), {DODIVE_ROOTED, root.str()});
    exec::Options opt;
    opt.cwd = cwd;
    opt.timeout = std::chrono::seconds(120);
    auto r = exec::Run(args, opt);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : exec::Output{};
  }
  // As the account would: a link at `at` to `to`.
  void Plant(const std::string& to, const std::string& at) {
    fs::remove_all(at);
    fs::create_symlink(to, at);
    ASSERT_EQ(::lchown(at.c_str(), kAccount, kGroup), 0);
  }
  std::set<std::string> Entries(const std::string& zip) {
    std::set<std::string> names;
    auto r = backup::Reader::Open(zip);
    EXPECT_TRUE(r) << r.error().message;
    if (r)
      for (const auto& e : (*r)->Entries()) names.insert(e.name);
    return names;
  }
  // Entries of the account's folders that are not the account's: a root write there.
  std::vector<std::string> NotTheAccounts() {
    std::vector<std::string> bad;
    for (const auto& top : {p.data_dir, p.haproxy_dir})
      for (const auto& e : fs::recursive_directory_iterator(top)) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) == 0 && st.st_uid != kAccount)
          bad.push_back(e.path().string());
      }
    return bad;
  }
  std::string Backup() {
    std::string zip = out_dir + "/backup.zip";
    auto w = Rooted({"backup", "--out", zip});
    EXPECT_EQ(w.exit_code, 0) << w.err;
    return zip;
  }

  static constexpr const char* kKey = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=\n";
  testutil::TempDir root;
  paths::Paths p = paths::Paths::UnderRoot(root.str());
  std::string cron = root / "etc/cron.d";  // a root folder whose files run as root
  std::string victim = cron + "/job";
  std::string shadow = root / "etc/shadow";
  std::string out_dir = root / "root";
  std::string bundle;
};

TEST_F(OfflineAsAccount, BackupReadsTheAccountsFoldersAsTheAccount) {
  // A certificate file that is a link to a file only root reads stays out of the archive.
  Plant(shadow, p.haproxy_certs_dir + "/leak.pem");
  std::string zip = Backup();
  EXPECT_EQ(Entries(zip),
            (std::set<std::string>{"zerv.db", "secret.key", "haproxy.cfg", "device-ca/ca.key",
                                   "device-ca/ca.pem", "certs/a.pem"}));
  EXPECT_EQ(testutil::ReadFile(zip).find("root only"), std::string::npos);
  // The archive is root's, in root's folder; nothing of the work stays behind.
  struct stat st {};
  ASSERT_EQ(::stat(zip.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(out_dir), fs::directory_iterator()), 1);
  for (const auto& e : fs::directory_iterator(p.data_dir))
    EXPECT_EQ(e.path().filename().string().find("zerv-bak-"), std::string::npos) << e.path();
  EXPECT_TRUE(NotTheAccounts().empty());

  // The key file a link to a file only root reads: the backup fails and writes nothing.
  Plant(shadow, p.data_dir + "/secret.key");
  auto w = Rooted({"backup", "--out", out_dir + "/second.zip"});
  EXPECT_EQ(w.exit_code, 1);
  EXPECT_NE(w.err.find("backup: secret.key: " + p.data_dir +
                       "/secret.key ist ein symbolischer Link — nicht gefolgt"),
            std::string::npos)
      << w.err;
  EXPECT_EQ(std::distance(fs::directory_iterator(out_dir), fs::directory_iterator()), 1);

  // The verify and the schema version read as the account too, the archive root's alone.
  auto v = Rooted({"backup", "--verify", zip});
  EXPECT_EQ(v.exit_code, 0) << v.err;
  EXPECT_EQ(v.out, "ok\n");
  auto sv = Rooted({"backup", "--schema-version"});
  EXPECT_EQ(sv.exit_code, 0) << sv.err;
  EXPECT_FALSE(sv.out.empty());
}

TEST_F(OfflineAsAccount, RestoreWritesThroughNoLinkTheAccountPlanted) {
  std::string zip = Backup();
  testutil::WriteFile(p.data_dir + "/secret.key", "changed\n");
  ::lchown((p.data_dir + "/secret.key").c_str(), kAccount, kGroup);

  // The staging names of the key file and a certificate, links to root's file.
  Plant(victim, p.data_dir + "/secret.key.tmp");
  Plant(victim, p.haproxy_certs_dir + "/a.pem.tmp");
  auto r = Rooted({"restore", zip});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_EQ(testutil::ReadFile(victim), "root's\n");
  EXPECT_EQ(testutil::ReadFile(p.data_dir + "/secret.key"), kKey);
  EXPECT_EQ(testutil::ReadFile(p.haproxy_certs_dir + "/a.pem"), bundle);
  EXPECT_TRUE(fs::is_symlink(p.data_dir + "/secret.key.tmp"));
  // Everything the restore wrote is the account's: no repair needed afterwards.
  EXPECT_TRUE(NotTheAccounts().empty()) << testing::PrintToString(NotTheAccounts());

  // The device CA's folder a link to a root folder: the restore is refused before anything
  // is replaced, and root's folder gets nothing.
  Plant(cron, p.device_ca_dir);
  testutil::WriteFile(p.data_dir + "/secret.key", "changed\n");
  ::lchown((p.data_dir + "/secret.key").c_str(), kAccount, kGroup);
  r = Rooted({"restore", zip});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("restore: device-ca/ca.key: create"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
  EXPECT_EQ(std::distance(fs::directory_iterator(cron), fs::directory_iterator()), 1);
  EXPECT_EQ(testutil::ReadFile(p.data_dir + "/secret.key"), "changed\n");
}

// What the restore starts (HAProxy's check of the bundles: a program the account could have
// put there in its place) runs as the account alone, in a session of its own without a
// terminal, also when root runs the restore from one.
TEST_F(OfflineAsAccount, WhatTheRestoreStartsHasNeitherRootsTerminalNorItsGroups) {
  std::string zip = Backup();
  const std::string bin = root / "bin", rec = root / "rec";
  fs::create_directories(bin);
  fs::create_directories(rec);
  ASSERT_EQ(::chown(rec.c_str(), kAccount, kGroup), 0);
  auto real = exec::LookPath("haproxy");
  ASSERT_TRUE(real);
  testutil::WriteFile(bin + "/haproxy",
                      "#!/bin/sh\n{ id -u; id -G; cut -d' ' -f6,7 /proc/$$/stat; } >> " + rec +
                          "/check\nexec " + *real + " \"$@\"\n");
  ::chmod((bin + "/haproxy").c_str(), 0755);
  exec::Options opt;
  opt.env = {{"PATH", bin + ":" + std::getenv("PATH")}};
  opt.timeout = std::chrono::seconds(120);
  // `script` gives the restore a terminal of its own, as an administrator's shell would.
  auto r =
      exec::Run({"script", "-qec",
                 std::string(DODIVE_ROOTED) + " " + root.str() + " restore " + zip, "/dev/null"},
                opt);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
  EXPECT_NE(r->out.find("ok"), std::string::npos) << r->out;
  std::istringstream lines(testutil::ReadFile(rec + "/check"));
  std::string uid, groups, sid, tty;
  std::getline(lines, uid);
  std::getline(lines, groups);
  lines >> sid >> tty;
  EXPECT_EQ(uid, "65534");
  EXPECT_EQ(groups, "65534");  // its own group alone
  EXPECT_EQ(tty, "0");         // no controlling terminal
  EXPECT_NE(sid, std::to_string(::getsid(0)));
}

// A configuration that is not root's alone is no word on whom to act as: refused, nothing
// changed. One naming root keeps the commands as they were (root reads and writes).
TEST_F(OfflineAsAccount, TheConfigurationDecidesOnlyWhenItIsRootsAlone) {
  std::string zip = Backup();
  testutil::WriteFile(p.data_dir + "/secret.key", "changed\n");
  ::lchown((p.data_dir + "/secret.key").c_str(), kAccount, kGroup);
  Configure("{\"user\": \"root\"}\n", 0666);
  auto r = Rooted({"restore", zip});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "restore: " + p.service_config +
                       " ist keine Datei von root (nur für root schreibbar) — abgebrochen\n");
  EXPECT_EQ(testutil::ReadFile(p.data_dir + "/secret.key"), "changed\n");
  Configure("{\"user\": \"dodi-ve-missing\"}\n", 0644);
  r = Rooted({"backup", "--out", out_dir + "/x.zip"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Benutzer \"dodi-ve-missing\" oder Gruppe \"\" gibt es nicht"),
            std::string::npos)
      << r.err;

  Configure("{\"user\": \"root\"}\n", 0644);
  r = Rooted({"restore", zip});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat((p.data_dir + "/secret.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(testutil::ReadFile(p.data_dir + "/secret.key"), kKey);
}

// Run from root's own folder, which the account may not enter, the restore works as from "/":
// the child starts there, and the archive named relative to root's folder is opened by root.
TEST_F(OfflineAsAccount, RestoreRunFromRootsOwnFolderStartsTheAccountInSlash) {
  Backup();
  testutil::WriteFile(p.data_dir + "/secret.key", "changed\n");
  ::lchown((p.data_dir + "/secret.key").c_str(), kAccount, kGroup);
  auto r = Rooted({"restore", "backup.zip"}, out_dir);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_EQ(testutil::ReadFile(p.data_dir + "/secret.key"), kKey);
  EXPECT_EQ(testutil::ReadFile(p.haproxy_certs_dir + "/a.pem"), bundle);
}

// With the service root's, a link the account left in the certificate folder (what a switch
// back leaves behind) is not followed either: left out with a warning, and the archive restores.
TEST_F(OfflineAsAccount, RootModeBackupLeavesOutALinkInTheCertificateFolder) {
  Configure("{\"user\": \"root\"}\n", 0644);
  Plant(shadow, p.haproxy_certs_dir + "/leak.pem");
  std::string zip = out_dir + "/root.zip";
  auto w = Rooted({"backup", "--out", zip});
  EXPECT_EQ(w.exit_code, 0) << w.err;
  EXPECT_EQ(w.err,
            "backup: Warnung: certs/leak.pem ist ein symbolischer Link — nicht gefolgt, nicht "
            "gesichert\n");
  EXPECT_EQ(Entries(zip),
            (std::set<std::string>{"zerv.db", "secret.key", "haproxy.cfg", "device-ca/ca.key",
                                   "device-ca/ca.pem", "certs/a.pem"}));
  EXPECT_EQ(testutil::ReadFile(zip).find("root only"), std::string::npos);
  testutil::WriteFile(p.data_dir + "/secret.key", "changed\n");
  auto r = Rooted({"restore", zip});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(testutil::ReadFile(p.data_dir + "/secret.key"), kKey);
  EXPECT_EQ(testutil::ReadFile(shadow), "root only\n");
}

// The archive root reads and the file --out makes are reached only through folders no one but
// root may change: a folder of the account's, a link it planted, a folder anybody may write are
// refused before anything changes, whether the service runs as the account or as root.
TEST_F(OfflineAsAccount, ArchivePathsLeadOnlyThroughFoldersRootAloneChanges) {
  std::string zip = Backup();
  ::chmod(zip.c_str(), 0600);
  const std::string sticky = root / "tmp", open_dir = root / "open", own = out_dir + "/own";
  for (const auto& d : {sticky, open_dir, own}) fs::create_directories(d);
  ::chmod(sticky.c_str(), 01777);
  ::chmod(open_dir.c_str(), 0777);
  ::chmod(own.c_str(), 0700);
  Plant(cron, p.data_dir + "/backups");
  Plant(zip, p.data_dir + "/upload.zip");
  Plant(zip, sticky + "/upload.zip");
  fs::create_symlink(own, out_dir + "/latest");  // root's link in root's folder

  const std::string refused = " — abgebrochen, nichts geändert";
  const std::string account_folder = "der Ordner " + p.data_dir +
                                     " gehört nicht root oder ist auch für andere schreibbar" +
                                     refused;
  struct Row {
    std::string name;
    std::vector<std::string> args;
    std::string expect;  // empty: done
  };
  const std::vector<Row> rows = {
      {"--out through the account's link to a root folder",
       {"backup", "--out", p.data_dir + "/backups/x.zip"},
       "backup: --out " + p.data_dir + "/backups/x.zip: " + account_folder},
      {"--out into the account's folder",
       {"backup", "--out", p.data_dir + "/x.zip"},
       "backup: --out " + p.data_dir + "/x.zip: " + account_folder},
      {"--out into a folder anybody may write",
       {"backup", "--out", open_dir + "/x.zip"},
       "backup: --out " + open_dir + "/x.zip: der Ordner " + open_dir +
           " gehört nicht root oder ist auch für andere schreibbar" + refused},
      {"restore of the account's link to root's archive",
       {"restore", p.data_dir + "/upload.zip"},
       "restore: open zip: " + p.data_dir + "/upload.zip: " + account_folder},
      {"verify of the account's link to root's archive",
       {"backup", "--verify", p.data_dir + "/upload.zip"},
       "verify: open zip: " + p.data_dir + "/upload.zip: " + account_folder},
      {"restore of the account's link in a sticky folder",
       {"restore", sticky + "/upload.zip"},
       "restore: open zip: " + sticky + "/upload.zip: der Link " + sticky +
           "/upload.zip gehört nicht root" + refused},
      {"--out through root's link in root's folder",
       {"backup", "--out", out_dir + "/latest/x.zip"},
       ""},
      {"--out into a sticky folder", {"backup", "--out", sticky + "/x.zip"}, ""},
  };
  for (const char* service :
       {"{\"user\": \"nobody\", \"group\": \"nogroup\"}\n", "{\"user\": \"root\"}\n"}) {
    Configure(service, 0644);
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name + " with " + service);
      testutil::WriteFile(p.data_dir + "/secret.key", "changed\n");
      ::lchown((p.data_dir + "/secret.key").c_str(), kAccount, kGroup);
      auto r = Rooted(row.args);
      if (row.expect.empty()) {
        EXPECT_EQ(r.exit_code, 0) << r.err;
        continue;
      }
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, row.expect + "\n");
      EXPECT_EQ(testutil::ReadFile(p.data_dir + "/secret.key"), "changed\n");
      EXPECT_EQ(std::distance(fs::directory_iterator(cron), fs::directory_iterator()), 1);
      EXPECT_EQ(std::distance(fs::directory_iterator(open_dir), fs::directory_iterator()), 0);
    }
  }
  EXPECT_EQ(Entries(own + "/x.zip").count("zerv.db"), 1u);
  EXPECT_EQ(Entries(sticky + "/x.zip").count("zerv.db"), 1u);
}

// What the account's child writes reaches root's terminal as plain text: every control character
// (C0, DEL, C1 raw and in UTF-8, also cut between two writes) shown as "?", valid UTF-8 kept,
// and no more than the bound passed on, however much the child writes.
TEST_F(OfflineAsAccount, WhatTheChildWritesReachesRootAsBoundedPlainText) {
  const std::string out_file = root / "stdout", err_file = root / "stderr";
  int saved_out = ::dup(1), saved_err = ::dup(2);
  int to_out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int to_err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_TRUE(saved_out >= 0 && saved_err >= 0 && to_out >= 0 && to_err >= 0);
  ::dup2(to_out, 1);
  ::dup2(to_err, 2);
  int code = app::RunAsAccount({"nobody", kAccount, kGroup}, "test", [] {
    auto put = [](int fd, std::string_view s) { return ::write(fd, s.data(), s.size()); };
    put(1,
        "a\x1b[31mb\xc2\x9b"
        "2Jc\x7f"
        "d\x9b"
        "e\xe2\x82\xac f\r\x07\n\xc2");
    put(1,
        "\x9b"
        "1;2H\xc3\xa4\xc0\xaf\n");
    return 7;
  });
  int flooded = app::RunAsAccount({"nobody", kAccount, kGroup}, "test", [] {
    std::string flood(64 << 10, 'x');
    for (int i = 0; i < 48; ++i)  // 3 MiB
      if (::write(2, flood.data(), flood.size()) < 0) return 1;
    return 0;
  });
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  for (int fd : {saved_out, saved_err, to_out, to_err}) ::close(fd);
  EXPECT_EQ(code, 7);
  EXPECT_EQ(flooded, 0);
  EXPECT_EQ(testutil::ReadFile(out_file), "a?[31mb?2Jc?d?e\xe2\x82\xac f??\n?1;2H\xc3\xa4??\n");
  std::string err = testutil::ReadFile(err_file);
  const std::string note = "\n… weitere Ausgabe ausgelassen (mehr als 1048576 Bytes)\n";
  ASSERT_GE(err.size(), note.size());
  EXPECT_EQ(err.substr(err.size() - note.size()), note);
  EXPECT_EQ(err.size() - note.size(), size_t{1} << 20);
  EXPECT_EQ(err.find_first_not_of('x'), err.size() - note.size());
}

}  // namespace

namespace {

// A data folder's database with `sql` run on it, as a backup's "zerv.db" would carry it.
std::string CraftedDatabase(const std::string& live, const std::string& copy,
                            const std::vector<std::string>& sql) {
  testutil::WriteFile(copy, testutil::ReadFile(live));
  auto db = store::DB::Open(copy);
  EXPECT_TRUE(db) << db.error().message;
  if (!db) return "";
  for (const auto& s : sql) {
    auto st = (*db)->Exec(s);
    EXPECT_TRUE(st) << s << ": " << st.error().message;
  }
  (*db)->Close();
  return testutil::ReadFile(copy);
}

void WriteArchive(const std::string& zip,
                  const std::vector<std::pair<std::string, std::string>>& entries) {
  auto w = backup::Writer::Create(zip);
  ASSERT_TRUE(w) << w.error().message;
  for (const auto& [name, data] : entries) {
    auto st = (*w)->AddData(name, data);
    ASSERT_TRUE(st) << st.error().message;
  }
  ASSERT_TRUE((*w)->Close());
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

// The switch back to root restores the account's own backup as root: what the restore's gate
// refuses there (a certificate file, a host or ban row the forms never store, half of a device
// CA) is, when the restore is told so, left out and named one line each while the rest comes
// back; untold, the refused database changes nothing.
TEST_F(OfflineAsAccount, RestoreToldToLeaveOutRefusedNamesEachAndRestoresTheRest) {
  Configure("{\"user\": \"root\"}\n", 0644);
  const std::string db = CraftedDatabase(
      p.db_path, root / "crafted.db",
      {"INSERT INTO proxy_hosts(name, hostnames, mode, listen_address, listen_port) VALUES "
       "('good', '[\"good.test\"]', 'http', '*', 8443)",
       "INSERT INTO proxy_backends(proxy_host_id, name, address, port) VALUES "
       "(1, 'app', '192.0.2.10', 8080)",
       "INSERT INTO proxy_hosts(name, hostnames, mode, listen_address, listen_port) VALUES "
       "('evil', '[\"evil.test\\n    stats socket 127.0.0.1:9999 level admin\"]', 'http', '*', "
       "8444)",
       "INSERT INTO banned_ips(ip) VALUES ('198.51.100.7')",
       "INSERT INTO banned_ips(ip) VALUES ('203.0.113.9 10.0.0.0/8')"});
  std::string zip = out_dir + "/crafted.zip";
  WriteArchive(zip, {{"zerv.db", db},
                     {"secret.key", kKey},
                     {"device-ca/ca.key", std::string(backup::kMaxFileBytes + 1, 'k')},
                     {"device-ca/ca.pem", "NEW CA PEM\n"},
                     {"certs/a.pem", bundle},
                     {"certs/b.pem", "B"}});
  testutil::WriteFile(p.data_dir + "/secret.key", "changed\n");
  fs::remove(p.haproxy_certs_dir + "/a.pem");
  const std::string live = testutil::ReadFile(p.db_path);

  auto untold = Rooted({"restore", zip});
  EXPECT_EQ(untold.exit_code, 1) << untold.err;
  EXPECT_NE(untold.err.find("restore: device-ca/ca.key: "), std::string::npos) << untold.err;
  EXPECT_EQ(testutil::ReadFile(p.db_path), live);
  EXPECT_EQ(testutil::ReadFile(p.data_dir + "/secret.key"), "changed\n");
  EXPECT_FALSE(fs::exists(p.haproxy_certs_dir + "/a.pem"));
  EXPECT_EQ(testutil::ReadFile(p.device_ca_dir + "/ca.pem"), "CA PEM\n");

  auto r = Rooted({"restore", "--leave-out-refused", zip});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 8u) << r.out;
  EXPECT_EQ(lines[0], "restore: ausgelassen: device-ca/ca.key: größer als 8388608 Bytes");
  EXPECT_EQ(lines[1], "restore: ausgelassen: device-ca/ca.pem: gehört zur ausgelassenen Geräte-CA");
  EXPECT_TRUE(lines[2].starts_with("restore: ausgelassen: certs/b.pem: keine Zertifikatsdatei"))
      << lines[2];
  EXPECT_TRUE(
      lines[3].starts_with("restore: ausgelassen: zerv.db: Zeile in proxy_hosts: "
                           "Proxy-Host \"evil\" (ID 2): Ungültiger Hostname"))
      << lines[3];
  EXPECT_EQ(lines[4],
            "restore: ausgelassen: zerv.db: Zeile in banned_ips: \"203.0.113.9 10.0.0.0/8\" ist "
            "keine einzelne IP-Adresse");
  EXPECT_EQ(lines[5], "restore: Benutzer: \"admin\" (admin)");
  EXPECT_EQ(lines[6], "restore: Anmeldungen nicht übernommen: alle Benutzer melden sich neu an");
  EXPECT_EQ(lines[7], "ok");
  EXPECT_EQ(testutil::ReadFile(p.data_dir + "/secret.key"), kKey);
  EXPECT_EQ(testutil::ReadFile(p.haproxy_certs_dir + "/a.pem"), bundle);
  EXPECT_FALSE(fs::exists(p.haproxy_certs_dir + "/b.pem"));
  EXPECT_EQ(testutil::ReadFile(p.device_ca_dir + "/ca.key"), "CA KEY\n");
  EXPECT_EQ(testutil::ReadFile(p.device_ca_dir + "/ca.pem"), "CA PEM\n");
  auto restored = store::DB::Open(p.db_path);
  ASSERT_TRUE(restored) << restored.error().message;
  auto hosts = (*restored)->Query("SELECT name FROM proxy_hosts ORDER BY id");
  ASSERT_TRUE(hosts);
  ASSERT_EQ(hosts->size(), 1u);
  EXPECT_EQ((*hosts)[0].Text(0), "good");
  auto bans = (*restored)->Query("SELECT ip FROM banned_ips");
  ASSERT_TRUE(bans);
  ASSERT_EQ(bans->size(), 1u);
  EXPECT_EQ((*bans)[0].Text(0), "198.51.100.7");
  (*restored)->Close();
}

// Told to leave out what it refuses, the restore takes the archive's database in as data: a new
// database of root's own schema gets its rows one by one. What the account added to its schema
// (an index, a trigger, a view, a table, a view in place of a table of ours) neither comes along
// nor refuses the whole; every refused row is named, also two whose refusals read the same, and
// the search stays linear (20,000 bans beside them); of two hosts that conflict the older stays,
// a refused setting leaves its default; no sign-in comes back (sessions, failed sign-ins); the
// users come back named with their roles; the audit row counts rows as rows.
TEST_F(OfflineAsAccount, RestoreToldToLeaveOutRefusedTakesTheDatabaseInRowByRow) {
  Configure("{\"user\": \"root\"}\n", 0644);
  const std::string same(70, '7');
  const std::string db = CraftedDatabase(
      p.db_path, root / "crafted.db",
      {"INSERT INTO users(username, email, password_hash, role) VALUES ('bob', 'bob@localhost', "
       "'x', 'viewer')",
       "INSERT INTO proxy_hosts(name, hostnames, mode, listen_address, listen_port) VALUES "
       "('shop', '[\"shop.test\"]', 'http', '*', 8443), "
       "('Shop', '[\"shop2.test\"]', 'http', '*', 8443)",
       "INSERT INTO proxy_backends(proxy_host_id, name, address, port) VALUES "
       "(1, 'app', '192.0.2.10', 8080), (2, 'app', '192.0.2.11', 8080)",
       "UPDATE settings SET value = 'viele' WHERE key = 'ban_threshold'",
       "UPDATE sqlite_sequence SET seq = 40 WHERE name = 'proxy_hosts'",
       "CREATE INDEX konto_idx ON users(username)", "CREATE TABLE konto_log(what TEXT)",
       "CREATE TRIGGER konto_trg AFTER INSERT ON banned_ips BEGIN INSERT INTO konto_log "
       "VALUES (new.ip); END",
       "CREATE VIEW konto_view AS SELECT username FROM users", "DROP TABLE geo_blocked_countries",
       "CREATE VIEW geo_blocked_countries AS SELECT 'DE' AS country_code",
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
       "INSERT INTO banned_ips(ip) SELECT '10.' || (i / 65536) || '.' || (i / 256 % 256) || '.' "
       "|| (i % 256) FROM n",
       "INSERT INTO banned_ips(ip) VALUES ('" + same + "a'), ('" + same + "b')",
       "INSERT INTO activity_log(id, action) VALUES (9007199254740993, 'x')",
       "INSERT INTO sessions(token, user_id, two_fa_verified, expires_at) VALUES "
       "('account-token-hash', 1, 1, '2030-01-01 00:00:00')",
       "INSERT INTO login_attempts(attempt_key) VALUES ('ip:192.0.2.1')"});
  std::string zip = out_dir + "/crafted.zip";
  WriteArchive(zip, {{"zerv.db", db}, {"secret.key", kKey}});

  auto r = Rooted({"restore", "--leave-out-refused", zip});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  const auto lines = Lines(r.out);
  const std::string ban = "restore: ausgelassen: zerv.db: Zeile in banned_ips: \"" +
                          std::string(64, '7') + "\"… ist keine einzelne IP-Adresse";
  const std::vector<std::string> want = {
      "restore: ausgelassen: zerv.db: Zeile in settings: Fail2ban-Einstellung ban_threshold: "
      "\"viele\" liegt nicht zwischen 1 und 100000",
      "restore: ausgelassen: zerv.db: Zeile in proxy_hosts: Proxy-Host \"Shop\" (ID 2): „shop“ "
      "trägt bereits denselben internen Namen (shop). Zwei Hosts mit gleichem internen Namen "
      "erzeugen eine Konfiguration, die HAProxy ablehnt — bitte einen deutlicher abweichenden "
      "Namen wählen.",
      ban,
      ban,
      "restore: ausgelassen: zerv.db: Tabelle geo_blocked_countries: in der Sicherung keine "
      "gewöhnliche Tabelle (view), nicht gelesen",
      "restore: ausgelassen: zerv.db: Zeile in activity_log (id 9007199254740993): "
      "Zeilennummer über 9007199254740992 — neue Zeilen ließen sich nicht mehr anlegen",
      "restore: Benutzer: \"admin\" (admin)",
      "restore: Benutzer: \"bob\" (viewer)",
      "restore: Anmeldungen nicht übernommen: alle Benutzer melden sich neu an",
      "ok"};
  EXPECT_EQ(lines, want) << r.out;

  auto restored = store::DB::Open(p.db_path);
  ASSERT_TRUE(restored) << restored.error().message;
  auto count = [&](const std::string& sql) {
    auto row = (*restored)->QueryRow(sql);
    EXPECT_TRUE(row && *row) << sql;
    return row && *row ? (**row).Int(0) : -1;
  };
  EXPECT_EQ(count("SELECT COUNT(*) FROM banned_ips"), 20000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 2);
  // The first of two hosts that conflict stays; the other leaves with its server.
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_hosts WHERE name = 'shop'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_backends"), 1);
  // The ids of rows deleted there are not given out again.
  EXPECT_EQ(count("SELECT seq FROM sqlite_sequence WHERE name = 'proxy_hosts'"), 40);
  // A refused setting leaves its default.
  EXPECT_EQ(count("SELECT value FROM settings WHERE key = 'ban_threshold'"), 20);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM login_attempts"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'konto%'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'geo_blocked_countries' AND "
                  "type = 'table'"),
            1);
  auto audit = (*restored)->QueryRow(
      "SELECT detail FROM activity_log WHERE action = 'restore' ORDER BY id DESC LIMIT 1");
  ASSERT_TRUE(audit && *audit);
  const std::string detail = (**audit).Text(0);
  EXPECT_NE(detail.find("(6 Zeile(n) der Datenbank nicht übernommen)"), std::string::npos)
      << detail;
  EXPECT_EQ(detail.find("Datei(en)"), std::string::npos) << detail;
  (*restored)->Close();
}

// What is no database of this system, or one of a newer schema, refuses the whole also when the
// restore is told to leave out what it refuses: nothing live changes.
TEST_F(OfflineAsAccount, RestoreToldToLeaveOutRefusedStillRefusesWhatIsNoDatabaseOfOurs) {
  Configure("{\"user\": \"root\"}\n", 0644);
  const std::string newer =
      CraftedDatabase(p.db_path, root / "newer.db",
                      {"INSERT INTO schema_migrations(version, name) VALUES (99, 'later')"});
  const std::string live = testutil::ReadFile(p.db_path);
  const struct {
    std::string db, said;
  } cases[] = {
      {"just text, no database at all\n", "keine SQLite-Datei"},
      {newer, "backup verwendet schema v99"},
  };
  for (const auto& c : cases) {
    std::string zip = out_dir + "/refused.zip";
    fs::remove(zip);
    WriteArchive(zip, {{"zerv.db", c.db}, {"secret.key", kKey}});
    auto r = Rooted({"restore", "--leave-out-refused", zip});
    EXPECT_EQ(r.exit_code, 1) << c.said << r.out;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(testutil::ReadFile(p.db_path), live) << c.said;
  }
}

// The export grants travel in the backup the account makes of itself and come back at the
// switch back, each held to the export's own rule; the SSH side's key file is written from them.
TEST_F(OfflineAsAccount, ExportGrantsComeBackThroughTheExportsRule) {
  ASSERT_TRUE(
      exec::Run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", root / "grant"})
          ->Ok());
  std::string pub = testutil::ReadFile(root / "grant.pub");
  pub = pub.substr(0, pub.find_first_of(" \n", pub.find(' ') + 1));  // type and key
  const std::string dir = p.data_dir + "/certexport";
  fs::create_directories(dir);
  nlohmann::json grants = {{"enabled", true},
                           {"grants",
                            {{"g1",
                              {{"id", "g1"},
                               {"name", "Host 1"},
                               {"public_key", pub},
                               {"cert_name", "a"},
                               {"enabled", true}}},
                             {"bad",
                              {{"id", "bad"},
                               {"name", "x"},
                               {"public_key", pub},
                               {"cert_name", "../../etc/shadow"},
                               {"enabled", true}}}}}};
  testutil::WriteFile(dir + "/grants.json", grants.dump());
  for (const auto& e : {dir, dir + "/grants.json"})
    ASSERT_EQ(::lchown(e.c_str(), kAccount, kGroup), 0);
  std::string zip = Backup();
  EXPECT_EQ(Entries(zip).count("certexport/grants.json"), 1u);

  // Back to root: fresh folders without the grants.
  Configure("{\"user\": \"root\"}\n", 0644);
  for (bool told : {false, true}) {
    fs::remove_all(dir);
    auto r = told ? Rooted({"restore", "--leave-out-refused", zip}) : Rooted({"restore", zip});
    const std::string named =
        "certexport/grants.json: Freigabe \"bad\" ungültig: invalid cert_name";
    if (told) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_NE(r.out.find("restore: ausgelassen: " + named), std::string::npos) << r.out;
      EXPECT_TRUE(r.out.ends_with("ok\n")) << r.out;
    } else {
      EXPECT_EQ(r.exit_code, 1) << r.err;
      EXPECT_NE(r.err.find("restore: skipped " + named), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("restore: incomplete:"), std::string::npos) << r.err;
    }
    auto back = nlohmann::json::parse(testutil::ReadFile(dir + "/grants.json"));
    EXPECT_EQ(back["enabled"], true) << told;
    ASSERT_TRUE(back["grants"].contains("g1")) << told;
    EXPECT_EQ(back["grants"]["g1"]["public_key"], pub);
    EXPECT_FALSE(back["grants"].contains("bad")) << told;
    const std::string keys = testutil::ReadFile(dir + "/authorized_keys");
    EXPECT_NE(keys.find("cert-export --grant-id=g1"), std::string::npos) << keys;
    EXPECT_NE(keys.find(pub), std::string::npos) << keys;
    EXPECT_EQ(keys.find("bad"), std::string::npos) << keys;
  }
}

// Root restoring an archive it did not make shows the entry names as plain text (a CSI in its
// UTF-8 form arrives as "?") and at most a mebibyte of them, as the account's restore does.
TEST_F(OfflineAsAccount, RootRestoreShowsEntryNamesAsBoundedPlainText) {
  Configure("{\"user\": \"root\"}\n", 0644);
  std::vector<std::pair<std::string, std::string>> entries = {
      {"zerv.db", testutil::ReadFile(p.db_path)},
      {"secret.key", kKey},
      {"x\xc2\x9b"
       "2J\xc2\x9b"
       "31m.txt",
       "X"}};
  for (int i = 0; i < 40000; ++i)
    entries.emplace_back("n/" + std::string(80, 'y') + std::to_string(i), "");
  std::string zip = out_dir + "/names.zip";
  WriteArchive(zip, entries);
  auto r = Rooted({"restore", zip});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("restore: ignored x?2J?31m.txt: not part of a backup\n"), std::string::npos)
      << r.err.substr(0, 400);
  EXPECT_EQ(r.err.find("\xc2\x9b"), std::string::npos);
  const std::string note = "\n… weitere Ausgabe ausgelassen (mehr als 1048576 Bytes)\n";
  ASSERT_TRUE(r.err.ends_with(note)) << r.err.substr(r.err.size() - 200);
  EXPECT_EQ(r.out.size() + r.err.size() - note.size(), size_t{1} << 20);
}
