/*
 * Turns an alert into mail, webhook or chat traffic and reports each delivery as a Status.
 * SinkFromChannel picks the sink from the type of a channel row, reads its JSON settings and, for
 * mail, decrypts the password. Send on that sink formats the Notification and passes the caller's
 * deadline along. Both HTTP sinks end in PostJSON, which limits time and kept response size and
 * counts only a 2xx answer as delivered. A missing URL or mail server surfaces at Send, not when
 * the sink is built.
 */
#include "alert/notify.h"

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include "netsec/netsec.h"
#include "paths/paths.h"
#include "secret/box.h"
#include "store/alerts.h"
#include "textfmt/textfmt.h"

namespace dodive::alert {

namespace {

using json = nlohmann::json;

class WebhookSink final : public Sink {
 public:
  explicit WebhookSink(std::string url) : url_(std::move(url)) {}
  std::string Kind() const override { return "webhook"; }
  Status Send(const Notification& n, Deadline d) const override {
    return PostJSON(url_, WebhookPayload(n), d);
  }

 private:
  std::string url_;
};

class ChatSink final : public Sink {
 public:
  explicit ChatSink(std::string url) : url_(std::move(url)) {}
  std::string Kind() const override { return "slack"; }
  Status Send(const Notification& n, Deadline d) const override {
    return PostJSON(url_, json{{"text", ChatText(n)}}.dump(), d);
  }

 private:
  std::string url_;
};

class EmailChannelSink final : public Sink {
 public:
  explicit EmailChannelSink(EmailConfig c) : sink_(std::move(c)) {}
  std::string Kind() const override { return "email"; }
  Status Send(const Notification& n, Deadline d) const override {
    // Completeness is checked on the merged settings the sink was built with, so a server taken
    // over from the central configuration counts here.
    const auto& c = sink_.Config();
    auto to = c.recipients();
    if (c.Host.empty() || c.From.empty() || to.empty())
      return Err("SMTP unvollständig (Host/Absender/Empfänger erforderlich)");
    return sink_.deliverAsync("smtp-deliver", to, BuildAlertEmail(c.From, to, n), d);
  }

 private:
  EmailSink sink_;
};

// Parses without exceptions, so malformed text comes back as an error. A missing or null url gives
// an empty string and no error; PostJSON refuses it when a message is sent.
Result<std::string> ReadURL(std::string_view config) {
  json j = json::parse(config, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Err("ungültiges JSON");
  auto it = j.find("url");
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Err("Feld url ist kein Text");
  return it->get<std::string>();
}

struct Body {
  std::string data;
  bool cut = false;
};

// libcurl write callback that keeps at most 8192 bytes of the response. With 8000 bytes stored and
// 500 arriving, 192 are appended, cut is set and 0 is returned, which libcurl reports as
// CURLE_WRITE_ERROR.
size_t KeepBody(char* p, size_t size, size_t n, void* ud) {
  auto* b = static_cast<Body*>(ud);
  size_t k = size * n;
  // Cannot wrap around: no append takes data beyond 8192 bytes.
  size_t room = 8192 - b->data.size();
  if (k > room) {
    b->data.append(p, room);
    b->cut = true;
    return 0;  // enough read: end the transfer
  }
  b->data.append(p, k);
  return k;
}

}  // namespace

std::string FormatAlertTime(clock::TimePoint t) {
  return textfmt::FormatLocal(t, "%Y-%m-%d %H:%M:%S %Z");
}

std::string Notification::severityLabel() const {
  // A severity other than these two, an empty one included, falls through to INFO.
  if (Severity == "critical") return "KRITISCH";
  if (Severity == "warning") return "WARNUNG";
  return "INFO";
}

std::string Notification::emoji() const {
  // Resolved is tested first, so a resolved critical alert shows the check mark and not the red
  // circle.
  if (resolved()) return "\u2705";
  if (Severity == "warning") return "\U0001F7E0";
  if (Severity == "critical") return "\U0001F534";
  return "\U0001F535";
}

// The severity label stays on resolved messages: a resolved warning starts with "[OK] WARNUNG:".
// An empty Body drops its whole paragraph.
std::string Notification::plainText() const {
  std::string s =
      fmt::format("{} {}: {}\n", resolved() ? "[OK]" : "[ALERT]", severityLabel(), Title);
  if (!Body.empty()) s += fmt::format("\n{}\n", Body);
  s += fmt::format("\nZeit: {}", FormatAlertTime(Time));
  return s;
}

std::string Notification::subject() const {
  return fmt::format("{} {}", resolved() ? "[DODI-VE OK]" : "[DODI-VE ALERT]", Title);
}

std::string ChatText(const Notification& n) {
  return fmt::format("{} *{} \u2014 {}*\n{}\n_{}_", n.emoji(), n.severityLabel(), n.Title, n.Body,
                     FormatAlertTime(n.Time));
}

std::string WebhookPayload(const Notification& n) {
  // nlohmann's object keeps its members in name order, which is the order the payload uses.
  json j = {{"body", n.Body},        {"kind", n.Kind},
            {"rule_key", n.RuleKey}, {"severity", n.Severity},
            {"text", n.plainText()}, {"timestamp", textfmt::FormatRFC3339(n.Time)},
            {"title", n.Title}};
  // The replace handler substitutes U+FFFD for invalid UTF-8; the default handler would throw out
  // of Send.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string BuildAlertEmail(std::string_view from, const std::vector<std::string>& to,
                            const Notification& n) {
  Mail m;
  m.To = to;
  m.Subject = n.subject();
  m.Text = n.plainText();
  if (auto msg = BuildMessage(from, to, n.Time, m)) return *msg;
  std::string joined;
  for (size_t i = 0; i < to.size(); ++i) joined += (i ? ", " : "") + to[i];
  std::string text;
  // Mail lines end in CRLF, so a carriage return goes before each newline: "a\nb" becomes
  // "a\r\nb".
  for (char c : m.Text) {
    if (c == '\n') text += '\r';
    text += c;
  }
  return fmt::format(
      "From: {}\r\nTo: {}\r\nSubject: {}\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; "
      "charset=UTF-8\r\n\r\n{}",
      from, joined, EncodeHeaderWord(m.Subject), text);
}

// Rebuilds the text from the parsed scheme and host alone, so user info, port, path and query are
// left out. Text that does not parse gives the fixed placeholder, not the input.
std::string RedactURL(std::string_view url) {
  CURLU* u = curl_url();
  std::string out = "(ungültige URL)";
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) ==
      CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
      out = std::string(scheme) + "://";
      if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) out += host;
    }
    // Either pointer may still be null here, which curl_free accepts.
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return out;
}

Status PostJSON(std::string_view url_in, const std::string& body, Deadline deadline) {
  std::string url = std::string(url_in);
  if (textfmt::Trimmed(url).empty()) return Err("keine URL konfiguriert");
  EnsureCurlGlobal();
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return Err("Zeitlimit überschritten");
  // The smaller of 10 seconds and the time left: 3000 ms left gives 3000, 60000 ms left gives
  // 10000. The check above keeps it positive, which matters because libcurl reads a timeout of 0
  // as no limit.
  long limit = static_cast<long>(std::min<int64_t>(10000, left.count()));
  std::string where = "POST " + RedactURL(url);
  CURL* c = curl_easy_init();
  if (!c) return Err("libcurl nicht verfügbar");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> guard(c, curl_easy_cleanup);
  curl_slist* hdr = curl_slist_append(nullptr, "Content-Type: application/json");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hguard(hdr, curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // An empty string, unlike an unset option, also makes libcurl ignore the proxy environment
  // variables.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Keeps libcurl from using signals for its timeouts, which would be a hazard in a process with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limit);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limit);
  curl_easy_setopt(c, CURLOPT_CAINFO, paths::Get().ca_bundle.c_str());
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdr);
  // libcurl does not copy this buffer, so body has to outlive the transfer. The explicit size
  // below spares it a strlen.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  Body resp;
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &KeepBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp);
  const netsec::GuardedTransfer t = netsec::PerformGuarded(c);
  const auto rc = static_cast<CURLcode>(t.code);
  // A write error with cut set is KeepBody ending an overlong response. The status line has
  // arrived by then, so the status check below still decides.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && resp.cut)) {
    return Errf("{}: {}", where, netsec::TransferFailed(c, t));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status <= 299) return {};
  std::string text = textfmt::Trimmed(resp.data);
  if (text.size() > 200) text.resize(200);
  return Errf("HTTP {}: {}", status, text);
}

// A blank host means "use the central server": everything, sender and login included, then comes
// from central, and only the recipients stay the channel's. If central is not usable, the channel
// is returned with its blank host and Send reports it as incomplete.
EmailConfig WithServer(bool usable, const EmailConfig& channel, const EmailConfig& central) {
  if (textfmt::Trimmed(channel.Host).empty() && usable) {
    EmailConfig c = central;
    c.To = channel.To;
    return c;
  }
  return channel;
}

Result<std::unique_ptr<Sink>> SinkFromChannel(const secret::Box* box, bool usable,
                                              const store::AlertChannel& ch,
                                              const EmailConfig& central) {
  if (ch.Type == "email") {
    auto c = ParseEmailConfig(ch.Config);
    if (!c) return Wrapped(c.error(), "email config");
    // Only the channel's own password is decrypted here; central is used as passed in. This runs
    // before WithServer chooses, so a failed decryption ends the build in either case.
    auto pw = secret::DecryptStringErr(box, c->Password);
    if (!pw) return Wrapped(pw.error(), "email config");
    c->Password = *pw;
    return std::make_unique<EmailChannelSink>(WithServer(usable, *c, central));
  }
  if (ch.Type == "slack") {
    auto u = ReadURL(ch.Config);
    if (!u) return Wrapped(u.error(), "chat config");
    return std::make_unique<ChatSink>(*u);
  }
  if (ch.Type == "webhook") {
    auto u = ReadURL(ch.Config);
    if (!u) return Wrapped(u.error(), "webhook config");
    return std::make_unique<WebhookSink>(*u);
  }
  return Errf("unbekannter Kanaltyp {}", textfmt::Quote(ch.Type));
}

}  // namespace dodive::alert
