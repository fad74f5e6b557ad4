#!/usr/bin/env python3
"""The whole road of a diagnostic connection, watched from the HOST.

    python3 scripts/session_demo.py [--relay-netns NS --relay-listen ADDRESS]
        BUILD_DIR SECONDS VIN GATEWAY_EVENTS [BRIDGE_PORT]

Run inside the agent namespace of a network-namespace lab (scripts/run.sh does that) whose
gateway namespace runs build/enet-sim with the VIN VIN and its event lines going to the file
GATEWAY_EVENTS. Starts there:

- build/dev-relay on 127.0.0.1 (HTTPS with its throwaway CA); with --relay-netns and
  --relay-listen, in the namespace NS instead, serving HTTPS on ADDRESS (an address of that
  namespace which the agents reach over a lab link, e.g. one under the link emulator);
- a HOST, build/network-agent-dev, whose loopback gateway bridge listens on
  127.0.0.1:BRIDGE_PORT (default 6801), and which creates a session;
- a CLIENT, build/network-agent, which joins it with the code the HOST was granted, then
  discovers the simulated car on the lab's links and announces it;
- once the HOST shows the vehicle with its bridge "READY": build/uds-tester, which sends
  ReadDataByIdentifier F190 (the VIN) to the gateway ECU through the HOST's bridge, across the
  relay and the CLIENT to the car, and prints the answer.

The agents are driven the way their parent application drives them (JSON commands on stdin,
STATE and RESULT events on stdout). Printed: each command ("->"); a line of the HOST's view
whenever its status, peer, vehicle, discovery, bridge, streams or telemetry changed (not one per
event; with the relay in another namespace also when the round trip's quality word changed, and
for a new round-trip time at most every few seconds); the same for the CLIENT's own few fields
(status, peer, streams, a discovery hint); the tester's request and answer; and what the
simulated gateway saw of that request. After SECONDS (0: until Ctrl-C) or on Ctrl-C it ends the
session, stops everything it started and exits 0 only when the HOST showed the vehicle and the
UDS answer came back with the VIN; otherwise it says what was missing and exits 1.

The CLIENT broadcasts on every Ethernet-like interface of its namespace: the script refuses to
run outside a network namespace made with `ip netns` (a lab's).
"""

import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

UDS_TARGET = 0x10  # the simulator's gateway ECU
UDS_REQUEST = "22F190"  # ReadDataByIdentifier, the VIN
TESTER_HOLD = "2s"  # the tester keeps its connection this long, so the open stream shows
RTT_EVERY = 5.0  # seconds between HOST lines shown only for a new round-trip time


def fail(message):
    print(f"demo: {message}", file=sys.stderr)
    sys.exit(1)


def in_lab_namespace():
    """Whether this process runs in a network namespace made with `ip netns` (a lab's)."""
    try:
        mine = os.stat("/proc/self/ns/net")
        for name in os.listdir("/run/netns"):
            named = os.stat(os.path.join("/run/netns", name))
            if (named.st_dev, named.st_ino) == (mine.st_dev, mine.st_ino):
                return True
    except OSError:
        pass
    return False


class Process:
    """A child whose stdout lines arrive on a queue shared with the other children.

    Children run in a session of their own: Ctrl-C reaches only this script, which stops
    them in order (an agent stopped by a signal would not end its session)."""

    def __init__(self, name, argv, events, env, stdin=True):
        self.name = name
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=sys.stderr, env=env, text=True,
                                     bufsize=1, start_new_session=True)
        self.thread = threading.Thread(target=self._pump, args=(events,), daemon=True)
        self.thread.start()

    def _pump(self, events):
        for line in self.proc.stdout:
            events.put((self.name, line.rstrip("\n")))
        self.proc.wait()
        events.put((self.name, None))

    def send(self, line):
        print(f"-> {self.name}: {line}", flush=True)
        try:
            self.proc.stdin.write(line + "\n")
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass

    def stop(self, timeout=10):
        if self.proc.poll() is None:
            if self.proc.stdin:
                try:
                    self.proc.stdin.close()  # end of input: an agent ends its session and exits
                except (BrokenPipeError, ValueError):
                    pass
            else:
                self.proc.terminate()
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                print(f"demo: {self.name} did not stop within {timeout} s; killing it", file=sys.stderr)
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


def follow(path, events, stop):
    """Puts each JSON line appended to `path` on the queue as ("gateway", object)."""
    with open(path, encoding="utf-8", errors="replace") as f:
        pending = ""
        while not stop.is_set():
            chunk = f.readline()
            if not chunk:
                time.sleep(0.1)
                continue
            pending += chunk
            if not pending.endswith("\n"):
                continue
            line, pending = pending.strip(), ""
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if isinstance(event, dict):
                events.put(("gateway", event))


def byte_count(n):
    return f"{n} B" if n < 10240 else f"{n / 1024:.1f} KiB"


def vehicle_text(v):
    if not v:
        return "no vehicle"
    return (f"vehicle {v.get('vin')} {v.get('protocol')} gateway {v.get('gatewayIp')} "
            f"via {v.get('interfaceName')} ({v.get('interfaceAddress')})")


def telemetry_text(t):
    parts = [f"telemetry {t.get('status')}"]
    if t.get("batteryVoltage") is not None:
        parts.append(f"{t['batteryVoltage']} V")
    if t.get("ignition") not in (None, "UNKNOWN"):
        parts.append(f"ignition {t['ignition']}")
    if t.get("engineState") not in (None, "UNKNOWN"):
        parts.append(f"engine {t['engineState']}")
    if t.get("rpm") is not None:
        parts.append(f"{t['rpm']} rpm")
    return " ".join(parts)


def rtt_text(rtt, quality):
    """`rtt 162.4 ms (Fair)`; under 10 ms with two decimals, as round trips on one machine are."""
    return f"rtt {rtt:.{1 if rtt >= 10 else 2}f} ms ({quality})"


def host_view(s, watch_rtt=False):
    """The HOST's state as a person watches it: what changes it, and the line to show. With
    watch_rtt the quality word is part of what changes it."""
    session = s["status"] + (f" {s['code']}" if s.get("code") else "") + (
        " peer" if s.get("peerConnected") else " no peer")
    discovery = f"discovery {s['discoveryStatus']}" + (
        f" ({s['discoveryHint']})" if s.get("discoveryHint") else "")
    streams = (f"streams {s['activeStreams']}, tx {byte_count(s['diagnosticBytesTx'])}, "
               f"rx {byte_count(s['diagnosticBytesRx'])}")
    if s.get("streamDisconnectReason"):
        streams += f", last ended {s['streamDisconnectReason']}"
    parts = [session, vehicle_text(s.get("vehicle")), discovery, f"bridge {s['bridgeStatus']}", streams,
             telemetry_text(s.get("telemetry") or {})]
    for key in ("lastDisconnect", "error"):
        if s.get(key):
            parts.append(f"{key}: {s[key]}")
    key = " | ".join(parts)
    shown = key
    if s.get("rttMs") is not None:
        shown += f" | {rtt_text(s['rttMs'], s.get('quality'))}"  # shown, but a new figure alone is no change
        if watch_rtt:
            key += f" | quality {s.get('quality')}"
    measured = (s.get("telemetry") or {}).get("measuredAt")
    if measured:
        shown += f" | telemetry age {max(0.0, time.time() - measured / 1000):.1f} s"  # likewise
    return key, shown


def client_view(s):
    """The CLIENT's own few fields: its vehicle and discovery status reach the HOST, not its own
    state; only a failed scan's hint shows here."""
    parts = [s["status"] + (" peer" if s.get("peerConnected") else " no peer"), f"streams {s['activeStreams']}"]
    if s.get("discoveryHint"):
        parts.append(f"discovery hint {s['discoveryHint']}")
    for key in ("lastDisconnect", "error"):
        if s.get(key):
            parts.append(f"{key}: {s[key]}")
    text = " | ".join(parts)
    return text, text


class GatewayWatch:
    """Picks the tester's request out of the simulator's events and what the gateway did with it."""

    def __init__(self, target, uds):
        self.target = target
        self.uds = uds.upper()
        self.peers = {}  # connection -> peer address
        self.connection = None
        self.saw_request = False
        self.answered = False

    def line(self, ev):
        kind, conn = ev.get("event"), ev.get("connection")
        if kind == "connected":
            self.peers[conn] = ev.get("peer")
            return None
        if kind == "received" and ev.get("kind") == "diagnostic" and self.connection is None \
                and ev.get("target") == self.target and str(ev.get("uds", "")).upper() == self.uds:
            self.connection = conn
            self.saw_request = True
            return (f"received {spaced(ev['uds'])} for {ev['target']:#04x} from {ev.get('source', 0):#04x} "
                    f"over {ev.get('protocol')}, connection {conn} from {self.peers.get(conn, '?')}")
        if conn != self.connection or conn is None:
            return None
        if kind == "sent":
            if ev.get("kind") == "positive":
                self.answered = True
            what = ev.get("kind")
            return f"sent {what}" + (f" {spaced(ev['uds'])}" if ev.get("uds") else "")
        if kind == "disconnected":
            return f"connection {conn} ended: {ev.get('reason')}"
        if kind == "fault":
            return f"fault {ev.get('fault')}"
        return None


def spaced(hex_text):
    h = str(hex_text).upper()
    return " ".join(h[i:i + 2] for i in range(0, len(h), 2))


def main():
    stopping = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: stopping.set())
    signal.signal(signal.SIGTERM, lambda *_: stopping.set())
    usage = ("usage: session_demo.py [--relay-netns NS --relay-listen ADDRESS] "
             "BUILD_DIR SECONDS VIN GATEWAY_EVENTS [BRIDGE_PORT]")
    args = sys.argv[1:]
    relay_options = {}
    while args and args[0] in ("--relay-netns", "--relay-listen"):
        if len(args) < 2:
            fail(usage)
        relay_options[args[0]] = args[1]
        args = args[2:]
    relay_netns = relay_options.get("--relay-netns")
    relay_listen = relay_options.get("--relay-listen")
    if len(args) not in (4, 5) or (relay_netns is None) != (relay_listen is None):
        fail(usage)
    build = os.path.abspath(args[0])
    seconds = float(args[1])
    vin = args[2]
    gateway_events = args[3]
    bridge_port = int(args[4]) if len(args) == 5 else 6801
    # A relay behind a lab link (an emulated one, as a rule): its round trip is worth watching.
    watch_rtt = relay_netns is not None
    if not in_lab_namespace():
        fail("refusing to run outside a lab's network namespace: the CLIENT broadcasts on every "
             "Ethernet-like interface. Run it in a lab's agent namespace (bash scripts/run.sh does).")
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}

    events = queue.Queue()
    workdir = tempfile.mkdtemp(prefix="session-demo-")
    ca = os.path.join(workdir, "relay-ca.pem")
    started = time.monotonic()

    def say(who, text):
        print(f"[{time.monotonic() - started:6.1f}s] {who}: {text}", flush=True)

    relay_argv = [os.path.join(build, "dev-relay"), "-write-ca", ca, "-exit-on-stdin-close"]
    if relay_netns:
        relay_argv = ["ip", "netns", "exec", relay_netns] + relay_argv + ["-listen", relay_listen]
    relay = Process("relay", relay_argv, events, env)
    children = [relay]
    follower_stop = threading.Event()
    threading.Thread(target=follow, args=(gateway_events, events, follower_stop), daemon=True).start()
    watch = GatewayWatch(UDS_TARGET, UDS_REQUEST)

    def next_event(timeout):
        try:
            return events.get(timeout=timeout)
        except queue.Empty:
            return None, None

    host = client = tester = None
    shown = {}
    rtt_shown, rtt_shown_at = None, 0.0  # the HOST's round-trip time last shown, and when
    vehicle_shown = None  # the HOST's vehicle when it matched the simulator's VIN
    bridge_ready = False
    stream_shown = False
    live_seen = None  # "before" or "after" the tester's request turned the telemetry PAUSED
    paused_seen = False
    tester_exit = None
    tester_vin = None
    wrong_protocol = None  # the protocol of a vehicle the tester cannot speak to
    try:
        name, ready = next_event(30)
        while name == "gateway":
            name, ready = next_event(30)
        if name != "relay" or not ready:
            fail("the development relay did not start")
        origin = json.loads(ready)["https"]
        say("demo", f"dev-relay listening on {origin}" + (f" in {relay_netns}" if relay_netns else ""))
        env["SSL_CERT_FILE"] = ca
        host = Process("HOST", [os.path.join(build, "network-agent-dev"), "-role", "HOST", "-relay", origin,
                                "-dev-bridge-port", str(bridge_port)], events, env)
        children.insert(0, host)
        host.send('{"id":"create","type":"CREATE_SESSION"}')

        deadline = started + seconds if seconds > 0 else None
        while not stopping.is_set():
            if deadline and time.monotonic() >= deadline:
                break
            name, line = next_event(0.2)
            if name is None:
                continue
            if name == "gateway":
                text = watch.line(line)
                if text:
                    say("gateway", text)
                continue
            if name == "tester":
                if line is None:
                    tester_exit = tester.proc.returncode
                    say("demo", f"uds-tester exited with status {tester_exit}")
                elif line.startswith("VIN "):
                    tester_vin = line[4:]
                    say("tester", line)
                else:
                    say("tester", line)
                continue
            if line is None:
                if name != "relay":
                    say("demo", f"{name} ended unexpectedly")
                break
            if name == "relay":
                continue
            event = json.loads(line)
            if event.get("type") == "RESULT":
                say(name, f"RESULT {event['id']} {event['error'] or 'ok'}")
                if event["error"]:
                    break
                continue
            state = event["state"]
            key, text = host_view(state, watch_rtt) if name == "HOST" else client_view(state)
            # A new round-trip time alone shows the HOST's line again only every RTT_EVERY seconds.
            new_rtt = (name == "HOST" and watch_rtt and state.get("rttMs") not in (None, rtt_shown)
                       and time.monotonic() - rtt_shown_at >= RTT_EVERY)
            if shown.get(name) != key or new_rtt:
                shown[name] = key
                say(name, text)
                if name == "HOST":
                    rtt_shown, rtt_shown_at = state.get("rttMs"), time.monotonic()
            if name == "HOST":
                v = state.get("vehicle")
                if v and v.get("vin") == vin and vehicle_shown is None:
                    vehicle_shown = v
                if state["bridgeStatus"] == "READY" and v:
                    bridge_ready = True
                if state["bridgeStatus"] == "DIAGNOSTIC_CONNECTED" and state["activeStreams"] >= 1:
                    stream_shown = True
                telemetry_status = (state.get("telemetry") or {}).get("status")
                if telemetry_status == "LIVE":
                    live_seen = "after" if paused_seen else "before"
                elif telemetry_status == "PAUSED" and live_seen:
                    paused_seen = True
                if client is None and state.get("code"):
                    client = Process("CLIENT", [os.path.join(build, "network-agent"), "-role", "CLIENT",
                                                "-relay", origin], events, env)
                    children.insert(1, client)
                    client.send(json.dumps({"id": "join", "type": "JOIN_SESSION", "code": state["code"]},
                                           separators=(",", ":")))
                # The tester starts once live values show, so that they are seen to step aside.
                if tester is None and v and state["bridgeStatus"] == "READY" and live_seen and not wrong_protocol:
                    if v.get("protocol") != "HSFZ":
                        wrong_protocol = v.get("protocol")
                        say("demo", f"the HOST shows a {wrong_protocol} vehicle; the tester speaks HSFZ only")
                        continue
                    argv = [os.path.join(build, "uds-tester"), "-port", str(bridge_port),
                            "-target", f"{UDS_TARGET:02X}", "-hold", TESTER_HOLD, "-expect-vin", vin,
                            UDS_REQUEST]
                    say("demo", "the HOST shows the vehicle, its live values and a READY bridge: " +
                        " ".join(argv[1:]))
                    tester = Process("tester", argv, events, env, stdin=False)
                    children.insert(0, tester)
        say("demo", "stopping")
        host.send('{"id":"end","type":"END_SESSION"}')
        # The HOST's last view: the session ended.
        end_by = time.monotonic() + 5
        while time.monotonic() < end_by:
            name, line = next_event(0.2)
            if name != "HOST" or not line:
                continue
            event = json.loads(line)
            if event.get("type") == "RESULT" and event.get("id") == "end":
                say(name, f"RESULT end {event['error'] or 'ok'}")
                break
            if event.get("type") == "STATE":
                key, text = host_view(event["state"], watch_rtt)
                if shown.get(name) != key:
                    shown[name] = key
                    say(name, text)
    finally:
        for child in children:
            child.stop()
        follower_stop.set()
        shutil.rmtree(workdir, ignore_errors=True)

    missing = []
    if vehicle_shown is None:
        missing.append(f"the HOST never showed the vehicle {vin}")
    if not bridge_ready:
        missing.append("the HOST's bridge never became READY with the vehicle")
    if wrong_protocol:
        missing.append(f"an HSFZ vehicle: the HOST showed a {wrong_protocol} one")
    elif tester is None:
        missing.append("the UDS request was never sent")
    elif tester_vin == vin and tester_exit in (0, None):
        pass  # the answer carried the VIN; a tester still holding its connection was stopped
    elif tester_exit is None:
        missing.append("the UDS request had not ended when the demo stopped")
    else:
        missing.append(f"the UDS answer did not come back with the VIN {vin} (uds-tester status {tester_exit})")
    notes = []
    if live_seen is None:
        missing.append("the HOST never showed LIVE telemetry")
    elif tester is not None and not paused_seen:
        missing.append("the HOST's telemetry never turned PAUSED for the tester's request")
    elif tester is not None and live_seen != "after":
        missing.append("the HOST's telemetry did not turn LIVE again after the tester's request")
    if tester is not None and not stream_shown:
        notes.append("the HOST never showed DIAGNOSTIC_CONNECTED with an active stream")
    if tester is not None and not watch.saw_request:
        notes.append("the gateway's events do not show the request")
    for note in notes:
        print(f"==> note: {note}", flush=True)
    if missing:
        for m in missing:
            print(f"==> missing: {m}", flush=True)
        return 1
    print(f"==> the HOST showed {vehicle_text(vehicle_shown)}, and ReadDataByIdentifier F190 through its bridge "
          f"came back from the car with the VIN {tester_vin}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
