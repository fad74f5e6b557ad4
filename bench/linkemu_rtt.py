#!/usr/bin/env python3
"""Round trips and a bulk transfer across the lab's emulated link, per profile,
next to the bare figure of the same run.

A lab with one link (en7 in the agent namespace, gw7 in the gateway namespace),
a TCP echo server in the gateway namespace and linkemu on en7. For each profile:
ROUNDS round trips of a 16-byte message on one connection (TCP_NODELAY), and
one 1 MiB echo (sent and received at once), with the profile's own round trip
beside them. `lan` is the bare figure: the packets take the same path through
linkemu without being held. Needs root.

Usage: bench/linkemu_rtt.py [BUILD_DIR] [ROUNDS]   (defaults: build, 50)
"""
import json
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 50
here = os.path.dirname(os.path.abspath(__file__))
lab = os.path.join(here, "..", "tools", "lab", "lab.sh")
name = "lkbench%d" % os.getpid()
gateway = "10.77.0.2"
port = 7000
bulk = 1 << 20

ECHO = """
import socket
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((%r, %d)); s.listen(); print("ready", flush=True)
while True:
    c, _ = s.accept(); c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    while True:
        d = c.recv(65536)
        if not d: break
        c.sendall(d)
    c.close()
""" % (gateway, port)

# Runs in the agent namespace: the figures of one profile as one JSON line.
CLIENT = """
import json, socket, sys, threading, time
rounds, bulk = int(sys.argv[1]), int(sys.argv[2])
c = socket.create_connection((%r, %d)); c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
trips = []
for _ in range(rounds):
    t = time.monotonic(); c.sendall(b"x" * 16); n = 0
    while n < 16: n += len(c.recv(16 - n))
    trips.append((time.monotonic() - t) * 1000)
data = bytes(range(256)) * (bulk // 256); got = bytearray()
def read():
    while len(got) < len(data):
        d = c.recv(65536)
        if not d: break
        got.extend(d)
t = time.monotonic(); r = threading.Thread(target=read); r.start(); c.sendall(data); r.join()
print(json.dumps({"trips": trips, "bulk_s": time.monotonic() - t, "exact": bytes(got) == data}))
""" % (gateway, port)


def main():
    subprocess.run(["bash", lab, "up", name, "en7=10.77.0.1/24@gw7=10.77.0.2/24"], check=True, stdout=subprocess.DEVNULL)
    procs = []
    try:
        echo = subprocess.Popen(["bash", lab, "gw", name, sys.executable, "-c", ECHO], stdout=subprocess.PIPE, text=True)
        procs.append(echo)
        echo.stdout.readline()
        emu = subprocess.Popen(["bash", lab, "emulate", name, "en7", "lan", "-seed", "1"],
                               env=dict(os.environ, LINKEMU=os.path.join(build, "linkemu")),
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        procs.append(emu)
        json.loads(emu.stdout.readline())  # ready
        print("%-10s %8s %8s %8s %8s %10s" % ("profile", "rtt", "min", "median", "p90", "1MiB echo"))
        for profile in ["lan", "far", "mobile", "satellite", "hotel"]:
            emu.stdin.write("profile %s\n" % profile)
            emu.stdin.flush()
            settings = json.loads(emu.stdout.readline())["settings"]
            out = subprocess.run(["bash", lab, "agent", name, sys.executable, "-c", CLIENT, str(rounds), str(bulk)],
                                 check=True, capture_output=True, text=True).stdout
            r = json.loads(out)
            trips = sorted(r["trips"])
            print("%-10s %6.1fms %6.2fms %6.2fms %6.2fms %8.2fs%s" % (
                profile, 2 * settings["delay_us"] / 1000, trips[0], statistics.median(trips),
                trips[int(len(trips) * 0.9)], r["bulk_s"], "" if r["exact"] else " NOT EXACT"))
        emu.stdin.close()
        emu.wait(timeout=10)
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
        subprocess.run(["bash", lab, "down", name])


main()
