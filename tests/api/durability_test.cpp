// A full data folder: the database on a small tmpfs of the test's own mount namespace, filled
// to the last page while every write road of the interface runs, then freed. Whatever a road
// answered as done is stored afterwards, and nothing it refused is; a refusal says that the
// disk is full.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "api/limiter.h"
#include "backup/archive.h"
#include "exec/exec.h"
#include "paths/paths.h"
#include "store/db.h"
#include "store/persons.h"
#include "store/settings.h"
#include "store/users.h"
#include "testutil/live_web.h"
#include "textfmt/textfmt.h"

namespace dodive::api::testing {
namespace {

using apitest::Reply;

std::string Escape(const std::string& s) {
  return textfmt::PercentEncode(s, {}, /*space_as_plus=*/true);
}

class FullDataFolder : public testutil::LiveWebTest {
 protected:
  std::string DBPath() override {
    data_ = tmp / "data";
    std::filesystem::create_directories(data_);
    // 6 MiB: room for the migrated database and its log, little more.
    mounted_ = ::mount("tmpfs", data_.c_str(), "tmpfs", 0, "size=6m,mode=0700") == 0;
    EXPECT_TRUE(mounted_) << "mount tmpfs: " << std::strerror(errno)
                          << " (the test needs its own mount namespace)";
    return data_ + "/zerv.db";
  }
  void TearDown() override {
    LiveWebTest::TearDown();
    if (mounted_) ::umount2(data_.c_str(), MNT_DETACH);
  }
  // Fills the data folder until the file system refuses another page.
  void Fill() {
    int fd = ::open((data_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    std::string chunk(4096, 'x');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
    ::close(fd);
  }
  void Free() { ::unlink((data_ + "/filler").c_str()); }
  int64_t Count(const std::string& sql, const store::Args& args) {
    auto r = db->QueryRow(sql, args);
    EXPECT_TRUE(r && *r) << (r ? "no row" : r.error().message);
    return r && *r ? (*r)->Int(0) : -1;
  }
  std::pair<std::string, std::string> CertPair() {
    std::string k = tmp / "up.key", c = tmp / "up.crt";
    auto r = exec::Run({"openssl", "req", "-x509", "-nodes", "-days", "30", "-subj", "/CN=up.test",
                        "-addext", "subjectAltName=DNS:up.test,DNS:*.test", "-newkey", "ec",
                        "-pkeyopt", "ec_paramgen_curve:P-256", "-keyout", k, "-out", c},
                       {.timeout = std::chrono::seconds(20)});
    EXPECT_TRUE(r && r->exit_code == 0);
    return {testutil::ReadFile(c), testutil::ReadFile(k)};
  }
  Reply Upload(const std::string& domain, const std::string& cert, const std::string& key) {
    const std::string b = "----fullboundary";
    std::string body;
    auto part = [&](const std::string& name, const std::string& file, const std::string& v) {
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"" +
              (file.empty() ? "" : "; filename=\"" + file + "\"") + "\r\n\r\n" + v + "\r\n";
    };
    part("csrf_token", "", web_.admin.csrf);
    part("domain", "", domain);
    part("cert_file", "c.pem", cert);
    part("key_file", "k.pem", key);
    body += "--" + b + "--\r\n";
    return apitest::Post(web_.base + "/certificates/upload", body,
                         {web_.admin.cookie, "Content-Type: multipart/form-data; boundary=" + b});
  }

  std::string data_;
  bool mounted_ = false;
};

// How a road answered: done, refused for the full disk, or something else (a fault).
enum class Answer { Done, Full, Other };

TEST_F(FullDataFolder, EveryAnswerThatSaidDoneIsStoredAndNothingElse) {
  ASSERT_TRUE(mounted_);
  store::Person owner;
  owner.DisplayName = "Owner";
  owner.Source = "manual";
  ASSERT_TRUE(store::CreatePerson(*db, owner));
  auto [cert, key] = CertPair();
  std::map<int, std::string> tokens;  // session tokens of the sign-ins that said done

  struct Road {
    std::string name;
    std::function<Answer(int n, std::string& why)> write;
    // Whether write n is stored (for settings: whether the value is the last one said done).
    std::function<bool(int n)> stored;
  };
  auto full = [](const Reply& r) {
    return r.body.find(kDiskFullText) != std::string::npos ||
           r.Header("Location").find("disk_full") != std::string::npos ||
           r.Header("Location").find(Escape(kDiskFullText)) != std::string::npos;
  };
  auto judge = [&](bool done, const Reply& r, std::string& why) {
    if (done) return Answer::Done;
    why = fmt::format("{} {} {}", r.status, r.Header("Location"), r.body.substr(0, 300));
    return full(r) ? Answer::Full : Answer::Other;
  };
  std::vector<Road> roads = {
      {"person",
       [&](int n, std::string& why) {
         Reply r = web_.PostJSON(web_.admin, "/api/persons",
                                 fmt::format(R"({{"display_name":"P{}"}})", n));
         // JSON callers get a server error with the reason.
         if (r.status != 200) {
           EXPECT_GE(r.status, 500) << r.body;
         }
         return judge(r.status == 200, r, why);
       },
       [&](int n) {
         return Count("SELECT COUNT(*) FROM persons WHERE display_name = ?",
                      {fmt::format("P{}", n)}) == 1;
       }},
      {"host",
       [&](int n, std::string& why) {
         std::string form = fmt::format(
             "name=H{0}&hostnames=h{0}.test&mode=http&is_active=on&listen_address=127.0.0.1"
             "&listen_port=8088&health_check_type=tcp&backend_name%5B%5D=app"
             "&backend_address%5B%5D=127.0.0.1&backend_port%5B%5D=9{0:03}",
             n);
         Reply r = web_.PostForm(web_.admin, "/proxies", form);
         return judge(r.status == 303 && r.Header("Location") == "/proxies?success=created", r,
                      why);
       },
       [&](int n) {
         // The host only with its server.
         return Count(
                    "SELECT COUNT(*) FROM proxy_hosts h JOIN proxy_backends b ON "
                    "b.proxy_host_id = h.id WHERE h.name = ?",
                    {fmt::format("H{}", n)}) == 1;
       }},
      {"device issue",
       [&](int n, std::string& why) {
         Reply r = web_.PostJSON(web_.admin, "/api/devices",
                                 fmt::format(R"({{"label":"D{}","person_id":{}}})", n, owner.ID));
         return judge(r.status == 200, r, why);
       },
       [&](int n) {
         // The device only with its enrollment package.
         return Count(
                    "SELECT COUNT(*) FROM device_certs d JOIN device_enrollments e ON "
                    "e.device_cert_id = d.id WHERE d.label = ?",
                    {fmt::format("D{}", n)}) == 1;
       }},
      {"certificate upload",
       [&](int n, std::string& why) {
         Reply r = Upload(fmt::format("c{}.test", n), cert, key);
         return judge(r.status == 303 && r.Header("Location") == "/certificates?success=imported",
                      r, why);
       },
       [&](int n) {
         return Count("SELECT COUNT(*) FROM certificates WHERE domain = ?",
                      {fmt::format("c{}.test", n)}) == 1;
       }},
      {"self-signed certificate",
       [&](int n, std::string& why) {
         Reply r = web_.PostForm(web_.admin, "/certificates/self-signed",
                                 fmt::format("domain=s{}.test", n));
         return judge(r.status == 303 && r.Header("Location") == "/certificates?success=created", r,
                      why);
       },
       [&](int n) {
         bool recorded = Count("SELECT COUNT(*) FROM certificates WHERE domain = ?",
                               {fmt::format("s{}.test", n)}) == 1;
         // A refused create leaves no bundle with its private key behind.
         std::error_code ec;
         EXPECT_EQ(std::filesystem::exists(
                       paths::Get().haproxy_certs_dir + fmt::format("/s{}.test.pem", n), ec),
                   recorded)
             << "s" << n;
         return recorded;
       }},
      {"user",
       [&](int n, std::string& why) {
         Reply r = web_.PostForm(web_.admin, "/users",
                                 fmt::format("username=u{}&password=long-enough-1&role=viewer", n));
         return judge(r.status == 303 && r.Header("Location") == "/users?success=created", r, why);
       },
       [&](int n) {
         return Count("SELECT COUNT(*) FROM users WHERE username = ?", {fmt::format("u{}", n)}) ==
                1;
       }},
      {"session",
       [&](int n, std::string& why) {
         Reply r = apitest::Post(web_.base + "/login", "username=admin&password=right-pass-1",
                                 {"Content-Type: application/x-www-form-urlencoded"});
         std::string set = r.Header("Set-Cookie");
         bool done = r.status == 303 && r.Header("Location") == "/" && !set.empty();
         if (done) {
           std::string tok = set.substr(set.find('=') + 1);
           tokens[n] = tok.substr(0, tok.find(';'));
         }
         return judge(done, r, why);
       },
       [&](int n) {
         auto it = tokens.find(n);
         if (it == tokens.end()) return false;
         auto s = store::GetSession(*db, it->second);
         return s && *s;
       }},
      {"guide",
       [&](int n, std::string& why) {
         Reply r = web_.PostJSON(web_.admin, "/api/guides", fmt::format(R"({{"title":"G{}"}})", n));
         // Like every other JSON road: a server error with the reason, not a refused form.
         if (r.status != 200) {
           EXPECT_GE(r.status, 500) << r.body;
         }
         return judge(r.status == 200, r, why);
       },
       [&](int n) {
         return Count("SELECT COUNT(*) FROM guides WHERE title = ?", {fmt::format("G{}", n)}) == 1;
       }},
      {"settings save",
       [&](int n, std::string& why) {
         std::string v = fmt::format(R"({{"accent":"n{}"}})", n);
         Reply r = web_.Send(web_.admin, "POST", "/settings/design/default", v);
         return judge(r.status == 204, r, why);
       },
       [&](int n) {
         auto v = store::GetUIDesignDefault(*db);
         return v && v->find(fmt::format("\"n{}\"", n)) != std::string::npos;
       }},
  };

  for (auto& road : roads) {
    SCOPED_TRACE(road.name);
    std::map<int, Answer> answers;
    int n = 0;
    // With room, the road works.
    std::string why;
    ASSERT_EQ(road.write(n, why), Answer::Done) << why;
    answers[n++] = Answer::Done;
    Fill();
    // Until the disk refuses (the log may still have room for a few writes) and a bit beyond.
    int refused = 0;
    for (int i = 0; i < 60 && refused < 3; ++i, ++n) {
      why.clear();
      Answer a = road.write(n, why);
      EXPECT_NE(a, Answer::Other) << "write " << n << ": " << why;
      if (a != Answer::Done) ++refused;
      answers[n] = a;
    }
    Free();
    // Rows that grow the database meet the full disk within the writes above.
    if (road.name != "settings save") {
      EXPECT_GT(refused, 0);
    }
    if (road.name != "settings save") {
      for (auto& [i, a] : answers) EXPECT_EQ(road.stored(i), a == Answer::Done) << "write " << i;
    } else {
      int last = -1;
      for (auto& [i, a] : answers)
        if (a == Answer::Done) last = i;
      EXPECT_TRUE(road.stored(last)) << "the last save that said done, " << last;
    }
    // With room again, the road works again.
    why.clear();
    EXPECT_EQ(road.write(n, why), Answer::Done) << why;
    EXPECT_TRUE(road.stored(n));
  }
  auto check = db->QueryRow("PRAGMA integrity_check");
  ASSERT_TRUE(check && *check);
  EXPECT_EQ((*check)->Text(0), "ok");
}

// The first device issue makes the device CA: on a full disk that write is refused like every
// other one, in the same words, and nothing of the CA or the device is left behind.
TEST_F(FullDataFolder, TheFirstDeviceOnAFullDiskSaysSo) {
  ASSERT_TRUE(mounted_);
  store::Person owner;
  owner.DisplayName = "Owner";
  owner.Source = "manual";
  ASSERT_TRUE(store::CreatePerson(*db, owner));
  std::string ca = paths::Get().device_ca_dir;
  std::filesystem::create_directories(ca);
  ASSERT_EQ(::mount("tmpfs", ca.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0)
      << std::strerror(errno);
  int fd = ::open((ca + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  std::string chunk(1024, 'x');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  ::close(fd);
  auto issue = [&] {
    return web_.PostJSON(web_.admin, "/api/devices",
                         fmt::format(R"({{"label":"Erstes","person_id":{}}})", owner.ID));
  };
  Reply r = issue();
  EXPECT_EQ(r.status, 507);
  EXPECT_EQ(r.body, std::string(kDiskFullText) + "\n");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(ca))
    if (e.path().filename() != "filler") left.push_back(e.path().filename());
  EXPECT_TRUE(left.empty()) << left.front();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_certs", {}), 0);
  ::unlink((ca + "/filler").c_str());
  r = issue();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_certs", {}), 1);
  ::umount2(ca.c_str(), MNT_DETACH);
}

// A full backup that a full disk keeps from being finished is an error with the reason and no
// file. The data folder has room for the database's snapshot but not for the archive, which
// also holds a certificate of 2 MiB of random bytes: the answer is 500 with the German reason,
// nothing of the attempt is left in the folder, and the audit row says that it failed. With
// room again, the backup is a whole archive.
TEST_F(FullDataFolder, AFullBackupThatCannotBeFinishedIsAnErrorWithoutAFile) {
  ASSERT_TRUE(mounted_);
  const std::string certs = paths::Get().haproxy_certs_dir;
  std::filesystem::create_directories(certs);
  std::string noise(2u << 20, '\0');
  {
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (size_t got = 0; got < noise.size();) {
      ssize_t n = ::read(fd, noise.data() + got, noise.size() - got);
      ASSERT_GT(n, 0);
      got += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  testutil::WriteFile(certs + "/big.example.test.pem", noise);
  auto folder = [&] {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(data_))
      names.insert(e.path().filename());
    return names;
  };
  const auto before = folder();
  auto backup = [&] {
    return apitest::Post(web_.base + "/api/backup/full", "",
                         {web_.admin.cookie, "X-CSRF-Token: " + web_.admin.csrf});
  };
  Fill();
  // Room for the snapshot (at most the database's size with its log) and 512 KiB more.
  std::error_code ec;
  auto wal = std::filesystem::file_size(data_ + "/zerv.db-wal", ec);
  const auto room = std::filesystem::file_size(data_ + "/zerv.db") + (ec ? 0 : wal) + (512u << 10);
  const auto fillerBytes = std::filesystem::file_size(data_ + "/filler");
  ASSERT_GT(fillerBytes, room);
  std::filesystem::resize_file(data_ + "/filler", fillerBytes - room);

  Reply r = backup();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            "Backup fehlgeschlagen: Speicher voll — im Datenordner ist kein Platz für das Archiv, "
            "es wurde keine Datei erstellt\n");
  EXPECT_EQ(r.Header("Content-Disposition"), "");
  auto after = folder();
  after.erase("filler");
  EXPECT_EQ(after, before);
  EXPECT_NE(LastAudit().find("Vollständige Sicherung fehlgeschlagen: Backup fehlgeschlagen: "
                             "Speicher voll"),
            std::string::npos)
      << LastAudit();

  Free();
  r = backup();
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string zip = tmp / "full.zip";
  testutil::WriteFile(zip, r.body);
  auto read = backup::Reader::Open(zip);
  ASSERT_TRUE(read) << read.error().message;
  std::set<std::string> entries;
  for (const auto& e : (*read)->Entries()) entries.insert(e.name);
  EXPECT_TRUE(entries.contains("zerv.db"));
  EXPECT_TRUE(entries.contains("certs/big.example.test.pem"));
  EXPECT_NE(LastAudit().find("Vollständige Sicherung heruntergeladen: Datenbank"),
            std::string::npos)
      << LastAudit();
}

// A full disk opens no door: attempts the store cannot record are held in memory, so a guesser
// gets no more tries than on a healthy store, and after the limit the right password answers
// like a wrong one. Below the limit the administrator who signs in learns that the disk is full.
TEST_F(FullDataFolder, SignInLimiterHoldsOnAFullDisk) {
  ASSERT_TRUE(mounted_);
  auto login = [&](const std::string& password) {
    return apitest::Post(web_.base + "/login", "username=admin&password=" + password,
                         {"Content-Type: application/x-www-form-urlencoded"});
  };
  Fill();
  // The log may still take a few writes: sign in until the store refuses.
  Reply right;
  for (int i = 0; i < 60; ++i) {
    right = login("right-pass-1");
    if (right.status != 303) break;
    EXPECT_EQ(right.Header("Location"), "/") << i;
  }
  EXPECT_EQ(right.status, 507);
  EXPECT_NE(right.body.find(kDiskFullText), std::string::npos) << right.body;
  int invalid = 0, limited = 0;
  for (int i = 0; i < 12; ++i) {
    Reply r = login("wrong-pass-1");
    std::string where = r.Header("Location");
    if (where == "/login?error=invalid")
      ++invalid;
    else if (where == "/login?error=rate_limited")
      ++limited;
    else
      ADD_FAILURE() << "attempt " << i << ": " << r.status << " " << where << " " << r.body;
  }
  EXPECT_EQ(invalid, loginLimiter::kLimit);
  EXPECT_EQ(limited, 12 - loginLimiter::kLimit);
  // No oracle: the right password is refused like any other until the window has passed.
  EXPECT_EQ(login("right-pass-1").Header("Location"), "/login?error=rate_limited");
  // With room again the held attempts still count.
  Free();
  EXPECT_EQ(login("right-pass-1").Header("Location"), "/login?error=rate_limited");
}

}  // namespace
}  // namespace dodive::api::testing
