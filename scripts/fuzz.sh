#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cpp) with clang 14 in build-fuzz/ and runs each
# for the given number of seconds (default 30).
#
#   bash scripts/fuzz.sh [seconds]
#
# Each target keeps its corpus in build-fuzz/corpus/<name>/, which grows from run to run,
# and also reads the checked-in seeds in fuzz/corpus/<name>/ when that folder exists.
# A crash, a sanitizer report, a leak or an input that hangs fails the target: its input is
# saved in build-fuzz/artifacts/<name>/ and the tail of its log is printed (the whole log is
# in build-fuzz/logs/<name>.log). Closes with "fuzz: N passed, N failed" and exits non-zero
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
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"

echo "==> configure build-fuzz (clang 14, libFuzzer + ASan + UBSan)"
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNA_FUZZ=ON
echo "==> build build-fuzz"
cmake --build build-fuzz -j 2

# One target per fuzz/<name>_fuzz.cpp, built as build-fuzz/fuzz/<name>_fuzz (going by the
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

passed=0
failed=0
for source in "${sources[@]}"; do
  name="$(basename "$source" .cpp)"
  target="build-fuzz/fuzz/$name"
  corpus="build-fuzz/corpus/$name"
  artifacts="build-fuzz/artifacts/$name"
  log="build-fuzz/logs/$name.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"

  # New inputs go to the first folder; the seeds are only read.
  dirs=("$corpus")
  if [ -d "fuzz/corpus/$name" ]; then dirs+=("fuzz/corpus/$name"); fi

  echo "==> $name: $seconds s"
  rc=0
  # The outer limit only catches a fuzzer that hangs outside any input.
  timeout --kill-after=10 $((seconds + 120)) "$target" \
    -max_total_time="$seconds" -max_len="$max_len" -timeout="$input_timeout" \
    -artifact_prefix="$artifacts/" -print_final_stats=1 "${dirs[@]}" >"$log" 2>&1 || rc=$?

  if [ "$rc" -eq 0 ]; then
    passed=$((passed + 1))
    runs="$(grep -Eo '^Done [0-9]+ runs in [0-9]+ second' "$log" | tail -n 1 || true)"
    files=("$corpus"/*)
    echo "    ok: ${runs:-done}s, corpus of ${#files[@]} inputs"
  else
    failed=$((failed + 1))
    if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
      echo "    FAILED: still running after $((seconds + 120)) s"
    else
      echo "    FAILED with exit status $rc; inputs kept in $artifacts/, full log in $log"
    fi
    # The report from its first line; a long one is cut to its start and the fuzzer's end.
    first="$(grep -n -m 1 -E 'ERROR: |runtime error:|deadly signal|out-of-memory|timeout after' "$log" | cut -d: -f1 || true)"
    first="${first:-1}"
    if [ $(($(wc -l <"$log") - first)) -le 60 ]; then
      sed -n "${first},\$p" "$log"
    else
      sed -n "${first},$((first + 40))p" "$log"
      echo "..."
      tail -n 12 "$log"
    fi | sed 's/^/    | /'
  fi
done

echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
