#include "deviceca/profile.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

#include "paths/paths.h"
#include "pki/bundle.h"
#include "pki/download.h"
#include "pki/openssl.h"
#include "textfmt/textfmt.h"

namespace dodive::deviceca {
namespace {

using pki::BioPtr;
using pki::SSLError;

// Fixed namespace of the name-based UUIDs; never change it once profiles are out.
constexpr unsigned char kProfileNamespace[16] = {0x6b, 0x1e, 0x3c, 0x52, 0x9d, 0x47, 0x4f, 0x0a,
                                                 0xa1, 0x38, 0x5e, 0x2d, 0xc4, 0x90, 0x7f, 0x16};

std::string FormatUUID(const unsigned char* b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is not valid UTF-8.
size_t DecodeUTF8(std::string_view s, size_t i, uint32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A property-list dictionary written key by key at a fixed indentation.
class Dict {
 public:
  explicit Dict(int indent) : tabs_(static_cast<size_t>(indent), '\t') {}
  void Str(std::string_view key, std::string_view value) {
    Line(key, "<string>" + XmlEsc(value) + "</string>");
  }
  void Int(std::string_view key, int v) {
    Line(key, "<integer>" + std::to_string(v) + "</integer>");
  }
  void Bool(std::string_view key, bool v) { Line(key, v ? "<true/>" : "<false/>"); }
  // A value that begins on the next line (the payload array, the PKCS#12 data).
  void Block(std::string_view key, const std::string& value) {
    out_ += tabs_ + "<key>" + std::string(key) + "</key>\n" + value;
  }
  const std::string& str() const { return out_; }

 private:
  void Line(std::string_view key, const std::string& value) {
    out_ += tabs_ + "<key>" + std::string(key) + "</key>" + value + "\n";
  }
  std::string tabs_;
  std::string out_;
};

std::string Payload(const Dict& d) {
  return "\t\t<dict>\n" + d.str() + "\t\t</dict>\n";
}

}  // namespace

bool MailAccount::Complete() const {
  return !textfmt::TrimSpace(Host).empty() && !textfmt::TrimSpace(Address).empty();
}

std::string MailAccount::LoginName() const {
  if (auto u = textfmt::Trimmed(UPN); !u.empty()) return u;
  if (auto u = textfmt::Trimmed(User); !u.empty()) return u;
  return Address;
}

std::string XmlEsc(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = DecodeUTF8(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is no UTF-8
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    i += n;
    if ((cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0xFFFE || cp == 0xFFFF) {
      continue;
    }
    switch (cp) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += seq;
    }
  }
  return out;
}

Result<std::string> NewProfileUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return Errf("UUID erzeugen: {}", SSLError());
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return FormatUUID(b);
}

std::string StableProfileUUID(std::string_view name) {
  std::string data(reinterpret_cast<const char*>(kProfileNamespace), sizeof kProfileNamespace);
  data += name;
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  md[6] = static_cast<unsigned char>((md[6] & 0x0F) | 0x50);
  md[8] = static_cast<unsigned char>((md[8] & 0x3F) | 0x80);
  return FormatUUID(md);
}

Result<std::string> BuildMobileConfig(const ProfileInput& in) {
  auto profile_uuid = NewProfileUUID();
  if (!profile_uuid) return std::unexpected(profile_uuid.error());
  auto identity_uuid = NewProfileUUID();
  if (!identity_uuid) return std::unexpected(identity_uuid.error());
  std::string prefix = "de.drevik.dodive.device." + std::to_string(in.DeviceID);
  std::string display = textfmt::Trimmed(in.Label);
  if (display.empty()) display = "Gerät";
  const MailAccount& m = in.Mail;
  bool complete = m.Complete();

  std::string payloads;
  {
    Dict d(3);
    d.Str("PayloadType", "com.apple.security.pkcs12");
    d.Int("PayloadVersion", 1);
    d.Str("PayloadUUID", *identity_uuid);
    d.Str("PayloadIdentifier", prefix + ".identity");
    d.Str("PayloadDisplayName", display + " – Identität");
    d.Str("PayloadCertificateFileName", pki::SafeFileBase(display) + ".p12");
    d.Str("Password", in.Password);
    d.Block("PayloadContent", "\t\t\t<data>" + Base64(in.PKCS12) + "</data>\n");
    payloads += Payload(d);
  }
  if (complete && in.Platform == "macos") {
    std::string path = textfmt::Trimmed(m.EWSPath);
    if (path.empty()) path = "/EWS/Exchange.asmx";
    Dict d(3);
    d.Str("PayloadType", "com.apple.ews.account");
    d.Int("PayloadVersion", 1);
    d.Str("PayloadUUID", StableProfileUUID(prefix + ".ews"));
    d.Str("PayloadIdentifier", prefix + ".ews");
    d.Str("PayloadDisplayName", m.Address);
    d.Str("EmailAddress", m.Address);
    d.Str("UserName", m.LoginName());
    d.Str("Host", m.Host);
    d.Str("Path", path);
    d.Bool("SSL", true);
    d.Str("ExternalHost", m.Host);
    d.Str("ExternalPath", path);
    d.Bool("ExternalSSL", true);
    payloads += Payload(d);
    if (m.IdentityPref) {
      Dict p(3);
      p.Str("PayloadType", "com.apple.security.identitypreference");
      p.Int("PayloadVersion", 1);
      p.Str("PayloadUUID", StableProfileUUID(prefix + ".identitypreference"));
      p.Str("PayloadIdentifier", prefix + ".identitypreference");
      p.Str("PayloadDisplayName", "Zertifikat für " + m.Host);
      p.Str("Name", "https://" + m.Host);
      p.Str("PayloadCertificateUUID", *identity_uuid);
      payloads += Payload(p);
    }
  } else if (complete) {
    auto eas_uuid = NewProfileUUID();
    if (!eas_uuid) return std::unexpected(eas_uuid.error());
    Dict d(3);
    d.Str("PayloadType", "com.apple.eas.account");
    d.Int("PayloadVersion", 1);
    d.Str("PayloadUUID", *eas_uuid);
    d.Str("PayloadIdentifier", prefix + ".eas");
    d.Str("PayloadDisplayName", m.Host);
    d.Str("Host", m.Host);
    d.Bool("SSL", true);
    d.Str("EmailAddress", m.Address);
    d.Str("UserName", m.LoginName());
    d.Str("Domain", m.Domain);
    d.Str("PayloadCertificateUUID", *identity_uuid);
    payloads += Payload(d);
  }

  Dict top(1);
  top.Str("PayloadType", "Configuration");
  top.Int("PayloadVersion", 1);
  top.Str("PayloadUUID", *profile_uuid);
  top.Str("PayloadIdentifier", prefix);
  top.Str("PayloadDisplayName", display);
  top.Str("PayloadOrganization", "DODI-VE");
  top.Str("PayloadDescription", complete
                                    ? "Gerätezertifikat und Exchange-Konto für " + m.Address
                                    : std::string("Gerätezertifikat für den Zugang von unterwegs"));
  top.Bool("PayloadRemovalDisallowed", false);
  top.Block("PayloadContent", "\t<array>\n" + payloads + "\t</array>\n");
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n" +
         top.str() + "</dict>\n</plist>\n";
}

std::string ProfileSignerFor(std::string_view base) {
  if (auto p = base.find("://"); p != std::string_view::npos) base.remove_prefix(p + 3);
  base = base.substr(0, base.find_first_of("/:"));
  if (base.empty()) return {};
  // A host name never holds a path separator or starts with a dot; such a base names no file.
  return pki::Manager(paths::Get().haproxy_certs_dir).BundlePath(base).value_or(std::string());
}

bool ProfileSignerAvailable(std::string_view base) {
  std::string path = ProfileSignerFor(base);
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

Result<std::string> SignMobileConfig(std::string_view profile, const std::string& signer_path) {
  struct stat st {};
  if (::stat(signer_path.c_str(), &st) != 0) return Errf("kein Zertifikat unter {}", signer_path);
  std::string bundle;
  {
    BioPtr f(BIO_new_file(signer_path.c_str(), "rb"));
    if (!f) return Errf("openssl: {}", SSLError());
    char buf[4096];
    for (int n; (n = BIO_read(f.get(), buf, sizeof buf)) > 0;) bundle.append(buf, n);
  }
  auto mem = [&] {
    return BioPtr(BIO_new_mem_buf(bundle.data(), static_cast<int>(bundle.size())));
  };
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(mem().get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  STACK_OF(X509)* certs = sk_X509_new_null();
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> certs_guard(
      certs, [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); });
  {
    BioPtr b = mem();
    while (X509* c = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr)) sk_X509_push(certs, c);
    pki::SSLError();  // the end of the bundle leaves a "no start line" behind
  }
  if (!key) return Errf("openssl: kein privater Schlüssel in {}", signer_path);
  X509* signer = nullptr;
  for (int i = 0; i < sk_X509_num(certs); ++i) {
    if (X509_check_private_key(sk_X509_value(certs, i), key.get()) == 1) {
      signer = sk_X509_value(certs, i);
      break;
    }
  }
  if (!signer) {
    pki::SSLError();
    return Errf("openssl: kein Zertifikat zum Schlüssel in {}", signer_path);
  }
  BioPtr data(BIO_new_mem_buf(profile.data(), static_cast<int>(profile.size())));
  PKCS7* p7 = PKCS7_sign(signer, key.get(), certs, data.get(), PKCS7_BINARY);
  if (!p7) return Errf("openssl: {}", SSLError());
  std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7_guard(p7, PKCS7_free);
  BioPtr out(BIO_new(BIO_s_mem()));
  if (i2d_PKCS7_bio(out.get(), p7) != 1) return Errf("openssl: {}", SSLError());
  return pki::BioText(out.get());
}

}  // namespace dodive::deviceca
