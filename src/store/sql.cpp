#include "store/sql.h"

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "base/thread.h"
#include "textfmt/textfmt.h"

namespace dodive::store {

Arg::Arg(clock::TimePoint t) : v_(textfmt::FormatValueUTC(t)) {}

// ---- Row ----

namespace {

// The type of column i of the current row, 0 when there is no such column.
int ColumnType(sqlite3_stmt* st, int i) {
  return i >= 0 && i < sqlite3_column_count(st) ? sqlite3_column_type(st, i) : 0;
}

std::string ColumnText(sqlite3_stmt* st, int i) {
  auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return std::string(t ? t : "", static_cast<size_t>(sqlite3_column_bytes(st, i)));
}

Row::Value ReadCol(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return int64_t{sqlite3_column_int64(st, i)};
    case SQLITE_FLOAT:
      return sqlite3_column_double(st, i);
    case SQLITE_TEXT:
      return ColumnText(st, i);
    case SQLITE_BLOB: {
      auto* b = static_cast<const uint8_t*>(sqlite3_column_blob(st, i));
      int n = sqlite3_column_bytes(st, i);
      return Blob(b, b + n);
    }
    default:
      return nullptr;
  }
}

std::shared_ptr<const std::vector<std::string>> ColumnNames(sqlite3_stmt* st) {
  auto names = std::make_shared<std::vector<std::string>>();
  int n = sqlite3_column_count(st);
  for (int i = 0; i < n; ++i) names->emplace_back(sqlite3_column_name(st, i));
  return names;
}

std::vector<Row::Value> ReadCols(sqlite3_stmt* st) {
  int n = sqlite3_column_count(st);
  std::vector<Row::Value> vals;
  vals.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) vals.push_back(ReadCol(st, i));
  return vals;
}

int64_t IntOf(const Row::Value* v) {
  if (!v) return 0;
  if (auto* p = std::get_if<int64_t>(v)) return *p;
  if (auto* p = std::get_if<double>(v)) return static_cast<int64_t>(*p);
  if (auto* p = std::get_if<std::string>(v)) {
    try {
      return std::stoll(*p);
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

double RealOf(const Row::Value* v) {
  if (!v) return 0;
  if (auto* p = std::get_if<double>(v)) return *p;
  if (auto* p = std::get_if<int64_t>(v)) return static_cast<double>(*p);
  if (auto* p = std::get_if<std::string>(v)) {
    try {
      return std::stod(*p);
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

// Moves the text out of a value that is not kept.
std::string TextOf(Row::Value* v, bool take) {
  if (!v) return {};
  if (auto* p = std::get_if<std::string>(v)) return take ? std::move(*p) : *p;
  if (auto* p = std::get_if<int64_t>(v)) return std::to_string(*p);
  if (auto* p = std::get_if<double>(v)) return fmt::format("{}", *p);
  if (auto* p = std::get_if<Blob>(v)) return std::string(p->begin(), p->end());
  return {};
}

Blob BytesOf(Row::Value* v, bool take) {
  if (!v) return {};
  if (auto* p = std::get_if<Blob>(v)) return take ? std::move(*p) : *p;
  if (auto* p = std::get_if<std::string>(v)) return Blob(p->begin(), p->end());
  return {};
}

}  // namespace

Row::Row(const Row& o) {
  *this = o;
}
Row::Row(Row&& o) noexcept {
  *this = std::move(o);
}
Row& Row::operator=(const Row& o) {
  if (this == &o) return *this;
  o.materialize();
  names_ = o.names_;
  vals_ = o.vals_;
  live_ = nullptr;
  return *this;
}
Row& Row::operator=(Row&& o) noexcept {
  if (this == &o) return *this;
  o.materialize();
  names_ = std::move(o.names_);
  vals_ = std::move(o.vals_);
  live_ = nullptr;
  return *this;
}

Row Row::Materialized(std::shared_ptr<const std::vector<std::string>>& names) const {
  if (!live_) return *this;
  if (!names) names = ColumnNames(live_);
  return Row(names, ReadCols(live_));
}

void Row::materialize() const {
  if (!live_) return;
  names_ = ColumnNames(live_);
  vals_ = ReadCols(live_);
  live_ = nullptr;
}

std::optional<Row::Value> Row::fetch(int i) const {
  if (ColumnType(live_, i) == 0) return std::nullopt;
  return ReadCol(live_, i);
}

size_t Row::size() const {
  return live_ ? static_cast<size_t>(sqlite3_column_count(live_)) : vals_.size();
}

int Row::Index(std::string_view name) const {
  if (live_) {
    int n = sqlite3_column_count(live_);
    for (int i = 0; i < n; ++i)
      if (const char* c = sqlite3_column_name(live_, i); c && name == c) return i;
    return -1;
  }
  if (!names_) return -1;
  for (size_t i = 0; i < names_->size(); ++i)
    if ((*names_)[i] == name) return static_cast<int>(i);
  return -1;
}
const Row::Value* Row::At(int i) const {
  if (i < 0 || static_cast<size_t>(i) >= vals_.size()) return nullptr;
  return &vals_[static_cast<size_t>(i)];
}
bool Row::IsNull(int i) const {
  if (live_) {
    int type = ColumnType(live_, i);
    return type == 0 || type == SQLITE_NULL;
  }
  auto* v = At(i);
  return !v || std::holds_alternative<std::nullptr_t>(*v);
}
int64_t Row::Int(int i) const {
  if (live_) {
    if (ColumnType(live_, i) == SQLITE_INTEGER) return sqlite3_column_int64(live_, i);
    auto v = fetch(i);
    return IntOf(v ? &*v : nullptr);
  }
  return IntOf(At(i));
}
double Row::Real(int i) const {
  if (live_) {
    auto v = fetch(i);
    return RealOf(v ? &*v : nullptr);
  }
  return RealOf(At(i));
}
std::string Row::Text(int i) const {
  if (live_) {
    if (ColumnType(live_, i) == SQLITE_TEXT) return ColumnText(live_, i);
    auto v = fetch(i);
    return TextOf(v ? &*v : nullptr, true);
  }
  return TextOf(const_cast<Value*>(At(i)), false);
}
Blob Row::Bytes(int i) const {
  if (live_) {
    auto v = fetch(i);
    return BytesOf(v ? &*v : nullptr, true);
  }
  return BytesOf(const_cast<Value*>(At(i)), false);
}
std::optional<clock::TimePoint> Row::Time(int i) const {
  if (IsNull(i)) return std::nullopt;
  auto s = Text(i);
  if (s.empty()) return std::nullopt;
  return textfmt::ParseDBTime(s);
}
std::optional<int64_t> Row::OptInt(int i) const {
  if (IsNull(i)) return std::nullopt;
  return Int(i);
}
std::optional<std::string> Row::OptText(int i) const {
  if (IsNull(i)) return std::nullopt;
  return Text(i);
}

// ---- commit count ----

namespace {
std::atomic<uint64_t> g_commits{0};
std::atomic<bool> g_uncounted{false};

// Called by SQLite after every commit of a connection in WAL mode, once the commit is
// visible to other connections. It takes the place of SQLite's automatic checkpoint (which
// is this same hook), so it checkpoints as that did once the log holds the connection's
// `checkpoint_pages`; for a pooled connection the pool does it once the connection is back,
// so that a request does not wait for the checkpoint's writes and syncs.
int OnCommit(void* conn, sqlite3* db, const char* name, int pages) {
  g_commits.fetch_add(1);
  auto* c = static_cast<Conn*>(conn);
  if (c->checkpoint_pages > 0 && pages >= c->checkpoint_pages) {
    if (c->defer_checkpoint)
      c->checkpoint_due = true;
    else
      sqlite3_wal_checkpoint(db, name);
  }
  return SQLITE_OK;
}
}  // namespace

uint64_t CommitCount() {
  return g_commits.load();
}
bool CommitsCounted() {
  return !g_uncounted.load();
}
void CountCommit() {
  g_commits.fetch_add(1);
}

// ---- errors ----

Error SqliteError(int rc, std::string_view msg) {
  std::string kind;
  switch (rc & 0xff) {
    case SQLITE_CONSTRAINT:
      kind = kErrConstraint;
      break;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      kind = kErrBusy;
      break;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      kind = kErrCorrupt;
      break;
    case SQLITE_FULL:
      return Error(kDiskFullText, kErrDiskFull);
    default:
      break;
  }
  std::string text(msg);
  if (text.empty()) text = sqlite3_errstr(rc);
  return Error(fmt::format("{} ({})", text, sqlite3_errstr(rc)), kind);
}

namespace {

Error ConnError(sqlite3* db, int rc) {
  // A write that failed for want of space may come back as an I/O error (the shared-memory
  // index or a sync); the system error tells.
  if (db && (rc & 0xff) == SQLITE_IOERR && sqlite3_system_errno(db) == ENOSPC)
    return Error(kDiskFullText, kErrDiskFull);
  return SqliteError(rc, db ? sqlite3_errmsg(db) : "");
}

struct StmtGuard {
  sqlite3_stmt* s = nullptr;
  ~StmtGuard() {
    if (s) sqlite3_finalize(s);
  }
};

Status Bind(sqlite3* db, sqlite3_stmt* st, const Args& args) {
  int want = sqlite3_bind_parameter_count(st);
  if (static_cast<int>(args.size()) != want) {
    return Errf("sql: expected {} arguments, got {}", want, args.size());
  }
  for (int i = 0; i < want; ++i) {
    const auto& v = args[static_cast<size_t>(i)].value();
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(v))
      rc = sqlite3_bind_null(st, i + 1);
    else if (auto* p = std::get_if<int64_t>(&v))
      rc = sqlite3_bind_int64(st, i + 1, *p);
    else if (auto* p = std::get_if<double>(&v))
      rc = sqlite3_bind_double(st, i + 1, *p);
    else if (auto* p = std::get_if<std::string>(&v))
      rc = sqlite3_bind_text64(st, i + 1, p->data(), p->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    else if (auto* p = std::get_if<Blob>(&v))
      rc = sqlite3_bind_blob64(st, i + 1, p->data(), p->size(), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) return std::unexpected(ConnError(db, rc));
  }
  return {};
}

// Prepares the first statement of sql; the rest must be empty (only blanks / comments).
Result<sqlite3_stmt*> PrepareOne(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, &tail);
  if (rc != SQLITE_OK) return std::unexpected(ConnError(db, rc));
  if (!st) return Err("sql: empty statement");
  return st;
}

}  // namespace

// ---- Conn ----

Conn::~Conn() {
  for (auto& [_, c] : cache_) sqlite3_finalize(c.stmt);
  if (db_) sqlite3_close_v2(db_);
}

Conn::Stmt::Stmt(Conn& c, sqlite3_stmt* s, std::string key) : c_(c), s_(s), key_(std::move(key)) {}

Conn::Stmt::~Stmt() {
  // Every statement that writes has been stepped to its end by now (see forEach), so a reset
  // here only ends a read.
  if (key_.empty()) {
    sqlite3_finalize(s_);
  } else {
    // Reset at once: a statement left stepping would hold its read transaction open.
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    c_.cache_[key_].busy = false;
  }
}

Result<std::unique_ptr<Conn::Stmt>> Conn::prepare(std::string_view sql) {
  std::string key(sql);
  if (auto it = cache_.find(key); it != cache_.end() && !it->second.busy) {
    it->second.busy = true;
    return std::make_unique<Stmt>(*this, it->second.stmt, std::move(key));
  }
  auto p = PrepareOne(db_, sql);
  if (!p) return std::unexpected(p.error());
  if (cache_.size() >= kCached || cache_.count(key)) {
    return std::make_unique<Stmt>(*this, *p, std::string{});
  }
  cache_[key] = Cached{*p, true};
  return std::make_unique<Stmt>(*this, *p, std::move(key));
}

Status Conn::ForEach(std::string_view sql, const Args& args,
                     const std::function<bool(const Row&)>& fn) {
  return forEach(sql, args, [&](Row& r) { return fn(r); });
}

Status Conn::forEach(std::string_view sql, const Args& args, const std::function<bool(Row&)>& fn) {
  auto p = prepare(sql);
  if (!p) return std::unexpected(p.error());
  struct {
    sqlite3_stmt* s;
  } g{(*p)->get()};
  if (auto b = Bind(db_, g.s, args); !b) return b;
  for (;;) {
    int rc = sqlite3_step(g.s);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return std::unexpected(ConnError(db_, rc));
    Row row(g.s);  // reads from the statement during the call
    if (!fn(row)) break;
  }
  // A statement that writes (an INSERT ... RETURNING read for its first row) is stepped to its
  // end even when the caller wants no more rows: outside a transaction its commit happens
  // there, and a commit that fails (a full disk) must come back as an error, not vanish in
  // the reset.
  if (sqlite3_stmt_readonly(g.s)) return {};
  for (;;) {
    int rc = sqlite3_step(g.s);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return std::unexpected(ConnError(db_, rc));
  }
}

Result<Rows> Conn::Query(std::string_view sql, const Args& args) {
  Rows rows;
  std::shared_ptr<const std::vector<std::string>> names;
  auto s = forEach(sql, args, [&](Row& r) {
    rows.push_back(r.Materialized(names));
    return true;
  });
  if (!s) return std::unexpected(s.error());
  return rows;
}

Result<std::optional<Row>> Conn::QueryRow(std::string_view sql, const Args& args) {
  std::optional<Row> out;
  auto s = forEach(sql, args, [&](Row& r) {
    out = std::move(r);
    return false;
  });
  if (!s) return std::unexpected(s.error());
  return out;
}

Result<ExecResult> Conn::Exec(std::string_view sql, const Args& args) {
  auto p = prepare(sql);
  if (!p) return std::unexpected(p.error());
  struct {
    sqlite3_stmt* s;
  } g{(*p)->get()};
  if (auto b = Bind(db_, g.s, args); !b) return std::unexpected(b.error());
  for (;;) {
    int rc = sqlite3_step(g.s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(ConnError(db_, rc));
  }
  return ExecResult{sqlite3_last_insert_rowid(db_), sqlite3_changes64(db_)};
}

Status Conn::ExecScript(std::string_view sql) {
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &st, &tail);
    if (rc != SQLITE_OK) return std::unexpected(ConnError(db_, rc));
    if (!st) break;  // only blanks or comments left
    StmtGuard g{st};
    for (;;) {
      rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return std::unexpected(ConnError(db_, rc));
    }
    p = tail;
  }
  return {};
}

Result<std::unique_ptr<Conn>> OpenConn(const std::string& path, bool read_only_probe) {
  // SQLite counts its memory use (for sqlite3_memory_used, which nothing here asks) under one
  // process-wide mutex taken on every allocation; with a read worker per connection that
  // mutex was contended on every list read. Set before SQLite initialises (later it refuses,
  // harmlessly).
  static const bool kNoMemStats = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)kNoMemStats;
  sqlite3* db = nullptr;
  // A link anywhere in the database's path is refused (SQLite opens its journal, write-ahead
  // log and shared-memory files beside it without following links too).
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  // The path is percent-encoded where a URI would read it differently: "?" starts the query,
  // "#" the fragment and "%" an escape. The query is appended after encoding.
  std::string final_uri = "file:";
  for (char c : path) {
    if (c == '?' || c == '#' || c == '%')
      final_uri += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    else
      final_uri.push_back(c);
  }
  if (read_only_probe) {
    flags |= SQLITE_OPEN_READONLY;
    final_uri += "?mode=ro&immutable=1";
  } else {
    flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  }
  int rc = sqlite3_open_v2(final_uri.c_str(), &db, flags, nullptr);
  auto conn = std::make_unique<Conn>(db);
  if (rc != SQLITE_OK && db && sqlite3_extended_errcode(db) == SQLITE_CANTOPEN_SYMLINK)
    return Err(fmt::format("{}: ein symbolischer Link im Pfad — nicht geöffnet", path), "link");
  if (rc != SQLITE_OK) return std::unexpected(ConnError(db, rc));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  if (!read_only_probe) {
    // The page cache of each connection is a quarter of SQLite's 2 MiB: a pool holds up to
    // kPoolConnections, and what one list read filled stays allocated with its connection
    // (32 MiB across a busy pool). A larger cache helps little anyway: in WAL mode a commit
    // of any other connection empties a connection's cache at its next read, and the file's
    // pages stay in the kernel's cache.
    auto s = conn->ExecScript(
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=1; PRAGMA foreign_keys=1; "
        "PRAGMA cache_size=-512;");
    if (!s) return std::unexpected(s.error());
    auto mode = conn->QueryRow("PRAGMA journal_mode");
    auto limit = conn->QueryRow("PRAGMA wal_autocheckpoint");
    if (mode && *mode && (*mode)->Text(0) == "wal" && limit && *limit) {
      conn->checkpoint_pages = static_cast<int>((*limit)->Int(0));
      sqlite3_wal_hook(db, OnCommit, conn.get());
    } else {
      g_uncounted.store(true);
    }
  }
  return conn;
}

// ---- Pool ----

std::shared_ptr<Pool> Pool::Make(std::string path, int max_open,
                                 std::chrono::seconds idle_timeout) {
  return std::shared_ptr<Pool>(new Pool(std::move(path), max_open, idle_timeout));
}

Pool::~Pool() {
  stopCheckpointer();
}

void Pool::stopCheckpointer() {
  {
    std::lock_guard l(mu_);
    checkpoint_stop_ = true;
  }
  checkpoint_cv_.notify_all();
  if (checkpointer_.joinable()) checkpointer_.join();
}

void Pool::checkpointLoop() {
  std::unique_lock l(mu_);
  for (;;) {
    checkpoint_cv_.wait(l, [&] { return checkpoint_conn_ || checkpoint_stop_; });
    if (!checkpoint_conn_) return;
    auto c = std::move(checkpoint_conn_);
    l.unlock();
    // Passive, as SQLite's automatic checkpoint: it never waits for readers or writers.
    sqlite3_wal_checkpoint_v2(c->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    l.lock();
    checkpointing_ = false;
    putBack(std::move(c));
  }
}

Result<PooledConn> Pool::Acquire() {
  std::unique_lock l(mu_);
  auto start = std::chrono::steady_clock::now();
  bool waited = false;
  for (;;) {
    if (closed_) return Err("sql: database is closed", kErrClosed);
    // Close connections idle for too long, keep the freshest.
    auto now = std::chrono::steady_clock::now();
    while (!idle_.empty() && now - idle_.front()->idle_since > idle_timeout_) {
      idle_.pop_front();
      --open_;
      ++idle_closed_;
    }
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      if (waited) wait_duration_ += std::chrono::steady_clock::now() - start;
      return PooledConn(shared_from_this(), std::move(c));
    }
    if (open_ < max_open_) {
      ++open_;
      l.unlock();
      auto c = OpenConn(path_);
      if (!c) {
        std::lock_guard g(mu_);
        --open_;
        cv_.notify_one();
        return std::unexpected(c.error());
      }
      (*c)->defer_checkpoint = true;
      return PooledConn(shared_from_this(), std::move(*c));
    }
    if (!waited) ++wait_count_;
    waited = true;
    cv_.wait(l);
  }
}

void Pool::CloseIdle(size_t keep) {
  std::deque<std::unique_ptr<Conn>> closing;
  {
    std::lock_guard l(mu_);
    // The front holds those idle the longest.
    while (idle_.size() > keep) {
      closing.push_back(std::move(idle_.front()));
      idle_.pop_front();
      --open_;
    }
  }
  closing.clear();  // closed outside the lock
}

void Pool::Release(std::unique_ptr<Conn> c) {
  std::lock_guard l(mu_);
  if (c->checkpoint_due && !closed_) {
    c->checkpoint_due = false;
    // One checkpoint at a time: while one runs, it also takes in what this commit added.
    if (!checkpointing_ && !checkpoint_stop_) {
      if (!checkpointer_.joinable()) {
        // Without a thread for it now, the next commit's release tries again.
        auto t = StartThread([this] { checkpointLoop(); });
        if (!t) {
          c->checkpoint_due = true;
          putBack(std::move(c));
          return;
        }
        checkpointer_ = std::move(*t);
      }
      checkpointing_ = true;
      checkpoint_conn_ = std::move(c);
      checkpoint_cv_.notify_one();
      return;
    }
  }
  putBack(std::move(c));
}

void Pool::putBack(std::unique_ptr<Conn> c) {
  if (closed_) {
    --open_;
    c.reset();
  } else {
    c->idle_since = std::chrono::steady_clock::now();
    idle_.push_back(std::move(c));
    // One connection came back: one waiter can use it (waking all of them only sends the
    // rest back to sleep). Close waits on the same variable and is woken below.
    cv_.notify_one();
    return;
  }
  cv_.notify_all();
}

bool Pool::Close(std::chrono::milliseconds drain) {
  std::unique_lock l(mu_);
  closed_ = true;
  open_ -= static_cast<int>(idle_.size());
  idle_.clear();
  cv_.notify_all();
  // Borrowed connections (one in its checkpoint too) are closed as they come back; wait a
  // bounded time for them.
  bool drained = cv_.wait_for(l, drain, [&] { return open_ <= 0; });
  l.unlock();
  stopCheckpointer();
  return drained;
}

bool Pool::Closed() const {
  std::lock_guard l(mu_);
  return closed_;
}

PoolStats Pool::Stats() const {
  std::lock_guard l(mu_);
  PoolStats s;
  s.max_open = max_open_;
  s.open = open_;
  s.idle = static_cast<int>(idle_.size());
  s.in_use = open_ - s.idle;
  s.wait_count = wait_count_;
  s.wait_duration = wait_duration_;
  s.max_idle_time_closed = idle_closed_;
  return s;
}

PooledConn& PooledConn::operator=(PooledConn&& o) {
  if (this != &o) {
    if (pool_ && conn_) pool_->Release(std::move(conn_));
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

PooledConn::~PooledConn() {
  if (pool_ && conn_) pool_->Release(std::move(conn_));
}

// ---- Tx ----

Tx::Tx(Tx&& o) noexcept
    : c_(std::move(o.c_)),
      conn_(o.conn_),
      savepoint_(std::move(o.savepoint_)),
      done_(o.done_),
      scope_owner_(o.scope_owner_) {
  o.conn_ = nullptr;
  o.done_ = true;
  o.scope_owner_ = nullptr;
}

Tx::~Tx() {
  if (!done_) Rollback();
  leaveScope();
}

Status Tx::Commit() {
  if (done_ || !conn_) return Err("sql: transaction has already been committed or rolled back");
  done_ = true;
  leaveScope();
  if (!savepoint_.empty()) {
    auto r = conn_->Exec("RELEASE " + savepoint_);
    if (!r) {
      (void)conn_->Exec("ROLLBACK TO " + savepoint_);
      (void)conn_->Exec("RELEASE " + savepoint_);
      return std::unexpected(r.error());
    }
    return {};
  }
  auto r = conn_->Exec("COMMIT");
  if (!r) {
    (void)conn_->Exec("ROLLBACK");
    return std::unexpected(r.error());
  }
  return {};
}

void Tx::Rollback() {
  if (done_ || !conn_) return;
  done_ = true;
  leaveScope();
  if (!savepoint_.empty()) {
    (void)conn_->Exec("ROLLBACK TO " + savepoint_);
    (void)conn_->Exec("RELEASE " + savepoint_);
    return;
  }
  (void)conn_->Exec("ROLLBACK");
}

}  // namespace dodive::store
