#!/usr/bin/env python3
"""uecp-monitor.exe under Wine against orvelbridge.exe -debug with the
simulated demo station, both in the test prefix:

  monitor_e2e.py --monitor build/win/tools/uecp-monitor/uecp-monitor.exe \
      -- wine build/win/service/orvelbridge.exe

The plain monitor must print the opening message and group lines; with
--decode it must show the demo station's name and RadioText. Each run ends
by its own limit (--count, --duration), as Wine hands no Ctrl+C to a
program without a console.
"""
import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "system"))
import debug_e2e  # noqa: E402


def monitor(wine, exe, *args):
    r = subprocess.run(wine + [exe] + list(args), stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=120)
    return (r.returncode, r.stdout.decode("utf-8", "replace").replace("\r", ""),
            r.stderr.decode("utf-8", "replace").replace("\r", ""))


def wait_listening(wine, exe, port, timeout=60):
    """The bridge's port answers: a monitor run that gets one message."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        code, out, _ = monitor(wine, exe, "--count", "1", "127.0.0.1", str(port))
        if code == 0:
            return True
        time.sleep(0.5)
    return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--monitor", required=True, help="uecp-monitor.exe")
    ap.add_argument("command", nargs="+", help="wine and the bridge, after --")
    a = ap.parse_args()
    wine = a.command[:-1] or ["wine"]
    port = debug_e2e.free_port()
    env = dict(os.environ, ORVELBRIDGE_SIMULATOR="demo", LANG="C")
    bridge = subprocess.Popen(a.command + ["-debug", f"-port:{port}"], env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, start_new_session=True)
    failed = []

    def check(ok, what, detail):
        print(("ok: " if ok else "FAIL: ") + what + ("" if ok else "\n  " + detail), flush=True)
        if not ok:
            failed.append(what)

    try:
        if not wait_listening(wine, a.monitor, port):
            check(False, f"the bridge listens on port {port}", "no monitor run got a message")
            return 1
        code, out, err = monitor(wine, a.monitor, "--count", "6", "127.0.0.1", str(port))
        lines = out.splitlines()
        check(code == 0 and len(lines) == 6 and lines[0].startswith("SQC 1 opening option ")
              and any(" group PI " in line for line in lines[1:]),
              "uecp-monitor.exe prints the opening message and the groups",
              f"status {code}\n  out: {lines}\n  err: {err}")
        code, out, err = monitor(wine, a.monitor, "--decode", "--duration", "5",
                                 "127.0.0.1", str(port))
        check(code == 0 and 'PS  "ORVEL FM"' in out and 'RT  A "OrvelBridge demo station' in out,
              "uecp-monitor.exe --decode shows the demo station's name and RadioText",
              f"status {code}\n  out: {out}\n  err: {err}")
    finally:
        bridge.kill()
        bridge.wait(timeout=30)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
