// The CrowdSec bouncer side: a client of the Local API's decision stream that keeps the active
// ban decisions on single addresses and ranges in memory and hands them out as the content of
// the CrowdSec ACL file, a sorted list, a count and a health record. It decides nothing about
// HAProxy itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "clock/clock.h"

namespace dodive::crowdsec {

struct Decision {
  std::string value;  // an address or a CIDR, as received
  std::string scope;  // as received: "Ip", "Range"
  std::string type = "ban";
  std::string origin;  // "crowdsec" for the engine's own detections, "cscli", "CAPI" ...
  std::string scenario;
  clock::TimePoint until{};  // zero: no usable duration was given
};
void to_json(nlohmann::json& j, const Decision& d);

// The error kind of an answer with another status than 200; the status is in `status`.
inline constexpr std::string_view kAPIErrorKind = "crowdsec_api";
struct PollError {
  Error err;
  int status = 0;  // HTTP status of an API error, else 0
  bool IsAuth() const { return status == 401 || status == 403; }
};

struct Health {
  std::string lastErr;
  clock::TimePoint lastErrAt{};
  clock::TimePoint lastOKAt{};
};

// The largest answer body read (a startup answer of the community blocklist is far smaller).
inline constexpr size_t kMaxBody = 64u << 20;

class Client {
 public:
  explicit Client(std::chrono::milliseconds timeout = std::chrono::seconds(15));

  // Stores address and key; a change empties the set and asks for the whole set again.
  void SetConfig(std::string lapiURL, std::string apiKey);
  bool Configured() const;
  // One request of the stream; true when the set changed.
  std::expected<bool, PollError> Poll();
  // Every decision value, sorted ascending (the CrowdSec ACL file).
  std::vector<std::string> CIDRs() const;
  // All decisions, later ends first (no end last), equal ends by value.
  std::vector<Decision> Snapshot() const;
  size_t Count() const;
  // The maintenance task's record of its own polls: nullptr for a success.
  void NoteResult(const Error* err);
  Health GetHealth() const;
  // The stored address (the key is never handed out).
  std::string LAPIURL() const;

 private:
  std::chrono::milliseconds timeout_;
  mutable std::shared_mutex mu_;
  std::string lapiURL_;
  std::string apiKey_;
  uint64_t gen_ = 0;
  bool startupDone_ = false;
  std::map<std::string, Decision, std::less<>> decisions_;
  Health health_;
};

// A LAPI address the client may use: "http://" or "https://" with a host and no user part.
// The German refusal, or nothing.
std::optional<std::string> CheckLAPIURL(std::string_view url);

// A decision value HAProxy may take: an address, or a CIDR of at least /8 (IPv4) or /16 (IPv6).
bool ValidDecisionValue(std::string_view value);

}  // namespace dodive::crowdsec
