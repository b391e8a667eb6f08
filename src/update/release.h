// The release source: which Gitea repository releases come from (the "update-server" file,
// a compiled-in default that --update-server replaces, a one-time migration at start), the
// release API, whether a release is the running build, and the update status that a poller
// refreshes at start and every 30 minutes for the layout's "Update verfügbar" badge.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace dodive::update {

// A repository reference: base URL (scheme, host, path prefix; no trailing "/") and
// "owner/repo".
struct RepoRef {
  std::string base;
  std::string slug;
  std::string URL() const { return base + "/" + slug; }
};

// Trims, drops a trailing "/" and ".git"; http or https with a host and at least two path
// segments. nullopt when refused.
std::optional<RepoRef> ParseRepoURL(std::string_view text);
// The compiled-in default (or what --update-server made of it).
RepoRef DefaultRepo();
// Replaces the default when `url` parses; false otherwise (the default stays).
bool SetDefaultUpdateRepo(std::string_view url);
// The repository in use: the "update-server" file when it reads and parses, else the default.
RepoRef UpdateRepo();
// The token of "update-token", trimmed; empty when missing.
std::string UpdateToken();

// Moves a source that still names the old private repository to the keyless default and
// removes a token that is no longer needed. The text for the log, or "".
std::string MigrateUpdateSourceToKeyless();

// The path of the latest release below the base URL.
std::string LatestReleasePath(const RepoRef& r);

struct HttpAnswer {
  long status = 0;
  std::string statusLine;  // "404 Not Found"
  std::string body;
  bool tooLarge = false;  // more than the cap arrived; body holds the first cap bytes
};
// GET base URL + path with the dial guard, 12-second limits, http/https only, no redirects.
// The token goes along only over HTTPS or to a loopback address. At most `cap` bytes of the
// body are kept.
// `abort`, when given: the transfer ends within a second once it is set.
Result<HttpAnswer> GiteaGet(std::string_view path, size_t cap = 1 << 20,
                            const std::atomic<bool>* abort = nullptr);
// Shortens the request limits (tests of a hanging server); zero restores 12 seconds.
void SetRequestTimeoutForTest(std::chrono::milliseconds t);

// The asset of this build.
std::string AssetName();
struct Latest {
  std::string tag;
  std::vector<std::string> assets;
};
// The newest release's tag and asset names; empty on any failure.
Latest LatestRelease();
bool ReleaseAssetAvailable();
// Whether `tag` names the running build (version equal, or "build-" + a prefix of the commit
// or the commit a prefix of it).
bool ReleaseIsCurrent(std::string_view tag, std::string_view version, std::string_view commit);

// First line of a text, trimmed.
std::string FirstLine(std::string_view text);
// The first 8 characters of a commit.
std::string ShortCommit(std::string_view commit);

struct StatusData {
  bool available = false;
  std::string current;
  std::string latest;
  std::string message;
  int64_t checkedAt = 0;
  std::string error;
};
// The status answer, its keys in the order the update page reads them.
nlohmann::ordered_json ToJSON(const StatusData& s);
StatusData CheckForUpdate(std::string_view version, std::string_view commit,
                          const std::atomic<bool>* abort = nullptr);

// The update status as published by the poller: replaced whole, read without a lock.
class StatusBoard {
 public:
  StatusBoard(std::string version, std::string commit)
      : version_(std::move(version)), commit_(std::move(commit)) {}
  ~StatusBoard() { Stop(); }
  // The newest record; before the first check one with only `current`.
  StatusData Get() const;
  void Refresh();
  // Checks at once and then after every interval until Stop.
  void StartPoller(std::chrono::milliseconds interval);
  // Ends a check under way (its transfer aborts within a second) and the poller.
  void Stop();

 private:
  std::string version_;
  std::string commit_;
  std::shared_ptr<const StatusData> cur_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::atomic<bool> stopping_{false};
  std::thread th_;
};

}  // namespace dodive::update
