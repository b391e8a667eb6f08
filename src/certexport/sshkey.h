// OpenSSH public keys as they stand in an authorized_keys file: optional options, key type,
// Base64 key and optional comment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace dodive::certexport {

struct KeyOption {
  std::string name;                  // as written
  std::optional<std::string> value;  // the text between the quotes, escapes removed
};

struct AuthorizedKey {
  std::vector<KeyOption> options;
  std::string type;     // "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256" ...
  std::string base64;   // the key blob as written (standard Base64 with padding)
  std::string comment;  // the rest of the line, may be empty

  // Key type, one blank and the Base64 key: the entry without options and comment.
  std::string Normalized() const { return type + " " + base64; }
};

// The first entry of `text` that parses (blank lines and lines beginning with "#" are
// skipped). The key blob must decode and hold a key of the type the entry names.
Result<AuthorizedKey> ParseAuthorizedKey(std::string_view text);

}  // namespace dodive::certexport
