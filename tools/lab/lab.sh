#!/usr/bin/env bash
# The network-namespace lab: a namespace for the agent side with veth ends named
# like Ethernet adapters (en7, en8, ...) and a namespace for the simulated
# gateway with the other ends. Everything that broadcasts for a vehicle runs in
# here, never in the machine's own namespace. Needs root (ip netns, veth).
#
#   lab.sh up NAME LINK...     create NAME-agent and NAME-gw with one veth pair per LINK
#   lab.sh down NAME           delete both namespaces and every link in them
#   lab.sh agent NAME CMD...   run CMD in NAME-agent
#   lab.sh gw NAME CMD...      run CMD in NAME-gw
#   lab.sh emulate NAME IFACE PROFILE [OPTION...]
#                              run the link emulator (build/linkemu, or $LINKEMU)
#                              on IFACE in whichever lab namespace holds it, in
#                              the foreground; commands on stdin, ends at end of
#                              input or Ctrl-C (tools/linkemu/README.md)
#
# LINK is AGENTIF=ADDR[,ADDR...]@GWIF=ADDR[,ADDR...], addresses with a prefix:
#   en7=169.254.3.4/16@gw7=169.254.1.1/16
# An empty address list leaves that end without an address. Names are unique
# per lab (the links live only inside the lab's namespaces), so labs with
# different NAMEs run side by side.
set -euo pipefail

usage() {
  sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

die() {
  echo "lab.sh: $*" >&2
  exit 1
}

valid_name() { [[ "$1" =~ ^[A-Za-z0-9_][A-Za-z0-9_.-]{0,39}$ ]]; }
valid_ifname() { [[ "$1" =~ ^[A-Za-z0-9]{1,15}$ ]]; }
valid_cidr() { [[ "$1" =~ ^([0-9]{1,3}\.){3}[0-9]{1,3}/[0-9]{1,2}$ ]]; }

# The agent refuses adapters whose names look virtual; the lab's must not.
agent_ifname_ok() {
  local lower="${1,,}"
  local word
  for word in veth bridge tap tun docker virtual; do
    [[ "$lower" == *"$word"* ]] && return 1
  done
  return 0
}

sysctl_off() {
  # Replies come back over whichever link the gateway answered on; strict
  # reverse-path filtering would drop those that share a network.
  local ns="$1"
  ip netns exec "$ns" sh -c 'for f in /proc/sys/net/ipv4/conf/*/rp_filter; do echo 0 > "$f"; done'
}

# A link passes traffic only once the kernel has marked it running (its queue
# is attached then); until that, packets sent on it are dropped.
wait_running() {
  local ns="$1" ifname="$2" i
  for ((i = 0; i < 100; i++)); do
    if ip -n "$ns" -o link show dev "$ifname" | grep -q 'state UP'; then
      return 0
    fi
    sleep 0.05
  done
  die "link $ifname in $ns did not come up"
}

down() {
  local name="$1"
  local ns
  for ns in "$name-agent" "$name-gw"; do
    if [[ -e "/run/netns/$ns" ]]; then
      ip netns del "$ns" 2>/dev/null || true
    fi
  done
}

add_addresses() {
  local ns="$1" ifname="$2" list="$3"
  local addr
  [[ -z "$list" ]] && return 0
  IFS=',' read -r -a addrs <<<"$list"
  for addr in "${addrs[@]}"; do
    valid_cidr "$addr" || die "invalid address $addr"
    ip -n "$ns" addr add "$addr" dev "$ifname"
  done
}

up() {
  local name="$1"
  shift
  local agent="$name-agent" gw="$name-gw"
  [[ -e "/run/netns/$agent" || -e "/run/netns/$gw" ]] && die "lab $name exists"
  trap 'down "$name"' ERR
  ip netns add "$agent"
  ip netns add "$gw"
  ip -n "$agent" link set lo up
  ip -n "$gw" link set lo up
  sysctl_off "$agent"
  sysctl_off "$gw"

  local link agent_part gw_part agent_if agent_addrs gw_if gw_addrs
  for link in "$@"; do
    [[ "$link" == *=*@*=* ]] || die "invalid link $link"
    agent_part="${link%%@*}"
    gw_part="${link#*@}"
    agent_if="${agent_part%%=*}"
    agent_addrs="${agent_part#*=}"
    gw_if="${gw_part%%=*}"
    gw_addrs="${gw_part#*=}"
    valid_ifname "$agent_if" || die "invalid interface name $agent_if"
    valid_ifname "$gw_if" || die "invalid interface name $gw_if"
    agent_ifname_ok "$agent_if" || die "agent interface $agent_if looks virtual to the agent"
    # Created inside the agent namespace with the peer moved straight into the
    # gateway namespace: nothing ever appears in the machine's own namespace.
    ip -n "$agent" link add "$agent_if" type veth peer name "$gw_if" netns "$gw"
    add_addresses "$agent" "$agent_if" "$agent_addrs"
    add_addresses "$gw" "$gw_if" "$gw_addrs"
    ip netns exec "$agent" sh -c "echo 0 > /proc/sys/net/ipv4/conf/$agent_if/rp_filter"
    ip netns exec "$gw" sh -c "echo 0 > /proc/sys/net/ipv4/conf/$gw_if/rp_filter"
    # Without IPv6 on the links nothing but the lab's own traffic crosses them.
    ip netns exec "$agent" sh -c "echo 1 > /proc/sys/net/ipv6/conf/$agent_if/disable_ipv6" 2>/dev/null || true
    ip netns exec "$gw" sh -c "echo 1 > /proc/sys/net/ipv6/conf/$gw_if/disable_ipv6" 2>/dev/null || true
    ip -n "$gw" link set "$gw_if" up
    ip -n "$agent" link set "$agent_if" up
    wait_running "$agent" "$agent_if"
    wait_running "$gw" "$gw_if"
  done
  trap - ERR
  echo "$agent $gw"
}

# The emulator runs where the interface is; the lab's namespaces only.
emulate() {
  local name="$1" ifname="$2" profile="$3"
  shift 3
  valid_ifname "$ifname" || die "invalid interface name $ifname"
  local here ns=""
  here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
  local program="${LINKEMU:-$here/../../build/linkemu}"
  [[ -x "$program" ]] || die "no link emulator at $program (build the linkemu target, or set LINKEMU)"
  for candidate in "$name-agent" "$name-gw"; do
    if [[ -e "/run/netns/$candidate" ]] && ip -n "$candidate" link show dev "$ifname" >/dev/null 2>&1; then
      ns="$candidate"
      break
    fi
  done
  [[ -n "$ns" ]] || die "no interface $ifname in lab $name"
  # The far end of the veth pair holds the leaving direction where it arrives
  # (tools/linkemu/README.md, "Where packets wait").
  local other="$name-gw" peer_index peer_if
  [[ "$ns" == "$name-gw" ]] && other="$name-agent"
  local peer=()
  peer_index="$(ip -n "$ns" -o link show dev "$ifname" | sed -n 's/^[0-9]*: [^@:]*@if\([0-9]*\):.*/\1/p')"
  if [[ -n "$peer_index" ]]; then
    peer_if="$(ip -n "$other" -o link show | sed -n "s/^$peer_index: \([^@:]*\)[@:].*/\1/p")"
    [[ -n "$peer_if" ]] && peer=(-peer "$other/$peer_if")
  fi
  exec ip netns exec "$ns" "$program" -interface "$ifname" -profile "$profile" "${peer[@]}" "$@"
}

[[ $# -ge 2 ]] || usage
cmd="$1"
name="$2"
shift 2
valid_name "$name" || die "invalid lab name $name"
case "$cmd" in
  up) up "$name" "$@" ;;
  down) down "$name" ;;
  agent) [[ $# -ge 1 ]] || usage; exec ip netns exec "$name-agent" "$@" ;;
  gw) [[ $# -ge 1 ]] || usage; exec ip netns exec "$name-gw" "$@" ;;
  emulate) [[ $# -ge 2 ]] || usage; emulate "$name" "$@" ;;
  *) usage ;;
esac
