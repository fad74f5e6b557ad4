#!/usr/bin/env bash
# The agent's main job: installs the dependencies, builds build/network-agent and the
# development relay, then runs a whole session on this machine: the relay on loopback, a
# HOST agent that creates a session and a CLIENT agent that joins it, both driven the way
# their parent application drives them (JSON commands on stdin, STATE and RESULT events on
# stdout). Prints each agent's states as they change, until both are "CONNECTED" with a
# round-trip time on show, and stops everything it started after SECONDS or on Ctrl-C.
#
#   bash scripts/run.sh [SECONDS]     (default 20; 0 runs until Ctrl-C)
#
# Nothing leaves this machine: the relay listens on 127.0.0.1 only, proxy settings are
# cleared, and no vehicle discovery runs in this build.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
seconds="${1:-20}"
if ! [[ $seconds =~ ^[0-9]+$ ]]; then
  echo "usage: $0 [SECONDS]   (whole seconds; 0 runs until Ctrl-C)" >&2
  exit 2
fi

bash scripts/install-deps.sh

unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
source scripts/build-config.sh

# The same configuration as the normal build of scripts/test.sh, so the two share build/.
echo "==> build build/network-agent and build/dev-relay"
na_configure build "${NORMAL_BUILD[@]}"
cmake --build build -j 2 --target network-agent dev-relay

# Once its peer is there the CLIENT scans for a vehicle: everything runs in a
# network namespace of its own that holds nothing but a loopback interface.
exec unshare --net sh -c 'ip link set lo up && exec python3 scripts/session_demo.py build "$0"' "$seconds"
