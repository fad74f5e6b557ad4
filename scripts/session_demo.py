#!/usr/bin/env python3
"""A session between two agents on this machine, through the development relay.

    python3 scripts/session_demo.py BUILD_DIR [SECONDS]

Starts build/dev-relay on 127.0.0.1 (HTTPS with its throwaway CA), a HOST agent that
creates a session and a CLIENT agent that joins it with the code the HOST was granted,
the way their parent application would drive them: one JSON command per line on stdin,
one STATE or RESULT event per line on stdout. Prints every command ("->") and, for each
agent, every state whose status, peer, round-trip time or quality changed ("<-"). After
SECONDS (default 20; 0 runs until Ctrl-C) or on Ctrl-C it ends the session, stops both
agents and the relay, and exits 0 when both agents reached "CONNECTED" and the HOST showed
a round-trip time and quality.

Nothing leaves this machine: the relay listens on loopback only and proxy settings are
cleared. The agents' own processes never broadcast here (no vehicle discovery runs).
"""

import json
import os
import queue
import signal
import subprocess
import sys
import tempfile
import threading
import time


def fail(message):
    print(f"demo: {message}", file=sys.stderr)
    sys.exit(1)


class Process:
    """A child whose stdout lines arrive on a queue shared with the other children."""

    def __init__(self, name, argv, events, env=None):
        self.name = name
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=sys.stderr, env=env, text=True, bufsize=1)
        self.thread = threading.Thread(target=self._pump, args=(events,), daemon=True)
        self.thread.start()

    def _pump(self, events):
        for line in self.proc.stdout:
            events.put((self.name, line.rstrip("\n")))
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
            try:
                self.proc.stdin.close()  # end of input: the agent ends its session and exits
            except (BrokenPipeError, ValueError):
                pass
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


def summary(state):
    """The members worth showing, as one short line."""
    parts = [state.get("status", "?")]
    if state.get("code"):
        parts.append(state["code"])
    parts.append("peer" if state.get("peerConnected") else "no peer")
    if state.get("rttMs") is not None:
        parts.append(f"rtt {state['rttMs']:.3f} ms ({state.get('quality')})")
    network = state.get("network")
    if network:
        q = network.get("quality", {})
        parts.append(f"network {q.get('state')} loss {q.get('packetLossPercent')}% "
                     f"over {len(network.get('samples', []))} samples")
    for key in ("lastDisconnect", "error"):
        if state.get(key):
            parts.append(f"{key}: {state[key]}")
    return ", ".join(parts)


def main():
    if len(sys.argv) not in (2, 3):
        fail("usage: session_demo.py BUILD_DIR [SECONDS]")
    build = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) == 3 else 20.0
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("http_proxy", "https_proxy", "all_proxy")}

    events = queue.Queue()
    workdir = tempfile.mkdtemp(prefix="session-demo-")
    ca = os.path.join(workdir, "relay-ca.pem")
    relay = Process("relay", [os.path.join(build, "dev-relay"), "-write-ca", ca,
                              "-exit-on-stdin-close"], events, env)
    children = [relay]
    stopping = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: stopping.set())
    signal.signal(signal.SIGTERM, lambda *_: stopping.set())

    def next_event(timeout):
        try:
            return events.get(timeout=timeout)
        except queue.Empty:
            return None, None

    try:
        name, ready = next_event(30)
        if name != "relay" or not ready:
            fail("the development relay did not start")
        origin = json.loads(ready)["https"]
        print(f"==> dev-relay listening on {origin}", flush=True)
        env["SSL_CERT_FILE"] = ca
        agent = os.path.join(build, "network-agent")
        host = Process("HOST", [agent, "-role", "HOST", "-relay", origin], events, env)
        children.insert(0, host)
        host.send('{"id":"create","type":"CREATE_SESSION"}')

        client = None
        shown = {}
        reached = {"HOST": False, "CLIENT": False}
        host_latency = False
        deadline = time.monotonic() + seconds if seconds > 0 else None
        while not stopping.is_set():
            if deadline and time.monotonic() >= deadline:
                break
            name, line = next_event(0.2)
            if name is None:
                continue
            if line is None:
                if name != "relay":
                    print(f"demo: {name} ended", file=sys.stderr)
                break
            if name == "relay":
                continue
            event = json.loads(line)
            if event.get("type") == "RESULT":
                print(f"<- {name}: RESULT {event['id']} {event['error'] or 'ok'}", flush=True)
                if event["error"]:
                    break
                continue
            state = event["state"]
            text = summary(state)
            if shown.get(name) != text:
                shown[name] = text
                print(f"<- {name}: {text}", flush=True)
            if state["status"] == "CONNECTED":
                reached[name] = True
                if name == "HOST" and state.get("rttMs") is not None and state.get("quality"):
                    host_latency = True
            if name == "HOST" and client is None and state.get("code"):
                client = Process("CLIENT", [agent, "-role", "CLIENT", "-relay", origin], events, env)
                children.insert(1, client)
                client.send(json.dumps({"id": "join", "type": "JOIN_SESSION", "code": state["code"]},
                                       separators=(",", ":")))
        print("==> stopping", flush=True)
        host.send('{"id":"end","type":"END_SESSION"}')
    finally:
        for child in children:
            child.stop()
    ok = reached["HOST"] and reached["CLIENT"] and host_latency
    print("==> both agents reached CONNECTED and the HOST showed its round-trip time"
          if ok else "==> the session did not reach CONNECTED with a round-trip time on both sides", flush=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
