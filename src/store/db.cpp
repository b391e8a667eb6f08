#include "store/db.h"

namespace dodive::store {

DB::~DB() = default;

namespace {
template <class F>
auto WithConn(const std::shared_ptr<Pool>& pool, F&& f) -> decltype(f(std::declval<Conn&>())) {
  auto c = pool->Acquire();
  if (!c) return std::unexpected(c.error());
  return f(**c);
}
}  // namespace

Result<Rows> DB::Query(std::string_view sql, const Args& args) {
  return WithConn(Conn(), [&](store::Conn& c) { return c.Query(sql, args); });
}
Result<std::optional<Row>> DB::QueryRow(std::string_view sql, const Args& args) {
  return WithConn(Conn(), [&](store::Conn& c) { return c.QueryRow(sql, args); });
}
Result<ExecResult> DB::Exec(std::string_view sql, const Args& args) {
  return WithConn(Conn(), [&](store::Conn& c) { return c.Exec(sql, args); });
}
Status DB::ForEach(std::string_view sql, const Args& args,
                   const std::function<bool(const Row&)>& fn) {
  return WithConn(Conn(), [&](store::Conn& c) { return c.ForEach(sql, args, fn); });
}
Result<Tx> DB::Begin(bool write) {
  auto c = Conn()->Acquire();
  if (!c) return std::unexpected(c.error());
  auto r = (*c)->Exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!r) return std::unexpected(r.error());
  return Tx(std::move(*c));
}
Status DB::Ping() {
  auto r = QueryRow("SELECT 1");
  if (!r) return std::unexpected(r.error());
  return {};
}
void DB::Close() {
  Conn()->Close();
}

bool isDuplicateColumn(const Error& e) {
  return e.message.find("duplicate column") != std::string::npos ||
         e.message.find("already exists") != std::string::npos;
}

}  // namespace dodive::store
