/*
 * Creates TOTP keys and checks the codes typed in for them. A key is 20 random bytes, kept as
 * Base32 text and repeated in the otpauth URL. To check a code, ValidateTOTPStepAt turns the time
 * into 30-second steps and has TOTPCode compute the expected digits for each candidate. Nothing is
 * remembered here: the replay guard works only if the caller keeps the returned step and passes it
 * as lastStep next time.
 */
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "auth/auth.h"
#include "textfmt/textfmt.h"

namespace dodive::auth {

namespace {

const char* kB32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::string Base32Encode(const unsigned char* b, size_t n) {
  std::string out;
  uint64_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    // Bits already written stay in acc and drift out at the top; the mask with 31 picks just the
    // five that are due.
    acc = (acc << 8) | b[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kB32[(acc >> bits) & 31]);
    }
  }
  // Leftover bits are filled with zeros on the right. A single byte 0xFF gives '7' for its first
  // five bits, then 111 becomes 11100, which is 28 or '4', followed by six '='.
  if (bits > 0) out.push_back(kB32[(acc << (5 - bits)) & 31]);
  while (out.size() % 8 != 0) out.push_back('=');
  return out;
}

// Standard Base32 with padding (the input is already padded to a multiple of 8).
std::optional<std::string> Base32Decode(std::string_view s) {
  if (s.size() % 8 != 0) return std::nullopt;
  std::string out;
  uint64_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '=') {
      ++pad;
      continue;
    }
    if (pad > 0) return std::nullopt;  // data after padding
    const char* p = std::strchr(kB32, c);
    // strchr also finds the terminator of kB32, so a NUL in the input would otherwise pass as the
    // value 32.
    if (!p || c == '\0') return std::nullopt;
    acc = (acc << 5) | static_cast<uint64_t>(p - kB32);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Valid padding lengths of the last quantum: 0, 1, 3, 4, 6.
  if (pad != 0 && pad != 1 && pad != 3 && pad != 4 && pad != 6) return std::nullopt;
  // Fewer than 8 bits can remain in acc here; they are filler and are dropped without a check.
  return out;
}

std::string EscapePath(std::string_view s) {
  return textfmt::PercentEncode(s, ":@!$&'()*+,;=");
}

std::string EscapeQuery(std::string_view s) {
  return textfmt::PercentEncode(s, {}, /*space_as_plus=*/true);
}

}  // namespace

Result<TOTPKey> GenerateTOTPKey(std::string_view issuer, std::string_view account) {
  if (issuer.empty()) return Err("Issuer must be set");
  if (account.empty()) return Err("AccountName must be set");
  unsigned char b[20];
  if (RAND_bytes(b, sizeof b) != 1) return Err("crypto/rand: random source failed");
  TOTPKey k;
  k.secret = Base32Encode(b, sizeof b);  // 20 bytes: 32 characters, no padding
  k.issuer = std::string(issuer);
  k.account = std::string(account);
  k.url = "otpauth://totp/" + EscapePath(std::string(issuer) + ":" + std::string(account)) +
          "?algorithm=SHA1&digits=6&issuer=" + EscapeQuery(issuer) +
          "&period=30&secret=" + k.secret;
  return k;
}

std::optional<std::string> TOTPCode(std::string_view secret, int64_t step) {
  // Lower case, surrounding space and missing padding are accepted; Base32Decode itself insists on
  // upper case and a multiple of 8.
  std::string s = textfmt::AsciiUpper(textfmt::TrimSpace(secret));
  while (s.size() % 8 != 0) s.push_back('=');
  auto key = Base32Decode(s);
  if (!key || key->empty()) return std::nullopt;
  unsigned char msg[8];
  uint64_t c = static_cast<uint64_t>(step);
  for (int i = 7; i >= 0; --i) {
    // The step goes into the HMAC as eight bytes, highest first, so step 1 is seven zero bytes and
    // then 1.
    msg[i] = static_cast<unsigned char>(c & 0xff);
    c >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key->data(), static_cast<int>(key->size()), msg, sizeof msg, mac, &len);
  // The low four bits of the last byte choose where to read. The offset is at most 15, so the four
  // bytes end at index 18 at the latest, inside the 20 bytes of SHA-1.
  int off = mac[len - 1] & 0x0f;
  // The top bit is masked off, leaving a 31-bit number that reads the same signed or unsigned.
  uint32_t bin = (static_cast<uint32_t>(mac[off] & 0x7f) << 24) |
                 (static_cast<uint32_t>(mac[off + 1]) << 16) |
                 (static_cast<uint32_t>(mac[off + 2]) << 8) | mac[off + 3];
  char buf[8];
  // Leading zeros belong to the code: 7000042 leaves 42 and is written as "000042".
  std::snprintf(buf, sizeof buf, "%06u", bin % 1000000u);
  return std::string(buf);
}

std::pair<bool, int64_t> ValidateTOTPStepAt(std::string_view secret, std::string_view code,
                                            int64_t lastStep, clock::TimePoint now) {
  if (secret.empty()) return {false, 0};
  int64_t unix = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  for (int64_t offset : {0, 30, -30}) {
    int64_t t = unix + offset;
    // Division truncates toward zero, so times before the epoch are shifted to round down: -1
    // gives -30 / 30 = -1, and -30 gives -59 / 30 = -1 too.
    int64_t step = t >= 0 ? t / 30 : (t - 29) / 30;
    // A step already used, or older than that, is not tried again. At second 90 the candidates are
    // 3, 4 and 2; with lastStep 3 only 4 remains.
    if (step <= lastStep) continue;
    auto expected = TOTPCode(secret, step);
    if (!expected) continue;
    // The length test must come first, because the comparison reads code.size() bytes from both
    // texts.
    if (code.size() == expected->size() &&
        CRYPTO_memcmp(code.data(), expected->data(), code.size()) == 0) {
      return {true, step};
    }
  }
  return {false, 0};
}

std::pair<bool, int64_t> ValidateTOTPStep(std::string_view secret, std::string_view code,
                                          int64_t lastStep) {
  return ValidateTOTPStepAt(secret, code, lastStep, clock::Now());
}

}  // namespace dodive::auth
