// Certificate-export grants: each ties one SSH public key to one certificate bundle. The
// grants and the feature's global switch live in one JSON file shared by the web process and
// every run of the export command.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "certexport/sshkey.h"
#include "clock/clock.h"

namespace dodive::certexport {

// Error kinds callers tell apart (they survive Wrap).
inline constexpr const char* kNotFound = "not_found";

struct Grant {
  std::string ID;
  std::string Name;
  std::string PublicKey;  // one authorized_keys entry as pasted
  std::string CertName;   // bundle base name in the certificate directory, without ".pem"
  bool Enabled = false;
  std::optional<clock::TimePoint> LastUsedAt;

  // The rules every stored grant obeys; the first broken one gives the message.
  Status Validate() const;
  // The authorized_keys options the generated line keeps of the pasted key, then the key type
  // and Base64 key: (`from="…",expiry-time="…"` or empty, "ssh-ed25519 AAAA…").
  Result<std::pair<std::string, std::string>> NormalizedPublicKey() const;
};

// "grant %q not found", kind kNotFound.
Error NotFoundError(const std::string& id);

// Only letters, digits, ".", "_" and "-", beginning with a letter or digit, at most 64 long:
// the ID becomes part of a command line run through the export account's shell.
bool SafeGrantID(std::string_view id);

// The options of a pasted key that survive into the generated line: a source restriction
// (from=) and an expiry (expiry-time=), as `from="…",expiry-time="…"`; empty when none.
Result<std::string> KeptOptions(const AuthorizedKey& k);

// The JSON object of a grant (keys id, name, public_key, cert_name, enabled, last_used_at).
nlohmann::ordered_json GrantToJSON(const Grant& g);
// Reads a grant object; members of the wrong type or a bad time fail, unknown ones are
// ignored, missing ones stay empty.
Result<Grant> GrantFromJSON(const nlohmann::json& j);

// RFC 3339 with fractional seconds (trailing zeros dropped) in the local time zone, "Z" for UTC.
// Read back with textfmt::ParseRFC3339.
std::string FormatTime(clock::TimePoint t);

class Store {
 public:
  virtual ~Store() = default;
  virtual Status Delete(const std::string& id) = 0;
  virtual Result<Grant> Get(const std::string& id) = 0;
  virtual Result<bool> GloballyEnabled() = 0;
  // Sorted by ID in byte order.
  virtual Result<std::vector<Grant>> List() = 0;
  // Validates, then stores the grant whole, replacing any grant of the same ID.
  virtual Status Put(const Grant& g) = 0;
  virtual Status SetGloballyEnabled(bool on) = 0;
  // Sets the last use of the stored grant `id` and changes nothing else; a grant that is no
  // longer stored stays absent.
  virtual Status TouchLastUsed(const std::string& id, clock::TimePoint t) = 0;
  // Where the store lives, for the settings page.
  virtual const std::string& Path() const = 0;
};

// The file store. Every change holds an advisory lock on "<path>.lock" from reading the file
// to renaming the new one over it, so the web process and export runs never lose each
// other's changes; readers need no lock since the file is only ever replaced by rename.
class JSONStore final : public Store {
 public:
  explicit JSONStore(std::string path) : path_(std::move(path)) {}
  Status Delete(const std::string& id) override;
  Result<Grant> Get(const std::string& id) override;
  Result<bool> GloballyEnabled() override;
  Result<std::vector<Grant>> List() override;
  Status Put(const Grant& g) override;
  Status SetGloballyEnabled(bool on) override;
  Status TouchLastUsed(const std::string& id, clock::TimePoint t) override;
  const std::string& Path() const override { return path_; }

 private:
  struct State;
  static Result<State> ReadStateFile(const std::string& path);
  static Status WriteStateFile(const std::string& path, const State& st);
  template <class F>
  Status Change(F&& f);
  friend Result<std::unique_ptr<JSONStore>> NewJSONStore(const std::string& path);

  std::string path_;
  std::mutex mu_;
};

// Opens the store at `path`: creates its directory (0750 with the set-group-ID bit) and,
// when the file does not exist, writes an empty store switched off. An existing file is not
// read here.
Result<std::unique_ptr<JSONStore>> NewJSONStore(const std::string& path);

}  // namespace dodive::certexport
