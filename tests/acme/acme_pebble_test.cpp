// Issuance against a real ACME CA (pebble) whose HTTP-01 validation reaches the challenge
// listener directly on 127.0.0.1:8888.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>

#include "acme/acme.h"
#include "haproxy/haproxy_peer.h"
#include "paths/paths.h"
#include "pebble.h"
#include "pki/bundle.h"

namespace dodive::acme {
namespace {

namespace fs = std::filesystem;

// Runs certificate issuance end to end, from a Manager call to the files it leaves on disk. Each
// test gets its own pebble CA and temporary folder, and the process-wide paths are pointed there
// so that the HTTPS client accepts pebble's own certificate. A test adds A records for its names,
// issues through a Manager writing under tmp/certs, then inspects the bundle with openssl and the
// pki helpers. A name without an A record cannot be validated, which the refusal test relies on.
class AcmePebble : public ::testing::Test {
 protected:
  void SetUp() override {
    pebble_ = std::make_unique<testutil::Pebble>(tmp.str(), 8888);
    ASSERT_TRUE(pebble_->ok()) << pebble_->Log();
    auto p = paths::Paths::UnderRoot(tmp.str());
    p.ca_bundle = pebble_->TLSCert();
    // Paths are global state, so TearDown has to put the defaults back or a later test would keep
    // trusting a folder that is gone.
    paths::Set(p);
    opts_ = {"ops@example.org", pebble_->DirectoryURL(), ""};
  }
  void TearDown() override {
    pebble_.reset();
    paths::Set(paths::Paths{});
  }
  // The bundle is passed twice: openssl checks its first certificate as the leaf and takes the
  // intermediates from the same file through -untrusted. Only the root counts as trusted. If
  // openssl cannot be run, the error text is returned, which fails the callers' search for ": OK"
  // just the same.
  std::string Verify(const std::string& bundle) {
    testutil::WriteFile(tmp / "root.pem", pebble_->Root());
    auto r =
        exec::Run({"openssl", "verify", "-CAfile", tmp / "root.pem", "-untrusted", bundle, bundle});
    return r ? r->Combined() : r.error().message;
  }

  testutil::TempDir tmp;
  std::unique_ptr<testutil::Pebble> pebble_;
  IssueOptions opts_;
};

TEST_F(AcmePebble, IssuesOverHTTP01AndWritesTheBundle) {
  ASSERT_TRUE(pebble_->AddA("a.test") && pebble_->AddA("www.a.test"));
  Manager m(tmp / "certs");
  // The list is cleaned before ordering: blanks around a name are trimmed, the empty entry and the
  // repeated a.test are dropped, leaving two names. The first one names the bundle file.
  auto st = m.IssueHTTPMulti({"a.test", " www.a.test ", "", "a.test"}, opts_);
  ASSERT_TRUE(st) << st.error().message << "\n" << pebble_->Log();
  std::string path = tmp / "certs/a.test.pem";
  EXPECT_NE(Verify(path).find(": OK"), std::string::npos) << Verify(path);
  auto names = pki::CertFileDomains(path);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"a.test", "www.a.test"}));
  // Zeroed, so a failed stat leaves mode 0 and the check fails. The later calls reuse it, and each
  // expected mode differs from the one before, so a stale value cannot pass either.
  struct stat sb {};
  ::stat(path.c_str(), &sb);
  EXPECT_EQ(sb.st_mode & 0777, 0640);
  // One account key per CA, 0600, in a private folder.
  std::string flat = pebble_->DirectoryURL();
  for (char& c : flat)
    if (c == '/' || c == ':') c = '_';
  std::string key = tmp / ("certs/.acme/account-" + flat + ".key");
  ::stat(key.c_str(), &sb);
  EXPECT_EQ(sb.st_mode & 0777, 0600);
  ::stat((tmp / "certs/.acme").c_str(), &sb);
  EXPECT_EQ(sb.st_mode & 0777, 0700);

  // An RSA key type; a damaged account key is kept aside and replaced.
  testutil::WriteFile(key, "garbage");
  opts_.KeyType = "2048";
  ASSERT_TRUE(m.IssueHTTPMulti({"www.a.test"}, opts_));
  // This is the PKCS#8 label; a traditional RSA key would read "BEGIN RSA PRIVATE KEY" and not
  // match.
  EXPECT_NE(testutil::ReadFile(tmp / "certs/www.a.test.pem").find("BEGIN PRIVATE KEY"),
            std::string::npos);
  bool aside = false;
  for (const auto& e : fs::directory_iterator(tmp / "certs/.acme"))
    aside = aside || e.path().filename().string().find(".damaged-") != std::string::npos;
  EXPECT_TRUE(aside);
  // Registering again with an empty contact must work with the replacement account key.
  EXPECT_TRUE(m.RegisterAccount("", pebble_->DirectoryURL()));
}

// A first name longer than a common name may be (64 characters) is still issued: the request
// names it only among the alternative names, and the certificate carries every name.
TEST_F(AcmePebble, AFirstNameTooLongForTheCommonName) {
  // The 60-character label stays within the DNS limit of 63, so only the common name limit is
  // exceeded.
  const std::string longName = std::string(60, 'l') + ".long.test";  // 70 characters
  ASSERT_EQ(longName.size(), 70u);
  ASSERT_TRUE(pebble_->AddA(longName) && pebble_->AddA("short.test"));
  Manager m(tmp / "certs");
  // Both rounds write the same path, so the second also covers replacing an existing bundle.
  for (const auto& names :
       {std::vector<std::string>{longName, "short.test"}, std::vector<std::string>{longName}}) {
    SCOPED_TRACE(names.size());
    auto st = m.IssueHTTPMulti(names, opts_);
    ASSERT_TRUE(st) << st.error().message << "\n" << pebble_->Log();
    const std::string path = tmp / ("certs/" + longName + ".pem");
    EXPECT_NE(Verify(path).find(": OK"), std::string::npos) << Verify(path);
    auto text = exec::Run({"openssl", "x509", "-in", path, "-noout", "-ext", "subjectAltName"});
    ASSERT_TRUE(text && text->Ok());
    std::string want = "DNS:" + longName;
    if (names.size() == 2) want += ", DNS:short.test";
    EXPECT_NE(text->out.find(want), std::string::npos) << text->out;
  }
}

TEST_F(AcmePebble, TwoIssuancesTogetherAndABusyPort) {
  ASSERT_TRUE(pebble_->AddA("one.test") && pebble_->AddA("two.test") &&
              pebble_->AddA("three.test"));
  Manager m(tmp / "certs");
  // Both orders need port 8888 for their challenge listener, yet both must succeed on the one
  // Manager.
  auto a = std::async(std::launch::async, [&] { return m.IssueHTTP("one.test", opts_); });
  auto b = std::async(std::launch::async, [&] { return m.IssueHTTP("two.test", opts_); });
  auto ra = a.get(), rb = b.get();
  EXPECT_TRUE(ra) << ra.error().message;
  EXPECT_TRUE(rb) << rb.error().message;
  {
    // Holds the port until the end of this block, so the last issuance can listen again.
    testutil::PortBlocker busy(8888);
    ASSERT_TRUE(busy.ok());
    // A name without a valid authorization yet, so a listener is needed.
    auto r = m.IssueHTTP("three.test", opts_);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("ACME-HTTP-Listener auf :8888: "), std::string::npos)
        << r.error().message;
    EXPECT_NE(r.error().message.find("(läuft dort schon etwas?)"), std::string::npos);
  }
  EXPECT_TRUE(m.IssueHTTP("three.test", opts_));  // the lock was released
}

TEST_F(AcmePebble, RefusalsBeforeAndDuringTheOrder) {
  Manager m(tmp / "certs");
  struct Case {
    std::vector<std::string> names;
    std::string ca, want;
  };
  // The first two cases fail on the CA setting alone. The blank names leave nothing to order, the
  // wildcard is reported by its base name, and nowhere.test has no A record.
  for (const auto& c : std::vector<Case>{
           {{"x.test"},
            "zerossl",
            "ZeroSSL benötigt External Account Binding (EAB) — bitte Let's Encrypt verwenden"},
           {{"x.test"}, "acme.example", "unbekannter CA-Server \"acme.example\""},
           // A CA that cannot be reached is named in German, not in the transfer's own words.
           {{"x.test"},
            "https://127.0.0.1:1/dir",
            "Anfrage an https://127.0.0.1:1/dir nicht möglich: Verbindung fehlgeschlagen: "
            "Verbindung abgelehnt"},
           {{" ", ""}, pebble_->DirectoryURL(), "leerer Domainname"},
           {{"*.w.test"},
            pebble_->DirectoryURL(),
            "CA bietet kein http-01-Challenge für w.test an"},
           {{"nowhere.test"},
            pebble_->DirectoryURL(),
            "Validierung fehlgeschlagen für nowhere.test"},
           // A name too long for its bundle's file name, refused before any challenge.
           {{std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
             ".long.test"},
            pebble_->DirectoryURL(),
            "Zertifikat speichern: Zertifikatsdatei"},
       }) {
    auto r = m.IssueHTTPMulti(c.names, {"", c.ca, ""});
    ASSERT_FALSE(r) << c.want;
    EXPECT_NE(r.error().message.find(c.want), std::string::npos) << r.error().message;
  }
  // A failed validation must not leave a bundle behind.
  EXPECT_FALSE(fs::exists(tmp / "certs/nowhere.test.pem"));
}

TEST(AcmeContact, ReservedLabelsAndShapes) {
  struct Case {
    std::string email;
    bool ok;
  };
  // Surrounding blanks and letter case do not matter, reserved endings such as .lan are refused,
  // and the domain needs a dot with something after it.
  for (const auto& c : std::vector<Case>{{"ops@example.org", true},
                                         {" ops@Example.ORG ", true},
                                         {"ops@box.lan", false},
                                         {"ops@host.LocalHost", false},
                                         {"ops@example", false},
                                         {"@example.org", false},
                                         {"ops@example.", false},
                                         {"", false},
                                         {std::string(kPlaceholderEmail), false}}) {
    EXPECT_EQ(validContactEmail(c.email), c.ok) << c.email;
  }
  EXPECT_EQ(*caDirectoryURL("staging"), *caDirectoryURL("letsencrypt_test"));
  // An empty CA setting means the Let's Encrypt production directory.
  EXPECT_EQ(*caDirectoryURL(""), *caDirectoryURL("letsencrypt"));
}

}  // namespace
}  // namespace dodive::acme
