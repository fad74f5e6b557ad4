#!/usr/bin/env bash
# Builds and tests the Node client of the control channel (clients/node) against the real
# build/network-agent and build/dev-relay, which must be built already:
#
#   1. installs Debian's nodejs and npm when node or npm is missing (install-node.sh);
#   2. npm ci in clients/node (the committed lockfile; development tools only);
#   3. npm run build: the types from docs/control-channel.schema.json, then the TypeScript;
#   4. runs the tests in a network namespace of their own (unshare --net, loopback up), where
#      the session tests may start a CLIENT, whose scans never reach the machine's interfaces.
#
#   bash scripts/node-client.sh
#
# Needs root (or sudo for apt-get, and root for the namespace). NA_AGENT_BINARY and
# NA_DEV_RELAY_BINARY choose other binaries. Ends with the line
# "node client: N passed, N failed"; exits non-zero on any failure.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
client="$root/clients/node"

bash "$root/scripts/install-node.sh"
echo "node-client: node $(node --version), npm $(npm --version)"

export NA_AGENT_BINARY="${NA_AGENT_BINARY:-$root/build/network-agent}"
export NA_DEV_RELAY_BINARY="${NA_DEV_RELAY_BINARY:-$root/build/dev-relay}"
for binary in "$NA_AGENT_BINARY" "$NA_DEV_RELAY_BINARY"; do
  if [ ! -x "$binary" ]; then
    echo "node-client: $binary is missing: build the agent and the development relay first" >&2
    exit 1
  fi
done

cd "$client"
npm ci --no-audit --no-fund
npm run build

log="$(mktemp)"
trap 'rm -f "$log"' EXIT
# The tests talk to loopback only: never through an inherited proxy.
rc=0
env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u all_proxy -u ALL_PROXY \
  unshare --net -- sh -c 'ip link set lo up && exec node scripts/run-tests.mjs --test-reporter=tap' \
  >"$log" 2>&1 || rc=$?
cat "$log"

count() { sed -n "s/^# $1 \([0-9][0-9]*\)$/\1/p" "$log" | tail -n 1; }
passed="$(count pass)"
failed="$(count fail)"
cancelled="$(count cancelled)"
if [ -z "$passed" ] || [ -z "$failed" ]; then
  # No summary: the runner did not get as far (no namespace without root, say).
  echo "node client: the tests did not run (exit status $rc)"
  exit 1
fi
# A test cancelled (by a time limit, or because its file crashed) counts as failed.
failed=$((failed + ${cancelled:-0}))
echo "node client: $passed passed, $failed failed"
if [ "$rc" -ne 0 ] || [ "$failed" -ne 0 ]; then exit 1; fi
