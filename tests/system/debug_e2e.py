#!/usr/bin/env python3
"""The group port end to end through the real program in the foreground:
`orvelbridge -debug -port:N` with the simulated receiver replaying a group
log, and a client on this host. The client must get the opening message,
every error-free group of the log once and in order, the acknowledgements
of its commands and the replies; the program's standard error must carry
the life-cycle events as one line each.

The same script checks the Linux build and the Windows build under Wine:

  tests/system/debug_e2e.py --log LOG -- build/service/orvelbridge
  tests/system/debug_e2e.py --log LOG --wine -- wine build/service/orvelbridge.exe

With --wine the log's path is given to the program as a Windows path (Z:)
and the program is stopped by ending its process, as Wine hands no Ctrl+C
to a program without a console.
"""
import argparse
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import e2e_client as uecp  # noqa: E402

EVENT_LINE = re.compile(r"^(information|warning|error) 0x[0-9A-F]{8} .*$")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def reply(c, want, what):
    """The next message that is not a status message, within 10 s; it must be
    of kind `want`."""
    deadline = time.monotonic() + 10
    while True:
        f = c.next_frame(max(0.1, deadline - time.monotonic()), 4)
        if f is None or time.monotonic() > deadline:
            raise uecp.Failure(4, f"no {what} within 10 s")
        if uecp.kind(f[1]) != "status":
            break
    if uecp.kind(f[1]) != want:
        raise uecp.Failure(4, f"expected the {what}, got {f[1].hex(' ')}")
    return f[1]


def serve_session(port, expected, connect_timeout=120):
    """One client session on the group port: the opening message, the log's
    groups, and the four commands with their acknowledgements and replies.
    Raises uecp.Failure at the first fault; returns the open client."""
    c, (sqc, msg) = uecp.connect(port, 3, connect_timeout)
    if uecp.kind(msg) != "opening" or len(msg) != 86 or msg[1] != 0x10 or sqc != 1:
        raise uecp.Failure(3, f"first frame is not the opening message with SQC 1: {msg.hex(' ')}")
    print("ok: opening message (86 bytes, SQC 1)", flush=True)
    statuses = uecp.collect_groups(c, expected, 3, 60, 1.0)
    print(f"ok: {len(expected)} groups, each error-free group of the log once, in order "
          f"({statuses} status messages besides)", flush=True)

    v = 87512
    sq = c.send(bytes([0x2D, 0x08, 0x4B, 0x4D, 0x57, 0x00]) + v.to_bytes(4, "big"))
    uecp.ack_for(c, sq, 4, "0x57")
    sq = c.send(bytes([0x2D, 0x02, 0x4B, 0x4D, 0x60]))
    uecp.ack_for(c, sq, 4, "0x60")
    r = reply(c, "reply60", "reply 0x60")
    if len(r) != 121:
        raise uecp.Failure(4, f"the reply 0x60 has {len(r)} bytes, not 121: {r.hex(' ')}")
    back = int.from_bytes(r[5:9], "big")
    if back != v // 100 * 100:
        raise uecp.Failure(4, f"reply 0x60 carries {back}, expected {v // 100 * 100}")
    print(f"ok: 0x57 wrote {v}, 0x60 read back {back}, both acknowledged", flush=True)
    sq = c.send(bytes([0x2D, 0x05, 0x4B, 0x4D, 0x56, 0x00, 0x0B, 0x02]))
    uecp.ack_for(c, sq, 4, "0x56")
    reply(c, "reply55", "reply 0x55 to 0x56")
    print("ok: 0x56 acknowledged and answered with 0x55", flush=True)
    sq = c.send(bytes([0x2D, 0x04, 0x4B, 0x4D, 0xC5, 0x02, 0x01]))
    uecp.ack_for(c, sq, 4, "0xC5")
    print("ok: 0xC5 acknowledged", flush=True)
    return c


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True, help="a plain hex group log")
    ap.add_argument("--wine", action="store_true")
    ap.add_argument("command", nargs="+", help="the program to run, after --")
    a = ap.parse_args()

    expected = uecp.load_log(a.log)
    port = free_port()
    log = os.path.abspath(a.log)
    if a.wine:
        log = "Z:" + log.replace("/", "\\")
    env = dict(os.environ, ORVELBRIDGE_SIMULATOR=f"{log},speed=50", LANG="C")
    env.pop("LC_ALL", None)
    env.pop("LC_MESSAGES", None)
    proc = subprocess.Popen(a.command + ["-debug", f"-port:{port}"], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    err_lines = []
    reader = threading.Thread(target=lambda: err_lines.extend(
        l.decode("utf-8", "replace").rstrip("\r\n") for l in proc.stderr), daemon=True)
    reader.start()
    step = 3
    status = 0
    try:
        c = serve_session(port, expected)
        c.sock.close()
    except uecp.Failure as e:
        print(f"FAIL {e}", flush=True)
        status = 1
    except OSError as e:
        print(f"FAIL step {step}: socket error {e}", flush=True)
        status = 1
    finally:
        # The client is gone: wait for the program to say so before it ends.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not any("0x40000217" in l for l in err_lines):
            time.sleep(0.1)
        if a.wine:
            proc.kill()
        else:
            os.killpg(proc.pid, signal.SIGINT)
        try:
            code = proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            code = proc.wait()
        reader.join(timeout=5)

    events = [l for l in err_lines if EVENT_LINE.match(l)]
    others = [l for l in err_lines if not EVENT_LINE.match(l) and not l.startswith("orvelbridge: ")]
    want = ["0x40000200", "0x40000212", "0x40000216", "0x40000213", "0x40000217"]
    if not a.wine:
        want.append("0x40000203")
        if code != 0:
            print(f"FAIL: Ctrl+C ended the program with status {code}", flush=True)
            status = 1
    for w in want:
        if not any(f" {w} " in l for l in events):
            print(f"FAIL: no event {w} on standard error", flush=True)
            status = 1
    if others:
        print(f"FAIL: lines on standard error that are no event: {others[:5]}", flush=True)
        status = 1
    if status == 0:
        print(f"ok: {len(events)} events on standard error, one line each", flush=True)
    else:
        print("standard error was:\n  " + "\n  ".join(err_lines), flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
