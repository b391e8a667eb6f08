// The export itself, run by the SSH server as forced command once per fetch: checks the
// switch, the grant and the bundle, writes the bundle to the output and records every attempt
// in a JSON-lines audit log, which the web interface reads back.
#pragma once

#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "certexport/grants.h"
#include "clock/clock.h"

namespace dodive::certexport {

// The certificate folder the export reads when its command line names none (--cert-dir).
inline constexpr const char* kDefaultCertDir = "/etc/haproxy/certs";

struct AuditEvent {
  clock::TimePoint Time{};
  std::string GrantID;
  std::string ClientIP;
  std::string Fingerprint;  // SHA-256 of the leaf, lower-case hex; only on success
  bool OK = false;
  std::string Err;  // full text of a failure
};

// {"time","grant_id","client_ip","fingerprint"?, "ok","err"?} in this order.
nlohmann::ordered_json AuditEventToJSON(const AuditEvent& e);

class Audit {
 public:
  virtual ~Audit() = default;
  // Makes sure a later Record can be written (the file recorder opens its file here); the
  // export calls it before anything goes to the output.
  virtual Status Open() { return Ok(); }
  virtual Status Record(AuditEvent e) = 0;
};

// Appends one compact JSON line per event to a file (created 0640), each in a single write.
class FileAudit final : public Audit {
 public:
  explicit FileAudit(std::string path) : path_(std::move(path)) {}
  ~FileAudit() override;
  FileAudit(const FileAudit&) = delete;
  FileAudit& operator=(const FileAudit&) = delete;
  Status Open() override;
  Status Record(AuditEvent e) override;

 private:
  Status OpenLocked();
  std::string path_;
  std::mutex mu_;
  int fd_ = -1;
};

struct Bundle {
  std::string data;         // the file's bytes exactly as read
  std::string fingerprint;  // SHA-256 of the first certificate's DER, lower-case hex
  clock::TimePoint not_after{};
};

// Reads a PEM bundle (certificate chain and private key) and checks that it holds at least one
// certificate and a key belonging to the first one.
Result<Bundle> LoadAndValidate(const std::string& path);

class Exporter {
 public:
  Exporter(Store& store, Audit& audit, std::string cert_dir)
      : store_(store), audit_(audit), cert_dir_(std::move(cert_dir)) {}
  // Writes the bundle of grant `grant_id` to `out`. Nothing reaches `out` unless every check
  // passed and the audit log is open; every attempt leaves an audit line when it can.
  Status Export(const std::string& client_ip, const std::string& grant_id, std::ostream& out);

 private:
  Store& store_;
  Audit& audit_;
  std::string cert_dir_;
};

// The newest `limit` events of the log, newest first (every event for limit <= 0). Lines that
// do not decode are skipped; a missing file gives an empty list. Reads the file backwards from
// its end, so the cost follows `limit`, not the log's length.
Result<std::vector<AuditEvent>> ReadAuditLog(const std::string& path, int limit);

}  // namespace dodive::certexport
