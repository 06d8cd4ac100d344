#!/usr/bin/env python3
"""orvelbridge.exe's command line under Wine, from a shell:

  command_line.py --version V --switch-list LIST.exe -- wine orvelbridge.exe

-help prints the usage line first, then every switch the command line takes
(LIST.exe prints them, from the parser's own list) on a line with what it
does, and ends with status 0; --help prints the same; --version and
-version print "OrvelBridge V" and end with 0; a switch the program does not
know ends it with status 1 and a message that names it, where before it was
taken for a start by the service control manager and failed with 1063.
"""
import argparse
import re
import subprocess
import sys


def run(command):
    r = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    return (r.returncode, r.stdout.decode("utf-8", "replace").replace("\r", ""),
            r.stderr.decode("utf-8", "replace").replace("\r", ""))


def listed_switches(usage):
    """The switches of the usage list's left column, in lower case, without
    their value ("-port:<n>" is "-port:")."""
    names = {}
    for line in usage.splitlines():
        if line.startswith("  -"):
            parts = re.split(r"\s{2,}", line.strip(), maxsplit=1)
            for n in parts[0].split(", "):
                names[n.split("<")[0].lower()] = parts[1] if len(parts) > 1 else ""
    return names


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--version", required=True)
    ap.add_argument("--switch-list", required=True)
    ap.add_argument("command", nargs="+", help="wine and the program, after --")
    a = ap.parse_args()
    wine, program = a.command[:-1] or ["wine"], a.command
    failed = []

    def check(ok, what, detail=""):
        print(("ok: " if ok else "FAIL: ") + what + ("" if ok or not detail else "\n  " + detail),
              flush=True)
        if not ok:
            failed.append(what)

    # A tiny program that only prints; under a loaded Wine its start alone
    # has failed once with nothing said, so a start that printed nothing is
    # tried again, and a failure says what came back.
    for _ in range(3):
        code, out, err = run(wine + [a.switch_list])
        switches = out.split()
        if code == 0 and switches:
            break
    check(code == 0 and switches, "the switch list is read",
          "status %d, %d bytes out, stderr: %s" % (code, len(out), err.strip()))

    code, usage, err = run(program + ["-help"])
    check(code == 0 and usage.startswith("Usage: OrvelBridge [ -install | -uninstall | -remove | "
                                         "-start | -stop | -port:xxxx | -help | -? ]\n"),
          "-help ends with 0 and prints the usage line first", f"status {code}: {usage}{err}")
    listed = listed_switches(usage)
    missing = [s for s in switches if not listed.get(s.lower())]
    check(not missing, "-help lists every switch with what it does", f"missing {missing}:\n{usage}")
    code, same, err = run(program + ["--help"])
    check(code == 0 and same == usage, "--help prints what -help prints", f"status {code}: {same}{err}")

    for switch in ("--version", "-version"):
        code, out, err = run(program + [switch])
        check(code == 0 and out == f"OrvelBridge {a.version}\n", f"{switch} prints the version",
              f"status {code}: {out!r} {err!r}")

    code, out, err = run(program + ["-instal", "-auto"])
    check(code == 1 and '"-instal"' in err and "1063" not in out + err,
          "an unknown switch is refused by name with status 1", f"status {code}: {out}{err}")

    # This build has no MQTT: the switches say so, end with status 1 and
    # store nothing (the listing shows no broker afterwards).
    code, out, err = run(program + ["-mqtt:mqtt://127.0.0.1:1883", "-mqtt"])
    check(code == 1 and "this build has no MQTT" in err and "docs/windows.md" in err and "1063" not in out + err,
          "-mqtt: says the Windows build has no MQTT, with status 1", f"status {code}: {out}{err}")

    print("ok: command line" if not failed else f"{len(failed)} checks failed", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
