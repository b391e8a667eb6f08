#include "deviceca/ca.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "fsutil/fsutil.h"
#include "log/log.h"
#include "paths/paths.h"
#include "pki/openssl.h"
#include "textfmt/textfmt.h"

namespace dodive::deviceca {
namespace {

using pki::BioPtr;
using pki::BioText;
using pki::SSLError;

std::mutex g_create_mu;

std::string Dir(const std::string& dir) {
  return dir.empty() ? DefaultDir() : dir;
}

Result<std::string> ReadAll(const std::string& path) {
  // Not through a link at the name: the folder is the service's own.
  auto data = fsutil::ReadNoFollow(path, 1 << 20);
  if (!data && data.error().Is(fsutil::kErrMissing))
    return Errf("open {}: {}", path, std::strerror(ENOENT));
  return data;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

int64_t UnixSeconds(clock::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// 16 random bytes, the first one forced to 0x40..0x7F: positive, always 16 bytes long.
Status SetNewSerial(X509* cert) {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof(raw)) != 1) {
    return Errf("Seriennummer erzeugen: {}", SSLError());
  }
  raw[0] = static_cast<unsigned char>((raw[0] & 0x7F) | 0x40);
  BIGNUM* bn = BN_bin2bn(raw, sizeof(raw), nullptr);
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  if (!ok) return Errf("Seriennummer erzeugen: {}", SSLError());
  return Ok();
}

Result<std::string> KeyPEM(EVP_PKEY* key) {
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_PrivateKey_traditional(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) {
    return Err(SSLError());
  }
  return BioText(b.get());
}

Result<std::string> CertPEMOf(X509* cert) {
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(b.get(), cert)) return Err(SSLError());
  return BioText(b.get());
}

void AddName(X509_NAME* name, const char* field, std::string_view value) {
  X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(value.data()),
                             static_cast<int>(value.size()), -1, 0);
}

bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// At most `max` UTF-8 characters of s, cut on a character boundary.
std::string CutChars(std::string_view s, size_t max) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == max) return std::string(s.substr(0, i));
      ++chars;
    }
  }
  return std::string(s);
}

// Now plus `days` calendar days of the local calendar (same local time of day).
clock::TimePoint AddLocalDays(clock::TimePoint now, int days) {
  time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm tm {};
  localtime_r(&t, &tm);
  tm.tm_mday += days;
  tm.tm_isdst = -1;
  time_t later = mktime(&tm);
  auto frac = now - std::chrono::system_clock::from_time_t(t);
  return std::chrono::system_clock::from_time_t(later) + frac;
}

clock::TimePoint FromASN1(const ASN1_TIME* t) {
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Moves a lone CA file aside so that creating a new pair never overwrites it.
void MoveOrphan(const std::string& path) {
  if (!FileExists(path)) return;
  time_t t = std::chrono::system_clock::to_time_t(clock::Now());
  struct tm tm {};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::string to = path + ".orphan-" + stamp;
  if (::rename(path.c_str(), to.c_str()) == 0) {
    log::Warn("Geräte-CA unvollständig: {} beiseitegelegt als {}", path, to);
  } else {
    log::Warn("Geräte-CA unvollständig: {} ließ sich nicht beiseitelegen: {}", path,
              std::strerror(errno));
  }
}

Result<std::pair<std::string, std::string>> CreateCA() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return Errf("CA-Schlüssel erzeugen: {}", SSLError());
  KeyPtr key_guard(key, EVP_PKEY_free);
  auto key_pem = KeyPEM(key);
  if (!key_pem) return Wrapped(key_pem.error(), "CA-Schlüssel erzeugen");

  X509* cert = X509_new();
  CertPtr cert_guard(cert, X509_free);
  auto fail = [] { return Errf("CA-Zertifikat erzeugen: {}", SSLError()); };
  X509_set_version(cert, 2);
  if (auto s = SetNewSerial(cert); !s) return std::unexpected(s.error());
  int64_t now = UnixSeconds(clock::Now());
  ASN1_TIME_set(X509_getm_notBefore(cert), static_cast<time_t>(now - 3600));
  ASN1_TIME_set(X509_getm_notAfter(cert), static_cast<time_t>(now + 3650LL * 24 * 3600));
  X509_NAME* name = X509_get_subject_name(cert);
  AddName(name, "O", "DODI-VE");
  AddName(name, "CN", "DODI-VE Device CA");
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  const std::pair<int, const char*> exts[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,keyCertSign,cRLSign"},
      {NID_subject_key_identifier, "hash"},
  };
  for (const auto& [nid, value] : exts) {
    if (!AddExt(cert, cert, nid, value)) return fail();
  }
  if (X509_sign(cert, key, EVP_sha256()) == 0) return fail();
  auto pem = CertPEMOf(cert);
  if (!pem) return fail();
  return std::make_pair(*pem, *key_pem);
}

}  // namespace

void CA::CertFree::operator()(X509* c) const {
  X509_free(c);
}
void CA::KeyFree::operator()(EVP_PKEY* k) const {
  EVP_PKEY_free(k);
}

std::string DefaultDir() {
  static const std::string env = [] {
    const char* v = std::getenv("ZERV_DEVICE_CA_DIR");
    return v ? std::string(textfmt::TrimSpace(v)) : std::string();
  }();
  return env.empty() ? paths::Get().device_ca_dir : env;
}

Result<CA> Load(const std::string& dir_in) {
  std::string dir = Dir(dir_in);
  auto cert_pem = ReadAll(dir + "/ca.pem");
  if (!cert_pem) return Wrapped(cert_pem.error(), "CA-Zertifikat lesen");
  auto key_pem = ReadAll(dir + "/ca.key");
  if (!key_pem) return Wrapped(key_pem.error(), "CA-Schlüssel lesen");

  CA ca;
  ca.dir_ = dir;
  ca.cert_pem_ = *cert_pem;
  if (cert_pem->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return Err("CA-Zertifikat: kein PEM-Zertifikat");
  }
  {
    BioPtr b(BIO_new_mem_buf(cert_pem->data(), static_cast<int>(cert_pem->size())));
    ca.cert_.reset(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
    if (!ca.cert_) return Errf("CA-Zertifikat: {}", SSLError());
  }
  if (key_pem->find("-----BEGIN ") == std::string::npos) return Err("CA-Schlüssel: kein PEM");
  {
    BioPtr b(BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())));
    ca.key_.reset(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
    if (!ca.key_) return Errf("CA-Schlüssel: {}", SSLError());
  }
  if (EVP_PKEY_get_base_id(ca.key_.get()) != EVP_PKEY_EC) {
    return Err("CA-Schlüssel: kein EC-Schlüssel");
  }
  if (X509_check_private_key(ca.cert_.get(), ca.key_.get()) != 1) {
    ERR_clear_error();
    return Err(
        "CA-Schlüssel und -Zertifikat gehören nicht zusammen — vermutlich unvollständig "
        "wiederhergestellt");
  }
  return ca;
}

bool Exists(const std::string& dir_in) {
  std::string dir = Dir(dir_in);
  return FileExists(dir + "/ca.pem") && FileExists(dir + "/ca.key");
}

Result<CA> Ensure(const std::string& dir_in) {
  std::string dir = Dir(dir_in);
  if (Exists(dir)) return Load(dir);
  std::lock_guard l(g_create_mu);
  if (Exists(dir)) return Load(dir);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec == std::errc::no_space_on_device) return Err(kDiskFullText, kErrDiskFull);
  if (ec) return Errf("CA-Verzeichnis anlegen: {}", ec.message());
  (void)fsutil::ChmodDirNoFollow(dir, 0700);
  auto made = CreateCA();
  if (!made) return std::unexpected(made.error());
  MoveOrphan(dir + "/ca.key");
  MoveOrphan(dir + "/ca.pem");
  if (auto s = fsutil::WriteFileAtomic(dir + "/ca.key", made->second, {.mode = 0600}); !s) {
    return Wrapped(s.error(), "CA-Schlüssel schreiben");
  }
  if (auto s = fsutil::WriteFileAtomic(dir + "/ca.pem", made->first, {.mode = 0644}); !s) {
    ::unlink((dir + "/ca.key").c_str());
    return Wrapped(s.error(), "CA-Zertifikat schreiben");
  }
  return Load(dir);
}

Result<std::string> CA::CRL(const std::vector<Revocation>& revoked) const {
  // Serials first: a bad one names itself and nothing is signed.
  std::vector<BIGNUM*> serials;
  auto free_serials = [&] {
    for (BIGNUM* b : serials) BN_free(b);
  };
  for (const auto& r : revoked) {
    std::string s(textfmt::TrimSpace(r.Serial));
    BIGNUM* bn = nullptr;
    if (!IsSerialHex(s) || BN_hex2bn(&bn, s.c_str()) != static_cast<int>(s.size())) {
      BN_free(bn);
      free_serials();
      return Errf("Seriennummer {} ist keine gültige Hex-Zahl", textfmt::Quote(r.Serial));
    }
    serials.push_back(bn);
  }
  auto fail = [&] {
    free_serials();
    return Errf("Sperrliste erzeugen: {}", SSLError());
  };
  X509_CRL* crl = X509_CRL_new();
  std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> guard(crl, X509_CRL_free);
  if (!crl || !X509_CRL_set_version(crl, 1) ||
      !X509_CRL_set_issuer_name(crl, X509_get_subject_name(cert_.get()))) {
    return fail();
  }
  clock::TimePoint now = clock::Now();
  ASN1_TIME* last = ASN1_TIME_set(nullptr, static_cast<time_t>(UnixSeconds(now) - 60));
  X509_CRL_set1_lastUpdate(crl, last);
  ASN1_TIME_free(last);
  X509_CRL_set1_nextUpdate(crl, X509_get0_notAfter(cert_.get()));
  for (size_t i = 0; i < revoked.size(); ++i) {
    X509_REVOKED* rev = X509_REVOKED_new();
    ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(serials[i], nullptr);
    clock::TimePoint at = revoked[i].At == clock::TimePoint{} ? now : revoked[i].At;
    ASN1_TIME* when = ASN1_TIME_set(nullptr, static_cast<time_t>(UnixSeconds(at)));
    bool ok = rev && serial && when && X509_REVOKED_set_serialNumber(rev, serial) &&
              X509_REVOKED_set_revocationDate(rev, when);
    ASN1_INTEGER_free(serial);
    ASN1_TIME_free(when);
    if (!ok || !X509_CRL_add0_revoked(crl, rev)) {
      X509_REVOKED_free(rev);
      return fail();
    }
  }
  // CRL number and the issuer's key identifier.
  ASN1_INTEGER* number = ASN1_INTEGER_new();
  ASN1_INTEGER_set_int64(number, UnixSeconds(now));
  bool ok = X509_CRL_add1_ext_i2d(crl, NID_crl_number, number, 0, 0) == 1;
  ASN1_INTEGER_free(number);
  if (!ok) return fail();
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert_.get(), nullptr, nullptr, crl, 0);
  if (X509_EXTENSION* aki =
          X509V3_EXT_conf_nid(nullptr, &ctx, NID_authority_key_identifier, "keyid:always")) {
    X509_CRL_add_ext(crl, aki, -1);
    X509_EXTENSION_free(aki);
  } else {
    ERR_clear_error();
  }
  X509_CRL_sort(crl);
  if (X509_CRL_sign(crl, key_.get(), EVP_sha256()) == 0) return fail();
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509_CRL(b.get(), crl)) return fail();
  free_serials();
  return BioText(b.get());
}

clock::TimePoint CA::NotAfter() const {
  return FromASN1(X509_get0_notAfter(cert_.get()));
}

Result<Identity> CA::Issue(std::string_view label_in, int days) const {
  std::string label(textfmt::TrimSpace(label_in));
  if (label.empty()) return Err("Bezeichnung darf nicht leer sein");
  if (days < 0) return Err("Gültigkeit darf nicht negativ sein");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return Errf("Schlüssel erzeugen: {}", SSLError());
  KeyPtr key_guard(key, EVP_PKEY_free);

  X509* cert = X509_new();
  CertPtr cert_guard(cert, X509_free);
  auto fail = [] { return Errf("Zertifikat erzeugen: {}", SSLError()); };
  if (!cert) return fail();
  X509_set_version(cert, 2);
  if (auto s = SetNewSerial(cert); !s) return std::unexpected(s.error());

  clock::TimePoint now = clock::Now();
  clock::TimePoint ca_end = NotAfter();
  clock::TimePoint end = ca_end;
  if (days > 0) end = std::min(AddLocalDays(now, days), ca_end);
  auto secs = [](clock::TimePoint t) { return static_cast<time_t>(UnixSeconds(t)); };
  ASN1_TIME_set(X509_getm_notBefore(cert), secs(now) - 3600);
  ASN1_TIME_set(X509_getm_notAfter(cert), secs(end));

  X509_NAME* name = X509_get_subject_name(cert);
  AddName(name, "O", "DODI-VE");
  // X.509 bounds a common name to 64 characters; the record keeps the whole label.
  AddName(name, "CN", CutChars(label, 64));
  X509_set_issuer_name(cert, X509_get_subject_name(cert_.get()));
  X509_set_pubkey(cert, key);
  if (!AddExt(cert, cert_.get(), NID_key_usage, "critical,digitalSignature") ||
      !AddExt(cert, cert_.get(), NID_ext_key_usage, "clientAuth") ||
      !AddExt(cert, cert_.get(), NID_authority_key_identifier, "keyid")) {
    return fail();
  }
  if (X509_sign(cert, key_.get(), EVP_sha256()) == 0) return fail();

  Identity id;
  auto cert_pem = CertPEMOf(cert);
  if (!cert_pem) return fail();
  auto key_pem = KeyPEM(key);
  if (!key_pem) return fail();
  unsigned char* der = nullptr;
  int der_len = i2d_X509(cert, &der);
  if (der_len <= 0) return fail();
  id.Fingerprint = Fingerprint(
      std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(der_len)));
  OPENSSL_free(der);
  id.Serial = SerialHex(X509_get0_serialNumber(cert));
  id.CertPEM = std::move(*cert_pem);
  id.KeyPEM = std::move(*key_pem);
  id.BundlePEM = id.CertPEM + id.KeyPEM + cert_pem_;
  id.NotAfter = FromASN1(X509_get0_notAfter(cert));
  return id;
}

std::string SerialHex(const ASN1_INTEGER* serial) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  if (!bn) return {};
  std::string bytes(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  BN_free(bn);
  return textfmt::HexEncode(bytes, /*upper=*/true);
}

bool IsSerialHex(std::string_view s) {
  return !s.empty() && s.size() <= 40 &&
         s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

std::string Fingerprint(std::string_view der) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), md);
  return "sha256:" + textfmt::HexEncode(md, sizeof md);
}

Result<std::string> NewPassword(int length) {
  if (length < 1) length = 16;
  constexpr unsigned kN = kPasswordAlphabet.size();
  // Bytes at or above the largest multiple of 57 are drawn again: every letter equally likely.
  constexpr unsigned kLimit = 256 - 256 % kN;
  std::string out;
  out.reserve(static_cast<size_t>(length));
  while (out.size() < static_cast<size_t>(length)) {
    unsigned char buf[32];
    if (RAND_bytes(buf, sizeof buf) != 1) return Errf("Kennwort erzeugen: {}", SSLError());
    for (unsigned char c : buf) {
      if (c >= kLimit) continue;
      out += kPasswordAlphabet[c % kN];
      if (out.size() == static_cast<size_t>(length)) break;
    }
  }
  return out;
}

}  // namespace dodive::deviceca
