#include "certexport/exporter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "pki/bundle.h"
#include "pki/openssl.h"
#include "textfmt/rfc3339.h"
#include "textfmt/textfmt.h"

namespace dodive::certexport {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::optional<AuditEvent> AuditEventFromJSON(std::string_view line) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  AuditEvent e;
  auto str = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  std::string time;
  if (!str("time", time) || !str("grant_id", e.GrantID) || !str("client_ip", e.ClientIP) ||
      !str("fingerprint", e.Fingerprint) || !str("err", e.Err))
    return std::nullopt;
  if (!time.empty()) {
    auto t = textfmt::ParseRFC3339(time);
    if (!t) return std::nullopt;
    e.Time = *t;
  }
  if (auto it = j.find("ok"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    e.OK = it->get<bool>();
  }
  return e;
}

}  // namespace

nlohmann::ordered_json AuditEventToJSON(const AuditEvent& e) {
  nlohmann::ordered_json j;
  j["time"] = textfmt::FormatRFC3339Nano(e.Time);
  j["grant_id"] = e.GrantID;
  j["client_ip"] = e.ClientIP;
  if (!e.Fingerprint.empty()) j["fingerprint"] = e.Fingerprint;
  j["ok"] = e.OK;
  if (!e.Err.empty()) j["err"] = e.Err;
  return j;
}

// ---- audit file ----------------------------------------------------------------------------

FileAudit::~FileAudit() {
  if (fd_ >= 0) ::close(fd_);
}

Status FileAudit::OpenLocked() {
  if (fd_ >= 0) return Ok();
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return Errf("open {}: {}", path_, std::strerror(errno));
  fd_ = fd;
  return Ok();
}

Status FileAudit::Open() {
  std::lock_guard l(mu_);
  return OpenLocked();
}

Status FileAudit::Record(AuditEvent e) {
  if (e.Time == clock::TimePoint{}) e.Time = clock::Now();
  std::string line =
      AuditEventToJSON(e).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::lock_guard l(mu_);
  bool opened_here = fd_ < 0;
  DODIVE_TRY(OpenLocked());
  ssize_t n;
  do {
    n = ::write(fd_, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  int err = errno;
  if (opened_here) ::close(std::exchange(fd_, -1));
  if (n < 0) return Errf("write {}: {}", path_, std::strerror(err));
  if (size_t(n) != line.size()) return Errf("write {}: short write", path_);
  return Ok();
}

// ---- bundle --------------------------------------------------------------------------------

Result<Bundle> LoadAndValidate(const std::string& path) {
  Bundle b;
  {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Errf("read cert file: open {}: {}", path, std::strerror(errno));
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        ::close(fd);
        return Errf("read cert file: read {}: {}", path, std::strerror(e));
      }
      if (n == 0) break;
      b.data.append(buf, size_t(n));
    }
    ::close(fd);
  }

  std::vector<std::string> chain;
  std::string key_der;
  {
    pki::BioPtr bio(BIO_new_mem_buf(b.data.data(), int(b.data.size())));
    for (;;) {
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long len = 0;
      if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
      std::string type = name;
      std::string der(reinterpret_cast<char*>(data), size_t(len));
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
      if (type == "CERTIFICATE")
        chain.push_back(std::move(der));
      else if (type == "PRIVATE KEY" || type == "EC PRIVATE KEY" || type == "RSA PRIVATE KEY")
        key_der = std::move(der);
    }
    ERR_clear_error();  // the end of the blocks leaves a "no start line" behind
  }
  if (chain.empty() || key_der.empty())
    return Err("bundle must contain at least one CERTIFICATE and one PRIVATE KEY block");

  const auto* kp = reinterpret_cast<const unsigned char*>(key_der.data());
  std::unique_ptr<EVP_PKEY, PKeyFree> key(d2i_AutoPrivateKey(nullptr, &kp, long(key_der.size())));
  if (!key)
    return Errf("private key does not match certificate: Schlüssel nicht lesbar: {}",
                pki::SSLError());
  const auto* cp = reinterpret_cast<const unsigned char*>(chain[0].data());
  std::unique_ptr<X509, X509Free> leaf(d2i_X509(nullptr, &cp, long(chain[0].size())));
  if (!leaf) return Errf("parse leaf cert: {}", pki::SSLError());
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return Err(
        "private key does not match certificate: der Schlüssel gehört nicht zum ersten "
        "Zertifikat");
  }

  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(chain[0].data()), chain[0].size(), md);
  b.fingerprint = textfmt::HexEncode(md, sizeof md);
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(leaf.get()), &tm) == 1)
    b.not_after = std::chrono::system_clock::from_time_t(timegm(&tm));
  return b;
}

// ---- export --------------------------------------------------------------------------------

Status Exporter::Export(const std::string& client_ip, const std::string& grant_id,
                        std::ostream& out) {
  auto fail = [&](Error e) -> Status {
    AuditEvent ev;
    ev.Time = clock::Now();
    ev.GrantID = grant_id;
    ev.ClientIP = client_ip;
    ev.Err = e.message;
    (void)audit_.Record(std::move(ev));
    return std::unexpected(std::move(e));
  };

  auto on = store_.GloballyEnabled();
  if (!on) return fail(on.error().Wrap("read global flag"));
  if (!*on) return fail(Error("cert export is globally disabled"));
  auto g = store_.Get(grant_id);
  if (!g) return fail(g.error().Wrap("grant lookup"));
  if (!g->Enabled)
    return fail(Error(fmt::format("grant {} is disabled", textfmt::Quote(grant_id))));
  if (auto v = g->Validate(); !v) return fail(v.error());
  auto file = pki::Manager(cert_dir_).BundlePath(g->CertName);
  if (!file) return fail(file.error());
  auto bundle = LoadAndValidate(*file);
  if (!bundle)
    return fail(bundle.error().Wrap(fmt::format("load cert {}", textfmt::Quote(g->CertName))));
  // The audit log must be writable before the key leaves: a successful export always leaves
  // its line.
  if (auto a = audit_.Open(); !a) return fail(a.error().Wrap("open audit log"));

  errno = 0;
  out.write(bundle->data.data(), std::streamsize(bundle->data.size()));
  out.flush();
  if (!out) {
    int e = errno;
    return fail(
        Error(fmt::format("write output: {}", e ? std::string(std::strerror(e))
                                                : std::string("Ausgabe nicht schreibbar"))));
  }

  // Only the last use changes, on the grant as stored now; a failure (an account that may not
  // write the store's folder) does not fail the export.
  (void)store_.TouchLastUsed(grant_id, clock::Now());

  AuditEvent ok;
  ok.Time = clock::Now();
  ok.GrantID = grant_id;
  ok.ClientIP = client_ip;
  ok.Fingerprint = bundle->fingerprint;
  ok.OK = true;
  return audit_.Record(std::move(ok));
}

// ---- reading the log -----------------------------------------------------------------------

Result<std::vector<AuditEvent>> ReadAuditLog(const std::string& path, int limit) {
  constexpr size_t kMaxLine = 65536;  // a line with its line feed
  std::vector<AuditEvent> out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return out;
    return Errf("open {}: {}", path, std::strerror(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat sb;
  if (::fstat(fd, &sb) != 0) return Errf("stat {}: {}", path, std::strerror(errno));

  // Lines are collected newest first, walking blocks from the end of the file. `tail` holds
  // the bytes of the line whose beginning lies in an earlier block.
  std::vector<std::string> lines;
  auto want_more = [&] { return limit <= 0 || lines.size() < size_t(limit); };
  auto take = [&](std::string_view line) -> Status {
    if (line.size() + 1 > kMaxLine)
      return Errf("read {}: Zeile länger als {} Bytes", path, kMaxLine);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
    return Ok();
  };
  off_t pos = sb.st_size;
  std::string tail;
  std::string block;
  while (pos > 0 && want_more()) {
    size_t n = size_t(std::min<off_t>(pos, 1 << 16));
    pos -= off_t(n);
    block.resize(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd, block.data() + got, n - got, pos + off_t(got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Errf("read {}: {}", path, std::strerror(errno));
      if (r == 0) return Errf("read {}: Datei wurde während des Lesens gekürzt", path);
      got += size_t(r);
    }
    block += tail;
    size_t end = block.size();
    while (want_more()) {
      size_t nl = end == 0 ? std::string::npos : block.rfind('\n', end - 1);
      if (nl == std::string::npos) break;
      DODIVE_TRY(take(std::string_view(block).substr(nl + 1, end - nl - 1)));
      end = nl;
    }
    tail = block.substr(0, end);
    if (tail.size() + 1 > kMaxLine && want_more())
      return Errf("read {}: Zeile länger als {} Bytes", path, kMaxLine);
  }
  if (pos == 0 && want_more()) DODIVE_TRY(take(tail));

  out.reserve(lines.size());
  for (const auto& l : lines)
    if (auto e = AuditEventFromJSON(l)) out.push_back(std::move(*e));
  return out;
}

}  // namespace dodive::certexport
