#include "acme/client.h"

#include "acme/acme.h"

#include <curl/curl.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/sha.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "netsec/netsec.h"
#include "paths/paths.h"
#include "pki/pem.h"
#include "textfmt/textfmt.h"

namespace dodive::acme::detail {

using json = nlohmann::json;

std::string B64URL(std::string_view data) {
  static constexpr char kAlpha[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlpha[(v >> s) & 63]);
  }
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t v = b(i) << 16 | (rest == 2 ? b(i + 1) << 8 : 0);
    out.push_back(kAlpha[(v >> 18) & 63]);
    out.push_back(kAlpha[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kAlpha[(v >> 6) & 63]);
  }
  return out;
}

namespace {

std::string Sha256(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

std::string BNBytes(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  std::string out(32, '\0');
  if (bn) BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), 32);
  BN_free(bn);
  return out;
}

size_t OnData(char* p, size_t s, size_t n, void* u) {
  static_cast<std::string*>(u)->append(p, s * n);
  return s * n;
}
size_t OnHeader(char* p, size_t s, size_t n, void* u) {
  std::string line(p, s * n);
  auto* h = static_cast<std::map<std::string, std::string>*>(u);
  if (auto c = line.find(':'); c != std::string::npos) {
    std::string k = textfmt::AsciiLower(std::string_view(line).substr(0, c));
    std::string v = line.substr(c + 1);
    v.erase(0, v.find_first_not_of(" \t"));
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.pop_back();
    (*h)[k] = v;
  }
  return s * n;
}

long SecondsLeft(Deadline d) {
  auto left =
      std::chrono::duration_cast<std::chrono::seconds>(d - std::chrono::steady_clock::now());
  return std::clamp<long>(static_cast<long>(left.count()), 1, 60);
}

// The problem document's text ("urn:...:badNonce: detail"), or the HTTP status.
std::string Problem(long status, const std::string& body) {
  auto j = json::parse(body, nullptr, false);
  if (j.is_object() && j.contains("type")) {
    std::string t = j.value("type", ""), d = j.value("detail", "");
    return d.empty() ? t : t + ": " + d;
  }
  return "HTTP " + std::to_string(status);
}

}  // namespace

struct Client::Reply {
  long status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

namespace {

Result<Client::Reply> Do(const std::string& method, const std::string& url, const std::string& body,
                         const std::vector<std::string>& headers, Deadline d,
                         const std::stop_token& stop);

}  // namespace

Client::Client(std::string directory_url, EVP_PKEY* key, std::stop_token stop)
    : directory_url_(std::move(directory_url)), key_(key), stop_(std::move(stop)) {
  jwk_ = json{{"crv", "P-256"},
              {"kty", "EC"},
              {"x", B64URL(BNBytes(key_, OSSL_PKEY_PARAM_EC_PUB_X))},
              {"y", B64URL(BNBytes(key_, OSSL_PKEY_PARAM_EC_PUB_Y))}};
  // nlohmann's object keys are sorted, which is the canonical form of RFC 7638.
  thumbprint_ = B64URL(Sha256(jwk_.dump()));
}

Client::~Client() {
  EVP_PKEY_free(key_);
}

bool Client::Pause(std::chrono::milliseconds d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock l(mu);
  (void)cv.wait_for(l, stop_, d, [] { return false; });
  return !stop_.stop_requested();
}

std::string Client::KeyAuthorization(const std::string& token) const {
  return token + "." + thumbprint_;
}

std::string Client::DNS01Value(const std::string& token) const {
  return B64URL(Sha256(KeyAuthorization(token)));
}

std::string Client::Sign(const std::string& prot, const std::string& payload) const {
  std::string input = prot + "." + payload;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  std::string der;
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_) == 1 &&
      EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) == 1) {
    der.resize(len);
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(der.data()), &len,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1) {
      der.resize(len);
    } else {
      der.clear();
    }
  }
  EVP_MD_CTX_free(ctx);
  // DER ECDSA-Sig-Value to the fixed r || s form of JWS.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  std::string raw(64, '\0');
  if (sig) {
    const BIGNUM *r = nullptr, *s = nullptr;
    ECDSA_SIG_get0(sig, &r, &s);
    BN_bn2binpad(r, reinterpret_cast<unsigned char*>(raw.data()), 32);
    BN_bn2binpad(s, reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
    ECDSA_SIG_free(sig);
  }
  ERR_clear_error();
  return B64URL(raw);
}

Status Client::LoadDirectory(Deadline d) {
  if (!dir_.is_null()) return Ok();
  auto r = Do("GET", directory_url_, "", {}, d, stop_);
  if (!r) return std::unexpected(r.error());
  if (r->status != 200)
    return Errf("ACME-Verzeichnis {}: {}", directory_url_, Problem(r->status, r->body));
  auto j = json::parse(r->body, nullptr, false);
  if (!j.is_object() || !j.contains("newNonce") || !j.contains("newAccount") ||
      !j.contains("newOrder")) {
    return Errf("ACME-Verzeichnis {}: unerwartete Antwort", directory_url_);
  }
  dir_ = std::move(j);
  return Ok();
}

Result<std::string> Client::Nonce(Deadline d) {
  if (!nonce_.empty()) return std::exchange(nonce_, {});
  auto r = Do("HEAD", dir_["newNonce"].get<std::string>(), "", {}, d, stop_);
  if (!r) return std::unexpected(r.error());
  auto it = r->headers.find("replay-nonce");
  if (it == r->headers.end()) return Err("ACME: keine Nonce erhalten");
  return it->second;
}

Result<Client::Reply> Client::Post(const std::string& url, const std::string& payload, Deadline d,
                                   bool useJWK, const std::string& accept) {
  // A badNonce answer carries a fresh nonce; the request is sent again with it (RFC 8555 6.5).
  for (int attempt = 0;; ++attempt) {
    auto nonce = Nonce(d);
    if (!nonce) return std::unexpected(nonce.error());
    json prot = {{"alg", "ES256"}, {"nonce", *nonce}, {"url", url}};
    if (useJWK) {
      prot["jwk"] = jwk_;
    } else {
      prot["kid"] = kid_;
    }
    std::string p64 = B64URL(prot.dump());
    std::string b64 = payload.empty() ? std::string() : B64URL(payload);
    json body = {{"protected", p64}, {"payload", b64}, {"signature", Sign(p64, b64)}};
    std::vector<std::string> headers = {"Content-Type: application/jose+json"};
    if (!accept.empty()) headers.push_back("Accept: " + accept);
    auto r = Do("POST", url, body.dump(), headers, d, stop_);
    if (!r) return r;
    if (auto it = r->headers.find("replay-nonce"); it != r->headers.end()) nonce_ = it->second;
    if (r->status == 400 && attempt < 10 &&
        r->body.find("urn:ietf:params:acme:error:badNonce") != std::string::npos) {
      continue;
    }
    return r;
  }
}

Status Client::Register(const std::string& email, Deadline d) {
  if (auto st = LoadDirectory(d); !st) return st;
  json acct = {{"termsOfServiceAgreed", true}};
  acct["contact"] = validContactEmail(email) ? json::array({"mailto:" + email}) : json::array();
  auto r = Post(dir_["newAccount"].get<std::string>(), acct.dump(), d, true);
  if (!r) return std::unexpected(r.error());
  if (r->status != 200 && r->status != 201) return Err(Problem(r->status, r->body));
  auto it = r->headers.find("location");
  if (it == r->headers.end()) return Err("ACME: Konto ohne Adresse (Location)");
  kid_ = it->second;
  return Ok();
}

Result<Order> Client::NewOrder(const std::vector<std::string>& names, Deadline d) {
  json ids = json::array();
  for (const auto& n : names) ids.push_back({{"type", "dns"}, {"value", n}});
  auto r = Post(dir_["newOrder"].get<std::string>(), json{{"identifiers", ids}}.dump(), d);
  if (!r) return std::unexpected(r.error());
  if (r->status != 201 && r->status != 200) return Err(Problem(r->status, r->body));
  auto j = json::parse(r->body, nullptr, false);
  if (!j.is_object()) return Err("ACME: unerwartete Order-Antwort");
  Order o;
  o.url = r->headers.count("location") ? r->headers["location"] : "";
  o.status = j.value("status", "");
  o.finalize = j.value("finalize", "");
  if (j.contains("authorizations") && j["authorizations"].is_array()) {
    for (const auto& a : j["authorizations"]) {
      if (a.is_string()) o.authorizations.push_back(a.get<std::string>());
    }
  }
  return o;
}

Result<Authz> Client::GetAuthz(const std::string& url, Deadline d) {
  auto r = Post(url, "", d);
  if (!r) return std::unexpected(r.error());
  if (r->status != 200) return Err(Problem(r->status, r->body));
  auto j = json::parse(r->body, nullptr, false);
  if (!j.is_object()) return Err("ACME: unerwartete Authorization-Antwort");
  Authz a;
  a.status = j.value("status", "");
  if (j.contains("identifier") && j["identifier"].is_object()) {
    a.identifier = j["identifier"].value("value", "");
  }
  if (j.contains("challenges") && j["challenges"].is_array()) {
    for (const auto& c : j["challenges"]) {
      if (!c.is_object()) continue;
      a.challenges.push_back({c.value("type", ""), c.value("url", ""), c.value("token", "")});
      if (a.error.empty() && c.contains("error") && c["error"].is_object()) {
        a.error = c["error"].value("detail", c["error"].value("type", ""));
      }
    }
  }
  return a;
}

Status Client::Accept(const std::string& url, Deadline d) {
  auto r = Post(url, "{}", d);
  if (!r) return std::unexpected(r.error());
  if (r->status != 200) return Err(Problem(r->status, r->body));
  return Ok();
}

Status Client::WaitAuthz(const std::string& url, Deadline d) {
  while (true) {
    auto a = GetAuthz(url, d);
    if (!a) return std::unexpected(a.error());
    if (a->status == "valid") return Ok();
    if (a->status == "invalid") {
      return Err(a->error.empty() ? "Authorization ungültig" : a->error);
    }
    if (std::chrono::steady_clock::now() + std::chrono::seconds(1) > d) {
      return Err("Zeitlimit überschritten");
    }
    if (!Pause(std::chrono::milliseconds(500))) return Err(kStoppedText, kErrStopped);
  }
}

Result<std::vector<std::string>> Client::Finalize(const Order& o, const std::string& csr,
                                                  Deadline d) {
  auto r = Post(o.finalize, json{{"csr", B64URL(csr)}}.dump(), d);
  if (!r) return std::unexpected(r.error());
  if (r->status != 200) return Err(Problem(r->status, r->body));
  auto j = json::parse(r->body, nullptr, false);
  // The order turns "valid" once the certificate is issued; until then it is polled.
  while (j.is_object() && j.value("status", "") != "valid") {
    std::string st = j.value("status", "");
    if (st == "invalid") return Err("Order ungültig");
    if (std::chrono::steady_clock::now() + std::chrono::seconds(1) > d) {
      return Err("Zeitlimit überschritten");
    }
    if (!Pause(std::chrono::milliseconds(500))) return Err(kStoppedText, kErrStopped);
    auto again = Post(o.url, "", d);
    if (!again) return std::unexpected(again.error());
    j = json::parse(again->body, nullptr, false);
  }
  if (!j.is_object() || !j.contains("certificate")) return Err("ACME: Order ohne Zertifikat");
  auto cert =
      Post(j["certificate"].get<std::string>(), "", d, false, "application/pem-certificate-chain");
  if (!cert) return std::unexpected(cert.error());
  if (cert->status != 200) return Err(Problem(cert->status, cert->body));
  std::vector<std::string> chain;
  for (const auto& b : pki::DecodePEM(cert->body)) {
    if (b.type == "CERTIFICATE") chain.push_back(b.bytes);
  }
  if (chain.empty()) return Err("ACME: leere Zertifikatskette");
  return chain;
}

namespace {

// libcurl's progress callback: a non-zero answer aborts the transfer.
int AbortOnStop(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(p)->stop_requested() ? 1 : 0;
}

Result<Client::Reply> Do(const std::string& method, const std::string& url, const std::string& body,
                         const std::vector<std::string>& headers, Deadline d,
                         const std::stop_token& stop) {
  if (stop.stop_requested()) return Err(kStoppedText, kErrStopped);
  CURL* c = curl_easy_init();
  if (!c) return Err("curl init");
  Client::Reply reply;
  curl_slist* hl = nullptr;
  for (const auto& h : headers) hl = curl_slist_append(hl, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, "dodi-ve");
  curl_easy_setopt(c, CURLOPT_CAINFO, paths::Get().ca_bundle.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 60L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, SecondsLeft(d));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply.headers);
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  // The stop of the service ends a transfer within a second, whatever the peer does.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &AbortOnStop);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::stop_token*>(&stop));
  const netsec::GuardedTransfer t = netsec::PerformGuarded(c);
  const auto rc = static_cast<CURLcode>(t.code);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  std::string failure =
      rc != CURLE_OK && rc != CURLE_ABORTED_BY_CALLBACK ? netsec::TransferFailed(c, t) : "";
  curl_slist_free_all(hl);
  curl_easy_cleanup(c);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Err(kStoppedText, kErrStopped);
  if (rc != CURLE_OK) return Errf("Anfrage an {} nicht möglich: {}", url, failure);
  return reply;
}

}  // namespace

}  // namespace dodive::acme::detail
