// The at-rest sealing box: AES-256-GCM under the key of "secret.key". Text is sealed into
// "enc:v1:" + Base64(nonce | ciphertext | tag), bytes into "ZERVENC1" + nonce | ciphertext |
// tag. Values without the mark are plain values from before sealing and pass through.
//
// An absent box (no key loaded) is a valid state: the free functions below take a possibly
// null box and then pass every value through unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace dodive::secret {

using Bytes = std::vector<uint8_t>;

inline constexpr std::string_view kTextPrefix = "enc:v1:";
inline constexpr std::string_view kBytesMagic = "ZERVENC1";
inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

class Box {
 public:
  // Loads the key file, creating it (32 random bytes, mode 0600) when it does not exist and
  // `create_if_missing` is set.
  static Result<std::shared_ptr<Box>> Load(const std::string& key_path,
                                           bool create_if_missing = true);
  static std::shared_ptr<Box> FromKey(const std::array<uint8_t, kKeySize>& key);

  Result<std::string> EncryptString(std::string_view plain) const;
  Result<std::string> DecryptStringErr(std::string_view text) const;
  // DecryptStringErr that logs "WARN: secret: ..." and yields the empty text on failure.
  std::string DecryptString(std::string_view text) const;
  Result<Bytes> EncryptBytes(const Bytes& plain) const;
  // Opens the binary form; empty data on failure; anything else unchanged.
  Bytes DecryptBytes(const Bytes& data) const;

  // nonce | ciphertext | tag.
  Result<Bytes> seal(std::string_view plain) const;
  Result<Bytes> open(const uint8_t* data, size_t n) const;

 private:
  explicit Box(const std::array<uint8_t, kKeySize>& key) : key_(key) {}
  std::array<uint8_t, kKeySize> key_;
};

// The same operations for a box that may be absent.
Result<std::string> EncryptString(const Box* box, std::string_view plain);
Result<std::string> DecryptStringErr(const Box* box, std::string_view text);
std::string DecryptString(const Box* box, std::string_view text);
Result<Bytes> EncryptBytes(const Box* box, const Bytes& plain);
Bytes DecryptBytes(const Box* box, const Bytes& data);

bool IsEncrypted(std::string_view text);

// Reads and checks a key file without creating or using it.
Status ValidateKeyFile(const std::string& path);

// Reads the key file; on a missing file the error has kind kErrNoKey.
inline constexpr const char* kErrNoKey = "no_key";
Result<std::array<uint8_t, kKeySize>> loadOrCreateKey(const std::string& path,
                                                      bool create_if_missing = true);

// Standard Base64 with padding.
std::string Base64Encode(const uint8_t* data, size_t n);
Result<Bytes> Base64Decode(std::string_view text);

}  // namespace dodive::secret
