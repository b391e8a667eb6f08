#!/usr/bin/env bash
# scripts/install-deps.sh runs `npm ci` only when node_modules does not match package-lock.json:
# a copy of the script in a temporary tree, with no Debian packages to check and an `npm` on PATH
# that records each call and lays out the locked packages as `npm ci` would.
set -euo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/tree/scripts" "$tmp/bin"
cp "$src/scripts/install-deps.sh" "$tmp/tree/scripts/"
: >"$tmp/tree/scripts/debian-packages.txt"
cp "$src/package.json" "$src/package-lock.json" "$tmp/tree/"
cat >"$tmp/bin/npm" <<'NPM'
#!/usr/bin/env bash
echo "$*" >>"$NPM_LOG"
[ -z "${NPM_FAIL:-}" ] || exit 1
rm -rf node_modules
node -e '
  const fs = require("fs");
  const lock = JSON.parse(fs.readFileSync("package-lock.json", "utf8"));
  for (const [dir, meta] of Object.entries(lock.packages)) {
    if (!dir) continue;
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(dir + "/package.json", JSON.stringify({ version: meta.version }));
  }'
NPM
chmod +x "$tmp/bin/npm"
export PATH="$tmp/bin:$PATH" NPM_LOG="$tmp/npm.log"

fail=0
calls() { [ -f "$NPM_LOG" ] && wc -l <"$NPM_LOG" || echo 0; }
expect() { # description, expected number of npm calls so far
  local got; got="$(calls)"
  if [ "$got" = "$2" ]; then echo "ok   $1"; else echo "FAIL $1 (npm ran $got times, expected $2)"; fail=1; fi
}
run() { (cd "$tmp/tree" && scripts/install-deps.sh >/dev/null); }

run; expect "a fresh tree installs" 1
run; expect "a complete tree is left as it is" 1
node -e '
  const fs = require("fs"), f = process.argv[1];
  const lock = JSON.parse(fs.readFileSync(f, "utf8"));
  lock.packages["node_modules/chart.js"].version = "0.0.1-changed";
  fs.writeFileSync(f, JSON.stringify(lock, null, 2));' "$tmp/tree/package-lock.json"
run; expect "a changed lock file installs" 2
run; expect "the tree of the changed lock file is left as it is" 2
rm -rf "$tmp/tree/node_modules/alpinejs"
run; expect "a removed package installs" 3
rm -rf "$tmp/tree/node_modules"
if NPM_FAIL=1 run 2>/dev/null; then echo "FAIL a failed npm ci fails the script"; fail=1; else
  echo "ok   a failed npm ci fails the script"; fi
exit $fail
