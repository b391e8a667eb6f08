#include "pki/pfx.h"

#include <gtest/gtest.h>

#include "deviceca/ca.h"
#include "exec/exec.h"
#include "testutil/testutil.h"

namespace dodive::pki {
namespace {

TEST(ExportPFX, ReadsBackInOpenSSLWithTheLegacyAlgorithms) {
  testutil::TempDir tmp;
  auto ca = deviceca::Ensure(tmp / "ca");
  ASSERT_TRUE(ca);
  auto id = ca->Issue("Erika Laptop", 30);
  ASSERT_TRUE(id);
  // Key, CA and leaf in an unusual order: the leaf is found by its key.
  std::string bundle = id->KeyPEM + ca->CertPEM() + id->CertPEM;
  auto pfx = ExportPFX(bundle, "Secret-Pw");
  ASSERT_TRUE(pfx) << pfx.error().message;
  testutil::WriteFile(tmp / "d.p12", *pfx);

  auto info = exec::Run(
      {"openssl", "pkcs12", "-info", "-in", tmp / "d.p12", "-passin", "pass:Secret-Pw", "-nodes"});
  ASSERT_TRUE(info);
  ASSERT_EQ(info->exit_code, 0) << info->Combined();
  std::string all = info->Combined();
  for (std::string want : {"MAC: sha1, Iteration 2048",
                           "Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048",
                           "PKCS7 Encrypted data: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048",
                           "subject=O = DODI-VE, CN = Erika Laptop",
                           "subject=O = DODI-VE, CN = DODI-VE Device CA", "BEGIN PRIVATE KEY"}) {
    EXPECT_NE(all.find(want), std::string::npos) << want << "\n" << all;
  }
  auto wrong = exec::Run(
      {"openssl", "pkcs12", "-info", "-in", tmp / "d.p12", "-passin", "pass:wrong", "-nodes"});
  ASSERT_TRUE(wrong);
  EXPECT_NE(wrong->exit_code, 0);
}

TEST(ExportPFX, RefusesBundlesWithoutAMatchingPair) {
  testutil::TempDir tmp;
  auto ca = deviceca::Ensure(tmp / "ca");
  ASSERT_TRUE(ca);
  auto a = ca->Issue("a", 1), b = ca->Issue("b", 1);
  ASSERT_TRUE(a && b);
  struct Case {
    std::string bundle, msg;
  } cases[] = {{a->CertPEM, "openssl: kein privater Schlüssel im Bündel"},
               {a->CertPEM + b->KeyPEM, "openssl: kein Zertifikat zum Schlüssel im Bündel"},
               {"", "openssl: kein privater Schlüssel im Bündel"}};
  for (const auto& c : cases) {
    auto r = ExportPFX(c.bundle, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.msg);
  }
}

}  // namespace
}  // namespace dodive::pki
