// Bundle writers and readers, checked with the real openssl tool.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "clock/clock.h"
#include "exec/exec.h"
#include "pki/bundle.h"
#include "pki/download.h"
#include "pki/pem.h"
#include "testutil/testutil.h"
#include "textfmt/textfmt.h"

using namespace dodive;
namespace fs = std::filesystem;

namespace {

std::string Openssl(const std::vector<std::string>& args, const std::string& dir = {}) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = exec::Run(argv, {.cwd = dir});
  EXPECT_TRUE(r && r->Ok()) << (r ? r->Combined() : r.error().message);
  return r ? r->Combined() : "";
}

// A key and self-signed certificate made by the openssl tool; returns {cert, key} texts.
std::pair<std::string, std::string> MakePair(const testutil::TempDir& d, const std::string& tag,
                                             const std::string& subj, const std::string& sans,
                                             const std::string& keyalg = "ec") {
  std::vector<std::string> args = {"req",
                                   "-x509",
                                   "-nodes",
                                   "-days",
                                   "30",
                                   "-subj",
                                   subj,
                                   "-keyout",
                                   d / (tag + ".key"),
                                   "-out",
                                   d / (tag + ".crt")};
  if (keyalg == "ec") {
    args.insert(args.end(), {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
  } else {
    args.insert(args.end(), {"-newkey", "rsa:2048"});
  }
  if (!sans.empty()) args.insert(args.end(), {"-addext", "subjectAltName=" + sans});
  Openssl(args);
  return {testutil::ReadFile(d / (tag + ".crt")), testutil::ReadFile(d / (tag + ".key"))};
}

// A key and certificate for `subj` issued by the certificate `ca_tag` made before (its
// ".crt" and ".key" in `d`), with the extension line `ext`.
std::pair<std::string, std::string> MakeIssued(const testutil::TempDir& d, const std::string& tag,
                                               const std::string& subj, const std::string& ca_tag,
                                               const std::string& ext) {
  Openssl({"req", "-new", "-nodes", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-subj",
           subj, "-keyout", d / (tag + ".key"), "-out", d / (tag + ".csr")});
  testutil::WriteFile(d / (tag + ".ext"), ext + "\n");
  Openssl({"x509", "-req", "-in", d / (tag + ".csr"), "-CA", d / (ca_tag + ".crt"), "-CAkey",
           d / (ca_tag + ".key"), "-set_serial", "7", "-days", "30", "-extfile", d / (tag + ".ext"),
           "-out", d / (tag + ".crt")});
  return {testutil::ReadFile(d / (tag + ".crt")), testutil::ReadFile(d / (tag + ".key"))};
}

constexpr const char* kCAExt = "basicConstraints=critical,CA:true";

mode_t Mode(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

gid_t Group(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_gid;
}

std::optional<gid_t> HAProxyGroup() {
  if (auto* g = ::getgrnam("haproxy")) return g->gr_gid;
  return std::nullopt;
}

}  // namespace

TEST(Bundle, SelfSignedWildcardNamesModeAndValidity) {
  testutil::TempDir d;
  pki::Manager m(d / "certs");
  auto before = std::chrono::system_clock::now();
  auto path = m.CreateSelfSignedMulti({" *.x.test ", "x.test", "", "*.x.test"}, 3650);
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, d / "certs/*.x.test.pem");
  EXPECT_EQ(Mode(*path), 0640);
  if (auto g = HAProxyGroup()) {
    EXPECT_EQ(Group(*path), *g);
  }

  auto names = pki::CertFileDomains(*path);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"*.x.test", "x.test"}));
  auto exp = pki::ParseExpiry(*path);
  ASSERT_TRUE(exp);
  auto want = before + std::chrono::days(3650);
  EXPECT_LE(std::chrono::abs(*exp - want), std::chrono::seconds(5));

  std::string text = Openssl({"x509", "-in", *path, "-noout", "-text", "-startdate"});
  EXPECT_NE(text.find("ecdsa-with-SHA256"), std::string::npos);
  EXPECT_NE(text.find("DNS:*.x.test, DNS:x.test"), std::string::npos);
  EXPECT_EQ(text.find("Key Usage"), std::string::npos);
  EXPECT_NE(testutil::ReadFile(*path).find("-----BEGIN EC PRIVATE KEY-----"), std::string::npos);
  // The key in the bundle belongs to its certificate.
  EXPECT_TRUE(pki::CheckBundle(testutil::ReadFile(*path)));

  EXPECT_EQ(m.CreateSelfSignedMulti({" ", ""}, 10).error().message, "leerer Domainname");
}

// A name over the 64 characters of a common name still gets its certificate: the common name is
// the first name that fits, or there is none (the alternative names, then critical, carry all).
TEST(Bundle, SelfSignedWhenTheFirstNameIsTooLongForTheCommonName) {
  testutil::TempDir d;
  pki::Manager m(d / "certs");
  const std::string l70 = std::string(60, 'l') + ".long.test";
  const std::string l64 = std::string(54, 'f') + ".long.test";
  const std::string l65 = std::string(55, 'o') + ".long.test";
  struct Case {
    std::vector<std::string> names;
    std::string subject;  // what openssl prints after "subject="
    bool critical;
  } cases[] = {
      {{l70, "s.test"}, "CN = s.test", false},
      {{l65, l64}, "CN = " + l64, false},
      {{l70}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.front().substr(0, 3) + std::to_string(c.names.size()));
    auto path = m.CreateSelfSignedMulti(c.names, 30);
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_TRUE(pki::CheckBundle(testutil::ReadFile(*path)));
    std::string text =
        Openssl({"x509", "-in", *path, "-noout", "-subject", "-ext", "subjectAltName"});
    EXPECT_NE(text.find("subject=" + c.subject + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("DNS:" + textfmt::Join(c.names, ", DNS:")), std::string::npos) << text;
    EXPECT_EQ(text.find("critical") != std::string::npos, c.critical) << text;
  }
}

TEST(Bundle, ReadersFindTheFirstUsableCertificate) {
  testutil::TempDir d;
  auto [c1, k1] = MakePair(d, "a", "/CN=X", "DNS:Y,DNS:X");
  auto [c2, k2] = MakePair(d, "b", "/", "DNS:Y,DNS:Z");
  struct Case {
    std::string name, text;
    std::vector<std::string> want;
  };
  std::string damaged = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  std::vector<Case> cases = {
      {"cn first", c1 + k1, {"X", "Y"}},
      {"no cn", c2, {"Y", "Z"}},
      {"damaged first block", "junk\n" + damaged + c2, {"Y", "Z"}},
  };
  for (const auto& c : cases) {
    std::string p = d / (c.name + ".pem");
    testutil::WriteFile(p, c.text);
    auto names = pki::CertFileDomains(p);
    ASSERT_TRUE(names) << c.name;
    EXPECT_EQ(*names, c.want) << c.name;
    EXPECT_TRUE(pki::ParseExpiry(p)) << c.name;
  }
  std::string only_key = d / "key.pem";
  testutil::WriteFile(only_key, k1);
  EXPECT_EQ(pki::ParseExpiry(only_key).error().message, "no certificate found in " + only_key);
  EXPECT_EQ(pki::CertFileDomains(only_key).error().message, "no certificate found in " + only_key);
  EXPECT_FALSE(pki::ParseExpiry(d / "missing.pem"));
}

TEST(Bundle, ImportCustomChecksThePairAndKeepsTheOldBundle) {
  testutil::TempDir d;
  pki::Manager m(d / "certs");
  auto [cert, key] = MakePair(d, "a", "/CN=a.test", "DNS:a.test");
  auto [rcert, rkey] = MakePair(d, "r", "/CN=a.test", "DNS:a.test", "rsa");
  auto [other, other_key] = MakePair(d, "o", "/CN=o.test", "DNS:o.test");
  std::string pkcs1 = Openssl({"pkey", "-in", d / "r.key", "-traditional"});
  std::string sec1 = Openssl({"ec", "-in", d / "a.key"});
  std::string encrypted =
      Openssl({"pkey", "-in", d / "a.key", "-aes256", "-passout", "pass:secret1"});

  // Valid pairs are stored exactly as they came, trimmed.
  auto path = m.ImportCustom("a.test", "\n\n" + cert + "\n\n", "  \n" + key + "\n\n");
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(testutil::ReadFile(*path), std::string(textfmt::TrimSpace(cert)) + "\n" +
                                           std::string(textfmt::TrimSpace(key)) + "\n");
  EXPECT_EQ(Mode(*path), 0640);
  std::string good = testutil::ReadFile(*path);
  EXPECT_TRUE(m.ImportCustom("b.test", rcert, pkcs1));
  EXPECT_TRUE(m.ImportCustom("c.test", cert, sec1));

  struct Refusal {
    std::string name, cert, key, want;
  };
  std::vector<Refusal> refusals = {
      {"foreign key", cert, other_key, "Zertifikat und privater Schlüssel passen nicht zusammen"},
      {"no pem", "hello", key, "keine Zertifikatsdatei im PEM-Format (BEGIN CERTIFICATE fehlt)"},
      {"broken cert", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----", key,
       "Zertifikat nicht lesbar"},
      {"no key", cert, cert, "kein privater Schlüssel"},
      {"encrypted key", cert, encrypted, "verschlüsselt"},
      {"key swapped in", key, cert, "BEGIN CERTIFICATE fehlt"},
  };
  for (const auto& r : refusals) {
    auto res = m.ImportCustom("a.test", r.cert, r.key);
    ASSERT_FALSE(res) << r.name;
    EXPECT_NE(res.error().message.find(r.want), std::string::npos)
        << r.name << ": " << res.error().message;
    EXPECT_FALSE(m.ImportCustom("new.test", r.cert, r.key)) << r.name;
    EXPECT_FALSE(fs::exists(d / "certs/new.test.pem")) << r.name;
  }
  EXPECT_EQ(testutil::ReadFile(d / "certs/a.test.pem"), good);
}

// Every block of a bundle is read as HAProxy's TLS library reads it; a block HAProxy could not
// load, a chain out of order or not linked, or a key of another certificate is refused.
TEST(Bundle, CheckBundleReadsEveryBlock) {
  testutil::TempDir d;
  auto [root, root_key] = MakePair(d, "root", "/CN=Root", "");
  auto [inter, inter_key] = MakeIssued(d, "inter", "/CN=Inter", "root", kCAExt);
  auto [leaf, key] = MakeIssued(d, "leaf", "/CN=l.test", "inter", "subjectAltName=DNS:l.test");
  auto [other, other_key] = MakePair(d, "o", "/CN=o.test", "DNS:o.test");
  const std::string bad_b64 = "-----BEGIN CERTIFICATE-----\nMII%%%%\n-----END CERTIFICATE-----\n";
  const std::string bad_der = "-----BEGIN CERTIFICATE-----\nAAAAAAAA\n-----END CERTIFICATE-----\n";
  std::string broken_key = key;
  broken_key.insert(broken_key.find('\n') + 1, "!!!!\n");
  std::string unended = inter.substr(0, inter.find("-----END"));
  struct Case {
    std::string name, text, want;  // want "": accepted
    bool haproxy_refuses;          // HAProxy itself cannot load it (2.6 passes over a chain
                                   // block whose Base64 is damaged, not over one that is no
                                   // certificate; both are refused here)
  } cases[] = {
      {"full chain", leaf + inter + root + key, "", false},
      {"chain without root", leaf + inter + key, "", false},
      {"broken second block", leaf + bad_b64 + key, "PEM-Block 2 ist beschädigt", false},
      {"broken key block", leaf + inter + broken_key, "PEM-Block 3 ist beschädigt", true},
      {"block without end", leaf + key + unended, "PEM-Block 3 ist beschädigt", false},
      {"second block no certificate", leaf + bad_der + key, "Zertifikat nicht lesbar: PEM-Block 2",
       true},
      {"chain first", inter + leaf + key, "Reihenfolge falsch", false},
      {"link missing", leaf + root + key, "Zertifikatskette unterbrochen: Zertifikat 2", false},
      {"foreign key", leaf + inter + other_key, "passen nicht zusammen", false},
  };
  for (const auto& c : cases) {
    auto st = pki::CheckBundle(c.text);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_NE(st.error().message.find(c.want), std::string::npos)
          << c.name << ": " << st.error().message;
    }
    if (!c.haproxy_refuses && !c.want.empty()) continue;
    // HAProxy's own verdict on the same file.
    std::string pem = d / "bundle.pem", cfg = d / "haproxy.cfg";
    testutil::WriteFile(pem, c.text);
    testutil::WriteFile(cfg,
                        "defaults\n  mode http\n  timeout client 1s\n  timeout server 1s\n"
                        "  timeout connect 1s\nfrontend f\n  bind 127.0.0.1:1 ssl crt " +
                            pem + "\n");
    auto r = exec::Run({"haproxy", "-c", "-f", cfg});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Ok(), !c.haproxy_refuses) << c.name << ": " << r->Combined();
  }
}

TEST(Bundle, ImportP12LegacyWrongPasswordAndCertificatesOnly) {
  testutil::TempDir d;
  std::string tmp = d / "tmp";
  fs::create_directory(tmp);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  pki::Manager m(d / "certs");
  auto [root, root_key] = MakePair(d, "root", "/CN=Test Root", "");
  auto [ca, ca_key] = MakeIssued(d, "ca", "/CN=Test CA", "root", kCAExt);
  auto [leaf, leaf_key] =
      MakeIssued(d, "leaf", "/CN=p.test", "ca", "subjectAltName=DNS:p.test,DNS:q.test");
  // The chain certificates first in the file and out of order, so the import has to reorder.
  testutil::WriteFile(d / "chain.pem", root + ca + leaf);
  Openssl({"pkcs12", "-export", "-legacy", "-in", d / "chain.pem", "-inkey", d / "leaf.key",
           "-passout", "pass:geheim12", "-out", d / "legacy.p12"});
  Openssl({"pkcs12", "-export", "-nokeys", "-in", d / "leaf.crt", "-passout", "pass:x", "-out",
           d / "nokey.p12"});

  auto path = m.ImportP12("p.test", testutil::ReadFile(d / "legacy.p12"), "geheim12");
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(Mode(*path), 0640);
  auto names = pki::CertFileDomains(*path);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"p.test", "q.test"}));
  std::string bundle = testutil::ReadFile(*path);
  auto blocks = pki::DecodePEM(bundle);
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[3].type, "PRIVATE KEY");
  EXPECT_EQ(pki::EncodePEM(blocks[1]), ca);
  EXPECT_EQ(pki::EncodePEM(blocks[2]), root);
  EXPECT_EQ(bundle.find("Bag Attributes"), std::string::npos);
  EXPECT_TRUE(pki::CheckBundle(bundle));

  auto wrong = m.ImportP12("w.test", testutil::ReadFile(d / "legacy.p12"), "falsch");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message.starts_with("openssl pkcs12: ")) << wrong.error().message;
  EXPECT_GT(wrong.error().message.size(), std::string("openssl pkcs12: ").size());

  auto nokey = m.ImportP12("n.test", testutil::ReadFile(d / "nokey.p12"), "x");
  ASSERT_FALSE(nokey);
  EXPECT_EQ(nokey.error().message, "no private key found in P12");
  EXPECT_FALSE(m.ImportP12("g.test", "garbage", ""));

  EXPECT_FALSE(fs::exists(d / "certs/w.test.pem"));
  EXPECT_FALSE(fs::exists(d / "certs/n.test.pem"));
  EXPECT_TRUE(fs::is_empty(tmp));  // both temporary files gone every time
  ::unsetenv("TMPDIR");
}

TEST(Bundle, SplitAndFileBase) {
  testutil::TempDir d;
  auto [ca, ca_key] = MakePair(d, "ca", "/CN=CA", "");
  auto [leaf, key] = MakePair(d, "leaf", "/CN=s.test", "");
  auto split = pki::SplitPEM("intro\n" + leaf + "between\n" + ca + key);
  ASSERT_EQ(split.certs.size(), 2u);
  EXPECT_EQ(split.certs[0], leaf);
  EXPECT_EQ(split.certs[1], ca);
  EXPECT_EQ(split.key, key);
  EXPECT_TRUE(pki::SplitPEM(key).certs.empty());

  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{{"*.example.org", "_.example.org"},
                                         {"münchen.example", "m_nchen.example"},
                                         {"a b/c\\d", "a_b_c_d"},
                                         {"x\xff\xfey", "x__y"},
                                         {"", "certificate"},
                                         {"ok-1_2.pem", "ok-1_2.pem"}}) {
    EXPECT_EQ(pki::SafeFileBase(c.in), c.want) << c.in;
  }
}

// Which host names a certificate's names cover: equal in any letter case, a wildcard exactly
// one label more.
TEST(Bundle, NamesCoverHostNames) {
  const std::vector<std::string> names = {"Up.test", "*.w.test"};
  struct Case {
    std::string host;
    bool covered;
  } cases[] = {{"up.test", true},  {"UP.TEST", true},    {"a.w.test", true},
               {"*.w.test", true}, {"w.test", false},    {"x.a.w.test", false},
               {".w.test", false}, {"*.up.test", false}, {"other.test", false}};
  for (const auto& c : cases) EXPECT_EQ(pki::NamesCover(names, c.host), c.covered) << c.host;
  EXPECT_FALSE(pki::NamesCover({}, "up.test"));
}

// Every writer stages its bundle beside the place and passes the gate: a refusal leaves the
// old bundle and no staged file; a self-signed certificate replaces one a CA issued only when
// asked, keeping the old one as a copy.
TEST(Bundle, WritersPassTheGateAndKeepCAIssuedBundles) {
  testutil::TempDir d;
  pki::Manager m(d / "certs");
  auto [ca, ca_key] = MakePair(d, "ca", "/CN=Test CA", "");
  auto [issued, issued_key] = MakeIssued(d, "i", "/CN=i.test", "ca", "subjectAltName=DNS:i.test");
  auto path = m.ImportCustom("i.test", issued, issued_key);
  ASSERT_TRUE(path) << path.error().message;
  const std::string before = testutil::ReadFile(*path);
  auto names = pki::BundleDomains(before);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"i.test"});
  EXPECT_FALSE(pki::BundleDomains("no pem"));

  std::vector<std::string> staged;
  pki::SetBundleGate(
      [&](const std::string& s, const std::string& p, const std::function<Status()>&) -> Status {
        staged.push_back(s);
        EXPECT_EQ(p, *path);
        EXPECT_EQ(fs::path(s).parent_path(), fs::path(p).parent_path());
        EXPECT_TRUE(pki::CheckBundle(testutil::ReadFile(s)));
        return Err("refused");
      });
  auto [own, own_key] = MakePair(d, "own", "/CN=i.test", "DNS:i.test");
  EXPECT_EQ(m.ImportCustom("i.test", own, own_key).error().message, "refused");
  EXPECT_EQ(m.CreateSelfSignedMulti({"i.test"}, 5, {}, true).error().message, "refused");
  pki::SetBundleGate(nullptr);
  EXPECT_EQ(staged.size(), 2u);
  for (const auto& s : staged) EXPECT_FALSE(fs::exists(s)) << s;
  EXPECT_EQ(testutil::ReadFile(*path), before);

  auto refused = m.CreateSelfSignedMulti({"i.test"}, 5);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(pki::kErrCAIssued)) << refused.error().message;
  EXPECT_EQ(testutil::ReadFile(*path), before);
  int copies = 0;
  for (const auto& e : fs::directory_iterator(d / "certs")) {
    std::string f = e.path().filename().string();
    if (f.starts_with("i.test.pem.pre-selfsigned-")) {
      ++copies;
      EXPECT_EQ(testutil::ReadFile(e.path()), before);
    }
  }
  EXPECT_EQ(copies, 1);  // the copy made before the refused write stays

  ASSERT_TRUE(m.CreateSelfSignedMulti({"i.test"}, 5, {}, true));
  EXPECT_TRUE(*pki::SelfIssued(*path));
  // Self-signed over self-signed needs no confirmation and keeps no copy: every copy holds
  // the CA's bundle.
  ASSERT_TRUE(m.CreateSelfSignedMulti({"i.test"}, 5));
  for (const auto& e : fs::directory_iterator(d / "certs")) {
    if (e.path().filename().string().starts_with("i.test.pem.pre-selfsigned-")) {
      EXPECT_EQ(testutil::ReadFile(e.path()), before) << e.path();
    }
  }
}

// Every confirmed replacement of a CA-issued bundle keeps a copy with its private key; only the
// newest three stay, the copy of this replacement among them.
TEST(Bundle, OnlyTheNewestThreeCAIssuedCopiesStay) {
  testutil::TempDir d;
  pki::Manager m(d / "certs");
  MakePair(d, "ca", "/CN=Test CA", "");
  auto [issued, issued_key] = MakeIssued(d, "i", "/CN=i.test", "ca", "subjectAltName=DNS:i.test");
  clock::FakeClock fake(std::chrono::system_clock::now());
  clock::ScopedClock installed(fake);
  auto copies = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d / "certs")) {
      std::string f = e.path().filename().string();
      if (f.starts_with("i.test.pem.pre-selfsigned-")) out.push_back(f);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::string> made;
  for (int round = 0; round < 5; ++round) {
    fake.Set(fake.Now() + std::chrono::hours(1));
    auto path = m.ImportCustom("i.test", issued, issued_key);
    ASSERT_TRUE(path) << path.error().message;
    ASSERT_TRUE(m.CreateSelfSignedMulti({"i.test"}, 5, {}, true));
    made.push_back(fs::path(pki::CAIssuedCopyPath(*path, fake.Now())).filename().string());
    // A copy beside another bundle is not this bundle's.
    if (round == 0) {
      std::ofstream(d / "certs/other.test.pem.pre-selfsigned-20000101T000000Z.bak") << "x";
    }
  }
  EXPECT_EQ(copies(), std::vector<std::string>(made.end() - 3, made.end()));
  EXPECT_TRUE(fs::exists(d / "certs/other.test.pem.pre-selfsigned-20000101T000000Z.bak"));
}
