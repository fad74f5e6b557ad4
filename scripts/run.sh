#!/usr/bin/env bash
# The agent's main job: installs the dependencies, builds build/network-agent and the
# development relay, starts the relay on loopback and runs the agent as a HOST against it,
# the way its parent application would: one JSON command per line on its standard input,
# one STATE or RESULT event per line back on its standard output. The HOST creates a
# session and shows the session code the relay granted, then ends the session. Each command
# is sent after the previous one's RESULT came back; every command ("->") and every event
# ("<-") is printed.
#
# Nothing leaves this machine: the relay listens on 127.0.0.1 only, proxy settings are
# cleared, and a HOST runs no vehicle discovery.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

commands=(
  '{"id":"1","type":"CREATE_SESSION"}'
  '{"id":"2","type":"END_SESSION"}'
)
event_timeout=60   # seconds to wait for the next event before giving up
code=""            # the session code the relay granted

bash scripts/install-deps.sh

unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
export CXX="${CXX:-g++}"

# The same configuration as the normal build of scripts/test.sh, so the two share build/.
echo "==> build build/network-agent and build/dev-relay"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNA_TESTS=ON -DNA_BENCH=ON -DNA_FUZZ=OFF -DNA_TSAN=OFF -DNA_SANITIZE=OFF
cmake --build build -j 2 --target network-agent dev-relay

agent="$root/build/network-agent"
pipes="$(mktemp -d)"
agent_pid=""
relay_pid=""
# shellcheck disable=SC2317  # runs from the EXIT trap
cleanup() {
  for pid in "$agent_pid" "$relay_pid"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$pipes"
}
trap cleanup EXIT

# The development relay, plain HTTP on 127.0.0.1 with a free port; its ready line names it.
mkfifo "$pipes/relay"
"$root/build/dev-relay" -http-port 0 >"$pipes/relay" &
relay_pid=$!
IFS= read -r -t 30 ready <"$pipes/relay" || { echo "run: the development relay did not start" >&2; exit 1; }
relay="$(sed -E 's/.*"http":"([^"]*)".*/\1/' <<<"$ready")"
echo "==> dev-relay listening on $relay"

mkfifo "$pipes/in" "$pipes/out"
echo "==> network-agent -role HOST -relay $relay -allow-local-http"
"$agent" -role HOST -relay "$relay" -allow-local-http <"$pipes/in" >"$pipes/out" &
agent_pid=$!
# Open in the order the agent opens them (its input first), or both sides would block.
exec {to_agent}>"$pipes/in"
exec {from_agent}<"$pipes/out"
# If the agent ends early, writing to it should fail with an error, not kill this script.
trap '' PIPE

# Prints the agent's events until one matches the pattern $1 (an empty pattern: until the
# agent's output ends). Fails when the agent ends first or stays silent for too long.
read_events() {
  local pattern="$1" line rc
  while true; do
    rc=0
    IFS= read -r -t "$event_timeout" line <&"$from_agent" || rc=$?
    if [ "$rc" -gt 128 ]; then
      echo "run: nothing from the agent for $event_timeout s" >&2
      return 1
    fi
    if [ -n "$line" ]; then echo "<- $line"; fi
    if [[ $line =~ \"code\":\"(VANT-[A-Z0-9]{6})\" ]]; then code="${BASH_REMATCH[1]}"; fi
    if [ "$rc" -ne 0 ]; then
      # End of the agent's output.
      [ -z "$pattern" ]
      return
    fi
    # shellcheck disable=SC2053  # the pattern is a glob on purpose
    if [ -n "$pattern" ] && [[ $line == $pattern ]]; then
      return 0
    fi
  done
}

# Stops the run: the agent is ended (by the EXIT trap) unless it has already exited.
fail() {
  echo "run: $1" >&2
  if ! kill -0 "$agent_pid" 2>/dev/null; then
    local status=0
    wait "$agent_pid" || status=$?
    agent_pid=""
    echo "run: network-agent exited with status $status" >&2
  fi
  exit 1
}

# The agent first announces its initial state.
read_events '*"type":"STATE"}' || fail "no initial STATE event"

for command in "${commands[@]}"; do
  id="$(sed -E 's/.*"id":"([^"]*)".*/\1/' <<<"$command")"
  echo "-> $command"
  printf '%s\n' "$command" >&"$to_agent"
  read_events "*\"id\":\"$id\",\"type\":\"RESULT\"}" || fail "no RESULT event for command $id"
done

# End of input makes the agent shut its session down and exit.
exec {to_agent}>&-
read_events "" || fail "the agent did not end after its input ended"
status=0
wait "$agent_pid" || status=$?
agent_pid=""
echo "==> network-agent exited with status $status"
if [ -n "$code" ]; then echo "==> the relay granted session code $code"; fi
exit "$status"
