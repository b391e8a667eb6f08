#!/bin/sh
# Rebuilds the country dataset built into the program (src/geoip/data/country-cidrs.dat.gz)
# from Debian's tor-geoipdb. The package depends on the tor daemon, so it is only downloaded
# and unpacked, never installed. Run from the repository root after a build (needs
# build/src/geoip/dodive_geoip_builtin_gen); commit the result with data/NOTICE kept.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
gen=${GEN:-$root/build/src/geoip/dodive_geoip_builtin_gen}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
apt-get download tor-geoipdb
dpkg-deb -x tor-geoipdb_*.deb x
"$gen" x/usr/share/tor/geoip x/usr/share/tor/geoip6 "$root/src/geoip/data/country-cidrs.dat.gz" \
  "$(dpkg-deb -f tor-geoipdb_*.deb Version)"
ls tor-geoipdb_*.deb >"$root/src/geoip/data/SOURCE"
