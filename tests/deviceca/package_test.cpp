/*
 * Checks the hand-over of a device certificate: BuildPackage() wraps it for the platform, stores
 * the result under a random token and returns the token with the password. The test then claims
 * the payload from the database by that token and opens it as the device would. The parsing of the
 * lifetime setting and the form of the token are tested on their own first.
 */
#include "deviceca/package.h"

#include <gtest/gtest.h>

#include <regex>

#include "exec/exec.h"
#include "store/settings.h"
#include "testutil/testutil.h"

namespace dodive::deviceca {
namespace {

// Empty, zero, negative and partly numeric values fall back to 72 hours; "12x" is not read as 12.
// Surrounding blanks are ignored, and 1000 is capped at 720.
TEST(Package, ValidityAndTokenForms) {
  struct Case {
    std::string v;
    int hours;
  } cases[] = {{"", 72},    {"0", 72},    {"-5", 72},   {"abc", 72},
               {"12x", 72}, {" 24 ", 24}, {"720", 720}, {"1000", 720}};
  for (const auto& c : cases) EXPECT_EQ(EnrollHoursValue(c.v), c.hours) << c.v;
  for (int i = 0; i < 50; ++i) {
    auto t = RandToken();
    ASSERT_TRUE(t);
    // 43 characters of the URL-safe alphabet are the length of 32 bytes in base64 without padding,
    // so the token fits into a link unescaped.
    EXPECT_TRUE(std::regex_match(*t, std::regex("[A-Za-z0-9_-]{43}"))) << *t;
  }
}

TEST(Package, PKCS12OrProfileStoredBehindTheToken) {
  testutil::TempDir tmp;
  auto db = store::DB::Open(tmp / "d.db");
  ASSERT_TRUE(db) << db.error().message;
  auto ca = Ensure(tmp / "ca");
  ASSERT_TRUE(ca);
  // A value other than the fallback of 72, so the expiry check below shows that the setting is
  // really read.
  ASSERT_TRUE(store::SetSetting(**db, "enrollment_ttl_hours", "5"));
  for (std::string platform : {"windows", "ios"}) {
    SCOPED_TRACE(platform);
    auto id = ca->Issue("Erika " + platform, 30);
    ASSERT_TRUE(id);
    store::DeviceCert d;
    d.Label = "Erika " + platform;
    d.Platform = platform;
    d.Serial = id->Serial;
    d.Fingerprint = id->Fingerprint;
    d.CertPEM = id->CertPEM;
    d.NotAfter = id->NotAfter;
    ASSERT_TRUE(store::CreateDeviceCert(**db, d));
    auto before = clock::Now();
    auto pkg = BuildPackage(**db, d, *id, "https://nowhere.example", false, "");
    ASSERT_TRUE(pkg) << pkg.error().message;
    EXPECT_EQ(pkg->Password.size(), 16u);
    EXPECT_EQ(pkg->Kind, platform == "ios" ? "mobileconfig" : "p12");
    // Five hours are 18000 seconds; five seconds either way cover the time the packaging takes.
    EXPECT_NEAR(std::chrono::duration<double>(pkg->ExpiresAt - before).count(), 5 * 3600, 5);
    auto claimed = store::ClaimDeviceEnrollment(**db, pkg->Token);
    ASSERT_TRUE(claimed && *claimed);
    std::string payload((*claimed)->Payload.begin(), (*claimed)->Payload.end());
    if (platform == "windows") {
      testutil::WriteFile(tmp / "d.p12", payload);
      // Opening the file with the returned password shows that the two belong together. With keys
      // and CA certificates left out, the name found is the device's own.
      auto r = exec::Run({"openssl", "pkcs12", "-in", tmp / "d.p12", "-passin",
                          "pass:" + pkg->Password, "-nokeys", "-clcerts"});
      ASSERT_TRUE(r);
      EXPECT_EQ(r->exit_code, 0) << r->Combined();
      EXPECT_NE(r->out.find("CN = Erika windows"), std::string::npos);
    } else {
      // No bundle for the link's host: the profile goes out unsigned.
      EXPECT_TRUE(payload.starts_with("<?xml")) << payload.substr(0, 20);
      // The profile carries the password of its embedded PKCS#12 itself.
      EXPECT_NE(payload.find("<string>" + pkg->Password + "</string>"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace dodive::deviceca
