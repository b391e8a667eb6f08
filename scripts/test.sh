#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build runs the whole suite
# (unit, integration against real HAProxy and other peers, browser), then an
# AddressSanitizer + UndefinedBehaviorSanitizer build runs the unit tests again.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
scripts/install-deps.sh
jobs="$(nproc)"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/dodive-ccache}"
export CCACHE_MAXSIZE=5G

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600)

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDODIVE_SANITIZE=ON -DDODIVE_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs" -L unit --timeout 600)
echo "all tests passed"
