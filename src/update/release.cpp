/*
 * Resolves the repository that releases come from, asks its Gitea API for the latest release and
 * turns the answer into an update status. Requests go through GiteaGet, which reads the source and
 * token files anew, so an edited file counts from the next request on. CheckForUpdate compares the
 * returned tag with the running build, and StatusBoard repeats that check on its own thread and
 * publishes each result as one whole record. Failures travel as values: an error result from
 * GiteaGet, a text in StatusData::error, or an empty Latest. Stop has to abort a running request
 * before it can join the thread.
 */
#include "update/release.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "base/thread.h"
#include "clock/clock.h"
#include "fsutil/fsutil.h"
#include "log/log.h"
#include "netsec/netsec.h"
#include "paths/paths.h"
#include "safe/safe.h"
#include "textfmt/textfmt.h"

namespace dodive::update {
namespace {

// The maker's public release repository, and the private one releases came from before.
constexpr std::string_view kDefaultBase = "https://git.dodi-ve.de";
constexpr std::string_view kDefaultSlug = "dodi/dodi-ve";
constexpr std::string_view kOldPrivateSlug = "dodi/dodi-ve-internal";

// Guards g_default, whose base and slug must be read and replaced together.
std::mutex g_mu;
RepoRef g_default{std::string(kDefaultBase), std::string(kDefaultSlug)};
// Milliseconds. Atomic because a request on the poller's thread may read it while another thread
// stores a new limit.
std::atomic<int64_t> g_timeout_ms{12000};

// Host of a URL (without brackets), lower-cased.
std::string HostOf(std::string_view url) {
  auto p = url.find("://");
  if (p == std::string_view::npos) return "";
  std::string_view rest = url.substr(p + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // A bracketed IPv6 address is handled before the port is cut, because its own colons would end
  // it too early: "[::1]:3000" gives "::1".
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    return textfmt::AsciiLower(
        rest.substr(1, close == std::string_view::npos ? rest.size() - 1 : close - 1));
  }
  return textfmt::AsciiLower(rest.substr(0, rest.find(':')));
}

bool LoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr a4{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

// Collects a response body for OnBody. data never grows beyond cap, and over is set only when more
// than cap bytes arrived; a body of exactly cap bytes leaves it false.
struct Sink {
  std::string data;
  size_t cap = 0;
  bool over = false;
};
size_t OnBody(char* p, size_t s, size_t n, void* u) {
  auto* b = static_cast<Sink*>(u);
  size_t len = s * n;
  // With a cap of 10, 8 bytes held and a chunk of 5, the first 2 are kept. Returning 0 then makes
  // curl end with CURLE_WRITE_ERROR, which GiteaGet tells apart from a real failure by the over
  // flag.
  if (b->data.size() + len > b->cap) {
    b->data.append(p, b->cap - b->data.size());
    b->over = true;
    return 0;  // stop reading: the cap is reached
  }
  b->data.append(p, len);
  return len;
}
// Keeps the text after the protocol version, so "HTTP/1.1 404 Not Found" becomes "404 Not Found".
// A later status line, for example after an interim 100 response, replaces the earlier one. The
// full length must be returned for every line, or curl aborts the transfer.
size_t OnHeader(char* p, size_t s, size_t n, void* u) {
  std::string_view line(p, s * n);
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    *static_cast<std::string*>(u) = std::string(rest);
  }
  return s * n;
}

}  // namespace

std::optional<RepoRef> ParseRepoURL(std::string_view text) {
  std::string t(textfmt::TrimSpace(text));
  while (!t.empty() && t.back() == '/') t.pop_back();
  if (t.size() > 3 && t.ends_with(".git")) t.resize(t.size() - 4);
  auto sep = t.find("://");
  if (sep == std::string::npos) return std::nullopt;
  std::string scheme = textfmt::AsciiLower(t.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string rest = t.substr(sep + 3);
  size_t path_at = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, path_at);
  if (authority.empty() || authority.find_first_of(" \t\r\n") != std::string::npos)
    return std::nullopt;
  if (HostOf(t).empty()) return std::nullopt;
  std::string path;
  if (path_at != std::string::npos && rest[path_at] == '/') {
    path = rest.substr(path_at);
    path = path.substr(0, path.find_first_of("?#"));
  }
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::vector<std::string> segs;
  size_t start = 0;
  // Empty segments are kept, so "a//b" yields "a", "" and "b" and is refused below because its
  // second last segment is empty. An empty path yields no segments.
  while (start <= path.size() && !path.empty()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    segs.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  if (segs.size() < 2 || segs[segs.size() - 1].empty() || segs[segs.size() - 2].empty())
    return std::nullopt;
  RepoRef r;
  r.slug = segs[segs.size() - 2] + "/" + segs.back();
  std::string suffix = "/" + r.slug;
  if (t.ends_with(suffix))
    r.base = t.substr(0, t.size() - suffix.size());
  else
    r.base = t;
  return r;
}

RepoRef DefaultRepo() {
  std::lock_guard l(g_mu);
  return g_default;
}

bool SetDefaultUpdateRepo(std::string_view url) {
  auto r = ParseRepoURL(url);
  if (!r) return false;
  std::lock_guard l(g_mu);
  g_default = *r;
  return true;
}

RepoRef UpdateRepo() {
  if (auto t = fsutil::ReadFile(paths::Get().update_server_file)) {
    if (auto r = ParseRepoURL(*t)) return *r;
  }
  return DefaultRepo();
}

std::string UpdateToken() {
  auto t = fsutil::ReadFile(paths::Get().update_token_file);
  return t ? std::string(textfmt::TrimSpace(*t)) : std::string();
}

// The text of the source file decides. Empty or missing means the default applies, and only a
// leftover token is removed. Text that does not parse leaves both files untouched.
std::string MigrateUpdateSourceToKeyless() {
  const auto& p = paths::Get();
  std::string text(textfmt::TrimSpace(fsutil::ReadFile(p.update_server_file).value_or("")));
  auto token_exists = [&] { return ::access(p.update_token_file.c_str(), F_OK) == 0; };
  if (text.empty()) {
    if (token_exists() && ::unlink(p.update_token_file.c_str()) == 0)
      return "removed stale update-token (source uses keyless default)";
    return "";
  }
  auto r = ParseRepoURL(text);
  if (!r) return "";
  if (r->slug == kOldPrivateSlug) {
    std::string next = r->base + "/" + std::string(kDefaultSlug);
    fsutil::WriteOptions o;
    o.mode = 0644;
    if (!fsutil::WriteFileAtomic(p.update_server_file, next + "\n", o)) return "";
    ::unlink(p.update_token_file.c_str());
    return "migrated update source " + text + " → " + next + " (keyless, token removed)";
  }
  if (r->slug == DefaultRepo().slug && token_exists() && ::unlink(p.update_token_file.c_str()) == 0)
    return "removed stale update-token (already keyless)";
  return "";
}

std::string LatestReleasePath(const RepoRef& r) {
  return "/api/v1/repos/" + r.slug + "/releases/latest";
}

void SetRequestTimeoutForTest(std::chrono::milliseconds t) {
  g_timeout_ms = t.count() > 0 ? t.count() : 12000;
}

namespace {

// Curl calls this during the transfer; a nonzero result ends it with CURLE_ABORTED_BY_CALLBACK,
// which GiteaGet reports as a cancelled request.
int AbortWhenSet(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

}  // namespace

// An HTTP error status is still a successful result here, so callers must check status themselves,
// and tooLarge before they parse the body. Only a failed or cancelled transfer gives an error.
Result<HttpAnswer> GiteaGet(std::string_view path, size_t cap, const std::atomic<bool>* abort) {
  RepoRef repo = UpdateRepo();
  std::string url = repo.base + std::string(path);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), curl_easy_cleanup);
  if (!c) return Errf("gitea: curl init failed");
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  std::string token = UpdateToken();
  // The token only travels encrypted or stays on this machine.
  bool https = textfmt::AsciiLower(url).starts_with("https://");
  // A line break inside the token would start another header line, so such a token is left out and
  // the request goes without it.
  if (!token.empty() && token.find_first_of("\r\n") == std::string::npos &&
      (https || LoopbackHost(HostOf(url)))) {
    std::string h = "Authorization: token " + token;
    headers = curl_slist_append(headers, h.c_str());
  }
  // Curl stores only the pointer to the list, so hold must keep it alive until the transfer is
  // over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hold(headers, curl_slist_free_all);
  Sink sink;
  sink.cap = cap;
  std::string status_line;
  long limit = static_cast<long>(g_timeout_ms.load());
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  // A 3xx reply comes back as an ordinary answer, and the Authorization header is never carried on
  // to a second host.
  curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 0L);
  // An empty string, unlike an unset option, also overrides proxies named in the environment.
  curl_easy_setopt(c.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(c.get(), CURLOPT_NOPROXY, "*");
  // Keeps curl from using signals for its timeouts, which would be unsound in a process with
  // several threads.
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT_MS, limit);
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, limit);
  curl_easy_setopt(c.get(), CURLOPT_CAINFO, paths::Get().ca_bundle.c_str());
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c.get(), CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c.get(), CURLOPT_HEADERDATA, &status_line);
  if (abort) {
    // Curl skips the progress callback unless this is 0. The const_cast below only fits the
    // option's type; AbortWhenSet reads the flag as const.
    curl_easy_setopt(c.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c.get(), CURLOPT_XFERINFOFUNCTION, &AbortWhenSet);
    curl_easy_setopt(c.get(), CURLOPT_XFERINFODATA,
                     const_cast<void*>(static_cast<const void*>(abort)));
  }
  const netsec::GuardedTransfer t = netsec::PerformGuarded(c.get());
  const auto rc = static_cast<CURLcode>(t.code);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Errf("Anfrage an {} abgebrochen", repo.base);
  // A write error with over set is OnBody's own stop at the cap and counts as an answer; any other
  // code is a failure.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.over)) {
    return Errf("Anfrage an {} nicht möglich: {}", repo.base, netsec::TransferFailed(c.get(), t));
  }
  HttpAnswer a;
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &a.status);
  a.statusLine = status_line.empty() ? std::to_string(a.status) : status_line;
  a.body = std::move(sink.data);
  a.tooLarge = sink.over;
  return a;
}

std::string AssetName() {
  return "dodi-ve-linux-amd64";
}

Latest LatestRelease() {
  Latest out;
  auto a = GiteaGet(LatestReleasePath(UpdateRepo()));
  if (!a || a->status >= 400 || a->tooLarge) return out;
  // With exceptions off, broken JSON gives a discarded value, for which is_object is false.
  auto j = nlohmann::json::parse(a->body, nullptr, false);
  if (!j.is_object()) return out;
  if (j.contains("tag_name") && j["tag_name"].is_string()) out.tag = j["tag_name"];
  if (j.contains("assets") && j["assets"].is_array()) {
    for (const auto& x : j["assets"]) {
      if (x.is_object() && x.contains("name") && x["name"].is_string())
        out.assets.push_back(x["name"]);
    }
  }
  return out;
}

// Asks the server on every call, so it can block for as long as the request limit allows.
bool ReleaseAssetAvailable() {
  for (const auto& n : LatestRelease().assets) {
    if (n == AssetName()) return true;
  }
  return false;
}

// The prefix test runs both ways because either side may be the shortened one: "build-1a2b3c4d"
// matches commit "1a2b3c4d5e6f", and a tag with the full hash matches a short commit. An empty or
// "unknown" commit gives false before the version is compared.
bool ReleaseIsCurrent(std::string_view tag, std::string_view version, std::string_view commit) {
  if (tag.empty() || commit.empty() || commit == "unknown") return false;
  if (tag == version) return true;
  if (tag.starts_with("build-")) tag.remove_prefix(6);
  return commit.starts_with(tag) || tag.starts_with(commit);
}

std::string FirstLine(std::string_view text) {
  std::string_view t = textfmt::TrimSpace(text);
  t = t.substr(0, t.find('\n'));
  return std::string(textfmt::TrimSpace(t));
}

std::string ShortCommit(std::string_view commit) {
  return std::string(commit.substr(0, std::min<size_t>(commit.size(), 8)));
}

nlohmann::ordered_json ToJSON(const StatusData& s) {
  nlohmann::ordered_json o;
  o["available"] = s.available;
  o["current"] = s.current;
  o["latest"] = s.latest;
  o["message"] = s.message;
  o["checkedAt"] = s.checkedAt;
  if (!s.error.empty()) o["error"] = s.error;
  return o;
}

// Fills the record step by step and returns at the first failure, with error set and available
// still false. current and checkedAt are set in every case.
StatusData CheckForUpdate(std::string_view version, std::string_view commit,
                          const std::atomic<bool>* abort) {
  StatusData s;
  s.current = ShortCommit(commit);
  s.checkedAt =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock::Now().time_since_epoch())
          .count();
  auto a = GiteaGet(LatestReleasePath(UpdateRepo()), 1 << 20, abort);
  if (!a) {
    s.error = a.error().message;
    return s;
  }
  if (a->status >= 400) {
    s.error = "Gitea HTTP " + a->statusLine;
    return s;
  }
  // A body cut at the cap is not parsed. The null used instead and a discarded parse both leave
  // tag empty and end in the same error.
  auto j = a->tooLarge ? nlohmann::json() : nlohmann::json::parse(a->body, nullptr, false);
  std::string tag;
  if (j.is_object() && j.contains("tag_name") && j["tag_name"].is_string()) tag = j["tag_name"];
  if (tag.empty()) {
    s.error = "unlesbare Gitea-Antwort";
    return s;
  }
  s.latest = tag;
  if (j.contains("name") && j["name"].is_string()) s.message = j["name"];
  s.available = !ReleaseIsCurrent(tag, version, commit);
  return s;
}

StatusData StatusBoard::Get() const {
  // The loaded pointer holds its own reference, so the record outlives a Refresh that replaces it
  // during the copy.
  auto p = std::atomic_load(&cur_);
  if (p) return *p;
  StatusData s;
  s.current = ShortCommit(commit_);
  return s;
}

void StatusBoard::Refresh() {
  auto next = std::make_shared<const StatusData>(CheckForUpdate(version_, commit_, &stopping_));
  // A check cut off by the stop tells nothing.
  if (stopping_.load()) return;
  std::atomic_store(&cur_, std::shared_ptr<const StatusData>(next));
}

// Must not be called while a poller is running: assigning to a joinable th_ ends the process
// through std::terminate.
void StatusBoard::StartPoller(std::chrono::milliseconds interval) {
  // A plain task, not restarted: a failure of any kind ends it with its PANIC line, and the
  // last published status stays.
  auto t = StartThread([this, interval] {
    safe::Recover("update-poller", [this, interval] {
      while (true) {
        Refresh();
        std::unique_lock l(mu_);
        // mu_ is not held during Refresh, so Stop can set stop_ meanwhile. The predicate is tested
        // before the first wait, so that stop is not missed.
        if (cv_.wait_for(l, interval, [this] { return stop_; })) return;
      }
    });
  });
  // Without it the page shows the last status, and a check on demand still runs.
  if (!t) {
    log::Warn("update-poller: {}", t.error().message);
    return;
  }
  th_ = std::move(*t);
}

// stopping_ comes first to abort a transfer under way; stop_ is set under mu_ so that the wake-up
// cannot fall between the poller's test and its wait. A second call, as from the destructor, finds
// nothing to join. stopping_ stays set, so a later Refresh publishes nothing.
void StatusBoard::Stop() {
  stopping_.store(true);
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (th_.joinable()) th_.join();
}

}  // namespace dodive::update
