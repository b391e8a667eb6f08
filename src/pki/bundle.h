// Certificate bundles: one PEM file per certificate in the certificate directory, named after
// the certificate's first name plus ".pem", the certificate blocks first and the private key
// last, group haproxy and mode 0640. HAProxy serves them through its certificate lists.
//
// Every writer checks the bundle before it is written (CheckBundle: every block decodes, the
// key belongs to the first certificate, the chain links up) and writes it to a staged file
// beside its place, which passes the bundle gate (HAProxy's own check, see SetBundleGate)
// before a rename puts it in place: HAProxy never reads a half-written, unusable or refused
// bundle, and a failed write leaves the old one in place.
#pragma once

#include <openssl/evp.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clock/clock.h"

namespace dodive::pki {

// The error kind of a self-signed write refused because the file in its place holds a
// certificate that a certificate authority issued.
inline constexpr const char* kErrCAIssued = "ca_issued";

// What every bundle writer of the process passes before its new bundle replaces anything:
// `staged` is the complete bundle in a hidden temporary file beside `path`. The gate checks
// it and, when it passes, calls `install` (the rename over `path`) before it lets anything
// else change what HAProxy loads. A refusal is returned by the writer; the staged file is
// then removed and `path` stays as it was. nullptr (the default): installed at once.
using BundleGate = std::function<Status(const std::string& staged, const std::string& path,
                                        const std::function<Status()>& install)>;
void SetBundleGate(BundleGate gate);

// The one rule for the name of a file in the certificate folder: letters, digits and
// ". _ - * @ +", not empty, not beginning with a dot, without ".." and at most
// kMaxBundleFileName bytes. Such a name can never change a certificate-list line, hide a file or
// leave the folder, and every name made from it fits the file system's 255 bytes: the staged
// copy beside it (".<name>.<16 hex digits>.tmp"), the kept copy of a CA-issued bundle
// ("<name>.pre-selfsigned-<time>.bak"), the restores' temporary and rollback copies, and the
// files HAProxy looks for beside a bundle ("<name>.issuer", ...). Every name that becomes a
// bundle file (creation, upload, renewal, the directory sync, a restore, a backup) passes it.
inline constexpr size_t kMaxBundleFileName = 200;
bool IsBundleFileName(std::string_view name);

class Manager {
 public:
  explicit Manager(std::string cert_dir) : cert_dir_(std::move(cert_dir)) {}

  const std::string& CertDir() const { return cert_dir_; }
  // The bundle file of a certificate name ("*." of a wildcard kept): the folder, "/", the name
  // and ".pem". A name whose file name fails IsBundleFileName (a slash, "..", a control
  // character, a blank, empty or beginning with a dot) is refused with a German text: nothing
  // reaches a file outside the folder through a certificate's name.
  Result<std::string> BundlePath(std::string_view name) const;
  // The bundle file a path stands for in this folder: its last element, which must be a bundle
  // file name ending in ".pem" (a restore adopts the records of another certificate folder this
  // way; a proxy host's certificate reference is read this way). Refused like BundlePath, and
  // for a path whose last element does not end in ".pem".
  Result<std::string> RecordFile(std::string_view stored) const;
  // The file a certificate record's stored path names, before anything opens, writes or
  // removes it: exactly a bundle file of this folder (RecordFile gives it back unchanged),
  // else refused with the reason ("… liegt nicht im Zertifikatsordner …" or the name rule's).
  Result<std::string> StoredFile(std::string_view stored) const;
  // The certificate name a bundle file name ("<name>.pem") stands for; refused like
  // BundlePath (the directory sync takes only such files).
  static Result<std::string> NameOfFile(std::string_view file);
  // Whether StoredFile takes `path`.
  bool Holds(std::string_view path) const;

  // An issued chain (DER, leaf first) with its key in PKCS #8. The bundle goes to
  // `target` when given, else to the name's bundle path.
  Status WriteCert(std::string_view name, const std::vector<std::string>& chain_der, EVP_PKEY* key,
                   const std::string& target = {}) const;

  // A self-signed ECDSA P-256 certificate for all names (cleaned with DedupeNonEmpty), named
  // after the first one; returns the bundle path. `target` (a renewal) replaces that path when
  // given. A certificate that a CA issued in that place is never replaced unasked: without
  // `replace_ca_issued` the write is refused (error kind kErrCAIssued); with it the old
  // bundle is first kept as a copy beside it (CAIssuedCopyPath).
  Result<std::string> CreateSelfSignedMulti(const std::vector<std::string>& names, int days,
                                            const std::string& target = {},
                                            bool replace_ca_issued = false) const;
  Result<std::string> CreateSelfSigned(const std::string& name, int days) const {
    return CreateSelfSignedMulti({name}, days);
  }

  // A PEM certificate (chain) and its key as uploaded; stored as they came, trimmed.
  Result<std::string> ImportCustom(const std::string& name, std::string_view cert_pem,
                                   std::string_view key_pem) const;

  // A PKCS #12 file, converted by the openssl tool (again with -legacy when the first run
  // fails); the certificate that belongs to the key goes first.
  Result<std::string> ImportP12(const std::string& name, std::string_view p12,
                                const std::string& password) const;

  // A bundle text (PEMPairBundle, P12Bundle) checked and written as the name's bundle.
  Result<std::string> InstallBundle(const std::string& name, std::string_view text) const;

 private:
  Status EnsureDir() const;
  // A renewal's target: written only when Holds says it is a bundle file of this folder.
  Result<std::string> HeldTarget(const std::string& target) const;
  std::string cert_dir_;
};

// The bundle text of an uploaded PEM pair: certificate text and key text, each trimmed, each
// followed by a line feed; refused (German text) when CheckCertKeyPair refuses it.
Result<std::string> PEMPairBundle(std::string_view cert_pem, std::string_view key_pem);
// The bundle text of a PKCS #12 file (see Manager::ImportP12), checked.
Result<std::string> P12Bundle(std::string_view p12, const std::string& password);

// Where a CA-issued bundle is kept when a self-signed certificate replaces it on request:
// "<path>.pre-selfsigned-<UTC time>.bak" (no ".pem" ending: no certificate list or sync takes it).
std::string CAIssuedCopyPath(const std::string& path, clock::TimePoint at);
// Such copies hold private keys: of those beside `path`, the newest kKeptCAIssuedCopies stay
// (by the time in their names) and the older ones are removed.
inline constexpr size_t kKeptCAIssuedCopies = 3;
void PruneCAIssuedCopies(const std::string& path);

// Names with surrounding blanks removed, empty ones and exact repeats dropped, the first
// occurrence keeping its place.
std::vector<std::string> DedupeNonEmpty(const std::vector<std::string>& names);

// End of validity of the first "CERTIFICATE" block that parses.
// Error "no certificate found in <path>" when there is none.
Result<clock::TimePoint> ParseExpiry(const std::string& path);

// Names of the first usable certificate: the common name, then the DNS names other than it,
// cleaned like DedupeNonEmpty.
Result<std::vector<std::string>> CertFileDomains(const std::string& path);
// The same for a bundle text; error "no certificate found" when it has no usable certificate.
Result<std::vector<std::string>> BundleDomains(std::string_view text);

// Whether one of the certificate's names covers the host name: equal in any letter case, or a
// wildcard "*.<base>" and a host name of exactly one label more before <base>.
bool NamesCover(const std::vector<std::string>& names, std::string_view host);

// Whether the first usable certificate of the bundle names itself as its issuer (a
// self-signed certificate) rather than a certificate authority.
Result<bool> SelfIssued(const std::string& path);

// The mode of every bundle file; it belongs to the group haproxy (fsutil::ForHAProxy), through
// which HAProxy run as the user haproxy reads it.
inline constexpr mode_t kBundleMode = 0640;

// Takes a bundle written at `path` back: its earlier content `previous` is put in place again
// (atomically, group and mode as every bundle), or, when there was none, the file is removed.
// A put-back whose folder could not be synced counts as done: the earlier file is in place.
Status PutBackBundle(const std::string& path, const std::optional<std::string>& previous);

// Checks a bundle text as HAProxy will load it: every PEM block decodes, every certificate
// block is an X.509 certificate, the first private key (PKCS #8, SEC 1 or PKCS #1, not
// encrypted) parses and belongs to the first certificate, and each further certificate issued
// the one before it (names and signature). German refusal texts.
Status CheckBundle(std::string_view text);
// What in a bundle text HAProxy's TLS library refuses although CheckBundle takes it, in German
// words for a refusal ("sein RSA-Schlüssel hat nur 1024 Bit …", "es ist mit SHA1 signiert"):
// an RSA key below 2048 bits, or a certificate signed with MD5 or SHA-1. Empty when the bundle
// has none of these (then HAProxy refused it for a reason of its own, which it names).
std::string BundleWeakness(std::string_view text);
// CheckBundle of the bundle that a certificate text and a key text make together.
Status CheckCertKeyPair(std::string_view cert_pem, std::string_view key_pem);

}  // namespace dodive::pki
