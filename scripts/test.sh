#!/usr/bin/env bash
# Installs the dependencies, then builds and runs the whole test suite (configurations in
# scripts/build-config.sh):
#   build/       normal build: the real build/network-agent and every test; then the
#                benchmarks, which are built so they keep compiling but not run;
#   build-asan/  clang AddressSanitizer + UndefinedBehaviorSanitizer build of every test, whose
#                instrumented libraries the fuzz targets reuse;
#   build-tsan/  ThreadSanitizer build of the suites where threads meet.
# Then runs every fuzz target through scripts/fuzz.sh.
#
#   bash scripts/test.sh            everything (what CI runs)
#   bash scripts/test.sh --quick    the developer's loop: the normal build of the unit tests
#                                   and those tests only (no process, integration or lab
#                                   tests, no sanitizers, benchmarks or fuzzing)
#
# Output ends with ctest's summary line of each build, the wall time of each phase, and one
# combined line "N passed, N failed" (every build's tests plus the fuzz targets). Exits
# non-zero on any failure. A configure or compile error stops at once; failing tests do not
# stop the later stages, so one run shows every failure.
#
# Environment: FUZZ_SECONDS (default 30) is each fuzz target's run time; 0 skips fuzzing.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# No test reads the terminal; CI may even start this script with standard input closed.
exec </dev/null

quick=false
case "${1:-}" in
  "") ;;
  --quick) quick=true ;;
  *)
    echo "usage: $0 [--quick]" >&2
    exit 2
    ;;
esac

jobs=2                # the machine has 2 cores
test_timeout=300      # seconds per test, unless the test sets its own
fuzz_seconds="${FUZZ_SECONDS:-30}"

bash scripts/install-deps.sh

# Tests only talk to loopback and their own namespaces: never through an inherited proxy.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

source scripts/build-config.sh

# Any sanitizer report fails the test that caused it.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp"

logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT

passed=0
failed=0
summary=()   # lines for the closing summary
phases=()    # "name: wall time" of each phase, in order
started=$SECONDS

# record_phase NAME START: phase NAME took from START (a value of $SECONDS) until now.
record_phase() {
  local took=$((SECONDS - $2))
  phases+=("$(printf '%-22s %3d:%02d' "$1" $((took / 60)) $((took % 60)))")
}

# timed NAME COMMAND...: runs the command and records its wall time as phase NAME.
timed() {
  local name="$1" start=$SECONDS rc=0
  shift
  "$@" || rc=$?
  record_phase "$name" "$start"
  return "$rc"
}

# ctest's closing line, e.g. "100% tests passed, 0 tests failed out of 42".
ctest_summary_re='^[0-9]+% tests passed, ([0-9]+) tests? failed out of ([0-9]+)'

finish() {
  echo
  echo "==> Summary"
  local line
  for line in "${summary[@]}"; do
    echo "$line"
  done
  echo
  echo "==> Wall time per phase (min:s)"
  for line in "${phases[@]}"; do
    echo "$line"
  done
  record_phase total "$started"
  echo "${phases[-1]}"
  echo "$passed passed, $failed failed"
  if [ "$failed" -ne 0 ]; then exit 1; fi
  exit 0
}

# tally NAME LOG RC PREFIX: adds the counts of LOG's last line "PREFIX: N passed, N failed" to
# the totals and the summary; a non-zero RC with no failure counted is one failure more.
# Returns 1 when LOG has no such line.
tally() {
  local name="$1" log="$2" rc="$3" prefix="$4"
  local re="^$prefix: ([0-9]+) passed, ([0-9]+) failed\$" line
  line="$(grep -E "$re" "$log" | tail -n 1 || true)"
  [[ $line =~ $re ]] || return 1
  passed=$((passed + BASH_REMATCH[1]))
  failed=$((failed + BASH_REMATCH[2]))
  summary+=("[$name] ${line#"$prefix": }")
  if [ "$rc" -ne 0 ] && [ "${BASH_REMATCH[2]}" -eq 0 ]; then
    failed=$((failed + 1))
    summary+=("[$name] FAILED: exited with status $rc")
  fi
}

# A configure or compile error: nothing after it can be trusted, so stop here.
stop_on_build_error() {
  summary+=("[$1] FAILED: $2")
  failed=$((failed + 1))
  finish
}

# run_suite NAME BUILD_DIR CMAKE_ARGS...: configure, build, run ctest, each timed. SUITE_TARGETS
# (build targets, space-separated; default test_programs) and SUITE_CTEST (further ctest
# arguments, such as a label) narrow a suite down.
run_suite() {
  local name="$1" dir="$2"
  shift 2
  local phase="${name#build-}"   # build -> normal, build-asan -> asan, ...
  if [ "$phase" = build ]; then phase=normal; fi
  local targets=() filter=()
  read -r -a targets <<<"${SUITE_TARGETS:-test_programs}"
  if [ -n "${SUITE_CTEST:-}" ]; then read -r -a filter <<<"$SUITE_CTEST"; fi
  echo
  echo "==> [$name] configure $dir"
  na_configure "$dir" "$@" || stop_on_build_error "$name" "configure"
  echo "==> [$name] build ${targets[*]}"
  timed "$phase build" cmake --build "$dir" -j "$jobs" --target "${targets[@]}" \
    || stop_on_build_error "$name" "build"

  echo "==> [$name] ctest"
  local log="$logs/$name.log" rc=0
  local start=$SECONDS
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout "$test_timeout" "${filter[@]}" 2>&1 \
    | tee "$log" || rc=$?
  record_phase "$phase tests" "$start"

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

if $quick; then
  SUITE_TARGETS=unit_tests SUITE_CTEST="-L unit" run_suite build build "${NORMAL_BUILD[@]}"
  finish
fi

# The normal build's tests keep every control-channel line they see (tests/support/control_log.h)
# for the schema check that follows them.
control_lines="$logs/control-lines"
mkdir -p "$control_lines"
NA_CONTROL_LOG_DIR="$control_lines" run_suite build build "${NORMAL_BUILD[@]}"

echo
echo "==> [schema] the tests' control-channel lines against docs/control-channel.schema.json"
rc=0
timed "schema check" bash -c 'set -o pipefail; bash scripts/install-node.sh && npm ci --prefix tools/control-schema \
  --no-audit --no-fund --loglevel=error && node --test tools/control-schema/ \
  && node tools/control-schema/check.mjs "$1" 2>&1 | tee "$2"' _ \
  "$control_lines" "$logs/schema.log" || rc=$?
if [ "$rc" -eq 0 ]; then
  passed=$((passed + 1))
  summary+=("[schema] $(grep -E '^control-channel schema: [0-9]+ agent lines' "$logs/schema.log" | head -n 1)")
else
  failed=$((failed + 1))
  summary+=("[schema] FAILED: $(tail -n 1 "$logs/schema.log" 2>/dev/null || echo "the check did not run")")
fi

echo
echo "==> [node] the Node client against build/network-agent"
rc=0
timed "node client" bash -c 'set -o pipefail; bash scripts/node-client.sh 2>&1 | tee "$1"' _ "$logs/node.log" || rc=$?
if ! tally node "$logs/node.log" "$rc" "node client"; then
  failed=$((failed + 1))
  summary+=("[node] FAILED: $(tail -n 1 "$logs/node.log" 2>/dev/null || echo "the client's tests did not run")")
fi

# The road over the emulated networks (label network) waits on the network more than it runs
# code: the normal build's run of it is enough.
SUITE_CTEST="-LE network" run_suite build-asan build-asan "${ASAN_BUILD[@]}"
SUITE_TARGETS="network-agent dev-relay tsan_tests" run_suite build-tsan build-tsan "${TSAN_BUILD[@]}"

# The benchmarks are built, not run: they must keep compiling.
echo
echo "==> [bench] build"
timed "bench build" cmake --build build -j "$jobs" || stop_on_build_error bench "build"
summary+=("[bench] built")

if [ "$fuzz_seconds" = 0 ]; then
  summary+=("[fuzz] skipped (FUZZ_SECONDS=0)")
else
  echo
  echo "==> [fuzz] $fuzz_seconds s per target"
  rc=0
  timed "fuzz" bash -c 'set -o pipefail; bash scripts/fuzz.sh "$1" 2>&1 | tee "$2"' _ "$fuzz_seconds" \
    "$logs/fuzz.log" || rc=$?
  # fuzz.sh closes with "fuzz: N passed, N failed" when it ran targets.
  if tally fuzz "$logs/fuzz.log" "$rc" fuzz; then
    :
  elif [ "$rc" -eq 0 ]; then
    summary+=("[fuzz] skipped: $(tail -n 1 "$logs/fuzz.log")")
  else
    failed=$((failed + 1))
    summary+=("[fuzz] FAILED: fuzz.sh exited with status $rc (see above)")
  fi
fi

finish
