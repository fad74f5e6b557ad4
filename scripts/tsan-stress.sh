#!/usr/bin/env bash
# Runs the ThreadSanitizer suites (build-tsan/tsan_tests: the suites where threads meet)
# N times in a row while a CPU load keeps every core busy, and counts ThreadSanitizer
# reports. Races between io threads show mostly when the threads are preempted at odd
# moments, which a busy machine (CI's, say) does and a quiet one rarely does.
#
#   bash scripts/tsan-stress.sh [N] [GTEST_FILTER]
#
# N defaults to 50. GTEST_FILTER defaults to the suites whose io_context runs on several
# threads and that take seconds, not minutes, per run: the vehicle link (two agents, two
# io threads), the stream sender's order and the websocket (client and server threads);
# '*' runs every test of the binary, the 20 MB stream stress among them. The load is
# stress-ng's CPU workers, one per core, installed from Debian when missing. Not part of
# CI. Exits non-zero when any run failed or reported a race; the log of each failing run
# is kept and named at the end.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
exec </dev/null

runs="${1:-50}"
filter="${2:-VehicleLink.*:StreamOrder.*:WebSocket.*}"

bash scripts/install-deps.sh
if ! command -v stress-ng >/dev/null; then
  apt=(env DEBIAN_FRONTEND=noninteractive apt-get)
  if [ "$(id -u)" -ne 0 ]; then apt=(sudo "${apt[@]}"); fi
  "${apt[@]}" install -y -qq --no-install-recommends stress-ng
fi
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

source scripts/build-config.sh
na_configure build-tsan "${TSAN_BUILD[@]}" >/dev/null
cmake --build build-tsan -j "$(nproc)" --target network-agent network-agent-dev dev-relay tsan_tests

# Halting keeps the first report and makes it fail the run; the suppressions are the CI's.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp"

logs="$(mktemp -d /tmp/tsan-stress.XXXXXX)"
stress-ng --cpu "$(nproc)" --timeout 0 --quiet &
load=$!
trap 'kill "$load" 2>/dev/null || true; wait "$load" 2>/dev/null || true' EXIT

failed=0
races=0
start=$SECONDS
for ((i = 1; i <= runs; i++)); do
  log="$logs/run-$i.log"
  rc=0
  build-tsan/tests/tsan_tests --gtest_filter="$filter" >"$log" 2>&1 || rc=$?
  found="$(grep -c '^WARNING: ThreadSanitizer' "$log" || true)"
  if [ "$rc" -ne 0 ] || [ "$found" -ne 0 ]; then
    failed=$((failed + 1))
    races=$((races + found))
    echo "run $i/$runs: FAILED (status $rc, $found ThreadSanitizer reports): $log"
    grep -E '^\[  FAILED  \]|^WARNING: ThreadSanitizer|^SUMMARY: ThreadSanitizer' "$log" | head -n 10 || true
  else
    echo "run $i/$runs: passed ($(grep -E '^\[  PASSED  \]' "$log" | head -n 1))"
    rm -f "$log"
  fi
done

echo "tsan-stress: $runs runs in $((SECONDS - start)) s beside $(nproc) CPU workers," \
  "$failed failed, $races ThreadSanitizer reports"
if [ "$failed" -ne 0 ]; then
  echo "tsan-stress: logs of the failed runs in $logs"
  exit 1
fi
rm -rf "$logs"
