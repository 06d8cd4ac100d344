#!/usr/bin/env python3
"""Checks what journald-guest.sh printed: the sections it wrote with
"=== name" lines. Exits non-zero and says what is wrong on any mismatch."""
import json
import sys

PREFIX = "8b3e5f0c9a7d41e6b2c40f17"
SOURCE = "Kelmont OrvelBridge"

failures = []


def check(cond, what):
    print(("ok: " if cond else "FAIL: ") + what)
    if not cond:
        failures.append(what)


def sections(path):
    out, name = {}, None
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("=== "):
                name = line[4:]
                out[name] = []
            elif name is not None:
                out[name].append(line)
    return out


def entries(lines):
    return [json.loads(l) for l in lines if l.startswith("{")]


s = sections(sys.argv[1])
for name in ("install", "report-en", "report-de", "syslog", "json", "json-syslog", "x-en", "x-de",
             "remove", "end"):
    check(name in s, f"section {name} present")
if failures:
    print(open(sys.argv[1], encoding="utf-8", errors="replace").read())
    sys.exit(1)

check("rc=0" in s["install"], "install succeeded")
check(f"{SOURCE}.catalog" in s["install"] and f"{SOURCE}.de.catalog" in s["install"],
      "install wrote the English and the German catalog")
echo = [l for l in s["report-en"] if not l.startswith("rc=")]
check(echo == [
    "information 0x40000212 Listening to TCP server port 6666.",
    "information 0x40000213 Found and opened Orvel HID interface.",
    "error 0xC000020E Failed to wait for service to change to desired state, Desired State: 1, "
    "Error: 1460, This operation returned because the timeout period expired..",
    "warning 0x40000210 a warning.",
], "foreground echo: one line per event on standard error")
check("rc=0" in s["report-de"] and "rc=0" in s["syslog"], "German and syslog reports succeeded")

got = entries(s["json"])
expected = [
    # (event id, type, priority, strings, message)
    ("0x40000212", "4", "6", ["6666"], "Listening to TCP server port 6666."),
    ("0x40000213", "4", "6", [], "Found and opened Orvel HID interface."),
    ("0xC000020E", "1", "3", ["1", "1460, This operation returned because the timeout period expired."],
     "Failed to wait for service to change to desired state, Desired State: 1, "
     "Error: 1460, This operation returned because the timeout period expired.."),
    ("0x40000210", "2", "4", ["a warning"], "a warning."),
    ("0x40000212", "4", "6", ["7777"], "TCP-Serverport 7777 geöffnet."),
    ("0x40000213", "4", "6", [], "Orvel HID-Interface gefunden und geöffnet."),
    ("0xC000020E", "1", "3", ["1", "1460, This operation returned because the timeout period expired."],
     "Warten auf den Wechsel des Services auf den gewünschten Zustand ist fehlgeschlagen, "
     "gewünschter Zustand: 1, Error: 1460, This operation returned because the timeout period expired.."),
    ("0x40000210", "2", "4", ["a warning"], "a warning."),
]
check(len(got) == len(expected), f"journal holds {len(expected)} entries of the source (got {len(got)})")
for e, (eid, etype, prio, strings, message) in zip(got, expected):
    tag = f"{eid} '{message[:30]}'"
    check(e.get("MESSAGE") == message, f"{tag}: MESSAGE (got {e.get('MESSAGE')!r})")
    check(e.get("PRIORITY") == prio, f"{tag}: PRIORITY {prio}")
    check(e.get("SYSLOG_IDENTIFIER") == SOURCE, f"{tag}: SYSLOG_IDENTIFIER")
    check(e.get("MESSAGE_ID") == PREFIX + eid[2:].lower(), f"{tag}: MESSAGE_ID")
    check(e.get("ORVEL_EVENT_ID") == eid, f"{tag}: ORVEL_EVENT_ID")
    check(e.get("ORVEL_EVENT_TYPE") == etype, f"{tag}: ORVEL_EVENT_TYPE {etype}")
    for i, name in enumerate(("ONE", "TWO")):
        want = strings[i] if i < len(strings) else None
        check(e.get(f"ORVEL_STRING{i + 1}") == want, f"{tag}: ORVEL_STRING{i + 1} = {want!r}")
        check(e.get(f"ORVEL_STRING_{name}") == want, f"{tag}: ORVEL_STRING_{name} = {want!r}")
    check("CODE_FILE" not in e, f"{tag}: no code location")

sys_entries = entries(s["json-syslog"])
check(len(sys_entries) == 1, "one entry through syslog")
if sys_entries:
    e = sys_entries[0]
    check(e.get("MESSAGE") == "0x40000217 Client connection closed (192.0.2.7:50312).",
          "syslog: message with identifier")
    check(e.get("PRIORITY") == "6", "syslog: priority 6")
    check(e.get("_TRANSPORT") == "syslog", "syslog: came in over syslog")

x_en = "\n".join(s["x-en"])
x_de = "\n".join(s["x-de"])
check("Subject: Listening to TCP server port 6666." in x_en, "journalctl -x: English catalog text, string filled in")
check("Subject: Listening to TCP server port 7777." in x_en,
      "journalctl -x: English catalog text for an entry written in German")
check("Subject: TCP-Serverport 6666 geöffnet." in x_de, "journalctl -x: German catalog text")
check("Subject: TCP-Serverport 7777 geöffnet." in x_de, "journalctl -x: German catalog text, second entry")
check("Ereignis 0x40000212, Schweregrad Information." in x_de, "journalctl -x: German catalog body")
check("@ORVEL" not in x_en + x_de, "journalctl -x: no unfilled field")

check("rc=0" in s["remove"], "remove succeeded")
check(not any(l.endswith(".catalog") for l in s["remove"]), "remove deleted both catalogs")
check(not any("Subject:" in l for l in s["remove"]), "after removal journalctl -x shows no catalog text")
check(sum("Orvel HID" in l for l in s["remove"]) == 2, "entries stay in the journal after removal")

if failures:
    print(f"{len(failures)} check(s) failed")
    sys.exit(1)
print("journald: all checks passed")
