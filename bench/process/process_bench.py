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
import shlex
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
    """Reads everything, counts frames (0xFF only ends a frame) and bytes;
    with keep, also keeps the bytes for a check of order and loss."""

    def __init__(self, port, connect=True, keep=False):
        self.frames = 0
        self.bytes = 0
        self.sock = None
        self.done = False
        self.kept = bytearray() if keep else None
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
            if self.kept is not None:
                self.kept += data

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


def log_groups(path):
    """Groups per pass of a log and how many of them arrive as messages
    (all four blocks received; the others are suppressed by default)."""
    total = whole = 0
    for line in open(path, errors="replace"):
        words = line.split()
        if len(words) < 4 or line.startswith(("<", "%", "#")):
            continue
        blocks = words[:4]
        if not all(len(b) == 4 and (b == "----" or all(c in "0123456789ABCDEFabcdef" for c in b)) for b in blocks):
            continue
        total += 1
        whole += all(b != "----" for b in blocks)
    return total, whole


def unstuff(frame):
    return frame.replace(b"\xfd\x02", b"\xff").replace(b"\xfd\x01", b"\xfe").replace(b"\xfd\x00", b"\xfd")


def check_stream(data, period):
    """Counts breaks of the frame sequence counter and groups that differ
    from the same group one pass of the log earlier: a record lost or moved
    anywhere between the reader and the socket shows as one or the other."""
    frames = [unstuff(f) for f in bytes(data).split(b"\xff")[1:-1]]  # whole frames only
    sqc_breaks = 0
    for a, b in zip(frames, frames[1:]):
        if len(a) > 3 and len(b) > 3 and b[3] != (1 if a[3] == 255 else a[3] + 1):
            sqc_breaks += 1
    bodies = [f[4:-2] for f in frames]  # from the message length to before the CRC
    mismatched = sum(1 for i in range(len(bodies) - period) if bodies[i] != bodies[i + period])
    return len(frames), sqc_breaks, mismatched


def dropped_in(work, since):
    """Records the daemon reported dropped in its log after offset since."""
    total = 0
    with open(os.path.join(work, "daemon.log")) as f:
        f.seek(since)
        for line in f:
            if "records dropped" in line:
                words = line.split()
                total += next((int(w) for w in words if w.isdigit()), 0)
    return total


def run_lossless(args, rate, work, period, pass_groups):
    """The daemon at a paced rate of rate groups/s (status reports off): what
    the client received, what the daemon dropped, and the order check."""
    speed = rate / (pass_groups / args.log_seconds)
    port = free_port()
    since = os.path.getsize(os.path.join(work, "daemon.log"))
    proc = start_daemon(args, f"{args.log},speed={speed:.3f},loop=1,status=0", port, work)
    time.sleep(0.3)
    client = Client(port, keep=True)
    try:
        time.sleep(args.warmup)
        f0, c0, t0 = client.frames, cpu_ns(proc.pid), time.monotonic()
        time.sleep(args.seconds)
        f1, c1, t1 = client.frames, cpu_ns(proc.pid), time.monotonic()
    finally:
        client.close()
        stop(proc)
    frames, sqc_breaks, mismatched = check_stream(client.kept, period)
    return {"groups_s": (f1 - f0) / (t1 - t0), "cpu_us": (c1 - c0) / 1e3 / (f1 - f0) if f1 > f0 else None,
            "dropped": dropped_in(work, since), "frames": frames, "sqc_breaks": sqc_breaks, "mismatched": mismatched}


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


def lossless(args, work):
    if not args.lossless:
        return
    pass_groups, period = log_groups(args.log)
    print(f"lossless check, paced, status off ({period} of {pass_groups} groups per pass become messages):")
    print(f"{'asked/s':>9} | {'groups/s':>9} {'us/grp':>7} {'dropped':>8} {'frames':>9} {'SQC gaps':>8} {'out of order':>12}")
    for rate in [float(r) for r in args.lossless.split(",")]:
        r = run_lossless(args, rate, work, period, pass_groups)
        print(f"{rate:9.0f} | {r['groups_s']:9.0f} {fmt(r['cpu_us'], 2):>7} {r['dropped']:8} {r['frames']:9} "
              f"{r['sqc_breaks']:8} {r['mismatched']:12}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--daemon", required=True)
    ap.add_argument("--floor", required=True)
    ap.add_argument("--log", default=max(glob.glob(os.path.join(ROOT, "tests", "data", "rds", "*.spy")),
                                         key=os.path.getsize, default=os.path.join(ROOT, "tests/server/data/mixed.spy")),
                    help="RDS Spy log the simulator replays (default: the largest in tests/data/rds)")
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--warmup", type=float, default=1)
    ap.add_argument("--speeds", default="1,100,1000,0", help="simulator speeds; 0 is unpaced; empty: --callgrind only")
    ap.add_argument("--callgrind", action="store_true")
    ap.add_argument("--alarms", default="",
                    help="alarm switches the daemon stores before the runs, e.g. "
                         "'-alarm-pi:E2??,10,5 -alarm-lost:10,5' (default: none)")
    ap.add_argument("--mqtt", action="store_true",
                    help="publish to a broker (mosquitto) the bench starts on a free loopback port")
    ap.add_argument("--lossless", default="",
                    help="paced rates in groups/s (e.g. 500000,700000) at which to check that every group "
                         "arrives, in order")
    args = ap.parse_args()
    # The simulator paces a log at one group per 87.6 ms at speed 1.
    args.log_seconds = log_groups(args.log)[0] * 0.0876

    work = tempfile.mkdtemp(prefix="orvel-bench.")
    open(os.path.join(work, "daemon.log"), "a").close()
    if args.alarms:
        stored = subprocess.run([args.daemon] + shlex.split(args.alarms) + ["-alarms"], capture_output=True, text=True,
                                env=dict(os.environ, ORVELBRIDGE_STATE_DIR=work))
        if stored.returncode != 0:
            sys.exit(f"cannot store the alarms: {stored.stderr.strip()}")
        print("alarms: " + " ".join(l for l in stored.stdout.split() if not l.endswith(":off")))
    broker = None
    if args.mqtt:
        port = free_port()
        conf = os.path.join(work, "broker.conf")
        with open(conf, "w") as f:
            f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n")
        broker = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  start_new_session=True)
        stored = subprocess.run([args.daemon, f"-mqtt:mqtt://127.0.0.1:{port}", "-mqtt"], capture_output=True,
                                text=True, env=dict(os.environ, ORVELBRIDGE_STATE_DIR=work))
        if stored.returncode != 0:
            broker.kill()
            sys.exit(f"cannot store the broker: {stored.stderr.strip()}")
        print(f"mqtt: publishing to a broker on 127.0.0.1:{port}")
    try:
        run_all(args, work)
    finally:
        if broker is not None:
            broker.kill()
            broker.wait()


def run_all(args, work):
    if not args.speeds:  # instructions and the lossless check only
        lossless(args, work)
        if not args.callgrind:
            return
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
    lossless(args, work)
    if args.callgrind:
        per_group, frames = callgrind_per_group(args, work)
        print(f"callgrind: {fmt(per_group, 0)} instructions per group ({frames} frames, unpaced, start-up subtracted)")


if __name__ == "__main__":
    main()
