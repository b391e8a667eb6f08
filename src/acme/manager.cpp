/*
 * Obtains certificates from an ACME certificate authority and hands them to the bundle store. The
 * issue calls run through obtain, which joins two stop signals into one token, and on to
 * obtainUntil, which walks the order: account, order, one challenge per open authorization, key
 * and signing request, finalisation, write. The account key lives in a file per CA value, so later
 * issuances act for the same account. HTTP-01 issuances share one listener port; a mutex is locked
 * before the listener starts and released by the clean-up function given back, so each path after
 * a successful start has to run that clean-up.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "acme/acme.h"
#include "acme/challenge_server.h"
#include "acme/client.h"
#include "acme/dns.h"
#include "base/thread.h"
#include "fsutil/fsutil.h"
#include "log/log.h"
#include "pki/openssl.h"
#include "pki/pem.h"
#include "safe/safe.h"
#include "textfmt/textfmt.h"

namespace dodive::acme {

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kLEProduction = "https://acme-v02.api.letsencrypt.org/directory";
constexpr const char* kLEStaging = "https://acme-staging-v02.api.letsencrypt.org/directory";

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Wraps the block's bytes in PEM again under the label `as`, since OpenSSL picks its decoder by
// the label. Anything that does not parse, or parses to a key other than EC, comes back as null,
// so the caller can simply try one label after the other.
PkeyPtr parseKey(const pki::PemBlock& b, const char* as) {
  std::string pem = pki::EncodePEM(as, b.bytes);
  // The BIO reads from `pem` without copying it, so the string has to outlive it.
  pki::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // Without a callback of its own, OpenSSL would ask for a passphrase on the terminal when it
  // meets an encrypted key; -1 turns that into a failed read.
  PkeyPtr k(PEM_read_bio_PrivateKey(
      bio.get(), nullptr, [](char*, int, int, void*) { return -1; }, nullptr));
  // A failed attempt leaves entries in OpenSSL's per-thread error queue, which would otherwise
  // turn up in the message of a later, unrelated error.
  ERR_clear_error();
  if (k && EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_EC) k.reset();
  return k;
}

// The account key of a CA server value, one per CA in "<cert dir>/.acme". A present file that
// holds no usable key is kept aside as "<file>.damaged-<UTC time>" before a new key is made, so
// the account it belonged to is not silently lost.
Result<PkeyPtr> loadOrCreateAccountKey(const std::string& cert_dir, const std::string& ca) {
  // Makes the CA value usable as one file name: "host/dir" becomes "host_dir". The value itself
  // counts, not the directory it resolves to, so "staging" and "letsencrypt_test" keep separate
  // keys.
  std::string flat = ca;
  for (char& c : flat) {
    if (c == '/' || c == ':' || c == '*') c = '_';
  }
  std::string dir = cert_dir + "/.acme";
  std::string path = dir + "/account-" + flat + ".key";
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return Errf("Account-Key: mkdir {}: {}", dir, ec.message());
    // The mode is set only on a folder created here; one that already exists keeps its own.
    std::filesystem::permissions(dir, std::filesystem::perms(0700), ec);
  }
  if (std::filesystem::exists(path, ec)) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto blocks = pki::DecodePEM(ss.str());
    if (!blocks.empty()) {
      // Only the first block counts. Its own label is ignored, and the two labels cover the
      // traditional EC form and PKCS#8.
      if (auto k = parseKey(blocks.front(), "EC PRIVATE KEY")) return k;
      if (auto k = parseKey(blocks.front(), "PRIVATE KEY")) return k;
    }
    std::string aside =
        path + ".damaged-" + textfmt::FormatUTC(std::chrono::system_clock::now(), "%Y%m%dT%H%M%SZ");
    std::filesystem::rename(path, aside, ec);
    log::Warn("ACME-Account-Key {} unlesbar, beiseitegelegt als {}; neuer Schlüssel wird erzeugt",
              path, aside);
  }
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Errf("Account-Key: {}", pki::SSLError());
  pki::BioPtr bio(BIO_new(BIO_s_mem()));
  // The traditional form yields an "EC PRIVATE KEY" block, which the first parseKey attempt above
  // reads back. No cipher is given, so the key is stored in plain text and the file mode 0600 is
  // what protects it.
  if (!PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                            nullptr)) {
    return Errf("Account-Key: {}", pki::SSLError());
  }
  // A key that could not be stored is not returned: an account registered with it could not be
  // used again after this call.
  if (auto st = fsutil::WriteFileAtomic(path, pki::BioText(bio.get()), {.mode = 0600}); !st) {
    return Wrapped(st.error(), "Account-Key");
  }
  return key;
}

// The CA value is resolved first, so an unknown one fails before a key file is made for it.
Result<std::unique_ptr<detail::Client>> newClient(const std::string& cert_dir,
                                                  const std::string& ca, std::stop_token stop) {
  auto url = caDirectoryURL(ca);
  if (!url) return std::unexpected(url.error());
  auto key = loadOrCreateAccountKey(cert_dir, ca);
  if (!key) return std::unexpected(key.error());
  // release() ends this function's ownership; from here on the key is in the client's hands.
  return std::make_unique<detail::Client>(*url, key->release(), std::move(stop));
}

// Makes a fresh key for each issuance. Any type not named here, including the default "ec-256",
// ends in the last branch and gets P-256.
Result<PkeyPtr> generateCertKey(const std::string& type) {
  PkeyPtr k;
  if (type == "ec-384") {
    k.reset(EVP_EC_gen("P-384"));
  } else if (type == "2048" || type == "4096") {
    k.reset(EVP_RSA_gen(type == "2048" ? 2048 : 4096));
  } else {
    k.reset(EVP_EC_gen("P-256"));
  }
  if (!k) return Err(pki::SSLError());
  return k;
}

// Returns the request in DER form. The alternative names carry each name unchanged, wildcards
// included; `type` only decides the digest and has to fit the key passed in.
Result<std::string> buildCSR(const std::vector<std::string>& names, EVP_PKEY* key,
                             const std::string& type) {
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  // The common name is a name less its leading "*."; a name too long for one stays only in
  // the alternative names.
  std::vector<std::string> bare;
  // "*.example.org" goes in as "example.org", while "example.org" stays as it is.
  for (const auto& n : names)
    bare.push_back(n.size() >= 2 && n.starts_with("*.") ? n.substr(2) : n);
  const std::string cn = pki::CommonNameFor(bare);
  X509_NAME* subj = X509_REQ_get_subject_name(req.get());
  if (!cn.empty() &&
      !X509_NAME_add_entry_by_txt(subj, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0)) {
    return Err(pki::SSLError());
  }
  // Ownership moves inwards step by step: the string goes to its GENERAL_NAME, that one to the
  // stack, so the single GENERAL_NAMES_free below releases them all.
  GENERAL_NAMES* sans = sk_GENERAL_NAME_new_null();
  for (const auto& n : names) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ASN1_STRING_set(s, n.data(), static_cast<int>(n.size()));
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
    sk_GENERAL_NAME_push(sans, g);
  }
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  // With an empty subject the alternative names are the only identity in the request, and X.509
  // then wants the extension marked critical. The extension holds its own encoding, so the names
  // can be freed right after.
  X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_alt_name, cn.empty() ? 1 : 0, sans);
  GENERAL_NAMES_free(sans);
  sk_X509_EXTENSION_push(exts, ext);
  // The extensions are encoded into the request here, so the stack is freed before the result is
  // looked at, on success and failure alike.
  int ok = X509_REQ_add_extensions(req.get(), exts);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  if (!ok || !X509_REQ_set_pubkey(req.get(), key)) return Err(pki::SSLError());
  const EVP_MD* md = type == "ec-384" ? EVP_sha384() : EVP_sha256();
  // Signing comes last because the signature covers the subject, the extensions and the public key
  // set above.
  if (X509_REQ_sign(req.get(), key, md) <= 0) return Err(pki::SSLError());
  // A null pointer makes i2d_X509_REQ allocate the buffer itself; it is copied into the string and
  // then has to go back through OPENSSL_free.
  unsigned char* der = nullptr;
  int n = i2d_X509_REQ(req.get(), &der);
  if (n <= 0) return Err(pki::SSLError());
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace

std::string IssueOptions::email() const {
  return Email.empty() ? std::string(kPlaceholderEmail) : Email;
}
// The fallback is also what loadOrCreateAccountKey sees, so an empty value and "letsencrypt" share
// one account key.
std::string IssueOptions::caServer() const {
  return CAServer.empty() ? "letsencrypt" : CAServer;
}
std::string IssueOptions::keyType() const {
  return KeyType.empty() ? "ec-256" : KeyType;
}

// Short names map to fixed directories, and any other value has to be a full https URL, which is
// used as given; plain http is refused as unknown.
Result<std::string> caDirectoryURL(std::string_view ca) {
  if (ca == "letsencrypt" || ca.empty()) return std::string(kLEProduction);
  if (ca == "letsencrypt_test" || ca == "staging") return std::string(kLEStaging);
  if (ca == "zerossl") {
    return Err("ZeroSSL benötigt External Account Binding (EAB) — bitte Let's Encrypt verwenden");
  }
  if (ca.starts_with("https://")) return std::string(ca);
  return Errf("unbekannter CA-Server {}", textfmt::Quote(ca));
}

// Checks the form of the address and refuses domains that cannot exist on the public internet. For
// the domain "Host.LAN" the lowered last label is "lan", so the answer is false; a bare
// "localhost" already fails for want of a dot.
bool validContactEmail(std::string_view raw) {
  std::string e(textfmt::TrimSpace(raw));
  size_t at = e.rfind('@');
  if (at == std::string::npos || at == 0 || at + 1 == e.size()) return false;
  std::string domain = textfmt::AsciiLower(e.substr(at + 1));
  size_t dot = domain.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == domain.size()) return false;
  std::string label = domain.substr(dot + 1);
  for (const char* r :
       {"lan", "home", "test", "local", "example", "invalid", "internal", "localhost"}) {
    if (label == r) return false;
  }
  return true;
}

// Members are initialised in the order the class declares them, so bundles_ has to be declared
// ahead of cert_dir_, whose initialiser moves the string away.
Manager::Manager(std::string cert_dir, std::string http_port)
    : bundles_(cert_dir),
      cert_dir_(std::move(cert_dir)),
      http_port_(std::move(http_port)),
      dns01_([](Clock::time_point deadline, const std::string& provider,
                const std::map<std::string, std::string>& creds, const std::string& domain,
                const std::string& txt, std::stop_token stop) {
        return setupDNS01(deadline, provider, creds, domain, txt, std::move(stop));
      }) {}

Status Manager::IssueHTTPMulti(const std::vector<std::string>& names, const IssueOptions& o,
                               const std::string& target) {
  return obtain(names, "http-01", "", {}, o, target);
}

Status Manager::IssueDNSMulti(const std::vector<std::string>& names, const std::string& provider,
                              const std::map<std::string, std::string>& creds,
                              const IssueOptions& o, const std::string& target) {
  return obtain(names, "dns-01", provider, creds, o, target);
}

// Registers outside any order: it has its own limit of 30 seconds and listens only to the
// service's stop. The account key is created here if the CA value has none yet.
Status Manager::RegisterAccount(const std::string& email, const std::string& ca) {
  IssueOptions o{email, ca, ""};
  auto client = newClient(cert_dir_, o.caServer(), stop_.get_token());
  if (!client) return std::unexpected(client.error());
  auto st = (*client)->Register(o.email(), Clock::now() + std::chrono::seconds(30));
  if (!st) return Wrapped(st.error(), "ACME-Account registrieren");
  return Ok();
}

Status Manager::obtain(const std::vector<std::string>& names, const std::string& challenge,
                       const std::string& provider, const std::map<std::string, std::string>& creds,
                       const IssueOptions& o, const std::string& target) {
  // Ended by the service's stop and by the end of the request it serves, whichever comes first.
  std::stop_source cut;
  // A callback whose token is already stopped runs at once, so an early stop is not missed. `cut`
  // is declared before both callbacks because they refer to it and must be destroyed first.
  std::stop_callback onStop(stop_.get_token(), [&cut] { cut.request_stop(); });
  std::stop_callback onCancel(o.Cancel, [&cut] { cut.request_stop(); });
  Status st = obtainUntil(names, challenge, provider, creds, o, target, cut.get_token());
  // Both signals arrive below as kErrStopped. Only when the service itself is not stopping was it
  // the request that ended, and the error becomes kErrCancelled; if both fired, the service's stop
  // wins.
  if (!st && st.error().Is(kErrStopped) && !stop_.stop_requested()) {
    return Err(kCancelledText, kErrCancelled);
  }
  return st;
}

Status Manager::obtainUntil(const std::vector<std::string>& raw, const std::string& challenge,
                            const std::string& provider,
                            const std::map<std::string, std::string>& creds, const IssueOptions& o,
                            const std::string& target, std::stop_token stop) {
  auto names = pki::DedupeNonEmpty(raw);
  if (names.empty()) return Err("leerer Domainname");
  // The bundle is named after the first name: one too long for a file name is refused before
  // the CA is asked, not once it has issued.
  if (target.empty()) {
    if (auto file = bundles_.BundlePath(names.front()); !file)
      return Wrapped(file.error(), "Zertifikat speichern");
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(cert_dir_, ec)) {
    std::filesystem::create_directories(cert_dir_, ec);
    if (ec) return Errf("mkdir {}: {}", cert_dir_, ec.message());
    std::filesystem::permissions(cert_dir_, std::filesystem::perms(0755), ec);
  }
  // Checked before newClient, so a call that is already stopped leaves no new account key behind.
  if (stop.stop_requested()) return Err(kStoppedText, kErrStopped);
  auto client = newClient(cert_dir_, o.caServer(), stop);
  if (!client) return std::unexpected(client.error());
  detail::Client& c = **client;
  // One deadline covers the whole order: time spent validating the first name is missing for the
  // later ones and for the finalisation.
  auto deadline = Clock::now() + order_timeout_;

  if (auto st = c.Register(o.email(), deadline); !st) {
    return Wrapped(st.error(), "ACME-Account registrieren");
  }
  auto order = c.NewOrder(names, deadline);
  if (!order) return Wrapped(order.error(), "ACME-Order anlegen");
  for (const auto& url : order->authorizations) {
    auto a = c.GetAuthz(url, deadline);
    if (!a) return Wrapped(a.error(), "Authorization laden");
    // The CA may still hold an earlier validation for this name, which then needs no challenge.
    if (a->status == "valid") continue;
    auto ch = std::find_if(a->challenges.begin(), a->challenges.end(),
                           [&](const auto& x) { return x.type == challenge; });
    if (ch == a->challenges.end()) {
      return Errf("CA bietet kein {}-Challenge für {} an", challenge, a->identifier);
    }
    std::function<void()> cleanup;
    if (challenge == "http-01") {
      // The answer has to be reachable before Accept, since the CA may fetch it as soon as the
      // challenge is started.
      auto cl = serveHTTP01("/.well-known/acme-challenge/" + ch->token,
                            c.KeyAuthorization(ch->token), deadline, stop);
      if (!cl) return std::unexpected(cl.error());
      cleanup = std::move(*cl);
    } else if (challenge == "dns-01") {
      if (!dns01_) return Err("DNS-01 ist auf diesem System nicht eingerichtet");
      // The DNS record for a wildcard sits at its base name: "*.example.org" is set up under
      // "example.org".
      std::string domain =
          a->identifier.starts_with("*.") ? a->identifier.substr(2) : a->identifier;
      auto cl = dns01_(deadline, provider, creds, domain, c.DNS01Value(ch->token), stop);
      if (!cl) return std::unexpected(cl.error());
      cleanup = std::move(*cl);
    } else {
      return Errf("nicht unterstützter Challenge-Typ {}", textfmt::Quote(challenge));
    }
    Status st = c.Accept(ch->url, deadline);
    if (!st) {
      if (cleanup) cleanup();
      return Wrapped(st.error(), "Challenge starten");
    }
    st = c.WaitAuthz(url, deadline);
    // Runs before the result is checked, so a failed validation tidies up too. With http-01 it
    // also frees the listener, which the next authorization in this loop needs again.
    if (cleanup) cleanup();
    if (!st) return Wrapped(st.error(), "Validierung fehlgeschlagen für " + a->identifier);
  }

  // The certificate key is made only once each name is validated, and it reaches the disk only
  // through the bundle write below.
  auto key = generateCertKey(o.keyType());
  if (!key) return Wrapped(key.error(), "Zertifikats-Key erzeugen");
  auto csr = buildCSR(names, key->get(), o.keyType());
  if (!csr) return Wrapped(csr.error(), "CSR erzeugen");
  auto chain = c.Finalize(*order, *csr, deadline);
  if (!chain) return Wrapped(chain.error(), "Zertifikat finalisieren");
  // Captures locals by reference, so a Commit may call it only while this call is running.
  const BundleWrite write = [&] {
    return bundles_.WriteCert(names.front(), *chain, key->get(), target);
  };
  // With a Commit the caller decides whether and under which lock the file is written; if it
  // returns an error without calling `write`, the issued chain is dropped.
  return o.Commit ? o.Commit(write) : write();
}

// On success the listener runs and chal_mu_ stays locked until the returned function is called.
// That call has to come from the same thread, as a mutex is unlocked by the thread that locked it.
Result<std::function<void()>> Manager::serveHTTP01(const std::string& path,
                                                   const std::string& keyAuth,
                                                   Clock::time_point deadline,
                                                   std::stop_token ended) {
  // Another issuance holds the listener: wait for it, but not past the deadline or the stop.
  while (
      !chal_mu_.try_lock_until(std::min(deadline, Clock::now() + std::chrono::milliseconds(200)))) {
    // Each try lasts 200 ms at most, so a stop is noticed soon. With 500 ms left the tries end at
    // about 200, 400 and 500 ms, and the last one reports the time limit.
    if (ended.stop_requested()) return Err(kStoppedText, kErrStopped);
    if (Clock::now() >= deadline) {
      return Errf("ACME-HTTP-Listener auf :{}: Zeitlimit beim Warten auf den Listener", http_port_);
    }
  }
  auto server = detail::ChallengeServer::Start(std::atoi(http_port_.c_str()), path, keyAuth);
  if (!server) {
    // No clean-up function is handed out on this path, so the lock has to be released here.
    chal_mu_.unlock();
    if (server.error().Is(kErrNoThread)) return Wrapped(server.error(), "ACME-HTTP-Listener");
    return Errf("ACME-HTTP-Listener auf :{}: {} (läuft dort schon etwas?)", http_port_,
                server.error().message);
  }
  // The clean-up never waits on a client: the server ends at once.
  auto once = std::make_shared<std::once_flag>();
  // std::function needs a copyable callable, hence the shared pointers. Copies share the server
  // and the flag, so calling several of them still stops and unlocks just once.
  auto serving = std::shared_ptr<detail::ChallengeServer>(std::move(*server));
  return std::function<void()>([this, once, serving] {
    std::call_once(*once, [&] {
      // The port is given up before the lock, so the next issuance does not find it still in use.
      serving->Stop();
      chal_mu_.unlock();
    });
  });
}

}  // namespace dodive::acme
