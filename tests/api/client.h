// A small HTTP(S) client for the web tests (libcurl), keeping the raw answer headers.
#pragma once

#include <curl/curl.h>
#include <strings.h>

#include <map>
#include <string>
#include <vector>

namespace dodive::apitest {

struct Reply {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string error;
  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return {};
  }
  std::vector<std::string> All(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) out.push_back(v);
    }
    return out;
  }
};

struct Call {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;
  std::string body;
  bool hasBody = false;
  // Sends "Expect: 100-continue" and waits for the server's go-ahead before the body (curl's
  // default for large bodies); off otherwise.
  bool expectContinue = false;
};

inline size_t OnBody(char* p, size_t s, size_t n, void* u) {
  static_cast<std::string*>(u)->append(p, s * n);
  return s * n;
}
inline size_t OnHeader(char* p, size_t s, size_t n, void* u) {
  std::string line(p, s * n);
  auto* r = static_cast<Reply*>(u);
  if (line.rfind("HTTP/", 0) == 0) r->headers.clear();
  size_t c = line.find(':');
  if (c != std::string::npos) {
    std::string v = line.substr(c + 1);
    while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
    r->headers.emplace_back(line.substr(0, c), v);
  }
  return s * n;
}

inline Reply Do(const Call& c) {
  Reply r;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, c.url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, c.method.c_str());
  if (c.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  // The whole exchange's ceiling is one a busy host does not reach (a save that deploys, or a
  // binary slowed down under strace, may take half a minute there): an answer that comes late
  // is still the answer a test must see, or it would act on a state it never learnt of.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 180L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r);
  if (c.hasBody || !c.body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, c.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.body.size()));
  }
  curl_slist* hs = nullptr;
  for (const auto& x : c.headers) hs = curl_slist_append(hs, x.c_str());
  hs = curl_slist_append(hs, c.expectContinue ? "Expect: 100-continue" : "Expect:");
  if (c.expectContinue) curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 20000L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hs);
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(hs);
  curl_easy_cleanup(h);
  return r;
}

inline Reply Get(const std::string& url, std::vector<std::string> headers = {}) {
  Call c;
  c.url = url;
  c.headers = std::move(headers);
  return Do(c);
}

inline Reply Post(const std::string& url, std::string body, std::vector<std::string> headers = {}) {
  Call c;
  c.method = "POST";
  c.url = url;
  c.body = std::move(body);
  c.hasBody = true;
  c.headers = std::move(headers);
  return Do(c);
}

}  // namespace dodive::apitest
