// The store handle: the one owner of the SQLite database. Every record operation is a
// member of DB (declared in the record headers), one operation per query.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "store/sql.h"

namespace dodive::secret {
class Box;
}

namespace dodive::store {

class DB {
 public:
  // Opens, checks, recovers when needed and migrates (see open.cpp).
  static Result<std::unique_ptr<DB>> Open(const std::string& path);

  explicit DB(std::string path, std::shared_ptr<Pool> pool)
      : Path(std::move(path)), pool_(std::move(pool)) {}
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  const std::string Path;
  // The sealing box, set by the start-up right after Open and replaced together with the
  // database when a full restore brings its own key; while null nothing is sealed.
  std::shared_ptr<secret::Box> SecretBox() const { return std::atomic_load(&secret_); }
  void SetSecret(std::shared_ptr<secret::Box> b) { std::atomic_store(&secret_, std::move(b)); }

  // Pass-through operations on the current pool.
  std::shared_ptr<Pool> Conn() const { return std::atomic_load(&pool_); }
  Result<Rows> Query(std::string_view sql, const Args& args = {});
  Result<std::optional<Row>> QueryRow(std::string_view sql, const Args& args = {});
  Result<ExecResult> Exec(std::string_view sql, const Args& args = {});
  Status ForEach(std::string_view sql, const Args& args, const std::function<bool(const Row&)>& fn);
  // BEGIN (IMMEDIATE when `write`, so writers queue on the busy timeout instead of failing
  // on a lock upgrade) on one pooled connection.
  // Inside a unit of work of this thread, a savepoint of the unit instead.
  Result<Tx> Begin(bool write = true);
  // A unit of work: one write transaction that every operation of this handle issued on this
  // thread joins until it is committed or dropped (pass-through operations run on its
  // connection, Begin makes a savepoint of it). For one user action that writes several rows
  // through several record operations: either all of them are stored or none. Nested, a
  // savepoint of the outer unit. Nothing slow that waits for other threads' writes may run
  // inside one.
  Result<Tx> Unit();
  Status Ping();
  PoolStats Stats() const { return Conn()->Stats(); }
  // Closes the idle pooled connections but the two most recently used (see Pool::CloseIdle).
  void CloseIdleConnections() { Conn()->CloseIdle(2); }
  // Waits up to `drain` for connections still borrowed (see Pool::Close).
  void Close(std::chrono::milliseconds drain = std::chrono::seconds(5));

  // Replaces the pool (online restore); returns the previous one. Counts as a commit
  // (see CommitCount): everything read before may have changed.
  std::shared_ptr<Pool> SwapPool(std::shared_ptr<Pool> p) {
    auto old = std::atomic_exchange(&pool_, std::move(p));
    CountCommit();
    return old;
  }

  // An online restore's swap, from the close of the live pool until the handle holds its next
  // one (BeginSwap on the restoring thread, EndSwap after the last SwapPool): a connection asked
  // for meanwhile (a page load) waits for the next pool instead of failing with the closed
  // pool's error; after kSwapWait it fails with a German text that a restore is running. The
  // restoring thread itself never waits.
  void BeginSwap();
  void EndSwap();
  static constexpr std::chrono::seconds kSwapWait{60};

 private:
  // A connection of the current pool, waiting out a restore's swap (see BeginSwap).
  Result<PooledConn> acquire();
  // After `pool` answered closed: waits while a swap runs; true when the handle holds another
  // pool now (ask it), false when the pool is closed for good (the handle's shutdown).
  Result<bool> waitForSwap(const std::shared_ptr<Pool>& pool);

  std::shared_ptr<Pool> pool_;
  std::mutex swap_mu_;
  std::condition_variable swap_cv_;
  bool swapping_ = false;
  std::thread::id swapper_;
  std::shared_ptr<secret::Box> secret_;
};

// True when the error's text contains "duplicate column" or "already exists".
bool isDuplicateColumn(const Error& e);

}  // namespace dodive::store
