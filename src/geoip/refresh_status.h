// The outcome of the registry import (import.h) as the geo page shows it; defined beside the
// import.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace dodive::geoip {

// The last import's outcome, whoever started it (the maintenance task at start or on its
// schedule, or the geo page), which the geo page polls. An import is begun here before it runs,
// and while one runs no second one begins: a start meanwhile waits for the running one.
class RefreshStatus {
 public:
  struct View {
    uint64_t run = 0;  // the last import's number; 0: none since the process started
    bool running = false;
    std::string error;  // why it failed; "" while it runs and after a success
  };
  // One import from its beginning to its end, which Succeeded or Failed says; one left without
  // (an exception in between) ends as failed, so the state never stays "running".
  class Run {
   public:
    Run(RefreshStatus& status, uint64_t number) : status_(status), number_(number) {}
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    ~Run();
    uint64_t Number() const { return number_; }
    void Succeeded();
    void Failed(std::string why);

   private:
    RefreshStatus& status_;
    uint64_t number_;
  };
  // The new import, or null while one runs (its number is then in Get).
  std::shared_ptr<Run> Begin();
  View Get() const;

 private:
  void end(uint64_t run, std::string error);
  mutable std::mutex mu_;
  View v_;
};

}  // namespace dodive::geoip
