#!/usr/bin/env python3
"""Relay selection, watched from both agents.

    python3 scripts/selection_demo.py BUILD_DIR SECONDS

Run inside the agent namespace of a network-namespace lab (scripts/run.sh --catalog does that).
Starts there three build/dev-relay processes on 127.0.0.1 (plain HTTP), each answering its health
requests with a different added delay, as relays in three regions would:

    eu   150 ms   (also the agents' home relay, -relay)
    us    60 ms
    ap    10 ms

and a HOST and a CLIENT (build/network-agent) with the same -relay-catalog of the three. The
HOST creates a session (a match on the home relay), the CLIENT joins it with the code the HOST
shows; both measure every relay, the home relay picks the relay whose larger round trip of the
two sides is the lowest, and both agents move their session there.

Printed: each command ("->"); each agent's relay selection whenever it changes (WAITING,
MEASURING, CONNECTING, SELECTED, with the relay's id and name) and its status; the scores both
sides posted and the home relay's choice; which relay holds the session's two connections. After
SECONDS (0: until Ctrl-C) or on Ctrl-C the HOST ends the session, and the demo shows that the home
relay saw the match end and the selected relay the session end. Exits 0 only when both agents
were connected to each other on the relay with the lowest delay.

The CLIENT broadcasts on every Ethernet-like interface of its namespace: the script refuses to
run outside a network namespace made with `ip netns` (a lab's).
"""

import json
import os
import queue
import signal
import sys
import time
import urllib.request

from session_demo import Process, fail, in_lab_namespace

RELAYS = [("eu", "Europe", 150), ("us", "US East", 60), ("ap", "Asia Pacific", 10)]
HOME = "eu"
EXPECTED = "ap"  # the lowest delay


def fetch(origin, path):
    # Loopback only, inside the lab; no proxy in the way.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(origin + path, timeout=5) as answer:
        return json.loads(answer.read())


def score_text(scores):
    if scores is None:
        return "none"
    parts = []
    for s in scores:
        if s["rttMs"] is None:
            parts.append(f"{s['id']} unreachable ({s['failures']} failures)")
        else:
            parts.append(f"{s['id']} {s['rttMs']:.1f} ms (spread {s['spreadMs']:.1f})")
    return ", ".join(parts)


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    build, seconds = sys.argv[1], int(sys.argv[2])
    if not in_lab_namespace():
        fail("refusing to run a CLIENT outside a lab's network namespace")
    env = {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "https_proxy", "all_proxy")}
    events = queue.Queue()
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(True))

    def say(who, text):
        print(f"[{time.strftime('%H:%M:%S')}] {who:6} {text}", flush=True)

    relays, origins, started = {}, {}, []
    try:
        for rid, name, delay in RELAYS:
            p = Process(rid, [os.path.join(build, "dev-relay"), "-http-port", "0", "-test-controls",
                              "-health-delay-ms", str(delay), "-exit-on-stdin-close"], events, env)
            started.append(p)
            relays[rid] = p
        while len(origins) < len(RELAYS):
            who, line = events.get(timeout=30)
            if line is None:
                fail(f"dev-relay {who} ended before it was ready")
            if who in relays and who not in origins:
                origins[who] = json.loads(line)["http"]
                delay = next(d for r, _, d in RELAYS if r == who)
                say(who, f"dev-relay on {origins[who]}, health answers {delay} ms late")
        catalog = json.dumps([{"id": r, "name": n, "url": origins[r]} for r, n, _ in RELAYS], separators=(",", ":"))

        agents = {}
        for role in ("HOST", "CLIENT"):
            argv = [os.path.join(build, "network-agent"), "-role", role, "-relay", origins[HOME],
                    "-allow-local-http", "-relay-catalog", catalog]
            agents[role] = Process(role, argv, events, env)
            started.append(agents[role])
        say("demo", f"both agents: home relay {HOME}, catalog {', '.join(r for r, _, _ in RELAYS)}")

        shown = {"HOST": None, "CLIENT": None}
        connected = {"HOST": None, "CLIENT": None}
        code = None
        joined = False
        deadline = time.monotonic() + seconds if seconds > 0 else None
        agents["HOST"].send('{"id":"create","type":"CREATE_SESSION"}')
        while not stopping and (deadline is None or time.monotonic() < deadline):
            try:
                who, line = events.get(timeout=0.2)
            except queue.Empty:
                continue
            if line is None:
                fail(f"{who} ended early")
            if who not in agents:
                continue
            event = json.loads(line)
            if event.get("type") == "RESULT":
                if event.get("error"):
                    fail(f"{who} refused {event['id']}: {event['error']}")
                continue
            s = event["state"]
            view = (s["status"], s["relaySelection"], s["relayId"], s["relayName"], s["peerConnected"])
            if view != shown[who]:
                shown[who] = view
                relay = f" relay {s['relayId']} ({s['relayName']})" if s["relayId"] else ""
                selection = s["relaySelection"] or "-"
                say(who, f"{s['status']:12} selection {selection:10}{relay}"
                         f"{' peer connected' if s['peerConnected'] else ''}{' ' + s['error'] if s['error'] else ''}")
            if who == "HOST" and s["code"] and code is None:
                code = s["code"]
            if code and not joined and s["relaySelection"] == "WAITING":
                joined = True
                agents["CLIENT"].send(json.dumps({"id": "join", "type": "JOIN_SESSION", "code": code},
                                                 separators=(",", ":")))
            if s["status"] == "CONNECTED" and s["relaySelection"] == "SELECTED" and connected[who] is None:
                connected[who] = s["relayId"]
                if all(connected.values()):
                    match = fetch(origins[HOME], "/test/matches")["matches"][0]
                    say(HOME, f"HOST measured:   {score_text(match['hostScores'])}")
                    say(HOME, f"CLIENT measured: {score_text(match['clientScores'])}")
                    say(HOME, f"selected {match['relayId']}; session {match['sessionCode']} registered there")
                    chosen = match["relayId"]
                    for role in ("HOST", "CLIENT"):
                        log = fetch(origins[chosen], f"/test/ws/log?code={match['sessionCode']}&role={role}")
                        say(chosen, f"{role} connected to the session here: {log['connected']}")
                    if seconds == 0:
                        say("demo", "the session runs on the selected relay; Ctrl-C ends it")

        say("demo", "ending the session")
        agents["HOST"].send('{"id":"end","type":"END_SESSION"}')
        time.sleep(1.5)
        if code:
            matches = fetch(origins[HOME], "/test/matches")["matches"]
            say(HOME, f"match {code} ended: {bool(matches and matches[0]['ended'])}")
            chosen = connected["HOST"]
            if chosen:
                say(chosen, f"session end requests: {fetch(origins[chosen], '/test/session-ends')['codes']}")
    finally:
        for p in reversed(started):
            p.stop()

    if connected["HOST"] == EXPECTED and connected["CLIENT"] == EXPECTED:
        print(f"==> both agents measured the three relays and met on {EXPECTED}, the one with the lowest delay",
              flush=True)
        return 0
    print(f"==> missing: both agents connected on {EXPECTED} (HOST: {connected['HOST']}, "
          f"CLIENT: {connected['CLIENT']})", flush=True)
    return 1


if __name__ == "__main__":
    sys.exit(main())
