#include "secret/box.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "exec/exec.h"
#include "log/log.h"
#include "testutil/testutil.h"

using namespace dodive;
using namespace dodive::secret;

namespace {

std::shared_ptr<Box> MustLoad(const std::string& path) {
  auto b = Box::Load(path);
  EXPECT_TRUE(b) << (b ? "" : b.error().message);
  return b ? *b : nullptr;
}

}  // namespace

TEST(Box, KeyFileIsCreatedOnceWithPrivateModeAndReadAgain) {
  testutil::TempDir dir;
  std::string key = dir / "secret.key";
  auto a = MustLoad(key);
  ASSERT_TRUE(a);
  std::string text = testutil::ReadFile(key);
  ASSERT_EQ(text.size(), 45u);
  EXPECT_EQ(text.back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto sealed = a->EncryptString("JBSWY3DPEHPK3PXP");
  ASSERT_TRUE(sealed);
  auto b = MustLoad(key);  // same key from the file
  EXPECT_EQ(b->DecryptString(*sealed), "JBSWY3DPEHPK3PXP");
  EXPECT_EQ(testutil::ReadFile(key), text);

  auto none = Box::Load(dir / "other.key", /*create_if_missing=*/false);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kErrNoKey));
}

TEST(Box, MalformedKeyFilesAreRefused) {
  testutil::TempDir dir;
  std::string key = dir / "secret.key";
  std::string b31 = Base64Encode(std::vector<uint8_t>(31, 7).data(), 31);
  std::string b33 = Base64Encode(std::vector<uint8_t>(33, 7).data(), 33);
  std::string b32 = Base64Encode(std::vector<uint8_t>(32, 7).data(), 32);
  for (const std::string& content :
       {b31 + "\n", b33 + "\n", std::string("not base64 at all!\n"), std::string("")}) {
    testutil::WriteFile(key, content);
    auto b = Box::Load(key);
    ASSERT_FALSE(b) << content;
    EXPECT_EQ(b.error().message,
              "secret key " + key + " is malformed (expected base64 of 32 bytes)");
    EXPECT_FALSE(ValidateKeyFile(key));
  }
  testutil::WriteFile(key, "\n\n  " + b32 + "  \n\n");
  EXPECT_TRUE(Box::Load(key));
  EXPECT_TRUE(ValidateKeyFile(key));
  EXPECT_FALSE(ValidateKeyFile(dir / "missing.key"));
}

TEST(Box, TextAndBinaryForms) {
  testutil::TempDir dir;
  auto box = MustLoad(dir / "secret.key");
  ASSERT_TRUE(box);

  // Empty values and an absent box pass through.
  EXPECT_EQ(*box->EncryptString(""), "");
  EXPECT_EQ(*EncryptString(nullptr, "plain"), "plain");
  EXPECT_EQ(DecryptString(nullptr, "enc:v1:abc"), "enc:v1:abc");
  EXPECT_TRUE(EncryptBytes(nullptr, {1, 2})->size() == 2);

  auto s1 = box->EncryptString("geheim");
  auto s2 = box->EncryptString("geheim");
  ASSERT_TRUE(s1 && s2);
  EXPECT_NE(*s1, *s2);
  EXPECT_TRUE(IsEncrypted(*s1));
  EXPECT_EQ(*box->DecryptStringErr(*s1), "geheim");
  EXPECT_EQ(*box->DecryptStringErr(*s2), "geheim");

  // Legacy plain values are returned unchanged.
  EXPECT_EQ(*box->DecryptStringErr("JBSWY3DPEHPK3PXP"), "JBSWY3DPEHPK3PXP");
  EXPECT_EQ(box->DecryptString("JBSWY3DPEHPK3PXP"), "JBSWY3DPEHPK3PXP");

  // Broken Base64 and a value sealed under another key.
  {
    log::Capture cap;
    auto e = box->DecryptStringErr("enc:v1:***");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message.rfind("verschlüsselter Wert ist kein gültiges Base64: ", 0), 0u);
    EXPECT_EQ(box->DecryptString("enc:v1:***"), "");
    EXPECT_TRUE(cap.Contains("WARN: secret: verschlüsselter Wert ist kein gültiges Base64"));
  }
  auto other = MustLoad(dir / "other.key");
  auto e = other->DecryptStringErr(*s1);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message,
            "verschlüsselter Wert lässt sich nicht öffnen — vermutlich gehört der Schlüssel in "
            "secret.key nicht zu "
            "diesen Daten");
  EXPECT_FALSE(box->DecryptStringErr("enc:v1:" +
                                     Base64Encode(reinterpret_cast<const uint8_t*>("short"), 5)));

  // Binary form.
  Bytes payload = {0, 1, 2, 255, 'Z'};
  auto sealed = box->EncryptBytes(payload);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(std::string(sealed->begin(), sealed->begin() + 8), "ZERVENC1");
  EXPECT_EQ(sealed->size(), 8 + 12 + payload.size() + 16);
  EXPECT_EQ(box->DecryptBytes(*sealed), payload);
  EXPECT_TRUE(other->DecryptBytes(*sealed).empty());
  EXPECT_EQ(box->DecryptBytes(Bytes{'Z', 'E', 'R'}), (Bytes{'Z', 'E', 'R'}));
  EXPECT_EQ(box->DecryptBytes(payload), payload);
  EXPECT_TRUE(box->EncryptBytes({})->empty());
}

// The sealed forms are plain AES-256-GCM (12-byte nonce first, 16-byte tag last, no
// additional data): another implementation opens what the box seals and the other way round.
TEST(Box, InteroperatesWithAnotherAESGCMImplementation) {
  // Debian's interpreter with python3-cryptography (scripts/debian-packages.txt).
  std::string py = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  auto probe = exec::Run({py, "-c", "import cryptography.hazmat.primitives.ciphers.aead"});
  if (!probe || !probe->Ok())
    GTEST_SKIP() << "python3 with the cryptography package is not installed";
  testutil::TempDir dir;
  std::string key = dir / "secret.key";
  auto box = MustLoad(key);
  ASSERT_TRUE(box);
  auto sealed = box->EncryptString("Grüße, 密码 & more");
  ASSERT_TRUE(sealed);

  const char* script = R"(
import base64, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = base64.b64decode(open(sys.argv[1]).read().strip())
assert len(key) == 32
g = AESGCM(key)
text = sys.stdin.read()
assert text.startswith("enc:v1:")
raw = base64.b64decode(text[7:], validate=True)
print(g.decrypt(raw[:12], raw[12:], None).decode())
import os
nonce = os.urandom(12)
print("enc:v1:" + base64.b64encode(nonce + g.encrypt(nonce, "from python".encode(), None)).decode())
)";
  exec::Options opt;
  opt.stdin_data = *sealed;
  auto out = exec::Run({py, "-c", script, key}, opt);
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->Ok()) << out->err;
  auto nl = out->out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(out->out.substr(0, nl), "Grüße, 密码 & more");
  std::string theirs = out->out.substr(nl + 1);
  while (!theirs.empty() && theirs.back() == '\n') theirs.pop_back();
  EXPECT_EQ(*box->DecryptStringErr(theirs), "from python");
}
