/*
 * Checks the device CA on real files in temporary folders, with the openssl command line as a
 * second opinion on what the code writes. The tests follow a CA through its life: creating or
 * loading the key pair, moving the object, issuing certificates and revoking them, with the
 * damaged states a folder can be in along the way. Each test builds its own folder, so none
 * depends on another having run. Error texts are compared word for word, so rewording a message
 * means changing it here too.
 */
#include "deviceca/ca.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "exec/exec.h"
#include "testutil/testutil.h"

namespace dodive::deviceca {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Permission bits only, the file type is masked off. The struct starts zeroed, so a path that
// cannot be read gives 0 and fails the comparison with a real mode.
int Mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Fails the test if the command could not be run, yet returns an empty Output so the caller can go
// on. A non-zero exit code is not checked here; callers look at exit_code or search the text.
exec::Output OpenSSL(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  auto r = exec::Run(args);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : exec::Output{};
}

TEST(DeviceCA, EnsureCreatesThePairOnceWithItsModes) {
  testutil::TempDir tmp;
  std::string dir = tmp / "ca";
  EXPECT_FALSE(Exists(dir));
  auto ca = Ensure(dir);
  ASSERT_TRUE(ca) << ca.error().message;
  EXPECT_TRUE(Exists(dir));
  EXPECT_EQ(Mode(dir), 0700);
  EXPECT_EQ(Mode(dir + "/ca.pem"), 0644);
  EXPECT_EQ(Mode(dir + "/ca.key"), 0600);
  EXPECT_NE(testutil::ReadFile(dir + "/ca.key").find("BEGIN EC PRIVATE KEY"), std::string::npos);
  // The second call has to find the pair and load it: a newly made certificate would differ in its
  // PEM text.
  auto again = Ensure(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->CertPEM(), ca->CertPEM());
  // The CA's own serial follows the device serial rule.
  auto text = OpenSSL({"x509", "-in", dir + "/ca.pem", "-noout", "-serial", "-subject"});
  // 32 hex digits are 16 bytes. A first digit of 4 to 7 means the top bit is clear and the next
  // one set, so the number is positive in DER and never loses a leading digit.
  EXPECT_TRUE(std::regex_search(text.out, std::regex("serial=[4-7][0-9A-F]{31}\n"))) << text.out;
  EXPECT_NE(text.out.find("CN = DODI-VE Device CA"), std::string::npos) << text.out;
  // The ratio makes the unit one day of 86400 seconds. The tolerance of 0.01 days is about 14
  // minutes, room for the time between creation and this line.
  std::chrono::duration<double, std::ratio<86400>> days = ca->NotAfter() - clock::Now();
  EXPECT_NEAR(days.count(), 3650, 0.01);
}

// What Ensure and Load hand back comes out of a move: it keeps its directory and its key.
TEST(DeviceCA, MovedCAKeepsItsDirectoryAndKey) {
  testutil::TempDir tmp;
  std::string dir = tmp / "ca";
  auto made = Ensure(dir);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->Dir(), dir);
  auto loaded = Load(dir);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->Dir(), dir);
  CA moved = std::move(*loaded);
  EXPECT_EQ(moved.Dir(), dir);
  auto other = Ensure(tmp / "other");
  ASSERT_TRUE(other);
  // Move assignment onto a CA that already holds a key: directory, certificate and key must all
  // change over together. Issue() then shows that the object can still sign afterwards.
  moved = std::move(*other);
  EXPECT_EQ(moved.Dir(), tmp / "other");
  auto issued = moved.Issue("Laptop", 0);
  ASSERT_TRUE(issued) << issued.error().message;
  EXPECT_EQ(moved.CertPEM(), testutil::ReadFile(tmp / "other/ca.pem"));
}

// Runs once for each half of the pair. Ensure() must make a complete new pair and keep the lone
// file's old content under a name starting with its own plus ".orphan-", since a lost CA key
// cannot be made again.
TEST(DeviceCA, LoneFileIsMovedAsideNotOverwritten) {
  for (std::string lone : {"ca.pem", "ca.key"}) {
    SCOPED_TRACE(lone);
    testutil::TempDir tmp;
    std::string dir = tmp / "ca";
    ASSERT_TRUE(Ensure(dir));
    std::string other = lone == "ca.pem" ? "ca.key" : "ca.pem";
    std::string kept = testutil::ReadFile(dir + "/" + lone);
    fs::remove(dir + "/" + other);
    ASSERT_TRUE(Ensure(dir));
    // Different content under the old name shows that the lone half was replaced, not completed
    // with a new partner.
    EXPECT_NE(testutil::ReadFile(dir + "/" + lone), kept);
    int orphans = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      std::string name = e.path().filename();
      if (name.starts_with(lone + ".orphan-")) {
        ++orphans;
        EXPECT_EQ(testutil::ReadFile(e.path()), kept);
      }
    }
    EXPECT_EQ(orphans, 1);
    EXPECT_TRUE(Load(dir));
  }
}

TEST(DeviceCA, MismatchedKeyFailsAndChangesNothing) {
  testutil::TempDir tmp;
  ASSERT_TRUE(Ensure(tmp / "a"));
  ASSERT_TRUE(Ensure(tmp / "b"));
  // Certificate of one CA beside the key of another: both files are present and readable, only the
  // match is wrong.
  fs::copy_file(tmp / "b/ca.key", tmp / "a/ca.key", fs::copy_options::overwrite_existing);
  std::string pem = testutil::ReadFile(tmp / "a/ca.pem");
  std::string key = testutil::ReadFile(tmp / "a/ca.key");
  for (int i = 0; i < 2; ++i) {
    // Ensure() is tried as well because it is the call that may write: it must report the mismatch
    // like Load() and not create a fresh pair over the files.
    auto r = i == 0 ? Load(tmp / "a") : Ensure(tmp / "a");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "CA-Schlüssel und -Zertifikat gehören nicht zusammen — vermutlich unvollständig "
              "wiederhergestellt");
  }
  EXPECT_EQ(testutil::ReadFile(tmp / "a/ca.pem"), pem);
  EXPECT_EQ(testutil::ReadFile(tmp / "a/ca.key"), key);
}

// The validity rule under a fixed clock: 0 ends with the CA, positive days are calendar days
// cut at the CA's end, negative days and blank labels are refused.
TEST(DeviceCA, IssueValidityRule) {
  testutil::TempDir tmp;
  // Certificate times have whole seconds. With fractions left in the clock, now + 24h could not
  // equal the NotAfter read from the certificate.
  clock::FakeClock fake(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  clock::ScopedClock scoped(fake);
  auto ca = Ensure(tmp / "ca");
  ASSERT_TRUE(ca);
  auto now = fake.Now();
  struct Case {
    int days;
    clock::TimePoint want;
  } cases[] = {{0, ca->NotAfter()}, {1, now + 24h}, {5000, ca->NotAfter()}, {30, now + 30 * 24h}};
  // The CA runs 3650 days, so a request for 5000 is cut to its end, while 30 days stay exactly 30
  // * 24 hours.
  for (const auto& c : cases) {
    auto id = ca->Issue("Erika Laptop", c.days);
    ASSERT_TRUE(id) << c.days << ": " << id.error().message;
    EXPECT_EQ(id->NotAfter, c.want) << c.days;
  }
  struct Bad {
    std::string label;
    int days;
    std::string msg;
  } bad[] = {{"  \t ", 5, "Bezeichnung darf nicht leer sein"},
             {"Erika", -3, "Gültigkeit darf nicht negativ sein"}};
  // Each row has one fault only: the blank label comes with valid days, the negative days with a
  // valid label, so the message shows which check refused it.
  for (const auto& b : bad) {
    auto id = ca->Issue(b.label, b.days);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message, b.msg);
  }
}

TEST(DeviceCA, IssuedCertificateReadsBackInOpenSSL) {
  testutil::TempDir tmp;
  auto ca = Ensure(tmp / "ca");
  ASSERT_TRUE(ca);
  // 70 characters, several of them two bytes long: the common name keeps the first 64.
  std::string label = "  " + std::string(60, 'x') + "äöüßéèàç" + "ende  ";
  auto id = ca->Issue(label, 30);
  ASSERT_TRUE(id) << id.error().message;
  // The order is part of the format: device certificate, its key, then the CA certificate.
  EXPECT_EQ(id->BundlePEM, id->CertPEM + id->KeyPEM + ca->CertPEM());
  EXPECT_TRUE(std::regex_match(id->Serial, std::regex("[4-7][0-9A-F]{31}"))) << id->Serial;
  EXPECT_TRUE(std::regex_match(id->Fingerprint, std::regex("sha256:[0-9a-f]{64}")));
  EXPECT_NE(id->KeyPEM.find("BEGIN EC PRIVATE KEY"), std::string::npos);

  testutil::WriteFile(tmp / "dev.pem", id->CertPEM);
  // The purpose check makes openssl test the certificate as a TLS client's, not just its signature
  // chain.
  auto verify =
      OpenSSL({"verify", "-purpose", "sslclient", "-CAfile", tmp / "ca/ca.pem", tmp / "dev.pem"});
  EXPECT_EQ(verify.exit_code, 0) << verify.Combined();
  // utf8 prints umlauts as they are instead of escaped, and sep_multiline puts each name field on
  // its own line, so the search below can include the line end after the common name.
  auto text = OpenSSL({"x509", "-in", tmp / "dev.pem", "-noout", "-serial", "-fingerprint",
                       "-sha256", "-subject", "-nameopt", "utf8,sep_multiline", "-ext",
                       "keyUsage,extendedKeyUsage,basicConstraints"});
  EXPECT_NE(text.out.find("serial=" + id->Serial + "\n"), std::string::npos) << text.out;
  // Skips the seven characters of "sha256:" and rewrites the rest the way openssl prints it:
  // "ab12" becomes "AB:12".
  std::string fp = id->Fingerprint.substr(7);
  std::string colon;
  for (size_t i = 0; i < fp.size(); i += 2) colon += (i ? ":" : "") + fp.substr(i, 2);
  for (auto& c : colon) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_NE(text.out.find(colon), std::string::npos) << text.out;
  // After trimming, 60 x and the first four umlauts make 64 characters but 68 bytes: the cut
  // counts characters and does not split one.
  EXPECT_NE(text.out.find("CN=" + std::string(60, 'x') + "äöüß\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Digital Signature"), std::string::npos);
  EXPECT_NE(text.out.find("TLS Web Client Authentication"), std::string::npos);
  // Both must be absent: the certificate is for clients only, and no basic constraints were
  // written although -ext asks for them.
  EXPECT_EQ(text.out.find("Server Authentication"), std::string::npos);
  EXPECT_EQ(text.out.find("Basic Constraints"), std::string::npos);
}

TEST(DeviceCA, CRLTakesSerialsInAnyCaseAndNamesABadOne) {
  testutil::TempDir tmp;
  auto ca = Ensure(tmp / "ca");
  ASSERT_TRUE(ca);
  // " 4abc " has to be trimmed and read as hex regardless of case; openssl prints it back as 4ABC.
  // The second entry also carries a revocation time.
  auto crl = ca->CRL({{" 4abc ", {}}, {"4ABD", clock::FromUTC(2026, 1, 2)}});
  ASSERT_TRUE(crl) << crl.error().message;
  testutil::WriteFile(tmp / "crl.pem", *crl);
  auto text =
      OpenSSL({"crl", "-in", tmp / "crl.pem", "-noout", "-text", "-CAfile", tmp / "ca/ca.pem"});
  // openssl writes its verify result to stderr, hence the combined output; the serials come from
  // stdout.
  EXPECT_NE(text.Combined().find("verify OK"), std::string::npos) << text.Combined();
  EXPECT_NE(text.out.find("Serial Number: 4ABC"), std::string::npos);
  EXPECT_NE(text.out.find("Serial Number: 4ABD"), std::string::npos);
  auto bad = ca->CRL({{"4ABG", {}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Seriennummer \"4ABG\" ist keine gültige Hex-Zahl");
}

TEST(DeviceCA, PasswordsUseOnlyTheUnambiguousAlphabet) {
  // A length of 0 selects the default of 16 characters.
  auto pw = NewPassword(0);
  ASSERT_TRUE(pw);
  EXPECT_EQ(pw->size(), 16u);
  std::string all;
  // With even draws, the chance that a given letter is missing from 3200 is (56/57)^3200, far
  // below one in 10^20, so the check for every letter does not fail by accident.
  for (int i = 0; i < 200; ++i) all += *NewPassword(16);
  EXPECT_EQ(all.find_first_not_of(kPasswordAlphabet), std::string::npos);
  EXPECT_EQ(all.find_first_of("IOl01"), std::string::npos);
  // 3200 draws from 57 letters: every letter shows up.
  for (char c : kPasswordAlphabet) EXPECT_NE(all.find(c), std::string::npos) << c;
}

}  // namespace
}  // namespace dodive::deviceca
