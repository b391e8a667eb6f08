// The dodive binary of this build (DODIVE_BINARY, set by the test target) run as a command.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "exec/exec.h"

namespace dodive::clitest {

// dodive with `args`, given a minute; a run that cannot start fails the running test.
inline exec::Output Dodive(std::vector<std::string> args, exec::Options opt = {}) {
  args.insert(args.begin(), DODIVE_BINARY);
  opt.timeout = std::chrono::seconds(60);
  auto r = exec::Run(args, opt);
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : exec::Output{};
}

}  // namespace dodive::clitest
