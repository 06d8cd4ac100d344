#!/usr/bin/env python3
"""orvelbridge.exe as a service of Wine's service control manager, from
install to uninstall, with a client on this host:

  service_lifecycle.py --log LOG -- wine build/win/service/orvelbridge.exe

-install -auto registers the service, its Parameters key and its event
source, with a switch this program does not know in its command line (a
unit of another version), which the manager's start must ignore; the simulated receiver is set through the service key's Environment
value; -port:N -start starts it on that port once (the stored port is gone
afterwards); the client gets the opening message, the log's groups and the
answers to its commands; a second -start leaves the running service alone;
-stop stops it and closes the port; -uninstall removes the service, its key
and its event source. The refused requests (start, stop, uninstall of a
missing service) end with the program's message and a non-zero status.

The entries the running service wrote to the event log (start, listen,
client, device, stop) are read back from the prefix's service log
(recorded_events.py) and rendered with the program's message texts.

Runs in the prefix of WINEPREFIX and leaves no service behind.
"""
import argparse
import os
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "system"))
import debug_e2e  # noqa: E402
import e2e_client as uecp  # noqa: E402
import recorded_events  # noqa: E402

SERVICE = "Kelmont OrvelBridge"
SERVICE_KEY = "HKLM\\System\\CurrentControlSet\\Services\\" + SERVICE
SOURCE_KEY = "HKLM\\System\\CurrentControlSet\\Services\\EventLog\\Application\\" + SERVICE
RESOURCES = os.path.join(HERE, "..", "..", "resources")
INFORMATION = 4


class Check:
    def __init__(self):
        self.failed = 0

    def that(self, ok, what, detail=""):
        print(("ok: " if ok else "FAIL: ") + what + ("" if ok or not detail else f"\n  {detail}"),
              flush=True)
        if not ok:
            self.failed += 1
        return ok


def run(command, timeout=120):
    r = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    out = (r.stdout + r.stderr).decode("utf-8", "replace").replace("\r", "")
    return r.returncode, out


def wine_tool(wine, *args):
    return run(wine + list(args))


def state(wine):
    """The service's state as sc reports it, or None when there is none."""
    code, out = wine_tool(wine, "sc", "query", SERVICE)
    for line in out.splitlines():
        if "STATE" in line and ":" in line:
            return line.split(":", 1)[1].split()[-1]
    return None


def key_exists(wine, key, value=None):
    args = ["reg", "query", key] + (["/v", value] if value else [])
    code, out = wine_tool(wine, *args)
    return code == 0


def port_closed(port, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=2).close()
        except OSError:
            return True
        time.sleep(0.5)
    return False


def in_order(ids, wanted):
    """Whether wanted appears in ids in that order, other ids between."""
    it = iter(ids)
    return all(any(i == w for i in it) for w in wanted)


def check_events(check, events, port):
    """The service's entries: each one a catalogue text fits in both
    languages, and the life cycle of one served client in order."""
    texts = {lang: recorded_events.message_texts(RESOURCES, lang) for lang in ("en", "de")}
    unfit = []
    for kind, ident, strings in events:
        rendered = {lang: recorded_events.render(t.get(ident, ""), strings) for lang, t in texts.items()}
        if kind != INFORMATION or ident not in texts["en"] or None in rendered.values():
            unfit.append((kind, hex(ident), strings))
        else:
            print(f"  event 0x{ident:08X}: {rendered['en']} / {rendered['de']}", flush=True)
    check.that(events and not unfit,
               "every recorded entry is an information of the catalogue with its inserts",
               f"recorded {len(events)}, unfit: {unfit}")
    check.that(events[:1] == [(INFORMATION, 0x40000200, [SERVICE])], "the first entry is the start",
               str(events[:1]))
    check.that(events[-1:] == [(INFORMATION, 0x40000203, [SERVICE])], "the last entry is the stop",
               str(events[-1:]))
    check.that((INFORMATION, 0x40000212, [str(port)]) in events, f"listening on port {port} is recorded")
    ids = [ident for _, ident, _ in events]
    # Listen, client connected, device opened, client closed, device closed.
    check.that(in_order(ids, [0x40000200, 0x40000212, 0x40000216, 0x40000213, 0x40000217, 0x40000218,
                              0x40000203]),
               "the served client's entries come in the order of its session",
               " ".join(f"{i:08X}" for i in ids))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True, help="a plain hex group log")
    ap.add_argument("command", nargs="+", help="wine and the program, after --")
    a = ap.parse_args()
    wine, program = a.command[:-1], a.command
    if not wine:
        wine = ["wine"]
    check = Check()
    expected = uecp.load_log(a.log)
    log = "Z:" + os.path.abspath(a.log).replace("/", "\\")
    port = debug_e2e.free_port()

    # A service left over by an earlier, interrupted run goes first.
    run(program + ["-uninstall"])

    code, out = run(program + ["-install", "-auto", "-SCL:-futureswitch"])
    check.that(code == 0, "-install -auto succeeds", out)
    code, out = wine_tool(wine, "reg", "query", SERVICE_KEY, "/v", "ImagePath")
    check.that("-futureswitch" in out, "the service's command line carries the unknown switch", out)
    code, out = wine_tool(wine, "reg", "query", SERVICE_KEY, "/v", "Start")
    check.that(code == 0 and "0x2" in out, "the service starts automatically (Start 2)", out)
    check.that(key_exists(wine, SERVICE_KEY + "\\Parameters"), "its Parameters key exists")
    check.that(key_exists(wine, SOURCE_KEY, "EventMessageFile"), "its event source is registered")
    code, out = run(program + ["-install"])
    check.that(code != 0 and "1073" in out, "a second -install fails with 1073", out)

    code, out = wine_tool(wine, "reg", "add", SERVICE_KEY, "/v", "Environment", "/t", "REG_MULTI_SZ",
                          "/d", f"ORVELBRIDGE_SIMULATOR={log},speed=50", "/f")
    check.that(code == 0, "the simulator goes into the service key's Environment", out)

    events_from = recorded_events.log_size()
    code, out = run(program + [f"-port:{port}", "-start"])
    check.that(code == 0, f"-port:{port} -start succeeds", out)
    check.that(state(wine) == "RUNNING",
               "the service is RUNNING: its start ignored the switch it does not know")
    try:
        client = debug_e2e.serve_session(port, expected, connect_timeout=60)
        check.that(True, "a client on this host is served by the installed service")
    except (uecp.Failure, OSError) as e:
        client = None
        check.that(False, "a client on this host is served by the installed service", str(e))
    check.that(not key_exists(wine, SERVICE_KEY + "\\Parameters\\TCP", "ServerPort"),
               "the stored port was used once and is gone")

    code, out = run(program + ["-start"])
    check.that(code == 0 and state(wine) == "RUNNING",
               "-start of the running service succeeds and changes nothing", out)
    if client is not None:
        client.sock.close()

    code, out = run(program + ["-stop"])
    check.that(code == 0, "-stop succeeds", out)
    check.that(state(wine) == "STOPPED", "the service is STOPPED")
    check.that(port_closed(port), f"port {port} is closed")
    check_events(check, recorded_events.entries(SERVICE, events_from), port)
    code, out = run(program + ["-stop"])
    check.that(code == 0, "-stop of the stopped service succeeds and sends nothing", out)

    code, out = run(program + ["-uninstall"])
    check.that(code == 0, "-uninstall succeeds", out)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and state(wine) is not None:
        time.sleep(0.5)
    check.that(state(wine) is None, "the service is gone")
    check.that(not key_exists(wine, SERVICE_KEY), "its key, Parameters with it, is gone")
    check.that(not key_exists(wine, SOURCE_KEY), "its event source is gone")

    for action, step in (("-uninstall", "Uninstall, Failed call to OpenService"),
                         ("-start", None), ("-stop", None)):
        code, out = run(program + [action])
        check.that(code != 0 and "1060" in out and (step is None or step in out),
                   f"{action} of a missing service fails with 1060 and says so", out)

    print("ok: service life cycle" if check.failed == 0 else f"{check.failed} checks failed",
          flush=True)
    return 1 if check.failed else 0


if __name__ == "__main__":
    sys.exit(main())
