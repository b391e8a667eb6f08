/*
 * Turns measurements and host state into a ranked list of findings with German texts for
 * operators. One evaluation fills a fresh Report: the checks read their inputs through src_, whose
 * callbacks may be unset, and append findings. stampSince then dates them, talkers ranks client
 * addresses, and finish sorts and counts. The completed report is published through last_, so
 * readers never see one half filled. Start evaluates at once and then repeatedly with 30 s waits,
 * until Stop fires. mu_ guards what outlives one evaluation: the first-seen times and the
 * operator's certificate.
 */
#include "health/engine.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "textfmt/rfc3339.h"
#include "textfmt/textfmt.h"

namespace dodive::health {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

// Any other text, "ok" included, ranks 0. finish relies on this: it starts Overall at "ok", and
// any of the three known severities outranks it.
int severityRank(std::string_view s) {
  if (s == "critical") return 3;
  if (s == "warning") return 2;
  if (s == "info") return 1;
  return 0;
}

// The percentages are on a 0 to 100 scale, because checkBackendErrors multiplies the measured
// fraction by 100 before comparing. ErrorMinCount is a gate ahead of both error severities, while
// ErrorCritCount makes a backend critical whatever its rate.
Config DefaultConfig() {
  Config c;
  c.ErrorRatePct = 3;
  c.ErrorMinCount = 15;
  c.ErrorCritPct = 15;
  c.ErrorCritCount = 300;
  c.HandshakePerMin = 60;
  c.HandshakeCritMin = 600;
  c.DeadAfter = 30min;
  c.DeadCritAfter = 24h;
  c.JournalWarnMB = 1000;
  return c;
}

// Formats with a fixed number of places and swaps the point for the German decimal comma:
// decimal(1, 12.34) gives "12,3". With 0 places there is no point and the text stays as it is.
std::string decimal(int places, double x) {
  std::string s = fmt::format("{:.{}f}", x, places);
  if (auto p = s.find('.'); p != std::string::npos) s[p] = ',';
  return s;
}

// Units are cut, not rounded: 90 minutes read "seit 1 Stunde". Hours run up to 48 h, so 47 h 59
// min is "seit 47 Stunden" and 48 h is "seit 2 Tagen". A negative duration, as after a clock step,
// falls into "gerade eben".
std::string sinceText(clock::Duration d) {
  auto one = [](int64_t n, const char* sing, const char* plural) {
    return n == 1 ? fmt::format("seit 1 {}", sing) : fmt::format("seit {} {}", n, plural);
  };
  if (d < 1min) return "gerade eben";
  if (d < 1h)
    return one(std::chrono::duration_cast<std::chrono::minutes>(d).count(), "Minute", "Minuten");
  auto h = std::chrono::duration_cast<std::chrono::hours>(d).count();
  if (d < 48h) return one(h, "Stunde", "Stunden");
  return one(h / 24, "Tag", "Tagen");
}

// Sums the files in dir and in its direct subdirectories, which fits the journal's layout of one
// folder per machine ID; anything deeper is not counted. The result is whole MiB rounded down, or
// -1 when dir itself cannot be opened.
int64_t dirSizeMB(const std::string& dir) {
  auto list = [](const std::string& d, auto&& each) {
    DIR* h = ::opendir(d.c_str());
    if (!h) return false;
    while (dirent* e = ::readdir(h)) {
      // Without this skip ".." would be taken for a subdirectory, and the files beside dir would
      // be added to the sum.
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      each(d + "/" + n);
    }
    ::closedir(h);
    return true;
  };
  uint64_t sum = 0;
  bool ok = list(dir, [&](const std::string& p) {
    struct stat st {};
    // lstat does not follow links: a link counts with its own small size, and a linked directory
    // is not entered. An entry that vanished since readdir is passed over.
    if (::lstat(p.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
      sum += static_cast<uint64_t>(st.st_size);
      return;
    }
    // The result is ignored on purpose of the total: a subdirectory that cannot be opened adds
    // nothing, and only a failure on dir itself yields -1.
    list(p, [&](const std::string& q) {
      struct stat s2 {};
      if (::lstat(q.c_str(), &s2) == 0 && !S_ISDIR(s2.st_mode))
        sum += static_cast<uint64_t>(s2.st_size);
    });
  });
  if (!ok) return -1;
  return static_cast<int64_t>(sum / 1048576);
}

namespace {

// RFC 3339 with up to nine fractional digits; local time with its offset, or UTC.
std::string timeText(clock::TimePoint t, bool utc) {
  return textfmt::FormatRFC3339Nano(t, utc);
}

std::string backendDisplay(std::string_view name) {
  // The longer prefixes must come first: "be_" also matches "be_http_shop" and would leave
  // "http_shop" instead of "shop".
  for (std::string_view p : {"be_http_", "be_tcp_", "be_"})
    if (name.starts_with(p)) return std::string(name.substr(p.size()));
  return std::string(name);
}

}  // namespace

// Must run after the last finding is added, since Counts and Overall are derived from the list.
// Within a severity the larger sortValue comes first; each check fills it in its own unit
// (percent, per minute, hours, MB). The stable sort leaves equal values in the order the checks
// ran.
void Report::finish() {
  std::stable_sort(Findings.begin(), Findings.end(), [](const Finding& a, const Finding& b) {
    int ra = severityRank(a.Sev), rb = severityRank(b.Sev);
    if (ra != rb) return ra > rb;
    return a.sortValue > b.sortValue;
  });
  // All three severities are seeded with 0, so a report without findings still carries every
  // count.
  Counts = {{"critical", 0}, {"warning", 0}, {"info", 0}};
  Overall = "ok";
  for (const auto& f : Findings) {
    ++Counts[f.Sev];
    if (severityRank(f.Sev) > severityRank(Overall)) Overall = f.Sev;
  }
}

// Stands in until an evaluation has been published. finish does not run on it, so Overall and
// Counts keep whatever Report declares as defaults, and Talkers stays unset.
Report FallbackReport() {
  Report r;
  r.At = clock::Now();
  return r;
}

// Empty optional fields are left out of their object rather than written as empty strings, so a
// reader has to test for the key. The top-level keys up to "talkers" are present in every report;
// "errors" appears only when there is one.
ojson ToJSON(const Report& r) {
  ojson counts = ojson::object();
  // Severity order, as the page shows them.
  for (const char* k : {"critical", "warning", "info"})
    if (auto it = r.Counts.find(k); it != r.Counts.end()) counts[k] = it->second;
  // Any severity outside the three known ones follows behind them instead of being lost.
  for (const auto& [k, v] : r.Counts)
    if (!counts.contains(k)) counts[k] = v;
  // No findings is written as null, not as an empty array.
  ojson findings = nullptr;
  if (!r.Findings.empty()) {
    findings = ojson::array();
    for (const auto& f : r.Findings) {
      ojson o{{"key", f.Key},      {"check", f.Check},     {"title", f.Title},
              {"severity", f.Sev}, {"summary", f.Summary}, {"advice", f.Advice}};
      if (f.Since) o["since"] = timeText(*f.Since, f.SinceUTC);
      if (!f.SinceText.empty()) o["since_text"] = f.SinceText;
      if (!f.Link.empty()) o["link"] = f.Link;
      if (!f.Evidence.empty()) {
        ojson ev = ojson::array();
        for (const auto& e : f.Evidence) {
          ojson row{{"label", e.Label}, {"value", e.Value}};
          if (!e.Note.empty()) row["note"] = e.Note;
          if (!e.Tone.empty()) row["tone"] = e.Tone;
          ev.push_back(std::move(row));
        }
        o["evidence"] = std::move(ev);
      }
      findings.push_back(std::move(o));
    }
  }
  // Null here means the talkers were never worked out, as in the fallback report. An evaluated
  // report without talkers gives an empty array instead.
  ojson talkers = nullptr;
  if (r.Talkers) {
    talkers = ojson::array();
    for (const auto& t : *r.Talkers) {
      ojson o{{"ip", t.IP}, {"errors", t.Errors}, {"handshakes", t.Handshakes}};
      if (!t.Note.empty()) o["note"] = t.Note;
      talkers.push_back(std::move(o));
    }
  }
  ojson out{{"at", timeText(r.At, false)},
            {"overall", r.Overall},
            {"counts", counts},
            {"findings", findings},
            {"talkers", talkers}};
  if (!r.Errors.empty()) out["errors"] = r.Errors;
  return out;
}

// The first evaluation runs in the caller, so Latest already has a real report when Start returns.
// The loop captures this, so the engine has to outlive it.
void Engine::Start() {
  EvaluateNow(clock::Now());
  safe::GoSupervised("health-engine", [this] {
    while (!stop_.WaitFor(30s)) EvaluateNow(clock::Now());
  });
}

// May be called repeatedly; the signal fires once. It ends the wait between evaluations, but
// nothing here waits for the loop, so an evaluation under way can still publish afterwards.
void Engine::Stop() {
  std::call_once(once_, [this] { stop_.Fire(); });
}

// The shared pointer keeps a report alive for its reader while later evaluations replace it.
// Before the first one, each call builds a new fallback with the current time.
std::shared_ptr<const Report> Engine::Latest() const {
  auto r = last_.load();
  if (r) return r;
  return std::make_shared<const Report>(FallbackReport());
}

// Takes a null engine too, so callers need no branch of their own where none is running.
std::shared_ptr<const Report> LatestOf(const Engine* e) {
  if (e) return e->Latest();
  return std::make_shared<const Report>(FallbackReport());
}

// Every check gets the same now, so ages and windows within one report agree. The report is
// changed only until last_.store; from then on it is shared as const.
std::shared_ptr<const Report> Engine::EvaluateNow(clock::TimePoint now) {
  auto r = std::make_shared<Report>();
  r->At = now;
  checkBackendErrors(*r, now);
  checkHandshakes(*r, now);
  checkDeadBackends(*r, now);
  checkLogPipeline(*r, now);
  checkHAProxyLog(*r, now);
  checkOperatorCert(*r, now);
  checkRuntimeConnection(*r);
  checkMasterSocket(*r);
  checkHAProxyRunning(*r);
  checkHostsOnOwnPorts(*r);
  // Has to follow the last check: stampSince forgets the first-seen time of every key that is not
  // in the report at this point, and a finding added later would stay undated.
  stampSince(*r, now);
  r->Talkers = talkers(now);
  r->finish();
  std::shared_ptr<const Report> c = r;
  last_.store(c);
  return c;
}

void Engine::checkBackendErrors(Report& r, clock::TimePoint now) {
  if (!src_.Errors) return;
  for (const auto& b : src_.Errors(now)) {
    // Few errors say little about a rate: with the defaults, 14 failures out of 14 requests are
    // passed over.
    if (b.Errors < cfg_.ErrorMinCount) continue;
    double rate = b.ErrorRate * 100;
    Severity sev;
    // With the defaults, 20 errors at 5 % are a warning, 20 at 15 % are critical, and 300 at only
    // 1 % are critical by count. 20 errors at 2 % give no finding.
    if (rate >= cfg_.ErrorCritPct || b.Errors >= cfg_.ErrorCritCount)
      sev = "critical";
    else if (rate >= cfg_.ErrorRatePct)
      sev = "warning";
    else
      continue;
    std::string name = backendDisplay(b.Backend);
    Finding f;
    // Uses the full backend name, not the display name: "be_http_shop" and "be_tcp_shop" are both
    // shown as "shop" and would otherwise share one first-seen time.
    f.Key = "backend_errors:" + b.Backend;
    f.Check = "backend_errors";
    f.Title = "Backend antwortet mit Fehlern: " + name;
    f.Sev = sev;
    f.Summary = fmt::format(
        "{} beantwortet {} % der Anfragen mit einem Serverfehler ({} von {} in den letzten fünf "
        "Minuten).",
        name, decimal(1, rate), b.Errors, b.Total);
    f.Advice =
        "Das Backend selbst lehnt ab — HAProxy reicht die Antwort nur durch. Im Protokoll des "
        "Dienstes nach den unten genannten Aufrufen suchen.";
    f.Link = "/proxies";
    f.sortValue = rate;
    for (const auto& p : b.TopPaths)
      f.Evidence.push_back({p.Label, fmt::format("{} ×", p.Count), "Aufruf", "bad"});
    for (const auto& ip : b.TopIPs) {
      std::string note = "Quelle";
      // The share is of this backend's errors: 5 of 20 reads "25 %". The overflow row gets no
      // share, and the test for errors above 0 keeps the division valid even if ErrorMinCount is
      // configured as 0.
      if (ip.Label != monitor::kOverflowLabel && b.Errors > 0)
        note = fmt::format(
            "Quelle · {} % der Fehler",
            decimal(0, static_cast<double>(ip.Count) * 100 / static_cast<double>(b.Errors)));
      f.Evidence.push_back({ip.Label, fmt::format("{} ×", ip.Count), note, "warn"});
    }
    r.Findings.push_back(std::move(f));
  }
}

// One finding per source address, judged by its rate per minute alone. With the defaults 59 gives
// nothing, 60 a warning and 600 a critical finding.
void Engine::checkHandshakes(Report& r, clock::TimePoint now) {
  if (!src_.Handshakes) return;
  for (const auto& h : src_.Handshakes(now)) {
    Severity sev;
    if (h.PerMinute >= cfg_.HandshakeCritMin)
      sev = "critical";
    else if (h.PerMinute >= cfg_.HandshakePerMin)
      sev = "warning";
    else
      continue;
    Finding f;
    f.Key = "tls_handshake:" + h.IP;
    f.Check = "tls_handshake";
    f.Title = "TLS-Handshakes brechen ab: " + h.IP;
    f.Sev = sev;
    f.Summary = fmt::format(
        "{} bricht {} TLS-Verbindungen pro Minute ab ({} in fünf Minuten, {} seit dem Start "
        "dieses Dienstes).",
        h.IP, decimal(0, h.PerMinute), h.Count, h.Total);
    f.Advice =
        "Typisch für Outlook: Windows bricht ab, sobald ein Client-Zertifikat verlangt wird. "
        "Entweder das Zertifikat auf dem Rechner einrichten oder die Quelle vom Zertifikatstor "
        "ausnehmen.";
    f.Link = "/monitoring";
    f.sortValue = h.PerMinute;
    f.Evidence.push_back({"Front", h.Frontend, "verlangt ein Zertifikat", "warn"});
    f.Evidence.push_back(
        {"Zuletzt", textfmt::FormatLocal(h.LastSeen, "%H:%M:%S"), "letzter Abbruch", ""});
    r.Findings.push_back(std::move(f));
  }
}

// Combines two sources: the snapshot tells which backends have no server up now, the history tells
// since when. An unreadable history is noted in Errors and does not stop the check.
void Engine::checkDeadBackends(Report& r, clock::TimePoint now) {
  if (!src_.Snapshot) return;
  auto snap = src_.Snapshot();
  if (!snap) return;
  // Unset means no history could be had, which is different from a history that lacks a backend:
  // the latter means the backend was not healthy once in the last seven days.
  std::optional<std::map<std::string, clock::TimePoint>> history;
  if (src_.LastHealthy) {
    auto h = src_.LastHealthy(now - 24h * 7);
    if (h)
      history = std::move(*h);
    else
      r.Errors.push_back("Verlauf der Backends nicht lesbar: " + h.error().message);
  }
  for (const auto& b : snap->Backends) {
    // A backend without servers has nothing that could be up and is not reported as dead.
    if (b.Servers.empty()) continue;
    // Servers in maintenance or drain take no request: a backend whose every server is taken
    // out, on purpose or not, answers every visitor with 503.
    int up = 0;
    // The prefix test also accepts "UP 1/3", HAProxy's status for a server that is failing checks
    // but still in service. One such server is enough to keep the backend out of the findings.
    for (const auto& s : b.Servers)
      if (textfmt::AsciiUpper(s.Status).starts_with("UP")) ++up;
    if (up >= 1) continue;
    std::string name = b.DisplayName.empty() ? b.Name : b.DisplayName;
    Finding f;
    f.Key = "backend_dead:" + b.Name;
    f.Check = "backend_dead";
    f.Title = "Kein erreichbarer Server: " + name;
    f.Sev = "warning";
    f.Advice =
        "Ist das Ziel noch da? Wenn nicht, den Host deaktivieren — jeder Reload kostet sonst "
        "Log-Zeilen und jede Anfrage eine Fehlerantwort.";
    f.Link = "/proxies";
    clock::Duration d{0};
    if (history) {
      if (auto it = history->find(b.Name); it != history->end()) {
        // Setting Since here makes stampSince leave the finding alone, so it shows when the
        // backend was last healthy and not when this process first noticed.
        f.Since = it->second;
        f.SinceUTC = true;
        d = now - it->second;
        f.SinceText = sinceText(d);
      } else {
        // Absent from the whole window: seven days is the least it can be, and that value is used
        // for the thresholds and the sorting.
        f.SinceText = "seit mindestens 7 Tagen";
        d = 24h * 7;
      }
    }
    // With the defaults, 10 minutes down is no finding yet, 30 minutes a warning and 24 hours
    // critical. Without a history d stays 0, which would hide every dead backend; the test for an
    // empty SinceText lets those through as warnings.
    if (!f.SinceText.empty() && d < cfg_.DeadAfter) continue;
    if (d >= cfg_.DeadCritAfter && !f.SinceText.empty()) f.Sev = "critical";
    // Fractional hours, so 90 minutes sort as 1.5 and the longest outage comes first.
    f.sortValue = std::chrono::duration<double, std::ratio<3600>>(d).count();
    f.Summary =
        fmt::format("{} hat keinen erreichbaren Server ({} konfiguriert, 0 erreichbar{}).", name,
                    b.Servers.size(), f.SinceText.empty() ? std::string() : ", " + f.SinceText);
    for (const auto& s : b.Servers) f.Evidence.push_back({s.Server, s.Status, s.Address, "bad"});
    r.Findings.push_back(std::move(f));
  }
}

namespace {

// True when a process is bound to the datagram socket at path (a stale socket file, one left by
// a daemon that died, refuses the connection). Nothing is sent.
bool datagramSocketListens(const std::string& path) {
  sockaddr_un addr{};
  // The path must leave room for its terminating zero byte, which the zeroed addr provides after
  // the copy.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Reports for two separate reasons: the journal has reached JournalWarnMB, or HAProxy's lines are
// stored both there and in a log file. Without a readable journal directory there is nothing to
// judge.
void Engine::checkLogPipeline(Report& r, clock::TimePoint) {
  std::string dir = src_.JournalDir.empty() ? "/var/log/journal" : src_.JournalDir;
  int64_t size = dirSizeMB(dir);
  if (size < 0) return;
  // The journal holds HAProxy's lines only when HAProxy logs to /dev/log, that socket (inside
  // HAProxy's chroot, where it resolves the path) is journald's, and journald listens on it. On
  // a host without journald, or where rsyslog owns HAProxy's socket, nothing of HAProxy's goes
  // into the journal.
  bool toDevLog = false, local0 = false;
  std::string chroot;
  if (src_.ConfigPath) {
    std::ifstream in(src_.ConfigPath());
    std::string line;
    while (in && std::getline(in, line)) {
      std::string_view t = textfmt::TrimSpace(line);
      if (t.starts_with("chroot ") || t.starts_with("chroot\t"))
        chroot = std::string(textfmt::TrimSpace(t.substr(6)));
      if (t.starts_with("log ") && t.find("/dev/log") != std::string::npos) {
        toDevLog = true;
        if (t.find("local0") != std::string::npos) local0 = true;
      }
    }
  }
  bool intoJournal = false;
  if (toDevLog) {
    // With a chroot of /var/lib/haproxy this is /var/lib/haproxy/dev/log, the same socket as
    // HAProxy sees it, named from outside.
    std::string haproxyDevLog = chroot.empty() || chroot == "/" ? "/dev/log" : chroot + "/dev/log";
    struct stat devSt {};
    struct stat journalSt {};
    // Device and inode are compared because the two paths differ even when a link or a bind mount
    // leads both to one socket. The connection attempt comes last, after the cheaper tests have
    // passed.
    intoJournal = ::stat(haproxyDevLog.c_str(), &devSt) == 0 &&
                  ::stat(src_.JournalSocket.c_str(), &journalSt) == 0 && S_ISSOCK(devSt.st_mode) &&
                  devSt.st_dev == journalSt.st_dev && devSt.st_ino == journalSt.st_ino &&
                  datagramSocketListens(src_.JournalSocket);
  }
  // The lines are stored twice only when the file beside the journal really exists: without
  // it the configuration text proves nothing (the missing log is a finding of its own).
  struct stat logSt {};
  bool dup = intoJournal && local0 && ::stat(src_.HAProxyLog.c_str(), &logSt) == 0;
  if (size < cfg_.JournalWarnMB && !dup) return;
  Finding f;
  f.Key = f.Check = "log_pipeline";
  // Duplicate lines in a journal still below the limit are only "info": with the defaults a 200 MB
  // journal is listed that way, one of 1000 MB as a warning.
  f.Sev = size >= cfg_.JournalWarnMB ? "warning" : "info";
  f.sortValue = static_cast<double>(size);
  const char* capAdvice =
      "Journal deckeln: SystemMaxUse=500M in /etc/systemd/journald.conf.d/ und journalctl "
      "--vacuum-size=500M.";
  // Each text says only what was found: the size always, HAProxy's lines only where they were
  // shown to reach the journal, the second copy only where its file exists.
  if (dup) {
    f.Title = "Systemprotokoll wächst durch HAProxy-Zeilen";
    f.Summary = fmt::format(
        "Das Journal belegt {} MB. HAProxy schreibt seine Anfragezeilen an /dev/log, von wo sie "
        "zusätzlich in /var/log/haproxy.log landen — jede Zeile wird also zweimal gespeichert.",
        size);
    f.Advice = std::string(capAdvice) +
               " Wer das Doppelte ganz loswerden will, setzt dort zusätzlich "
               "MaxLevelStore=notice: die Anfragezeilen werden dann nur noch weitergereicht und "
               "nicht mehr gespeichert, /var/log/haproxy.log bleibt vollständig. Das Log-Ziel in "
               "haproxy.cfg dafür nicht anfassen — es funktioniert zwar, überlebt aber keinen "
               "rsyslog-Neustart.";
  } else if (intoJournal) {
    f.Title = "Systemprotokoll wächst durch HAProxy-Zeilen";
    f.Summary = fmt::format(
        "Das Journal belegt {} MB. HAProxy schreibt seine Anfragezeilen an /dev/log, und "
        "journald nimmt sie dort entgegen.",
        size);
    f.Advice = capAdvice;
  } else {
    f.Title = "Systemprotokoll ist groß";
    f.Summary =
        fmt::format("Das Journal belegt {} MB (gewarnt wird ab {} MB).", size, cfg_.JournalWarnMB);
    f.Advice =
        std::string(capAdvice) + " Welche Dienste es füllen, zeigt journalctl --since today.";
  }
  f.Evidence.push_back(
      {dir, fmt::format("{} MB", size), "Systemprotokoll", f.Sev == "warning" ? "warn" : "ok"});
  // logSt is filled only when the stat behind dup ran and succeeded, so its size may be read only
  // under this condition.
  if (dup)
    f.Evidence.push_back({"/var/log/haproxy.log",
                          fmt::format("{} MB", static_cast<uint64_t>(logSt.st_size) / 1048576),
                          "dieselben Zeilen", ""});
  r.Findings.push_back(std::move(f));
}

// A single existing file among HAProxyLogFiles is enough to end the check without a finding. The
// configuration is read afterwards only to choose the wording, not to decide whether there is a
// finding.
void Engine::checkHAProxyLog(Report& r, clock::TimePoint) {
  // Only an engine that watches a HAProxy (its configuration is known) judges its log.
  if (!src_.ConfigPath || src_.HAProxyLogFiles.empty()) return;
  for (const auto& p : src_.HAProxyLogFiles) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return;
  }
  bool devLog = false;
  std::ifstream in(src_.ConfigPath());
  for (std::string line; in && std::getline(in, line);) {
    std::string_view t = textfmt::TrimSpace(line);
    if (t.starts_with("log ") && t.find("/dev/log") != std::string::npos) devLog = true;
  }
  Finding f;
  f.Key = f.Check = "haproxy_log";
  f.Title = "Kein HAProxy-Log";
  f.Sev = "warning";
  f.Summary =
      std::string(
          "Es gibt überhaupt kein HAProxy-Log: keine der Dateien, aus denen dieses System "
          "HAProxys Anfragezeilen liest, existiert. ") +
      (devLog ? "HAProxy schickt seine Zeilen an /dev/log, doch kein Syslog-Dienst schreibt sie "
                "in eine Datei. "
              : "") +
      "Live-Log, aktive Clients, Latenz, Geräte-Sichtungen und die automatische Sperre sehen "
      "deshalb keine einzige Anfrage.";
  f.Advice =
      "Einen Syslog-Dienst laufen lassen, der HAProxys Zeilen nach /var/log/haproxy.log schreibt: "
      "auf Debian rsyslog (apt install rsyslog) mit /etc/rsyslog.d/49-haproxy.conf aus dem "
      "haproxy-Paket. Auf einem Rechner ohne systemd startet scripts/run.sh rsyslog selbst, "
      "wenn kein Syslog läuft.";
  f.sortValue = 0;
  for (const auto& p : src_.HAProxyLogFiles) f.Evidence.push_back({p, "fehlt", "", "bad"});
  r.Findings.push_back(std::move(f));
}

void Engine::checkRuntimeConnection(Report& r) {
  if (!src_.RuntimeWarning) return;
  std::string text = src_.RuntimeWarning();
  // An empty text means there is nothing to warn about; any other text becomes the summary as it
  // stands.
  if (text.empty()) return;
  Finding f;
  f.Key = f.Check = "haproxy_runtime";
  f.Title = "Laufzeit-Verbindung zu HAProxy hängt am alten Prozess";
  f.Sev = "warning";
  f.Summary = std::move(text);
  f.Advice =
      "Meist löst sich das von selbst, sobald der alte HAProxy-Prozess endet. Bleibt der Hinweis, "
      "HAProxy neu laden oder neu starten: die Sperren stehen in der Sperrdatei und gelten danach "
      "wieder.";
  r.Findings.push_back(std::move(f));
}

// Without HAProxy's master CLI a deploy cannot tell its own new worker from one of a reload
// made elsewhere at the same time: saves say "nicht bestätigt", and this says why.
void Engine::checkMasterSocket(Report& r) {
  if (!src_.MissingMasterSocket) return;
  auto path = src_.MissingMasterSocket();
  // Three answers are told apart: no value means nothing to report, an empty path means none is
  // configured, and any other path is a socket that did not answer.
  if (!path) return;
  Finding f;
  f.Key = f.Check = "haproxy_master_socket";
  f.Title = "HAProxy ohne Master-Socket";
  f.Sev = "warning";
  // A socket HAProxy made for its own user alone (the default mode of "-S"), which this service,
  // run as an account of its own, may not open.
  const bool denied =
      !path->empty() && ::access(path->c_str(), R_OK | W_OK) != 0 && errno == EACCES;
  const std::string unconfirmed =
      ": ob HAProxy eine gespeicherte Änderung tatsächlich geladen hat, lässt sich nicht "
      "bestätigen. Änderungen werden geschrieben und HAProxy neu geladen, aber als nicht "
      "bestätigt gemeldet.";
  // Only EACCES counts as denied and leads to advice about the socket's group and mode. A path
  // that does not exist fails with another error and gets the advice to start HAProxy with a
  // master socket.
  if (denied) {
    f.Summary = "Der Master-Socket " + *path +
                " von HAProxy ist für diesen Dienst nicht zugänglich (Zugriff verweigert)" +
                unconfirmed;
    f.Advice = "HAProxy den Master-Socket für die Gruppe haproxy anlegen lassen (haproxy -S " +
               *path +
               ",mode,660, wie es das mitgelieferte Drop-in dodi-ve-account.conf für "
               "haproxy.service tut) und HAProxy neu starten; dieser Dienst gehört zur Gruppe "
               "haproxy.";
  } else {
    f.Summary = (path->empty() ? std::string("Für HAProxy ist kein Master-Socket eingestellt")
                               : "Unter " + *path + " antwortet kein Master-Socket von HAProxy") +
                unconfirmed;
    f.Advice =
        "HAProxy im Master-Worker-Modus mit Master-Socket starten (haproxy -W -S <Pfad>) und "
        "denselben Pfad mit --haproxy-master-socket angeben.";
  }
  f.Evidence.push_back({"Master-Socket", path->empty() ? "nicht eingestellt" : *path,
                        denied ? "Zugriff verweigert" : "antwortet nicht", "bad"});
  r.Findings.push_back(std::move(f));
}

// Judges the latest snapshot only, so the finding goes away by itself with the first evaluation
// after HAProxy answers a sample again.
void Engine::checkHAProxyRunning(Report& r) {
  // Before the first sample nothing is known about HAProxy yet.
  if (!src_.Snapshot) return;
  auto snap = src_.Snapshot();
  if (!snap || monitor::HAProxyRunning(*snap)) return;
  Finding f;
  f.Key = f.Check = "haproxy_down";
  f.Title = "HAProxy läuft nicht";
  f.Sev = "critical";
  f.Summary = fmt::format(
      "HAProxy hat bei der letzten Messung ({}) weder seine Prozessnummer noch seine Version "
      "genannt: es läuft nicht oder antwortet nicht. Solange das so ist, ist keine "
      "veröffentlichte Seite erreichbar und keine Schutzschicht (Sperren, Geo-Blocking, "
      "Blocklists, CrowdSec) wirkt.",
      snap->Time);
  // The commands that work on this host: systemd's only where it runs as init.
  struct stat st {};
  // The directory must exist and the container marker must not, so a container that has the
  // directory still gets the advice for a host without systemd. The second stat reuses st, of
  // which only the return value matters there.
  const bool systemd = ::stat(src_.SystemdRunDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                       ::stat(src_.ContainerMarker.c_str(), &st) != 0;
  f.Advice =
      systemd
          ? "HAProxy wieder starten (mit systemd: systemctl start haproxy) und seine letzten "
            "Meldungen lesen (journalctl -u haproxy): eine abgelehnte Konfiguration nennt dort "
            "Datei und Zeile. "
          : fmt::format(
                "HAProxy wieder starten: scripts/run.sh als root aufrufen (ohne systemd startet "
                "es HAProxy, wenn es nicht läuft). Seine letzten Meldungen stehen in {} (die "
                "seines Starts: eine abgelehnte Konfiguration nennt dort Datei und Zeile) und "
                "in {}. ",
                src_.HAProxyStartLog, src_.HAProxyLog);
  f.Advice +=
      "Sobald HAProxy wieder antwortet, verschwindet dieser Befund mit der nächsten Bewertung.";
  f.Link = "/monitoring";
  // The cause of every other finding while it lasts: first among the critical ones.
  f.sortValue = std::numeric_limits<double>::infinity();
  f.Evidence.push_back({"Letzte Messung", snap->Time, "keine Antwort von HAProxy", "bad"});
  if (src_.ConfigPath) f.Evidence.push_back({"Konfiguration", src_.ConfigPath(), "", ""});
  r.Findings.push_back(std::move(f));
}

// A host kept in the store but left out of HAProxy's configuration: its visitors reach nothing
// until it listens elsewhere.
void Engine::checkHostsOnOwnPorts(Report& r) {
  if (!src_.HostsOnOwnPorts) return;
  for (const auto& h : src_.HostsOnOwnPorts()) {
    Finding f;
    // Keyed by ID, so renaming the host does not restart the finding's first-seen time.
    f.Key = fmt::format("host_on_own_port:{}", h.ID);
    f.Check = "host_on_own_port";
    f.Title = fmt::format("Proxy-Host nicht ausgeliefert: {}", h.Name);
    f.Sev = "critical";
    f.Summary = fmt::format(
        "Der Proxy-Host {} (ID {}) ist aktiv, aber sein Listen-Port {} ist ein Port der "
        "Weboberfläche dieses Systems. Er bleibt gespeichert, steht aber nicht in der "
        "Konfiguration von HAProxy und ist nicht erreichbar; die übrigen Hosts werden weiter "
        "ausgeliefert.",
        textfmt::Quote(h.Name), h.ID, h.Port);
    f.Advice =
        "Im Formular des Hosts einen anderen Listen-Port wählen und speichern (oder den Host "
        "deaktivieren). Der Port gehört zu den Listenern, mit denen der Dienst gestartet wurde "
        "(--addr, --http-redirect).";
    f.Link = fmt::format("/proxies/{}/edit", h.ID);
    f.Evidence.push_back(
        {"Listen-Port", std::to_string(h.Port), "Weboberfläche dieses Systems", "bad"});
    r.Findings.push_back(std::move(f));
  }
}

// Replaces any certificate set before. It takes the lock because an evaluation may be reading the
// pair, and it shows in the report from the next evaluation on.
void Engine::SetOperatorCert(std::string path, clock::TimePoint notAfter) {
  std::lock_guard l(mu_);
  operatorCert_.emplace(std::move(path), notAfter);
}

void Engine::checkOperatorCert(Report& r, clock::TimePoint now) {
  std::optional<std::pair<std::string, clock::TimePoint>> cert;
  {
    std::lock_guard l(mu_);
    // Copied so that the lock is held only for a moment and the texts are built without it.
    cert = operatorCert_;
  }
  // Nothing is reported ahead of time: the finding starts at the very moment of expiry, where
  // notAfter equals now.
  if (!cert || cert->second > now) return;
  const auto& [path, notAfter] = *cert;
  std::string day = textfmt::FormatUTC(notAfter, "%d.%m.%Y");
  Finding f;
  f.Key = f.Check = "interface_cert";
  f.Title = "Zertifikat der Weboberfläche abgelaufen";
  f.Sev = "critical";
  f.Summary = fmt::format(
      "Die Weboberfläche verwendet ein eigenes Zertifikat ({}), das nicht von diesem System "
      "stammt und seit dem {} abgelaufen ist. Browser warnen vor der Verbindung oder lehnen sie "
      "ab. Ein eigenes Zertifikat wird von diesem System nie ersetzt, auch abgelaufen nicht.",
      path, day);
  f.Advice =
      "Ein gültiges Zertifikat mit passendem Schlüssel an dieselben Pfade legen und den Dienst "
      "neu starten. Wird die Zertifikatsdatei stattdessen entfernt, erzeugt der nächste Start "
      "ein selbstsigniertes Zertifikat.";
  // The expiry date serves as the start, so the age shown stays right across restarts of the
  // service.
  f.Since = notAfter;
  f.SinceUTC = true;
  f.SinceText = sinceText(now - notAfter);
  f.Evidence.push_back({"Zertifikat", path, "eigenes Zertifikat", "warn"});
  f.Evidence.push_back({"Gültig bis", day, "abgelaufen", "bad"});
  r.Findings.push_back(std::move(f));
}

// Dates the findings that have no start of their own by when their key was first seen. A key first
// seen at 10:00 and still there at 10:30 reads "seit 30 Minuten". The memory lives in first_
// alone, so it starts anew with the process.
void Engine::stampSince(Report& r, clock::TimePoint now) {
  std::lock_guard l(mu_);
  std::map<std::string, bool> keys;
  for (const auto& f : r.Findings) keys[f.Key] = true;
  for (auto& f : r.Findings) {
    if (f.Since) continue;
    // try_emplace keeps an existing entry, so the first time stands however often the finding
    // returns in consecutive reports.
    auto [it, fresh] = first_.try_emplace(f.Key, now);
    f.Since = it->second;
    f.SinceUTC = false;
    f.SinceText = sinceText(now - it->second);
  }
  // Forgets findings that are gone: one that comes back later counts from its return, and first_
  // does not grow with keys of the past.
  std::erase_if(first_, [&](const auto& kv) { return !keys.count(kv.first); });
}

// Merges failed requests and broken handshakes per address, so one client that causes both appears
// once. An address with 12 errors and 30 handshakes ranks with 42.
std::vector<Talker> Engine::talkers(clock::TimePoint now) {
  std::map<std::string, Talker> m;
  if (src_.Errors) {
    for (const auto& b : src_.Errors(now)) {
      for (const auto& ip : b.TopIPs) {
        // The overflow row is not an address and would otherwise appear as a client.
        if (ip.Label == monitor::kOverflowLabel) continue;
        Talker& t = m[ip.Label];
        t.IP = ip.Label;
        t.Errors += ip.Count;
        // The first backend seen for an address stays as its note; the frontend below is used only
        // where no backend was noted.
        if (t.Note.empty()) t.Note = b.Backend;
      }
    }
  }
  if (src_.Handshakes) {
    for (const auto& h : src_.Handshakes(now)) {
      Talker& t = m[h.IP];
      t.IP = h.IP;
      t.Handshakes += h.Count;
      if (t.Note.empty()) t.Note = h.Frontend;
    }
  }
  std::vector<Talker> v;
  for (auto& [k, t] : m) v.push_back(std::move(t));
  // The map hands the entries over in text order of their addresses, and the stable sort keeps
  // that order between equal sums, so the list does not jump between evaluations.
  std::stable_sort(v.begin(), v.end(), [](const Talker& a, const Talker& b) {
    return a.Errors + a.Handshakes > b.Errors + b.Handshakes;
  });
  if (v.size() > 10) v.resize(10);
  return v;
}

}  // namespace dodive::health
