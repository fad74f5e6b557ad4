#!/usr/bin/env bash
# Runs bench/discovery_bench.cpp inside a network-namespace lab with 8 agent
# interfaces (en7 ... en14) on one link-local network, each leading to the same
# simulated gateway, and prints the figures as ratios. Needs root.
#
#   bash bench/discovery_lab.sh [BUILD_DIR]     (default: build)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
lab="$root/tools/lab/lab.sh"
name="nabench$$"
ip_prog="$(command -v ip)"

for f in "$build/bench/discovery_bench" "$build/enet-sim"; do
  [[ -x "$f" ]] || { echo "discovery_lab: $f is not built" >&2; exit 1; }
done

links=()
for i in $(seq 0 7); do
  links+=("en$((7 + i))=169.254.3.$((10 + i))/16@gw$((7 + i))=169.254.1.1/16")
done
bash "$lab" up "$name" "${links[@]}" >/dev/null
trap 'bash "$lab" down "$name"' EXIT

json="$(mktemp)"
bash "$lab" agent "$name" env \
  NA_LAB_AGENT_NAMESPACE="$name-agent" NA_LAB_GATEWAY_NAMESPACE="$name-gw" \
  NA_ENET_SIM="$build/enet-sim" NA_IP="$ip_prog" \
  "$build/bench/discovery_bench" --benchmark_out="$json" --benchmark_out_format=json

python3 - "$json" <<'PY'
import json, sys
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def ms(b, key): return b[key] if b["time_unit"] == "ms" else b[key] / 1e6
found, silent, flood = runs["BM_ScanFound"], runs["BM_ScanSilent"], runs["BM_ScanFlood"]
window_ms = found["window_s"] * 1000
print()
print("8 interfaces, 16 probes per scan")
print(f"found : wall {ms(found,'real_time'):.1f} ms = {ms(found,'real_time')/window_ms:.3f} x window; "
      f"CPU {ms(found,'cpu_time'):.2f} ms = {ms(found,'cpu_time')/ms(found,'real_time')*100:.2f} % of wall")
print(f"silent: wall {ms(silent,'real_time'):.1f} ms = {ms(silent,'real_time')/window_ms:.3f} x window; "
      f"CPU {ms(silent,'cpu_time'):.2f} ms")
print(f"flood : wall {ms(flood,'real_time'):.1f} ms = {ms(flood,'real_time')/window_ms:.3f} x window; "
      f"CPU {ms(flood,'cpu_time'):.2f} ms = {ms(flood,'cpu_time')/ms(silent,'cpu_time'):.2f} x silent")
print(f"peak heap per scan: silent {silent['peak_heap_bytes']:.0f} B, found {found['peak_heap_bytes']:.0f} B, "
      f"flood {flood['peak_heap_bytes']:.0f} B = {flood['peak_heap_bytes']/silent['peak_heap_bytes']:.2f} x silent")
PY
rm -f "$json"
