# The settings of the normal build, shared by scripts/test.sh and scripts/run.sh (sourced, from
# the checkout's root), so that the run command reuses what the test command compiled: the same
# build folder, the same CMake options and the same compiler cache.
#
# Line tables only as debug information (-g1: enough for sanitizer reports and backtraces, a
# fraction of the compile time and memory of -g); compiler warnings fail the build.
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/dodive-ccache}"
export CCACHE_MAXSIZE=3G
# Paths relative to the checkout, so a clone in another folder reuses what an earlier build compiled.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
# ccache otherwise keys every compile that emits debug information on the build folder, and no
# other clone would find it (the line tables then name the folder of the build that compiled it).
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
dodive_build_dir=build
# The unit tests are left out: scripts/test.sh runs them in its AddressSanitizer build. So are the
# benchmarks from the default target: they are run by hand; scripts/test.sh builds them here by
# name (dodive_benches), scripts/run.sh does not.
dodive_cmake_args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDODIVE_BENCH=OFF -DDODIVE_LINE_DEBUG_INFO=ON
  -DDODIVE_WERROR=ON -DDODIVE_UNIT_TESTS=OFF)
