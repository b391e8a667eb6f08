/*
 * Streams the HAProxy log to the connected viewers. The tailer follows the file on its own task;
 * each line is given a level, has its tokens shortened, is wrapped as JSON and goes out through
 * the hub, and the tailer's own notices take the same way. The hub calls back on the first arrival
 * and the last departure, and a broadcast closes stalled clients after releasing the client lock.
 */
#include "monitor/loghub.h"

#include "monitor/follow.h"
#include "monitor/log_collector.h"
#include "monitor/logline.h"

namespace dodive::monitor {

void LogHub::SetLifecycle(std::function<void()> onFirst, std::function<void()> onLast) {
  std::unique_lock l(mu_);
  onFirst_ = std::move(onFirst);
  onLast_ = std::move(onLast);
}

uint64_t LogHub::Register(LogClient c) {
  std::unique_lock l(mu_);
  uint64_t id = next_++;
  clients_.emplace(id, Entry{std::move(c), {}});
  // The callback runs with mu_ held exclusively, so it must not call into the hub on this thread.
  // Starting a task that broadcasts is fine: the broadcast waits for the lock.
  if (clients_.size() == 1 && onFirst_) onFirst_();
  return id;
}

void LogHub::Unregister(uint64_t id) {
  std::unique_lock l(mu_);
  if (clients_.erase(id) == 0) return;
  if (clients_.empty() && onLast_) onLast_();
}

void LogHub::Broadcast(const std::string& msg) {
  Broadcast(msg, clock::Now());
}

void LogHub::Broadcast(const std::string& msg, clock::TimePoint now) {
  std::lock_guard b(broadcastMu_);
  std::vector<std::function<void()>> stuck;
  {
    std::shared_lock l(mu_);
    for (auto& [id, e] : clients_) {
      size_t p = e.client.pending ? e.client.pending() : 0;
      if (e.watch.Stuck(p, now)) {
        // Copies the function instead of pointing at the entry: once the lock is released the
        // entry may be erased.
        if (e.client.close) stuck.push_back(e.client.close);
        continue;
      }
      // p then includes the message just queued: 255 waiting become 256, and at 256 the client
      // misses messages until its queue moves.
      if (p < kQueue && e.client.send && e.client.send(msg)) ++p;
      e.watch.Offered(p);
    }
  }
  // Closing happens outside the lock: the connection's close unregisters it at once.
  for (auto& close : stuck) close();
}

size_t LogHub::Clients() const {
  std::shared_lock l(mu_);
  return clients_.size();
}

LogTailer::LogTailer(LogHub* hub) : LogTailer(hub, Options{}) {}

LogTailer::LogTailer(LogHub* hub, Options o) : hub_(hub), opt_(std::move(o)) {
  if (opt_.candidates.empty()) opt_.candidates = LogCandidates();
}

void LogTailer::Start() {
  std::lock_guard l(mu_);
  if (running_) return;
  // Each tail gets a new signal: the old one has been fired, and the previous task, which holds
  // its own pointer to it, may still be winding down when the next tail starts.
  stopCh_ = std::make_shared<safe::StopSignal>();
  running_ = true;
  safe::GoSupervised("log-tailer", [this, s = stopCh_] { run(s); });
}

void LogTailer::Stop() {
  std::lock_guard l(mu_);
  if (!running_) return;
  stopCh_->Fire();
  running_ = false;
}

bool LogTailer::Running() const {
  std::lock_guard l(mu_);
  return running_;
}

void LogTailer::run(std::shared_ptr<safe::StopSignal> stop) {
  FollowHooks hooks;
  hooks.line = [this](std::string_view line) { hub_->Broadcast(classifyLine(line)); };
  hooks.opened = [this](const std::string& path) {
    hub_->Broadcast(logMessage("info", "[dodi-ve] Following " + path));
  };
  hooks.truncated = [this] {
    hub_->Broadcast(logMessage("notice", "[dodi-ve] Log file truncated — seeking to start"));
  };
  hooks.openFailed = [this, stop](const std::string&, const std::string& err) {
    hub_->Broadcast(logMessage("error", "[dodi-ve] Logdatei kann nicht geöffnet werden: " + err +
                                            " — Dienst-User braucht Leserechte (Gruppe adm)"));
    return !stop->WaitFor(opt_.openFailWait);
  };
  for (;;) {
    std::string path;
    while ((path = firstExisting(opt_.candidates)).empty()) {
      std::string list;
      for (const auto& c : opt_.candidates) list += (list.empty() ? "" : ", ") + c;
      hub_->Broadcast(logMessage(
          "warn", "[dodi-ve] HAProxy log file not found — retrying in 30s (checked " + list + ")"));
      if (stop->WaitFor(opt_.noFileWait)) return;
    }
    if (followFile(path, *stop, opt_.readTick, opt_.checkTick, hooks) == FollowEnd::Stopped) return;
    // Checked before the notice so that a stop is not announced as a rotation.
    if (stop->Fired()) return;
    hub_->Broadcast(logMessage("notice", "[dodi-ve] Log rotation detected — reopening in 1s"));
    if (stop->WaitFor(opt_.reopenPause)) return;
  }
}

namespace {

bool containsAny(std::string_view s, std::initializer_list<std::string_view> list) {
  for (auto x : list)
    if (s.find(x) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::string jsonEscape(std::string_view in) {
  std::string s = ToValidUTF8(in);
  std::string out;
  out.reserve(s.size() + 8);
  for (char ch : s) {
    switch (ch) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(ch) < 0x20)
          out += '?';
        else
          out += ch;
    }
  }
  return out;
}

std::string logMessage(std::string_view level, std::string_view raw) {
  std::string m = "{\"level\":\"";
  // The level goes in unescaped, so callers must pass plain words without quotes or backslashes.
  m.append(level);
  m += "\",\"raw\":\"";
  m += jsonEscape(raw);
  m += "\"}";
  return m;
}

// Cuts a value of 9 or more bytes after the marker to 8 plus an ellipsis: with "/enroll/", the
// text "/enroll/abcdefghij HTTP" becomes "/enroll/abcdefgh… HTTP". A value of up to 8 bytes stays
// whole.
std::string redactAfter(std::string_view line, std::string_view marker, bool paramOnly) {
  std::string out;
  size_t i = 0;
  for (;;) {
    size_t at = line.find(marker, i);
    if (at == std::string_view::npos) break;
    size_t vs = at + marker.size();
    // With paramOnly the marker counts only right after "?" or "&": "&token=" matches, while
    // "mytoken=" is copied as it stands and the search goes on behind it.
    if (paramOnly && (at == 0 || (line[at - 1] != '?' && line[at - 1] != '&'))) {
      out.append(line.substr(i, vs - i));
      i = vs;
      continue;
    }
    size_t ve = line.find_first_of("/?#& \"'", vs);
    if (ve == std::string_view::npos) ve = line.size();
    out.append(line.substr(i, vs - i));
    if (ve - vs >= 9) {
      out.append(line.substr(vs, 8));
      out += "\xE2\x80\xA6";
    } else {
      out.append(line.substr(vs, ve - vs));
    }
    // Resumes at the delimiter, not after it, because a "/" there may open the next marker.
    i = ve;
  }
  out.append(line.substr(i));
  return out;
}

std::string redactEnroll(std::string_view line) {
  std::string s = redactAfter(line, "/enroll/", false);
  s = redactAfter(s, "/ldap/callback/", false);
  return redactAfter(s, "token=", true);
}

std::string classifyLine(std::string_view line) {
  // The first matching group wins, so the order ranks the levels: a line with both "ERROR" and
  // "timeout" is "error".
  const char* level = "info";
  if (containsAny(line, {"[ALERT]", "ALERT"}))
    level = "alert";
  else if (containsAny(line, {"[CRIT]", "CRIT"}))
    level = "crit";
  else if (containsAny(line, {"[ERR]", "ERROR", " 5xx", " 502", " 503", " 504"}))
    level = "error";
  else if (containsAny(line, {"[WARNING]", "WARNING", "failed", "timeout", "Connection refused",
                              "no server", " 4xx"}))
    level = "warn";
  else if (containsAny(line, {"[NOTICE]", "NOTICE", "started", "stopped", "reloaded"}))
    level = "notice";
  else if (containsAny(line, {"SSL handshake failure", "SSL verify"}))
    level = "error";
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // The line end is gone by now; left in, it would reach the viewer as an escaped line break.
  return logMessage(level, redactEnroll(line));
}

}  // namespace dodive::monitor
