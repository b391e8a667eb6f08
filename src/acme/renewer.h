// The certificate renewer: once a day it corrects each record's expiry from its bundle, renews
// what ends within the renew window (ACME certificates at the CA, self-signed ones anew; uploads
// are only reported), records the outcome, and reloads HAProxy once when anything was renewed.
// Renewals write into the record's own file.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "acme/acme.h"
#include "base/error.h"
#include "safe/safe.h"
#include "store/certificates.h"
#include "store/db.h"

namespace dodive::acme {

// Reloads HAProxy so that renewed bundles are served.
class HAProxyReloader {
 public:
  virtual ~HAProxyReloader() = default;
  virtual Status Reload() = 0;
};

// The renewals a pass performs; by default those of the ACME manager and its bundle writer.
struct RenewOps {
  std::function<Status(const std::vector<std::string>& names, const IssueOptions& o,
                       const std::string& target)>
      issueHTTP;
  std::function<Status(const std::vector<std::string>& names, const std::string& provider,
                       const std::map<std::string, std::string>& creds, const IssueOptions& o,
                       const std::string& target)>
      issueDNS;
  std::function<Status(const std::vector<std::string>& names, int days, const std::string& target)>
      selfSigned;
};

class Renewer {
 public:
  Renewer(store::DB& db, Manager& manager, HAProxyReloader* reloader, std::chrono::hours interval,
          std::chrono::hours warnWin);

  // The body of the supervised task "cert-renewer": the first pass after 60 s, then one per
  // interval, until Stop. A pass under way is finished first.
  void loop();
  void Stop();
  // One pass; returns the number of renewed certificates.
  int runOnce();
  // Renews one record and records the outcome; true when it renewed.
  bool renewOne(const IssueOptions& o, const store::Certificate& c);

  // Seams for tests: the renewals and the wait before the first pass.
  void SetOps(RenewOps ops) { ops_ = std::move(ops); }
  void SetFirstDelay(std::chrono::milliseconds d) { first_delay_ = d; }

 private:
  store::DB& db_;
  Manager& manager_;
  RenewOps ops_;
  HAProxyReloader* reloader_;
  std::chrono::hours interval_;
  std::chrono::hours warnWin_;
  std::chrono::milliseconds first_delay_{60000};
  safe::StopSignal stop_;
};

std::unique_ptr<Renewer> NewRenewer(store::DB& db, Manager& manager, HAProxyReloader* reloader,
                                    std::chrono::hours interval, std::chrono::hours warnWin);

}  // namespace dodive::acme
