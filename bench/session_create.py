#!/usr/bin/env python3
"""Whole-process figures for CREATE_SESSION against the development relay over
HTTPS on loopback, next to the same POST made by the curl command-line tool in
the same run.

  cold: a new agent per round, timed from CREATE_SESSION written on its stdin to
        its RESULT read from stdout (a new TLS connection each time), against a
        new curl process per round, timed from start to exit.
  warm: one agent for all rounds (its connection is reused), against one curl
        invocation posting every round on one connection (curl's own time_total
        per transfer, so curl carries no pipe or process cost here).

Usage: bench/session_create.py [BUILD_DIR] [ROUNDS]   (defaults: build, 100)
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 100
env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}


def start_agent(origin, ca):
    agent = subprocess.Popen(
        [os.path.join(build, "network-agent"), "-role", "HOST", "-relay", origin],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1,
        env=dict(env, SSL_CERT_FILE=ca))
    agent.stdout.readline()  # the first STATE
    return agent


def timed_command(agent, rid, kind):
    start = time.perf_counter()
    agent.stdin.write(json.dumps({"id": rid, "type": kind}) + "\n")
    agent.stdin.flush()
    while True:
        event = json.loads(agent.stdout.readline())
        if event["type"] == "RESULT" and event["id"] == rid:
            assert event["error"] == "", event
            return (time.perf_counter() - start) * 1000


def curl(ca, urls, extra):
    return subprocess.run(["curl", "-s", "-o", "/dev/null", "--cacert", ca, "-X", "POST"] + extra + urls,
                          capture_output=True, text=True, env=env, check=True)


def summary(name, xs):
    xs = sorted(xs)
    return f"{name}: median {statistics.median(xs):.3f} ms, p90 {xs[int(len(xs) * 0.9)]:.3f} ms"


with tempfile.TemporaryDirectory() as tmp:
    ca = os.path.join(tmp, "ca.pem")
    relay = subprocess.Popen(
        [os.path.join(build, "dev-relay"), "-write-ca", ca, "-rate", "0", "-exit-on-stdin-close"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    origin = json.loads(relay.stdout.readline())["https"]
    url = origin + "/api/sessions"

    cold_agent, cold_curl = [], []
    for i in range(rounds):
        agent = start_agent(origin, ca)
        cold_agent.append(timed_command(agent, "c", "CREATE_SESSION"))
        agent.stdin.close()
        agent.wait(timeout=10)
        start = time.perf_counter()
        curl(ca, [url], [])
        cold_curl.append((time.perf_counter() - start) * 1000)

    agent = start_agent(origin, ca)
    warm_agent = []
    for i in range(rounds + 1):
        warm_agent.append(timed_command(agent, f"c{i}", "CREATE_SESSION"))
        timed_command(agent, f"e{i}", "END_SESSION")
    agent.stdin.close()
    agent.wait(timeout=10)
    out = curl(ca, [url] * (rounds + 1), ["-w", "%{stderr}%{time_total}\\n"])
    warm_curl = [float(line) * 1000 for line in out.stderr.split()]
    warm_agent, warm_curl = warm_agent[1:], warm_curl[1:]  # the first opened the connection

    relay.stdin.close()
    relay.wait(timeout=10)

print(summary("cold agent CREATE_SESSION -> RESULT   ", cold_agent))
print(summary("cold curl process POST /api/sessions  ", cold_curl))
print(f"cold ratio agent/curl (median): {statistics.median(cold_agent) / statistics.median(cold_curl):.2f}")
print(summary("warm agent CREATE_SESSION -> RESULT   ", warm_agent))
print(summary("warm curl time_total on one connection", warm_curl))
print(f"warm ratio agent/curl (median): {statistics.median(warm_agent) / statistics.median(warm_curl):.2f}")
