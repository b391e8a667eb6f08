#include "store/mail_profiles.h"

#include <locale.h>
#include <wctype.h>

#include <nlohmann/json.hpp>
#include "store/device_certs.h"
#include "store/device_records_internal.h"
#include "store/settings.h"
#include "textfmt/textfmt.h"

namespace dodive::store {

namespace {

constexpr const char* kColumns =
    "id, person_id, name, COALESCE(proxy_host_id, 0), mail, eas_user, eas_domain, eas_upn, "
    "ews_path, source, "
    "created_at, updated_at";

MailProfile FromRow(const Row& r) {
  MailProfile m;
  m.ID = r.Int(0);
  m.PersonID = r.Int(1);
  m.Name = r.Text(2);
  m.ProxyHostID = r.Int(3);
  m.Mail = r.Text(4);
  m.EASUser = r.Text(5);
  m.EASDomain = r.Text(6);
  m.EASUPN = r.Text(7);
  m.EWSPath = r.Text(8);
  m.Source = r.Text(9);
  m.CreatedAt = r.Time(10).value_or(clock::TimePoint{});
  m.UpdatedAt = r.Time(11).value_or(clock::TimePoint{});
  return m;
}

Status Normalise(MailProfile& m) {
  m.Name = textfmt::Trimmed(m.Name);
  m.Mail = textfmt::Trimmed(m.Mail);
  m.EASUser = textfmt::Trimmed(m.EASUser);
  m.EASDomain = textfmt::Trimmed(m.EASDomain);
  m.EASUPN = textfmt::Trimmed(m.EASUPN);
  m.EWSPath = textfmt::Trimmed(m.EWSPath);
  if (m.EWSPath.empty()) m.EWSPath = std::string(kDefaultEWSPath);
  if (m.Source.empty()) m.Source = "manual";
  if (m.Name.empty()) return Err("Das Profil braucht einen Namen");
  return Ok();
}

std::optional<int64_t> HostOrNull(int64_t id) {
  if (id > 0) return id;
  return std::nullopt;
}

bool HasPrefix(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}
bool HasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Decodes UTF-8; an invalid byte becomes U+FFFD and is skipped by one byte.
std::vector<char32_t> DecodeUTF8(std::string_view s) {
  std::vector<char32_t> out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = len > 0 && i + static_cast<size_t>(len) <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if ((cc >> 6) != 2) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<size_t>(len);
  }
  return out;
}

// Case-insensitive equality under Unicode simple case folding.
bool EqualFold(std::string_view a, std::string_view b) {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  auto fold = [](char32_t c) -> char32_t {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
    if (!loc) return c;
    auto w = static_cast<wint_t>(c);
    return static_cast<char32_t>(towlower_l(towupper_l(w, loc), loc));
  };
  auto da = DecodeUTF8(a), db = DecodeUTF8(b);
  if (da.size() != db.size()) return false;
  for (size_t i = 0; i < da.size(); ++i)
    if (fold(da[i]) != fold(db[i])) return false;
  return true;
}

}  // namespace

Status CreateMailProfile(DB& db, MailProfile& m) {
  DODIVE_TRY(Normalise(m));
  auto now = clock::Now();
  auto row = db.QueryRow(
      "INSERT INTO person_mail_profiles (person_id, name, proxy_host_id, mail, eas_user, "
      "eas_domain, eas_upn, "
      "ews_path, source, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "RETURNING id",
      {m.PersonID, m.Name, HostOrNull(m.ProxyHostID), m.Mail, m.EASUser, m.EASDomain, m.EASUPN,
       m.EWSPath, m.Source, now, now});
  if (!row) return std::unexpected(row.error());
  if (*row) m.ID = (*row)->Int(0);
  m.CreatedAt = m.UpdatedAt = now;
  return Ok();
}

Status UpdateMailProfile(DB& db, MailProfile& m) {
  DODIVE_TRY(Normalise(m));
  auto now = clock::Now();
  auto r = db.Exec(
      "UPDATE person_mail_profiles SET name = ?, proxy_host_id = ?, mail = ?, eas_user = ?, "
      "eas_domain = ?, "
      "eas_upn = ?, ews_path = ?, updated_at = ? WHERE id = ?",
      {m.Name, HostOrNull(m.ProxyHostID), m.Mail, m.EASUser, m.EASDomain, m.EASUPN, m.EWSPath, now,
       m.ID});
  if (!r) return std::unexpected(r.error());
  if (r->rows_affected != 1)
    return Err(fmt::format("Mail-Profil {} nicht gefunden", m.ID), kErrNotFound);
  m.UpdatedAt = now;
  return Ok();
}

Status DeleteMailProfile(DB& db, int64_t id) {
  return detail::OneRow(db.Exec("DELETE FROM person_mail_profiles WHERE id = ?", {id}),
                        fmt::format("Mail-Profil {} nicht gefunden", id));
}

Result<std::optional<MailProfile>> GetMailProfile(DB& db, int64_t id) {
  auto row =
      db.QueryRow(fmt::format("SELECT {} FROM person_mail_profiles WHERE id = ?", kColumns), {id});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<MailProfile>{};
  return std::optional<MailProfile>(FromRow(**row));
}

Result<std::vector<MailProfile>> ListPersonMailProfiles(DB& db, int64_t person_id) {
  auto rows = db.Query(fmt::format("SELECT {} FROM person_mail_profiles WHERE person_id = ? ORDER "
                                   "BY name COLLATE NOCASE, id",
                                   kColumns),
                       {person_id});
  if (!rows) return std::unexpected(rows.error());
  std::vector<MailProfile> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(FromRow(r));
  return out;
}

Status EnsureDirectoryMailProfile(DB& db, int64_t person_id, int64_t proxy_host_id,
                                  std::string_view name, std::string_view mail,
                                  std::string_view eas_user, std::string_view eas_domain) {
  if (person_id == 0 || proxy_host_id == 0) return Ok();
  auto row = db.QueryRow(fmt::format("SELECT {} FROM person_mail_profiles WHERE person_id = ? AND "
                                     "source = 'ldap' AND proxy_host_id = ? "
                                     "ORDER BY id LIMIT 1",
                                     kColumns),
                         {person_id, proxy_host_id});
  if (!row) return std::unexpected(row.error());
  if (!*row) {
    MailProfile m;
    m.PersonID = person_id;
    m.ProxyHostID = proxy_host_id;
    m.Name = std::string(name);
    m.Mail = std::string(mail);
    m.EASUser = std::string(eas_user);
    m.EASDomain = std::string(eas_domain);
    m.Source = "ldap";
    return CreateMailProfile(db, m);
  }
  auto cur = FromRow(**row);
  if (cur.Mail == mail && cur.EASUser == eas_user && cur.EASDomain == eas_domain) return Ok();
  auto r = db.Exec(
      "UPDATE person_mail_profiles SET mail = ?, eas_user = ?, eas_domain = ?, updated_at = ? "
      "WHERE id = ?",
      {mail, eas_user, eas_domain, clock::Now(), cur.ID});
  return detail::OneRow(r, fmt::format("Mail-Profil {} nicht gefunden", cur.ID));
}

Result<std::optional<ProxyHost>> FindProxyHostByMailDomain(DB& db, std::string_view mail) {
  auto at = mail.rfind('@');
  if (at == std::string_view::npos) return std::optional<ProxyHost>{};
  auto domain = textfmt::AsciiLower(textfmt::Trimmed(mail.substr(at + 1)));
  if (domain.empty()) return std::optional<ProxyHost>{};
  auto hosts = ListProxyHosts(db);
  if (!hosts) return std::unexpected(hosts.error());
  std::vector<const ProxyHost*> candidates;
  for (const auto& h : *hosts) {
    if (!h.DeviceCertAccess) continue;
    for (const auto& n : h.Hostnames) {
      auto name = textfmt::AsciiLower(textfmt::Trimmed(n));
      if (name == domain || HasSuffix(name, "." + domain)) {
        candidates.push_back(&h);
        break;
      }
    }
  }
  if (candidates.empty()) return std::optional<ProxyHost>{};
  for (const auto* h : candidates)
    for (const auto& n : h->Hostnames) {
      auto name = textfmt::AsciiLower(textfmt::Trimmed(n));
      if (HasPrefix(name, "mail.") || HasPrefix(name, "owa.") || HasPrefix(name, "exchange.") ||
          HasPrefix(name, "autodiscover."))
        return std::optional<ProxyHost>(*h);
    }
  return std::optional<ProxyHost>(*candidates.front());
}

Result<std::optional<ProxyHost>> FindProxyHostByHostname(DB& db, std::string_view hostname) {
  auto want = textfmt::Trimmed(hostname);
  if (want.empty()) return std::optional<ProxyHost>{};
  auto hosts = ListProxyHosts(db);
  if (!hosts) return std::unexpected(hosts.error());
  for (const auto& h : *hosts)
    for (const auto& n : h.Hostnames)
      if (EqualFold(textfmt::Trimmed(n), want)) return std::optional<ProxyHost>(h);
  return std::optional<ProxyHost>{};
}

void to_json(nlohmann::json& j, const MailProfile& m) {
  using internal::JsonTime;
  j = nlohmann::json{{"id", m.ID},
                     {"person_id", m.PersonID},
                     {"name", m.Name},
                     {"proxy_host_id", m.ProxyHostID},
                     {"mail", m.Mail},
                     {"eas_user", m.EASUser},
                     {"eas_domain", m.EASDomain},
                     {"eas_upn", m.EASUPN},
                     {"ews_path", m.EWSPath},
                     {"source", m.Source},
                     {"created_at", JsonTime(m.CreatedAt)},
                     {"updated_at", JsonTime(m.UpdatedAt)}};
}

}  // namespace dodive::store
