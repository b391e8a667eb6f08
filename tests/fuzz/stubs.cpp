// What the relying party needs from the rest of the program, reduced for the fuzz build.
#include "clock/clock.h"
#include "safe/safe.h"

namespace dodive {
namespace clock {
TimePoint Now() {
  return std::chrono::system_clock::now();
}
}  // namespace clock
namespace safe {
bool Run(std::string_view, const Task& fn) {
  fn();
  return true;
}
}  // namespace safe
}  // namespace dodive
