/*
 * Computes a session's CSRF token from a server key, hands it out plain or masked, and checks what
 * comes back. The constructor or WithKey fills key_ and then runs keyMac, which prepares the HMAC
 * state that tokenFor copies for each token. maskedFor and valid both start from tokenFor, so
 * nothing about a session is stored here. After construction key_ and keyed_ are only read; code
 * that changes key_ has to run keyMac again.
 */
#include "api/csrf.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "fsutil/fsutil.h"
#include "log/log.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may carry a null data pointer, so two empty texts are settled before the byte
  // comparison.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

csrfStore::csrfStore(const std::string& keyPath) {
  // The key file is read without following a link at its name. It is ours to rewrite: one that
  // is missing, short or a link gets a new key under a fresh name, renamed over whatever stood
  // there (a new key only ends the forms open at the moment).
  auto data = fsutil::ReadNoFollow(keyPath, 4096);
  if (data && data->size() >= 32) {
    key_ = std::move(*data);
    keyMac();
    return;
  }
  if (!data && data.error().Is(fsutil::kErrLink))
    log::Warn("csrf: {} — replaced by a new key", data.error().message);
  key_.assign(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(key_.data()), 32);
  keyMac();
  if (auto st = fsutil::WriteFileAtomic(keyPath, key_, {.mode = 0600}); !st)
    log::Warn("csrf: could not persist secret to {}: {}", keyPath, st.error().message);
}

csrfStore csrfStore::WithKey(std::string key) {
  csrfStore s;
  s.key_ = std::move(key);
  s.keyMac();
  return s;
}

void csrfStore::keyMac() {
  // Dropped first, so that each early return below leaves keyed_ null and tokenFor falls back to
  // the one-call HMAC instead of using the state of an earlier key.
  keyed_.reset();
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) return;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);  // the context holds its own reference
  if (!ctx) return;
  char digest[] = "SHA256";
  // The parameter holds a pointer to `digest`, not a copy, so the array must live until
  // EVP_MAC_init has run; length 0 lets OpenSSL measure the string.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key_.data()), key_.size(), params) !=
      1) {
    EVP_MAC_CTX_free(ctx);
    return;
  }
  keyed_ = std::shared_ptr<const EVP_MAC_CTX>(
      ctx, [](const EVP_MAC_CTX* c) { EVP_MAC_CTX_free(const_cast<EVP_MAC_CTX*>(c)); });
}

std::string csrfStore::tokenFor(std::string_view sessionToken) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const auto* msg = reinterpret_cast<const unsigned char*>(sessionToken.data());
  // Update and final change a context, so they run on a duplicate and keyed_ stays as it was right
  // after taking in the key. If the copy or a step fails, HMAC() computes the same value from
  // key_.
  EVP_MAC_CTX* ctx = keyed_ ? EVP_MAC_CTX_dup(keyed_.get()) : nullptr;
  size_t out_len = 0;
  if (ctx && EVP_MAC_update(ctx, msg, sessionToken.size()) == 1 &&
      EVP_MAC_final(ctx, mac, &out_len, sizeof mac) == 1) {
    len = static_cast<unsigned int>(out_len);
  } else {
    HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), msg, sessionToken.size(), mac,
         &len);
  }
  EVP_MAC_CTX_free(ctx);
  return textfmt::HexEncode(mac, len);
}

std::string csrfStore::derive(std::string_view label) const {
  std::string msg(label);
  msg += '\0';
  msg += key_;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(msg.data(), msg.size(), md, &n, EVP_sha256(), nullptr);
  // `msg` contains a copy of the key, wiped before its memory is given back.
  OPENSSL_cleanse(msg.data(), msg.size());
  return textfmt::HexEncode(md, n);
}

namespace {

constexpr size_t kTokenBytes = 32;  // HMAC-SHA256

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of a hex text of exactly `n` bytes; nothing when it is not one.
std::optional<std::string> HexBytes(std::string_view hex, size_t n) {
  if (hex.size() != 2 * n) return std::nullopt;
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace

std::string csrfStore::maskedFor(std::string_view sessionToken) const {
  auto raw = HexBytes(tokenFor(sessionToken), kTokenBytes);
  std::string pad(kTokenBytes, '\0');
  if (!raw || RAND_bytes(reinterpret_cast<unsigned char*>(pad.data()), kTokenBytes) != 1) {
    // No random source: the plain token, which the check takes as well.
    return tokenFor(sessionToken);
  }
  std::string masked(kTokenBytes, '\0');
  for (size_t i = 0; i < kTokenBytes; ++i) masked[i] = static_cast<char>(pad[i] ^ (*raw)[i]);
  return textfmt::HexEncode(pad) + textfmt::HexEncode(masked);
}

bool csrfStore::valid(std::string_view sessionToken, std::string_view presented) const {
  std::string want = tokenFor(sessionToken);
  // A masked token has 4 * 32 = 128 digits. Any other length is compared as the plain 64-digit
  // form, where a wrong length simply fails.
  if (presented.size() != 4 * kTokenBytes) return ConstantTimeEqual(presented, want);
  auto both = HexBytes(presented, 2 * kTokenBytes);
  if (!both) return false;
  std::string raw(kTokenBytes, '\0');
  // Undoes maskedFor: the first 32 bytes are the pad, the next 32 the masked token. With token
  // byte 0x5a and pad byte 0x0f the masked byte is 0x55, and 0x0f XOR 0x55 gives 0x5a again.
  for (size_t i = 0; i < kTokenBytes; ++i)
    raw[i] = static_cast<char>((*both)[i] ^ (*both)[kTokenBytes + i]);
  return ConstantTimeEqual(textfmt::HexEncode(raw), want);
}

std::unique_ptr<csrfStore> newCSRFStore(const std::string& keyPath) {
  return std::make_unique<csrfStore>(keyPath);
}

}  // namespace dodive::api
