#!/usr/bin/env bash
# The agent's main job, the whole road of a diagnostic connection: installs the
# dependencies, builds the agent (build/network-agent), its development binary with the
# loopback gateway bridge (build/network-agent-dev), the development relay, the vehicle
# gateway simulator and the UDS tester, then in a network-namespace lab (tools/lab/lab.sh):
#
#   gateway namespace   build/enet-sim, a simulated HSFZ car behind the link 169.254.1.1/16
#   agent namespace     build/dev-relay on its 127.0.0.1, a CLIENT (build/network-agent)
#                       cabled to the car through en7 (169.254.3.4/16), a HOST
#                       (build/network-agent-dev) whose loopback bridge listens on
#                       127.0.0.1:6801 there, and build/uds-tester
#
# The HOST creates a session, the CLIENT joins it, discovers the car and announces it; the
# HOST shows the vehicle and opens its bridge; then the tester sends ReadDataByIdentifier
# F190 through the bridge (a stream across the relay to the CLIENT, which dials the car) and
# prints the answer with the VIN. The HOST's view is printed whenever it changes.
#
# The HOST, the relay and the tester run in the agent namespace too, not in the machine's
# own: the relay a lab CLIENT reaches, and whatever talks to that relay, must be in the lab.
# Nothing is added to the machine's own namespace and nothing leaves the lab.
#
#   bash scripts/run.sh [SECONDS]     (default 20; 0 runs until Ctrl-C; needs root)
#
# After SECONDS or on Ctrl-C it ends the session, stops everything, removes the lab, and
# exits 0 only when the HOST showed the vehicle and the UDS answer came back with its VIN.
#
#   bash scripts/run.sh --network PROFILE [SECONDS]
#
# The same with the agents' way to the relay through the link emulator (build/linkemu,
# tools/linkemu/README.md; PROFILE is lan, far, mobile, satellite or hotel). The lab gets an
# uplink beside the car's link, up0 10.78.0.0/31 in the agent namespace to rly0 10.78.0.1/31 in
# the gateway namespace (a /31, which the CLIENT does not scan for a car), and the relay runs
# in the gateway namespace on https://10.78.0.1; the HOST, the CLIENT and the tester stay in
# the agent namespace. linkemu holds up0's traffic by the profile in both directions. The
# profile's figures are printed once, and the HOST's line shows its round-trip time and
# quality word (the HOST's ping crosses up0 four times: HOST, relay, CLIENT, relay, HOST),
# again when the quality word changes and at most every 5 s for a new time.
#
#   bash scripts/run.sh --catalog [SECONDS]
#
# Relay selection instead (scripts/selection_demo.py), in the agent namespace of the same lab
# and without the car: three development relays whose health answers come 150, 60 and 10 ms
# late, a HOST and a CLIENT with a catalog of the three; both measure, the home relay picks
# one, and the session runs there. Exits 0 only when both met on the fastest relay.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
usage="usage: $0 [--catalog | --network PROFILE] [SECONDS]   (whole seconds; 0 runs until Ctrl-C)"
profiles="lan far mobile satellite hotel"  # build/linkemu's profiles (tools/linkemu/README.md)
catalog=""
network=""
if [ "${1:-}" = "--catalog" ]; then
  catalog=1
  shift
elif [ "${1:-}" = "--network" ]; then
  network="${2:-}"
  if [ -z "$network" ]; then
    echo "run.sh: --network needs a profile: $profiles (tools/linkemu/README.md)" >&2
    exit 2
  elif ! [[ " $profiles " == *" $network "* ]]; then
    echo "run.sh: unknown network profile '$network'; the profiles are: $profiles (tools/linkemu/README.md)" >&2
    exit 2
  fi
  shift 2
fi
seconds="${1:-20}"
if ! [[ $seconds =~ ^[0-9]+$ ]]; then
  echo "$usage" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "run.sh: needs root for the lab's network namespaces: sudo bash scripts/run.sh ${catalog:+--catalog }${network:+--network $network }$seconds" >&2
  exit 1
fi

bash scripts/install-deps.sh

unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
source scripts/build-config.sh

# The same configuration as the normal build of scripts/test.sh, so the two share build/.
na_configure build "${NORMAL_BUILD[@]}"
if [ -n "$catalog" ]; then
  echo "==> build the agent and the development relay"
  cmake --build build -j 2 --target network-agent dev-relay
elif [ -n "$network" ]; then
  echo "==> build the agents, the development relay, the gateway simulator, the UDS tester and the link emulator"
  cmake --build build -j 2 --target network-agent network-agent-dev dev-relay enet-sim uds-tester linkemu
else
  echo "==> build the agents, the development relay, the gateway simulator and the UDS tester"
  cmake --build build -j 2 --target network-agent network-agent-dev dev-relay enet-sim uds-tester
fi

lab="demo$$"
vin="WBA5R1C50KAJ12345"
bridge_port=6801
work="$(mktemp -d /tmp/run-demo.XXXXXX)"
sim_pid=""
demo_pid=""
emu_pid=""

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$demo_pid" ] && kill -0 "$demo_pid" 2>/dev/null; then
    kill -TERM "$demo_pid" 2>/dev/null || true
    wait "$demo_pid" 2>/dev/null || true
  fi
  if [ -n "$sim_pid" ]; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  # The end of its input ends linkemu (SIGTERM if it has not ended within 5 s): it removes its
  # rules and restores autocorking, before the lab goes.
  if [ -n "$emu_pid" ]; then
    exec 7>&-
    for _ in $(seq 50); do kill -0 "$emu_pid" 2>/dev/null || break; sleep 0.1; done
    kill -TERM "$emu_pid" 2>/dev/null || true
    wait "$emu_pid" 2>/dev/null || true
  fi
  bash tools/lab/lab.sh down "$lab"
  rm -rf "$work"
  echo "==> lab $lab removed"
  exit "$status"
}
# Ctrl-C before the demo runs stops the script; while it runs, the demo stops in order and
# its verdict is the exit status. It is told with SIGTERM: a background job starts with SIGINT
# ignored, so a SIGINT that came before its handler was set would be lost.
on_signal() {
  if [ -z "$demo_pid" ]; then exit 130; fi
  kill -TERM "$demo_pid" 2>/dev/null || true
}
trap cleanup EXIT
trap on_signal INT TERM

# wait_ready NAME PID FILE: until the program's ready line is in FILE (10 s at most), or it ends.
wait_ready() {
  local name="$1" pid="$2" file="$3"
  for _ in $(seq 100); do
    grep -q '"event":"ready"' "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { echo "run.sh: $name did not start" >&2; exit 1; }
    sleep 0.1
  done
  grep -q '"event":"ready"' "$file" && return 0
  echo "run.sh: $name is not ready after 10 s" >&2
  exit 1
}

if [ -n "$network" ]; then
  echo "==> lab $lab: $lab-agent (en7 169.254.3.4/16, up0 10.78.0.0/31) and $lab-gw (gw7 169.254.1.1/16, rly0 10.78.0.1/31)"
  bash tools/lab/lab.sh up "$lab" en7=169.254.3.4/16@gw7=169.254.1.1/16 up0=10.78.0.0/31@rly0=10.78.0.1/31 >/dev/null
else
  echo "==> lab $lab: $lab-agent (en7 169.254.3.4/16) and $lab-gw (gw7 169.254.1.1/16)"
  bash tools/lab/lab.sh up "$lab" en7=169.254.3.4/16@gw7=169.254.1.1/16 >/dev/null
fi

if [ -n "$catalog" ]; then
  echo "==> three relays, HOST and CLIENT in $lab-agent"
  bash tools/lab/lab.sh agent "$lab" python3 scripts/selection_demo.py build "$seconds" &
  demo_pid=$!
  while kill -0 "$demo_pid" 2>/dev/null; do wait "$demo_pid" || true; done
  if wait "$demo_pid"; then status=0; else status=$?; fi
  demo_pid=""
  exit "$status"
fi

# The default car, identified over HSFZ only: when a gateway answers both identifications the
# agent reports it as a DoIP vehicle, and the tester speaks HSFZ.
echo "==> enet-sim in $lab-gw: VIN $vin, the default car (gateway ECU 0x10), identified over HSFZ"
# A session of its own: Ctrl-C reaches the demo, which needs the car until it has stopped.
setsid bash tools/lab/lab.sh gw "$lab" build/enet-sim -vin "$vin" -protocols hsfz >"$work/gateway.jsonl" &
sim_pid=$!
wait_ready enet-sim "$sim_pid" "$work/gateway.jsonl"

relay_options=()
if [ -n "$network" ]; then
  # linkemu reads commands until its input ends: a fifo whose writer, fd 7, only this script
  # holds, so that it ends when the cleanup closes that, or when this script is gone.
  mkfifo "$work/linkemu.in"
  exec 7<>"$work/linkemu.in"
  setsid bash tools/lab/lab.sh emulate "$lab" up0 "$network" <"$work/linkemu.in" >"$work/linkemu.jsonl" 7>&- &
  emu_pid=$!
  wait_ready linkemu "$emu_pid" "$work/linkemu.jsonl"
  python3 -c '
import json, sys
ready = next(e for e in map(json.loads, open(sys.argv[1])) if e.get("event") == "ready")
s = ready["settings"]
loss = "%g %%" % s["loss_percent"] + (" in bursts of %g packets" % s["burst_length"] if s["burst_length"] else "")
print("==> linkemu on up0, profile %s, each way: delay %g ms, jitter %g ms, loss %s; the HOST round trip"
      " crosses up0 4 times: %g ms added" % (ready["profile"], s["delay_us"] / 1000, s["jitter_us"] / 1000,
                                             loss, 4 * s["delay_us"] / 1000))
' "$work/linkemu.jsonl"
  relay_options=(--relay-netns "$lab-gw" --relay-listen 10.78.0.1)
  echo "==> relay in $lab-gw on 10.78.0.1, behind linkemu; CLIENT, HOST and tester in $lab-agent"
else
  echo "==> relay, CLIENT, HOST and tester in $lab-agent"
fi
bash tools/lab/lab.sh agent "$lab" python3 scripts/session_demo.py "${relay_options[@]}" build "$seconds" \
  "$vin" "$work/gateway.jsonl" "$bridge_port" 7>&- &
demo_pid=$!
# A trapped signal ends `wait` early: wait again until the demo itself has ended, then take
# its exit status.
while kill -0 "$demo_pid" 2>/dev/null; do wait "$demo_pid" || true; done
if wait "$demo_pid"; then status=0; else status=$?; fi
demo_pid=""
if [ "$status" -gt 128 ]; then
  echo "==> interrupted before the demo could watch anything" >&2
  status=130
fi
exit "$status"
