#include "tlscert/tlscert.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "clock/clock.h"
#include "log/log.h"
#include "testutil/testutil.h"

using namespace dodive;
using namespace std::chrono_literals;

namespace {

X509* LoadCert(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return nullptr;
  X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return c;
}

std::vector<std::string> SANs(X509* c) {
  std::vector<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(c, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      out.push_back(
          "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName))));
    } else if (n->type == GEN_IPADD && n->d.iPAddress->length == 4) {
      const unsigned char* b = ASN1_STRING_get0_data(n->d.iPAddress);
      out.push_back(fmt::format("IP:{}.{}.{}.{}", b[0], b[1], b[2], b[3]));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

mode_t Mode(const std::string& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// A certificate ending `valid` from now, self-signed, with the given organisation.
void WriteCert(const std::string& path, std::chrono::seconds valid, const char* org) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* c = X509_new();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), 7);
  X509_NAME* n = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(n, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(org), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("x"),
                             -1, -1, 0);
  X509_set_issuer_name(c, n);
  time_t now = std::chrono::system_clock::to_time_t(clock::Now());
  X509_time_adj_ex(X509_getm_notBefore(c), 0, -60, &now);
  X509_time_adj_ex(X509_getm_notAfter(c), 0, static_cast<long>(valid.count()), &now);
  X509_set_pubkey(c, key);
  X509_sign(c, key, EVP_sha256());
  FILE* f = std::fopen(path.c_str(), "w");
  PEM_write_X509(f, c);
  std::fclose(f);
  X509_free(c);
  EVP_PKEY_free(key);
}

}  // namespace

TEST(TLSCert, MissingFileGetsNewPairKeyFirstWithPrivateKeyMode) {
  testutil::TempDir dir;
  std::string cert = dir / "cert.pem", key = dir / "key.pem";
  log::Capture cap;
  ASSERT_TRUE(tlscert::EnsureTLSCert(cert, key));
  EXPECT_TRUE(
      cap.Contains("TLS cert not found (" + cert + "), generating self-signed certificate..."));
  EXPECT_TRUE(cap.Contains("Self-signed TLS certificate generated: " + cert));
  EXPECT_EQ(Mode(key), 0600u);
  EXPECT_NE(testutil::ReadFile(key).find("-----BEGIN EC PRIVATE KEY-----"), std::string::npos);
  X509* c = LoadCert(cert);
  ASSERT_NE(c, nullptr);
  auto host = tlscert::ReadHostInfo();
  auto sans = SANs(c);
  ASSERT_GE(sans.size(), 3u);
  EXPECT_EQ(sans[0], "DNS:" + (host.hostname.empty() ? std::string("dodi-ve") : host.hostname));
  EXPECT_EQ(sans[1], "DNS:localhost");
  EXPECT_EQ(sans[2], "IP:127.0.0.1");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(c), X509_get_issuer_name(c)), 0);
  EXPECT_EQ(X509_get_extended_key_usage(c), static_cast<uint32_t>(XKU_SSL_SERVER));
  // Valid already for a client whose clock lags, and the whole span within the 825 days that
  // clients accept for a server certificate.
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(c), X509_get0_notAfter(c)), 1);
  EXPECT_EQ(days * 86400 + secs, 825 * 86400);
  std::time_t t = std::chrono::system_clock::to_time_t(clock::Now());
  EXPECT_LE(X509_cmp_time(X509_get0_notBefore(c), &t), 0);
  // The key matches the certificate.
  FILE* kf = std::fopen(key.c_str(), "r");
  EVP_PKEY* k = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
  std::fclose(kf);
  EXPECT_EQ(X509_check_private_key(c, k), 1);
  EVP_PKEY_free(k);
  X509_free(c);
  for (const auto& e : std::filesystem::directory_iterator(dir.str())) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();  // none left
  }

  // A second check keeps the fresh certificate.
  std::string before = testutil::ReadFile(cert);
  log::Capture cap2;
  ASSERT_TRUE(tlscert::EnsureTLSCert(cert, key));
  EXPECT_TRUE(cap2.Contains("TLS cert valid for 824 more days")) << cap2.Text();
  EXPECT_EQ(testutil::ReadFile(cert), before);
}

TEST(TLSCert, RenewsOursNearTheEndButKeepsForeignCertificates) {
  struct Case {
    std::chrono::seconds left;
    const char* org;
    bool replaced;
    std::string line;
  } cases[] = {
      {std::chrono::hours(30 * 24 - 1), "DODI-VE", true,
       "TLS cert expires in 29 days, renewing..."},
      {std::chrono::hours(30 * 24) + 60s, "DODI-VE", false, "TLS cert valid for 30 more days"},
      {std::chrono::hours(-48), "DODI-VE", true, "TLS cert expires in -2 days, renewing..."},
      {std::chrono::hours(5 * 24), "Example CA", false, "was not issued by this system"},
      // The operator's own certificate stays even when it has run out.
      {std::chrono::hours(-48), "Example CA", false, "was not issued by this system"},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    std::string cert = dir / "cert.pem", key = dir / "key.pem";
    const auto written = clock::Now();
    WriteCert(cert, c.left, c.org);
    testutil::WriteFile(key, "old key");
    std::string before = testutil::ReadFile(cert);
    log::Capture cap;
    ASSERT_TRUE(tlscert::EnsureTLSCert(cert, key));
    EXPECT_TRUE(cap.Contains(c.line)) << cap.Text();
    EXPECT_EQ(testutil::ReadFile(cert) != before, c.replaced) << c.line;
    EXPECT_EQ(testutil::ReadFile(key) != "old key", c.replaced) << c.line;
    // Only the operator's own certificate has an end the health report watches.
    auto end = tlscert::OperatorCertExpiry(cert);
    ASSERT_EQ(end.has_value(), std::string_view(c.org) != "DODI-VE") << c.line;
    if (end) {
      auto off = *end - (written + c.left);
      EXPECT_LT(std::chrono::abs(off), std::chrono::seconds(5)) << c.line;
    }
  }
  EXPECT_FALSE(tlscert::OperatorCertExpiry("/nonexistent/cert.pem"));
}

TEST(TLSCert, UnparseableFileIsKeptAsideAndMissingDirectoryFails) {
  testutil::TempDir dir;
  std::string cert = dir / "cert.pem", key = dir / "key.pem";
  testutil::WriteFile(cert, "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n");
  log::Capture cap;
  ASSERT_TRUE(tlscert::EnsureTLSCert(cert, key));
  EXPECT_TRUE(cap.Contains("TLS cert parse error:")) << cap.Text();
  EXPECT_NE(testutil::ReadFile(cert + ".bak").find("EC PRIVATE KEY"), std::string::npos);
  X509* regenerated = LoadCert(cert);
  EXPECT_NE(regenerated, nullptr);
  X509_free(regenerated);

  testutil::WriteFile(cert, "no pem here");
  log::Capture cap2;
  ASSERT_TRUE(tlscert::EnsureTLSCert(cert, key));
  EXPECT_TRUE(cap2.Contains("TLS cert invalid PEM, regenerating..."));

  auto st = tlscert::EnsureTLSCert(dir / "missing/cert.pem", dir / "missing/key.pem");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message.rfind("write key: ", 0), 0u) << st.error().message;
}
