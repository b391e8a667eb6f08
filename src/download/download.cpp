/*
 * Fetches one URL over HTTPS into memory, bounded by time, size and a stop signal. Get sets up a
 * libcurl handle, and two callbacks steer the transfer: OnData collects the body up to the cap,
 * OnProgress ends it once the context is done. Get then turns these deliberate ends into a
 * truncated response or a cancellation error. The only shared state is the list of connection
 * overrides, guarded by a mutex.
 */
#include "download/download.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "netsec/netsec.h"
#include "paths/paths.h"
#include "safe/safe.h"

namespace dodive::download {

namespace {

std::mutex g_mu;
std::vector<std::string> g_connectTo;

// libcurl's global set-up may not be safe to run from several threads at once, so it happens once,
// before the first handle.
void EnsureCurlGlobal() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string* body;
  size_t max;
  bool truncated = false;
  const Context* ctx;
};

size_t OnData(char* p, size_t size, size_t n, void* ud) {
  auto* s = static_cast<Sink*>(ud);
  size_t len = size * n;
  // The inner min keeps the unsigned subtraction from wrapping. With a cap of 100 and 90 bytes
  // held, a chunk of 20 leaves room for 10: those are kept, truncated is set, and returning 0
  // makes libcurl stop with a write error.
  size_t room = s->max - std::min(s->max, s->body->size());
  if (len > room) {
    s->body->append(p, room);
    s->truncated = true;
    return 0;  // ends the transfer; what was read counts
  }
  s->body->append(p, len);
  return len;
}

// A non-zero answer aborts the transfer. libcurl also calls this while no data flows, so a stop
// takes effect on a stalled connection too.
int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(ud)->Done() ? 1 : 0;
}

}  // namespace

// Can only shorten the time: with 10 s left, a d of 3 s gives 3 s and a d of 30 s keeps the 10 s.
// The stop signal is shared with the parent.
Context Context::Sub(std::chrono::milliseconds d) const {
  auto now = std::chrono::steady_clock::now();
  Context c = *this;
  if (deadline - now > d) c.deadline = now + d;
  return c;
}

bool Context::Done() const {
  if (stop && stop->Fired()) return true;
  return std::chrono::steady_clock::now() >= deadline;
}

// After a truncated download, "a\nb\nc" becomes "a\nb\n", so half a record is not read as a whole
// one.
void CutToLastLine(std::string& body) {
  auto nl = body.rfind('\n');
  body.resize(nl == std::string::npos ? 0 : nl + 1);
}

void SetConnectTo(std::vector<std::string> entries) {
  std::lock_guard l(g_mu);
  g_connectTo = std::move(entries);
}

namespace {

// A transfer ended by its context: the service's stop or the time it was given.
Error Ended(const Context& ctx) {
  // If the stop has fired and the time is up as well, the stop is named.
  return Error(ctx.stop && ctx.stop->Fired() ? "abgebrochen: der Dienst wird beendet"
                                             : "abgebrochen: Zeitlimit überschritten");
}

}  // namespace

Result<Response> Get(const std::string& url, const Options& opts, const Context& ctx) {
  if (ctx.Done()) return std::unexpected(Ended(ctx));
  EnsureCurlGlobal();
  CURL* c = curl_easy_init();
  if (!c) return Err("libcurl nicht verfügbar");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> guard(c, curl_easy_cleanup);
  curl_slist* connectTo = nullptr;
  {
    std::lock_guard l(g_mu);
    for (const auto& e : g_connectTo) connectTo = curl_slist_append(connectTo, e.c_str());
  }
  // libcurl keeps only the pointer to this list, so it must live until the transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> ctGuard(connectTo,
                                                                      curl_slist_free_all);
  long step = static_cast<long>(opts.stepTimeout.count());
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                  ctx.deadline - std::chrono::steady_clock::now())
                  .count();
  // The smaller of step and remaining time: 120 s with 5000 ms left gives 5000. The lower bound of
  // 1 matters because libcurl reads 0 as no limit.
  long whole = static_cast<long>(std::min<long long>(step * 1000LL, std::max<long long>(1, left)));

  Response resp;
  Sink sink{&resp.body, opts.maxBody, false, &ctx};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // An empty string makes libcurl ignore the proxy environment variables as well.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a program with threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, step);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, whole);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CAINFO, paths::Get().ca_bundle.c_str());
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  if (!opts.userAgent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, opts.userAgent.c_str());
  if (connectTo) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connectTo);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<Context*>(&ctx));
  const netsec::GuardedTransfer t = netsec::PerformGuarded(c);
  const auto rc = static_cast<CURLcode>(t.code);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(Ended(ctx));
  // A write error caused by the cap is a success with a shortened body; other failures are
  // reported.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.truncated))
    return Errf("Abruf von {} fehlgeschlagen: {}", url, netsec::TransferFailed(c, t));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  resp.truncated = sink.truncated;
  return resp;
}

}  // namespace dodive::download
