// A replaceable clock: production code asks clock::Now(); tests install a FakeClock to reach
// boundaries (token expiry, refetch windows, usage days) without sleeping.
#pragma once

#include <chrono>
#include <mutex>

namespace dodive::clock {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::system_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
};

class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};

class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint t) : now_(t) {}
  TimePoint Now() const override {
    std::lock_guard l(mu_);
    return now_;
  }
  void Set(TimePoint t) {
    std::lock_guard l(mu_);
    now_ = t;
  }
  void Advance(Duration d) {
    std::lock_guard l(mu_);
    now_ += d;
  }

 private:
  mutable std::mutex mu_;
  TimePoint now_;
};

// The process clock (the system clock unless a test replaced it).
const Clock& Default();
TimePoint Now();

// Installs a clock for the process (nullptr restores the system clock). The caller keeps it
// alive while installed; ScopedClock does both.
void SetDefault(const Clock* c);

class ScopedClock {
 public:
  explicit ScopedClock(const Clock& c) { SetDefault(&c); }
  ~ScopedClock() { SetDefault(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

// Builds a UTC time point from calendar fields (tests and parsers).
TimePoint FromUTC(int year, int month, int day, int hour = 0, int min = 0, int sec = 0,
                  std::chrono::nanoseconds frac = {});

}  // namespace dodive::clock
