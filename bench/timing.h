// Time figures the benches print.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace dodive::bench {

// A steady-clock duration in milliseconds.
inline double ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The middle value (the upper one of an even count), 0 for none.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace dodive::bench
