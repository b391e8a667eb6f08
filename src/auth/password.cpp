/*
 * Hashes and checks passwords with bcrypt through libcrypt's reentrant calls. HashPassword builds
 * a setting from a fresh random salt, while CheckPassword passes the stored hash as the setting,
 * so prefix, cost and salt come from that text. DummyHash takes its value from HashPassword once
 * and keeps it for the life of the process.
 */
#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "auth/auth.h"

namespace dodive::auth {

Result<std::string> HashPassword(std::string_view password) {
  if (password.size() > 72) return Err("bcrypt: password length exceeds 72 bytes");
  // crypt_rn reads a C string, so without this check "a\0b" would hash exactly like "a".
  if (password.find('\0') != std::string_view::npos)
    return Err("bcrypt: password contains a NUL byte");
  unsigned char rnd[16];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return Err("bcrypt: random source failed");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", kBcryptCost, reinterpret_cast<const char*>(rnd), sizeof rnd,
                        setting, sizeof setting)) {
    return Err("bcrypt: cannot make salt");
  }
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  std::string pw(password);
  char* h = crypt_rn(pw.c_str(), setting, data.get(), sizeof(crypt_data));
  // libcrypt may report failure as a text starting with '*' instead of null; such a text must not
  // be stored as a hash.
  if (!h || h[0] == '*') return Err("bcrypt: hashing failed");
  return std::string(h);
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  if (!(hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$")))
    return false;
  if (password.find('\0') != std::string_view::npos) return false;
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  std::string pw(password), setting(hash);
  char* h = crypt_rn(pw.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (!h || h[0] == '*') return false;
  size_t n = std::strlen(h);
  // The lengths are compared first because CRYPTO_memcmp reads n bytes from both sides.
  return n == hash.size() && CRYPTO_memcmp(h, hash.data(), n) == 0;
}

const std::string& DummyHash() {
  static const std::string h = [] {
    auto r = HashPassword("dodive-no-such-account-x");
    return r ? *r : std::string("$2b$10$invalidinvalidinvalidinvalidinvalidinvalidinvalidinv");
  }();
  return h;
}

}  // namespace dodive::auth
