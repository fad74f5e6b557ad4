#!/usr/bin/env bash
# Installs the dependencies, then builds and runs the whole test suite twice:
#   build/       normal build (RelWithDebInfo): the real build/network-agent, the tests,
#                and the benchmarks, which are built so they keep compiling but not run;
#   build-asan/  AddressSanitizer + UndefinedBehaviorSanitizer build of the tests;
#   build-tsan/  ThreadSanitizer build of the concurrency-heavy suites.
# Then runs every fuzz target through scripts/fuzz.sh.
#
# Output ends with ctest's summary line of each build and one combined line
# "N passed, N failed" (both builds' tests plus the fuzz targets). Exits non-zero on any
# failure. A configure or compile error stops at once; failing tests do not stop the
# later stages, so one run shows every failure.
#
# Environment: FUZZ_SECONDS (default 30) is each fuzz target's run time; 0 skips fuzzing.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# No test reads the terminal; CI may even start this script with standard input closed.
exec </dev/null

jobs=2                # the machine has 2 cores
test_timeout=300      # seconds per test, unless the test sets its own
fuzz_seconds="${FUZZ_SECONDS:-30}"

bash scripts/install-deps.sh

# Tests only talk to loopback and their own namespaces: never through an inherited proxy.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

# Let ccache share results between checkouts in different folders (CI builds a fresh clone).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
export CXX="${CXX:-g++}"

# Any sanitizer report fails the test that caused it.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp"

logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT

passed=0
failed=0
summary=()   # lines for the closing summary

# ctest's closing line, e.g. "100% tests passed, 0 tests failed out of 42".
ctest_summary_re='^[0-9]+% tests passed, ([0-9]+) tests? failed out of ([0-9]+)'

finish() {
  echo
  echo "==> Summary"
  local line
  for line in "${summary[@]}"; do
    echo "$line"
  done
  echo "$passed passed, $failed failed"
  if [ "$failed" -ne 0 ]; then exit 1; fi
  exit 0
}

# A configure or compile error: nothing after it can be trusted, so stop here.
stop_on_build_error() {
  summary+=("[$1] FAILED: $2")
  failed=$((failed + 1))
  finish
}

# run_suite NAME BUILD_DIR CMAKE_ARGS...: configure, build, run ctest. By default everything
# is built and every test runs; SUITE_TARGETS (build targets, space-separated) and
# SUITE_TESTS (a ctest -R pattern) narrow a suite down.
run_suite() {
  local name="$1" dir="$2"
  shift 2
  local targets=() filter=()
  if [ -n "${SUITE_TARGETS:-}" ]; then
    read -r -a targets <<<"$SUITE_TARGETS"
    targets=(--target "${targets[@]}")
  fi
  if [ -n "${SUITE_TESTS:-}" ]; then filter=(-R "$SUITE_TESTS"); fi
  echo
  echo "==> [$name] configure $dir"
  cmake -S . -B "$dir" -G Ninja "$@" || stop_on_build_error "$name" "configure"
  echo "==> [$name] build"
  cmake --build "$dir" -j "$jobs" "${targets[@]}" || stop_on_build_error "$name" "build"

  echo "==> [$name] ctest"
  local log="$logs/$name.log" rc=0
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout "$test_timeout" "${filter[@]}" 2>&1 \
    | tee "$log" || rc=$?

  local line
  line="$(grep -E "$ctest_summary_re" "$log" | tail -n 1 || true)"
  if [[ $line =~ $ctest_summary_re ]]; then
    local bad="${BASH_REMATCH[1]}" total="${BASH_REMATCH[2]}"
    passed=$((passed + total - bad))
    failed=$((failed + bad))
    summary+=("[$name] ctest:" "$line")
    if [ "$bad" -ne 0 ]; then
      # ctest's list of the failing tests, without its closing "Errors while running CTest".
      mapfile -t -O "${#summary[@]}" summary \
        < <(sed -n '/^The following tests FAILED:/,$p' "$log" | grep -v '^Errors while running CTest')
    fi
    if [ "$rc" -ne 0 ] && [ "$bad" -eq 0 ]; then
      # ctest failed without a failing test (e.g. a test could not be started).
      failed=$((failed + 1))
      summary+=("[$name] FAILED: ctest exited with status $rc")
    fi
  elif grep -q 'No tests were found' "$log" && [ "$rc" -eq 0 ]; then
    summary+=("[$name] ctest: no tests found")
  else
    failed=$((failed + 1))
    summary+=("[$name] FAILED: ctest exited with status $rc and printed no summary")
  fi
}

common=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DNA_TESTS=ON -DNA_FUZZ=OFF -DNA_TSAN=OFF)

run_suite build build "${common[@]}" -DNA_SANITIZE=OFF -DNA_BENCH=ON
run_suite build-asan build-asan "${common[@]}" -DNA_SANITIZE=ON -DNA_BENCH=OFF
# ThreadSanitizer for the suites where threads meet: the relay link (in-process and with
# TSan-built agent processes) and the stream manager.
SUITE_TARGETS="network-agent dev-relay session_tests integration_tests transport_tests" \
SUITE_TESTS='^(WebSocket|Link|LinkTest|ShortSessionLinkTest|LinkChurn|Stream|Manager)' \
  run_suite build-tsan build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNA_TESTS=ON -DNA_FUZZ=OFF \
  -DNA_SANITIZE=OFF -DNA_TSAN=ON -DNA_BENCH=OFF

if [ "$fuzz_seconds" = 0 ]; then
  summary+=("[fuzz] skipped (FUZZ_SECONDS=0)")
else
  echo
  echo "==> [fuzz] $fuzz_seconds s per target"
  rc=0
  bash scripts/fuzz.sh "$fuzz_seconds" 2>&1 | tee "$logs/fuzz.log" || rc=$?
  # fuzz.sh closes with "fuzz: N passed, N failed" when it ran targets.
  fuzz_re='^fuzz: ([0-9]+) passed, ([0-9]+) failed$'
  line="$(grep -E "$fuzz_re" "$logs/fuzz.log" | tail -n 1 || true)"
  if [[ $line =~ $fuzz_re ]]; then
    passed=$((passed + BASH_REMATCH[1]))
    failed=$((failed + BASH_REMATCH[2]))
    summary+=("[fuzz] ${line#fuzz: }")
    if [ "$rc" -ne 0 ] && [ "${BASH_REMATCH[2]}" -eq 0 ]; then
      failed=$((failed + 1))
      summary+=("[fuzz] FAILED: fuzz.sh exited with status $rc")
    fi
  elif [ "$rc" -eq 0 ]; then
    summary+=("[fuzz] skipped: $(tail -n 1 "$logs/fuzz.log")")
  else
    failed=$((failed + 1))
    summary+=("[fuzz] FAILED: fuzz.sh exited with status $rc (see above)")
  fi
fi

finish
