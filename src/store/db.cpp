/*
 * Runs each statement on the connection of this thread's open unit of work, or on one borrowed
 * from the pool when there is none. Units are found through a thread-local list keyed by handle,
 * and a Begin or Unit inside one becomes a savepoint on the same connection. A borrow that meets a
 * closed pool waits for a running restore and then tries the new pool.
 */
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
// Only counts up, so nested savepoints of a thread get distinct names: unit_1, unit_2 and so on.
thread_local uint64_t t_savepoints = 0;

store::Conn* Scoped(const DB* db) {
  for (auto it = t_scopes.rbegin(); it != t_scopes.rend(); ++it) {
    if (it->db == db) return it->conn;
  }
  return nullptr;
}

template <class A, class F>
auto WithConn(const DB* db, A&& acquire, F&& f) -> decltype(f(std::declval<store::Conn&>())) {
  if (auto* c = Scoped(db)) return f(*c);
  auto c = acquire();
  if (!c) return std::unexpected(c.error());
  return f(**c);
}

Result<Tx> Savepoint(store::Conn& c) {
  std::string name = "unit_" + std::to_string(++t_savepoints);
  if (auto r = c.Exec("SAVEPOINT " + name); !r) return std::unexpected(r.error());
  return Tx(c, std::move(name));
}

}  // namespace

void DB::BeginSwap() {
  std::lock_guard l(swap_mu_);
  swapping_ = true;
  swapper_ = std::this_thread::get_id();
}

void DB::EndSwap() {
  {
    std::lock_guard l(swap_mu_);
    swapping_ = false;
    swapper_ = {};
  }
  swap_cv_.notify_all();
}

// Comparing the pools after the wait also catches a swap that ended between the failed borrow and
// this call. The restoring thread gets false at once, since waiting for its own EndSwap would
// block it.
Result<bool> DB::waitForSwap(const std::shared_ptr<Pool>& pool) {
  std::unique_lock l(swap_mu_);
  if (swapping_ && swapper_ == std::this_thread::get_id()) return false;
  bool done = swap_cv_.wait_for(l, kSwapWait, [&] { return !swapping_; });
  if (!done) {
    return Err("Die Datenbank wird gerade wiederhergestellt; bitte gleich noch einmal versuchen",
               kErrBusy);
  }
  return Conn() != pool;
}

Result<PooledConn> DB::acquire() {
  for (;;) {
    auto pool = Conn();
    auto c = pool->Acquire();
    if (c || !c.error().Is(kErrClosed)) return c;
    auto again = waitForSwap(pool);
    if (!again) return std::unexpected(again.error());
    if (!*again) return c;
  }
}

// Searches by handle and connection, not just the last entry. next(it).base() is the forward
// iterator to the element `it` refers to, which erase needs.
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
  return WithConn(
      this, [this] { return acquire(); }, [&](store::Conn& c) { return c.Query(sql, args); });
}
Result<std::optional<Row>> DB::QueryRow(std::string_view sql, const Args& args) {
  return WithConn(
      this, [this] { return acquire(); }, [&](store::Conn& c) { return c.QueryRow(sql, args); });
}
Result<ExecResult> DB::Exec(std::string_view sql, const Args& args) {
  return WithConn(
      this, [this] { return acquire(); }, [&](store::Conn& c) { return c.Exec(sql, args); });
}
Status DB::ForEach(std::string_view sql, const Args& args,
                   const std::function<bool(const Row&)>& fn) {
  return WithConn(
      this, [this] { return acquire(); }, [&](store::Conn& c) { return c.ForEach(sql, args, fn); });
}
Result<Tx> DB::Begin(bool write) {
  if (auto* c = Scoped(this)) return Savepoint(*c);
  auto c = acquire();
  if (!c) return std::unexpected(c.error());
  auto r = (*c)->Exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!r) return std::unexpected(r.error());
  return Tx(std::move(*c));
}
// The scope is registered only after BEGIN succeeded, and only by the outermost unit; a nested one
// returns a savepoint without an entry of its own.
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
