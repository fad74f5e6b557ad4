# The CMake configurations of the build folders, in one place for every script (sourced).
#
#   build/       GCC, RelWithDebInfo: the agent, the development tools, the tests and the
#                benchmarks. The real build/network-agent. Built without precompiled headers,
#                so it also shows that every file includes what it uses (and at -O2 most of a
#                file's time is optimisation, which a precompiled header does not save).
#   build-asan/  clang 14 with AddressSanitizer + UndefinedBehaviorSanitizer and libFuzzer's
#                coverage instrumentation: the tests and the fuzz targets link the same
#                instrumented libraries, so they are compiled once for both.
#   build-tsan/  GCC with ThreadSanitizer: the suites where threads meet (one test binary), the
#                agent and the development relay.
# shellcheck disable=SC2034  # the arrays are used by the scripts that source this file

NORMAL_BUILD=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++
  -DNA_TESTS=ON -DNA_BENCH=ON -DNA_FUZZ=OFF -DNA_SANITIZE=OFF -DNA_TSAN=OFF
  -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON)
ASAN_BUILD=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14
  -DNA_TESTS=ON -DNA_BENCH=OFF -DNA_FUZZ=ON -DNA_SANITIZE=OFF -DNA_TSAN=OFF)
TSAN_BUILD=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++
  -DNA_TESTS=ON -DNA_BENCH=OFF -DNA_FUZZ=OFF -DNA_SANITIZE=OFF -DNA_TSAN=ON)

# Let ccache share results between checkouts in different folders (CI builds a fresh clone).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"

# na_configure DIR ARGS...: cmake's configure step for a build folder. A folder last configured
# with another compiler starts afresh: cmake would otherwise throw its cache away on the change
# and reconfigure without the other settings given with it.
na_configure() {
  local dir="$1" want="" arg have
  shift
  for arg in "$@"; do
    case "$arg" in -DCMAKE_CXX_COMPILER=*) want="${arg#*=}" ;; esac
  done
  if [ -n "$want" ] && [ -f "$dir/CMakeCache.txt" ]; then
    have="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$dir/CMakeCache.txt")"
    if [ "$(basename "$have")" != "$want" ]; then rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"; fi
  fi
  cmake -S . -B "$dir" "$@"
}
