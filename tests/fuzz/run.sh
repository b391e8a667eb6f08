#!/bin/sh
# Builds the libFuzzer targets (WebAuthn relying party, request-log parser) with Debian's clang (ASan + UBSan)
# and runs each for a while.
#   tests/fuzz/run.sh [seconds per target, default 120] [build dir, default build-fuzz]
# Exits non-zero when a target crashes; the crashing input is left in the build dir.
set -eu
secs=${1:-120}
src=$(cd "$(dirname "$0")/../.." && pwd)
out=${2:-$src/build-fuzz}
mkdir -p "$out"
libs="-lcrypto -lcbor -lfmt"
common="-std=c++2b -O1 -g -I$src/src -I$src/tests/webauthn"

# The seed maker is ordinary code: g++ with the real library headers.
g++ $common -o "$out/make_seeds" "$src/tests/fuzz/make_seeds.cpp" \
  "$src/src/webauthn/webauthn.cpp" "$src/tests/fuzz/stubs.cpp" $libs
rm -rf "$out/seeds"
"$out/make_seeds" "$out/seeds"

# clang 14 needs the stand-in <expected> (see compat/expected).
san="-fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
for t in cbor response; do
  clang++ $common -isystem "$src/tests/fuzz/compat" $san -o "$out/fuzz_$t" \
    "$src/tests/fuzz/fuzz_$t.cpp" "$src/src/webauthn/webauthn.cpp" "$src/tests/fuzz/stubs.cpp" $libs
done

# The request-log parser of the traffic analytics.
clang++ $common -isystem "$src/tests/fuzz/compat" $san -o "$out/fuzz_logline" \
  "$src/tests/fuzz/fuzz_logline.cpp" "$src/src/monitor/logline.cpp"

status=0
for t in cbor response logline; do
  mkdir -p "$out/seeds/$t"
  mkdir -p "$out/corpus-$t"
  echo "== fuzz_$t for ${secs}s"
  (cd "$out" && ./fuzz_$t -max_total_time="$secs" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 "corpus-$t" "seeds/$t") || status=1
done
exit $status
