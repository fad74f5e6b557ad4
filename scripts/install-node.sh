#!/usr/bin/env bash
# Makes sure Node.js and npm are on the PATH, for the control-channel schema check
# (tools/control-schema) and the Node client (clients/node): when either is missing, installs
# Debian's nodejs and npm. A Node.js that is already there (with its own npm) is left alone.
# Runs without a terminal and as root or through sudo, like install-deps.sh.
set -euo pipefail

if command -v node >/dev/null && command -v npm >/dev/null; then
  exit 0
fi
echo "install-node: installing Debian's nodejs and npm"
apt=(env DEBIAN_FRONTEND=noninteractive apt-get)
if [ "$(id -u)" -ne 0 ]; then apt=(sudo "${apt[@]}"); fi
"${apt[@]}" update -qq
"${apt[@]}" install -y -qq --no-install-recommends nodejs npm </dev/null
