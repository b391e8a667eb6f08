/*
 * Makes random session tokens and the Set-Cookie values that store or clear them, and holds the
 * Base64 encoder used for the QR images.
 */
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "auth/auth.h"
#include "textfmt/textfmt.h"

namespace dodive::auth {

Result<std::string> GenerateToken() {
  unsigned char b[32];
  if (RAND_bytes(b, sizeof b) != 1) return Err("crypto/rand: random source failed");
  return textfmt::HexEncode(b, sizeof b);
}

std::string SessionCookie(std::string_view token, bool secure) {
  std::string c =
      std::string(kSessionCookie) + "=" + std::string(token) + "; Path=/; Max-Age=86400; HttpOnly";
  if (secure) c += "; Secure";
  c += "; SameSite=Strict";
  return c;
}

// A browser replaces a cookie only when name and path match, so both must stay the same as in
// SessionCookie.
std::string ClearedSessionCookie(bool secure) {
  std::string c = std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly";
  if (secure) c += "; Secure";
  c += "; SameSite=Strict";
  return c;
}

std::string Base64(std::string_view data) {
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte. Five input bytes reserve 4 *
  // 2 + 1 = 9, and the resize to the returned length leaves 8.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace dodive::auth
