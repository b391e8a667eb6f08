/*
 * Holds the process-wide clock as an atomic pointer that SetDefault swaps and Now reads through
 * Default, and builds UTC time points.
 */
#include "clock/clock.h"

#include <atomic>

namespace dodive::clock {
namespace {
SystemClock g_system;
std::atomic<const Clock*> g_clock{&g_system};
}  // namespace

const Clock& Default() { return *g_clock.load(std::memory_order_acquire); }
TimePoint Now() { return Default().Now(); }
// Release pairs with the acquire in Default, so a thread that sees the new pointer also sees the
// clock fully constructed.
void SetDefault(const Clock* c) { g_clock.store(c ? c : &g_system, std::memory_order_release); }

TimePoint FromUTC(int year, int month, int day, int hour, int min, int sec,
                  std::chrono::nanoseconds frac) {
  using namespace std::chrono;
  sys_days d = year_month_day{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                              std::chrono::day{unsigned(day)}};
  return time_point_cast<Duration>(d + hours{hour} + minutes{min} + seconds{sec} + frac);
}

}  // namespace dodive::clock
