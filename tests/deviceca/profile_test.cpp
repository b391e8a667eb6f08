/*
 * Checks the Apple configuration profiles and the small rules for showing a device's state.
 * Input() supplies the device data, BuildMobileConfig() turns it into a property list, and
 * Python's plistlib reads that back, so the result is judged by an independent parser and not only
 * by text search. Signing is checked the same way with openssl. The status tests at the end need
 * no profile: they pin the limits for days left, unlimited validity, short serials and the
 * preference setting.
 */
#include "deviceca/profile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "deviceca/ca.h"
#include "deviceca/status.h"
#include "exec/exec.h"
#include "paths/paths.h"
#include "testutil/testutil.h"

namespace dodive::deviceca {
namespace {

using namespace std::chrono_literals;

// Parses a profile with Python's plistlib and prints what the tests compare.
exec::Output ReadPlist(const std::string& path) {
  // Output format the tests rely on: display name, description, then one line of five fields
  // joined by '|' for each payload. Missing keys become empty fields, so the positions stay fixed.
  // A PKCS#12 payload is followed by an extra line starting with "pkcs12 ".
  static const char* kScript = R"(
import plistlib, sys
p = plistlib.load(open(sys.argv[1], 'rb'))
print(p['PayloadDisplayName'])
print(p['PayloadDescription'])
for c in p['PayloadContent']:
    print('|'.join([c['PayloadType'], c['PayloadIdentifier'], c['PayloadUUID'], c.get('UserName', ''), c.get('PayloadCertificateUUID', '')]))
    if c['PayloadType'] == 'com.apple.security.pkcs12':
        print('pkcs12', c['Password'], c['PayloadContent'].hex(), c['PayloadDisplayName'], c['PayloadCertificateFileName'])
)";
  auto r = exec::Run({"/usr/bin/python3", "-c", kScript, path});
  EXPECT_TRUE(r);
  return r ? *r : exec::Output{};
}

// Values chosen to be awkward: the password holds the five characters XML escapes, and the id 42
// has to reappear in the payload identifiers.
ProfileInput Input(std::string label, std::string platform) {
  ProfileInput in;
  in.DeviceID = 42;
  in.Label = std::move(label);
  in.Platform = std::move(platform);
  // The explicit length is needed because the third byte is zero: without it the string would end
  // after two bytes. These are not a real PKCS#12 file; the bytes just have to come back
  // unchanged.
  in.PKCS12 = std::string("\x30\x82\x00\x01\xff", 5);
  in.Password = "Pw<&>'\"";
  return in;
}

// The rows fix three choices. iOS gets an eas account, macOS an ews one. The user name is the
// trimmed UPN if there is one, else the trimmed User, else the address. A blank address means no
// account at all, even with a host given, and the description changes with it.
TEST(MobileConfig, PayloadsByPlatformAndAccount) {
  testutil::TempDir tmp;
  struct Case {
    std::string name;
    std::string platform;
    MailAccount mail;
    std::vector<std::string> types;
    std::string user;
    std::string description;
  } cases[] = {
      {"ios bare",
       "ios",
       {},
       {"com.apple.security.pkcs12"},
       "",
       "Gerätezertifikat für den Zugang von unterwegs"},
      {"ios eas",
       "ios",
       {.Host = "mail.example.org", .Address = "erika@example.org"},
       {"com.apple.security.pkcs12", "com.apple.eas.account"},
       "erika@example.org",
       "Gerätezertifikat und Exchange-Konto für erika@example.org"},
      {"macos pref",
       "macos",
       {.Host = "mail.example.org",
        .Address = "erika@example.org",
        .User = "erika",
        .UPN = " erika@corp.example ",
        .IdentityPref = true},
       {"com.apple.security.pkcs12", "com.apple.ews.account",
        "com.apple.security.identitypreference"},
       "erika@corp.example",
       "Gerätezertifikat und Exchange-Konto für erika@example.org"},
      {"macos no pref",
       "macos",
       {.Host = "mail.example.org", .Address = "erika@example.org", .User = " erika "},
       {"com.apple.security.pkcs12", "com.apple.ews.account"},
       "erika",
       "Gerätezertifikat und Exchange-Konto für erika@example.org"},
      {"incomplete",
       "ios",
       {.Host = "mail.example.org", .Address = "  "},
       {"com.apple.security.pkcs12"},
       "",
       "Gerätezertifikat für den Zugang von unterwegs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = Input("Erika iPhone", c.platform);
    in.Mail = c.mail;
    auto p = BuildMobileConfig(in);
    ASSERT_TRUE(p);
    testutil::WriteFile(tmp / "p.mobileconfig", *p);
    auto out = ReadPlist(tmp / "p.mobileconfig");
    ASSERT_EQ(out.exit_code, 0) << out.err;
    std::istringstream lines(out.out);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "Erika iPhone");
    std::getline(lines, line);
    EXPECT_EQ(line, c.description);
    std::vector<std::string> types;
    std::string identity_uuid;
    while (std::getline(lines, line)) {
      // The trailing space tells this extra line from a payload line, which starts with its full
      // type name. It must be skipped before the split, as it has no '|' fields.
      if (line.starts_with("pkcs12 ")) {
        // The blank in the label becomes an underscore in the file name but stays in the display
        // name.
        EXPECT_EQ(line, "pkcs12 Pw<&>'\" 30820001ff Erika iPhone – Identität Erika_iPhone.p12");
        continue;
      }
      std::istringstream f(line);
      std::string type, ident, uuid, user, cert;
      std::getline(f, type, '|');
      std::getline(f, ident, '|');
      std::getline(f, uuid, '|');
      std::getline(f, user, '|');
      std::getline(f, cert, '|');
      types.push_back(type);
      EXPECT_TRUE(ident.starts_with("de.drevik.dodive.device.42.")) << ident;
      EXPECT_TRUE(std::regex_match(uuid, std::regex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}")));
      // Remembered for the payloads that point at the identity. This works because the PKCS#12
      // payload comes first, which the comparison of types below also requires.
      if (type == "com.apple.security.pkcs12") identity_uuid = uuid;
      if (type == "com.apple.eas.account" || type == "com.apple.ews.account") {
        EXPECT_EQ(user, c.user);
      }
      // These payloads refer to the certificate by the UUID of its payload, which is new in each
      // build, so it is compared with the one just read and not with a constant. The ews account
      // is left out of this comparison.
      if (type == "com.apple.eas.account" || type == "com.apple.security.identitypreference") {
        EXPECT_EQ(cert, identity_uuid);
      }
    }
    // Compares order as well as content.
    EXPECT_EQ(types, c.types);
  }
}

TEST(MobileConfig, HostileLabelStillParses) {
  testutil::TempDir tmp;
  // XML specials, a control character, U+FFFE and a byte that is no UTF-8.
  auto in = Input(std::string("A&B <C> 'D' \x01\tE\xEF\xBF\xBE\xff F"), "ios");
  auto p = BuildMobileConfig(in);
  ASSERT_TRUE(p);
  // The control character disappears while the tab stays, as XML 1.0 allows it. Of U+FFFE and the
  // stray byte a single U+FFFD is left.
  EXPECT_NE(p->find("<string>A&amp;B &lt;C&gt; &apos;D&apos; \tE\xEF\xBF\xBD F</string>"),
            std::string::npos);
  testutil::WriteFile(tmp / "p.mobileconfig", *p);
  auto out = ReadPlist(tmp / "p.mobileconfig");
  ASSERT_EQ(out.exit_code, 0) << out.err;
  // The parser undoes the escaping, so the label comes back with its plain special characters.
  EXPECT_TRUE(out.out.starts_with("A&B <C> 'D' \tE\xEF\xBF\xBD F\n")) << out.out;

  // A label of blanks counts as missing and the word "Gerät" takes its place.
  auto blank = BuildMobileConfig(Input("   ", "ios"));
  ASSERT_TRUE(blank);
  EXPECT_NE(blank->find("<string>Gerät – Identität</string>"), std::string::npos);
}

TEST(MobileConfig, StableUUIDsRepeatRandomOnesDoNot) {
  auto in = Input("Mac", "macos");
  in.Mail = {.Host = "mail.example.org", .Address = "e@example.org", .IdentityPref = true};
  // Two builds from the same input: the UUIDs derived from an identifier must be in both, yet the
  // documents differ because others are drawn at random.
  auto a = BuildMobileConfig(in), b = BuildMobileConfig(in);
  ASSERT_TRUE(a && b);
  std::string ews = StableProfileUUID("de.drevik.dodive.device.42.ews");
  std::string pref = StableProfileUUID("de.drevik.dodive.device.42.identitypreference");
  for (const auto* p : {&*a, &*b}) {
    EXPECT_NE(p->find(ews), std::string::npos);
    EXPECT_NE(p->find(pref), std::string::npos);
  }
  // Index 14 is the first digit of the third group, after 8 + 1 + 4 + 1 characters. It holds the
  // UUID version: 5 for one derived from a name, 4 for a random one.
  EXPECT_EQ(ews[14], '5');
  EXPECT_NE(*a, *b);
  auto u = NewProfileUUID();
  ASSERT_TRUE(u);
  EXPECT_EQ((*u)[14], '4');
  // Index 19 starts the fourth group. Its two top bits are fixed to 10, which leaves 8, 9, A or B.
  EXPECT_NE(std::string("89AB").find((*u)[19]), std::string::npos);
}

TEST(MobileConfig, SignedWithTheHostBundle) {
  testutil::TempDir tmp;
  auto p = paths::Paths::UnderRoot(tmp.str());
  // ProfileSignerFor() gets only the link and finds the certificate folder through these
  // process-wide paths, so they are set before it runs and reset at the end.
  paths::Set(p);
  std::filesystem::create_directories(p.haproxy_certs_dir);
  std::string bundle = p.haproxy_certs_dir + "/vpn.example.org.pem";
  auto gen = exec::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=vpn.example.org",
                        "-days", "2", "-keyout", tmp / "k.pem", "-out", tmp / "c.pem"});
  ASSERT_TRUE(gen && gen->Ok()) << (gen ? gen->Combined() : "");
  // Key first, then the certificate: the signer is found by its key, not by position.
  testutil::WriteFile(bundle,
                      testutil::ReadFile(tmp / "k.pem") + testutil::ReadFile(tmp / "c.pem"));

  // Scheme, port and path are cut off and the bare host names the bundle file. A link without a
  // host gives an empty result.
  struct Base {
    std::string base, want;
  } bases[] = {{"https://vpn.example.org:8443/x", bundle},
               {"https://vpn.example.org", bundle},
               {"https://", ""},
               {"http:///enroll", ""}};
  for (const auto& b : bases) EXPECT_EQ(ProfileSignerFor(b.base), b.want) << b.base;
  EXPECT_TRUE(ProfileSignerAvailable("https://vpn.example.org"));
  // This host has no bundle file in the folder.
  EXPECT_FALSE(ProfileSignerAvailable("https://other.example.org"));

  auto profile = BuildMobileConfig(Input("Erika", "ios"));
  ASSERT_TRUE(profile);
  auto signed_ = SignMobileConfig(*profile, bundle);
  ASSERT_TRUE(signed_) << signed_.error().message;
  testutil::WriteFile(tmp / "s.der", *signed_);
  // -noverify skips the check of the certificate chain, which a self-signed certificate would
  // fail; the signature over the content is still verified. -signer writes out the signer's
  // certificate for the comparison below.
  auto v = exec::Run({"openssl", "smime", "-verify", "-inform", "der", "-noverify", "-in",
                      tmp / "s.der", "-signer", tmp / "signer.pem"});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->exit_code, 0) << v->err;
  // The signed file contains the profile itself, byte for byte.
  EXPECT_EQ(v->out, *profile);
  EXPECT_EQ(testutil::ReadFile(tmp / "signer.pem"), testutil::ReadFile(tmp / "c.pem"));

  auto missing = SignMobileConfig(*profile, p.haproxy_certs_dir + "/nope.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "kein Zertifikat unter " + p.haproxy_certs_dir + "/nope.pem");
  paths::Set(paths::Paths{});
}

TEST(DeviceStatus, VocabularyAndDaysLeft) {
  clock::FakeClock fake(clock::FromUTC(2026, 6, 1, 12));
  clock::ScopedClock scoped(fake);
  auto now = fake.Now();
  auto at = [&](clock::Duration d) {
    store::DeviceCert c;
    c.NotAfter = now + d;
    return c;
  };
  // Days left are whole days cut towards zero: -5h gives 0 and still counts as expiring, -25h
  // gives -1 and is expired. 30 days and 23 hours count as 30, the last value that is expiring; 31
  // is ok.
  struct Case {
    std::string name;
    store::DeviceCert d;
    std::string status;
    int days;
  } cases[] = {
      {"ended 5h ago", at(-5h), "expiring", 0},
      {"ended 25h ago", at(-25h), "expired", -1},
      {"30d23h", at(30 * 24h + 23h), "expiring", 30},
      {"31d", at(31 * 24h), "ok", 31},
  };
  // Several states at once show the order of precedence: revoked beats paused, and paused beats
  // expired.
  store::DeviceCert both = at(100 * 24h);
  both.RevokedAt = now;
  both.PausedAt = now;
  store::DeviceCert paused_expired = at(-72h);
  paused_expired.PausedAt = now;
  for (const auto& c : cases) {
    EXPECT_EQ(DeviceStatus(c.d), std::make_pair(c.status, c.days)) << c.name;
  }
  EXPECT_EQ(DeviceStatus(both).first, "revoked");
  EXPECT_EQ(DeviceStatus(paused_expired).first, "paused");
}

TEST(DeviceStatus, UnlimitedShortSerialAndPreference) {
  testutil::TempDir tmp;
  auto ca = Ensure(tmp / "ca");
  ASSERT_TRUE(ca);
  auto end = ca->NotAfter();
  // An end less than a minute away from the CA's own, on either side, counts as unlimited; a full
  // 60 seconds does not. Without a CA to compare with, nothing is unlimited.
  EXPECT_TRUE(IsUnlimited(end + 59s, &*ca));
  EXPECT_TRUE(IsUnlimited(end - 59s, &*ca));
  EXPECT_FALSE(IsUnlimited(end + 60s, &*ca));
  EXPECT_FALSE(IsUnlimited(end - 60s, &*ca));
  EXPECT_FALSE(IsUnlimited(end, nullptr));
  // 32 digits shrink to the first and last eight; 16 digits stay whole, since shortening would
  // drop nothing.
  EXPECT_EQ(ShortSerial("4ABCDEF0123456789ABCDEF012345678"), "4ABCDEF0…12345678");
  EXPECT_EQ(ShortSerial("4ABCDEF012345678"), "4ABCDEF012345678");
  // Blanks around the value are ignored but case counts: "true" switches the preference on, "TRUE"
  // does not.
  struct Pref {
    std::string v;
    bool on;
  } prefs[] = {{"1", true},     {" on ", true}, {"true", true},
               {"TRUE", false}, {"", false},    {"0", false}};
  for (const auto& p : prefs) EXPECT_EQ(MacIdentityPrefValue(p.v), p.on) << p.v;
}

}  // namespace
}  // namespace dodive::deviceca
