// Session tokens, cookies, TOTP, QR code and bcrypt.
#include <gtest/gtest.h>

#include <regex>

#include "auth/auth.h"
#include "clock/clock.h"

namespace dodive::auth {
namespace {

// RFC 6238 test secret "12345678901234567890" in Base32.
constexpr const char* kSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// Turns Unix seconds into a clock value, so the window tests never depend on the time of the run.
clock::TimePoint At(int64_t unix) {
  return clock::TimePoint(std::chrono::seconds(unix));
}

TEST(Tokens, HexTokensAndCookieAttributes) {
  auto a = GenerateToken();
  auto b = GenerateToken();
  ASSERT_TRUE(a && b);
  // 64 hex digits stand for 32 bytes.
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{64}")));
  EXPECT_NE(*a, *b);
  EXPECT_EQ(SessionCookie("tok", false),
            "zerv_session=tok; Path=/; Max-Age=86400; HttpOnly; SameSite=Strict");
  EXPECT_EQ(SessionCookie("tok", true),
            "zerv_session=tok; Path=/; Max-Age=86400; HttpOnly; Secure; SameSite=Strict");
  // Max-Age=0 makes the browser drop the cookie. The other attributes match those of the cookie
  // that was set.
  EXPECT_EQ(ClearedSessionCookie(true),
            "zerv_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
}

TEST(TOTP, RFCVectors) {
  // The RFC's 8-digit values, last six digits.
  EXPECT_EQ(*TOTPCode(kSecret, 59 / 30), "287082");
  // The counter is whole 30-second steps: 1111111109 / 30 gives 37037036. Codes are strings, so
  // the leading zero has to survive.
  EXPECT_EQ(*TOTPCode(kSecret, 1111111109 / 30), "081804");
  EXPECT_EQ(*TOTPCode(kSecret, 1234567890 / 30), "005924");
  // Lower case, surrounding blanks and missing padding are tolerated.
  EXPECT_EQ(*TOTPCode(" gezdgnbvgy3tqojqgezdgnbvgy3tqojq ", 59 / 30), "287082");
  EXPECT_FALSE(TOTPCode("not base32!", 1));
  // Blanks are tolerated around the secret but not inside it.
  EXPECT_FALSE(TOTPCode("GEZD GNBV", 1));
}

TEST(TOTP, StepsWindowAndReplayGuard) {
  int64_t t = 1234567890;
  // 1234567890 / 30 is exactly 41152263, so t is the first second of its step.
  int64_t step = t / 30;
  std::string now = *TOTPCode(kSecret, step);
  std::string next = *TOTPCode(kSecret, step + 1);
  std::string prev = *TOTPCode(kSecret, step - 1);
  std::string old = *TOTPCode(kSecret, step - 2);

  // The third argument is the last accepted step, 0 for none. The returned step is what a caller
  // passes next time to refuse a replay.
  auto r = ValidateTOTPStepAt(kSecret, now, 0, At(t));
  EXPECT_TRUE(r.first);
  EXPECT_EQ(r.second, step);
  // The same code again is refused once its step was accepted.
  EXPECT_FALSE(ValidateTOTPStepAt(kSecret, now, step, At(t)).first);
  EXPECT_TRUE(ValidateTOTPStepAt(kSecret, prev, 0, At(t)).first);
  // The window reaches one step back, not two.
  EXPECT_FALSE(ValidateTOTPStepAt(kSecret, old, 0, At(t)).first);
  // After the next step's code was accepted, the current one no longer counts.
  auto n = ValidateTOTPStepAt(kSecret, next, 0, At(t));
  EXPECT_TRUE(n.first);
  EXPECT_EQ(n.second, step + 1);
  EXPECT_FALSE(ValidateTOTPStepAt(kSecret, now, n.second, At(t)).first);

  // Unlike the secret, the typed code is not trimmed, and five or seven digits are refused as
  // well.
  for (std::string bad : {" " + now, now + " ", now.substr(1), now + "0", std::string("")}) {
    EXPECT_FALSE(ValidateTOTPStepAt(kSecret, bad, 0, At(t)).first) << "'" << bad << "'";
  }
  EXPECT_EQ(ValidateTOTPStepAt("", now, 0, At(t)), std::make_pair(false, int64_t{0}));
  EXPECT_FALSE(ValidateTOTPStepAt("!!!", now, 0, At(t)).first);
}

TEST(TOTP, KeyURIAndQRCode) {
  auto k = GenerateTOTPKey("DODI-VE", "anna maria");
  ASSERT_TRUE(k);
  // 32 Base32 characters of 5 bits each make a 160-bit secret.
  EXPECT_EQ(k->secret.size(), 32u);
  EXPECT_TRUE(std::regex_match(k->secret, std::regex("[A-Z2-7]{32}")));
  EXPECT_EQ(k->url,
            "otpauth://totp/"
            "DODI-VE:anna%20maria?algorithm=SHA1&digits=6&issuer=DODI-VE&period=30&secret=" +
                k->secret);
  auto png = QRCodePNG(k->url);
  ASSERT_TRUE(png);
  // The header reads below reach byte 23, so a shorter image must stop the test here.
  ASSERT_GT(png->size(), 24u);
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  auto be32 = [&](size_t off) {
    // Going through unsigned char keeps bytes of 0x80 and above from being sign-extended into the
    // upper bits.
    auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>((*png)[i])); };
    return (u(off) << 24) | (u(off + 1) << 16) | (u(off + 2) << 8) | u(off + 3);
  };
  EXPECT_EQ(be32(16), 256u);  // IHDR width
  EXPECT_EQ(be32(20), 256u);  // IHDR height
  auto b64 = QRCodeBase64(*k);
  ASSERT_TRUE(b64);
  EXPECT_EQ(b64->size() % 4, 0u);
  EXPECT_TRUE(b64->starts_with("iVBORw0KGgo"));
}

TEST(Passwords, BcryptCost10AndVariants) {
  auto h = HashPassword("correct horse");
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->starts_with("$2b$10$"));
  // 7 characters of prefix and cost, 22 of salt and 31 of hash make 60.
  EXPECT_EQ(h->size(), 60u);
  EXPECT_TRUE(CheckPassword(*h, "correct horse"));
  EXPECT_FALSE(CheckPassword(*h, "correct horsf"));
  for (const char* prefix : {"$2a$", "$2y$"}) {
    // Dropping the first four characters, "$2b$", keeps cost, salt and hash, so only the variant
    // marker changes.
    std::string v = prefix + h->substr(4);
    EXPECT_TRUE(CheckPassword(v, "correct horse")) << prefix;
  }
  EXPECT_FALSE(CheckPassword("$1$abc$def", "x"));
  EXPECT_FALSE(CheckPassword("", ""));
  // Bcrypt uses at most 72 bytes. A longer password is refused, since cutting it would let
  // different passwords match.
  EXPECT_FALSE(HashPassword(std::string(73, 'a')));
  // The dummy has the same cost as a real hash, so checking against it takes about as long.
  EXPECT_TRUE(DummyHash().starts_with("$2b$10$"));
  EXPECT_FALSE(CheckPassword(DummyHash(), "anything"));
}

}  // namespace
}  // namespace dodive::auth
