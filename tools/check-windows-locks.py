#!/usr/bin/env python3
"""Runs clang's thread-safety analysis over the sources only the Windows tree
compiles (platform/windows, the Windows start, the Windows tests).

The Windows tree is built by MinGW g++, which knows no lock annotations, and
the clang trees build only the Linux sources; without this check a lock
rule broken in Windows-only code would be seen by no compiler. clang reads
the MinGW headers with --target, and -fsyntax-only keeps it cheap.

  tools/check-windows-locks.py WINDOWS_BUILD_DIR/compile_commands.json
  tools/check-windows-locks.py --file SOURCE   (one file, the repository's
                                               root on the include path)
"""
import concurrent.futures
import glob
import json
import os
import shlex
import subprocess
import sys


def windows_only(path):
    parts = path.replace("\\", "/").split("/")
    return "windows" in parts[:-1] or parts[-1].endswith("_windows.cpp")


def mingw_cxx_includes():
    # The posix-threads flavour is the one the toolchain file selects.
    roots = sorted(glob.glob("/usr/lib/gcc/x86_64-w64-mingw32/*-posix/include/c++"))
    if not roots:
        sys.exit("check-windows-locks: no MinGW-w64 libstdc++ headers (g++-mingw-w64-x86-64-posix)")
    return ["-isystem", roots[-1], "-isystem", roots[-1] + "/x86_64-w64-mingw32"]


def kept_flags(args):
    """Include paths, definitions and the language level of a g++ command."""
    kept = []
    it = iter(args[1:])
    for a in it:
        if a in ("-I", "-isystem", "-D", "-include"):
            kept += [a, next(it, "")]
        elif a.startswith(("-I", "-D", "-std=", "-isystem")):
            kept.append(a)
    return kept


def check(entry, includes):
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    cmd = ["clang++", "--target=x86_64-w64-mingw32", "-fsyntax-only",
           "-Wthread-safety", "-Werror=thread-safety", "-Wno-unknown-pragmas",
           *includes, *kept_flags(args), entry["file"]]
    r = subprocess.run(cmd, cwd=entry["directory"], capture_output=True, text=True)
    return entry["file"], r.returncode, r.stderr


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--file":
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        source = os.path.abspath(sys.argv[2])
        entries = [{"file": source, "directory": root,
                    "arguments": ["c++", "-std=c++20", "-I" + root]}]
    elif len(sys.argv) == 2:
        entries = [e for e in json.load(open(sys.argv[1])) if windows_only(e["file"])]
        if not entries:
            sys.exit("check-windows-locks: no Windows-only sources in " + sys.argv[1])
    else:
        sys.exit("usage: check-windows-locks.py compile_commands.json | --file SOURCE")
    includes = mingw_cxx_includes()
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
        for path, rc, err in pool.map(lambda e: check(e, includes), entries):
            if rc:
                failed += 1
                print(f"== {path}\n{err}")
    print(f"check-windows-locks: {len(entries)} sources, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
