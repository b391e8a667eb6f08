#include "crowdsec/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "netsec/netsec.h"
#include "textfmt/textfmt.h"

namespace dodive::crowdsec {

namespace {

struct Body {
  std::string data;
  bool tooLarge = false;
};

size_t OnBody(char* p, size_t size, size_t n, void* u) {
  auto* b = static_cast<Body*>(u);
  size_t len = size * n;
  if (b->data.size() + len > kMaxBody) {
    b->tooLarge = true;
    return 0;  // aborts the transfer
  }
  b->data.append(p, len);
  return len;
}

struct Answer {
  long status = 0;
  std::string body;
};

std::expected<Answer, PollError> Get(const std::string& url, const std::string& key,
                                     std::chrono::milliseconds timeout) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), curl_easy_cleanup);
  if (!c) return std::unexpected(PollError{Error("crowdsec: curl init failed"), 0});
  Body body;
  std::string header = "X-Api-Key: " + key;
  curl_slist* headers = curl_slist_append(nullptr, header.c_str());
  headers = curl_slist_append(headers, "Accept: application/json");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hold(headers, curl_slist_free_all);
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers);
  // Only the two web schemes, and no redirects: the address is typed by an administrator.
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(c.get());
  if (body.tooLarge)
    return std::unexpected(PollError{
        Error(fmt::format("crowdsec LAPI: Antwort größer als {} MiB", kMaxBody >> 20)), 0});
  if (rc != CURLE_OK)
    return std::unexpected(
        PollError{Error(fmt::format("crowdsec LAPI: {}", netsec::TransferFailed(c.get(), rc))), 0});
  Answer a;
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &a.status);
  a.body = std::move(body.data);
  return a;
}

bool ParseCIDR(std::string_view v, bool& v4, int& bits) {
  auto slash = v.find('/');
  std::string addr(v.substr(0, slash));
  unsigned char buf[16];
  if (::inet_pton(AF_INET, addr.c_str(), buf) == 1) {
    v4 = true;
  } else if (::inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
    v4 = false;
  } else {
    return false;
  }
  if (slash == std::string_view::npos) {
    bits = v4 ? 32 : 128;
    return true;
  }
  std::string_view n = v.substr(slash + 1);
  if (n.empty() || n.size() > 3) return false;
  bits = 0;
  for (char ch : n) {
    if (ch < '0' || ch > '9') return false;
    bits = bits * 10 + (ch - '0');
  }
  return bits <= (v4 ? 32 : 128);
}

}  // namespace

void to_json(nlohmann::json& j, const Decision& d) {
  j = nlohmann::json{{"value", d.value},
                     {"scope", d.scope},
                     {"type", d.type},
                     {"origin", d.origin},
                     {"scenario", d.scenario},
                     {"until", d.until == clock::TimePoint{} ? std::string("0001-01-01T00:00:00Z")
                                                             : textfmt::FormatRFC3339(d.until)}};
}

bool ValidDecisionValue(std::string_view value) {
  std::string_view v = textfmt::TrimSpace(value);
  if (v.empty()) return false;
  bool v4 = false;
  int bits = 0;
  if (!ParseCIDR(v, v4, bits)) return false;
  if (v.find('/') == std::string_view::npos) return true;
  return v4 ? bits >= 8 : bits >= 16;
}

std::optional<std::string> CheckLAPIURL(std::string_view url) {
  std::string u(textfmt::TrimSpace(url));
  std::string_view rest;
  if (textfmt::AsciiLower(u).starts_with("http://")) {
    rest = std::string_view(u).substr(7);
  } else if (textfmt::AsciiLower(u).starts_with("https://")) {
    rest = std::string_view(u).substr(8);
  } else {
    return std::string("Die LAPI-Adresse muss mit http:// oder https:// beginnen");
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos)
    return std::string("Die LAPI-Adresse darf keine Zugangsdaten enthalten");
  std::string_view host = authority;
  if (host.starts_with("[")) {
    host = host.substr(0, host.find(']') == std::string_view::npos ? 0 : host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty() || host == "[]") return std::string("Die LAPI-Adresse braucht einen Host");
  for (char ch : u) {
    if (static_cast<unsigned char>(ch) <= ' ' || ch == 0x7f)
      return std::string("Die LAPI-Adresse enthält ungültige Zeichen");
  }
  return std::nullopt;
}

Client::Client(std::chrono::milliseconds timeout) : timeout_(timeout) {}

void Client::SetConfig(std::string lapiURL, std::string apiKey) {
  std::unique_lock l(mu_);
  if (lapiURL == lapiURL_ && apiKey == apiKey_) return;
  lapiURL_ = std::move(lapiURL);
  apiKey_ = std::move(apiKey);
  ++gen_;
  startupDone_ = false;
  decisions_.clear();
  health_.lastErr.clear();
}

bool Client::Configured() const {
  std::shared_lock l(mu_);
  return !lapiURL_.empty() && !apiKey_.empty();
}

std::string Client::LAPIURL() const {
  std::shared_lock l(mu_);
  return lapiURL_;
}

std::expected<bool, PollError> Client::Poll() {
  std::string url, key;
  bool startup_done = false;
  uint64_t gen = 0;
  {
    std::unique_lock l(mu_);
    url = lapiURL_;
    key = apiKey_;
    startup_done = startupDone_;
    gen = gen_;
  }
  if (url.empty() || key.empty())
    return std::unexpected(PollError{Error("crowdsec: not configured"), 0});
  while (!url.empty() && url.back() == '/') url.pop_back();
  auto ans =
      Get(url + "/v1/decisions/stream?startup=" + (startup_done ? "false" : "true"), key, timeout_);
  if (!ans) return std::unexpected(ans.error());
  if (ans->status != 200) {
    int st = static_cast<int>(ans->status);
    return std::unexpected(PollError{
        Error(fmt::format("crowdsec LAPI: HTTP {}", st), std::string(kAPIErrorKind)), st});
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(ans->body);
  } catch (const std::exception& e) {
    return std::unexpected(PollError{Error(fmt::format("crowdsec LAPI decode: {}", e.what())), 0});
  }
  auto list = [&](const char* name) -> const nlohmann::json* {
    if (!doc.is_object() || !doc.contains(name) || doc[name].is_null()) return nullptr;
    return &doc[name];
  };
  if (!doc.is_object() || (list("new") && !list("new")->is_array()) ||
      (list("deleted") && !list("deleted")->is_array()))
    return std::unexpected(
        PollError{Error("crowdsec LAPI decode: Antwort ist kein Entscheidungs-Objekt"), 0});
  auto text = [](const nlohmann::json& e, const char* k) {
    auto it = e.find(k);
    return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
  };

  auto base = clock::Now();
  std::unique_lock l(mu_);
  if (gen != gen_) return false;
  bool changed = false;
  if (!startupDone_) {
    decisions_.clear();
    changed = true;
  }
  if (const auto* news = list("new")) {
    for (const auto& e : *news) {
      if (!e.is_object()) continue;
      if (textfmt::AsciiLower(text(e, "type")) != "ban") continue;
      std::string scope = text(e, "scope");
      if (textfmt::AsciiLower(scope) != "ip" && textfmt::AsciiLower(scope) != "range") continue;
      std::string value(textfmt::TrimSpace(text(e, "value")));
      if (!ValidDecisionValue(value)) continue;
      Decision d;
      d.value = value;
      d.scope = scope;
      d.origin = text(e, "origin");
      d.scenario = text(e, "scenario");
      if (auto dur = textfmt::ParseDuration(text(e, "duration")); dur && dur->count() > 0)
        d.until = base + std::chrono::duration_cast<clock::Duration>(*dur);
      auto [it, inserted] = decisions_.insert_or_assign(value, std::move(d));
      changed = changed || inserted;
    }
  }
  if (const auto* dels = list("deleted")) {
    for (const auto& e : *dels) {
      if (!e.is_object()) continue;
      std::string value(textfmt::TrimSpace(text(e, "value")));
      if (auto it = decisions_.find(value); it != decisions_.end()) {
        decisions_.erase(it);
        changed = true;
      }
    }
  }
  startupDone_ = true;
  return changed;
}

std::vector<std::string> Client::CIDRs() const {
  std::vector<std::string> out;
  {
    std::shared_lock l(mu_);
    out.reserve(decisions_.size());
    for (const auto& [v, d] : decisions_) out.push_back(v);
  }
  return out;  // the map keeps byte order already
}

std::vector<Decision> Client::Snapshot() const {
  std::vector<Decision> out;
  {
    std::shared_lock l(mu_);
    out.reserve(decisions_.size());
    for (const auto& [v, d] : decisions_) out.push_back(d);
  }
  std::stable_sort(out.begin(), out.end(), [](const Decision& a, const Decision& b) {
    bool az = a.until == clock::TimePoint{}, bz = b.until == clock::TimePoint{};
    if (az != bz) return bz;  // decisions without an end last
    if (a.until != b.until) return a.until > b.until;
    return a.value < b.value;
  });
  return out;
}

size_t Client::Count() const {
  std::shared_lock l(mu_);
  return decisions_.size();
}

void Client::NoteResult(const Error* err) {
  std::unique_lock l(mu_);
  if (err) {
    health_.lastErr = err->message;
    health_.lastErrAt = clock::Now();
  } else {
    health_.lastErr.clear();
    health_.lastOKAt = clock::Now();
  }
}

Health Client::GetHealth() const {
  std::shared_lock l(mu_);
  return health_;
}

}  // namespace dodive::crowdsec
