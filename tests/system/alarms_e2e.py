#!/usr/bin/env python3
"""The alarms through the real program in the foreground, on a real
station's log with a gap cut into it (tests/system/data/F099-gap.spy: 60
groups, 3.2 s in which every block was lost, 80 groups more):

  -alarm-pi:D3??,0,0  is raised by the station's PI F099;
  -alarm-lost:1,1     is raised in the gap and cleared after it.

The alarms are stored by one command, listed by -alarms, and read by the
foreground run, whose events come on standard error one line each. No
client ever connects: with an alarm configured the receiver is read from
the start all the same.

  tests/system/alarms_e2e.py --log LOG -- build/service/orvelbridge
"""
import argparse
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

EVENT = re.compile(r"^(information|warning|error) (0x[0-9A-F]{8}) (.*)$")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True)
    ap.add_argument("command", nargs="+")
    a = ap.parse_args()
    state = tempfile.mkdtemp(prefix="orvel-alarms-")
    env = dict(os.environ, ORVELBRIDGE_STATE_DIR=state, LANG="C")
    env.pop("LC_ALL", None)
    env.pop("LC_MESSAGES", None)

    listed = subprocess.run(a.command + ["-alarm-pi:D3??,0,0", "-alarm-lost:1,1", "-alarms"], env=env,
                            capture_output=True, text=True, timeout=60)
    if listed.returncode != 0 or "-alarm-pi:D3??,0,0\n" not in listed.stdout \
            or "-alarm-lost:1,1\n" not in listed.stdout:
        print(f"FAIL: -alarms printed {listed.stdout!r}, status {listed.returncode}, {listed.stderr!r}")
        return 1
    print("ok: the alarms are stored and listed", flush=True)

    port = free_port()
    env["ORVELBRIDGE_SIMULATOR"] = f"{os.path.abspath(a.log)},speed=1"
    proc = subprocess.Popen(a.command + ["-debug", f"-port:{port}"], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(
        l.decode("utf-8", "replace").rstrip("\r\n") for l in proc.stderr), daemon=True)
    reader.start()

    def events():
        return [m.groups() for m in map(EVENT.match, list(lines)) if m]

    def lost_cleared_after_gap():
        ev = events()
        pi = [i for i, e in enumerate(ev) if e[1] == "0x80000242"]
        if not pi:
            return False
        raised = [i for i, e in enumerate(ev) if e[1] == "0x80000241" and i > pi[0]]
        return any(e[1] == "0x40000251" and i > raised[0] for i, e in enumerate(ev)) if raised else False

    status = 0
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not lost_cleared_after_gap() and proc.poll() is None:
            time.sleep(0.1)
    finally:
        os.killpg(proc.pid, signal.SIGINT)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        reader.join(timeout=5)

    ev = events()
    if not any(e[1] == "0x40000213" for e in ev):
        print("FAIL: the receiver was not opened with no client connected")
        status = 1
    clients = [e for e in ev if e[1] == "0x40000216"]
    if clients:
        print(f"FAIL: a client connected: {clients}")
        status = 1
    pi = [e for e in ev if e[1] == "0x80000242"]
    if not pi or pi[0][2] != "Alarm raised: PI; seen: F099, expected: D3??.":
        print(f"FAIL: no PI alarm naming F099 and D3??: {pi}")
        status = 1
    else:
        print(f"ok: {pi[0][0]} {pi[0][1]} {pi[0][2]}")
    if not lost_cleared_after_gap():
        print("FAIL: RDS lost was not raised in the gap and cleared after it")
        status = 1
    else:
        for e in ev:
            if e[1] in ("0x80000241", "0x40000251"):
                print(f"ok: {e[0]} {e[1]} {e[2]}")
    if status:
        print("standard error was:\n  " + "\n  ".join(lines), flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
