#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build runs the integration
# and browser tests (against real HAProxy and the other peers), an AddressSanitizer +
# UndefinedBehaviorSanitizer build runs the unit tests and the tests labelled asan, and a
# ThreadSanitizer build runs the tests labelled tsan. The sanitizer builds compile only what
# their tests run, and every build carries line tables only as debug information (-g1: enough
# for sanitizer reports and backtraces, a fraction of the compile time and memory of -g).
# Compiler warnings fail every build. The normal build's settings live in scripts/build-env.sh (scripts/run.sh builds with
# them too).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs="$(nproc)"
# Most of the suite's time goes to tests that wait for their peers (HAProxy reloads, a page's
# refresh, the browser): a browser suite keeps a core busy for well under half its run. On a
# machine with few cores, twice as many tests as cores keep the cores busy.
test_jobs=$((jobs < 4 ? 2 * jobs : jobs))
source scripts/build-env.sh
# CTest starts the tests that took longest in the last run first, so that none of minutes starts
# late and runs alone at the end. A build folder that has not run its tests yet (a fresh clone)
# starts from the times in tests/test-costs.txt; one that has keeps CTest's own record.
seed_test_costs() {
  local record="$1/Testing/Temporary/CTestCostData.txt"
  [ -e "$record" ] && return
  mkdir -p "$(dirname "$record")"
  awk '!/^#/ && NF == 2 { print $1, 1, $2 }' tests/test-costs.txt >"$record"
}

cmake -S . -B "$dodive_build_dir" "${dodive_cmake_args[@]}" >/dev/null
# With the benchmark programs, which no test runs, so that a change that breaks one fails here:
# together with the unit tests of the AddressSanitizer build, every program a build by hand
# (README.md) makes is compiled.
cmake --build "$dodive_build_dir" -j "$jobs" --target all dodive_benches
seed_test_costs "$dodive_build_dir"
(cd "$dodive_build_dir" && ctest --output-on-failure -j "$test_jobs" --timeout 600)

# The AddressSanitizer build runs each unit test program as one test: its programs take about a
# second to start, once per program instead of once per test case. It also runs the few
# integration tests labelled asan, whose faults only a build with assertions shows.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDODIVE_SANITIZE=ON -DDODIVE_BENCH=OFF \
  -DDODIVE_LINE_DEBUG_INFO=ON -DDODIVE_WERROR=ON -DDODIVE_TEST_PER_PROGRAM=ON >/dev/null
cmake --build build-asan -j "$jobs" --target dodive_unit_tests
seed_test_costs build-asan
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$test_jobs" -L 'unit|asan' --timeout 600)
# The sanitizer builds exist only for this run; their programs are large, so they go once passed.
rm -rf build-asan
# ThreadSanitizer: only the tests labelled tsan (the store's online restore under concurrent
# readers and writers, the pool's checkpoint thread), built alone to stay quick.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDODIVE_TSAN=ON -DDODIVE_BENCH=OFF \
  -DDODIVE_LINE_DEBUG_INFO=ON -DDODIVE_WERROR=ON >/dev/null
cmake --build build-tsan -j "$jobs" --target store_restore_test store_pool_test
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --output-on-failure -j "$jobs" -L tsan --timeout 600)
rm -rf build-tsan
echo "all tests passed"
