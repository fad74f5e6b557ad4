#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cpp) in build-asan/ (clang 14 with ASan + UBSan, the
# configuration that scripts/test.sh also runs the tests in) and runs each for the given number
# of seconds (default 30), two at a time.
#
#   bash scripts/fuzz.sh [seconds]
#
# Each target keeps its corpus in build-asan/corpus/<name>/, which grows from run to run,
# and also reads the checked-in seeds in fuzz/corpus/<name>/ when that folder exists.
# A crash, a sanitizer report, a leak or an input that hangs fails the target: its input is
# saved in build-asan/artifacts/<name>/ and the tail of its log is printed (the whole log is
# in build-asan/logs/<name>.log). Closes with "fuzz: N passed, N failed" and exits non-zero
# when any target failed. Skips, with exit status 0, when clang++-14 is not installed.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

seconds="${1:-30}"
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [seconds]   (a whole number of seconds per target, default 30)" >&2
  exit 2
fi

max_len=16384        # longest input the fuzzer generates, in bytes
input_timeout=20     # seconds one input may take before it counts as a hang

if ! command -v clang++-14 >/dev/null 2>&1; then
  echo "fuzz: clang++-14 is not installed; skipping fuzzing (scripts/install-deps.sh installs it)"
  exit 0
fi

# Fuzzing only feeds bytes to decoders; never let a proxy setting send anything anywhere.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
source scripts/build-config.sh

echo "==> configure build-asan (clang 14, libFuzzer + ASan + UBSan)"
na_configure build-asan "${ASAN_BUILD[@]}"
echo "==> build the fuzz targets in build-asan"
cmake --build build-asan -j 2 --target fuzz_targets

# One target per fuzz/<name>_fuzz.cpp, built as build-asan/fuzz/<name>_fuzz (going by the
# sources keeps a stale executable of a removed target from running).
shopt -s nullglob
sources=(fuzz/*_fuzz.cpp)
if [ ${#sources[@]} -eq 0 ]; then
  echo "fuzz: no fuzz targets yet (fuzz/*_fuzz.cpp)"
  exit 0
fi

# Any report ends the run as a failure; symbolized stacks need llvm-symbolizer.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && [ -x /usr/lib/llvm-14/bin/llvm-symbolizer ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
fi

jobs=2   # targets fuzzed at once: the machine has 2 cores and each fuzzer uses one

# fuzz_one NAME: fuzzes one target and prints its report; exits non-zero when it failed.
# Runs in the background, so it prints only at its end (reports never interleave).
fuzz_one() {
  local name="$1"
  local target="build-asan/fuzz/$name"
  local corpus="build-asan/corpus/$name"
  local artifacts="build-asan/artifacts/$name"
  local log="build-asan/logs/$name.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"

  # New inputs go to the first folder; the seeds are only read.
  local dirs=("$corpus")
  if [ -d "fuzz/corpus/$name" ]; then dirs+=("fuzz/corpus/$name"); fi

  local rc=0 report
  # The outer limit only catches a fuzzer that hangs outside any input.
  timeout --kill-after=10 $((seconds + 120)) "$target" \
    -max_total_time="$seconds" -max_len="$max_len" -timeout="$input_timeout" \
    -artifact_prefix="$artifacts/" -print_final_stats=1 "${dirs[@]}" >"$log" 2>&1 || rc=$?

  report="==> $name: $seconds s"$'\n'
  if [ "$rc" -eq 0 ]; then
    local runs files
    runs="$(grep -Eo '^Done [0-9]+ runs in [0-9]+ second' "$log" | tail -n 1 || true)"
    files=("$corpus"/*)
    echo "$report    ok: ${runs:-done}s, corpus of ${#files[@]} inputs"
    return 0
  fi
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    report+="    FAILED: still running after $((seconds + 120)) s"
  else
    report+="    FAILED with exit status $rc; inputs kept in $artifacts/, full log in $log"
  fi
  # The report from its first line; a long one is cut to its start and the fuzzer's end.
  local first
  first="$(grep -n -m 1 -E 'ERROR: |runtime error:|deadly signal|out-of-memory|timeout after' "$log" | cut -d: -f1 || true)"
  first="${first:-1}"
  report+=$'\n'"$(if [ $(($(wc -l <"$log") - first)) -le 60 ]; then
    sed -n "${first},\$p" "$log"
  else
    sed -n "${first},$((first + 40))p" "$log"
    echo "..."
    tail -n 12 "$log"
  fi | sed 's/^/    | /')"
  echo "$report"
  return 1
}

passed=0
failed=0
running=0
for source in "${sources[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    if wait -n; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
    running=$((running - 1))
  fi
  fuzz_one "$(basename "$source" .cpp)" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  if wait -n; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
  running=$((running - 1))
done

echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
