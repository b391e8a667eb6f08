// Runs the built executable as an operator would: flags, first start, shutdown on SIGTERM,
// and the backup → verify → restore → start road.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "dodive_cli.h"
#include "exec/exec.h"
#include "store/db.h"
#include "store/users.h"
#include "testutil/raw_zip.h"
#include "testutil/testutil.h"

using namespace dodive;
using namespace std::chrono_literals;

namespace {

using clitest::Dodive;

// A data folder with a database holding one admin, a key file and a marked value.
void MakeDataFolder(const testutil::TempDir&, const std::string& data) {
  // The folder has to exist first, since opening the database creates a file in it but is not
  // relied on here to create the path.
  std::filesystem::create_directories(data);
  auto db = store::DB::Open(data + "/zerv.db");
  ASSERT_TRUE(db) << db.error().message;
  // The tests only read the username back and nobody logs in as this admin, so the hash can be a
  // placeholder.
  ASSERT_TRUE(
      (*db)->Exec("INSERT INTO users(username, email, password_hash, role) "
                  "VALUES('admin', 'admin@localhost', 'x', 'admin')"));
  // Stored as plain text in the form of a sealed value. No test opens it; the restore test only
  // checks that the same text comes back, so a change on the way would show.
  ASSERT_TRUE((*db)->Exec("INSERT OR REPLACE INTO settings(key, value) VALUES('test_sealed', ?)",
                          {store::Arg(std::string("enc:v1:geheim"))}));
  (*db)->Close();
  // The key file lies beside the database, where the restore puts the one from an archive. The
  // database is already closed at this point, so a test can read zerv.db as plain bytes and pack
  // or compare it.
  testutil::WriteFile(data + "/secret.key", "MDVwSqX3Smd4QFVyR4UkKvOzCfO5EHW1BKtgQvIoDXV=\n");
}

}  // namespace

// Each call is a run of its own, so the cases do not influence each other. Asking for the version
// or for help ends with 0, a wrong command line with 2 and its reason on stderr.
TEST(Binary, VersionHelpAndUsageErrors) {
  testutil::TempDir dir;
  std::string db = dir / "data/zerv.db";
  // The -db path points into a folder that does not exist yet, so anything the run created on its
  // way to the version would show up there.
  auto v = Dodive({"-db", db, "--version"});
  EXPECT_EQ(v.exit_code, 0);
  // rfind with start position 0 can only match at the very beginning, so this is a "starts with"
  // check; the version number after the prefix is left open.
  EXPECT_EQ(v.out.rfind("dodi-ve ", 0), 0u) << v.out;
  // The version exits before anything is created.
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));

  // The short and long spellings are equal, with one dash or two. The flag list goes to stderr
  // although the run counts as a success.
  for (std::string h : {"-h", "-help", "--help"}) {
    auto r = Dodive({h});
    EXPECT_EQ(r.exit_code, 0) << h;
    EXPECT_NE(r.err.find("-addr string"), std::string::npos);
  }
  // The message names the flag with a single dash even when it was typed with two.
  auto bad = Dodive({"--no-such-flag"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: -no-such-flag"), std::string::npos);
  // A value that is no duration is a usage error like an unknown flag, and stdout stays empty so
  // that a script reading it gets nothing.
  auto dur = Dodive({"--stats-interval=fast"});
  EXPECT_EQ(dur.exit_code, 2);
  EXPECT_TRUE(dur.out.empty());
  // A backup without a target or check, a restore without an archive, one with two archives, and
  // one with a flag after the archive name: flags belong before the archive. The first word of
  // each case selects the usage line that must appear.
  for (auto args : std::vector<std::vector<std::string>>{{"backup"},
                                                         {"restore"},
                                                         {"restore", "a.zip", "b.zip"},
                                                         {"restore", "a.zip", "-db", "x"}}) {
    auto r = Dodive(args);
    EXPECT_EQ(r.exit_code, 2) << args.size();
    EXPECT_NE(r.err.find("usage: dodi-ve " + args[0]), std::string::npos) << r.err;
  }
  // The grant comes from the forced command of the SSH login, so a call by hand without it has to
  // end before any export.
  auto ce = Dodive({"cert-export"});
  EXPECT_EQ(ce.exit_code, 2);
  EXPECT_NE(ce.err.find("cert-export: missing --grant-id (set by authorized_keys forced command)"),
            std::string::npos);
}

// Folder a is backed up, the archive is checked, and folder b is filled from it. Of the four files
// put in a/certs only a.pem may arrive in b, which covers a restore that succeeds in part.
TEST(Binary, BackupVerifyRestoreIntoEmptyFolder) {
  testutil::TempDir dir;
  std::string a = dir / "a", b = dir / "b";
  MakeDataFolder(dir, a);
  std::filesystem::create_directories(a + "/certs");
  // a.pem a bundle HAProxy loads, b.pem one it could not: the restore leaves b.pem out.
  ASSERT_TRUE(exec::Run({"openssl", "req", "-x509", "-nodes", "-newkey", "ec", "-pkeyopt",
                         "ec_paramgen_curve:P-256", "-subj", "/CN=a.test", "-days", "1", "-keyout",
                         dir / "a.key", "-out", dir / "a.crt"})
                  ->Ok());
  // Certificate first, then key. The text is kept so that the restored file can be compared byte
  // for byte.
  const std::string bundle_a =
      testutil::ReadFile(dir / "a.crt") + testutil::ReadFile(dir / "a.key");
  // A bundle that passes the file check but HAProxy refuses (an RSA key of 1024 bits).
  ASSERT_TRUE(
      exec::Run({"openssl", "req", "-x509", "-nodes", "-newkey", "rsa:1024", "-subj", "/CN=w.test",
                 "-days", "1", "-keyout", dir / "w.key", "-out", dir / "w.crt"})
          ->Ok());
  // This one has the proper form of a bundle, so only HAProxy's own check can turn it down; b.pem
  // below fails earlier, because it holds no certificate at all.
  testutil::WriteFile(a + "/certs/w.pem",
                      testutil::ReadFile(dir / "w.crt") + testutil::ReadFile(dir / "w.key"));
  testutil::WriteFile(a + "/certs/b.pem", "B");
  testutil::WriteFile(a + "/certs/a.pem", bundle_a);
  // Not a .pem file: it must not arrive in b, and it is not counted among the files reported as
  // left out.
  testutil::WriteFile(a + "/certs/c.key", "C");
  testutil::WriteFile(a + "/haproxy.cfg", "global\n");

  // All locations are given explicitly, once for a and once for b, because a flag left out would
  // fall back to the default location on the machine running the test.
  auto paths = [](const std::string& d) {
    return std::vector<std::string>{"-db",           d + "/zerv.db",      "-cert-dir",
                                    d + "/certs",    "-haproxy-cfg",      d + "/haproxy.cfg",
                                    "-crt-list",     d + "/crt-list.txt", "-device-ca",
                                    d + "/device-ca"};
  };
  std::string zip = dir / "backup.zip";
  auto args = paths(a);
  // The subcommand has to be the first word, with its flags after it.
  args.insert(args.begin(), "backup");
  args.insert(args.end(), {"--out", zip});
  auto w = Dodive(args);
  ASSERT_EQ(w.exit_code, 0) << w.err;
  // With --out the archive goes to the file, so stdout has to stay empty.
  EXPECT_TRUE(w.out.empty());
  // The archive has its final name only; no partly written file may be left beside it.
  EXPECT_FALSE(std::filesystem::exists(zip + ".tmp"));
  // Nor may a working copy of the database stay behind in the data folder.
  for (auto& e : std::filesystem::directory_iterator(a))
    EXPECT_EQ(e.path().filename().string().find("zerv-bak-"), std::string::npos);

  // The check passes although b.pem and w.pem are in the folder that was backed up: what the
  // restore leaves out file by file does not make the archive invalid.
  auto v = Dodive({"backup", "--verify", zip});
  EXPECT_EQ(v.exit_code, 0) << v.err;
  EXPECT_EQ(v.out, "ok\n");
  // With --schema-version the answer is the bare number in place of "ok". A change that raises the
  // schema version has to raise the expected number here too.
  auto sv = Dodive({"backup", "-db", a + "/zerv.db", "--schema-version", "--verify", zip});
  EXPECT_EQ(sv.exit_code, 0);
  EXPECT_EQ(sv.out, "70\n");

  // Only the certificate folder is prepared. There is no database and no key in b, so what is
  // found there later can only come from the archive.
  std::filesystem::create_directories(b + "/certs");
  auto rargs = paths(b);
  // The subcommand goes to the front and the archive to the end, behind all flags, as the usage
  // check above demands.
  rargs.insert(rargs.begin(), "restore");
  rargs.push_back(zip);
  auto r = Dodive(rargs);
  // Two certificate files of the backup stay out: the restore says so and does not end with ok.
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  // The 2 stands for b.pem and w.pem. Exit code 1 with this text tells an incomplete restore from
  // a refused one, which changes nothing.
  EXPECT_NE(r.err.find("restore: incomplete: the database and the other files are restored, 2 "
                       "file(s) of the backup are not (named above)"),
            std::string::npos)
      << r.err;
  // The files that were accepted are in place despite the exit code.
  EXPECT_EQ(testutil::ReadFile(b + "/secret.key"), testutil::ReadFile(a + "/secret.key"));
  EXPECT_EQ(testutil::ReadFile(b + "/certs/a.pem"), bundle_a);
  EXPECT_FALSE(std::filesystem::exists(b + "/certs/b.pem"));
  // Each file left out is named with its own reason: b.pem is no certificate file, w.pem below is
  // one that HAProxy rejects.
  EXPECT_NE(r.err.find("restore: skipped certs/b.pem: keine Zertifikatsdatei"), std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(b + "/certs/w.pem"));
  // The rejected bundle must not survive under a temporary name either.
  EXPECT_FALSE(std::filesystem::exists(b + "/certs/w.pem.tmp"));
  EXPECT_NE(r.err.find("restore: skipped certs/w.pem: HAProxy lehnt das Zertifikat ab (sein "
                       "RSA-Schlüssel hat nur 1024 Bit"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(b + "/certs/c.key"));
  EXPECT_EQ(testutil::ReadFile(b + "/haproxy.cfg"), "global\n");

  // Opening the restored file through the store shows that it is a usable database, not just a
  // copied file.
  auto db = store::DB::Open(b + "/zerv.db");
  ASSERT_TRUE(db);
  auto row = (*db)->QueryRow("SELECT value FROM settings WHERE key='test_sealed'");
  // The first test is for the query having worked, the second for a row having been found; reading
  // the value needs both.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->Text(0), "enc:v1:geheim");
  auto users = (*db)->QueryRow("SELECT username FROM users");
  ASSERT_TRUE(users && *users);
  EXPECT_EQ((*users)->Text(0), "admin");
  (*db)->Close();
}

// The audit log is the appliance's history: an offline restore of an older backup keeps the rows
// written since, and its own row names the archive and what it put back.
TEST(Binary, AnOfflineRestoreKeepsTheAuditLogSinceTheBackup) {
  testutil::TempDir dir;
  std::string a = dir / "a";
  MakeDataFolder(dir, a);
  std::filesystem::create_directories(a + "/certs");
  // Opens and closes the database for every row, so the test holds no connection while the binary
  // backs up or replaces the file.
  auto row = [&](const std::string& detail) {
    auto db = store::DB::Open(a + "/zerv.db");
    ASSERT_TRUE(db) << db.error().message;
    store::ActivityLog l;
    l.Username = "admin";
    l.Action = "POST /proxies";
    l.Target = "/proxies";
    l.Detail = detail;
    ASSERT_TRUE(store::InsertActivity(**db, l));
    (*db)->Close();
  };
  const std::vector<std::string> paths = {"-db",           a + "/zerv.db",      "-cert-dir",
                                          a + "/certs",    "-haproxy-cfg",      a + "/haproxy.cfg",
                                          "-crt-list",     a + "/crt-list.txt", "-device-ca",
                                          a + "/device-ca"};
  // Written before the backup, so it is in the archive as well as in the live database.
  row("vor der Sicherung");
  std::string zip = dir / "gestern.zip";
  std::vector<std::string> args = {"backup"};
  args.insert(args.end(), paths.begin(), paths.end());
  args.insert(args.end(), {"--out", zip});
  auto w = Dodive(args);
  ASSERT_EQ(w.exit_code, 0) << w.err;
  // Written after the backup, so only the live database has it. A restore that merely swapped the
  // file would lose this row.
  row("Proxy-Host \"shop\" angelegt");

  args = {"restore"};
  args.insert(args.end(), paths.begin(), paths.end());
  args.push_back(zip);
  auto r = Dodive(args);
  // The certificate folder was empty at the backup, so nothing can be left out and the run ends
  // with 0 and "ok".
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  auto db = store::DB::Open(a + "/zerv.db");
  ASSERT_TRUE(db);
  // The limit of 10 is well above the three rows expected, so an extra row would appear in the
  // comparison instead of being cut off.
  auto rows = store::ListActivity(**db, 10);
  ASSERT_TRUE(rows);
  std::vector<std::string> details;
  for (const auto& l : *rows) details.push_back(l.Detail);
  // Newest first: the restore's own row, the row kept from the live database, then the one from
  // the archive. The own row counts 0 certificates, as the folder was empty, and 1 kept entry, the
  // "shop" row.
  EXPECT_EQ(details, (std::vector<std::string>{
                         "Sicherung wiederhergestellt aus \"" + zip +
                             "\" (Kommandozeile): Datenbank, Schlüssel der gespeicherten "
                             "Geheimnisse, 0 Zertifikate; 1 Eintrag des Audit-Logs seit der "
                             "Sicherung behalten",
                         "Proxy-Host \"shop\" angelegt", "vor der Sicherung"}));
  (*db)->Close();
}

// Entry names that climb out are read as the web restore reads them: a certificate lands in the
// certificate folder under its base name, anything else is not part of a backup.
TEST(Binary, RestoreTakesCertificatesUnderTheirBaseNames) {
  testutil::TempDir dir;
  std::string a = dir / "a";
  MakeDataFolder(dir, a);
  std::filesystem::create_directories(a + "/certs");
  ASSERT_TRUE(exec::Run({"openssl", "req", "-x509", "-nodes", "-newkey", "ec", "-pkeyopt",
                         "ec_paramgen_curve:P-256", "-subj", "/CN=x.test", "-days", "1", "-keyout",
                         dir / "x.key", "-out", dir / "x.crt"})
                  ->Ok());
  // One valid bundle serves for both names, so whatever happens to an entry is decided by its name
  // and not by its content.
  const std::string bundle = testutil::ReadFile(dir / "x.crt") + testutil::ReadFile(dir / "x.key");
  std::string zip = dir / "climb.zip";
  // The archive is built by hand because the backup command would not produce such names. The
  // expected outcome: x.pem and y.pem are stored by base name, for slashes and backslashes alike,
  // while readme.txt and evil.pem are ignored.
  testutil::RawZip(zip, {{"zerv.db", testutil::ReadFile(a + "/zerv.db")},
                         {"secret.key", testutil::ReadFile(a + "/secret.key")},
                         {"certs/../../x.pem", bundle},
                         {"certs/..\\..\\y.pem", bundle},
                         {"certs/readme.txt", "R"},
                         {"../evil.pem", "E"}});
  // Entries that are going to be ignored do not make the archive invalid.
  auto v = Dodive({"backup", "--verify", zip});
  EXPECT_EQ(v.exit_code, 0) << v.err;
  auto r = Dodive({"restore", "-db", a + "/zerv.db", "-cert-dir", a + "/certs", "-device-ca",
                   a + "/device-ca", "-haproxy-cfg", a + "/haproxy.cfg", "-crt-list",
                   a + "/crt-list.txt", zip});
  // An ignored entry never belonged to a backup, so unlike a skipped certificate it does not turn
  // the result into 1.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_EQ(testutil::ReadFile(a + "/certs/x.pem"), bundle);
  EXPECT_EQ(testutil::ReadFile(a + "/certs/y.pem"), bundle);
  EXPECT_NE(r.err.find("restore: ignored ../evil.pem: not part of a backup"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("restore: ignored certs/readme.txt: not a certificate file"),
            std::string::npos)
      << r.err;
  // Walks the whole temporary folder, not just the data folder: "../evil.pem" taken literally from
  // a would land one level above it. A backslash is an ordinary character in a Linux file name, so
  // an entry split only at slashes would leave a file with backslashes in its name.
  for (const auto& p : std::filesystem::recursive_directory_iterator(dir.str())) {
    std::string n = p.path().filename().string();
    EXPECT_NE(n, "evil.pem") << p.path();
    EXPECT_EQ(n.find('\\'), std::string::npos) << p.path();
  }

  // A certificate file whose name the folder does not take (too long for the names made from it)
  // is named as it is left out, and the restore does not end with ok.
  const std::string too_long = std::string(251, 'l') + ".pem";
  // 251 letters and ".pem" make 255 characters, which a Linux file system still accepts as a name.
  // It is therefore the restore's own limit of 200 that has to stop it.
  std::string long_zip = dir / "long.zip";
  testutil::RawZip(long_zip, {{"zerv.db", testutil::ReadFile(a + "/zerv.db")},
                              {"secret.key", testutil::ReadFile(a + "/secret.key")},
                              {"certs/" + too_long, bundle}});
  r = Dodive({"restore", "-db", a + "/zerv.db", "-cert-dir", a + "/certs", "-device-ca",
              a + "/device-ca", "-haproxy-cfg", a + "/haproxy.cfg", "-crt-list",
              a + "/crt-list.txt", long_zip});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  // The reason quotes only the first 32 characters of the name and an ellipsis, while the start of
  // the line carries the full entry name.
  EXPECT_NE(r.err.find("restore: skipped certs/" + too_long + ": Zertifikatsdatei \"" +
                       std::string(32, 'l') +
                       "\"… ist als Name im Zertifikatsordner zu lang (255 Zeichen, erlaubt sind "
                       "höchstens 200)"),
            std::string::npos)
      << r.err;
  // The bundle is the valid one from above, so the 1 counts the name alone; the database and key
  // are restored all the same.
  EXPECT_NE(r.err.find("restore: incomplete: the database and the other files are restored, 1 "
                       "file(s) of the backup are not (named above)"),
            std::string::npos)
      << r.err;
}

// All cases run against the same live folder, one after the other. This works because each refused
// restore has to leave it exactly as it was, and the checks at the end of the loop confirm that
// before the next case starts.
TEST(Binary, RefusedArchivesChangeNothing) {
  testutil::TempDir dir;
  std::string a = dir / "a";
  MakeDataFolder(dir, a);
  // Key and database are read before the first run, as the state that has to be found again.
  const std::string key = testutil::ReadFile(a + "/secret.key");
  const std::string dbfile = testutil::ReadFile(a + "/zerv.db");
  const std::string good_db = dbfile;
  // A different, well-formed key: it must not replace the live one when the archive is refused.
  const std::string kKey = "ZmVkY2JhOTg3NjU0MzIxMGZlZGNiYTk4NzY1NDMyMTA=\n";
  // Must exist and be empty: the is_empty check in the loop throws when the folder is missing.
  std::filesystem::create_directories(a + "/certs");
  ASSERT_TRUE(exec::Run({"openssl", "req", "-x509", "-nodes", "-newkey", "ec", "-pkeyopt",
                         "ec_paramgen_curve:P-256", "-subj", "/CN=p.test", "-days", "1", "-keyout",
                         dir / "p.key", "-out", dir / "p.crt"})
                  ->Ok());
  // An elliptic curve bundle that HAProxy would load, so a refusal in the first case cannot be the
  // certificate's doing.
  const std::string p256 = testutil::ReadFile(dir / "p.crt") + testutil::ReadFile(dir / "p.key");
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string message;
    // The search path of the restore (empty: the test's own); the verify's answer.
    std::string path = "";
    // Cases that list only three values get the normal search path and an archive the verify
    // rejects too. The first case sets 0: its archive is good, and only the restore runs without
    // HAProxy.
    int verified = 1;
  } cases[] = {
      // Without HAProxy nothing tells whether a bundle loads: the restore changes nothing, and
      // no certificate is blamed for a weakness it does not have.
      {"no-haproxy",
       {{"zerv.db", good_db}, {"secret.key", kKey}, {"certs/p.pem", p256}},
       "restore: haproxy check: HAProxy konnte nicht gestartet werden, um das Zertifikat zu "
       "prüfen: ",
       dir / "no-programs",
       0},
      {"no-db",
       {{"secret.key", kKey}, {"device-ca/ca.key", "K"}},
       "restore: archive has no zerv.db"},
      {"bad-db",
       {{"zerv.db", "this is a plain text file and not a database"},
        {"secret.key", kKey},
        {"device-ca/ca.pem", "P"}},
       "restore: db restore: backup-datei ungültig: keine SQLite-Datei"},
      {"empty-key", {{"zerv.db", good_db}, {"secret.key", ""}}, "restore: secret.key:"},
  };
  for (const auto& c : cases) {
    std::string zip = dir / (c.name + ".zip");
    testutil::RawZip(zip, c.entries);
    exec::Options opt;
    // The folder named here is never created, so no program can be found through PATH. It applies
    // to the restore alone; the verify further down runs with the usual environment.
    if (!c.path.empty()) opt.env = {{"PATH", c.path}};
    auto r = Dodive({"restore", "-db", a + "/zerv.db", "-cert-dir", a + "/certs", "-device-ca",
                     a + "/device-ca", "-haproxy-cfg", a + "/haproxy.cfg", "-crt-list",
                     a + "/crt-list.txt", zip},
                    opt);
    EXPECT_EQ(r.exit_code, 1) << c.name;
    // Searched for as a part of the output, since some messages go on with a system error or
    // detail that is not fixed here.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    // The answer for a weak RSA key, as w.pem gets it in the test above, must not appear when
    // HAProxy was never asked.
    EXPECT_EQ(r.err.find("RSA"), std::string::npos) << c.name << ": " << r.err;
    // In the first case the archive carries p.pem, which would lie here if certificates were
    // written before the check was through.
    EXPECT_TRUE(std::filesystem::is_empty(a + "/certs")) << c.name;
    // Three of the archives bring a different key and one an empty one, so an early write would be
    // noticed in every case.
    EXPECT_EQ(testutil::ReadFile(a + "/secret.key"), key) << c.name;
    // The data folder never had a device-ca folder; two of the archives bring files for one.
    EXPECT_FALSE(std::filesystem::exists(a + "/device-ca")) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir / "evil.pem"));
    EXPECT_FALSE(std::filesystem::exists(a + "/evil.pem"));
    // Looks for temporary files directly in the data folder, where the key and the database live.
    for (auto& e : std::filesystem::directory_iterator(a)) {
      auto n = e.path().filename().string();
      EXPECT_FALSE(n.ends_with(".tmp")) << c.name << ": " << n;
    }
    auto v = Dodive({"backup", "--verify", zip});
    EXPECT_EQ(v.exit_code, c.verified) << c.name;
  }
  // A comparison of the bytes, once after all cases: the live file must not even have been
  // rewritten with equal content in another layout.
  EXPECT_EQ(testutil::ReadFile(a + "/zerv.db"), dbfile);
}

// A database whose rows the forms would never have stored is refused by the offline restore as by
// the web's, with the row named; the live database stays as it was.
TEST(Binary, RestoreRefusesCraftedRows) {
  testutil::TempDir dir;
  std::string a = dir / "a";
  MakeDataFolder(dir, a);
  std::filesystem::create_directories(a + "/certs");
  // Serves twice: as the starting point for each crafted copy and as the state the live file must
  // keep.
  const std::string live = testutil::ReadFile(a + "/zerv.db");
  // Each case is one SQL statement and the refusal it must cause. The tables start empty, so the
  // offending row has ID 1 in the messages. In the host name case the JSON escape \n becomes a
  // real line break when the list is read, and the message shows it escaped again.
  struct Case {
    std::string name;
    std::string sql;
    std::string message;
  } cases[] = {
      {"host-name-line-break",
       "INSERT INTO proxy_hosts(name, hostnames, mode, listen_address, listen_port) VALUES "
       "('evil', '[\"evil.test\\n    stats socket 127.0.0.1:9999 level admin\"]', 'http', '*', "
       "8443)",
       "restore: db restore: backup-datei ungültig: Zeile in proxy_hosts: Proxy-Host \"evil\" (ID "
       "1): Ungültiger Hostname \"evil.test\\n    stats socket 127.0.0.1:9999 level admin\""},
      {"cert-outside",
       "INSERT INTO certificates(domain, type, status, path) VALUES ('victim.test', 'custom', "
       "'active', '/var/lib/haproxy/victim.txt')",
       "restore: db restore: backup-datei ungültig: Zeile in certificates: Zertifikat "
       "\"victim.test\" (ID 1): Zertifikatsdatei \"victim.txt\" ist als Name im "
       "Zertifikatsordner nicht erlaubt"},
      {"cert-name-leaving-the-folder",
       "INSERT INTO certificates(domain, type, status, path) VALUES "
       "('../../../var/lib/dodi-ve/tls/victim', 'self-signed', 'active', '')",
       "restore: db restore: backup-datei ungültig: Zeile in certificates: Zertifikat "
       "\"../../../var/lib/dodi-ve/tls/victim\" (ID 1): Zertifikatsdatei "
       "\"../../../var/lib/dodi-ve/tls/victim.pem\" ist als Name im Zertifikatsordner nicht "
       "erlaubt"},
      {"upload-limit-overflow",
       "INSERT INTO proxy_hosts(name, hostnames, mode, listen_address, listen_port, "
       "max_upload_mb) VALUES ('big', '[\"big.test\"]', 'http', '*', 8443, 9223372036854775807)",
       "restore: db restore: backup-datei ungültig: Zeile in proxy_hosts: Proxy-Host \"big\" (ID "
       "1): Max. Upload muss zwischen 0 und 1048576 MB liegen"},
      {"tls-as-2",
       "INSERT INTO proxy_hosts(name, hostnames, mode, listen_address, listen_port, "
       "tls_termination) VALUES ('two', '[\"two.test\"]', 'http', '*', 8443, 2)",
       "restore: db restore: backup-datei ungültig: Zeile in proxy_hosts: Proxy-Host \"two\" (ID "
       "1): Spalte tls_termination hat den Wert 2 (erlaubt: 0 oder 1)"},
      {"certificate-outside-the-folder-with-tls",
       "INSERT INTO proxy_hosts(name, hostnames, mode, listen_address, listen_port, "
       "tls_termination, certificate_path) VALUES ('shadow', '[]', 'http', '*', 8443, 1, "
       "'/etc/shadow')",
       "restore: db restore: backup-datei ungültig: Zeile in proxy_hosts: Proxy-Host \"shadow\" "
       "(ID 1): Zertifikat \"/etc/shadow\" ist keine Zertifikatsdatei im Zertifikatsordner"},
      {"ban-of-two-addresses", "INSERT INTO banned_ips(ip) VALUES ('203.0.113.9 10.0.0.0/8')",
       "restore: db restore: backup-datei ungültig: Zeile in banned_ips: \"203.0.113.9 "
       "10.0.0.0/8\" ist keine einzelne IP-Adresse"},
      {"audit-counter",
       "INSERT OR REPLACE INTO sqlite_sequence(name, seq) VALUES ('activity_log', "
       "9223372036854775807)",
       "restore: db restore: backup-datei ungültig: der zähler der tabelle activity_log steht auf "
       "9223372036854775807"},
  };
  for (const auto& c : cases) {
    std::string copy = dir / (c.name + ".db");
    // A fresh copy for each case, so the archive has exactly one thing wrong and the message can
    // only be about that.
    testutil::WriteFile(copy, live);
    {
      auto db = store::DB::Open(copy);
      ASSERT_TRUE(db) << db.error().message;
      // The statement has to succeed: the schema itself accepts these values, which is why the
      // restore needs a check of its own.
      auto st = (*db)->Exec(c.sql);
      ASSERT_TRUE(st) << c.name << ": " << st.error().message;
      (*db)->Close();
    }
    // The block above has closed the copy, so the bytes read for the archive include the new row.
    std::string zip = dir / (c.name + ".zip");
    // The key is the live one, which rules it out as the reason for the refusal.
    testutil::RawZip(zip, {{"zerv.db", testutil::ReadFile(copy)},
                           {"secret.key", testutil::ReadFile(a + "/secret.key")}});
    auto r = Dodive({"restore", "-db", a + "/zerv.db", "-cert-dir", a + "/certs", "-device-ca",
                     a + "/device-ca", "-haproxy-cfg", a + "/haproxy.cfg", "-crt-list",
                     a + "/crt-list.txt", zip});
    EXPECT_EQ(r.exit_code, 1) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    // Checked after each case, so a changed database is reported under the case that changed it.
    EXPECT_EQ(testutil::ReadFile(a + "/zerv.db"), live) << c.name;
    // The check of a backup says what its restore would refuse.
    auto v = Dodive({"backup", "-cert-dir", a + "/certs", "--verify", zip});
    EXPECT_EQ(v.exit_code, 1) << c.name << ": " << v.out;
    // The verify words the reason the same way but without the restore's prefix, so "restore: db
    // restore: " is cut off before the search.
    EXPECT_NE(v.err.find(c.message.substr(std::string("restore: db restore: ").size())),
              std::string::npos)
        << c.name << ": " << v.err;
  }
}
