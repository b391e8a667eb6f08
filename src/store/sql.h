// A small layer over the SQLite C API: values, rows, a bounded connection pool, statements
// and transactions pinned to one connection. Every record operation of the store is written
// on top of it; nothing outside the store includes sqlite3.h.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/error.h"
#include "clock/clock.h"

struct sqlite3;
struct sqlite3_stmt;

namespace dodive::store {

using Blob = std::vector<uint8_t>;

// A bound argument. Time points are written in the value form (UTC), booleans as 0/1,
// empty optionals as NULL.
class Arg {
 public:
  using V = std::variant<std::nullptr_t, int64_t, double, std::string, Blob>;
  Arg(std::nullptr_t) : v_(nullptr) {}
  Arg(bool b) : v_(int64_t{b ? 1 : 0}) {}
  Arg(int i) : v_(int64_t{i}) {}
  Arg(unsigned i) : v_(int64_t{i}) {}
  Arg(long i) : v_(int64_t{i}) {}
  Arg(long long i) : v_(int64_t{i}) {}
  Arg(unsigned long i) : v_(static_cast<int64_t>(i)) {}
  Arg(double d) : v_(d) {}
  Arg(const char* s) : v_(std::string(s)) {}
  Arg(std::string s) : v_(std::move(s)) {}
  Arg(std::string_view s) : v_(std::string(s)) {}
  Arg(Blob b) : v_(std::move(b)) {}
  Arg(clock::TimePoint t);
  template <class T>
  Arg(const std::optional<T>& o) : v_(nullptr) {
    if (o) v_ = Arg(*o).v_;
  }
  const V& value() const { return v_; }

 private:
  V v_;
};
using Args = std::vector<Arg>;

// One result row, materialised. Column access by index or by name; NULL reads as 0, "" or
// an empty blob unless asked with IsNull / Opt*.
// A row handed to a ForEach callback reads its columns straight from the statement (no copy of
// the whole row first); it is valid only during the call, and a copy of it (or Names / Values)
// reads every column into the copy.
class Row {
 public:
  using Value = std::variant<std::nullptr_t, int64_t, double, std::string, Blob>;
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> vals)
      : names_(std::move(names)), vals_(std::move(vals)) {}
  explicit Row(sqlite3_stmt* live) : live_(live) {}
  Row(const Row& o);
  Row(Row&& o) noexcept;
  Row& operator=(const Row& o);
  Row& operator=(Row&& o) noexcept;
  // The row as read (a live row's columns read now), sharing `names` with the other rows of
  // one result: set on the first call.
  Row Materialized(std::shared_ptr<const std::vector<std::string>>& names) const;

  size_t size() const;
  int Index(std::string_view name) const;  // -1 when absent
  // The column names and the values as read, for code that copies whole rows.
  const std::vector<std::string>& Names() const {
    materialize();
    return *names_;
  }
  const std::vector<Value>& Values() const {
    materialize();
    return vals_;
  }
  bool IsNull(int i) const;
  int64_t Int(int i) const;
  double Real(int i) const;
  bool Bool(int i) const { return Int(i) != 0; }
  std::string Text(int i) const;
  Blob Bytes(int i) const;
  // Parses either stored time form; nullopt for NULL, "" or unreadable text.
  std::optional<clock::TimePoint> Time(int i) const;
  std::optional<int64_t> OptInt(int i) const;
  std::optional<std::string> OptText(int i) const;

  bool IsNull(std::string_view c) const { return IsNull(Index(c)); }
  int64_t Int(std::string_view c) const { return Int(Index(c)); }
  double Real(std::string_view c) const { return Real(Index(c)); }
  bool Bool(std::string_view c) const { return Bool(Index(c)); }
  std::string Text(std::string_view c) const { return Text(Index(c)); }
  Blob Bytes(std::string_view c) const { return Bytes(Index(c)); }
  std::optional<clock::TimePoint> Time(std::string_view c) const { return Time(Index(c)); }
  std::optional<int64_t> OptInt(std::string_view c) const { return OptInt(Index(c)); }
  std::optional<std::string> OptText(std::string_view c) const { return OptText(Index(c)); }

 private:
  const Value* At(int i) const;
  // A live row's column i, read now; nullopt when out of range.
  std::optional<Value> fetch(int i) const;
  void materialize() const;
  mutable std::shared_ptr<const std::vector<std::string>> names_;
  mutable std::vector<Value> vals_;
  mutable sqlite3_stmt* live_ = nullptr;
};
using Rows = std::vector<Row>;

struct ExecResult {
  int64_t last_insert_id = 0;
  int64_t rows_affected = 0;
};

// Error kinds that callers test with Error::Is.
inline constexpr const char* kErrClosed = "closed";          // "sql: database is closed"
inline constexpr const char* kErrConstraint = "constraint";  // UNIQUE, FOREIGN KEY, CHECK ...
inline constexpr const char* kErrBusy = "busy";
inline constexpr const char* kErrCorrupt = "corrupt";  // SQLITE_CORRUPT / SQLITE_NOTADB
// A write aimed at one row by its key found no such row ("Gerät 7 nicht gefunden").
inline constexpr const char* kErrNotFound = "not_found";

// One open SQLite connection.
class Conn {
 public:
  Conn(sqlite3* db) : db_(db) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Result<Rows> Query(std::string_view sql, const Args& args = {});
  Result<std::optional<Row>> QueryRow(std::string_view sql, const Args& args = {});
  Result<ExecResult> Exec(std::string_view sql, const Args& args = {});
  // Runs every statement of a script in turn (split with SQLite's own tail pointer).
  Status ExecScript(std::string_view sql);
  // Streams rows to fn without materialising them all; fn returns false to stop.
  Status ForEach(std::string_view sql, const Args& args, const std::function<bool(const Row&)>& fn);
  sqlite3* raw() const { return db_; }
  std::chrono::steady_clock::time_point idle_since;
  // The checkpoint of the write-ahead log once it holds `checkpoint_pages` pages (0: none).
  // A pooled connection only marks it due in the commit and its pool runs it after the
  // connection comes back, on a thread of its own; any other runs it in the commit.
  int checkpoint_pages = 0;
  bool defer_checkpoint = false;
  bool checkpoint_due = false;

  // A prepared statement of this connection: taken from the statement cache when its text
  // was run before (and is not in use further up the stack), reset and given back when done.
  class Stmt {
   public:
    Stmt(Conn& c, sqlite3_stmt* s, std::string key);
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    ~Stmt();
    sqlite3_stmt* get() const { return s_; }

   private:
    Conn& c_;
    sqlite3_stmt* s_;
    std::string key_;  // empty: not cached, finalized when done
  };

 private:
  Result<std::unique_ptr<Stmt>> prepare(std::string_view sql);
  // ForEach with each row handed over to keep (Query moves the rows instead of copying them).
  Status forEach(std::string_view sql, const Args& args, const std::function<bool(Row&)>& fn);

  sqlite3* db_;
  // Prepared statements by their text, reused across calls (parsing a statement costs more
  // than running most of them). At most kCached; `busy` while a caller holds one.
  static constexpr size_t kCached = 128;
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
  };
  std::unordered_map<std::string, Cached> cache_;
};

// Opens a connection with the store's settings (busy timeout 5000 ms, WAL, synchronous
// NORMAL, foreign keys) on a plain path, or read-only and immutable for probes.
Result<std::unique_ptr<Conn>> OpenConn(const std::string& path, bool read_only_probe = false);

// The number of commits made through every connection of this process so far, counted
// right after each commit took effect, and once more whenever a handle is given another
// database (`DB::SwapPool`). A cache of stored rows reads it before reading the rows and
// keeps them only while it stays the same. Only meaningful while CommitsCounted(): false
// once a connection could not be put in WAL mode, where commits are not reported.
uint64_t CommitCount();
bool CommitsCounted();
void CountCommit();

// Maps a SQLite result code and message to an Error with the matching kind.
Error SqliteError(int rc, std::string_view msg);

class Pool;

// A connection borrowed from a pool; returned to it on destruction.
class PooledConn {
 public:
  PooledConn() = default;
  PooledConn(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> c)
      : pool_(std::move(pool)), conn_(std::move(c)) {}
  PooledConn(PooledConn&&) = default;
  PooledConn& operator=(PooledConn&&);
  ~PooledConn();
  Conn* operator->() const { return conn_.get(); }
  Conn& operator*() const { return *conn_; }
  explicit operator bool() const { return conn_ != nullptr; }

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

struct PoolStats {
  int max_open = 0, open = 0, in_use = 0, idle = 0;
  int64_t wait_count = 0;
  std::chrono::nanoseconds wait_duration{0};
  int64_t max_idle_time_closed = 0;
};

// At most `max_open` connections; idle ones are closed after `idle_timeout`. Close() stops
// handing out connections, waits up to `drain` for borrowed ones, then closes everything;
// later Acquire calls fail with kErrClosed. Returns whether every connection came back in
// time; the ones still borrowed are closed when they are returned, never under their user.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static std::shared_ptr<Pool> Make(std::string path, int max_open = 8,
                                    std::chrono::seconds idle_timeout = std::chrono::minutes(5));
  ~Pool();
  Result<PooledConn> Acquire();
  // Closes the idle connections but the `keep` most recently used ones (the pool opens new
  // ones when they are needed again): what their page caches, statements and schema held goes
  // back to the allocator. For quiet moments after a burst of work.
  void CloseIdle(size_t keep);
  bool Close(std::chrono::milliseconds drain = std::chrono::seconds(5));
  bool Closed() const;
  PoolStats Stats() const;
  const std::string& path() const { return path_; }

 private:
  Pool(std::string path, int max_open, std::chrono::seconds idle_timeout)
      : path_(std::move(path)), max_open_(max_open), idle_timeout_(idle_timeout) {}
  friend class PooledConn;
  void Release(std::unique_ptr<Conn> c);
  // Release under the lock, without looking at a due checkpoint.
  void putBack(std::unique_ptr<Conn> c);
  // Runs the checkpoints of returned connections (see Conn::checkpoint_pages) until stopped.
  void checkpointLoop();
  void stopCheckpointer();

  std::string path_;
  int max_open_;
  std::chrono::seconds idle_timeout_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  bool closed_ = false;
  int64_t wait_count_ = 0;
  std::chrono::nanoseconds wait_duration_{0};
  int64_t idle_closed_ = 0;
  // The connection whose checkpoint is to run next, and whether one runs; the connection
  // stays counted as borrowed until it is back, so Close waits for it.
  std::unique_ptr<Conn> checkpoint_conn_;
  bool checkpointing_ = false;
  bool checkpoint_stop_ = false;
  std::condition_variable checkpoint_cv_;
  std::thread checkpointer_;
};

// A transaction pinned to one pooled connection; rolled back when dropped uncommitted.
// Inside a unit of work (DB::Unit) on the same thread a transaction is a savepoint of the
// unit's connection instead: its commit releases the savepoint, and only the unit's commit
// makes anything durable.
class Tx {
 public:
  Tx(PooledConn c) : c_(std::move(c)), conn_(&*c_) {}
  // A savepoint on a connection that the caller holds.
  Tx(Conn& c, std::string savepoint) : conn_(&c), savepoint_(std::move(savepoint)) {}
  Tx(Tx&& o) noexcept;
  Tx& operator=(Tx&&) = delete;
  ~Tx();
  Result<Rows> Query(std::string_view sql, const Args& args = {}) {
    return conn_->Query(sql, args);
  }
  Result<std::optional<Row>> QueryRow(std::string_view sql, const Args& args = {}) {
    return conn_->QueryRow(sql, args);
  }
  Result<ExecResult> Exec(std::string_view sql, const Args& args = {}) {
    return conn_->Exec(sql, args);
  }
  Status ExecScript(std::string_view sql) { return conn_->ExecScript(sql); }
  Status Commit();
  void Rollback();
  Conn& conn() { return *conn_; }

 private:
  friend class DB;
  PooledConn c_;
  Conn* conn_ = nullptr;
  std::string savepoint_;  // set for a savepoint
  bool done_ = false;
  // The DB whose operations on this thread run on this transaction (a unit of work).
  const void* scope_owner_ = nullptr;
  void leaveScope();
};

}  // namespace dodive::store
