#!/usr/bin/env python3
"""The Windows release archive: builds it with the given command into a
fresh folder, then checks what a user unpacks.

  release_zip.py --version V --out DIR -- cmake -D... -P make_zip.cmake

The archive is orvelbridge-V-win64.zip with one folder of that name holding
exactly orvelbridge.exe, uecp-monitor.exe and README-windows.txt; the two
executables are 64-bit PE programs; the README has Windows line ends and
names the commands it promises; and the unpacked programs run under Wine
(WINEPREFIX from the environment): orvelbridge.exe -help shows its commands,
uecp-monitor.exe --help its options.
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import zipfile


def pe_machine(data):
    """The machine field of a PE file's header, or None when it is none."""
    if len(data) < 0x40 or data[:2] != b"MZ":
        return None
    offset = struct.unpack_from("<I", data, 0x3C)[0]
    if data[offset:offset + 4] != b"PE\0\0":
        return None
    return struct.unpack_from("<H", data, offset + 4)[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--version", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("command", nargs="+", help="the archive's build command, after --")
    a = ap.parse_args()
    failed = []

    def check(ok, what, detail=""):
        print(("ok: " if ok else "FAIL: ") + what + ("" if ok or not detail else "\n  " + detail),
              flush=True)
        if not ok:
            failed.append(what)
        return ok

    shutil.rmtree(a.out, ignore_errors=True)
    os.makedirs(a.out)
    r = subprocess.run(a.command[:-2] + [f"-DOUT_DIR={a.out}"] + a.command[-2:],
                       capture_output=True, text=True)
    name = f"orvelbridge-{a.version}-win64"
    path = os.path.join(a.out, name + ".zip")
    if not check(r.returncode == 0 and os.path.isfile(path), f"{name}.zip is built",
                 r.stdout + r.stderr):
        return 1
    check(sorted(os.listdir(a.out)) == [name + ".zip"], "the build leaves only the archive behind",
          str(os.listdir(a.out)))

    with zipfile.ZipFile(path) as z:
        files = sorted(n for n in z.namelist() if not n.endswith("/"))
        want = sorted(f"{name}/{f}" for f in ("orvelbridge.exe", "uecp-monitor.exe",
                                                "README-windows.txt"))
        check(files == want, "the archive holds the two programs and the README in one folder",
              str(z.namelist()))
        for exe in ("orvelbridge.exe", "uecp-monitor.exe"):
            data = z.read(f"{name}/{exe}")
            check(pe_machine(data) == 0x8664, f"{exe} is a 64-bit PE program (x86-64)",
                  f"machine {pe_machine(data)}")
        readme = z.read(f"{name}/README-windows.txt").decode("utf-8")
        bare = readme.replace("\r\n", "")
        check("\n" not in bare and "\r" not in bare, "README-windows.txt has CR LF line ends")
        needed = ["-install", "-start", "-stop", "-uninstall", "Application", "Environment",
                  "ORVELBRIDGE_SIMULATOR", "netsh advfirewall", a.version]
        missing = [w for w in needed if w not in readme]
        check(not missing, "README-windows.txt covers install, start, stop, uninstall, the event log, "
              "the simulator and the firewall", f"missing: {missing}")
        z.extractall(a.out)

    folder = os.path.join(a.out, name)
    for exe, arg, expect in (("orvelbridge.exe", "-help", "-install"),
                             ("uecp-monitor.exe", "--help", "--decode")):
        r = subprocess.run(["wine", os.path.join(folder, exe), arg], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=120)
        out = (r.stdout + r.stderr).decode("utf-8", "replace")
        check(r.returncode == 0 and expect in out, f"the unpacked {exe} {arg} runs under Wine",
              f"status {r.returncode}: {out[-2000:]}")
    shutil.rmtree(a.out, ignore_errors=True)
    print("ok: release archive" if not failed else f"{len(failed)} checks failed", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
