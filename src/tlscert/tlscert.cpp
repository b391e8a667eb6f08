/*
 * Provides a TLS server with a PEM certificate and private key on disk. EnsureTLSCert reads the
 * certificate, works out its remaining days and calls GenerateSelfSignedCert when the file cannot
 * be read or parsed, or when a certificate made here is close to its end. The generator takes
 * names and addresses from ReadHostInfo, builds everything in memory and then writes both files.
 * IssuedHere separates certificates made here from an operator's own, which are never renewed and
 * are the only ones OperatorCertExpiry reports on. No state is held between calls; the files carry
 * it.
 */
#include "tlscert/tlscert.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "clock/clock.h"
#include "fsutil/fsutil.h"
#include "log/log.h"
#include "pki/openssl.h"

namespace dodive::tlscert {
namespace {

using pki::BioPtr;
using pki::BioText;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The path holds either the old or the complete new file. An existing file keeps its
// permission bits; a new one gets `mode` (before the umask).
Status WriteAtomic(const std::string& path, const std::string& data, mode_t mode) {
  return fsutil::WriteFileAtomic(path, data, {.mode = mode, .keep_mode = true, .umask = true});
}

// Returns nullopt when the file cannot be opened or a read fails. An empty file yields an empty
// string, so EnsureTLSCert treats it as invalid PEM, not as absent.
std::optional<std::string> ReadWhole(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  std::string out;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // fread returns 0 at the end of the file and on an error alike; only ferror tells them apart,
  // and it must be asked before fclose.
  bool bad = std::ferror(f);
  std::fclose(f);
  if (bad) return std::nullopt;
  return out;
}

// Text of the first entry with this NID as UTF-8, whatever string type the certificate stores it
// in; empty when there is none or it cannot be converted.
std::string NameEntry(X509_NAME* name, int nid) {
  int idx = X509_NAME_get_index_by_NID(name, nid, -1);
  if (idx < 0) return {};
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// Ours: self-signed (subject equals issuer) with our organisation.
bool IssuedHere(X509* cert) {
  // Both tests are needed: an operator's self-signed certificate passes the first, but names
  // another organisation and so is not taken for ours.
  return X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) == 0 &&
         NameEntry(X509_get_subject_name(cert), NID_organizationName) == kOrganisation;
}

}  // namespace

HostInfo ReadHostInfo() {
  HostInfo h;
  char buf[256] = {};
  // The last byte of the zeroed buffer is never offered, so even a cut host name ends in a NUL. On
  // failure the name stays empty.
  if (::gethostname(buf, sizeof buf - 1) == 0) h.hostname = buf;
  ifaddrs* ifs = nullptr;
  if (::getifaddrs(&ifs) == 0) {
    for (ifaddrs* i = ifs; i; i = i->ifa_next) {
      // getifaddrs lists interfaces without an address too, with a null ifa_addr.
      if (!i->ifa_addr || (i->ifa_flags & IFF_LOOPBACK)) continue;
      char text[INET6_ADDRSTRLEN] = {};
      if (i->ifa_addr->sa_family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127) continue;
        inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
        if (IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr)) continue;
        inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
      } else {
        continue;
      }
      h.addresses.emplace_back(text);
    }
    freeifaddrs(ifs);
  }
  return h;
}

// Both files stay untouched until key, certificate and PEM texts exist, so a failure in any
// checked step before the writes leaves the old pair in place.
Status GenerateSelfSignedCert(const std::string& cert_path, const std::string& key_path) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Errf("generate key: {}", pki::SSLError());

  HostInfo host = ReadHostInfo();
  const std::string dns = host.hostname.empty() ? "dodi-ve" : host.hostname;
  const std::string cn = pki::CommonNameFor({dns});

  X509Ptr cert(X509_new());
  auto fail = [](std::string_view) { return Errf("create cert: {}", pki::SSLError()); };
  // The version field counts from zero: 2 means X.509 v3, which the extensions below require.
  if (!cert || !X509_set_version(cert.get(), 2)) return fail("");
  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return fail("");
  BIGNUM* bn = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  if (!bn) return fail("");
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
  BN_free(bn);
  if (!serial) return fail("");
  // The certificate takes a copy, so the serial is freed here.
  X509_set_serialNumber(cert.get(), serial);
  ASN1_INTEGER_free(serial);

  // This points into the certificate, so added entries change the subject directly. The issuer is
  // a copy: set it only after the last entry, or the two names differ and IssuedHere no longer
  // recognises the certificate.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(kOrganisation), -1, -1, 0);
  if (!cn.empty() &&
      !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0))
    return fail("");
  X509_set_issuer_name(cert.get(), name);

  // One clock reading serves as the base for both ends, so the span is exactly 825 days.
  std::time_t now = std::chrono::system_clock::to_time_t(clock::Now());
  // Valid from an hour ago (a client whose clock is a little behind accepts it at once), and the
  // whole span, that hour included, within the 825 days clients accept for a server certificate.
  if (!X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -3600, &now) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), 825, -3600, &now))
    return fail("");
  if (!X509_set_pubkey(cert.get(), key.get())) return fail("");

  std::string san = "DNS:" + dns + ",DNS:localhost,IP:127.0.0.1";
  for (const auto& a : host.addresses) {
    // An IPv6 address with a zone cannot go into the certificate.
    if (a.find('%') == std::string::npos) san += ",IP:" + a;
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] :
       {std::pair<int, std::string>{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
        {NID_ext_key_usage, "serverAuth"},
        {NID_subject_alt_name, san}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) return fail("");
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers all fields and extensions, so anything set on the certificate must come
  // before this.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return fail("");

  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cert_bio.get(), cert.get());
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_PrivateKey_traditional(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                            nullptr))
    return Errf("marshal key: {}", pki::SSLError());

  // The key goes first: a failure then leaves the old certificate beside a key the listener
  // refuses at once, never a new certificate that silently pairs with the old key.
  if (auto st = WriteAtomic(key_path, BioText(key_bio.get()), 0600); !st)
    return Wrapped(st.error(), "write key");
  // With a umask of 022 a new certificate file ends up as 0644, readable by others, unlike the
  // key's 0600.
  if (auto st = WriteAtomic(cert_path, BioText(cert_bio.get()), 0666); !st)
    return Wrapped(st.error(), "write cert");
  return Ok();
}

std::optional<clock::TimePoint> OperatorCertExpiry(const std::string& cert_path) {
  auto data = ReadWhole(cert_path);
  if (!data) return std::nullopt;
  // The BIO reads from the string's memory without copying it, so `data` must outlive it.
  BioPtr bio(BIO_new_mem_buf(data->data(), static_cast<int>(data->size())));
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  // A failed parse leaves entries in the thread's OpenSSL error queue, where a later, unrelated
  // SSL error report would pick them up.
  ERR_clear_error();
  if (!cert || IssuedHere(cert.get())) return std::nullopt;
  std::tm tm{};
  if (!ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm)) return std::nullopt;
  // Certificate times are UTC, hence timegm; mktime would shift the expiry by the local zone
  // offset.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Returns an error only when generating fails; a foreign certificate about to expire, or already
// expired, gives a warning and Ok.
Status EnsureTLSCert(const std::string& cert_path, const std::string& key_path) {
  auto generate = [&]() -> Status {
    if (auto st = GenerateSelfSignedCert(cert_path, key_path); !st) return st;
    log::Printf("Self-signed TLS certificate generated: {}", cert_path);
    return Ok();
  };
  // Moves an unparsable file away before generating, since it may be an operator's. An earlier
  // .bak is replaced.
  auto keep_aside = [&]() {
    std::string bak = cert_path + ".bak";
    if (::rename(cert_path.c_str(), bak.c_str()) == 0) {
      log::Printf("TLS cert: previous file kept as {}", bak);
    }
  };

  auto data = ReadWhole(cert_path);
  if (!data) {
    log::Printf("TLS cert not found ({}), generating self-signed certificate...", cert_path);
    return generate();
  }
  BioPtr bio(BIO_new_mem_buf(data->data(), static_cast<int>(data->size())));
  char* pem_name = nullptr;
  char* pem_header = nullptr;
  unsigned char* der = nullptr;
  long der_len = 0;
  // Decodes only the first PEM block, so in a chain file the leading certificate decides.
  if (!PEM_read_bio(bio.get(), &pem_name, &pem_header, &der, &der_len)) {
    ERR_clear_error();
    log::Printf("TLS cert invalid PEM, regenerating...");
    keep_aside();
    return generate();
  }
  OPENSSL_free(pem_name);
  OPENSSL_free(pem_header);
  // d2i_X509 advances the pointer it is given; the copy keeps `der` at the start of the buffer for
  // the free below.
  const unsigned char* p = der;
  X509Ptr cert(d2i_X509(nullptr, &p, der_len));
  OPENSSL_free(der);
  if (!cert) {
    log::Printf("TLS cert parse error: {}, regenerating...", pki::SSLError());
    keep_aside();
    return generate();
  }
  std::tm tm{};
  if (!ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm)) {
    log::Printf("TLS cert parse error: {}, regenerating...", "unreadable expiry time");
    keep_aside();
    return generate();
  }
  auto not_after = std::chrono::system_clock::from_time_t(timegm(&tm));
  // Both divisions truncate toward zero: 719 hours left gives 29 days and counts as due, 720 gives
  // 30 and does not. A certificate that ended 49 hours ago shows as -2.
  auto hours = std::chrono::duration_cast<std::chrono::hours>(not_after - clock::Now()).count();
  long long days = hours / 24;
  if (days < 30) {
    if (!IssuedHere(cert.get())) {
      log::Warn(
          "TLS cert {} was not issued by this system and expires in {} days; it is kept, "
          "please renew it",
          cert_path, days);
      return Ok();
    }
    log::Printf("TLS cert expires in {} days, renewing...", days);
    // No .bak here: the old certificate is one of ours and holds nothing an operator would need
    // back.
    return generate();
  }
  log::Printf("TLS cert valid for {} more days", days);
  return Ok();
}

}  // namespace dodive::tlscert
