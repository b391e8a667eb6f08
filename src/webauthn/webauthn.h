// Our WebAuthn relying party: the creation and request options for the browser, the checks of
// registration (attestation "none" and packed) and sign-in (assertion) responses, the stored
// credential layout, and the in-memory store of ceremonies waiting for their finish request.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "clock/clock.h"

namespace dodive::webauthn {

using Bytes = std::vector<uint8_t>;

// COSE algorithm numbers we offer and verify, in the order offered.
inline constexpr int64_t kES256 = -7, kES384 = -35, kES512 = -36, kRS256 = -257, kRS384 = -258,
                         kRS512 = -259, kPS256 = -37, kPS384 = -38, kPS512 = -39, kEdDSA = -8;
const std::vector<int64_t>& OfferedAlgorithms();

// The longest credential id we accept (the WebAuthn limit).
inline constexpr size_t kMaxCredentialIDLen = 1023;
// The ceremony timeout sent to the browser.
inline constexpr std::chrono::milliseconds kTimeout = std::chrono::minutes(5);

std::string Base64URLEncode(std::span<const uint8_t> b);  // unpadded
Result<Bytes> Base64URLDecode(std::string_view s);        // padding tolerated
std::string Base64StdEncode(std::span<const uint8_t> b);  // padded
Result<Bytes> Base64StdDecode(std::string_view s);
// n bytes from the secure random source; a failure of the source is an error.
Result<Bytes> RandomBytes(size_t n);

struct RelyingParty {
  std::string id;            // host without port
  std::string display_name;  // the application name
  std::string origin;        // scheme "://" host[:port]
};
// Checks the relying-party id (an IP address, "localhost" or a dotted name) and builds the
// settings.
Result<RelyingParty> NewRelyingParty(std::string id, std::string display_name, std::string origin);

// Authenticator flag bits.
inline constexpr uint8_t kFlagUP = 0x01, kFlagUV = 0x04, kFlagBE = 0x08, kFlagBS = 0x10,
                         kFlagAT = 0x40, kFlagED = 0x80;

struct AuthenticatorData {
  Bytes rp_id_hash;  // 32 bytes
  uint8_t flags = 0;
  uint32_t sign_count = 0;
  // Attested credential data, present when the AT flag is set.
  Bytes aaguid;
  Bytes credential_id;
  Bytes public_key;  // the COSE key, as encoded
};
Result<AuthenticatorData> ParseAuthenticatorData(std::span<const uint8_t> data);

// A COSE public key made usable for OpenSSL.
struct PublicKey {
  int64_t alg = 0;
  std::shared_ptr<void> pkey;  // EVP_PKEY*, freed with its owner
};
Result<PublicKey> ParseCOSEKey(std::span<const uint8_t> cose);
// Verifies sig over data with the key under the COSE algorithm alg (must fit the key type).
Status VerifySignature(const PublicKey& key, int64_t alg, std::span<const uint8_t> data,
                       std::span<const uint8_t> sig);

struct AttestationObject {
  std::string fmt;
  Bytes auth_data;
  // Packed statement members; empty when absent.
  std::optional<int64_t> alg;
  Bytes sig;
  std::vector<Bytes> x5c;
  bool att_stmt_empty = true;
};
Result<AttestationObject> ParseAttestationObject(std::span<const uint8_t> data);

// Checks clientDataJSON: its type, its challenge against the expected raw challenge, and its
// origin against the one allowed origin.
Status CheckClientData(std::span<const uint8_t> client_data_json, std::string_view type,
                       std::span<const uint8_t> challenge, std::string_view origin);

// The stored passkey, as JSON in the credential record.
struct Credential {
  Bytes id;
  Bytes public_key;
  std::string attestation_type;
  std::string attestation_format;
  std::vector<std::string> transport;
  bool user_present = false, user_verified = false, backup_eligible = false, backup_state = false;
  Bytes aaguid;
  uint32_t sign_count = 0;
  bool clone_warning = false;
  std::string attachment;
  Bytes att_client_data_json, att_client_data_hash, att_authenticator_data, att_object;
  int64_t att_public_key_algorithm = 0;
};
nlohmann::json CredentialToJSON(const Credential& c);
Result<Credential> CredentialFromJSON(const nlohmann::json& j);
Result<Credential> CredentialFromText(std::string_view text);

// The account as the relying party sees it.
struct User {
  int64_t id = 0;
  std::string name;
  std::vector<Credential> creds;
  Bytes Handle() const;  // the id as 8 bytes, big-endian
};

// What a begun ceremony remembers until its finish request.
struct SessionData {
  Bytes challenge;
  std::string rp_id;
  Bytes user_handle;
  std::vector<Bytes> allowed_credential_ids;
  std::string user_verification = "preferred";
  std::vector<int64_t> cred_params;
};

struct Begun {
  nlohmann::json options;  // {"publicKey": {...}}
  SessionData session;
};

Result<Begun> BeginRegistration(const RelyingParty& rp, const User& user);
// Verifies the browser's registration response (JSON text) and gives the new credential.
Result<Credential> FinishRegistration(const RelyingParty& rp, const SessionData& s,
                                      std::string_view response_json);

Result<Begun> BeginLogin(const RelyingParty& rp, const User& user);
// Verifies the browser's assertion (JSON text) for one of the user's credentials and gives that
// credential updated (signature counter, flags). A counter that does not grow is refused.
struct Assertion {
  Credential credential;
  bool user_verified = false;
};
Result<Assertion> FinishLogin(const RelyingParty& rp, const SessionData& s, const User& user,
                              std::string_view response_json);

// Ceremonies waiting for their finish request, each usable once.
class ChallengeStore : public std::enable_shared_from_this<ChallengeStore> {
 public:
  static constexpr size_t kMaxEntries = 4096;
  struct Entry {
    SessionData session;
    std::string user;
    clock::TimePoint born{};
  };

  explicit ChallengeStore(clock::Duration max_age) : max_age_(max_age) {}
  // Builds a store and starts its sweeper ("webauthn-gc"), which runs Sweep once a period for as
  // long as the store lives.
  static std::shared_ptr<ChallengeStore> NewEvery(std::chrono::milliseconds period,
                                                  clock::Duration max_age);

  // Stores the ceremony under a new id (24 random bytes, unpadded base64url).
  Result<std::string> Put(SessionData s, std::string user);
  // Removes and gives the entry of the id; the age is not tested.
  std::optional<Entry> Take(std::string_view id);
  // Drops every entry older than the maximum age.
  void Sweep();
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  clock::Duration max_age_;
};

}  // namespace dodive::webauthn
