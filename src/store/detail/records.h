// Helpers shared by the record operations of the store (not part of its public interface).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "clock/clock.h"
#include "store/db.h"
#include "store/sql.h"
#include "textfmt/textfmt.h"

namespace dodive::store::detail {

// The plain UTC form of a bound ("2006-01-02 15:04:05"), which compares as text with both
// stored forms to the second.
inline std::string Plain(clock::TimePoint t) {
  return textfmt::FormatPlainUTC(t);
}
// The plain UTC form of now minus `age`: the cut-off of the prunes.
inline std::string CutOff(clock::Duration age) {
  return Plain(clock::Now() - age);
}
inline std::string PlainNow() {
  return Plain(clock::Now());
}

// A NOT NULL time column; an unreadable value reads as the zero time.
inline clock::TimePoint TimeAt(const Row& r, int i) {
  return r.Time(i).value_or(clock::TimePoint{});
}

// Text for a LIKE pattern with ESCAPE '\': the user's text matches only itself.
std::string EscapeLike(std::string_view s);

// A count outside [lo, hi] becomes `def`.
inline int ClampLimit(int n, int lo, int hi, int def) {
  return (n < lo || n > hi) ? def : n;
}

// Runs a query and turns every row into a record.
template <class T, class F>
Result<std::vector<T>> QueryList(DB& db, std::string_view sql, const Args& args, F&& scan) {
  auto rows = db.Query(sql, args);
  if (!rows) return std::unexpected(rows.error());
  std::vector<T> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(scan(r));
  return out;
}

// The same, turning each row into a record as it is read (no copy of the rows first). The scan
// runs while the query holds its connection: it must not use the store.
template <class T, class F>
Result<std::vector<T>> ReadList(DB& db, std::string_view sql, const Args& args, F&& scan) {
  std::vector<T> out;
  auto st = db.ForEach(sql, args, [&](const Row& r) {
    out.push_back(scan(r));
    return true;
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

template <class T, class F>
Result<std::optional<T>> QueryOne(DB& db, std::string_view sql, const Args& args, F&& scan) {
  auto row = db.QueryRow(sql, args);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<T>();
  return std::optional<T>(scan(**row));
}

inline Status ExecStatus(Result<ExecResult> r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// A write aimed at one row by its key: it must have changed exactly that row. Zero rows means
// the row is not there (the text names it, kind not_found), which the caller shows; a write
// that answers success has changed the row.
inline Status OneRow(const Result<ExecResult>& r, std::string missing) {
  if (!r) return std::unexpected(r.error());
  if (r->rows_affected != 1) return Err(std::move(missing), kErrNotFound);
  return {};
}

// JSON time (RFC 3339, UTC) and optional time (null when absent).
inline nlohmann::json JsonTime(clock::TimePoint t) {
  return textfmt::FormatRFC3339(t);
}
inline nlohmann::json JsonTime(const std::optional<clock::TimePoint>& t) {
  return t ? nlohmann::json(textfmt::FormatRFC3339(*t)) : nlohmann::json(nullptr);
}

// The secret box of the store: seal before writing, open after reading. Without a box the
// text passes unchanged. Opening failures log "WARN: secret: ..." and give the empty text.
Result<std::string> SealText(DB& db, std::string_view plain);
std::string OpenText(DB& db, std::string_view stored);
bool IsSealedText(std::string_view stored);

}  // namespace dodive::store::detail
