#include "store/secretkey.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testutil/testutil.h"

using namespace dodive;
using namespace dodive::store;

TEST(SecretKey, MissingKeyIsCreatedOnlyWhileNothingIsSealed) {
  testutil::TempDir dir;
  auto db = DB::Open(dir / "zerv.db");
  ASSERT_TRUE(db) << db.error().message;
  std::string key = dir / "secret.key";

  auto box = LoadSecretBox(**db, key);
  ASSERT_TRUE(box) << box.error().message;
  auto sealed = (*box)->EncryptString("JBSWY3DPEHPK3PXP");
  ASSERT_TRUE(sealed);
  ASSERT_TRUE((*db)->Exec(
      "INSERT INTO users (username, email, password_hash, totp_secret) VALUES ('a', 'a@x', 'h', ?)",
      {*sealed}));
  auto again = LoadSecretBox(**db, key);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->DecryptString(*sealed), "JBSWY3DPEHPK3PXP");

  // The key file is lost: a new key would never open the stored secret, so the start fails.
  ASSERT_EQ(::unlink(key.c_str()), 0);
  auto lost = LoadSecretBox(**db, key);
  ASSERT_FALSE(lost);
  EXPECT_NE(lost.error().message.find("is missing, but the database holds sealed values"),
            std::string::npos);
  EXPECT_NE(::access(key.c_str(), F_OK), 0);

  // Sealed values inside settings (mail, directory and CrowdSec secrets) count as well.
  ASSERT_TRUE((*db)->Exec("UPDATE users SET totp_secret = ''"));
  EXPECT_FALSE(*HoldsSealedValues(**db));
  ASSERT_TRUE((*db)->Exec("INSERT INTO settings (key, value) VALUES ('smtp_server', ?)",
                          {std::string("{\"password\":\"") + *sealed + "\"}"}));
  EXPECT_TRUE(*HoldsSealedValues(**db));
}
