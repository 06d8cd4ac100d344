#!/usr/bin/env python3
"""Host half of the two-instance VM test (instances-vm.sh): one group-port
client per instance, each of which must get its own receiver's station from
its first group on; site2's client then reads on while site1's receiver is
unplugged and site1 uninstalled, and must see its station's groups without
a gap. The receivers replay their logs in a loop, so an unbroken stream is
each error-free group of the log following the one before, round and round.
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "system"))
from e2e_client import Failure, connect, kind, load_log, show, touch, wait_file  # noqa: E402


class Follower:
    """One client's stream checked group by group against its log."""

    def __init__(self, name, port, expected, step):
        self.name, self.expected, self.pos, self.groups = name, expected, -1, 0
        self.c, (sqc, msg) = connect(port, step, 120)
        if kind(msg) != "opening" or sqc != 1:
            raise Failure(step, f"{name}: the first frame is not the opening message: {msg.hex(' ')}")

    def read(self, step, seconds=None, until=None, share=None):
        """Reads for `seconds`, or until the guest's file `until` appears (and
        3 s more); every group must be the next one of the log."""
        end = time.monotonic() + (seconds if seconds is not None else 300)
        seen = None
        while time.monotonic() < end:
            if until is not None and seen is None and os.path.exists(os.path.join(share, until)):
                seen = time.monotonic()
                end = seen + 3
            if share is not None and os.path.exists(os.path.join(share, "guest-failed")):
                raise Failure(step, "the guest script failed (see its output)")
            f = self.c.next_frame(min(1.0, max(0.05, end - time.monotonic())), step)
            if f is None:
                continue
            k = kind(f[1])
            if k == "status":
                continue
            if k != "group":
                raise Failure(step, f"{self.name}: unexpected {k} message: {f[1].hex(' ')}")
            want = self.expected[(self.pos + 1) % len(self.expected)]
            got = f[1][5:13]
            if got != want:
                raise Failure(step, f"{self.name}: after {self.groups} groups got {show(got)}, "
                              f"expected {show(want)} (log index {(self.pos + 1) % len(self.expected)})")
            self.pos = (self.pos + 1) % len(self.expected)
            self.groups += 1
        if until is not None and seen is None:
            raise Failure(step, f"the guest never signalled '{until}'")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--share", required=True)
    ap.add_argument("--port1", type=int, required=True)
    ap.add_argument("--log1", required=True)
    ap.add_argument("--port2", type=int, required=True)
    ap.add_argument("--log2", required=True)
    ap.add_argument("--timeout", type=float, default=900, help="for the guest's first signal")
    a = ap.parse_args()
    step = 3
    try:
        wait_file(a.share, "instances-up", a.timeout, step)
        one = Follower("site1", a.port1, load_log(a.log1), step)
        two = Follower("site2", a.port2, load_log(a.log2), step)
        for f in (one, two):
            # A whole pass of its own log and more: nothing of the other's.
            limit = time.monotonic() + 120
            while f.groups < len(f.expected) + 5:
                if time.monotonic() > limit:
                    raise Failure(step, f"{f.name}: only {f.groups} groups within 120 s")
                f.read(step, seconds=2)
            print(f"ok: step 3: {f.name}'s client got its own station from the first group on "
                  f"({f.groups} groups)", flush=True)
        one.c.sock.close()
        touch(a.share, "clients-served")

        step = 4
        touch(a.share, "unplug-now")
        before = two.groups
        two.read(step, until="unplugged", share=a.share)
        print(f"ok: step 4: site2's client read {two.groups - before} groups across site1's unplug, "
              "none missing", flush=True)
        touch(a.share, "unplug-checked")

        step = 5
        before = two.groups
        two.read(step, until="site1-gone", share=a.share)
        if two.groups == before:
            raise Failure(step, "site2's client got no group while site1 was uninstalled")
        print(f"ok: step 5: site2's client read {two.groups - before} groups while site1 was "
              "uninstalled, none missing", flush=True)
        two.c.sock.close()
        touch(a.share, "client-done")
    except Failure as e:
        print(f"FAIL {e}", flush=True)
        touch(a.share, "host-failed", str(e))
        return 1
    except OSError as e:
        print(f"FAIL step {step}: socket error {e}", flush=True)
        touch(a.share, "host-failed", str(e))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
