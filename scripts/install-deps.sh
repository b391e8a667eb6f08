#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent: nothing is fetched when all
# packages are present; otherwise `apt-get update` runs once. Nothing is downloaded outside the
# Debian archive and the npm registry.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
mapfile -t pkgs < <(grep -vE '^\s*(#|$)' "$here/debian-packages.txt")
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js may come from elsewhere on the machine image (with its own npm); Debian's packages are
# installed only when the commands are missing, since they conflict with such an install.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
# crowdsec's post-install step registers with the online API and fails offline unless this
# file exists and is not empty; the tests run their own Local API without it.
if [[ " ${missing[*]} " == *" crowdsec "* ]] && [ ! -s /etc/crowdsec/online_api_credentials.yaml ]; then
  mkdir -p /etc/crowdsec
  printf 'url: http://127.0.0.1:1/\nlogin: offline\npassword: offline\n' >/etc/crowdsec/online_api_credentials.yaml
fi
if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# HAProxy is run by the tests and by scripts/run.sh themselves; the packaged service is not
# needed and must not hold the ports the tests use.
if command -v systemctl >/dev/null && systemctl is-system-running >/dev/null 2>&1; then
  systemctl disable --now haproxy >/dev/null 2>&1 || true
fi
# The browser libraries and the test driver: `npm ci` only when node_modules does not hold every
# package of package-lock.json at its locked version (a fresh clone, a changed lock file, a
# removed package). A complete tree is left as it is, so a start needs no package registry.
node_modules_match_lock() {
  node -e '
    const fs = require("fs"), path = require("path");
    const lock = JSON.parse(fs.readFileSync("package-lock.json", "utf8"));
    for (const [dir, meta] of Object.entries(lock.packages || {})) {
      if (!dir.startsWith("node_modules/") || meta.link) continue;
      let installed;
      try { installed = JSON.parse(fs.readFileSync(path.join(dir, "package.json"), "utf8")); }
      catch { if (meta.optional) continue; process.exit(1); }
      if (installed.version !== meta.version) process.exit(1);
    }' 2>/dev/null
}
if [ -f "$here/../package.json" ]; then
  cd "$here/.."
  if [ ! -f package-lock.json ] || ! node_modules_match_lock; then
    echo "install-deps: installing the browser libraries (npm ci)"
    npm ci --no-audit --no-fund --loglevel=error
  fi
fi
