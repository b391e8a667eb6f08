// CSRF tokens of the signed-in interface: the lower-case hex HMAC-SHA256 of the session token
// under a server key kept in "csrf.key" beside the database, so the token needs no storage,
// is the same in every tab of a session and survives a restart. A page carries it masked with
// a fresh random pad (hex of pad || pad XOR token), so no two compressed answers hold the same
// secret bytes beside text a request can reflect; the check takes both forms.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

namespace dodive::api {

class csrfStore {
 public:
  // Loads the key file; a missing, unreadable or short (< 32 bytes) file is replaced by 32
  // new random bytes (mode 0600). A failed write is logged and the key used for this run.
  explicit csrfStore(const std::string& keyPath);
  // Builds a store with a fixed key (tests).
  static csrfStore WithKey(std::string key);

  std::string tokenFor(std::string_view sessionToken) const;
  std::string get(std::string_view sessionToken) const { return tokenFor(sessionToken); }
  std::string getOrCreate(std::string_view sessionToken) const { return tokenFor(sessionToken); }
  // The token masked with a new pad: 128 hex digits, different on every call.
  std::string maskedFor(std::string_view sessionToken) const;
  // Whether `presented` is the session's token, plain or masked (constant time in its content).
  bool valid(std::string_view sessionToken, std::string_view presented) const;
  const std::string& key() const { return key_; }
  // A second secret of this installation, derived from the key for another use: the hex
  // SHA-256 of `label`, a zero byte and the key. No token of tokenFor ever equals it.
  std::string derive(std::string_view label) const;

 private:
  csrfStore() = default;
  // The key's HMAC state, set up once; each token starts from a copy of it (copies may be taken
  // by several threads at once: the state itself is never changed). Null if OpenSSL failed to
  // set it up: tokens are then computed in one call each.
  void keyMac();
  std::string key_;
  std::shared_ptr<const EVP_MAC_CTX> keyed_;
};

std::unique_ptr<csrfStore> newCSRFStore(const std::string& keyPath);

// Constant-time comparison of two texts (different lengths are unequal).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace dodive::api
