#include "deviceca/ca.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "fsutil/fsutil.h"
#include "paths/paths.h"
#include "pki/openssl.h"
#include "textfmt/textfmt.h"

namespace dodive::deviceca {
namespace {

using pki::BioPtr;
using pki::BioText;
using pki::SSLError;

std::mutex g_create_mu;

std::string Trim(std::string s) {
  constexpr const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string Dir(const std::string& dir) {
  return dir.empty() ? DefaultDir() : dir;
}

Result<std::string> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Errf("open {}: {}", path, std::strerror(errno));
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

int64_t UnixSeconds(clock::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

Result<std::pair<std::string, std::string>> CreateCA() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return Errf("CA-Schlüssel erzeugen: {}", SSLError());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_guard(key, EVP_PKEY_free);
  std::string key_pem;
  {
    BioPtr b(BIO_new(BIO_s_mem()));
    if (!PEM_write_bio_PrivateKey_traditional(b.get(), key, nullptr, nullptr, 0, nullptr,
                                              nullptr)) {
      return Errf("CA-Schlüssel erzeugen: {}", SSLError());
    }
    key_pem = BioText(b.get());
  }

  X509* cert = X509_new();
  std::unique_ptr<X509, decltype(&X509_free)> cert_guard(cert, X509_free);
  auto fail = [] { return Errf("CA-Zertifikat erzeugen: {}", SSLError()); };
  X509_set_version(cert, 2);
  // A random positive 128-bit serial.
  {
    unsigned char raw[16];
    std::random_device rd;
    for (auto& c : raw) c = static_cast<unsigned char>(rd());
    raw[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(raw, sizeof(raw), nullptr);
    if (!bn || !BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert))) {
      BN_free(bn);
      return fail();
    }
    BN_free(bn);
  }
  int64_t now = UnixSeconds(clock::Now());
  ASN1_TIME_set(X509_getm_notBefore(cert), static_cast<time_t>(now - 3600));
  ASN1_TIME_set(X509_getm_notAfter(cert), static_cast<time_t>(now + 3650LL * 24 * 3600));
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("DODI-VE"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("DODI-VE Device CA"), -1, -1,
                             0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  const std::pair<int, const char*> exts[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,keyCertSign,cRLSign"},
      {NID_subject_key_identifier, "hash"},
  };
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return fail();
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert, key, EVP_sha256()) == 0) return fail();
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(b.get(), cert)) return fail();
  return std::make_pair(BioText(b.get()), key_pem);
}

}  // namespace

CA::CA(CA&& o) noexcept
    : cert_pem_(std::move(o.cert_pem_)),
      cert_(std::exchange(o.cert_, nullptr)),
      key_(std::exchange(o.key_, nullptr)) {}

CA& CA::operator=(CA&& o) noexcept {
  if (this != &o) {
    X509_free(cert_);
    EVP_PKEY_free(key_);
    cert_pem_ = std::move(o.cert_pem_);
    cert_ = std::exchange(o.cert_, nullptr);
    key_ = std::exchange(o.key_, nullptr);
  }
  return *this;
}

CA::~CA() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

std::string DefaultDir() {
  static const std::string env = [] {
    const char* v = std::getenv("ZERV_DEVICE_CA_DIR");
    return v ? Trim(v) : std::string();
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
  ca.cert_pem_ = *cert_pem;
  if (cert_pem->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return Err("CA-Zertifikat: kein PEM-Zertifikat");
  }
  {
    BioPtr b(BIO_new_mem_buf(cert_pem->data(), static_cast<int>(cert_pem->size())));
    ca.cert_ = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr);
    if (!ca.cert_) return Errf("CA-Zertifikat: {}", SSLError());
  }
  if (key_pem->find("-----BEGIN ") == std::string::npos) return Err("CA-Schlüssel: kein PEM");
  {
    BioPtr b(BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())));
    ca.key_ = PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr);
    if (!ca.key_) return Errf("CA-Schlüssel: {}", SSLError());
  }
  if (EVP_PKEY_get_base_id(ca.key_) != EVP_PKEY_EC) {
    return Err("CA-Schlüssel: kein EC-Schlüssel");
  }
  if (X509_check_private_key(ca.cert_, ca.key_) != 1) {
    ERR_clear_error();
    return Err(
        "CA-Schlüssel und -Zertifikat gehören nicht zusammen — vermutlich unvollständig "
        "wiederhergestellt");
  }
  return ca;
}

Result<CA> Ensure(const std::string& dir_in) {
  std::string dir = Dir(dir_in);
  auto complete = [&] { return Exists(dir + "/ca.pem") && Exists(dir + "/ca.key"); };
  if (complete()) return Load(dir);
  std::lock_guard l(g_create_mu);
  if (complete()) return Load(dir);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Errf("CA-Verzeichnis anlegen: {}", ec.message());
  ::chmod(dir.c_str(), 0700);
  auto made = CreateCA();
  if (!made) return std::unexpected(made.error());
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
    std::string s = Trim(r.Serial);
    bool hex = !s.empty() && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    BIGNUM* bn = nullptr;
    if (!hex || BN_hex2bn(&bn, s.c_str()) != static_cast<int>(s.size())) {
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
      !X509_CRL_set_issuer_name(crl, X509_get_subject_name(cert_))) {
    return fail();
  }
  clock::TimePoint now = clock::Now();
  ASN1_TIME* last = ASN1_TIME_set(nullptr, static_cast<time_t>(UnixSeconds(now) - 60));
  X509_CRL_set1_lastUpdate(crl, last);
  ASN1_TIME_free(last);
  X509_CRL_set1_nextUpdate(crl, X509_get0_notAfter(cert_));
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
  X509V3_set_ctx(&ctx, cert_, nullptr, nullptr, crl, 0);
  if (X509_EXTENSION* aki =
          X509V3_EXT_conf_nid(nullptr, &ctx, NID_authority_key_identifier, "keyid:always")) {
    X509_CRL_add_ext(crl, aki, -1);
    X509_EXTENSION_free(aki);
  } else {
    ERR_clear_error();
  }
  X509_CRL_sort(crl);
  if (X509_CRL_sign(crl, key_, EVP_sha256()) == 0) return fail();
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509_CRL(b.get(), crl)) return fail();
  free_serials();
  return BioText(b.get());
}

}  // namespace dodive::deviceca
