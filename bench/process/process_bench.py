#!/usr/bin/env python3
"""Whole-process figures of the daemon, beside a trivial relay as the floor.

Runs the daemon with the simulated receiver replaying an RDS log at several
rates, one loopback client reading everything, and reports per rate: groups/s
received, CPU microseconds per group, system calls per group (perf), wake-ups
per second (context switches of all threads), RSS. In the same run the relay
floor (bench/process/relay_floor) moves frames of the same size at the rate
the daemon reached, to the same kind of client; the last columns are the
ratios daemon/floor. With --callgrind it also counts instructions per group
(repeatable where times are not).

  bench/process/process_bench.py --daemon BUILD/service/orvelbridge \\
      --floor BUILD/bench/process/relay_floor [--log FILE] [--seconds 5]
"""
import argparse
import glob
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def tasks(pid):
    return glob.glob(f"/proc/{pid}/task/*")


def cpu_ns(pid):
    total = 0
    for t in tasks(pid):
        try:
            total += int(open(t + "/schedstat").read().split()[0])
        except OSError:
            pass
    return total


def switches(pid):
    total = 0
    for t in tasks(pid):
        try:
            for line in open(t + "/status"):
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


def rss_kb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


class Client:
    """Reads everything, counts frames (0xFF only ends a frame) and bytes."""

    def __init__(self, port, connect=True):
        self.frames = 0
        self.bytes = 0
        self.sock = None
        self.done = False
        if not connect:
            return
        for _ in range(200):
            try:
                self.sock = socket.create_connection(("127.0.0.1", port))
                break
            except OSError:
                time.sleep(0.025)
        if self.sock is None:
            sys.exit(f"process_bench: nothing listens on port {port}")
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done:
            try:
                data = self.sock.recv(1 << 16)
            except OSError:
                return
            if not data:
                return
            self.frames += data.count(b"\xff")
            self.bytes += len(data)

    def close(self):
        self.done = True
        if self.sock is not None:
            self.sock.close()


def perf_syscalls(pid, seconds):
    """Starts perf counting system calls of pid; returns the process."""
    try:
        return subprocess.Popen(
            ["perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-p", str(pid), "--", "sleep", str(seconds)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    except OSError:
        return None


def perf_result(proc):
    if proc is None:
        return None
    _, err = proc.communicate()
    for line in err.splitlines():
        fields = line.split(",")
        if len(fields) > 2 and "sys_enter" in line:
            try:
                return int(fields[0])
            except ValueError:
                return None
    return None


def measure(pid, client, seconds, warmup):
    time.sleep(warmup)
    f0, c0, s0, t0 = client.frames, cpu_ns(pid), switches(pid), time.monotonic()
    perf = perf_syscalls(pid, seconds)
    time.sleep(seconds)
    f1, c1, s1, t1 = client.frames, cpu_ns(pid), switches(pid), time.monotonic()
    calls = perf_result(perf)
    dt = t1 - t0
    groups = f1 - f0
    return {
        "groups_s": groups / dt,
        "cpu_pct": (c1 - c0) / 1e9 / dt * 100,
        "cpu_us": (c1 - c0) / 1e3 / groups if groups else None,
        "sys_group": calls / groups if groups and calls is not None else None,
        "sys_s": calls / dt if calls is not None else None,
        "wake_s": (s1 - s0) / dt,
        "rss": rss_kb(pid),
        "frame_bytes": client.bytes / client.frames if client.frames else 20,
    }


def start_daemon(args, spec, port, work, prefix=()):
    env = dict(os.environ, ORVELBRIDGE_SIMULATOR=spec, ORVELBRIDGE_STATE_DIR=work, ORVELBRIDGE_ECHO_EVENTS="1")
    env.pop("NOTIFY_SOCKET", None)
    err = open(os.path.join(work, "daemon.log"), "a")
    return subprocess.Popen(list(prefix) + [args.daemon, "-debug", f"-port:{port}"], env=env, stdout=subprocess.DEVNULL, stderr=err)


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def run_daemon(args, speed, work, connect=True, status=True):
    port = free_port()
    spec = f"{args.log},speed={speed},loop=1" + ("" if status else ",status=0")
    proc = start_daemon(args, spec, port, work)
    time.sleep(0.3)
    client = Client(port, connect)
    try:
        return measure(proc.pid, client, args.seconds, args.warmup)
    finally:
        client.close()
        stop(proc)


def run_floor(args, rate, frame_bytes):
    port = free_port()
    proc = subprocess.Popen([args.floor, str(port), str(rate), str(int(round(frame_bytes)))])
    client = Client(port)
    try:
        return measure(proc.pid, client, args.seconds, args.warmup)
    finally:
        client.close()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def callgrind_per_group(args, work):
    """Instructions per group: one unpaced pass of the log minus an idle run."""
    def instructions(speed):
        out = os.path.join(work, f"callgrind.{speed}")
        port = free_port()
        spec = f"{args.log},speed={speed},status=0"
        proc = start_daemon(args, spec, port, work,
                            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", "--quiet"])
        time.sleep(1.5)
        client = Client(port)
        last, still = -1, 0
        while still < 8:  # until nothing more arrives for 2 s
            time.sleep(0.25)
            still = still + 1 if client.frames == last else 0
            last = client.frames
        client.close()
        stop(proc)
        total = 0
        for line in open(out):
            if line.startswith(("summary:", "totals:")):
                total = int(line.split()[1])
        return total, client.frames
    busy, frames = instructions(0)
    idle, _ = instructions(0.001)
    return (busy - idle) / frames if frames else None, frames


def fmt(v, digits=1):
    return "-" if v is None else f"{v:.{digits}f}"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--daemon", required=True)
    ap.add_argument("--floor", required=True)
    ap.add_argument("--log", default=max(glob.glob(os.path.join(ROOT, "..", "shared", "data", "rds", "*.spy")),
                                         key=os.path.getsize, default=os.path.join(ROOT, "tests/server/data/mixed.spy")))
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--warmup", type=float, default=1)
    ap.add_argument("--speeds", default="1,100,1000,0", help="simulator speeds; 0 is unpaced; empty: --callgrind only")
    ap.add_argument("--callgrind", action="store_true")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="orvel-bench.")
    open(os.path.join(work, "daemon.log"), "a").close()
    if not args.speeds:  # instructions only
        per_group, frames = callgrind_per_group(args, work)
        print(f"callgrind: {fmt(per_group, 0)} instructions per group ({frames} frames, unpaced, start-up subtracted)")
        return
    print(f"log {os.path.basename(args.log)}, {args.seconds:g} s per figure, {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}")
    idle_listen = run_daemon(args, 0.001, work, connect=False, status=False)
    idle_client = run_daemon(args, 0.001, work, connect=True, status=False)
    print(f"idle wake-ups/s: listening, no client {idle_listen['wake_s']:.1f}; "
          f"client connected, no records {idle_client['wake_s']:.1f} "
          f"(system calls/s {fmt(idle_client['sys_s'])}); RSS {idle_client['rss']} kB")
    head = f"{'speed':>7} | {'groups/s':>9} {'CPU %':>6} {'us/grp':>7} {'sys/grp':>7} {'wake/s':>8} {'RSS kB':>7} |" \
           f" floor {'groups/s':>9} {'us/grp':>7} {'sys/grp':>7} | {'x us':>5} {'x sys':>5} {'x grp/s':>7}"
    print(head)
    print("-" * len(head))
    for speed in [float(s) for s in args.speeds.split(",")]:
        d = run_daemon(args, speed if speed > 0 else 0, work)
        f = run_floor(args, d["groups_s"] if speed > 0 else 0, d["frame_bytes"])
        ratio = lambda a, b: a / b if a is not None and b else None
        print(f"{('unpaced' if speed <= 0 else f'{speed:g}x'):>7} | {d['groups_s']:9.0f} {d['cpu_pct']:6.1f} {fmt(d['cpu_us'], 2):>7} "
              f"{fmt(d['sys_group'], 2):>7} {d['wake_s']:8.0f} {d['rss']:7} | floor {f['groups_s']:9.0f} {fmt(f['cpu_us'], 2):>7} "
              f"{fmt(f['sys_group'], 2):>7} | {fmt(ratio(d['cpu_us'], f['cpu_us'])):>5} {fmt(ratio(d['sys_group'], f['sys_group'])):>5} "
              f"{fmt(ratio(d['groups_s'], f['groups_s']), 2):>7}")
    drops = [l.strip() for l in open(os.path.join(work, "daemon.log")) if "records dropped" in l]
    print(f"records dropped by the daemon: {len(drops)} reports" + (f", e.g. {drops[0]}" if drops else ""))
    if args.callgrind:
        per_group, frames = callgrind_per_group(args, work)
        print(f"callgrind: {fmt(per_group, 0)} instructions per group ({frames} frames, unpaced, start-up subtracted)")


if __name__ == "__main__":
    main()
