#include "store/db.h"

#include <iterator>
#include <vector>

namespace dodive::store {

DB::~DB() = default;

namespace {

// The units of work open on this thread, innermost last.
struct Scope {
  const DB* db;
  store::Conn* conn;
};
thread_local std::vector<Scope> t_scopes;
thread_local uint64_t t_savepoints = 0;

store::Conn* Scoped(const DB* db) {
  for (auto it = t_scopes.rbegin(); it != t_scopes.rend(); ++it) {
    if (it->db == db) return it->conn;
  }
  return nullptr;
}

template <class F>
auto WithConn(const DB* db, const std::shared_ptr<Pool>& pool, F&& f)
    -> decltype(f(std::declval<store::Conn&>())) {
  if (auto* c = Scoped(db)) return f(*c);
  auto c = pool->Acquire();
  if (!c) return std::unexpected(c.error());
  return f(**c);
}

Result<Tx> Savepoint(store::Conn& c) {
  std::string name = "unit_" + std::to_string(++t_savepoints);
  if (auto r = c.Exec("SAVEPOINT " + name); !r) return std::unexpected(r.error());
  return Tx(c, std::move(name));
}

}  // namespace

void Tx::leaveScope() {
  if (!scope_owner_) return;
  for (auto it = t_scopes.rbegin(); it != t_scopes.rend(); ++it) {
    if (it->db == scope_owner_ && it->conn == conn_) {
      t_scopes.erase(std::next(it).base());
      break;
    }
  }
  scope_owner_ = nullptr;
}

Result<Rows> DB::Query(std::string_view sql, const Args& args) {
  return WithConn(this, Conn(), [&](store::Conn& c) { return c.Query(sql, args); });
}
Result<std::optional<Row>> DB::QueryRow(std::string_view sql, const Args& args) {
  return WithConn(this, Conn(), [&](store::Conn& c) { return c.QueryRow(sql, args); });
}
Result<ExecResult> DB::Exec(std::string_view sql, const Args& args) {
  return WithConn(this, Conn(), [&](store::Conn& c) { return c.Exec(sql, args); });
}
Status DB::ForEach(std::string_view sql, const Args& args,
                   const std::function<bool(const Row&)>& fn) {
  return WithConn(this, Conn(), [&](store::Conn& c) { return c.ForEach(sql, args, fn); });
}
Result<Tx> DB::Begin(bool write) {
  if (auto* c = Scoped(this)) return Savepoint(*c);
  auto c = Conn()->Acquire();
  if (!c) return std::unexpected(c.error());
  auto r = (*c)->Exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!r) return std::unexpected(r.error());
  return Tx(std::move(*c));
}
Result<Tx> DB::Unit() {
  if (auto* c = Scoped(this)) return Savepoint(*c);
  auto tx = Begin(true);
  if (!tx) return tx;
  t_scopes.push_back(Scope{this, &tx->conn()});
  tx->scope_owner_ = this;
  return tx;
}
Status DB::Ping() {
  auto r = QueryRow("SELECT 1");
  if (!r) return std::unexpected(r.error());
  return {};
}
void DB::Close(std::chrono::milliseconds drain) {
  Conn()->Close(drain);
}

bool isDuplicateColumn(const Error& e) {
  return e.message.find("duplicate column") != std::string::npos ||
         e.message.find("already exists") != std::string::npos;
}

}  // namespace dodive::store
