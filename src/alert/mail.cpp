/*
 * Keeps the mail settings, builds MIME messages and delivers them by SMTP through libcurl.
 * Settings are stored as one JSON text with the password sealed, and loading opens it again.
 * Sending refuses addresses with line breaks, builds the message in memory and hands it to a task
 * of its own, while the caller waits for the result until the deadline. Callbacks on the transfer
 * note how far it got in a progress record shared by task and caller; that record separates a
 * plain failure from a mail the server may already hold.
 */
#include "alert/mail.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <ctime>
#include <future>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "netsec/netsec.h"
#include "paths/paths.h"
#include "safe/safe.h"
#include "secret/box.h"
#include "store/db.h"
#include "store/settings.h"
#include "textfmt/textfmt.h"

namespace dodive::alert {

namespace {

using json = nlohmann::json;

Result<std::string> RandomHex(size_t n) {
  std::string raw(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n)) != 1)
    return Err("Zufallsquelle nicht verfügbar");
  return textfmt::HexEncode(raw);
}

// 18 bytes make 36 hex digits, with the prefix 41 characters, within the 70 that MIME allows for a
// boundary.
Result<std::string> RandomBoundary() {
  auto h = RandomHex(18);
  if (!h) return std::unexpected(h.error());
  return "zerv-" + *h;
}

// Appends one part. Base64 has no hyphen, so no line of the content can be mistaken for a
// boundary, and its lines are plain ASCII of limited length.
void WritePart(std::string& out, std::string_view boundary, std::string_view type,
               std::string_view content) {
  out += fmt::format("--{}\r\nContent-Type: {}\r\nContent-Transfer-Encoding: base64\r\n\r\n",
                     boundary, type);
  out += WrapBase64(content);
}

// The plain text goes first because in multipart/alternative a reader prefers the last form it can
// show. The trailing hyphens close the group.
void WriteAlternative(std::string& out, std::string_view boundary, const Mail& m) {
  WritePart(out, boundary, "text/plain; charset=UTF-8", m.Text);
  if (!m.HTML.empty()) WritePart(out, boundary, "text/html; charset=UTF-8", m.HTML);
  out += fmt::format("--{}--\r\n", boundary);
}

// The bare address of a sender written as "Name <addr>", else the text itself.
std::string EnvelopeAddress(std::string_view from) {
  // Both brackets are searched from the end, so a bracketed word in the display name is not taken
  // for the address.
  std::string f = textfmt::Trimmed(from);
  auto lt = f.rfind('<');
  auto gt = f.rfind('>');
  if (lt != std::string::npos && gt != std::string::npos && gt > lt)
    return f.substr(lt + 1, gt - lt - 1);
  return f;
}

// IPv4 counts with the whole 127 block. Byte 12 of an IPv4-mapped IPv6 address is the first octet
// of the IPv4 address inside, so the same test applies there. Other address families do not count
// as loopback.
bool IsLoopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(sa);
    return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) return a->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

// Resolves `host`; the first address when every address it has is a loopback address.
Result<std::string> ResolveLoopbackOnly(const std::string& host) {
  // One address elsewhere is enough to refuse, since a connection could go to it. The caller has
  // to connect to the returned address and not to the name, because a second lookup could answer
  // differently.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0)
    return Errf("Servername {} nicht auflösbar: {}", host, gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  std::string first;
  for (auto* p = res; p; p = p->ai_next) {
    if (!IsLoopback(p->ai_addr))
      return Err(
          "Anmeldung abgebrochen: die Verbindung ist unverschlüsselt und geht nicht an diesen "
          "Rechner (STARTTLS oder TLS einschalten)");
    if (first.empty()) {
      char buf[INET6_ADDRSTRLEN] = "";
      const void* src =
          p->ai_family == AF_INET
              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr)
              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
      ::inet_ntop(p->ai_family, src, buf, sizeof buf);
      first = buf;
    }
  }
  if (first.empty()) return Errf("Servername {} nicht auflösbar", host);
  return first;
}

std::string Bracket(const std::string& h) {
  return h.find(':') != std::string::npos ? "[" + h + "]" : h;
}

struct Upload {
  const std::string* data;
  size_t pos = 0;
};

// Read callback of libcurl: copies the next piece and returns its length; 0 at the end finishes
// the upload. A message of 40000 bytes read through a 16384-byte buffer comes as 16384, 16384,
// 7232 and 0.
size_t ReadMessage(char* buf, size_t size, size_t n, void* p) {
  auto* u = static_cast<Upload*>(p);
  size_t left = u->data->size() - u->pos;
  size_t k = std::min(left, size * n);
  std::memcpy(buf, u->data->data() + u->pos, k);
  u->pos += k;
  return k;
}

// The bytes the message takes on the wire after dot-stuffing (a "." at the start of a line is
// doubled), which is what the transfer reports as sent.
size_t StuffedSize(const std::string& m) {
  // The first line has no break before it and is tested apart. Example: a text of 10 bytes that
  // starts with a dot and has one further line starting with a dot takes 12.
  size_t n = m.size();
  if (!m.empty() && m.front() == '.') ++n;
  for (size_t at = m.find("\r\n."); at != std::string::npos; at = m.find("\r\n.", at + 3)) ++n;
  return n;
}

// What the transfer tells about the conversation: the server's last reply line (never what we
// sent: that holds the credentials) and how much of the message went out.
struct Conversation {
  std::string reply;
  size_t sent = 0;  // message bytes written to the server (dot-stuffed)
  size_t wire = 0;  // the whole message's size on the wire
  DeliveryProgress* progress = nullptr;
};

// Debug callback of libcurl. Message bytes are counted as they go out, and once the count reaches
// the whole size the mail counts as handed over; a reply line after that counts as the answer. The
// 354 reply that invites the message comes earlier and therefore does not. Commands sent are
// skipped, as they carry the login.
int Watch(CURL*, curl_infotype type, char* data, size_t size, void* p) {
  auto* c = static_cast<Conversation*>(p);
  if (type == CURLINFO_DATA_OUT) {
    c->sent += size;
    if (c->sent >= c->wire) c->progress->handedOver = true;
    return 0;
  }
  if (type != CURLINFO_HEADER_IN) return 0;
  if (c->progress->handedOver) c->progress->answered = true;
  std::string line(data, size);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!line.empty()) c->reply = line;
  return 0;
}

// Has its own error code so that a caller can tell it from a plain failure: sending again could
// deliver the mail twice.
Error Uncertain(std::string_view what) {
  return Error(fmt::format("Zustellung ungewiss — die Mail wurde vollständig übergeben, der "
                           "Server hat den Empfang nicht bestätigt ({})",
                           what),
               kDeliveryUncertain);
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// libcurl's global setup has to run before handles are used, and deliveries run on several
// threads; call_once lets the first one do it while the others wait.
void EnsureCurlGlobal() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ---- settings ----

std::string EmailConfig::dialAddr(int64_t port) const {
  std::string h = textfmt::Trimmed(Address);
  if (h.empty()) h = Host;
  return Bracket(h) + ":" + std::to_string(port);
}

std::vector<std::string> EmailConfig::recipients() const {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    std::string t = textfmt::Trimmed(cur);
    if (!t.empty()) out.push_back(t);
    cur.clear();
  };
  for (char c : To) {
    if (c == ',' || c == ';' || c == ' ' || c == '\n')
      flush();
    else
      cur.push_back(c);
  }
  flush();
  return out;
}

std::string EmailConfigJSON(const EmailConfig& c) {
  // Written by hand so the nine keys keep their order.
  auto q = [](const std::string& s) { return json(s).dump(); };
  return fmt::format(
      "{{\"host\":{},\"address\":{},\"port\":{},\"from\":{},\"to\":{},\"username\":{},"
      "\"password\":{},\"use_tls\":{},\"use_starttls\":{}}}",
      q(c.Host), q(c.Address), c.Port, q(c.From), q(c.To), q(c.Username), q(c.Password),
      c.UseTLS ? "true" : "false", c.UseSTARTTLS ? "true" : "false");
}

// Strict about types but not about presence: an absent or null field keeps its default, while a
// field of the wrong type fails the whole parse. The password comes back as stored, still sealed,
// and the port's range is left to CheckEmailConfig.
Result<EmailConfig> ParseEmailConfig(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return Err("ungültiges JSON");
  if (!j.is_object()) return Err("JSON-Objekt erwartet");
  EmailConfig c;
  auto str = [&](const char* k, std::string& dst) -> Status {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return Errf("Feld {} ist kein Text", k);
    dst = it->get<std::string>();
    return {};
  };
  auto flag = [&](const char* k, bool& dst) -> Status {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_boolean()) return Errf("Feld {} ist kein Wahrheitswert", k);
    dst = it->get<bool>();
    return {};
  };
  DODIVE_TRY(str("host", c.Host));
  DODIVE_TRY(str("address", c.Address));
  if (auto it = j.find("port"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Err("Feld port ist keine ganze Zahl");
    c.Port = it->get<int64_t>();
  }
  DODIVE_TRY(str("from", c.From));
  DODIVE_TRY(str("to", c.To));
  DODIVE_TRY(str("username", c.Username));
  DODIVE_TRY(str("password", c.Password));
  DODIVE_TRY(flag("use_tls", c.UseTLS));
  DODIVE_TRY(flag("use_starttls", c.UseSTARTTLS));
  return c;
}

EmailConfig DecodeEmailConfig(std::string_view text) {
  auto c = ParseEmailConfig(text);
  return c ? *c : EmailConfig{};
}

// The second value says whether mail can be sent with these settings. It is false, with default
// settings, when nothing is stored, the text does not parse, the password cannot be opened, or
// server or sender is blank. On success the password is in plain form, ready for the login.
std::pair<EmailConfig, bool> LoadSMTP(store::DB& db) {
  auto raw = store::GetSetting(db, "smtp_server");
  if (!raw || textfmt::Trimmed(*raw).empty()) return {EmailConfig{}, false};
  auto c = ParseEmailConfig(*raw);
  if (!c) return {EmailConfig{}, false};
  auto pw = secret::DecryptStringErr(db.SecretBox().get(), c->Password);
  if (!pw) {
    log::Warn("SMTP-Kennwort nicht lesbar, Mailversand deaktiviert: {}", pw.error().message);
    return {EmailConfig{}, false};
  }
  c->Password = *pw;
  if (textfmt::Trimmed(c->Host).empty() || textfmt::Trimmed(c->From).empty())
    return {EmailConfig{}, false};
  return {*c, true};
}

Result<std::string> EncodeEmailConfig(const secret::Box* box, const EmailConfig& cfg) {
  // Works on a copy, so the caller's config keeps the plain password. An empty password is stored
  // empty, not sealed.
  EmailConfig sealed = cfg;
  if (!cfg.Password.empty()) {
    auto s = secret::EncryptString(box, cfg.Password);
    if (!s) return std::unexpected(s.error());
    sealed.Password = *s;
  }
  return EmailConfigJSON(sealed);
}

Status SaveSMTP(store::DB& db, const EmailConfig& cfg) {
  auto j = EncodeEmailConfig(db.SecretBox().get(), cfg);
  if (!j) return std::unexpected(j.error());
  return store::SetSetting(db, "smtp_server", *j);
}

bool HasLineBreak(std::string_view s) {
  // The length 3 is given because the zero byte would otherwise end the literal after two
  // characters.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

Status CheckEmailConfig(const EmailConfig& c) {
  // 0 passes here, as deliver takes it for the default port 587.
  if (c.Port < 0 || c.Port > 65535) return Err("Port muss zwischen 1 und 65535 liegen");
  struct {
    const char* label;
    const std::string* v;
  } fields[] = {{"Server", &c.Host},
                {"Verbindungsadresse", &c.Address},
                {"Absender", &c.From},
                {"Empfänger", &c.To},
                {"Benutzername", &c.Username}};
  for (auto& f : fields) {
    // The recipient list may be separated by line feeds; each recipient is checked alone.
    if (f.v == &c.To) {
      if (c.To.find_first_of(std::string_view("\r\0", 2)) != std::string::npos)
        return Errf("{}: Zeilenumbruch oder Steuerzeichen nicht erlaubt", f.label);
      continue;
    }
    if (HasLineBreak(*f.v))
      return Errf("{}: Zeilenumbruch oder Steuerzeichen nicht erlaubt", f.label);
  }
  return {};
}

// ---- message building ----

std::string EncodeHeaderWord(std::string_view s) {
  // Printable ASCII goes out unchanged. Anything else, a line break included, is written as
  // encoded words of RFC 2047, so the header stays on one line.
  bool plain = true;
  for (unsigned char c : s)
    if (!((c >= 0x20 && c < 0x7f) || c == '\t')) plain = false;
  if (plain) return std::string(s);
  static const char* hex = "0123456789ABCDEF";
  const std::string prefix = "=?utf-8?q?";
  // An encoded word may have 75 characters: less 10 for the prefix and 2 for the end, 63 are left.
  // An umlaut takes 6, such as =C3=A4, so ten of them fill 60 and the eleventh starts a new word.
  const size_t max_payload = 75 - prefix.size() - 2;
  std::vector<std::string> words;
  std::string cur;
  size_t i = 0;
  while (i < s.size()) {
    // One whole UTF-8 character (a lead byte and its continuation bytes).
    size_t j = i + 1;
    while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80 && j - i < 4) ++j;
    std::string enc;
    for (size_t k = i; k < j; ++k) {
      unsigned char c = static_cast<unsigned char>(s[k]);
      // In this encoding an underscore stands for a space, so a real underscore has to be escaped,
      // as do the = and ? that frame the word.
      if (c == ' ')
        enc += '_';
      else if (c > 0x20 && c < 0x7f && c != '=' && c != '?' && c != '_')
        enc += static_cast<char>(c);
      else {
        enc += '=';
        enc += hex[c >> 4];
        enc += hex[c & 15];
      }
    }
    // Split between whole characters, because each word is decoded for itself and half a character
    // would come out broken.
    if (!cur.empty() && cur.size() + enc.size() > max_payload) {
      words.push_back(cur);
      cur.clear();
    }
    cur += enc;
    i = j;
  }
  if (!cur.empty()) words.push_back(cur);
  std::string out;
  for (size_t w = 0; w < words.size(); ++w) {
    if (w) out += ' ';
    out += prefix + words[w] + "?=";
  }
  return out;
}

std::string WrapBase64(std::string_view data) {
  if (data.empty()) return {};
  std::string b = secret::Base64Encode(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  std::string out;
  // Room for two bytes of line end per full line of 76 and for the last one: 100 bytes encode to
  // 136 characters in two lines, 140 with their ends.
  out.reserve(b.size() + b.size() / 76 * 2 + 2);
  for (size_t i = 0; i < b.size(); i += 76) {
    out.append(b, i, 76);
    out += "\r\n";
  }
  return out;
}

std::string FormatMailDate(clock::TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // tm_gmtoff is in seconds. The sign is taken off before hours and minutes are split, or both
  // could come out negative: -12600 becomes 210 minutes with a minus, printed as -0330.
  long off = tm.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}", days[tm.tm_wday],
                     tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, sign, off / 60, off % 60);
}

// Builds the id from 32 random hex digits and the sender's domain. Angle brackets and spaces
// around the domain, left over from the form with a display name, are removed, as the id has
// brackets of its own.
Result<std::string> MessageID(std::string_view from) {
  std::string domain;
  if (auto at = from.rfind('@'); at != std::string_view::npos) {
    std::string_view d = from.substr(at + 1);
    while (!d.empty() && (d.front() == '<' || d.front() == '>' || d.front() == ' '))
      d.remove_prefix(1);
    while (!d.empty() && (d.back() == '<' || d.back() == '>' || d.back() == ' '))
      d.remove_suffix(1);
    domain = std::string(d);
  }
  if (domain.empty()) domain = "dodive.invalid";
  auto h = RandomHex(16);
  if (!h) return std::unexpected(h.error());
  return fmt::format("<{}@{}>", *h, domain);
}

// Sender and recipients go into the headers as given, so the caller must have refused line breaks
// in them, as SendMail does. With inline parts the result nests: an outer related group holds the
// alternative group first and then the parts, which HTML can refer to by content id. Without them
// the alternative group is the whole body.
Result<std::string> BuildMessage(std::string_view from, const std::vector<std::string>& to,
                                 clock::TimePoint date, const Mail& mail) {
  auto alt = RandomBoundary();
  if (!alt) return std::unexpected(alt.error());
  std::string out;
  out += fmt::format("From: {}\r\n", from);
  out += fmt::format("To: {}\r\n", textfmt::Join(to, ", "));
  out += fmt::format("Subject: {}\r\n", EncodeHeaderWord(mail.Subject));
  out += fmt::format("Date: {}\r\n", FormatMailDate(date));
  // Left out when no random digits are to be had; the mail can do without an id, but not without a
  // boundary.
  if (auto id = MessageID(from)) out += fmt::format("Message-ID: {}\r\n", *id);
  out += "MIME-Version: 1.0\r\n";
  if (mail.Inline.empty()) {
    out += fmt::format("Content-Type: multipart/alternative; boundary=\"{}\"\r\n\r\n", *alt);
    WriteAlternative(out, *alt, mail);
    return out;
  }
  auto rel = RandomBoundary();
  if (!rel) return std::unexpected(rel.error());
  out += fmt::format(
      "Content-Type: multipart/related; type=\"multipart/alternative\"; boundary=\"{}\"\r\n\r\n",
      *rel);
  out += fmt::format("--{}\r\nContent-Type: multipart/alternative; boundary=\"{}\"\r\n\r\n", *rel,
                     *alt);
  WriteAlternative(out, *alt, mail);
  for (const auto& p : mail.Inline) {
    out += fmt::format(
        "--{}\r\nContent-Type: {}\r\nContent-ID: <{}>\r\nContent-Disposition: inline; "
        "filename=\"{}\"\r\nContent-Transfer-Encoding: base64\r\n\r\n",
        *rel, p.MIME, p.CID, p.CID);
    out += WrapBase64(p.Data);
  }
  out += fmt::format("--{}--\r\n", *rel);
  return out;
}

// ---- delivery ----

Status EmailSink::SendMail(const Mail& mail, Deadline deadline) const {
  std::vector<std::string> to;
  for (const auto& r : mail.To) {
    std::string t = textfmt::Trimmed(r);
    if (!t.empty()) to.push_back(t);
  }
  if (cfg_.Host.empty() || cfg_.From.empty())
    return Err("SMTP unvollständig (Host und Absender erforderlich)");
  if (to.empty()) return Err("kein Empfänger angegeben");
  // Refused before anything is built or sent: a line break would add a command or header.
  for (const auto& r : to)
    if (HasLineBreak(r)) return Err("Empfänger: Zeilenumbruch oder Steuerzeichen nicht erlaubt");
  if (HasLineBreak(cfg_.From))
    return Err("Absender: Zeilenumbruch oder Steuerzeichen nicht erlaubt");
  auto msg = BuildMessage(cfg_.From, to, clock::Now(), mail);
  if (!msg) return std::unexpected(msg.error());
  return deliverAsync("smtp-mail", to, std::move(*msg), deadline);
}

// Runs the delivery on a task of its own so that the caller gets an answer by the deadline even if
// the transfer hangs. The task holds its own copy of the sink and shares the promise and the
// progress, because it may go on after this function has returned.
Status EmailSink::deliverAsync(const char* task, const std::vector<std::string>& recipients,
                               std::string message, Deadline deadline) const {
  auto prom = std::make_shared<std::promise<Status>>();
  auto progress = std::make_shared<DeliveryProgress>();
  auto fut = prom->get_future();
  // Nothing was sent when no thread could be made for the delivery.
  DODIVE_TRY(safe::Spawn(task, [prom, progress, self = *this, recipients,
                                message = std::move(message), deadline] {
    // Preset, so that a run that ends without assigning a result reports an error.
    Status st = Err("Zustellung abgebrochen");
    safe::Run("smtp", [&] { st = self.deliver(recipients, message, deadline, progress.get()); });
    prom->set_value(std::move(st));
  }));
  if (fut.wait_until(deadline) != std::future_status::ready) {
    // The task runs out under the same limit; what it reached so far decides the verdict.
    if (progress->Uncertain()) return std::unexpected(Uncertain("Zeitlimit überschritten"));
    return Err("Zeitlimit überschritten");
  }
  return fut.get();
}

Status EmailSink::deliver(const std::vector<std::string>& recipients, const std::string& message,
                          Deadline deadline, DeliveryProgress* progress) const {
  EnsureCurlGlobal();
  DeliveryProgress own;
  if (!progress) progress = &own;
  DODIVE_TRY(CheckEmailConfig(cfg_));
  for (const auto& r : recipients)
    if (HasLineBreak(r)) return Err("Empfänger: Zeilenumbruch oder Steuerzeichen nicht erlaubt");
  int64_t port = cfg_.Port == 0 ? 587 : cfg_.Port;
  if (port < 1 || port > 65535) return Err("Port muss zwischen 1 und 65535 liegen");
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Besides saving the attempt, this keeps 0 away from the timeouts below, which libcurl would
  // read as no limit.
  if (left.count() <= 0) return Err("Zeitlimit überschritten");

  std::string host = textfmt::Trimmed(cfg_.Host);
  std::string dial = textfmt::Trimmed(cfg_.Address);
  bool tls = cfg_.UseTLS || cfg_.UseSTARTTLS;
  // AUTH PLAIN without TLS only towards this machine: the target is resolved here and the
  // connection pinned to that loopback address.
  if (!tls && !cfg_.Username.empty()) {
    auto lo = ResolveLoopbackOnly(dial.empty() ? host : dial);
    if (!lo) return std::unexpected(lo.error());
    dial = *lo;
  }

  std::unique_ptr<CURL, CurlFree> c(curl_easy_init());
  if (!c) return Err("SMTP: libcurl nicht verfügbar");
  CURLU* u = curl_url();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> uguard(u, curl_url_cleanup);
  curl_url_set(u, CURLUPART_SCHEME, cfg_.UseTLS ? "smtps" : "smtp", 0);
  if (curl_url_set(u, CURLUPART_HOST, Bracket(host).c_str(), 0) != CURLUE_OK)
    return Errf("SMTP: ungültiger Servername {}", textfmt::Quote(host));
  curl_url_set(u, CURLUPART_PORT, std::to_string(port).c_str(), 0);
  // The path names the EHLO domain.
  curl_url_set(u, CURLUPART_PATH, "/localhost", 0);
  curl_easy_setopt(c.get(), CURLOPT_CURLU, u);
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // An empty proxy overrides proxy variables in the environment, so the connection goes straight
  // to the server.
  curl_easy_setopt(c.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(c.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  // At most 15 seconds for connecting, less when less is left: with 4000 ms to the deadline, both
  // limits are 4000.
  curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min<int64_t>(15000, left.count())));
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  // ALL makes the transfer fail when the server offers no STARTTLS, instead of going on in plain
  // text; CURLE_USE_SSL_FAILED below reports that case.
  curl_easy_setopt(c.get(), CURLOPT_USE_SSL, tls ? CURLUSESSL_ALL : CURLUSESSL_NONE);
  curl_easy_setopt(c.get(), CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(c.get(), CURLOPT_CAINFO, paths::Get().ca_bundle.c_str());
  curl_easy_setopt(c.get(), CURLOPT_CAPATH, nullptr);

  std::unique_ptr<curl_slist, SlistFree> connect_to;
  if (!dial.empty()) {
    // Empty host and port fields match whatever the URL names: the address relay with port 25
    // gives ::relay:25. Just the connection is redirected; the certificate is still checked
    // against the server name in the URL.
    std::string entry = "::" + Bracket(dial) + ":" + std::to_string(port);
    connect_to.reset(curl_slist_append(nullptr, entry.c_str()));
    curl_easy_setopt(c.get(), CURLOPT_CONNECT_TO, connect_to.get());
  }
  if (!cfg_.Username.empty()) {
    curl_easy_setopt(c.get(), CURLOPT_USERNAME, cfg_.Username.c_str());
    curl_easy_setopt(c.get(), CURLOPT_PASSWORD, cfg_.Password.c_str());
    curl_easy_setopt(c.get(), CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  }
  std::string mail_from = "<" + EnvelopeAddress(cfg_.From) + ">";
  curl_easy_setopt(c.get(), CURLOPT_MAIL_FROM, mail_from.c_str());
  std::unique_ptr<curl_slist, SlistFree> rcpt;
  for (const auto& r : recipients) {
    std::string a = "<" + EnvelopeAddress(r) + ">";
    // curl_slist_append returns the head of the list, so the pointer is given up and taken back
    // for each recipient.
    rcpt.reset(curl_slist_append(rcpt.release(), a.c_str()));
  }
  curl_easy_setopt(c.get(), CURLOPT_MAIL_RCPT, rcpt.get());
  Upload up{&message};
  curl_easy_setopt(c.get(), CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c.get(), CURLOPT_READFUNCTION, &ReadMessage);
  curl_easy_setopt(c.get(), CURLOPT_READDATA, &up);
  curl_easy_setopt(c.get(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  Conversation conv{{}, 0, StuffedSize(message), progress};
  const std::string& reply = conv.reply;
  // libcurl calls the debug function just in verbose mode; with the function set, it prints
  // nothing itself.
  curl_easy_setopt(c.get(), CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(c.get(), CURLOPT_DEBUGFUNCTION, &Watch);
  curl_easy_setopt(c.get(), CURLOPT_DEBUGDATA, &conv);
  char errbuf[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, errbuf);

  const netsec::GuardedTransfer t = netsec::PerformGuarded(c.get());
  const auto rc = static_cast<CURLcode>(t.code);
  if (rc == CURLE_OK) return {};
  if (rc == CURLE_USE_SSL_FAILED) return Err("Server bietet kein STARTTLS an");
  std::string what = netsec::TransferFailed(c.get(), t);
  // A step the server answered with a refusal: the library names it ("RCPT failed: 550").
  std::string_view e = errbuf;
  // The reply code starts 9 characters on, right after the searched text: a leading 4 means a
  // temporary refusal, a 5 a lasting one. Other errors keep the wording of TransferFailed.
  if (auto at = e.find(" failed: ");
      at != std::string_view::npos && at + 9 < e.size() && (e[at + 9] == '4' || e[at + 9] == '5'))
    what = fmt::format("vom Server abgelehnt ({})", e);
  // The message went out whole and nothing answered it: the server may hold it.
  if (progress->Uncertain()) return std::unexpected(Uncertain(what));
  if (rc == CURLE_COULDNT_CONNECT) return Errf("SMTP-Server {}: {}", cfg_.dialAddr(port), what);
  if (rc == CURLE_OPERATION_TIMEDOUT) return Errf("SMTP: Zeitlimit überschritten ({})", what);
  if (!reply.empty() && (reply[0] == '4' || reply[0] == '5'))
    return Errf("SMTP: {} (Server: {})", what, reply);
  return Errf("SMTP: {}", what);
}

}  // namespace dodive::alert
