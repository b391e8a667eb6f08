#include "pki/bundle.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include "exec/exec.h"
#include "fsutil/fsutil.h"
#include "pki/openssl.h"
#include "pki/pem.h"
#include "textfmt/textfmt.h"

namespace dodive::pki {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

X509Ptr ParseDER(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  return x;
}

// The first block of exact type "CERTIFICATE" that parses.
X509Ptr FirstUsableCert(const std::vector<PemBlock>& blocks) {
  for (const auto& b : blocks) {
    if (b.type != "CERTIFICATE") continue;
    if (auto x = ParseDER(b.bytes)) return x;
  }
  return nullptr;
}

Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errf("open {}: {}", path, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Errf("read {}: {}", path, std::strerror(errno));
  return ss.str();
}

clock::TimePoint ASN1ToTime(const ASN1_TIME* t) {
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

int NoPassword(char*, int, int, void*) {
  return -1;
}

// A private key block of `text` parsed by OpenSSL: PKCS #8 ("PRIVATE KEY"), SEC 1
// ("EC PRIVATE KEY") or PKCS #1 ("RSA PRIVATE KEY"). The first block whose type names a key
// counts.
Result<PkeyPtr> ParseKeyBlock(const std::vector<PemBlock>& blocks) {
  for (const auto& b : blocks) {
    if (b.type.find("KEY") == std::string::npos) continue;
    if (b.type == "ENCRYPTED PRIVATE KEY" || b.type == "PUBLIC KEY") {
      if (b.type == "PUBLIC KEY") continue;
      return Err("privater Schlüssel ist verschlüsselt – bitte ohne Passwort hochladen");
    }
    for (const auto& h : b.headers) {
      if (h.first == "Proc-Type" && h.second.find("ENCRYPTED") != std::string::npos) {
        return Err("privater Schlüssel ist verschlüsselt – bitte ohne Passwort hochladen");
      }
    }
    std::string pem = EncodePEM(b);
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr));
    if (!key) {
      ERR_clear_error();
      return Err("privater Schlüssel nicht lesbar (erwartet: PKCS#8, EC oder RSA im PEM-Format)");
    }
    return key;
  }
  return Err("kein privater Schlüssel im PEM-Format gefunden");
}

bool KeyMatches(X509* cert, EVP_PKEY* key) {
  bool ok = X509_check_private_key(cert, key) == 1;
  ERR_clear_error();
  return ok;
}

std::mutex g_gate_mu;
BundleGate g_gate;

BundleGate CurrentGate() {
  std::lock_guard l(g_gate_mu);
  return g_gate;
}

// The bundle staged beside its place, through the gate, then renamed over it.
Status WriteBundle(const std::string& path, std::string_view text) {
  const fsutil::WriteOptions opts = fsutil::ForHAProxy(kBundleMode);
  BundleGate gate = CurrentGate();
  if (!gate) return fsutil::WriteFileAtomic(path, text, opts);
  auto staged = fsutil::WriteFileStaged(path, text, opts);
  if (!staged) return std::unexpected(staged.error());
  bool installed = false;
  Status st = gate(*staged, path, [&]() -> Status {
    if (::rename(staged->c_str(), path.c_str()) != 0) {
      return Errf("rename {} {}: {}", *staged, path, std::strerror(errno));
    }
    installed = true;
    return fsutil::SyncDirOf(path);
  });
  if (!installed) ::unlink(staged->c_str());
  return st;
}

}  // namespace

void SetBundleGate(BundleGate gate) {
  std::lock_guard l(g_gate_mu);
  g_gate = std::move(gate);
}

std::string CAIssuedCopyPath(const std::string& path, clock::TimePoint at) {
  std::string stamp = textfmt::FormatRFC3339(at);
  std::erase_if(stamp, [](char c) { return c == ':' || c == '-'; });
  return path + ".pre-selfsigned-" + stamp + ".bak";
}

void PruneCAIssuedCopies(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path p(path);
  std::string prefix = p.filename().string() + ".pre-selfsigned-";
  std::vector<std::string> copies;  // file names; the time stamp in them sorts as text
  std::error_code ec;
  for (fs::directory_iterator it(p.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".bak") && it->is_regular_file(ec)) {
      copies.push_back(std::move(name));
    }
  }
  if (copies.size() <= kKeptCAIssuedCopies) return;
  std::sort(copies.begin(), copies.end(), std::greater<>());
  for (size_t i = kKeptCAIssuedCopies; i < copies.size(); ++i) {
    fs::remove(p.parent_path() / copies[i], ec);
  }
}

bool NamesCover(const std::vector<std::string>& names, std::string_view host) {
  std::string h = textfmt::AsciiLower(host);
  for (const auto& raw : names) {
    std::string n = textfmt::AsciiLower(raw);
    if (n == h) return true;
    if (!n.starts_with("*.") || h.starts_with("*.")) continue;
    std::string_view base = std::string_view(n).substr(1);  // ".<base>"
    size_t dot = h.find('.');
    if (dot != std::string::npos && dot > 0 && std::string_view(h).substr(dot) == base) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> DedupeNonEmpty(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    std::string t(textfmt::TrimSpace(n));
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

Status PutBackBundle(const std::string& path, const std::optional<std::string>& previous) {
  if (previous) {
    auto back = fsutil::WriteFileAtomic(path, *previous, fsutil::ForHAProxy(kBundleMode));
    if (!back && !back.error().Is(fsutil::kErrNotDurable)) return back;
    return Ok();
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Err(fmt::format("{} nicht entfernt: {}", path, textfmt::ErrnoText(errno)));
  return Ok();
}

Status CheckCertKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  // Each text holds what its field asks for (a swapped pair is named as such).
  auto has = [](std::string_view text, std::string_view kind) {
    auto blocks = DecodePEM(text);
    return std::any_of(blocks.begin(), blocks.end(),
                       [&](const PemBlock& b) { return b.type.ends_with(kind); });
  };
  if (!has(cert_pem, "CERTIFICATE")) {
    return Err("keine Zertifikatsdatei im PEM-Format (BEGIN CERTIFICATE fehlt)");
  }
  if (!has(key_pem, "PRIVATE KEY")) return Err("kein privater Schlüssel im PEM-Format gefunden");
  std::string text;
  text.reserve(cert_pem.size() + key_pem.size() + 2);
  text.append(cert_pem).append("\n").append(key_pem).append("\n");
  return CheckBundle(text);
}

namespace {

std::string SubjectOf(X509* x) {
  char buf[256];
  X509_NAME_oneline(X509_get_subject_name(x), buf, sizeof buf);
  return buf;
}

// `issuer` signed `cert`: the names fit and the signature holds.
bool Issued(X509* issuer, X509* cert) {
  bool ok = X509_check_issued(issuer, cert) == X509_V_OK;
  if (ok) {
    EVP_PKEY* pub = X509_get0_pubkey(issuer);
    ok = pub && X509_verify(cert, pub) == 1;
  }
  ERR_clear_error();
  return ok;
}

}  // namespace

std::string BundleWeakness(std::string_view text) {
  auto blocks = DecodePEM(text);
  if (auto key = ParseKeyBlock(blocks); key && EVP_PKEY_base_id(key->get()) == EVP_PKEY_RSA) {
    int bits = EVP_PKEY_get_bits(key->get());
    if (bits < 2048)
      return fmt::format("sein RSA-Schlüssel hat nur {} Bit, verlangt sind mindestens 2048", bits);
  }
  ERR_clear_error();
  if (X509Ptr cert = FirstUsableCert(blocks)) {
    int md = NID_undef, pk = NID_undef;
    if (OBJ_find_sigid_algs(X509_get_signature_nid(cert.get()), &md, &pk) == 1 &&
        (md == NID_sha1 || md == NID_md5 || md == NID_md4 || md == NID_md5_sha1)) {
      return fmt::format("es ist mit {} signiert, einem veralteten Verfahren", OBJ_nid2sn(md));
    }
  }
  return {};
}

Status CheckBundle(std::string_view text) {
  // Read block by block as HAProxy's TLS library does when it loads the file: a block it
  // cannot decode, wherever it stands, makes the whole file unusable.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  std::vector<X509Ptr> certs;
  std::optional<std::string> key_pem;
  for (int n = 1;; ++n) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    ERR_clear_error();
    if (PEM_read_bio_ex(bio.get(), &name, &header, &data, &len, PEM_FLAG_SECURE) != 1) {
      unsigned long e = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) break;
      return Errf("PEM-Block {} ist beschädigt (BEGIN/END oder Base64 nicht lesbar)", n);
    }
    std::string type(name);
    std::string head(header ? header : "");
    std::string der(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_secure_free(data);
    if (type == "CERTIFICATE" || type == "TRUSTED CERTIFICATE" || type == "X509 CERTIFICATE") {
      const auto* p = reinterpret_cast<const unsigned char*>(der.data());
      X509Ptr x(type == "TRUSTED CERTIFICATE"
                    ? d2i_X509_AUX(nullptr, &p, static_cast<long>(der.size()))
                    : d2i_X509(nullptr, &p, static_cast<long>(der.size())));
      ERR_clear_error();
      if (!x || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
        return Errf("Zertifikat nicht lesbar: PEM-Block {} ist kein gültiges X.509-Zertifikat", n);
      }
      certs.push_back(std::move(x));
    } else if (type.ends_with("PRIVATE KEY") && !key_pem) {
      if (type == "ENCRYPTED PRIVATE KEY" || head.find("ENCRYPTED") != std::string::npos) {
        return Err("privater Schlüssel ist verschlüsselt – bitte ohne Passwort hochladen");
      }
      PemBlock b{type, {}, std::move(der)};
      key_pem = EncodePEM(b);
    }
  }
  if (certs.empty()) return Err("keine Zertifikatsdatei im PEM-Format (BEGIN CERTIFICATE fehlt)");
  if (!key_pem) return Err("kein privater Schlüssel im PEM-Format gefunden");
  BioPtr kbio(BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())));
  PkeyPtr key(PEM_read_bio_PrivateKey(kbio.get(), nullptr, NoPassword, nullptr));
  ERR_clear_error();
  if (!key) {
    return Err("privater Schlüssel nicht lesbar (erwartet: PKCS#8, EC oder RSA im PEM-Format)");
  }
  if (!KeyMatches(certs.front().get(), key.get())) {
    for (size_t i = 1; i < certs.size(); ++i) {
      if (KeyMatches(certs[i].get(), key.get())) {
        return Errf(
            "Reihenfolge falsch: das Zertifikat zum privaten Schlüssel ({}) steht an Stelle {} — "
            "es muss als erstes stehen, danach die Zwischenzertifikate",
            SubjectOf(certs[i].get()), i + 1);
      }
    }
    return Err("Zertifikat und privater Schlüssel passen nicht zusammen");
  }
  for (size_t i = 0; i + 1 < certs.size(); ++i) {
    if (!Issued(certs[i + 1].get(), certs[i].get())) {
      return Errf(
          "Zertifikatskette unterbrochen: Zertifikat {} ({}) ist nicht der Aussteller von "
          "Zertifikat {} ({})",
          i + 2, SubjectOf(certs[i + 1].get()), i + 1, SubjectOf(certs[i].get()));
    }
  }
  return Ok();
}

Result<clock::TimePoint> ParseExpiry(const std::string& path) {
  auto data = ReadWhole(path);
  if (!data) return std::unexpected(data.error());
  X509Ptr cert = FirstUsableCert(DecodePEM(*data));
  if (!cert) return Errf("no certificate found in {}", path);
  return ASN1ToTime(X509_get0_notAfter(cert.get()));
}

Result<std::vector<std::string>> CertFileDomains(const std::string& path) {
  auto data = ReadWhole(path);
  if (!data) return std::unexpected(data.error());
  auto names = BundleDomains(*data);
  if (!names) return Errf("no certificate found in {}", path);
  return names;
}

Result<std::vector<std::string>> BundleDomains(std::string_view text) {
  X509Ptr cert = FirstUsableCert(DecodePEM(text));
  if (!cert) return Err("no certificate found");

  std::string cn;
  X509_NAME* subj = X509_get_subject_name(cert.get());
  if (int idx = X509_NAME_get_index_by_NID(subj, NID_commonName, -1); idx >= 0) {
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subj, idx)));
    if (n > 0) cn.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
  }
  std::vector<std::string> names;
  if (!cn.empty()) names.push_back(cn);
  auto* sans = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
    if (g->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = g->d.dNSName;
    std::string dns(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                    static_cast<size_t>(ASN1_STRING_length(s)));
    if (dns != cn) names.push_back(std::move(dns));
  }
  GENERAL_NAMES_free(sans);
  ERR_clear_error();
  return DedupeNonEmpty(names);
}

Result<bool> SelfIssued(const std::string& path) {
  auto data = ReadWhole(path);
  if (!data) return std::unexpected(data.error());
  X509Ptr cert = FirstUsableCert(DecodePEM(*data));
  if (!cert) return Errf("no certificate found in {}", path);
  return X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(cert.get())) == 0;
}

bool IsBundleFileName(std::string_view name) {
  if (name.empty() || name.size() > kMaxBundleFileName || name.front() == '.' ||
      name.find("..") != std::string_view::npos) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("._-*@+").find(c) != std::string_view::npos;
  });
}

namespace {

std::unexpected<Error> BadBundleName(std::string_view file) {
  if (file.size() > kMaxBundleFileName) {
    return Errf(
        "Zertifikatsdatei {} ist als Name im Zertifikatsordner zu lang ({} Zeichen, erlaubt sind "
        "höchstens {})",
        textfmt::QuoteStart(file, 32), file.size(), kMaxBundleFileName);
  }
  return Errf(
      "Zertifikatsdatei {} ist als Name im Zertifikatsordner nicht erlaubt (erlaubt: "
      "Buchstaben, Ziffern und . _ - * @ +, nicht mit einem Punkt beginnend, kein „..“)",
      textfmt::Quote(file));
}

}  // namespace

Result<std::string> Manager::NameOfFile(std::string_view file) {
  if (file.size() <= 4 || !file.ends_with(".pem") || !IsBundleFileName(file)) {
    return BadBundleName(file);
  }
  return std::string(file.substr(0, file.size() - 4));
}

Result<std::string> Manager::BundlePath(std::string_view name) const {
  std::string file = std::string(name) + ".pem";
  if (!IsBundleFileName(file)) return BadBundleName(file);
  std::string dir = cert_dir_;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) return Err("kein Zertifikatsordner");
  return dir == "/" ? dir + file : dir + "/" + file;
}

Result<std::string> Manager::RecordFile(std::string_view stored) const {
  size_t cut = stored.rfind('/');
  std::string_view file = cut == std::string_view::npos ? stored : stored.substr(cut + 1);
  auto name = NameOfFile(file);
  if (!name) return std::unexpected(name.error());
  return BundlePath(*name);
}

Result<std::string> Manager::StoredFile(std::string_view stored) const {
  auto file = RecordFile(stored);
  if (!file) return file;
  if (*file != stored) {
    return Errf("Zertifikatsdatei {} liegt nicht im Zertifikatsordner {}", textfmt::Quote(stored),
                cert_dir_);
  }
  return file;
}

bool Manager::Holds(std::string_view path) const {
  return StoredFile(path).has_value();
}

Result<std::string> Manager::HeldTarget(const std::string& target) const {
  if (Holds(target)) return target;
  return Errf(
      "Zertifikatsdatei {} liegt nicht im Zertifikatsordner {} — sie wird nicht geschrieben",
      textfmt::Quote(target), cert_dir_);
}

Status Manager::EnsureDir() const {
  std::error_code ec;
  if (std::filesystem::is_directory(cert_dir_, ec)) return Ok();
  std::filesystem::create_directories(cert_dir_, ec);
  if (ec) return Errf("mkdir {}: {}", cert_dir_, ec.message());
  std::filesystem::permissions(cert_dir_, std::filesystem::perms(0755), ec);
  return Ok();
}

Status Manager::WriteCert(std::string_view name, const std::vector<std::string>& chain_der,
                          EVP_PKEY* key, const std::string& target) const {
  if (chain_der.empty()) return Err("Zertifikat speichern: leere Zertifikatskette");
  X509Ptr leaf = ParseDER(chain_der.front());
  if (!leaf) return Err("Zertifikat speichern: Zertifikat nicht lesbar");
  if (!KeyMatches(leaf.get(), key)) {
    return Err("Zertifikat speichern: Zertifikat und privater Schlüssel passen nicht zusammen");
  }
  std::string text;
  for (const auto& der : chain_der) text += EncodePEM("CERTIFICATE", der);
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) {
    return Errf("Key kodieren: {}", SSLError());
  }
  text += BioText(bio.get());
  if (auto ok = CheckBundle(text); !ok) return Wrapped(ok.error(), "Zertifikat speichern");
  auto path = target.empty() ? BundlePath(name) : HeldTarget(target);
  if (!path) return Wrapped(path.error(), "Zertifikat speichern");
  DODIVE_TRY(EnsureDir());
  auto st = WriteBundle(*path, text);
  if (!st) return Wrapped(st.error(), "Zertifikat speichern");
  return Ok();
}

Result<std::string> Manager::CreateSelfSignedMulti(const std::vector<std::string>& raw, int days,
                                                   const std::string& target,
                                                   bool replace_ca_issued) const {
  auto names = DedupeNonEmpty(raw);
  if (names.empty()) return Err("leerer Domainname");
  auto held = target.empty() ? BundlePath(names.front()) : HeldTarget(target);
  if (!held) return std::unexpected(held.error());
  const std::string path = *held;
  DODIVE_TRY(EnsureDir());
  // A certificate issued by a CA in that place (an upload, an ACME certificate, one the
  // directory sync found) is never turned into a self-signed one unasked; asked, it is kept.
  std::optional<std::string> ca_issued;
  if (auto self = SelfIssued(path); self && !*self) {
    if (!replace_ca_issued) {
      return Err(fmt::format("{} enthält ein von einer Zertifizierungsstelle ausgestelltes "
                             "Zertifikat — es wird nicht durch ein selbstsigniertes ersetzt",
                             path),
                 kErrCAIssued);
    }
    ca_issued = fsutil::ReadFile(path);
    if (!ca_issued) return Errf("read {}: {}", path, std::strerror(errno));
  }

  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Errf("gen key: {}", SSLError());

  auto fail = [](std::string_view what) { return Errf("create cert: {}{}", what, SSLError()); };
  X509Ptr cert(X509_new());
  if (!cert || !X509_set_version(cert.get(), 2)) return fail("");
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_new(), BN_free);
  if (!bn || !BN_rand(bn.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY)) return fail("serial: ");
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn.get(), nullptr);
  if (!serial) return fail("serial: ");
  X509_set_serialNumber(cert.get(), serial);
  ASN1_INTEGER_free(serial);

  X509_NAME* subj = X509_get_subject_name(cert.get());
  const std::string cn = CommonNameFor(names);
  if (!cn.empty() &&
      !X509_NAME_add_entry_by_txt(subj, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0)) {
    return fail("common name: ");
  }
  X509_set_issuer_name(cert.get(), subj);
  time_t now = std::time(nullptr);
  if (!X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -60, &now) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), days, 0, &now)) {
    return fail("validity: ");
  }
  if (!X509_set_pubkey(cert.get(), key.get())) return fail("");

  GENERAL_NAMES* sans = sk_GENERAL_NAME_new_null();
  for (const auto& n : names) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ASN1_STRING_set(s, n.data(), static_cast<int>(n.size()));
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
    sk_GENERAL_NAME_push(sans, g);
  }
  int added = X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, sans, cn.empty() ? 1 : 0,
                                X509V3_ADD_DEFAULT);
  GENERAL_NAMES_free(sans);
  if (added != 1) return fail("subject alt names: ");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return fail("");

  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cert_bio.get(), cert.get());
  if (!PEM_write_bio_PrivateKey_traditional(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                            nullptr)) {
    return Errf("encode key: {}", SSLError());
  }
  if (ca_issued) {
    std::string copy = CAIssuedCopyPath(path, clock::Now());
    if (auto st = fsutil::WriteFileAtomic(copy, *ca_issued, {.mode = 0600}); !st) {
      return Wrapped(st.error(), "Kopie des bisherigen Zertifikats");
    }
    PruneCAIssuedCopies(path);
  }
  DODIVE_TRY(WriteBundle(path, BioText(cert_bio.get()) + BioText(key_bio.get())));
  return path;
}

Result<std::string> PEMPairBundle(std::string_view cert_pem, std::string_view key_pem) {
  cert_pem = textfmt::TrimSpace(cert_pem);
  key_pem = textfmt::TrimSpace(key_pem);
  DODIVE_TRY(CheckCertKeyPair(cert_pem, key_pem));
  std::string text;
  text.reserve(cert_pem.size() + key_pem.size() + 2);
  text.append(cert_pem).append("\n").append(key_pem).append("\n");
  return text;
}

Result<std::string> Manager::InstallBundle(const std::string& name, std::string_view text) const {
  DODIVE_TRY(CheckBundle(text));
  auto path = BundlePath(name);
  if (!path) return path;
  DODIVE_TRY(EnsureDir());
  DODIVE_TRY(WriteBundle(*path, text));
  return path;
}

Result<std::string> Manager::ImportCustom(const std::string& name, std::string_view cert_pem,
                                          std::string_view key_pem) const {
  auto text = PEMPairBundle(cert_pem, key_pem);
  if (!text) return std::unexpected(text.error());
  return InstallBundle(name, *text);
}

namespace {

// A file in the temporary directory from a "zerv-XXXXXX<suffix>" pattern, removed on scope exit.
struct TempFile {
  std::string path;
  int fd = -1;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
  Status Create(std::string_view suffix) {
    std::string dir = std::filesystem::temp_directory_path().string();
    std::string tmpl = dir + "/zerv-XXXXXX" + std::string(suffix);
    fd = ::mkstemps(tmpl.data(), static_cast<int>(suffix.size()));
    if (fd < 0) return Errf("{}", std::strerror(errno));
    path = tmpl;
    return Ok();
  }
};

Result<std::string> RunOpenSSLP12(const std::string& in, const std::string& out,
                                  const std::string& password, bool legacy) {
  std::vector<std::string> argv = {"openssl", "pkcs12",           "-in", in, "-out", out, "-nodes",
                                   "-passin", "env:ZERV_P12_PASS"};
  if (legacy) argv.push_back("-legacy");
  exec::Options opt;
  opt.env = {{"ZERV_P12_PASS", password}};
  opt.timeout = std::chrono::seconds(30);
  auto r = exec::Run(argv, opt);
  if (!r || !r->Ok()) {
    std::string text = r ? r->Combined() : std::string();
    return Errf("openssl pkcs12: {}", textfmt::TrimSpace(text));
  }
  auto pem = ReadWhole(out);
  if (!pem) return Wrapped(pem.error(), "read pem output");
  return *pem;
}

}  // namespace

Result<std::string> Manager::ImportP12(const std::string& name, std::string_view p12,
                                       const std::string& password) const {
  auto text = P12Bundle(p12, password);
  if (!text) return std::unexpected(text.error());
  return InstallBundle(name, *text);
}

Result<std::string> P12Bundle(std::string_view p12, const std::string& password) {
  TempFile in_file, out_file;
  if (auto st = in_file.Create(".p12"); !st) return Wrapped(st.error(), "tmp p12");
  if (!fsutil::WriteAll(in_file.fd, p12))
    return Errf("write {}: {}", in_file.path, std::strerror(errno));
  ::close(in_file.fd);
  in_file.fd = -1;
  if (auto st = out_file.Create(".pem"); !st) return Wrapped(st.error(), "tmp pem");
  ::close(out_file.fd);
  out_file.fd = -1;

  auto converted = RunOpenSSLP12(in_file.path, out_file.path, password, false);
  if (!converted) converted = RunOpenSSLP12(in_file.path, out_file.path, password, true);
  if (!converted) return std::unexpected(converted.error());

  std::vector<PemBlock> certs, keys;
  for (auto& b : DecodePEM(*converted)) {
    b.headers.clear();
    if (b.type.find("CERTIFICATE") != std::string::npos) {
      certs.push_back(std::move(b));
    } else if (b.type.find("KEY") != std::string::npos) {
      keys.push_back(std::move(b));
    }
  }
  if (certs.empty()) return Err("no certificate found in P12 — wrong password or corrupt file?");
  if (keys.empty()) return Err("no private key found in P12");

  // The certificate that belongs to the key goes first; the others keep their order.
  auto key = ParseKeyBlock(keys);
  if (!key) return std::unexpected(key.error());
  auto match = std::find_if(certs.begin(), certs.end(), [&](const PemBlock& b) {
    X509Ptr x = b.type == "CERTIFICATE" ? ParseDER(b.bytes) : nullptr;
    return x && KeyMatches(x.get(), key->get());
  });
  if (match == certs.end()) return Err("Zertifikat und privater Schlüssel passen nicht zusammen");
  std::rotate(certs.begin(), match, match + 1);
  // The converter gives the other certificates in the file's order: each one follows the
  // certificate it issued, as far as they form a chain.
  for (size_t i = 1; i < certs.size(); ++i) {
    X509Ptr last = ParseDER(certs[i - 1].bytes);
    auto next =
        std::find_if(certs.begin() + static_cast<long>(i), certs.end(), [&](const PemBlock& b) {
          X509Ptr x = ParseDER(b.bytes);
          return last && x && Issued(x.get(), last.get());
        });
    if (next == certs.end()) break;
    std::rotate(certs.begin() + static_cast<long>(i), next, next + 1);
  }

  std::string text;
  for (const auto& b : certs) text += EncodePEM(b);
  for (const auto& b : keys) text += EncodePEM(b);
  DODIVE_TRY(CheckBundle(text));
  return text;
}

}  // namespace dodive::pki
