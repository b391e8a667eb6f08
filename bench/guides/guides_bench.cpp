// Prints, for each body shape at 64 KiB and 256 KiB, the time of renderGuideBody beside an
// escape-only pass over the same bytes (the ratio), and the growth from 64 to 256 KiB (4.0 is
// linear). Shapes: prose, list lines, runs of "**", "[" and "`", a run of unclosed links
// "[a](http://x", and one line without breaks. At 256 KiB each shape is held against the goal
// of an ordinary guide of that size: at most 5 ms.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "alert/mailkit.h"
#include "api/guides/guides.h"
#include "http/listener.h"

using Clock = std::chrono::steady_clock;

namespace {

std::string Fill(size_t size, const std::string& unit) {
  std::string s;
  s.reserve(size + unit.size());
  while (s.size() < size) s += unit;
  s.resize(size);
  return s;
}

// Best of several rounds, in microseconds.
double Time(const std::function<size_t()>& fn) {
  double best = 1e18;
  volatile size_t sink = 0;
  for (int round = 0; round < 7; ++round) {
    auto t0 = Clock::now();
    sink = sink + fn();
    double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    best = std::min(best, us);
  }
  return best;
}

}  // namespace

int main() {
  // The allocator as the server sets it up, which serves these pages.
  dodive::http::KeepFreedMemoryForReuse();
  struct Shape {
    const char* name;
    std::string unit;
  } shapes[] = {
      {"prose",
       "Die **Datei** öffnen und `Installieren` wählen, dann [hier](https://h.test/a?b=1&c=2) "
       "weiter.\n\n"},
      {"list lines", "- Schritt mit **fett** und `code`\n1. nummeriert\n"},
      {"run **", "**"},
      {"run [", "["},
      {"run `", "`"},
      {"run [a](url", "[a](http://x"},
      {"one line", "Text ohne Zeilenumbruch mit * und [ und ` dazwischen "},
  };
  constexpr double kGoalUs = 5000;  // 256 KiB, any shape
  std::printf("%-12s %8s %12s %12s %8s %8s %10s\n", "shape", "size", "render us", "escape us",
              "ratio", "growth", "goal us");
  bool allMet = true;
  for (const auto& s : shapes) {
    double prev = 0;
    for (size_t kib : {64, 256}) {
      std::string body = Fill(kib * 1024, s.unit);
      double render = Time([&] { return dodive::api::renderGuideBody(body).size(); });
      double escape = Time([&] { return dodive::alert::Esc(body).size(); });
      std::string growth = prev > 0 ? fmt::format("{:.2f}", render / prev) : "";
      std::string goal;
      if (kib == 256) {
        bool met = render <= kGoalUs;
        allMet = allMet && met;
        goal = fmt::format("<= {:.0f} {}", kGoalUs, met ? "ok" : "MISSED");
      }
      std::printf("%-12s %6zuKiB %12.0f %12.0f %8.2f %8s %10s\n", s.name, kib, render, escape,
                  render / escape, growth.c_str(), goal.c_str());
      prev = render;
    }
  }
  std::printf("256 KiB goal (<= %.0f us for every shape): %s\n", kGoalUs,
              allMet ? "met" : "MISSED");
  return 0;
}
