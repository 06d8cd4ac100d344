#!/usr/bin/env python3
"""The simulated receiver unplugged and plugged in again while the installed
service of Wine's service control manager serves a client:

  service_replug.py --log LOG -- wine build/win/service/orvelbridge.exe

The simulator (unplug= and replug= through the service key's Environment)
takes the device away a few seconds after it was opened and brings it back
later. The client sees the log's groups, then silence (no group and no
status while the device is gone), then the log's groups again on the same
connection: the device's arrival reached the service while it runs under
the manager's dispatcher, not only at the next connection. The event log
holds the device's removal and arrival between its two openings.

Runs in the prefix of WINEPREFIX and leaves no service behind.
"""
import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "system"))
import debug_e2e  # noqa: E402
import e2e_client as uecp  # noqa: E402
import recorded_events  # noqa: E402
from service_lifecycle import SERVICE, SERVICE_KEY, Check, in_order, run, state, wine_tool  # noqa: E402

UNPLUG_MS = 3000
REPLUG_MS = 2000
# Status messages come every second while the device is open: a longer
# silence means it is gone.
SILENCE_S = 1.5

START, LISTEN, OPENED, PLUGGED, REMOVED, CONNECTED, CLIENT_CLOSED, STOP = (
    0x40000200, 0x40000212, 0x40000213, 0x40000214, 0x40000215, 0x40000216, 0x40000217, 0x40000203)


def wait_for_silence(c, within):
    """Reads until no frame came for SILENCE_S; only status messages may come
    meanwhile. False when the stream did not stop within `within` s."""
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        f = c.next_frame(SILENCE_S, 5)
        if f is None:
            return True
        if uecp.kind(f[1]) != "status":
            raise uecp.Failure(5, f"unexpected {uecp.kind(f[1])} message before the unplug: {f[1].hex(' ')}")
    return False


def session(check, port, expected):
    c, (sqc, msg) = uecp.connect(port, 3, 60)
    check.that(uecp.kind(msg) == "opening" and sqc == 1, "the client gets the opening message",
               msg.hex(" "))
    uecp.collect_groups(c, expected, 3, 30, 0.5)
    check.that(True, f"{len(expected)} groups before the unplug")
    check.that(wait_for_silence(c, UNPLUG_MS / 1000 + 10), "the stream stops when the device is unplugged")
    uecp.collect_groups(c, expected, 5, REPLUG_MS / 1000 + 30, 0.5)
    check.that(True, f"after the replug, {len(expected)} groups again on the same connection")
    c.sock.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True, help="a plain hex group log")
    ap.add_argument("command", nargs="+", help="wine and the program, after --")
    a = ap.parse_args()
    wine, program = a.command[:-1] or ["wine"], a.command
    check = Check()
    expected = uecp.load_log(a.log)
    log = "Z:" + os.path.abspath(a.log).replace("/", "\\")
    port = debug_e2e.free_port()

    run(program + ["-uninstall"])
    code, out = run(program + ["-install"])
    check.that(code == 0, "-install succeeds", out)
    code, out = wine_tool(wine, "reg", "add", SERVICE_KEY, "/v", "Environment", "/t", "REG_MULTI_SZ",
                          "/d", f"ORVELBRIDGE_SIMULATOR={log},speed=50,unplug={UNPLUG_MS},"
                          f"replug={REPLUG_MS}", "/f")
    check.that(code == 0, "the simulator with unplug and replug goes into the Environment", out)

    events_from = recorded_events.log_size()
    try:
        code, out = run(program + [f"-port:{port}", "-start"])
        check.that(code == 0 and state(wine) == "RUNNING", "the service is RUNNING", out)
        try:
            session(check, port, expected)
        except (uecp.Failure, OSError) as e:
            check.that(False, "the client's session", str(e))
        code, out = run(program + ["-stop"])
        check.that(code == 0 and state(wine) == "STOPPED", "-stop stops the service", out)
    finally:
        code, out = run(program + ["-uninstall"])
        check.that(code == 0, "-uninstall succeeds", out)

    ids = [ident for _, ident, _ in recorded_events.entries(SERVICE, events_from)]
    shown = " ".join(f"{i:08X}" for i in ids)
    check.that(in_order(ids, [START, LISTEN, CONNECTED, OPENED, REMOVED, PLUGGED, OPENED, CLIENT_CLOSED,
                              STOP]),
               "the device's removal and arrival are recorded between its two openings", shown)

    print("ok: replug under the service manager" if check.failed == 0 else f"{check.failed} checks failed",
          flush=True)
    return 1 if check.failed else 0


if __name__ == "__main__":
    sys.exit(main())
