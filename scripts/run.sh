#!/usr/bin/env bash
# Installs what is missing, builds, and runs dodive beside a real HAProxy.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDODIVE_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc)" --target dodive
echo "run: the service binary is not complete yet" >&2
exit 1
