/*
 * Seals values with AES-256-GCM, opens them again, and reads or creates the 32-byte key file this
 * rests on. Box::Load gets the key from loadOrCreateKey and hands it to FromKey. Text and bytes
 * both go through seal, which yields one buffer, and then get their mark in front; on the way back
 * the mark decides whether a value reaches open or is returned as it came. Failures travel up as
 * Result errors, except that DecryptString logs them and DecryptBytes turns them into empty data.
 */
#include "secret/box.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "fsutil/fsutil.h"
#include "log/log.h"
#include "textfmt/textfmt.h"

namespace dodive::secret {

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kB64: 'a' gives 26, '0' gives 52, and -1 marks a character outside the alphabet. '='
// gives -1 too, so Base64Decode has to deal with padding before it calls this.
int B64Val(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::unexpected<Error> Malformed(const std::string& path) {
  return Errf("secret key {} is malformed (expected base64 of 32 bytes)", path);
}

// Trimming lets the newline that loadOrCreateKey writes at the end pass. The size test must stay
// ahead of the memcpy, which copies kKeySize bytes whatever was decoded.
Result<std::array<uint8_t, kKeySize>> ParseKey(const std::string& path, std::string_view content) {
  auto raw = Base64Decode(textfmt::TrimSpace(content));
  if (!raw || raw->size() != kKeySize) return Malformed(path);
  std::array<uint8_t, kKeySize> key{};
  std::memcpy(key.data(), raw->data(), kKeySize);
  return key;
}

// The whole key file, opened without following a link at its name (a link planted there is
// refused, never read); bounded, as a key file is a line of base64. With `mode` set, the file's
// permission bits are narrowed to it on its descriptor.
Result<std::string> ReadKeyFile(const std::string& path, std::optional<mode_t> mode = {}) {
  auto out = fsutil::ReadNoFollow(path, 65536, mode);
  if (!out) {
    // The kind changes from kErrMissing to kErrNoKey here; loadOrCreateKey creates a key on that
    // kind alone.
    if (out.error().Is(fsutil::kErrMissing))
      return Err(fmt::format("secret key {} does not exist", path), kErrNoKey);
    if (out.error().Is(fsutil::kErrTooLarge)) return Malformed(path);
    return Errf("read secret key: {}", out.error().message);
  }
  return out;
}

// Frees the context on each return path of seal and open. The allocation can fail, so both test c
// before using it; EVP_CIPHER_CTX_free accepts null.
struct CtxGuard {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~CtxGuard() { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

// Packs up to three bytes into a 24-bit word and emits four 6-bit digits; a missing byte counts as
// zero bits and its digit becomes '='. The single byte 77 gives the digits 19 and 16, hence
// "TQ==". The reserved length rounds up to whole groups: 32 bytes need 34 / 3 * 4 = 44 characters.
std::string Base64Encode(const uint8_t* data, size_t n) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t(data[i]) << 16;
    if (i + 1 < n) v |= uint32_t(data[i + 1]) << 8;
    if (i + 2 < n) v |= data[i + 2];
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(i + 1 < n ? kB64[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < n ? kB64[v & 63] : '=');
  }
  return out;
}

Result<Bytes> Base64Decode(std::string_view in) {
  // Line breaks are ignored, as in the common decoders; anything else must be the alphabet.
  std::string s;
  for (char c : in)
    if (c != '\r' && c != '\n') s.push_back(c);
  if (s.size() % 4 != 0) return Err("illegal base64 data: length is not a multiple of 4");
  Bytes out;
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = s[i + j];
      if (c == '=') {
        // Padding is accepted only in the last two places of the final group. The reported
        // position counts characters after line breaks were dropped.
        if (i + 4 != s.size() || j < 2) return Errf("illegal base64 data at input byte {}", i + j);
        v[j] = 0;
        ++pad;
      } else {
        // Data after padding is refused: "AB=C" fails at byte 3.
        if (pad) return Errf("illegal base64 data at input byte {}", i + j);
        v[j] = B64Val(c);
        if (v[j] < 0) return Errf("illegal base64 data at input byte {}", i + j);
      }
    }
    uint32_t w =
        (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(uint8_t(w >> 16));
    // Each '=' stands for one byte less: "TWE=" yields two bytes, "TQ==" one.
    if (pad < 2) out.push_back(uint8_t(w >> 8));
    if (pad < 1) out.push_back(uint8_t(w));
  }
  return out;
}

Result<std::array<uint8_t, kKeySize>> loadOrCreateKey(const std::string& path,
                                                      bool create_if_missing) {
  auto content = ReadKeyFile(path, 0600);
  if (content) return ParseKey(path, *content);
  // An unreadable key file ends here, as a malformed one does above, instead of being replaced: a
  // new key could not open what was sealed under the old one.
  if (!content.error().Is(kErrNoKey) || !create_if_missing) return std::unexpected(content.error());

  std::array<uint8_t, kKeySize> key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
    return Err("generate key: random source failed");
  // Complete under a fresh name first, then put in place only while nothing stands at the name:
  // a key file half written or one that replaced another would lose every sealed value.
  auto tmp =
      fsutil::WriteFileStaged(path, Base64Encode(key.data(), key.size()) + "\n", {.mode = 0600});
  if (!tmp) return Errf("create key {}: {}", path, tmp.error().message);
  if (::renameat2(AT_FDCWD, tmp->c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    // Saved before unlink, which may overwrite errno. If another process created the key first,
    // the rename fails with EEXIST and the key generated here is dropped.
    int e = errno;
    ::unlink(tmp->c_str());
    return Errf("create key {}: {}", path, std::strerror(e));
  }
  // The new name survives a crash only once its directory is synced. On an error here the key file
  // already stands at the path, and a later call reads it.
  if (auto st = fsutil::SyncDirOf(path); !st)
    return Errf("create key {}: {}", path, st.error().message);
  return key;
}

Status ValidateKeyFile(const std::string& path) {
  // No mode is passed, so the check leaves the permission bits alone.
  auto content = ReadKeyFile(path);
  if (!content) return std::unexpected(content.error());
  auto k = ParseKey(path, *content);
  if (!k) return std::unexpected(k.error());
  return {};
}

Result<std::shared_ptr<Box>> Box::Load(const std::string& key_path, bool create_if_missing) {
  auto key = loadOrCreateKey(key_path, create_if_missing);
  if (!key) return std::unexpected(key.error());
  return FromKey(*key);
}

std::shared_ptr<Box> Box::FromKey(const std::array<uint8_t, kKeySize>& key) {
  // The constructor is private, which std::make_shared could not reach.
  return std::shared_ptr<Box>(new Box(key));
}

// The buffer is sized once for all three parts: 5 bytes of text give 12 + 5 + 16 = 33. The nonce
// is drawn anew for each call, since GCM loses its protection when a nonce repeats under the same
// key.
Result<Bytes> Box::seal(std::string_view plain) const {
  Bytes out(kNonceSize + plain.size() + kTagSize);
  if (RAND_bytes(out.data(), kNonceSize) != 1) return Err("random source failed");
  CtxGuard g;
  int len = 0;
  // The order matters: cipher first, then the nonce length, and only then key and nonce, which are
  // read by that length.
  if (!g.c || EVP_EncryptInit_ex(g.c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(g.c, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(g.c, nullptr, nullptr, key_.data(), out.data()) != 1) {
    return Err("gcm: cipher setup failed");
  }
  uint8_t* ct = out.data() + kNonceSize;
  if (!plain.empty() &&
      EVP_EncryptUpdate(g.c, ct, &len, reinterpret_cast<const uint8_t*>(plain.data()),
                        static_cast<int>(plain.size())) != 1)
    return Err("gcm: seal failed");
  int fin = 0;
  if (EVP_EncryptFinal_ex(g.c, ct + len, &fin) != 1) return Err("gcm: seal failed");
  // The tag exists only after EncryptFinal; it goes right behind the ciphertext, which in GCM is
  // as long as the plain text.
  if (EVP_CIPHER_CTX_ctrl(g.c, EVP_CTRL_GCM_GET_TAG, kTagSize, ct + plain.size()) != 1)
    return Err("gcm: seal failed");
  return out;
}

Result<Bytes> Box::open(const uint8_t* data, size_t n) const {
  if (n < kNonceSize) return Err("ciphertext too short");
  // Exactly 28 bytes is the smallest valid input: an empty ciphertext with its tag.
  if (n < kNonceSize + kTagSize) return Err("cipher: message authentication failed");
  size_t ctlen = n - kNonceSize - kTagSize;
  Bytes out(ctlen);
  CtxGuard g;
  int len = 0;
  if (!g.c || EVP_DecryptInit_ex(g.c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(g.c, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(g.c, nullptr, nullptr, key_.data(), data) != 1) {
    return Err("gcm: cipher setup failed");
  }
  if (ctlen > 0 &&
      EVP_DecryptUpdate(g.c, out.data(), &len, data + kNonceSize, static_cast<int>(ctlen)) != 1)
    return Err("cipher: message authentication failed");
  Bytes tag(data + kNonceSize + ctlen, data + n);
  if (EVP_CIPHER_CTX_ctrl(g.c, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1)
    return Err("cipher: message authentication failed");
  int fin = 0;
  // This compares the tag. Until it succeeds, the bytes in out are unverified and must not leave
  // the function.
  if (EVP_DecryptFinal_ex(g.c, out.data() + len, &fin) != 1)
    return Err("cipher: message authentication failed");
  return out;
}

Result<std::string> Box::EncryptString(std::string_view plain) const {
  // Empty text stays empty and carries no mark, so DecryptStringErr returns it unchanged.
  if (plain.empty()) return std::string();
  auto s = seal(plain);
  if (!s) return std::unexpected(s.error());
  return std::string(kTextPrefix) + Base64Encode(s->data(), s->size());
}

Result<std::string> Box::DecryptStringErr(std::string_view text) const {
  if (!IsEncrypted(text)) return std::string(text);
  auto raw = Base64Decode(text.substr(kTextPrefix.size()));
  if (!raw) return Wrapped(raw.error(), "verschlüsselter Wert ist kein gültiges Base64");
  auto p = open(raw->data(), raw->size());
  // The cause reported by open is replaced with a hint that the key probably does not belong to
  // this data.
  if (!p) {
    return Err(
        "verschlüsselter Wert lässt sich nicht öffnen — vermutlich gehört der Schlüssel in "
        "secret.key nicht zu "
        "diesen Daten");
  }
  return std::string(p->begin(), p->end());
}

std::string Box::DecryptString(std::string_view text) const {
  auto r = DecryptStringErr(text);
  if (!r) {
    log::Warn("secret: {}", r.error().message);
    return {};
  }
  return *r;
}

Result<Bytes> Box::EncryptBytes(const Bytes& plain) const {
  if (plain.empty()) return plain;
  auto s = seal(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  if (!s) return std::unexpected(s.error());
  Bytes out(kBytesMagic.begin(), kBytesMagic.end());
  out.insert(out.end(), s->begin(), s->end());
  return out;
}

Bytes Box::DecryptBytes(const Bytes& data) const {
  // The length test guards the view over the first 8 bytes. Data that is just the mark reaches
  // open with n = 0 and comes back empty.
  if (data.size() < kBytesMagic.size() ||
      std::string_view(reinterpret_cast<const char*>(data.data()), kBytesMagic.size()) !=
          kBytesMagic)
    return data;
  auto p = open(data.data() + kBytesMagic.size(), data.size() - kBytesMagic.size());
  if (!p) return {};
  return *p;
}

bool IsEncrypted(std::string_view text) {
  // substr clamps, so text shorter than the mark compares unequal. What follows the mark is not
  // checked.
  return text.substr(0, kTextPrefix.size()) == kTextPrefix;
}

Result<std::string> EncryptString(const Box* box, std::string_view plain) {
  if (!box) return std::string(plain);
  return box->EncryptString(plain);
}
Result<std::string> DecryptStringErr(const Box* box, std::string_view text) {
  if (!box) return std::string(text);
  return box->DecryptStringErr(text);
}
std::string DecryptString(const Box* box, std::string_view text) {
  if (!box) return std::string(text);
  return box->DecryptString(text);
}
Result<Bytes> EncryptBytes(const Box* box, const Bytes& plain) {
  if (!box) return plain;
  return box->EncryptBytes(plain);
}
Bytes DecryptBytes(const Box* box, const Bytes& data) {
  if (!box) return data;
  return box->DecryptBytes(data);
}

}  // namespace dodive::secret
