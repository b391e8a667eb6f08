#include <algorithm>
#include <cctype>
#include <charconv>

#include "store/detail/records.h"

namespace dodive::store::detail {

std::string EscapeLike(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

Result<std::map<std::string, std::string>> ReadSettings(DB& db,
                                                        const std::vector<std::string>& keys) {
  std::map<std::string, std::string> out;
  if (keys.empty()) return out;
  std::string sql = "SELECT key, value FROM settings WHERE key IN (";
  Args args;
  for (size_t i = 0; i < keys.size(); ++i) {
    sql += i ? ",?" : "?";
    args.emplace_back(keys[i]);
  }
  sql += ")";
  auto rows = db.Query(sql, args);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& r : *rows) out[r.Text(0)] = r.Text(1);
  return out;
}

Status WriteSettings(DB& db, const std::map<std::string, std::string>& kv) {
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  for (const auto& [k, v] : kv) {
    auto r = tx->Exec(
        "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, CURRENT_TIMESTAMP) "
        "ON CONFLICT(key) DO UPDATE SET value=excluded.value, updated_at=CURRENT_TIMESTAMP",
        {k, v});
    if (!r) return std::unexpected(r.error());
  }
  return tx->Commit();
}

bool LenientBool(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return false;
  const std::string& v = it->second;
  if (v == "1") return true;
  if (v.size() != 4) return false;
  std::string low(v);
  std::transform(low.begin(), low.end(), low.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return low == "true";
}

int64_t TrimmedInt(const std::map<std::string, std::string>& m, const std::string& key, int64_t def,
                   bool (*ok)(int64_t)) {
  auto it = m.find(key);
  if (it == m.end()) return def;
  std::string_view v = it->second;
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  if (v.empty()) return def;
  if (v.front() == '+') {  // a leading sign is part of a decimal integer
    v.remove_prefix(1);
    if (v.empty() || v.front() == '-') return def;
  }
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return def;
  return ok(n) ? n : def;
}

}  // namespace dodive::store::detail
