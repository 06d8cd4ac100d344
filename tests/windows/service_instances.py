#!/usr/bin/env python3
"""Two instances of orvelbridge.exe as services of Wine's service control
manager, each with its own simulated receiver (its own serial number and
station), port, key and event source:

  service_instances.py --log LOG_A --log2 LOG_B -- wine build/win/service/orvelbridge.exe

-SN:<name> -install installs each; the simulator with its serial goes into
each service key's Environment; -SN:<name> -device:<serial> -port:<n>
stores each one's choice, and a port the other instance has is refused
with nothing stored. Both are started and each client gets its own
station's groups. Stopping and then uninstalling one leaves the other
running and serving; its key and event source stay.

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
from service_lifecycle import Check, key_exists, port_closed, run, wine_tool  # noqa: E402

BASE = "Kelmont OrvelBridge"
SERVICES = "HKLM\\System\\CurrentControlSet\\Services\\"
SOURCES = SERVICES + "EventLog\\Application\\"
INFORMATION = 4


def state(wine, service):
    code, out = wine_tool(wine, "sc", "query", service)
    for line in out.splitlines():
        if "STATE" in line and ":" in line:
            return line.split(":", 1)[1].split()[-1]
    return None


def serves(check, port, expected, what):
    try:
        client = debug_e2e.serve_session(port, expected, connect_timeout=60)
        check.that(True, what)
        return client
    except (uecp.Failure, OSError) as e:
        check.that(False, what, str(e))
        return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True, help="a plain hex group log (the first receiver)")
    ap.add_argument("--log2", required=True, help="another one (the second receiver)")
    ap.add_argument("command", nargs="+", help="wine and the program, after --")
    a = ap.parse_args()
    wine, program = a.command[:-1] or ["wine"], a.command
    check = Check()
    sites = [
        {"name": "wa", "serial": "WA-0001", "log": a.log, "port": debug_e2e.free_port()},
        {"name": "wb", "serial": "WB-0002", "log": a.log2, "port": debug_e2e.free_port()},
    ]
    for s in sites:
        s["service"] = f"{BASE} {s['name']}"
        s["expected"] = uecp.load_log(s["log"])
        s["sn"] = f"-SN:{s['name']}"

    for s in sites:  # left over by an interrupted run
        run(program + [s["sn"], "-uninstall"])

    for s in sites:
        code, out = run(program + [s["sn"], "-install"])
        check.that(code == 0, f"{s['sn']} -install succeeds", out)
        code, out = wine_tool(wine, "reg", "query", SERVICES + s["service"], "/v", "ImagePath")
        check.that(f"/SN:{s['name']}" in out, f"the service \"{s['service']}\" starts as its instance", out)
        check.that(key_exists(wine, SOURCES + s["service"], "EventMessageFile"),
                   f"its own event source \"{s['service']}\" is registered")
        log = "Z:" + os.path.abspath(s["log"]).replace("/", "\\")
        code, out = wine_tool(wine, "reg", "add", SERVICES + s["service"], "/v", "Environment", "/t",
                              "REG_MULTI_SZ", "/d",
                              f"ORVELBRIDGE_SIMULATOR={log},speed=50,serial={s['serial']}", "/f")
        check.that(code == 0, "its simulated receiver goes into its key's Environment", out)

    wa, wb = sites
    events_from = recorded_events.log_size()
    code, out = run(program + [wa["sn"], f"-device:{wa['serial']}", f"-port:{wa['port']}", "-start"])
    check.that(code == 0 and state(wine, wa["service"]) == "RUNNING",
               f"-SN:wa -device:{wa['serial']} -port:{wa['port']} -start: RUNNING", out)
    code, out = run(program + [wb["sn"], "-device:OTHER", f"-port:{wa['port']}", "-start"])
    check.that(code == 1 and f"port {wa['port']} is the port of the instance \"wa\"" in out,
               "a port the other instance has is refused with exit status 1", out)
    check.that(state(wine, wb["service"]) == "STOPPED" and
               not key_exists(wine, SERVICES + wb["service"] + "\\Parameters\\Device", "Receiver"),
               "and wb is neither started nor given anything of it")
    code, out = run(program + ["-SN:w/b", "-install"])
    check.that(code == 1 and "invalid instance name" in out, "a name no service can carry is refused", out)
    code, out = run(program + [wb["sn"], f"-device:{wb['serial']}", f"-port:{wb['port']}", "-start"])
    check.that(code == 0 and state(wine, wb["service"]) == "RUNNING",
               f"-SN:wb -device:{wb['serial']} -port:{wb['port']} -start: RUNNING", out)

    clients = {}
    for s in sites:
        clients[s["name"]] = serves(check, s["port"], s["expected"],
                                    f"a client of {s['name']} gets its own receiver's station")
    for c in clients.values():
        if c is not None:
            c.sock.close()

    code, out = run(program + [wa["sn"], "-stop"])
    check.that(code == 0 and state(wine, wa["service"]) == "STOPPED", "-SN:wa -stop stops wa", out)
    check.that(port_closed(wa["port"]), "wa's port is closed")
    check.that(state(wine, wb["service"]) == "RUNNING", "wb runs on")
    c = serves(check, wb["port"], wb["expected"], "wb serves on with wa stopped")
    if c is not None:
        c.sock.close()

    code, out = run(program + [wa["sn"], "-uninstall"])
    check.that(code == 0, "-SN:wa -uninstall succeeds", out)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and state(wine, wa["service"]) is not None:
        time.sleep(0.5)
    check.that(state(wine, wa["service"]) is None and not key_exists(wine, SERVICES + wa["service"]),
               "wa, its key and Parameters are gone")
    check.that(not key_exists(wine, SOURCES + wa["service"]), "wa's event source is gone")
    check.that(state(wine, wb["service"]) == "RUNNING" and key_exists(wine, SERVICES + wb["service"])
               and key_exists(wine, SOURCES + wb["service"], "EventMessageFile"),
               "wb runs on with its key and event source")
    c = serves(check, wb["port"], wb["expected"], "wb serves on with wa uninstalled")
    if c is not None:
        c.sock.close()

    code, out = run(program + [wb["sn"], "-uninstall"])
    check.that(code == 0, "-SN:wb -uninstall succeeds", out)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and state(wine, wb["service"]) is not None:
        time.sleep(0.5)
    check.that(state(wine, wb["service"]) is None, "wb is gone")

    # Each instance's entries carry its own name, under its own source.
    for s in sites:
        ids = [(kind, ident, strings) for kind, ident, strings in recorded_events.entries(s["service"], events_from)]
        check.that((INFORMATION, 0x40000200, [s["service"]]) in ids,
                   f"{s['name']}'s start is recorded under its own source", str(ids[:3]))
        check.that(all(strings != [o["service"]] for _, _, strings in ids for o in sites if o is not s),
                   f"{s['name']}'s source carries none of the other instance's entries")

    print("ok: two instances" if check.failed == 0 else f"{check.failed} checks failed", flush=True)
    return 1 if check.failed else 0


if __name__ == "__main__":
    sys.exit(main())
