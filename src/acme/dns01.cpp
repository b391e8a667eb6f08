// DNS-01 records through the HTTP APIs of Cloudflare, Hetzner DNS, DigitalOcean, GoDaddy and
// OVH: zone search over the name's parents, record creation, propagation wait, clean-up.
// Credentials go into request headers only; no message or log line carries them.
#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "acme/dns.h"
#include "netsec/netsec.h"
#include "paths/paths.h"
#include "textfmt/textfmt.h"

namespace dodive::acme {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

std::mutex g_mu;
ProviderBases g_bases;
std::chrono::seconds g_propagation{120};

constexpr size_t kMaxBody = 1 << 20;

struct Reply {
  long status = 0;
  std::string body;
};

struct Sink {
  std::string* body;
  bool full = false;
};

size_t onBody(char* p, size_t sz, size_t n, void* ud) {
  auto* s = static_cast<Sink*>(ud);
  size_t len = sz * n;
  size_t room = kMaxBody - std::min(kMaxBody, s->body->size());
  s->body->append(p, std::min(len, room));
  if (len > room) {
    s->full = true;
    return 0;  // the rest is not read
  }
  return len;
}

// One provider call: at most 25 s, within the caller's deadline; the system's trust store.
Result<Reply> httpReq(Deadline deadline, const std::string& method, const std::string& url,
                      const Headers& headers, const std::optional<std::string>& body) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left <= 0ms)
    return Errf("Anfrage an {} nicht möglich: die Zeit der Zertifikatsanfrage ist abgelaufen", url);
  left = std::min<std::chrono::milliseconds>(left, 25s);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return Err("curl_easy_init fehlgeschlagen");
  Reply out;
  Sink sink{&out.body};
  curl_slist* list = nullptr;
  for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  // No header curl would add on its own: the unsigned OVH time request carries none.
  list = curl_slist_append(list, "Accept:");
  if (!body) list = curl_slist_append(list, "Expect:");
  std::string ca = paths::Get().ca_bundle;
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "dodi-ve");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  } else if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  }
  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(list);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.full)) {
    return Errf("Anfrage an {} nicht möglich: {}", url, netsec::TransferFailed(c, rc));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  return out;
}

std::string esc(std::string_view s) {
  return textfmt::PercentEncode(s);
}

std::string cred(const std::map<std::string, std::string>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? "" : std::string(textfmt::TrimSpace(it->second));
}

json parse(const std::string& body) {
  return json::parse(body, nullptr, false);
}

std::string text(const json& j, const char* key) {
  if (!j.is_object() || !j.contains(key)) return "";
  const json& v = j[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  return "";
}

// The clean-up's own limit: it runs after the order's context may have ended.
std::function<void()> once(std::function<void()> fn) {
  auto flag = std::make_shared<std::once_flag>();
  return [flag, fn = std::move(fn)] { std::call_once(*flag, fn); };
}

struct Target {
  std::string record;  // full record name
  std::string value;
};

using Created = Result<std::function<void()>>;

Created cloudflareCreate(Deadline d, const std::map<std::string, std::string>& creds,
                         const Target& t) {
  std::string token = cred(creds, "CF_Token");
  if (token.empty()) return Err("Cloudflare: CF_Token fehlt");
  std::string base = GetProviderBases().cloudflare;
  Headers h = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  std::string zone;
  for (const auto& cand : parentDomains(t.record.substr(16))) {
    auto r = httpReq(d, "GET", base + "/client/v4/zones?name=" + esc(cand) + "&status=active", h,
                     std::nullopt);
    if (!r) return std::unexpected(r.error());
    if (r->status >= 400)
      return Errf("Cloudflare Zone-Suche: {} {}", r->status, errorSnippet(r->body));
    json j = parse(r->body);
    if (j.is_object() && j.contains("result") && j["result"].is_array() && !j["result"].empty()) {
      zone = text(j["result"][0], "id");
      break;
    }
  }
  if (zone.empty()) return Errf("Cloudflare: keine passende Zone für {} gefunden", t.record);
  json rec = {{"content", t.value}, {"name", t.record}, {"ttl", 120}, {"type", "TXT"}};
  auto r =
      httpReq(d, "POST", base + "/client/v4/zones/" + esc(zone) + "/dns_records", h, rec.dump());
  if (!r) return std::unexpected(r.error());
  if (r->status >= 400)
    return Errf("Cloudflare TXT anlegen: {} {}", r->status, errorSnippet(r->body));
  json j = parse(r->body);
  std::string id = j.is_object() && j.contains("result") ? text(j["result"], "id") : "";
  return once([=] {
    (void)httpReq(Clock::now() + 20s, "DELETE",
                  base + "/client/v4/zones/" + esc(zone) + "/dns_records/" + esc(id), h,
                  std::nullopt);
  });
}

Created hetznerCreate(Deadline d, const std::map<std::string, std::string>& creds,
                      const Target& t) {
  std::string token = cred(creds, "HETZNER_Token");
  if (token.empty()) return Err("Hetzner: HETZNER_Token fehlt");
  std::string base = GetProviderBases().hetzner;
  Headers h = {{"Auth-API-Token", token}, {"Content-Type", "application/json"}};
  std::string zone, zoneName;
  for (const auto& cand : parentDomains(t.record.substr(16))) {
    auto r = httpReq(d, "GET", base + "/api/v1/zones?name=" + esc(cand), h, std::nullopt);
    if (!r) return std::unexpected(r.error());
    if (r->status >= 400)
      return Errf("Hetzner Zone-Suche: {} {}", r->status, errorSnippet(r->body));
    json j = parse(r->body);
    if (j.is_object() && j.contains("zones") && j["zones"].is_array() && !j["zones"].empty()) {
      zone = text(j["zones"][0], "id");
      zoneName = text(j["zones"][0], "name");
      break;
    }
  }
  if (zone.empty()) return Errf("Hetzner: keine passende Zone für {} gefunden", t.record);
  json rec = {{"name", relativeName(t.record, zoneName)},
              {"ttl", 120},
              {"type", "TXT"},
              {"value", t.value},
              {"zone_id", zone}};
  auto r = httpReq(d, "POST", base + "/api/v1/records", h, rec.dump());
  if (!r) return std::unexpected(r.error());
  if (r->status >= 400) return Errf("Hetzner TXT anlegen: {} {}", r->status, errorSnippet(r->body));
  json j = parse(r->body);
  std::string id = j.is_object() && j.contains("record") ? text(j["record"], "id") : "";
  return once([=] {
    (void)httpReq(Clock::now() + 20s, "DELETE", base + "/api/v1/records/" + esc(id), h,
                  std::nullopt);
  });
}

Created digitaloceanCreate(Deadline d, const std::map<std::string, std::string>& creds,
                           const Target& t) {
  std::string key = cred(creds, "DO_API_KEY");
  if (key.empty()) return Err("DigitalOcean: DO_API_KEY fehlt");
  std::string base = GetProviderBases().digitalocean;
  Headers h = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
  std::string zone;
  for (const auto& cand : parentDomains(t.record.substr(16))) {
    auto r = httpReq(d, "GET", base + "/v2/domains/" + esc(cand), h, std::nullopt);
    if (!r) return std::unexpected(r.error());
    if (r->status == 200) {
      zone = cand;
      break;
    }
  }
  if (zone.empty()) return Errf("DigitalOcean: keine passende Domain für {} gefunden", t.record);
  json rec = {
      {"data", t.value}, {"name", relativeName(t.record, zone)}, {"ttl", 30}, {"type", "TXT"}};
  auto r = httpReq(d, "POST", base + "/v2/domains/" + esc(zone) + "/records", h, rec.dump());
  if (!r) return std::unexpected(r.error());
  if (r->status >= 400) {
    return Errf("DigitalOcean TXT anlegen: {} {}", r->status, errorSnippet(r->body));
  }
  json j = parse(r->body);
  long long id = 0;
  if (j.is_object() && j.contains("domain_record") && j["domain_record"].is_object() &&
      j["domain_record"].contains("id") && j["domain_record"]["id"].is_number_integer()) {
    id = j["domain_record"]["id"].get<long long>();
  }
  return once([=] {
    (void)httpReq(Clock::now() + 20s, "DELETE",
                  base + "/v2/domains/" + esc(zone) + "/records/" + std::to_string(id), h,
                  std::nullopt);
  });
}

// GoDaddy keeps all TXT values of one name together: the clean-up writes back the others and
// deletes the name's TXT set only when ours was the last value.
void godaddyCleanup(const std::string& base, const Headers& h, const std::string& zone,
                    const std::string& rel, const std::string& value) {
  Deadline d = Clock::now() + 20s;
  std::string url = base + "/v1/domains/" + esc(zone) + "/records/TXT/" + esc(rel);
  auto r = httpReq(d, "GET", url, h, std::nullopt);
  if (!r || r->status >= 400) return;
  json list = parse(r->body);
  if (!list.is_array()) return;
  json keep = json::array();
  for (const auto& rec : list) {
    if (rec.is_object() && text(rec, "data") != value) {
      json k = {{"data", text(rec, "data")}};
      if (rec.contains("ttl") && rec["ttl"].is_number_integer()) k["ttl"] = rec["ttl"];
      keep.push_back(k);
    }
  }
  if (keep.size() == list.size()) return;  // ours is gone already
  if (keep.empty()) {
    (void)httpReq(d, "DELETE", url, h, std::nullopt);
  } else {
    (void)httpReq(d, "PUT", url, h, keep.dump());
  }
}

Created godaddyCreate(Deadline d, const std::map<std::string, std::string>& creds,
                      const Target& t) {
  std::string key = cred(creds, "GD_Key"), secret = cred(creds, "GD_Secret");
  if (key.empty() || secret.empty()) return Err("GoDaddy: GD_Key/GD_Secret fehlen");
  std::string base = GetProviderBases().godaddy;
  Headers h = {{"Authorization", "sso-key " + key + ":" + secret},
               {"Content-Type", "application/json"}};
  std::string zone;
  for (const auto& cand : parentDomains(t.record.substr(16))) {
    auto r = httpReq(d, "GET", base + "/v1/domains/" + esc(cand), h, std::nullopt);
    if (!r) return std::unexpected(r.error());
    if (r->status == 200) {
      zone = cand;
      break;
    }
  }
  if (zone.empty()) return Errf("GoDaddy: keine passende Domain für {} gefunden", t.record);
  std::string rel = relativeName(t.record, zone);
  json recs = json::array({json{{"data", t.value}, {"name", rel}, {"ttl", 600}, {"type", "TXT"}}});
  auto r = httpReq(d, "PATCH", base + "/v1/domains/" + esc(zone) + "/records", h, recs.dump());
  if (!r) return std::unexpected(r.error());
  if (r->status >= 400) return Errf("GoDaddy TXT anlegen: {} {}", r->status, errorSnippet(r->body));
  return once([=, value = t.value] { godaddyCleanup(base, h, zone, rel, value); });
}

struct OVHClient {
  std::string base, appKey, appSecret, consumerKey;
  long long delta = 0;

  Result<Reply> Do(Deadline d, const std::string& method, const std::string& path,
                   const std::optional<std::string>& body) const {
    std::string url = base + path;
    std::string ts = std::to_string(static_cast<long long>(std::time(nullptr)) + delta);
    Headers h = {{"Content-Type", "application/json"},
                 {"X-Ovh-Application", appKey},
                 {"X-Ovh-Consumer", consumerKey},
                 {"X-Ovh-Timestamp", ts},
                 {"X-Ovh-Signature",
                  ovhSignature(appSecret, consumerKey, method, url, body.value_or(""), ts)}};
    return httpReq(d, method, url, h, body);
  }
};

std::string ovhEndpoint(const std::map<std::string, std::string>& creds) {
  std::string ep = textfmt::AsciiLower(cred(creds, "OVH_END_POINT"));
  auto bases = GetProviderBases().ovh;
  auto it = bases.find(ep);
  return it != bases.end() ? it->second : bases["ovh-eu"];
}

Result<OVHClient> newOVHClient(Deadline d, const std::map<std::string, std::string>& creds) {
  OVHClient c{ovhEndpoint(creds), cred(creds, "OVH_APP_KEY"), cred(creds, "OVH_APP_SECRET"),
              cred(creds, "OVH_CONSUMER_KEY")};
  if (c.appKey.empty() || c.appSecret.empty() || c.consumerKey.empty()) {
    return Err("OVH: OVH_APP_KEY/OVH_APP_SECRET/OVH_CONSUMER_KEY fehlen");
  }
  auto r = httpReq(d, "GET", c.base + "/auth/time", {}, std::nullopt);
  if (!r) return std::unexpected(r.error());
  if (r->status >= 400) return Errf("OVH Zeitabgleich: {} {}", r->status, errorSnippet(r->body));
  std::string t(textfmt::TrimSpace(r->body));
  try {
    size_t used = 0;
    long long server = std::stoll(t, &used);
    if (used == t.size()) c.delta = server - static_cast<long long>(std::time(nullptr));
  } catch (...) {
    // not a number: stay with the local clock
  }
  return c;
}

Created ovhCreate(Deadline d, const std::map<std::string, std::string>& creds, const Target& t) {
  auto c = newOVHClient(d, creds);
  if (!c) return std::unexpected(c.error());
  auto r = c->Do(d, "GET", "/domain/zone", std::nullopt);
  if (!r) return std::unexpected(r.error());
  if (r->status >= 400) return Errf("OVH Zonenliste: {} {}", r->status, errorSnippet(r->body));
  json zones = parse(r->body);
  std::string zone;
  for (const auto& cand : parentDomains(t.record.substr(16))) {
    if (!zones.is_array()) break;
    if (std::any_of(zones.begin(), zones.end(),
                    [&](const json& z) { return z.is_string() && z.get<std::string>() == cand; })) {
      zone = cand;
      break;
    }
  }
  if (zone.empty()) return Errf("OVH: keine passende Zone für {} gefunden", t.record);
  json rec = {{"fieldType", "TXT"},
              {"subDomain", relativeName(t.record, zone)},
              {"target", t.value},
              {"ttl", 60}};
  r = c->Do(d, "POST", "/domain/zone/" + esc(zone) + "/record", rec.dump());
  if (!r) return std::unexpected(r.error());
  if (r->status >= 400) return Errf("OVH TXT anlegen: {} {}", r->status, errorSnippet(r->body));
  json j = parse(r->body);
  long long id = j.is_object() && j.contains("id") && j["id"].is_number_integer()
                     ? j["id"].get<long long>()
                     : 0;
  (void)c->Do(d, "POST", "/domain/zone/" + esc(zone) + "/refresh", std::nullopt);
  OVHClient client = *c;
  return once([=] {
    Deadline cd = Clock::now() + 25s;
    (void)client.Do(cd, "DELETE", "/domain/zone/" + esc(zone) + "/record/" + std::to_string(id),
                    std::nullopt);
    (void)client.Do(cd, "POST", "/domain/zone/" + esc(zone) + "/refresh", std::nullopt);
  });
}

}  // namespace

void SetProviderBases(const ProviderBases& b) {
  std::lock_guard lk(g_mu);
  g_bases = b;
}

ProviderBases GetProviderBases() {
  std::lock_guard lk(g_mu);
  return g_bases;
}

void SetPropagationLimit(std::chrono::seconds s) {
  std::lock_guard lk(g_mu);
  g_propagation = s;
}

std::vector<std::string> parentDomains(std::string_view domain) {
  if (domain.ends_with('.')) domain.remove_suffix(1);
  std::vector<std::string> labels;
  size_t start = 0;
  for (;;) {
    size_t dot = domain.find('.', start);
    labels.emplace_back(domain.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::vector<std::string> out;
  for (size_t i = 0; i + 2 <= labels.size(); ++i) {
    std::string c;
    for (size_t k = i; k < labels.size(); ++k) c += (k == i ? "" : ".") + labels[k];
    out.push_back(std::move(c));
  }
  return out;
}

std::string relativeName(std::string_view record, std::string_view zone) {
  if (record.ends_with('.')) record.remove_suffix(1);
  if (zone.ends_with('.')) zone.remove_suffix(1);
  std::string suffix = "." + std::string(zone);
  if (record.size() > suffix.size() && record.ends_with(suffix)) {
    return std::string(record.substr(0, record.size() - suffix.size()));
  }
  return std::string(record);
}

std::string errorSnippet(std::string_view body) {
  std::string_view t = textfmt::TrimSpace(body);
  if (t.size() > 200) return std::string(t.substr(0, 200)) + "…";
  return std::string(t);
}

std::string ovhSignature(std::string_view appSecret, std::string_view consumerKey,
                         std::string_view method, std::string_view url, std::string_view body,
                         std::string_view timestamp) {
  std::string in = std::string(appSecret) + "+" + std::string(consumerKey) + "+" +
                   std::string(method) + "+" + std::string(url) + "+" + std::string(body) + "+" +
                   std::string(timestamp);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), md, &n, EVP_sha1(), nullptr);
  return "$1$" + textfmt::HexEncode(md, n);
}

void waitDNSPropagation(Deadline deadline, std::string_view name, std::string_view value,
                        std::stop_token stop) {
  std::chrono::seconds limit;
  {
    std::lock_guard lk(g_mu);
    limit = g_propagation;
  }
  Deadline end = std::min(deadline, Clock::now() + limit);
  while (Clock::now() < end && !stop.stop_requested()) {
    bool all = true;
    for (const auto& r : PublicResolvers()) {
      if (!txtHasValue(r.address, name, value, stop)) all = false;  // every pass asks all three
    }
    if (all) return;
    Deadline pause = std::min(end, Clock::now() + 5s);
    while (Clock::now() < pause && !stop.stop_requested()) std::this_thread::sleep_for(50ms);
  }
}

Result<std::function<void()>> setupDNS01(Deadline deadline, const std::string& provider,
                                         const std::map<std::string, std::string>& credentials,
                                         const std::string& rawDomain, const std::string& value,
                                         std::stop_token stop) {
  std::string domain = rawDomain.starts_with("*.") ? rawDomain.substr(2) : rawDomain;
  Target t{"_acme-challenge." + domain, value};
  Created made = [&]() -> Created {
    if (provider == "dns_cf") return cloudflareCreate(deadline, credentials, t);
    if (provider == "dns_hetzner") return hetznerCreate(deadline, credentials, t);
    if (provider == "dns_do") return digitaloceanCreate(deadline, credentials, t);
    if (provider == "dns_gd") return godaddyCreate(deadline, credentials, t);
    if (provider == "dns_ovh") return ovhCreate(deadline, credentials, t);
    if (provider == "dns_aws" || provider == "dns_azure" || provider == "dns_he" ||
        provider == "dns_namecheap") {
      return Errf(
          "DNS-Provider {} ist noch nicht nativ unterstützt. Nativ verfügbar: Cloudflare, "
          "Hetzner, DigitalOcean, GoDaddy, OVH. Alternativ HTTP-01 (Port 80) verwenden.",
          textfmt::Quote(provider));
    }
    return Errf("unbekannter DNS-Provider {}", textfmt::Quote(provider));
  }();
  if (!made) return made;
  waitDNSPropagation(deadline, t.record, value, stop);
  return made;
}

}  // namespace dodive::acme
