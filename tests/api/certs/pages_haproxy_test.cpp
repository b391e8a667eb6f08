// The certificate pages end to end: a signed-in administrator drives the real web object over
// HTTP; bundles go to the certificate directory that a real HAProxy (private network
// namespace) serves from; the openssl tool and unzip check what comes out.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "acme/acme.h"
#include "acme/dns.h"
#include "acme/dns_standin.h"
#include "acme/pebble.h"
#include "acme/renewer.h"
#include "api/account/account.h"
#include "api/certs/certs.h"
#include "api/client.h"
#include "api/middleware.h"
#include "api/pages.h"
#include "api/server.h"
#include "auth/auth.h"
#include "exec/exec.h"
#include "fsutil/fsutil.h"
#include "haproxy/certs.h"
#include "http/listener.h"
#include "log/log.h"
#include "pki/bundle.h"
#include "secret/box.h"
#include "store/certificates.h"
#include "store/proxy_hosts.h"
#include "store/settings.h"
#include "store/users.h"
#include "testutil/live_web.h"
#include "testutil/loopback_server.h"
#include "testutil/rawsocket.h"
#include "testutil/shop_host.h"
#include "testutil/silent_peer.h"
#include "textfmt/textfmt.h"

namespace dodive::api::testing {
namespace {

using apitest::Reply;
namespace fs = std::filesystem;

std::string Openssl(const std::vector<std::string>& args, const std::string& in = "") {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = exec::Run(argv, {.stdin_data = in, .timeout = std::chrono::seconds(20)});
  return r ? r->Combined() : r.error().message;
}

class CertPages : public testutil::LiveWebTest {
 protected:
  void SetUp() override {
    LiveWebTest::SetUp();
    dir_ = paths::Get().haproxy_certs_dir;
  }

  // A multipart upload: text fields and files (name, file name, content).
  Reply Upload(const std::vector<std::pair<std::string, std::string>>& fields,
               const std::vector<std::tuple<std::string, std::string, std::string>>& files) {
    const std::string b = "----certsboundary7f3a";
    std::string body;
    auto field = [&](const std::string& k, const std::string& v) {
      body +=
          "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    };
    field("csrf_token", web_.admin.csrf);
    for (const auto& [k, v] : fields) field(k, v);
    for (const auto& [k, fn, data] : files) {
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"; filename=\"" +
              fn + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
    }
    body += "--" + b + "--\r\n";
    return apitest::Post(web_.base + "/certificates/upload", body,
                         {web_.admin.cookie, "Content-Type: multipart/form-data; boundary=" + b});
  }
  std::optional<store::Certificate> Record(const std::string& domain) {
    auto c = store::GetCertificateByDomain(*db, domain);
    return c ? *c : std::nullopt;
  }
  // A key and self-signed certificate made by the openssl tool.
  std::pair<std::string, std::string> MakePair(const std::string& tag, const std::string& cn) {
    std::string k = tmp / (tag + ".key"), c = tmp / (tag + ".crt");
    Openssl({"req", "-x509", "-nodes", "-days", "30", "-subj", "/CN=" + cn, "-newkey", "ec",
             "-pkeyopt", "ec_paramgen_curve:P-256", "-addext", "subjectAltName=DNS:" + cn,
             "-keyout", k, "-out", c});
    return {testutil::ReadFile(c), testutil::ReadFile(k)};
  }

  // A certificate for `cn` with the key "<tag>.key" made before, issued by the one of
  // `ca_tag` (its "<ca_tag>.crt" and ".key").
  std::string MakeIssued(const std::string& tag, const std::string& cn, const std::string& ca_tag) {
    std::string csr = tmp / (tag + ".csr"), ext = tmp / (tag + ".ext"),
                out = tmp / (tag + "-issued.crt");
    testutil::WriteFile(ext, "subjectAltName=DNS:" + cn + "\n");
    Openssl({"req", "-new", "-key", tmp / (tag + ".key"), "-subj", "/CN=" + cn, "-out", csr});
    Openssl({"x509", "-req", "-in", csr, "-CA", tmp / (ca_tag + ".crt"), "-CAkey",
             tmp / (ca_tag + ".key"), "-set_serial", "9", "-days", "30", "-extfile", ext, "-out",
             out});
    return testutil::ReadFile(out);
  }
  // A host that terminates TLS for `hostname` on 127.0.0.1:8443.
  static store::ProxyHost TlsHost(const std::string& name, const std::string& hostname) {
    store::ProxyHost h;
    h.Name = name;
    h.Hostnames = {hostname};
    h.IsActive = true;
    h.Mode = "http";
    h.ListenAddress = "127.0.0.1";
    h.ListenPort = 8443;
    h.TLSTermination = true;
    return h;
  }
  // demo.test with a self-signed certificate (its bundle's path in `path`), served on
  // 127.0.0.1:8443 by a host that forces HTTPS: port 80 carries the challenge path only while
  // an HTTP-01 request runs.
  void ServeDemo(std::string& path) {
    ASSERT_EQ(PostForm("/certificates/self-signed", "domain=demo.test").Header("Location"),
              "/certificates?success=created");
    path = dir_ + "/demo.test.pem";
    store::ProxyHost h = TlsHost("Demo", "demo.test");
    h.ForceHTTPS = true;
    h.CertificatePath = path;
    ASSERT_NO_FATAL_FAILURE(ServeHost(h, 9102, "s1"));
  }
  // The SHA-256 fingerprint of the first certificate in `pem`.
  static std::string Fingerprint(const std::string& pem) {
    return Openssl({"x509", "-noout", "-fingerprint", "-sha256"}, pem);
  }
  // The fingerprint of the certificate HAProxy serves for `name` on 127.0.0.1:8443.
  static std::string Served(const std::string& name) {
    return Fingerprint(Openssl({"s_client", "-connect", "127.0.0.1:8443", "-servername", name}));
  }
  // Whether the certificate HAProxy serves for `name` is the one in `path`.
  static void ExpectServed(const std::string& name, const std::string& path,
                           const std::string& road) {
    std::string file = Fingerprint(testutil::ReadFile(path));
    ASSERT_TRUE(file.starts_with("sha256 Fingerprint=")) << road << ": " << file;
    EXPECT_EQ(Served(name), file) << road;
  }
  // HAProxy's answer on port 80 to the challenge path of `name`: whatever answers on the
  // challenge listener's port while the route leads there, 503 without it.
  static std::string ChallengePath(const std::string& name) {
    auto r = exec::Run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                        "Host: " + name, "http://127.0.0.1/.well-known/acme-challenge/probe"});
    return r ? r->out : r.error().message;
  }
  static bool WaitFor(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // Whether every task `name` of the web object has ended (within the ceiling of WaitFor).
  bool TasksDone(const std::string& name) {
    return WaitFor([&] {
      std::lock_guard l(web_.srv->tasksMu);
      return !web_.srv->tasksRunning.contains(name);
    });
  }
  static std::string TextOf(const std::string& location) {
    return PercentDecode(location.substr(location.find('=') + 1), true).value_or("");
  }

  std::string dir_;
};

TEST_F(CertPages, SelfSignedIsServedAndGuardedAgainstDelete) {
  Reply created = PostForm("/certificates/self-signed", "domains=a.test%2C+b.test%3B+a.test");
  ASSERT_EQ(created.status, 303) << created.body;
  EXPECT_EQ(created.Header("Location"), "/certificates?success=created");
  std::string path = dir_ + "/a.test.pem";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640);
  if (auto* g = ::getgrnam("haproxy")) {
    EXPECT_EQ(st.st_gid, g->gr_gid);
  }
  std::string text = Openssl({"x509", "-in", path, "-noout", "-ext", "subjectAltName"});
  EXPECT_NE(text.find("DNS:a.test, DNS:b.test"), std::string::npos) << text;
  auto rec = Record("a.test");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Type, "self-signed");
  EXPECT_EQ(rec->Path, path);
  EXPECT_TRUE(rec->ExpiresAt && rec->LastRenewedAt);

  // A TLS host on a.test that names no certificate: HAProxy finds the bundle by host name.
  store::ProxyHost h = TlsHost("Shop", "a.test");
  ASSERT_NO_FATAL_FAILURE(ServeHost(h, 9101, "s1"));
  std::string served = Openssl({"s_client", "-connect", "127.0.0.1:8443", "-servername", "a.test"});
  EXPECT_NE(served.find("subject=CN = a.test"), std::string::npos) << served;

  // The delete is refused while the active host would serve the bundle; nothing changes.
  std::string id = std::to_string(rec->ID);
  Reply refused = PostForm("/certificates/" + id + "/delete", "");
  ASSERT_EQ(refused.status, 303);
  std::string loc = refused.Header("Location");
  EXPECT_TRUE(loc.starts_with("/certificates?error=")) << loc;
  auto text_of = [](std::string q) {
    return PercentDecode(q.substr(q.find('=') + 1), true).value_or("");
  };
  EXPECT_EQ(text_of(loc),
            "„a.test“ wird noch von Proxy-Host „Shop“ benutzt — dort erst ein anderes Zertifikat "
            "wählen.");
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(Record("a.test"));

  // Once the host is switched off the delete goes through and the apply succeeds.
  h.IsActive = false;
  ASSERT_OK(store::UpdateProxyHost(*db, h));
  Reply deleted = PostForm("/certificates/" + id + "/delete", "");
  EXPECT_EQ(deleted.Header("Location"), "/certificates?success=deleted");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(Record("a.test"));
}

TEST_F(CertPages, SelfSignedRefusalsAndReturnAddresses) {
  struct Case {
    std::string form, location;
  };
  std::vector<Case> cases = {
      {"domains=+&domain=", "/certificates?error=missing_domain"},
      {"domain=-bad.test", "/certificates?error=invalid_domain"},
      {"domain=r.test&return_to=%2Fproxies%2F3%2Fedit%3Ftab%3Dtls",
       "/proxies/3/edit?tab=tls&cert_success=created"},
      {"domain=r.test&return_to=%2F%2Fevil.example", "/certificates?success=created"},
      {"domain=r.test&return_to=%2Fx%5Cy", "/certificates?success=created"},
      {"domain=r.test&return_to=%2Fx%09y", "/certificates?success=created"},
      {"domain=&return_to=%2Fproxies%2Fnew", "/proxies/new?cert_error=missing_domain"},
  };
  for (const auto& c : cases) {
    Reply r = PostForm("/certificates/self-signed", c.form);
    EXPECT_EQ(r.status, 303) << c.form;
    EXPECT_EQ(r.Header("Location"), c.location) << c.form;
  }
  EXPECT_FALSE(fs::exists(dir_ + "/-bad.test.pem"));
}

TEST_F(CertPages, UploadsDownloadsListAndSync) {
  // No records: the JSON list is null.
  EXPECT_EQ(GetPage("/api/certificates").body, "null\n");

  auto [cert, key] = MakePair("u", "u.test");
  auto [other, other_key] = MakePair("o", "o.test");
  Reply mismatch = Upload({{"domain", "u.test"}},
                          {{"cert_file", "u.crt", cert}, {"key_file", "o.key", other_key}});
  ASSERT_EQ(mismatch.status, 303);
  EXPECT_EQ(mismatch.Header("Location"),
            "/certificates?error=Zertifikat+und+privater+Schl%C3%BCssel+passen+nicht+zusammen");
  EXPECT_FALSE(fs::exists(dir_ + "/u.test.pem"));
  EXPECT_FALSE(Record("u.test"));
  EXPECT_EQ(Upload({{"domain", "u.test"}}, {{"cert_file", "u.crt", cert}}).Header("Location"),
            "/certificates?error=missing_fields");
  EXPECT_EQ(Upload({{"domain", "bad_name"}}, {}).Header("Location"),
            "/certificates?error=invalid_domain");
  // The list shows the refusal codes in words.
  for (const auto& [code, text] : std::vector<std::pair<std::string, std::string>>{
           {"missing_fields", "Bitte Zertifikat und privaten Schlüssel auswählen"},
           {"invalid_domain", "Mindestens ein Domainname ist ungültig."},
           {"missing_domain", "Bitte mindestens einen Domainnamen angeben."}}) {
    std::string page = GetPage("/certificates?error=" + code).body;
    EXPECT_NE(page.find(text), std::string::npos) << code;
    EXPECT_EQ(page.find(">" + code + "<"), std::string::npos) << code;
  }

  // A legacy PKCS#12 file with a chain certificate and an upper-case extension.
  auto [ca, ca_key] = MakePair("ca", "Test CA");
  std::string issued = MakeIssued("u", "u.test", "ca");
  testutil::WriteFile(tmp / "chain.pem", issued + ca);
  Openssl({"pkcs12", "-export", "-legacy", "-in", tmp / "chain.pem", "-inkey", tmp / "u.key",
           "-passout", "pass:geheim12", "-out", tmp / "u.p12"});
  // A wrong password is refused in words, the tool's text kept; nothing is stored.
  Reply wrongPw = Upload({{"domain", "u.test"}, {"p12_password", "falsch"}},
                         {{"cert_file", "U.P12", testutil::ReadFile(tmp / "u.p12")}});
  std::string refusal = PercentDecode(wrongPw.Header("Location").substr(20), true).value_or("");
  EXPECT_TRUE(
      refusal.starts_with("PKCS#12-Datei nicht lesbar — Passwort falsch oder Datei "
                          "beschädigt (openssl pkcs12: "))
      << refusal;
  EXPECT_FALSE(Record("u.test"));
  Reply imported = Upload({{"domain", "u.test"}, {"p12_password", "geheim12"}},
                          {{"cert_file", "U.P12", testutil::ReadFile(tmp / "u.p12")}});
  EXPECT_EQ(imported.Header("Location"), "/certificates?success=imported");
  auto rec = Record("u.test");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Type, "custom");
  std::string id = std::to_string(rec->ID);

  // JSON: names of multi-name bundles, credentials never.
  ASSERT_TRUE(PostForm("/certificates/self-signed", "domain=m.test+www.m.test+api.m.test")
                  .Header("Location")
                  .ends_with("success=created"));
  auto list = nlohmann::json::parse(GetPage("/api/certificates").body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["domain"], "m.test");
  EXPECT_EQ(list[0]["sans"], (nlohmann::json{"m.test", "www.m.test", "api.m.test"}));
  EXPECT_EQ(list[0]["dns_credentials"], "");
  EXPECT_FALSE(list[1].contains("sans"));

  // Downloads.
  Reply zip = PostForm("/certificates/" + id + "/download", "format=zip");
  ASSERT_EQ(zip.status, 200) << zip.body;
  EXPECT_EQ(zip.Header("Content-Disposition"), "attachment; filename=\"u.test.zip\"");
  testutil::WriteFile(tmp / "u.zip", zip.body);
  auto names = exec::Run({"unzip", "-Z1", tmp / "u.zip"});
  ASSERT_TRUE(names && names->Ok());
  EXPECT_EQ(names->out,
            "u.test-fullchain.pem\nu.test-cert.pem\nu.test-chain.pem\nu.test-privkey.pem\n");
  Reply pfx = PostForm("/certificates/" + id + "/download", "format=pfx&password=pfx-pass-1");
  ASSERT_EQ(pfx.status, 200);
  EXPECT_EQ(pfx.Header("Content-Type"), "application/x-pkcs12");
  testutil::WriteFile(tmp / "u.pfx", pfx.body);
  std::string info =
      Openssl({"pkcs12", "-info", "-in", tmp / "u.pfx", "-passin", "pass:pfx-pass-1", "-nokeys"});
  EXPECT_NE(info.find("pbeWithSHA1And3-KeyTripleDES-CBC"), std::string::npos) << info;
  EXPECT_NE(info.find("MAC: sha1"), std::string::npos);
  Reply pem = PostForm("/certificates/" + id + "/download", "format=pem");
  EXPECT_EQ(pem.body, testutil::ReadFile(rec->Path));
  EXPECT_EQ(pem.Header("Cache-Control"), "no-store, private");

  struct Refusal {
    std::string path, form;
    long status;
    std::string body;
  };
  for (const auto& c : std::vector<Refusal>{
           {"/certificates/" + id + "/download", "format=PEM", 400,
            "unbekanntes Format (pem | zip | pfx)\n"},
           {"/certificates/" + id + "/download", "format=pfx&password=1234567", 400,
            "PFX-Export benötigt ein Passwort (mindestens 8 Zeichen)\n"},
           {"/certificates/99999/download", "format=pem", 404, "404 page not found\n"},
           {"/certificates/abc/download", "format=pem", 404, "404 page not found\n"},
           {"/certificates/99999/renew", "", 404, "404 page not found\n"},
       }) {
    Reply r = PostForm(c.path, c.form);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.form;
    EXPECT_EQ(r.body, c.body) << c.path << " " << c.form;
  }
  // The refused format is audited all the same.
  auto rows = store::ListActivity(*db, 1);
  ASSERT_TRUE(rows && !rows->empty());

  // A bundle dropped into the directory is listed after the sync; text files and folders not.
  ASSERT_TRUE(pki::Manager(dir_).CreateSelfSigned("dropped.test", 5));
  testutil::WriteFile(dir_ + "/notes.txt", "x");
  fs::create_directories(dir_ + "/sub.pem");
  EXPECT_EQ(PostForm("/certificates/sync", "").Header("Location"), "/certificates?success=synced");
  auto synced = Record("dropped.test");
  ASSERT_TRUE(synced);
  EXPECT_EQ(synced->Type, "self-signed");
  EXPECT_EQ(Record("u.test")->Type, "custom");  // known records keep their type
  EXPECT_FALSE(Record("sub"));
  EXPECT_NE(GetPage("/certificates").body.find("dropped.test"), std::string::npos);
}

// An upload over the bundle an active host serves while host saves deploy in a loop: a block
// HAProxy could not load is refused before anything is written; a certificate that HAProxy
// itself refuses (an RSA key of 1024 bits is too small for its TLS library) is checked as a
// staged copy and never goes live. No save fails for it, the live file never changes, and the
// host keeps serving the old certificate; a new name with such a certificate is not stored.
TEST_F(CertPages, ARefusedBundleNeverGoesLiveWhileHostsAreSaved) {
  auto [cert, key] = MakePair("r", "r.test");
  ASSERT_EQ(
      Upload({{"domain", "r.test"}}, {{"cert_file", "r.crt", cert}, {"key_file", "r.key", key}})
          .Header("Location"),
      "/certificates?success=imported");
  store::ProxyHost h = TlsHost("Shop", "r.test");
  ASSERT_NO_FATAL_FAILURE(ServeHost(h, 9101, "s1"));
  const std::string path = dir_ + "/r.test.pem";
  const std::string before = testutil::ReadFile(path);
  struct stat was {};
  ASSERT_EQ(::stat(path.c_str(), &was), 0);

  // A second host, saved again and again: every save deploys the whole configuration.
  auto hostForm = [](int port) {
    return fmt::format(
        "name=Loop&hostnames=loop.test&mode=http&is_active=on&listen_address=127.0.0.1"
        "&listen_port=8088&health_check_type=tcp&backend_name%5B%5D=app"
        "&backend_address%5B%5D=127.0.0.1&backend_port%5B%5D={}",
        port);
  };
  ASSERT_EQ(PostForm("/proxies", hostForm(9200)).Header("Location"), "/proxies?success=created");
  auto row = db->QueryRow("SELECT id FROM proxy_hosts WHERE name = 'Loop'");
  ASSERT_TRUE(row && *row);
  const std::string loopID = std::to_string((*row)->Int(0));
  std::atomic<bool> stop{false};
  std::atomic<int> saves{0}, changed{0};
  std::vector<std::string> failures;
  std::thread saver([&] {
    for (int i = 1; !stop; ++i) {
      Reply r = PostForm("/proxies/" + loopID, hostForm(9200 + i % 50));
      if (r.Header("Location") != "/proxies?success=updated") {
        failures.push_back(fmt::format("{} {} {}", r.status, r.Header("Location"), r.body));
      }
      ++saves;
    }
  });
  std::thread watcher([&] {
    while (!stop) {
      if (fsutil::ReadFile(path).value_or("") != before) ++changed;
    }
  });

  std::string weak_key = tmp / "weak.key", weak_crt = tmp / "weak.crt";
  Openssl({"req", "-x509", "-nodes", "-days", "30", "-subj", "/CN=r.test", "-newkey", "rsa:1024",
           "-addext", "subjectAltName=DNS:r.test,DNS:weak.test", "-keyout", weak_key, "-out",
           weak_crt});
  const std::string refused =
      "HAProxy lehnt das Zertifikat ab (sein RSA-Schlüssel hat nur 1024 Bit, verlangt sind "
      "mindestens 2048) — es wurde nicht übernommen";
  struct Case {
    std::string name, domain, cert, key, want;
  } cases[] = {
      {"broken chain block", "r.test",
       cert + "-----BEGIN CERTIFICATE-----\nAAAAAAAA\n-----END CERTIFICATE-----\n", key,
       "Zertifikat nicht lesbar: PEM-Block 2 ist kein gültiges X.509-Zertifikat"},
      {"refused by HAProxy", "r.test", testutil::ReadFile(weak_crt), testutil::ReadFile(weak_key),
       refused +
           ", das bisherige bleibt in Kraft. HAProxy meldet: unable to load SSL "
           "certificate into SSL Context '" +
           path + "'"},
      {"refused by HAProxy, new name", "weak.test", testutil::ReadFile(weak_crt),
       testutil::ReadFile(weak_key), refused + ". HAProxy meldet: "},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      // Each upload meets saves before and after it.
      int at = saves;
      while (saves < at + 1 && failures.empty()) std::this_thread::yield();
      Reply r = Upload({{"domain", c.domain}},
                       {{"cert_file", "r.crt", c.cert}, {"key_file", "r.key", c.key}});
      std::string text = TextOf(r.Header("Location"));
      EXPECT_NE(text.find(c.want), std::string::npos) << c.name << ": " << text;
    }
  }
  int at = saves;
  while (saves < at + 2 && failures.empty()) std::this_thread::yield();
  stop = true;
  saver.join();
  watcher.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_GE(saves.load(), 8);  // one before each upload, two after the last
  EXPECT_EQ(changed.load(), 0);
  struct stat now {};
  ASSERT_EQ(::stat(path.c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, was.st_ino);
  EXPECT_EQ(testutil::ReadFile(path), before);
  EXPECT_FALSE(fs::exists(dir_ + "/weak.test.pem"));
  EXPECT_FALSE(Record("weak.test"));
  // No staged copy is left behind.
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  std::string served =
      Openssl({"s_client", "-connect", "127.0.0.1:8443", "-servername", "r.test"}, "");
  EXPECT_NE(served.find("subject=CN = r.test"), std::string::npos) << served;
  // The certificate served is the one uploaded first.
  EXPECT_NE(served.find(cert.substr(0, cert.find("-----END"))), std::string::npos) << served;
  auto applied = web_.srv->syncHAProxy();
  EXPECT_TRUE(applied) << applied.error().message;
}

// The domain of an upload comes from the certificate: an empty field takes its first name, a
// typed one must be covered by one of its names (a wildcard covers exactly one label more).
TEST_F(CertPages, AnUploadIsStoredOnlyUnderANameItsCertificateCovers) {
  auto [cert, key] = MakePair("n", "upload.test");
  auto pair = [&](const std::string& c, const std::string& k) {
    return std::vector<std::tuple<std::string, std::string, std::string>>{{"cert_file", "c.pem", c},
                                                                          {"key_file", "k.pem", k}};
  };
  Reply wrong = Upload({{"domain", "falsch.test"}}, pair(cert, key));
  EXPECT_EQ(TextOf(wrong.Header("Location")),
            "Das Zertifikat gilt nicht für „falsch.test“ — es nennt upload.test. Bitte einen "
            "dieser Namen als Domain angeben oder das Feld leer lassen, dann wird der erste "
            "übernommen.");
  EXPECT_FALSE(Record("falsch.test"));
  EXPECT_FALSE(fs::exists(dir_ + "/falsch.test.pem"));

  EXPECT_EQ(Upload({{"domain", ""}}, pair(cert, key)).Header("Location"),
            "/certificates?success=imported");
  ASSERT_TRUE(Record("upload.test"));
  EXPECT_EQ(Record("upload.test")->Path, dir_ + "/upload.test.pem");
  EXPECT_EQ(Upload({{"domain", "UPLOAD.test"}}, pair(cert, key)).Header("Location"),
            "/certificates?success=imported");

  auto [wild, wild_key] = MakePair("w", "*.w.test");
  for (const auto& [domain, ok] : std::vector<std::pair<std::string, bool>>{
           {"a.w.test", true}, {"*.w.test", true}, {"w.test", false}, {"x.a.w.test", false}}) {
    Reply r = Upload({{"domain", domain}}, pair(wild, wild_key));
    EXPECT_EQ(r.Header("Location") == "/certificates?success=imported", ok)
        << domain << ": " << TextOf(r.Header("Location"));
    EXPECT_EQ(Record(domain).has_value(), ok) << domain;
  }
}

// Certificate names are stored lower-cased, and a host finds its certificate whatever case
// either side was written in; a row and bundle stored under a capitalised name before are found
// and taken over by the next upload instead of a second row beside them.
TEST_F(CertPages, CertificateNamesAreStoredLowerCasedAndFoundInAnyCase) {
  auto pair = [&](const std::string& c, const std::string& k) {
    return std::vector<std::tuple<std::string, std::string, std::string>>{{"cert_file", "c.pem", c},
                                                                          {"key_file", "k.pem", k}};
  };
  auto hostFinds = [&](const std::string& hostname) {
    store::ProxyHost h;
    h.Name = "h";
    h.Hostnames = {hostname};
    auto found = haproxy::ResolveHostCertWithWarnings(dir_, h);
    return found.found ? found.path : std::string();
  };
  auto rows = [&] {
    auto all = store::ListCertificates(*db);
    std::vector<std::string> out;
    for (const auto& c : all ? *all : std::vector<store::Certificate>{}) out.push_back(c.Domain);
    return out;
  };

  auto [cert, key] = MakePair("u", "UPPER.Example.Test");
  for (std::string typed : {"", "Upper.EXAMPLE.test"}) {
    SCOPED_TRACE("domain field '" + typed + "'");
    EXPECT_EQ(Upload({{"domain", typed}}, pair(cert, key)).Header("Location"),
              "/certificates?success=imported");
    EXPECT_EQ(rows(), std::vector<std::string>{"upper.example.test"});
    EXPECT_EQ(Record("upper.example.test")->Path, dir_ + "/upper.example.test.pem");
    EXPECT_FALSE(fs::exists(dir_ + "/UPPER.Example.Test.pem"));
    for (std::string host : {"upper.example.test", "UPPER.Example.Test"})
      EXPECT_EQ(hostFinds(host), dir_ + "/upper.example.test.pem") << host;
  }

  // Stored under the name as typed, before names were lower-cased.
  auto [old_cert, old_key] = MakePair("o", "Old.Example.Test");
  testutil::WriteFile(dir_ + "/Old.Example.Test.pem", old_cert + old_key);
  ASSERT_TRUE(
      db->Exec("INSERT INTO certificates (domain, type, status, path) VALUES "
               "('Old.Example.Test', 'custom', 'active', ?)",
               {dir_ + "/Old.Example.Test.pem"}));
  ASSERT_TRUE(Record("old.example.test"));
  EXPECT_EQ(Record("old.example.test")->Domain, "Old.Example.Test");
  EXPECT_EQ(hostFinds("old.example.test"), dir_ + "/Old.Example.Test.pem");
  EXPECT_EQ(hostFinds("missing.example.test"), "");
  int64_t oldID = Record("old.example.test")->ID;
  EXPECT_EQ(Upload({{"domain", ""}}, pair(old_cert, old_key)).Header("Location"),
            "/certificates?success=imported");
  EXPECT_EQ(rows(), (std::vector<std::string>{"old.example.test", "upper.example.test"}));
  EXPECT_EQ(Record("OLD.example.test")->ID, oldID);
  EXPECT_EQ(Record("old.example.test")->Path, dir_ + "/old.example.test.pem");
  EXPECT_EQ(hostFinds("Old.Example.Test"), dir_ + "/old.example.test.pem");
}

// A self-signed certificate never replaces one a certificate authority issued unless the
// administrator confirms it, on the certificate page and on the administration domain; with
// the confirmation the old bundle is kept as a copy.
TEST_F(CertPages, SelfSignedReplacesACAIssuedCertificateOnlyWhenConfirmed) {
  auto [ca, ca_key] = MakePair("ca", "Test CA");
  for (const std::string name : {"up.test", "adm.test"}) {
    MakePair(name, name);
    std::string issued = MakeIssued(name, name, "ca");
    ASSERT_EQ(Upload({}, {{"cert_file", "c.pem", issued + ca},
                          {"key_file", "k.pem", testutil::ReadFile(tmp / (name + ".key"))}})
                  .Header("Location"),
              "/certificates?success=imported")
        << name;
  }
  auto copies = [&](const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string f = e.path().filename().string();
      if (f.starts_with(name + ".pem.pre-selfsigned-") && f.ends_with(".bak")) out.push_back(f);
    }
    return out;
  };
  const std::string up = dir_ + "/up.test.pem", adm = dir_ + "/adm.test.pem";
  const std::string upBefore = testutil::ReadFile(up), admBefore = testutil::ReadFile(adm);
  const std::string refusal =
      "Für „{}“ liegt ein Zertifikat einer Zertifizierungsstelle vor. Ein selbstsigniertes "
      "würde es samt Schlüssel ersetzen";

  // Unconfirmed: refused in words, nothing changes.
  Reply r = PostForm("/certificates/self-signed", "domains=up.test");
  EXPECT_TRUE(
      TextOf(r.Header("Location")).starts_with(fmt::format(fmt::runtime(refusal), "up.test")))
      << r.Header("Location");
  r = PostForm("/certificates/self-signed", "domain=up.test&return_to=%2Fproxies%2F1%2Fedit");
  EXPECT_TRUE(r.Header("Location").starts_with("/proxies/1/edit?cert_error=F%C3%BCr+"))
      << r.Header("Location");
  r = PostForm("/settings/admin-domain",
               "admin_hostname=adm.test&admin_cert_mode=self-signed&admin_allowed_cidrs=");
  EXPECT_NE(TextOf(r.Header("Location")).find(fmt::format(fmt::runtime(refusal), "adm.test")),
            std::string::npos)
      << r.Header("Location");
  EXPECT_EQ(testutil::ReadFile(up), upBefore);
  EXPECT_EQ(testutil::ReadFile(adm), admBefore);
  EXPECT_EQ(Record("up.test")->Type, "custom");
  EXPECT_EQ(Record("adm.test")->Type, "custom");
  EXPECT_EQ(store::GetAdminAccess(*db)->Hostname, "");
  EXPECT_TRUE(copies("up.test").empty());

  // Confirmed: replaced, the old bundle kept beside it.
  r = PostForm("/certificates/self-signed", "domains=up.test&replace_ca=1");
  EXPECT_EQ(r.Header("Location"), "/certificates?success=created");
  EXPECT_EQ(Record("up.test")->Type, "self-signed");
  EXPECT_TRUE(*pki::SelfIssued(up));
  ASSERT_EQ(copies("up.test").size(), 1u);
  EXPECT_EQ(testutil::ReadFile(dir_ + "/" + copies("up.test")[0]), upBefore);
  // A self-signed one is replaced without asking, as before.
  EXPECT_EQ(PostForm("/certificates/self-signed", "domains=up.test").Header("Location"),
            "/certificates?success=created");
  EXPECT_EQ(copies("up.test").size(), 1u);

  r = PostForm("/settings/admin-domain",
               "admin_hostname=adm.test&admin_cert_mode=self-signed&admin_allowed_cidrs="
               "&replace_ca=on");
  EXPECT_EQ(TextOf(r.Header("Location")).find("Zertifizierungsstelle"), std::string::npos)
      << r.Header("Location");
  EXPECT_EQ(Record("adm.test")->Type, "self-signed");
  EXPECT_EQ(store::GetAdminAccess(*db)->Hostname, "adm.test");
  ASSERT_EQ(copies("adm.test").size(), 1u);
  EXPECT_EQ(testutil::ReadFile(dir_ + "/" + copies("adm.test")[0]), admBefore);
}

// A bundle a CA issued, found by the directory sync, is recorded as an upload; a renewal (by
// hand or by the renewer) never writes a self-signed certificate over it, even under a record
// of the self-signed kind.
TEST_F(CertPages, SyncedCAIssuedBundleSurvivesRenewal) {
  auto [ca, ca_key] = MakePair("ca", "Sync CA");
  MakePair("c", "c.test");
  std::string issued = MakeIssued("c", "c.test", "ca");
  const std::string path = dir_ + "/c.test.pem";
  testutil::WriteFile(path, issued + ca + testutil::ReadFile(tmp / "c.key"));
  ASSERT_TRUE(pki::Manager(dir_).CreateSelfSigned("own.test", 5));
  EXPECT_EQ(PostForm("/certificates/sync", "").Header("Location"), "/certificates?success=synced");
  ASSERT_TRUE(Record("c.test"));
  EXPECT_EQ(Record("c.test")->Type, "custom");
  EXPECT_EQ(Record("own.test")->Type, "self-signed");

  // A record of the self-signed kind, as an earlier sync made it, over the CA's bundle.
  auto rec = *Record("c.test");
  rec.Type = "self-signed";
  ASSERT_TRUE(store::UpsertCertificate(*db, rec));
  const std::string before = testutil::ReadFile(path);
  log::Capture cap;
  EXPECT_EQ(PostForm("/certificates/" + std::to_string(rec.ID) + "/renew", "").Header("Location"),
            "/certificates?success=renewal_started");
  // The renewal runs as a background task: wait for the state it leaves.
  const std::string failed = "[cert-renew] c.test fehlgeschlagen: ";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while ((Record("c.test")->Status != "failed" || !cap.Contains(failed)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(Record("c.test")->Status, "failed");
  EXPECT_TRUE(cap.Contains(failed + Record("c.test")->ErrorMessage)) << cap.Text();
  EXPECT_NE(Record("c.test")->ErrorMessage.find("nicht durch ein selbstsigniertes ersetzt"),
            std::string::npos)
      << Record("c.test")->ErrorMessage;
  EXPECT_EQ(testutil::ReadFile(path), before);

  acme::Manager acme_manager(dir_, "18888");
  acme::Renewer renewer(*db, acme_manager, nullptr, std::chrono::hours(24),
                        std::chrono::hours(24 * 30));
  store::LESettings le = store::DefaultLESettings();
  le.RenewDays = 3650;  // everything is due
  ASSERT_TRUE(store::SaveLESettings(*db, le));
  renewer.runOnce();
  EXPECT_EQ(testutil::ReadFile(path), before);
}

// The kind of a synced file comes from the certificate: self-signed when it issued itself. A
// record that only a request made (no file of its own) decides nothing; one that named a file
// keeps its kind where the file agrees (an upload may be self-signed).
TEST_F(CertPages, SyncReadsTheKindFromTheCertificate) {
  auto [ca, ca_key] = MakePair("ca", "Sync CA");
  struct Case {
    std::string domain;
    bool self_signed_file;
    store::Certificate record;  // Type, Status, Path as stored before the sync
    std::string want;
  };
  auto rec = [](std::string type, std::string status, std::string path) {
    store::Certificate c;
    c.Type = std::move(type);
    c.Status = std::move(status);
    c.Path = std::move(path);
    return c;
  };
  const std::vector<Case> cases = {
      {"own-failed.test", true, rec("letsencrypt", "failed", ""), "self-signed"},
      {"own-le.test", true, rec("letsencrypt", "active", dir_ + "/own-le.test.pem"), "self-signed"},
      {"ca-failed.test", false, rec("letsencrypt", "failed", ""), "custom"},
      {"ca-pending.test", false, rec("letsencrypt", "pending", ""), "custom"},
      {"ca-le.test", false, rec("letsencrypt", "active", dir_ + "/ca-le.test.pem"), "letsencrypt"},
      {"ca-self.test", false, rec("self-signed", "active", dir_ + "/ca-self.test.pem"), "custom"},
      {"up-self.test", true, rec("custom", "active", dir_ + "/up-self.test.pem"), "custom"},
  };
  for (auto c : cases) {
    auto [cert, key] = MakePair(c.domain, c.domain);
    if (!c.self_signed_file) cert = MakeIssued(c.domain, c.domain, "ca") + ca;
    testutil::WriteFile(dir_ + "/" + c.domain + ".pem", cert + key);
    c.record.Domain = c.domain;
    ASSERT_OK(store::UpsertCertificate(*db, c.record));
  }
  EXPECT_EQ(PostForm("/certificates/sync", "").Header("Location"), "/certificates?success=synced");
  for (const auto& c : cases) {
    auto got = Record(c.domain);
    ASSERT_TRUE(got) << c.domain;
    EXPECT_EQ(got->Type, c.want) << c.domain;
    EXPECT_EQ(got->Status, "active") << c.domain;
    EXPECT_EQ(got->Path, dir_ + "/" + c.domain + ".pem") << c.domain;
  }
}

// A Let's Encrypt request for a name whose certificate is in use: the record of that
// certificate stays as it is while the request runs and after it fails; the failed request is
// listed beside it and can be dismissed without touching the certificate; a request that
// succeeds takes the record over with the new certificate.
TEST_F(CertPages, ALetsEncryptRequestLeavesTheCertificateInUse) {
  std::string path;
  ASSERT_NO_FATAL_FAILURE(ServeDemo(path));
  const std::string original = testutil::ReadFile(path);
  auto served = [] {
    return Openssl({"s_client", "-connect", "127.0.0.1:8443", "-servername", "demo.test"});
  };
  ASSERT_NE(served().find("issuer=CN = demo.test"), std::string::npos) << served();
  const auto before = *Record("demo.test");

  // The CA cannot be reached: the request fails.
  acme::Manager m(dir_, "8888");
  web_.srv->SetACME(&m);
  store::LESettings le = store::DefaultLESettings();
  le.Email = "ops@example.org";
  le.CAServer = "https://127.0.0.1:9/directory";
  ASSERT_OK(store::SaveLESettings(*db, le));
  EXPECT_EQ(PostForm("/certificates/letsencrypt",
                     "domain=demo.test&validation_method=dns&dns_provider=dns_cf&dns_credentials=" +
                         queryEscapePlus(R"({"CF_Token":"t"})"))
                .Header("Location"),
            "/certificates?success=pending");
  auto waitRequest = [&](std::string_view until_not) {
    std::optional<store::Certificate> r;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    do {
      r = Record("demo.test");
      if (r && r->RequestStatus != until_not) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return r;
  };
  auto rec = waitRequest("pending");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->RequestStatus, "failed");
  EXPECT_FALSE(rec->RequestError.empty());
  EXPECT_EQ(rec->RequestMethod, "dns");
  EXPECT_EQ(rec->ID, before.ID);
  EXPECT_EQ(rec->Type, "self-signed");
  EXPECT_EQ(rec->Status, "active");
  EXPECT_EQ(rec->Path, path);
  EXPECT_EQ(rec->ExpiresAt, before.ExpiresAt);
  EXPECT_EQ(testutil::ReadFile(path), original);

  // Both are shown: the JSON record carries the request, the list a row of its own.
  auto list = nlohmann::json::parse(GetPage("/api/certificates").body);
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_EQ(list[0]["type"], "self-signed");
  EXPECT_EQ(list[0]["status"], "active");
  EXPECT_EQ(list[0]["request"]["status"], "failed");
  EXPECT_EQ(list[0]["request"]["error_message"], rec->RequestError);
  std::string page = GetPage("/certificates").body;
  std::string id = std::to_string(rec->ID);
  EXPECT_NE(page.find("action=\"/certificates/" + id + "/request/delete\""), std::string::npos);
  EXPECT_NE(page.find("action=\"/certificates/" + id + "/delete\""), std::string::npos);

  // A sync keeps the kind the file has.
  EXPECT_EQ(PostForm("/certificates/sync", "").Header("Location"), "/certificates?success=synced");
  EXPECT_EQ(Record("demo.test")->Type, "self-signed");
  EXPECT_EQ(Record("demo.test")->RequestStatus, "failed");

  // Dismissing the failed request leaves certificate, record and file.
  EXPECT_EQ(PostForm("/certificates/" + id + "/request/delete", "").Header("Location"),
            "/certificates?success=request_deleted");
  rec = Record("demo.test");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->RequestStatus, "");
  EXPECT_EQ(rec->Type, "self-signed");
  EXPECT_EQ(rec->Path, path);
  EXPECT_EQ(testutil::ReadFile(path), original);
  EXPECT_NE(served().find("issuer=CN = demo.test"), std::string::npos) << served();
  EXPECT_FALSE(nlohmann::json::parse(GetPage("/api/certificates").body)[0].contains("request"));

  // With a CA that answers, the new certificate takes the record over once it is in place.
  std::filesystem::create_directories(tmp / "pebble");
  testutil::Pebble pebble(tmp / "pebble", 80);
  ASSERT_TRUE(pebble.ok()) << pebble.Log();
  ASSERT_TRUE(pebble.AddA("demo.test"));
  auto p = paths::Get();
  p.ca_bundle = pebble.TLSCert();
  paths::Set(p);
  le.CAServer = pebble.DirectoryURL();
  ASSERT_OK(store::SaveLESettings(*db, le));
  EXPECT_EQ(PostForm("/certificates/letsencrypt", "domain=demo.test&validation_method=http")
                .Header("Location"),
            "/certificates?success=pending");
  rec = waitRequest("pending");
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->RequestStatus, "") << rec->RequestError << "\n" << pebble.Log();
  EXPECT_EQ(rec->ID, before.ID);
  EXPECT_EQ(rec->Type, "letsencrypt");
  EXPECT_EQ(rec->Status, "active");
  EXPECT_EQ(rec->ValidationMethod, "http");
  EXPECT_EQ(rec->Path, path);
  // HAProxy serves it by the time the record names it.
  ExpectServed("demo.test", path, "issued beside");
  EXPECT_NE(Fingerprint(testutil::ReadFile(path)), Fingerprint(original));
  testutil::WriteFile(tmp / "root.pem", pebble.Root());
  std::string verify = Openssl({"verify", "-CAfile", tmp / "root.pem", "-untrusted", path, path});
  EXPECT_NE(verify.find(": OK"), std::string::npos) << verify;
  EXPECT_TRUE(TasksDone("cert-issue"));
  web_.srv->SetACME(nullptr);
}

// A certificate put in place while HAProxy cannot take the configuration over (another program
// holds a port a stored host listens on): on every road, a Let's Encrypt request beside the
// certificate, the renew button, a self-signed one made anew and an upload, HAProxy goes on
// serving the earlier certificate, its file and record stay as they were, and the page says
// why. Once the fault is gone the same road puts the new one in force.
TEST_F(CertPages, ACertificateIsRecordedOnlyOnceHAProxyServesIt) {
  std::string path;
  ASSERT_NO_FATAL_FAILURE(ServeDemo(path));
  acme::Manager m(dir_, "8888");
  web_.srv->SetACME(&m);
  std::filesystem::create_directories(tmp / "pebble");
  testutil::Pebble pebble(tmp / "pebble", 80);
  ASSERT_TRUE(pebble.ok()) << pebble.Log();
  ASSERT_TRUE(pebble.AddA("demo.test"));
  auto p = paths::Get();
  p.ca_bundle = pebble.TLSCert();
  paths::Set(p);
  store::LESettings le = store::DefaultLESettings();
  le.Email = "ops@example.org";
  le.CAServer = pebble.DirectoryURL();
  ASSERT_OK(store::SaveLESettings(*db, le));
  auto waitRequest = [&] {
    std::optional<store::Certificate> r;
    EXPECT_TRUE(WaitFor([&] {
      r = Record("demo.test");
      return r && r->RequestStatus != "pending";
    }));
    return r;
  };
  // A Let's Encrypt certificate over HTTP-01 in use: port 80 keeps its challenge route.
  ASSERT_EQ(PostForm("/certificates/letsencrypt", "domain=demo.test&validation_method=http")
                .Header("Location"),
            "/certificates?success=pending");
  auto rec = waitRequest();
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->Type, "letsencrypt") << rec->RequestError << "\n" << pebble.Log();
  ASSERT_TRUE(TasksDone("cert-issue"));
  const store::Certificate before = *rec;
  const std::string original = testutil::ReadFile(path);
  ExpectServed("demo.test", path, "issued");

  // Another program holds the port of a stored host: every apply is refused.
  testutil::LoopbackServer holder(0, 4, [](int fd) { ::close(fd); });
  ASSERT_GT(holder.port(), 0);
  store::ProxyHost blocker;
  ASSERT_OK(testutil::StoreBlockerHost(*db, holder.port(), blocker));

  const std::string kept =
      "HAProxy-Abgleich fehlgeschlagen, das bisherige Zertifikat bleibt in "
      "Kraft: ";
  auto unchanged = [&](const std::string& road) {
    EXPECT_EQ(testutil::ReadFile(path), original) << road;
    ExpectServed("demo.test", path, road);
    auto now = Record("demo.test");
    ASSERT_TRUE(now) << road;
    EXPECT_EQ(now->ID, before.ID) << road;
    EXPECT_EQ(now->Type, "letsencrypt") << road;
    EXPECT_EQ(now->Path, path) << road;
    EXPECT_EQ(now->ExpiresAt, before.ExpiresAt) << road;
    EXPECT_EQ(now->LastRenewedAt, before.LastRenewedAt) << road;
  };

  // A new request: issued, but not served, so not taken over; the request says why.
  ASSERT_EQ(PostForm("/certificates/letsencrypt", "domain=demo.test&validation_method=http")
                .Header("Location"),
            "/certificates?success=pending");
  rec = waitRequest();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->RequestStatus, "failed");
  EXPECT_TRUE(rec->RequestError.starts_with("ausgestellt, aber " + kept)) << rec->RequestError;
  EXPECT_EQ(rec->Status, "active");
  ASSERT_TRUE(TasksDone("cert-issue"));
  unchanged("request");

  // The renew button: the renewal fails with the reason, the expiry stays the served one's.
  log::Capture cap;
  const std::string id = std::to_string(before.ID);
  ASSERT_EQ(PostForm("/certificates/" + id + "/renew", "").Header("Location"),
            "/certificates?success=renewal_started");
  ASSERT_TRUE(WaitFor([&] { return cap.Contains("[cert-renew] demo.test fehlgeschlagen"); }))
      << cap.Text();
  ASSERT_TRUE(TasksDone("cert-renew"));
  unchanged("renew button");
  rec = Record("demo.test");
  EXPECT_EQ(rec->Status, "failed");
  EXPECT_TRUE(rec->ErrorMessage.starts_with(kept)) << rec->ErrorMessage;
  auto list = nlohmann::json::parse(GetPage("/api/certificates").body);
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_EQ(list[0]["status"], "failed");
  EXPECT_EQ(list[0]["error_message"], rec->ErrorMessage);
  EXPECT_EQ(list[0]["expires_at"], nlohmann::json(before)["expires_at"]);

  // A self-signed certificate in its place, confirmed, and an upload: refused with the reason.
  Reply r = PostForm("/certificates/self-signed", "domain=demo.test&replace_ca=on");
  EXPECT_EQ(TextOf(r.Header("Location")).find("Zertifikat nicht übernommen — " + kept), 0u)
      << r.Header("Location");
  unchanged("self-signed");
  auto [own, key] = MakePair("fault-up", "demo.test");
  r = Upload({{"domain", "demo.test"}},
             {{"cert_file", "up.crt", own}, {"key_file", "up.key", key}});
  EXPECT_EQ(TextOf(r.Header("Location")).find("Zertifikat nicht übernommen — " + kept), 0u)
      << r.Header("Location");
  unchanged("upload");
  EXPECT_TRUE(fs::exists(dir_ + "/demo.test.pem"));

  // The fault gone, the renew button puts a new certificate in force.
  ASSERT_OK(store::DeleteProxyHost(*db, blocker.ID));
  ASSERT_EQ(PostForm("/certificates/" + id + "/renew", "").Header("Location"),
            "/certificates?success=renewal_started");
  ASSERT_TRUE(WaitFor([&] { return cap.Contains("[cert-renew] demo.test erneuert"); }))
      << cap.Text();
  ASSERT_TRUE(TasksDone("cert-renew"));
  rec = Record("demo.test");
  EXPECT_EQ(rec->Status, "active");
  EXPECT_EQ(rec->ErrorMessage, "");
  EXPECT_NE(testutil::ReadFile(path), original);
  ExpectServed("demo.test", path, "renewed after the fault");
  auto exp = pki::ParseExpiry(path);
  ASSERT_TRUE(exp);
  EXPECT_EQ(rec->ExpiresAt, *exp);
  web_.srv->SetACME(nullptr);
}

// The daily renewer as the service runs it, against pebble and HAProxy: three Let's Encrypt
// certificates due the same day are renewed at the CA and put in force with one reload and one
// line; then HAProxy serves each and each record names it. When that apply fails, every new
// bundle goes back: HAProxy still serves the certificates before, and each record says why.
TEST_F(CertPages, ARenewalPassPutsItsCertificatesInForceWithOneReload) {
  std::filesystem::create_directories(tmp / "pebble");
  testutil::Pebble pebble(tmp / "pebble", 80, 28 * 86400);  // 28-day certificates: due at once
  ASSERT_TRUE(pebble.ok()) << pebble.Log();
  auto p = paths::Get();
  p.ca_bundle = pebble.TLSCert();
  paths::Set(p);
  acme::Manager m(dir_, "8888");
  web_.srv->SetACME(&m);
  store::LESettings le = store::DefaultLESettings();
  le.Email = "ops@example.org";
  le.CAServer = pebble.DirectoryURL();
  ASSERT_OK(store::SaveLESettings(*db, le));

  const std::vector<std::string> names = {"r1.test", "r2.test", "r3.test"};
  for (const auto& name : names) {
    ASSERT_TRUE(pebble.AddA(name));
    ASSERT_EQ(PostForm("/certificates/letsencrypt", "domain=" + name + "&validation_method=http")
                  .Header("Location"),
              "/certificates?success=pending");
  }
  for (const auto& name : names) {
    std::optional<store::Certificate> rec;
    ASSERT_TRUE(WaitFor([&] {
      rec = Record(name);
      return rec && rec->Status != "pending";
    })) << name;
    ASSERT_EQ(rec->Status, "active") << name << ": " << rec->ErrorMessage << "\n" << pebble.Log();
  }
  ASSERT_TRUE(TasksDone("cert-issue"));
  for (size_t i = 0; i < names.size(); ++i) {
    store::ProxyHost h = TlsHost("Renew" + std::to_string(i), names[i]);
    ASSERT_NO_FATAL_FAILURE(ServeHost(h, 9111 + static_cast<int>(i), "s1"));
  }
  auto pathOf = [&](const std::string& name) { return dir_ + "/" + name + ".pem"; };
  std::map<std::string, std::string> issued;  // the bundle of each name before the pass
  for (const auto& name : names) {
    issued[name] = testutil::ReadFile(pathOf(name));
    ExpectServed(name, pathOf(name), "issued");
  }

  // As the service runs it.
  auto renewer =
      acme::NewRenewer(*db, m, nullptr, std::chrono::hours(24), std::chrono::hours(30 * 24));
  renewer->SetCommitLock([] { return LockApply(); });
  renewer->SetInForce(certInForce(*web_.srv));
  auto linesOf = [](const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };

  const int64_t reloads = peer_->MasterReloads();
  ASSERT_GE(reloads, 0);
  std::map<std::string, store::Certificate> renewed;
  {
    log::Capture cap;
    EXPECT_EQ(renewer->runOnce(), 3) << cap.Text() << pebble.Log();
    EXPECT_EQ(peer_->MasterReloads(), reloads + 1) << cap.Text();
    EXPECT_EQ(linesOf(cap.Text(), "cert(s) renewed — reloading HAProxy"), 1u) << cap.Text();
    EXPECT_TRUE(cap.Contains("[renewer] 3 cert(s) renewed — reloading HAProxy")) << cap.Text();
    EXPECT_TRUE(cap.Contains("[renewer] HAProxy reloaded — new certificates are now active"));
    for (const auto& name : names) {
      const std::string now = testutil::ReadFile(pathOf(name));
      EXPECT_NE(Fingerprint(now), Fingerprint(issued[name])) << name;
      ExpectServed(name, pathOf(name), "renewed " + name);
      auto rec = Record(name);
      ASSERT_TRUE(rec) << name;
      EXPECT_EQ(rec->Status, "active") << name;
      EXPECT_EQ(rec->ExpiresAt, *pki::ParseExpiry(pathOf(name))) << name;
      ASSERT_TRUE(rec->LastRenewedAt) << name;
      renewed[name] = *rec;
      issued[name] = now;
    }
  }

  // Another program holds the port of a stored host: the apply is refused. The new bundles of
  // the next pass (the 28-day certificates are still due) go back.
  testutil::LoopbackServer holder(0, 4, [](int fd) { ::close(fd); });
  ASSERT_GT(holder.port(), 0);
  store::ProxyHost blocker;
  ASSERT_OK(testutil::StoreBlockerHost(*db, holder.port(), blocker));
  log::Capture cap;
  EXPECT_EQ(renewer->runOnce(), 0) << cap.Text() << pebble.Log();
  EXPECT_EQ(linesOf(cap.Text(), "cert(s) renewed — reloading HAProxy"), 1u) << cap.Text();
  EXPECT_TRUE(cap.Contains("[renewer] 3 cert(s) renewed — reloading HAProxy")) << cap.Text();
  EXPECT_TRUE(cap.Contains("[renewer] HAProxy reload after renewal failed: ")) << cap.Text();
  const std::string why =
      "HAProxy-Abgleich fehlgeschlagen, das bisherige Zertifikat bleibt in Kraft: ";
  for (const auto& name : names) {
    EXPECT_EQ(testutil::ReadFile(pathOf(name)), issued[name]) << name;
    ExpectServed(name, pathOf(name), "put back " + name);
    auto rec = Record(name);
    ASSERT_TRUE(rec) << name;
    EXPECT_EQ(rec->Status, "failed") << name;
    EXPECT_TRUE(rec->ErrorMessage.starts_with(why)) << name << ": " << rec->ErrorMessage;
    EXPECT_EQ(rec->ExpiresAt, renewed[name].ExpiresAt) << name;
    EXPECT_EQ(rec->LastRenewedAt, renewed[name].LastRenewedAt) << name;
    EXPECT_TRUE(cap.Contains("[renewer] " + name + " renewal failed: " + why)) << name;
  }
  auto list = nlohmann::json::parse(GetPage("/api/certificates").body);
  for (const auto& c : list) {
    EXPECT_EQ(c["status"], "failed") << c.dump();
    EXPECT_TRUE(c["error_message"].get<std::string>().starts_with(why)) << c.dump();
  }
  web_.srv->SetACME(nullptr);
}

// Every road that puts a new bundle in the place of one HAProxy serves brings HAProxy to serve
// it by the time the road answers, or its record says so: a self-signed certificate made anew,
// the renew button, an upload over it. The host names no certificate (HAProxy takes the bundle
// of its host name), and its details name the certificate served.
TEST_F(CertPages, EveryRoadThatReplacesABundleServesItAtOnce) {
  ASSERT_EQ(PostForm("/certificates/self-signed", "domain=roads.test").Header("Location"),
            "/certificates?success=created");
  const std::string path = dir_ + "/roads.test.pem";
  store::ProxyHost h = TlsHost("Roads", "roads.test");
  ASSERT_NO_FATAL_FAILURE(ServeHost(h, 9103, "s1"));
  ExpectServed("roads.test", path, "created");
  std::string first = Fingerprint(testutil::ReadFile(path));

  ASSERT_EQ(PostForm("/certificates/self-signed", "domain=roads.test").Header("Location"),
            "/certificates?success=created");
  EXPECT_NE(Fingerprint(testutil::ReadFile(path)), first);
  ExpectServed("roads.test", path, "self-signed made anew");

  std::string made = Fingerprint(testutil::ReadFile(path));
  log::Capture cap;
  ASSERT_EQ(PostForm("/certificates/" + std::to_string(Record("roads.test")->ID) + "/renew", "")
                .Header("Location"),
            "/certificates?success=renewal_started");
  ASSERT_TRUE(WaitFor([&] { return cap.Contains("[cert-renew] roads.test erneuert"); }))
      << cap.Text();
  EXPECT_NE(Fingerprint(testutil::ReadFile(path)), made);
  ExpectServed("roads.test", path, "renew button");
  ASSERT_TRUE(TasksDone("cert-renew"));

  auto [ca, ca_key] = MakePair("roads-ca", "Roads CA");
  auto [own, key] = MakePair("roads", "roads.test");
  std::string issued = MakeIssued("roads", "roads.test", "roads-ca");
  ASSERT_EQ(Upload({{"domain", "roads.test"}},
                   {{"cert_file", "roads.crt", issued + ca}, {"key_file", "roads.key", key}})
                .Header("Location"),
            "/certificates?success=imported");
  EXPECT_EQ(Fingerprint(testutil::ReadFile(path)), Fingerprint(issued));
  ExpectServed("roads.test", path, "upload over it");

  auto detail =
      nlohmann::json::parse(GetPage("/api/proxies/" + std::to_string(h.ID) + "/detail").body);
  EXPECT_EQ(detail["cert"]["domain"], "roads.test") << detail.dump();
  EXPECT_EQ(detail["cert"]["type"], "custom");
  EXPECT_EQ(detail["cert_file"], path);
  EXPECT_EQ(detail["cert_auto"], true);
}

// What a stop left of a request that no task runs any more, settled at the next start: one whose
// certificate from the CA already lies in its file (the stop came between the file and its
// record) is taken over, as the request would have done; every other one is failed with the
// restart's reason (a request beside a certificate over DNS-01 keeps no credentials of its own,
// so its certificate is not taken over as a Let's Encrypt one).
TEST_F(CertPages, AnInterruptedRequestIsSettledFromWhatItLeftAtTheNextStart) {
  auto [ca, ca_key] = MakePair("settle-ca", "Settle CA");
  struct Case {
    std::string name;
    bool beside;  // noted beside a self-signed certificate in use
    std::string method;
    bool written;  // the CA's certificate lies in the file
    bool taken_over;
  };
  const std::vector<Case> cases = {
      {"beside-written.test", true, "http", true, true},
      {"beside-none.test", true, "http", false, false},
      {"beside-dns.test", true, "dns", true, false},
      {"fresh-written.test", false, "dns", true, true},
      {"fresh-none.test", false, "http", false, false},
  };
  for (const auto& c : cases) {
    store::Certificate r;
    r.Domain = c.name;
    if (c.beside) {
      ASSERT_TRUE(pki::Manager(dir_).CreateSelfSigned(c.name, 30));
      r.Type = "self-signed";
      r.Status = "active";
      r.Path = dir_ + "/" + c.name + ".pem";
      ASSERT_OK(store::UpsertCertificate(*db, r));
      ASSERT_OK(store::StartCertificateRequest(*db, r.ID, c.method));
    } else {
      r.Type = "letsencrypt";
      r.Status = "pending";
      r.ValidationMethod = c.method;
      r.DNSProvider = c.method == "dns" ? "dns_cf" : "";
      ASSERT_OK(store::UpsertCertificate(*db, r));
    }
  }
  // The requests' files, written after the requests began (the store's times have seconds).
  for (const auto& c : cases) {
    if (!c.written) continue;
    MakePair(c.name, c.name);
    const std::string file = dir_ + "/" + c.name + ".pem";
    testutil::WriteFile(file, MakeIssued(c.name, c.name, "settle-ca") + ca +
                                  testutil::ReadFile(tmp / (c.name + ".key")));
    fs::last_write_time(file, fs::file_time_type::clock::now() + std::chrono::seconds(2));
  }
  settleInterruptedCertRequests(*db, kRequestRestarted, /*atStart=*/true);
  for (const auto& c : cases) {
    auto r = Record(c.name);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->RequestStatus, c.beside && !c.taken_over ? "failed" : "") << c.name;
    if (c.taken_over) {
      EXPECT_EQ(r->Type, "letsencrypt") << c.name;
      EXPECT_EQ(r->Status, "active") << c.name;
      EXPECT_EQ(r->ValidationMethod, c.method) << c.name;
      EXPECT_EQ(r->Path, dir_ + "/" + c.name + ".pem") << c.name;
      EXPECT_EQ(r->ExpiresAt, *pki::ParseExpiry(r->Path)) << c.name;
      EXPECT_EQ(r->DNSProvider, c.beside ? "" : "dns_cf") << c.name;
    } else if (c.beside) {
      EXPECT_EQ(r->Type, "self-signed") << c.name;
      EXPECT_EQ(r->Status, "active") << c.name;
      EXPECT_EQ(r->RequestError, kRequestRestarted) << c.name;
    } else {
      EXPECT_EQ(r->Status, "failed") << c.name;
      EXPECT_EQ(r->ErrorMessage, kRequestRestarted) << c.name;
    }
  }
}

// A Let's Encrypt request ends when it is dismissed, when its certificate is deleted, when
// another certificate is put in place for the name, and when a newer request for the name takes
// its place; an ended request changes no file, no record and not what HAProxy serves, and the
// challenge route it opened goes with it. The CA is silent (it
// takes the connection and never answers), so each request surely still runs when it ends; the
// newer request is answered by pebble.
TEST_F(CertPages, ARequestThatEndsChangesNothing) {
  testutil::SilentPeer silent;
  ASSERT_GT(silent.port(), 0);
  std::filesystem::create_directories(tmp / "pebble");
  testutil::Pebble pebble(tmp / "pebble", 80);
  ASSERT_TRUE(pebble.ok()) << pebble.Log();
  ASSERT_TRUE(pebble.AddA("demo.test"));
  ASSERT_TRUE(pebble.AddA("gone.test"));
  auto p = paths::Get();
  p.ca_bundle = pebble.TLSCert();
  paths::Set(p);
  acme::Manager m(dir_, "8888");
  web_.srv->SetACME(&m);
  auto useCA = [&](const std::string& url) {
    store::LESettings le = store::DefaultLESettings();
    le.Email = "ops@example.org";
    le.CAServer = url;
    ASSERT_OK(store::SaveLESettings(*db, le));
  };
  useCA("https://127.0.0.1:" + std::to_string(silent.port()) + "/dir");

  std::string path;
  ASSERT_NO_FATAL_FAILURE(ServeDemo(path));
  const std::string original = testutil::ReadFile(path);
  // Where the challenge listener answers: the CA is silent, so no request opens it.
  auto listener = std::make_unique<testutil::LoopbackServer>(8888, 16, testutil::AnswerOK("x"));
  ASSERT_TRUE(listener->ok());
  EXPECT_EQ(ChallengePath("demo.test"), "503");
  const std::string id = std::to_string(Record("demo.test")->ID);
  auto request = [&](const std::string& name) {
    return PostForm("/certificates/letsencrypt", "domain=" + name + "&validation_method=http")
        .Header("Location");
  };
  auto ended = [](const std::string& name) {
    return "[cert-issue] " + name + ": Anfrage beendet — ihr Ergebnis wird nicht übernommen";
  };
  auto unchanged = [&](const std::string& when) {
    auto rec = Record("demo.test");
    ASSERT_TRUE(rec) << when;
    EXPECT_EQ(rec->Type, "self-signed") << when;
    EXPECT_EQ(rec->Status, "active") << when;
    EXPECT_EQ(rec->Path, path) << when;
    EXPECT_EQ(rec->RequestStatus, "") << when;
    EXPECT_EQ(testutil::ReadFile(path), original) << when;
    ExpectServed("demo.test", path, when);
  };

  {  // Dismissed while it runs.
    log::Capture cap;
    ASSERT_EQ(request("demo.test"), "/certificates?success=pending");
    ASSERT_TRUE(WaitFor([&] { return silent.accepted() >= 1; }));
    EXPECT_EQ(Record("demo.test")->RequestStatus, "pending");
    EXPECT_EQ(ChallengePath("demo.test"), "200");
    // An outside reload keeps the route, and the certificate in use.
    ASSERT_NE(peer_->Reload(peer_->WorkerPid()), 0);
    EXPECT_EQ(ChallengePath("demo.test"), "200");
    ExpectServed("demo.test", path, "outside reload while the request runs");
    EXPECT_EQ(PostForm("/certificates/" + id + "/request/delete", "").Header("Location"),
              "/certificates?success=request_deleted");
    ASSERT_TRUE(WaitFor([&] { return cap.Contains(ended("demo.test")); })) << cap.Text();
    EXPECT_TRUE(WaitFor([&] { return silent.open() == 0; }));
    unchanged("dismissed");
    EXPECT_EQ(ChallengePath("demo.test"), "503");
    // A second dismissal finds no request and says so.
    std::string again = PostForm("/certificates/" + id + "/request/delete", "").Header("Location");
    EXPECT_NE(TextOf(again).find("läuft keine Let's-Encrypt-Anfrage mehr"), std::string::npos)
        << again;
  }

  {  // Its certificate deleted while it runs: neither file nor record is left.
    log::Capture cap;
    ASSERT_EQ(request("gone.test"), "/certificates?success=pending");
    ASSERT_TRUE(WaitFor([&] { return silent.accepted() >= 2; }));
    auto gone = Record("gone.test");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->Status, "pending");
    EXPECT_EQ(
        PostForm("/certificates/" + std::to_string(gone->ID) + "/delete", "").Header("Location"),
        "/certificates?success=deleted");
    ASSERT_TRUE(WaitFor([&] { return cap.Contains(ended("gone.test")); })) << cap.Text();
    EXPECT_TRUE(WaitFor([&] { return silent.open() == 0; }));
    EXPECT_FALSE(Record("gone.test"));
    EXPECT_FALSE(fs::exists(dir_ + "/gone.test.pem"));
  }

  {  // Another certificate put in place for the name ends the request: the request does not
     // replace it later.
    log::Capture cap;
    ASSERT_EQ(request("demo.test"), "/certificates?success=pending");
    ASSERT_TRUE(WaitFor([&] { return silent.accepted() >= 3; }));
    ASSERT_EQ(PostForm("/certificates/self-signed", "domain=demo.test").Header("Location"),
              "/certificates?success=created");
    ASSERT_TRUE(WaitFor([&] { return cap.Contains(ended("demo.test")); })) << cap.Text();
    EXPECT_TRUE(WaitFor([&] { return silent.open() == 0; }));
    auto rec = Record("demo.test");
    EXPECT_EQ(rec->RequestStatus, "");
    EXPECT_EQ(rec->Type, "self-signed");
    EXPECT_NE(testutil::ReadFile(path), original);
    ExpectServed("demo.test", path, "self-signed during the request");
  }
  const std::string replaced = testutil::ReadFile(path);

  {  // A newer request for the name ends the older one and is served as soon as it is noted.
    log::Capture cap;
    ASSERT_EQ(request("demo.test"), "/certificates?success=pending");
    ASSERT_TRUE(WaitFor([&] { return silent.accepted() >= 4; }));
    listener.reset();  // the newer request's own listener answers pebble
    useCA(pebble.DirectoryURL());
    ASSERT_EQ(request("demo.test"), "/certificates?success=pending");
    ASSERT_TRUE(WaitFor([&] { return cap.Contains(ended("demo.test")); })) << cap.Text();
    EXPECT_TRUE(WaitFor([&] { return silent.open() == 0; }));
    ASSERT_TRUE(WaitFor([&] { return Record("demo.test")->RequestStatus != "pending"; }));
    auto rec = Record("demo.test");
    ASSERT_EQ(rec->RequestStatus, "") << rec->RequestError << "\n" << pebble.Log();
    EXPECT_EQ(rec->Type, "letsencrypt");
    EXPECT_EQ(rec->Status, "active");
    EXPECT_EQ(rec->Path, path);
    EXPECT_NE(testutil::ReadFile(path), replaced);
    ExpectServed("demo.test", path, "the newer request");
    // One certificate came of the two requests.
    EXPECT_EQ(cap.Text().find(ended("demo.test")), cap.Text().rfind(ended("demo.test")));
    // It stays in force through an outside reload and an outside restart of HAProxy.
    ASSERT_NE(peer_->Reload(peer_->WorkerPid()), 0);
    ExpectServed("demo.test", path, "outside reload after the issue");
    peer_->Stop();
    ASSERT_TRUE(peer_->Start()) << peer_->Log();
    ExpectServed("demo.test", path, "outside restart after the issue");
  }
  EXPECT_TRUE(TasksDone("cert-issue"));
  web_.srv->SetACME(nullptr);
}

// The renew button: the task words its outcome in its own log lines; an upload is left as it is.
// A record restored from a crafted backup can name any file. The one it names outside the
// certificate folder, or by a name the folder does not take, is never read (download in every
// format), written (renewal) or removed (delete): the delete takes the row only, and each
// answer gives the true reason. A record without a path whose name would leave the folder
// renews into no file at all.
TEST_F(CertPages, ARecordNamingAFileOutsideTheFolderNeverTouchesIt) {
  ASSERT_TRUE(pki::Manager(tmp / "elsewhere").CreateSelfSigned("victim.test", 5));
  const std::string victim = tmp / "elsewhere/victim.test.pem";
  const std::string content = testutil::ReadFile(victim);
  testutil::WriteFile(dir_ + "/my cert.pem", content);
  const std::string outside = "liegt nicht im Zertifikatsordner";
  const std::string badName = "ist als Name im Zertifikatsordner nicht erlaubt";
  struct Case {
    std::string domain, path, reason, file;
  } cases[] = {
      {"victim.test", victim, outside, victim},
      {"victim.test", dir_ + "/../victim.test.pem", outside, victim},
      {"victim.test", dir_ + "/sub/victim.test.pem", outside, victim},
      {"victim.test", dir_, badName, victim},
      {"my cert", dir_ + "/my cert.pem", badName, dir_ + "/my cert.pem"},
  };
  for (const auto& k : cases) {
    store::Certificate c;
    c.Domain = k.domain;
    c.Type = "self-signed";
    c.Status = "active";
    c.Path = k.path;
    ASSERT_TRUE(store::UpsertCertificate(*db, c));
    const std::string id = std::to_string(c.ID);
    for (const char* form : {"format=pem", "format=zip", "format=pfx&password=pfx-pass-1"}) {
      Reply r = PostForm("/certificates/" + id + "/download", form);
      EXPECT_EQ(r.status, 409) << k.path << " " << form;
      EXPECT_EQ(r.body.find("BEGIN"), std::string::npos) << k.path << " " << form;
      EXPECT_NE(r.body.find(k.reason), std::string::npos) << r.body;
    }
    EXPECT_EQ(PostForm("/certificates/" + id + "/renew", "").Header("Location"),
              "/certificates?success=renewal_started");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (Record(k.domain)->Status != "failed" && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(Record(k.domain)->Status, "failed") << k.path;
    EXPECT_NE(Record(k.domain)->ErrorMessage.find(k.reason), std::string::npos)
        << Record(k.domain)->ErrorMessage;
    EXPECT_EQ(GetPage("/certificates").status, 200);
    EXPECT_EQ(PostForm("/certificates/" + id + "/delete", "").Header("Location"),
              "/certificates?success=deleted");
    EXPECT_FALSE(Record(k.domain)) << k.path;
    EXPECT_EQ(testutil::ReadFile(k.file), content) << k.path;
  }

  // No path: the renewal would write the name's bundle, which here would leave the folder.
  const std::string outsideBundle =
      std::filesystem::path(dir_).parent_path().string() + "/victim.pem";
  testutil::WriteFile(outsideBundle, content);
  store::Certificate c;
  c.Domain = "../victim";
  c.Type = "self-signed";
  c.Status = "active";
  ASSERT_TRUE(store::UpsertCertificate(*db, c));
  EXPECT_EQ(PostForm("/certificates/" + std::to_string(c.ID) + "/renew", "").Header("Location"),
            "/certificates?success=renewal_started");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (Record("../victim")->Status != "failed" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_NE(Record("../victim")->ErrorMessage.find(badName), std::string::npos)
      << Record("../victim")->ErrorMessage;
  EXPECT_EQ(testutil::ReadFile(outsideBundle), content);
}

TEST_F(CertPages, RenewButtonLogsItsOutcome) {
  ASSERT_TRUE(pki::Manager(dir_).CreateSelfSignedMulti({"r.test", "www.r.test"}, 5));
  auto [cert, key] = MakePair("up", "up.test");
  ASSERT_EQ(
      Upload({{"domain", "up.test"}}, {{"cert_file", "up.crt", cert}, {"key_file", "up.key", key}})
          .Header("Location"),
      "/certificates?success=imported");
  EXPECT_EQ(PostForm("/certificates/sync", "").Header("Location"), "/certificates?success=synced");
  const auto before = *Record("r.test");
  log::Capture cap;
  for (const char* domain : {"r.test", "up.test"}) {
    EXPECT_EQ(PostForm("/certificates/" + std::to_string(Record(domain)->ID) + "/renew", "")
                  .Header("Location"),
              "/certificates?success=renewal_started");
  }
  const std::string unsupported =
      "[cert-renew] up.test: Typ \"custom\" kann nicht automatisch erneuert werden";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while ((Record("r.test")->LastRenewedAt == before.LastRenewedAt || !cap.Contains(unsupported) ||
          !cap.Contains("[cert-renew] r.test erneuert")) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto after = *Record("r.test");
  EXPECT_EQ(after.Status, "active");
  ASSERT_TRUE(after.ExpiresAt);
  EXPECT_TRUE(cap.Contains("[cert-renew] r.test erneuert (2 Name(n)) — neues Ablaufdatum " +
                           textfmt::FormatRFC3339(*after.ExpiresAt)))
      << cap.Text();
  EXPECT_TRUE(cap.Contains(unsupported)) << cap.Text();
  EXPECT_EQ(Record("up.test")->Type, "custom");
}

TEST_F(CertPages, SettingsSaveAndViewerRefusals) {
  struct Case {
    std::string form, location;
  };
  const std::string ok = "&le_ca_server=letsencrypt&le_key_type=ec-256";
  for (const auto& c : std::vector<Case>{
           {"le_email=%40x.test&le_ca_server=bad&le_key_type=ec-256",
            "/certificates/settings?error=ungueltige+email"},
           {"le_email=a%40x.test&le_ca_server=bad&le_key_type=ec-256",
            "/certificates/settings?error=ungueltige+ca"},
           {"le_email=a%40x.test&le_ca_server=zerossl&le_key_type=rsa",
            "/certificates/settings?error=ungueltiger+key_type"},
           {"le_email=a%40x.test&le_ca_server=nope&le_key_type=ec-256&return_to=%2Fsetup",
            "/setup?error=ungueltige+ca"},
           {"le_email=+a%40x.test+" + ok + "&le_renew_days=90",
            "/certificates/settings?success=gespeichert"},
       }) {
    EXPECT_EQ(PostForm("/certificates/settings", c.form).Header("Location"), c.location) << c.form;
  }
  auto st = store::GetLESettings(*db);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Email, "a@x.test");
  EXPECT_EQ(st->RenewDays, 30);
  EXPECT_FALSE(st->AutoRenew);
  for (auto [days, want] : {std::pair{"1", 1}, {"89", 89}, {"0", 30}, {"", 30}, {"x", 30}}) {
    PostForm("/certificates/settings",
             "le_email=a%40x.test" + ok + "&le_auto_renew=on&le_renew_days=" + days);
    EXPECT_EQ(store::GetLESettings(*db)->RenewDays, want) << days;
  }
  EXPECT_TRUE(store::GetLESettings(*db)->AutoRenew);
  ASSERT_OK(store::MarkLEAccountRegistered(*db, "letsencrypt"));
  EXPECT_NE(GetPage("/certificates/settings").body.find("Registriert bei letsencrypt"),
            std::string::npos);
  PostForm("/certificates/settings", "le_email=a%40x.test" + ok);
  EXPECT_NE(GetPage("/certificates/settings").body.find("Noch nicht registriert"),
            std::string::npos);

  // A viewer reads the pages but every write is refused.
  EXPECT_EQ(apitest::Get(web_.base + "/certificates", {web_.viewer.cookie}).status, 200);
  ASSERT_TRUE(pki::Manager(dir_).CreateSelfSigned("v.test", 5));
  for (std::string path : {"/certificates/settings", "/certificates/self-signed",
                           "/certificates/upload", "/certificates/sync", "/certificates/1/download",
                           "/certificates/1/renew", "/certificates/1/delete"}) {
    EXPECT_EQ(PostForm(path, "domain=v.test&format=pem", &web_.viewer).status, 403) << path;
  }
  EXPECT_TRUE(store::ListCertificates(*db)->empty());
}

// A name server that takes every query and never answers, counting what it receives.
class SilentNameServer {
 public:
  explicit SilentNameServer(const std::string& addr) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Room for a burst of every name's queries at once, read by a thread that a loaded host
    // may keep waiting: a query dropped here would never be asked again.
    int room = 32 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
    thread_ = std::thread([this] {
      char buf[1500];
      while (running_) {
        if (::recv(fd_, buf, sizeof buf, 0) <= 0) continue;
        ++queries_;
        last_ = std::chrono::steady_clock::now().time_since_epoch().count();
      }
    });
  }
  ~SilentNameServer() {
    running_ = false;
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  int Queries() const { return queries_; }
  std::chrono::steady_clock::time_point Last() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_));
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> running_{true};
  std::atomic<int> queries_{0};
  std::atomic<int64_t> last_{0};
  std::thread thread_;
};

// Every resolver the DNS check asks (public and local) is a name server on 127.0.0.9 that never
// answers; the check's bounds are ten minutes, so only a stop ends its lookups.
struct SilentDNS {
  explicit SilentDNS(const std::string& resolv_conf) {
    acme::SetPublicResolvers({{"A", "127.0.0.9:53"}, {"B", "127.0.0.9:53"}, {"C", "127.0.0.9:53"}});
    acme::SetDNSCheckLimits(
        {std::chrono::minutes(10), std::chrono::minutes(10), std::chrono::minutes(10)});
    testutil::WriteFile(resolv_conf, "nameserver 127.0.0.9\n");
  }
  ~SilentDNS() {
    acme::SetPublicResolvers({});
    acme::SetDNSCheckLimits({});
  }
  SilentNameServer server{"127.0.0.9"};
};

// Sends a DNS check of 20 names "<prefix><i>.test" as `cookie` on a connection of its own and
// hands back the connection; the answer closes it.
int SendDNSCheck(int port, const std::string& cookie, const std::string& prefix) {
  std::string list;
  for (int i = 0; i < 20; ++i) list += (i ? "," : "") + prefix + std::to_string(i) + ".test";
  int fd = testutil::ConnectLoopback(port);
  std::string req = "GET /api/certificates/dns-check?domains=" + list +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + cookie + "\r\n\r\n";
  if (fd >= 0) (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  return fd;
}

// Whether an answer (or the close) waits on the connection, without reading it.
bool Answered(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// With name servers that never answer: a Let's Encrypt request with more names than one
// certificate may carry is refused before anything is looked up, and the lookups of a DNS
// check, all asked at once, end when its client leaves.
TEST_F(CertPages, DNSCheckBoundsAndTheClientsDeparture) {
  using Clock = std::chrono::steady_clock;
  ASSERT_TRUE(paths::Get().resolv_conf.starts_with(tmp.str()));
  SilentDNS dns(paths::Get().resolv_conf);
  SilentNameServer& silent = dns.server;
  ASSERT_TRUE(silent.ok());

  std::string names;
  for (int i = 0; i < 101; ++i) names += "n" + std::to_string(i) + ".test ";
  std::string loc = PostForm("/certificates/letsencrypt",
                             "domains=" + queryEscapePlus(names) + "&validation_method=http")
                        .Header("Location");
  EXPECT_EQ(TextOf(loc),
            "Zu viele Domainnamen (101): ein Zertifikat von Let's Encrypt kann höchstens 100 "
            "Namen enthalten.");
  EXPECT_EQ(silent.Queries(), 0);
  EXPECT_FALSE(Record("n0.test"));

  // A page asks for 20 names and is closed while they are looked up: A and AAAA of every
  // name at the three public resolvers and the local one are asked before any answer.
  log::Capture cap;
  int fd = SendDNSCheck(web_.Port(), web_.admin.cookie, "d");
  ASSERT_GE(fd, 0);
  auto until = Clock::now() + std::chrono::seconds(120);
  while (silent.Queries() < 20 * 2 * 4 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GE(silent.Queries(), 20 * 2 * 4) << "the names were not all asked at once";
  EXPECT_FALSE(Answered(fd));
  ::close(fd);

  // The request ends (its log line is written) once its lookups have: the client's departure
  // stopped them, ten minutes before their bound.
  auto until2 = Clock::now() + std::chrono::seconds(120);
  while (!cap.Contains("/api/certificates/dns-check?domains=d0.test") && Clock::now() < until2)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(cap.Contains("/api/certificates/dns-check?domains=d0.test"));
}

// One session runs one DNS check at a time: a viewer who opens 16 checks of 20 names against
// name servers that never answer holds one request worker, not all of them. The 15 older
// checks end as the newer ones begin (their names unchecked), the administrator's page
// answers while the newest is still open, and another session's check is not ended by them.
TEST_F(CertPages, DNSCheckOnePerSessionKeepsThePagesAnswering) {
  using Clock = std::chrono::steady_clock;
  ASSERT_TRUE(paths::Get().resolv_conf.starts_with(tmp.str()));
  SilentDNS dns(paths::Get().resolv_conf);
  ASSERT_TRUE(dns.server.ok());
  testutil::Session other = web_.SignIn("viewer");
  ASSERT_FALSE(other.cookie.empty());
  log::Capture cap;

  std::vector<int> viewer;
  for (int c = 0; c < 16; ++c) {
    viewer.push_back(SendDNSCheck(web_.Port(), web_.viewer.cookie, "v" + std::to_string(c) + "-"));
    ASSERT_GE(viewer.back(), 0);
  }
  int theirs = SendDNSCheck(web_.Port(), other.cookie, "w");
  ASSERT_GE(theirs, 0);

  auto answered = [&] {
    return std::count_if(viewer.begin(), viewer.end(), [](int fd) { return Answered(fd); });
  };
  auto until = Clock::now() + std::chrono::seconds(120);
  while (answered() < 15 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(answered(), 15) << "the session's older checks did not end";
  int open = -1;
  for (size_t c = 0; c < viewer.size(); ++c) {
    if (!Answered(viewer[c])) {
      open = static_cast<int>(c);
      continue;
    }
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(viewer[c], buf, sizeof buf, 0)) > 0)
      reply.append(buf, static_cast<size_t>(n));
    ::close(viewer[c]);
    viewer[c] = -1;
    SCOPED_TRACE(c);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
    auto j = nlohmann::json::parse(reply.substr(std::min(reply.size(), reply.find("\r\n\r\n") + 4)),
                                   nullptr, false);
    ASSERT_TRUE(j.is_array() && j.size() == 20) << reply;
    for (const auto& f : j) {
      EXPECT_EQ(f["problem"], "unchecked");
      EXPECT_EQ(f["ok"], true);
    }
  }
  ASSERT_GE(open, 0);

  EXPECT_EQ(GetPage("/certificates").status, 200);
  EXPECT_FALSE(Answered(viewer[open])) << "the newest check ended early";
  EXPECT_FALSE(Answered(theirs)) << "another session's check was ended";

  // Both leave; their checks end with them.
  ::close(viewer[open]);
  ::close(theirs);
  std::string mark = "/api/certificates/dns-check?domains=v" + std::to_string(open) + "-0.test";
  auto until2 = Clock::now() + std::chrono::seconds(120);
  while (!(cap.Contains(mark) && cap.Contains("/api/certificates/dns-check?domains=w0.test")) &&
         Clock::now() < until2)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(cap.Contains(mark));
  EXPECT_TRUE(cap.Contains("/api/certificates/dns-check?domains=w0.test"));
}

// A viewer signed in 24 times, each session checking 20 names against name servers that never
// answer, holds two request workers, not the pool: the other 22 checks are answered at once,
// their names not checked, and make no lookups. Two more checks of a second viewer fill the
// checks allowed in all, and a third viewer's is answered at once as well. The administrator's
// page answers beside them, long before any check could end (their bound is ten minutes).
TEST_F(CertPages, DNSChecksOfOneViewerLeaveTheRequestWorkersFree) {
  using Clock = std::chrono::steady_clock;
  ASSERT_TRUE(paths::Get().resolv_conf.starts_with(tmp.str()));
  SilentDNS dns(paths::Get().resolv_conf);
  SilentNameServer& silent = dns.server;
  ASSERT_TRUE(silent.ok());
  for (const std::string name : {"viewer2", "viewer3"}) {
    store::User u;
    u.Username = name;
    u.Email = name + "@localhost";
    u.PasswordHash = *auth::HashPassword("right-pass-1");
    u.Role = "viewer";
    ASSERT_OK(store::CreateUser(*db, u));
  }
  auto sessions = [&](const std::string& user, int n) {
    std::vector<testutil::Session> out;
    for (int i = 0; i < n; ++i) out.push_back(web_.SignIn(user));
    return out;
  };
  const auto viewer = sessions("viewer", 24);
  const auto viewer2 = sessions("viewer2", 2);
  const auto viewer3 = sessions("viewer3", 1);
  constexpr int kQueriesPerCheck = 20 * 2 * 4;  // 20 names, A and AAAA, 3 public and the local

  auto wait = [](auto done) {
    auto until = Clock::now() + std::chrono::seconds(120);
    while (!done() && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
  };
  // An answer that came at once: 20 names, none looked up, each saying why.
  auto expectNotChecked = [](int fd) {
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
    ::close(fd);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
    auto j = nlohmann::json::parse(reply.substr(std::min(reply.size(), reply.find("\r\n\r\n") + 4)),
                                   nullptr, false);
    ASSERT_TRUE(j.is_array() && j.size() == 20) << reply;
    for (const auto& f : j) {
      EXPECT_EQ(f["problem"], "unchecked");
      EXPECT_EQ(f["ok"], true);
      EXPECT_EQ(f["hint"],
                "Gerade laufen zu viele DNS-Prüfungen gleichzeitig — nicht geprüft. Bitte gleich "
                "noch einmal versuchen.");
    }
  };

  std::vector<int> theirs;
  for (size_t c = 0; c < viewer.size(); ++c) {
    theirs.push_back(SendDNSCheck(web_.Port(), viewer[c].cookie, "v" + std::to_string(c) + "-"));
    ASSERT_GE(theirs.back(), 0);
  }
  auto answered = [&] {
    return std::count_if(theirs.begin(), theirs.end(), [](int fd) { return Answered(fd); });
  };
  ASSERT_TRUE(wait([&] { return answered() >= 22; })) << answered() << " answered";
  std::vector<int> held;
  for (int fd : theirs) {
    if (Answered(fd)) {
      expectNotChecked(fd);
    } else {
      held.push_back(fd);
    }
  }
  ASSERT_EQ(held.size(), 2u);
  for (size_t c = 0; c < viewer2.size(); ++c) {
    held.push_back(SendDNSCheck(web_.Port(), viewer2[c].cookie, "w" + std::to_string(c) + "-"));
    ASSERT_GE(held.back(), 0);
  }
  ASSERT_TRUE(wait([&] { return silent.Queries() >= 4 * kQueriesPerCheck; }))
      << silent.Queries() << " queries";
  int third = SendDNSCheck(web_.Port(), viewer3[0].cookie, "x");
  ASSERT_GE(third, 0);
  ASSERT_TRUE(wait([&] { return Answered(third); }));
  expectNotChecked(third);

  const auto start = Clock::now();
  EXPECT_EQ(GetPage("/certificates").status, 200);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  RecordProperty("admin_page_ms", static_cast<int>(took));
  std::printf("the administrator's page beside 4 running checks: %lld ms\n",
              static_cast<long long>(took));
  for (int fd : held) EXPECT_FALSE(Answered(fd)) << "a check ended before the page answered";
  EXPECT_EQ(silent.Queries(), 4 * kQueriesPerCheck) << "a check beyond the bounds looked up";

  // The held checks end with their clients; then a check runs again.
  log::Capture cap;
  for (int fd : held) ::close(fd);
  auto ended = [&] {
    const std::string text = cap.Text();
    size_t n = 0;
    for (size_t at = 0;
         (at = text.find("/api/certificates/dns-check?domains=", at)) != std::string::npos; ++at)
      ++n;
    return n;
  };
  ASSERT_TRUE(wait([&] { return ended() >= held.size(); })) << ended() << " ended";
  int again = SendDNSCheck(web_.Port(), viewer3[0].cookie, "y");
  ASSERT_GE(again, 0);
  EXPECT_TRUE(wait([&] { return silent.Queries() >= 5 * kQueriesPerCheck; }));
  EXPECT_FALSE(Answered(again));
  ::close(again);
}

// HTTP-01 through the real road: pebble asks HAProxy's port-80 frontend, which forwards the
// challenge path to the listener on 127.0.0.1:8888.
TEST_F(CertPages, LetsEncryptRequestThroughHAProxy) {
  std::filesystem::create_directories(tmp / "pebble");
  testutil::Pebble pebble(tmp / "pebble", 80);
  ASSERT_TRUE(pebble.ok()) << pebble.Log();
  ASSERT_TRUE(pebble.AddA("le.test"));
  auto p = paths::Get();
  p.ca_bundle = pebble.TLSCert();
  paths::Set(p);
  acme::Manager m(dir_, "8888");
  web_.srv->SetACME(&m);
  store::LESettings le = store::DefaultLESettings();
  le.Email = "ops@example.org";
  le.CAServer = pebble.DirectoryURL();
  ASSERT_OK(store::SaveLESettings(*db, le));

  EXPECT_EQ(PostForm("/certificates/settings/register", "").Header("Location"),
            "/certificates/settings?success=account_registriert");
  EXPECT_EQ(store::GetLESettings(*db)->AccountRegisteredFor, pebble.DirectoryURL());

  // The public pre-check (the mock DNS answers as the public resolvers): the live check of the
  // dialog, and the gate that keeps an HTTP-01 request for an unknown name from starting.
  Reply d = GetPage("/api/certificates/dns-check?domains=le.test,+nope.test%0A*.le.test");
  EXPECT_EQ(d.Header("Cache-Control"), "no-store");
  auto found = nlohmann::json::parse(d.body, nullptr, false);
  ASSERT_TRUE(found.is_array() && found.size() == 3) << d.body;
  EXPECT_EQ(found[0]["public"], nlohmann::json::array({"127.0.0.1"})) << d.body;
  EXPECT_EQ(found[0]["ok"], true);
  EXPECT_EQ(found[1]["problem"], "nxdomain");
  EXPECT_EQ(found[1]["ok"], false);
  EXPECT_EQ(found[2]["hint"],
            "Wildcard — wird über DNS-01 validiert, ein A-Record ist dafür nicht nötig.");
  EXPECT_EQ(GetPage("/api/certificates/dns-check?domains=+").body, "[]\n");
  EXPECT_EQ(GetPage("/api/certificates/dns-check").body, "[]\n");
  std::string many;
  for (int i = 0; i < 25; ++i) many += "*.w" + std::to_string(i) + ".test,";
  EXPECT_EQ(
      nlohmann::json::parse(GetPage("/api/certificates/dns-check?domains=" + many).body).size(),
      20u);
  EXPECT_EQ(nlohmann::json::parse(GetPage("/api/certificates/dns-check?domains=a.test;b.test").body)
                .size(),
            1u);
  std::string loc = PostForm("/certificates/letsencrypt", "domain=nope.test&validation_method=http")
                        .Header("Location");
  EXPECT_TRUE(loc.starts_with("/certificates?error=" +
                              queryEscapePlus("Öffentlich nicht auflösbar: nope.test — HTTP-01 "
                                              "kann so nicht funktionieren. Öffentlich existiert")))
      << loc;
  EXPECT_FALSE(Record("nope.test"));

  Reply r = PostForm("/certificates/letsencrypt", "domain=le.test&validation_method=http");
  EXPECT_EQ(r.Header("Location"), "/certificates?success=pending");
  std::optional<store::Certificate> rec;
  for (int i = 0; i < 600; ++i) {  // the task runs in the background; wait for its outcome
    rec = Record("le.test");
    if (rec && rec->Status != "pending") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->Status, "active") << rec->ErrorMessage << "\n" << pebble.Log();
  EXPECT_EQ(rec->Path, dir_ + "/le.test.pem");
  testutil::WriteFile(tmp / "root.pem", pebble.Root());
  std::string verify =
      Openssl({"verify", "-CAfile", tmp / "root.pem", "-untrusted", rec->Path, rec->Path});
  EXPECT_NE(verify.find(": OK"), std::string::npos) << verify;
  struct stat st {};
  ::stat(rec->Path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640);
  web_.srv->SetACME(nullptr);
}

// DNS-01 through the real road: the provider's API host name resolves (this binary's own hosts
// file) to the stand-in on loopback, trusted through the system's CA bundle; pebble reads the
// TXT value from the mock DNS, which also answers as the public resolvers for the wait.
TEST_F(CertPages, LetsEncryptWildcardOverDNS01) {
  std::array<uint8_t, secret::kKeySize> key{};
  key.fill(7);
  db->SetSecret(secret::Box::FromKey(key));
  std::filesystem::create_directories(tmp / "pebble");
  testutil::Pebble pebble(tmp / "pebble", 80, 28 * 86400);  // 28-day certificates
  ASSERT_TRUE(pebble.ok()) << pebble.Log();
  testutil::DNSStandin standin(tmp.str(), "127.0.0.3", 443, {"shop.test"});
  ASSERT_TRUE(standin.ok()) << testutil::ReadFile(tmp / "standin.log");
  testutil::WriteFile(tmp / "trust.pem",
                      testutil::ReadFile(pebble.TLSCert()) + testutil::ReadFile(standin.CA()));
  auto p = paths::Get();
  p.ca_bundle = tmp / "trust.pem";
  paths::Set(p);
  acme::Manager m(dir_, "8888");
  web_.srv->SetACME(&m);
  store::LESettings le = store::DefaultLESettings();
  le.Email = "ops@example.org";
  le.CAServer = pebble.DirectoryURL();
  ASSERT_OK(store::SaveLESettings(*db, le));

  log::Capture cap;
  const std::string token = testutil::StandinCredentials()["CF_Token"];
  nlohmann::json creds = {{"CF_Token", token}};
  Reply r = PostForm("/certificates/letsencrypt",
                     "domains=" + queryEscapePlus("*.shop.test shop.test") +
                         "&validation_method=dns&dns_provider=dns_cf&dns_credentials=" +
                         queryEscapePlus(creds.dump()));
  EXPECT_EQ(r.Header("Location"), "/certificates?success=pending");
  std::optional<store::Certificate> rec;
  for (int i = 0; i < 1200; ++i) {
    rec = Record("*.shop.test");
    if (rec && rec->Status != "pending") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->Status, "active") << rec->ErrorMessage << "\n" << pebble.Log();
  EXPECT_EQ(rec->Path, dir_ + "/*.shop.test.pem");
  auto names = pki::CertFileDomains(rec->Path);
  ASSERT_TRUE(names);
  EXPECT_EQ(std::set<std::string>(names->begin(), names->end()),
            (std::set<std::string>{"*.shop.test", "shop.test"}));
  EXPECT_FALSE(fs::exists(dir_ + "/shop.test.pem"));
  testutil::WriteFile(tmp / "root.pem", pebble.Root());
  std::string verify =
      Openssl({"verify", "-CAfile", tmp / "root.pem", "-untrusted", rec->Path, rec->Path});
  EXPECT_NE(verify.find(": OK"), std::string::npos) << verify;
  auto st = standin.State();
  EXPECT_GE(st["created"].get<int>(), 1) << st.dump();
  EXPECT_EQ(st["created"], st["deleted"]) << st.dump();
  EXPECT_TRUE(st["records"].empty()) << st.dump();
  EXPECT_TRUE(st["refused"].empty()) << st.dump();

  // The token is shown nowhere and stored only sealed.
  EXPECT_EQ(rec->DNSCredentials, creds.dump());
  for (std::string page : {"/certificates", "/api/certificates", "/proxies/new"}) {
    EXPECT_EQ(GetPage(page).body.find(token), std::string::npos) << page;
  }
  EXPECT_EQ(cap.Text().find(token), std::string::npos);
  auto raw = exec::Run({"sqlite3", db->Path, "SELECT dns_credentials FROM certificates"});
  ASSERT_TRUE(raw && raw->Ok());
  EXPECT_TRUE(raw->out.starts_with("enc:v1:")) << raw->out;
  for (const auto& e : fs::directory_iterator(fs::path(db->Path).parent_path())) {
    if (e.path().filename().string().starts_with(fs::path(db->Path).filename().string())) {
      EXPECT_EQ(testutil::ReadFile(e.path()).find(token), std::string::npos) << e.path();
    }
  }

  // The daily renewer: the 28-day wildcard and a synced self-signed bundle whose file is not
  // named after its certificate (5 days left) are due; both renew into their own files, and
  // HAProxy is reloaded once and then serves the new wildcard.
  ASSERT_TRUE(pki::Manager(dir_).CreateSelfSignedMulti({"x.test"}, 5, dir_ + "/legacy-x.pem"));
  EXPECT_EQ(PostForm("/certificates/sync", "").Header("Location"), "/certificates?success=synced");
  auto legacy = Record("legacy-x");  // the sync names the record after its file
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->Path, dir_ + "/legacy-x.pem");
  store::ProxyHost h = TlsHost("Shop", "a.shop.test");
  h.CertificatePath = rec->Path;
  ASSERT_NO_FATAL_FAILURE(ServeHost(h, 9101, "s1"));
  auto serialOf = [](const std::string& pem) {
    return Openssl({"x509", "-noout", "-serial"}, pem);
  };
  auto served = [&] {
    return serialOf(
        Openssl({"s_client", "-connect", "127.0.0.1:8443", "-servername", "a.shop.test"}));
  };
  std::string oldSerial = serialOf(testutil::ReadFile(rec->Path));
  ASSERT_TRUE(oldSerial.starts_with("serial=")) << oldSerial;
  EXPECT_EQ(served(), oldSerial);

  // As the service runs it: each renewal is put in force before its record says so.
  auto renewer =
      acme::NewRenewer(*db, m, nullptr, std::chrono::hours(24), std::chrono::hours(30 * 24));
  renewer->SetCommitLock([] { return LockApply(); });
  renewer->SetInForce(certInForce(*web_.srv));
  log::Capture renewal;
  EXPECT_EQ(renewer->runOnce(), 2) << renewal.Text() << pebble.Log();
  EXPECT_FALSE(fs::exists(dir_ + "/shop.test.pem"));
  EXPECT_FALSE(fs::exists(dir_ + "/x.test.pem"));
  std::string newSerial = serialOf(testutil::ReadFile(rec->Path));
  EXPECT_NE(newSerial, oldSerial);
  EXPECT_EQ(served(), newSerial);
  auto renewedNames = pki::CertFileDomains(rec->Path);
  ASSERT_TRUE(renewedNames);
  EXPECT_EQ(std::set<std::string>(renewedNames->begin(), renewedNames->end()),
            (std::set<std::string>{"*.shop.test", "shop.test"}));
  auto legacyExp = pki::ParseExpiry(dir_ + "/legacy-x.pem");
  ASSERT_TRUE(legacyExp);
  EXPECT_GT(*legacyExp, clock::Now() + std::chrono::hours(24 * 3000));
  EXPECT_EQ(Record("legacy-x")->ExpiresAt, *legacyExp);
  EXPECT_EQ(Record("*.shop.test")->Status, "active");
  EXPECT_EQ(cap.Text().find(token), std::string::npos);
  st = standin.State();
  EXPECT_EQ(st["created"], st["deleted"]) << st.dump();
  web_.srv->SetACME(nullptr);
}

}  // namespace
}  // namespace dodive::api::testing
