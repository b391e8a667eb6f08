// Publicly trusted certificates from an ACME certificate authority (RFC 8555): the account,
// orders, HTTP-01 through a short-lived listener on 127.0.0.1:8888 that HAProxy's port-80
// frontend forwards the challenge path to, DNS-01 through a provider hook, and the bundle
// written by the bundle writer. Issuance neither reloads HAProxy nor writes certificate
// records; the callers do.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pki/bundle.h"

namespace dodive::acme {

// What writes an issued bundle (see IssueOptions::Commit).
using BundleWrite = std::function<Status()>;

// Contact, CA server and key type of an issuance, as the ACME settings hold them; and, for a
// request that can be ended, its own stop and how its result is taken over.
struct IssueOptions {
  std::string Email;
  std::string CAServer;
  std::string KeyType;
  // Ends this issuance early, as the service's stop does (error kind kErrCancelled): the
  // request it serves was dismissed, deleted or replaced by a newer one.
  std::stop_token Cancel;
  // Called with the write of the issued bundle instead of writing it at once: the caller
  // checks, under its own lock, that the result is still wanted, calls `write`, and records
  // it. A refusal is the issuance's result, and nothing is written.
  std::function<Status(const BundleWrite& write)> Commit;

  std::string email() const;     // the placeholder contact when empty
  std::string caServer() const;  // "letsencrypt" when empty
  std::string keyType() const;   // "ec-256" when empty
};

// The placeholder contact (also the default of the e-mail setting); the contact check refuses it.
inline constexpr std::string_view kPlaceholderEmail = "admin@dodive.invalid";

// The error kind and text of an issuance cut off by the stop of the service.
inline constexpr const char* kErrStopped = "acme_stopped";
inline constexpr const char* kStoppedText = "abgebrochen: der Dienst wird beendet";
// The error kind and text of an issuance ended through IssueOptions::Cancel.
inline constexpr const char* kErrCancelled = "acme_cancelled";
inline constexpr const char* kCancelledText = "abgebrochen: die Anfrage wurde beendet";
// The error kind and text of a result not taken over because the certificate's record was
// deleted or changed while the work ran (a commit's refusal).
inline constexpr const char* kErrSuperseded = "acme_superseded";
inline constexpr const char* kSupersededText =
    "nicht übernommen: das Zertifikat wurde inzwischen gelöscht oder geändert";

// The directory URL of a CA server value: "letsencrypt" (and ""), "letsencrypt_test" or
// "staging", a value beginning with "https://" as it is; "zerossl" and others refused.
Result<std::string> caDirectoryURL(std::string_view ca);
// The address passes as account contact: an "@" inside, a "." inside the domain, and a last
// label that is not reserved for local networks ("lan", "home", "test", "local" ...).
bool validContactEmail(std::string_view email);

// Creates a DNS record for a DNS-01 challenge and waits for it to propagate (no longer than
// until `stop`); returns the clean-up that removes it.
using DNS01Setup = std::function<Result<std::function<void()>>(
    std::chrono::steady_clock::time_point deadline, const std::string& provider,
    const std::map<std::string, std::string>& credentials, const std::string& domain,
    const std::string& txt, std::stop_token stop)>;

class Manager {
 public:
  // `cert_dir`: where bundles and the ".acme" account keys live; `http_port`: the HTTP-01
  // listener's port on 127.0.0.1 ("8888" in production).
  Manager(std::string cert_dir, std::string http_port = "8888");

  const pki::Manager& Bundles() const { return bundles_; }

  // The bundle goes to `target` when given (a renewal keeps the record's file), else to the
  // first name's bundle path.
  Status IssueHTTP(const std::string& name, const IssueOptions& o) {
    return IssueHTTPMulti({name}, o);
  }
  Status IssueHTTPMulti(const std::vector<std::string>& names, const IssueOptions& o,
                        const std::string& target = {});
  Status IssueDNSMulti(const std::vector<std::string>& names, const std::string& provider,
                       const std::map<std::string, std::string>& credentials, const IssueOptions& o,
                       const std::string& target = {});
  // Registers (or confirms) the account at the CA, within 30 seconds.
  Status RegisterAccount(const std::string& email, const std::string& ca);

  // The DNS-01 provider hook (the providers' APIs unless replaced).
  void SetDNS01(DNS01Setup fn) { dns01_ = std::move(fn); }
  // Time limit of one issuance (240 s).
  void SetOrderTimeout(std::chrono::seconds t) { order_timeout_ = t; }

  // The service stops: every issuance and registration under way ends within about a second
  // (error kind kErrStopped), and every later one fails at once.
  void Stop() { stop_.request_stop(); }
  bool Stopped() const { return stop_.stop_requested(); }

 private:
  Status obtain(const std::vector<std::string>& names, const std::string& challenge,
                const std::string& provider, const std::map<std::string, std::string>& creds,
                const IssueOptions& o, const std::string& target);
  // The issuance itself, ended early once `stop` is requested.
  Status obtainUntil(const std::vector<std::string>& names, const std::string& challenge,
                     const std::string& provider, const std::map<std::string, std::string>& creds,
                     const IssueOptions& o, const std::string& target, std::stop_token stop);
  // Starts the HTTP-01 listener for `path`; returns its clean-up.
  Result<std::function<void()>> serveHTTP01(const std::string& path, const std::string& keyAuth,
                                            std::chrono::steady_clock::time_point deadline,
                                            std::stop_token ended);

  pki::Manager bundles_;
  std::string cert_dir_;
  std::string http_port_;
  std::timed_mutex chal_mu_;
  DNS01Setup dns01_;
  std::chrono::seconds order_timeout_{240};
  std::stop_source stop_;
};

// The stored DNS-provider credentials (a JSON object of strings) as the map IssueDNSMulti takes;
// members that are not strings, and a text that is not an object, give nothing.
std::map<std::string, std::string> DecodeDNSCredentials(std::string_view json);

}  // namespace dodive::acme
