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

With --clients N every figure of the table is taken with N clients
(-clients:N), the floor fanning the same frames out to N sockets. With
--several N it measures the several-client figures instead: idle wake-ups
with N clients, CPU and system calls per group unpaced against the fan-out
floor, one stalled client among N at 100x (the others checked for loss by
sequence and content), and 64 clients connecting and leaving --rounds times
(descriptors, threads, RSS).

  bench/process/process_bench.py --daemon BUILD/service/orvelbridge \\
      --floor BUILD/bench/process/relay_floor [--log FILE] [--seconds 5]
  bench/process/process_bench.py --daemon ... --floor ... --several 16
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
    with keep, also keeps the bytes for a check of order and loss. A client
    with read=False connects and never reads (rcvbuf shrinks its window)."""

    def __init__(self, port, connect=True, keep=False, read=True, rcvbuf=0):
        self.frames = 0
        self.bytes = 0
        self.sock = None
        self.done = False
        self.ended = False  # the daemon closed the connection
        self.kept = bytearray() if keep else None
        if not connect:
            return
        for _ in range(200):
            try:
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                if rcvbuf:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
                s.connect(("127.0.0.1", port))
                self.sock = s
                break
            except OSError:
                s.close()
                time.sleep(0.025)
        if self.sock is None:
            sys.exit(f"process_bench: nothing listens on port {port}")
        self.port = self.sock.getsockname()[1]
        if read:
            self.thread = threading.Thread(target=self.run, daemon=True)
            self.thread.start()

    def run(self):
        buffer = bytearray(1 << 16)
        view = memoryview(buffer)
        while not self.done:
            try:
                n = self.sock.recv_into(buffer)
            except OSError:
                self.ended = True
                return
            if not n:
                self.ended = True
                return
            chunk = view[:n]
            self.frames += buffer.count(b"\xff", 0, n)
            self.bytes += n
            if self.kept is not None:
                self.kept += chunk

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


def measure(pid, client, seconds, warmup, n_clients=1):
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
        "sys_group_client": calls / groups / n_clients if groups and calls is not None else None,
        "sys_s": calls / dt if calls is not None else None,
        "wake_s": (s1 - s0) / dt,
        "rss": rss_kb(pid),
        "frame_bytes": client.bytes / client.frames if client.frames else 20,
    }


def start_daemon(args, spec, port, work, prefix=(), clients=0):
    env = dict(os.environ, ORVELBRIDGE_SIMULATOR=spec, ORVELBRIDGE_STATE_DIR=work, ORVELBRIDGE_ECHO_EVENTS="1")
    env.pop("NOTIFY_SOCKET", None)
    err = open(os.path.join(work, "daemon.log"), "a")
    # -clients: is stored, so it is given on every start (an older daemon,
    # which knows no such switch, is run with clients=0).
    more = [f"-clients:{clients}"] if clients else []
    return subprocess.Popen(list(prefix) + [args.daemon, "-debug", f"-port:{port}"] + more, env=env,
                            stdout=subprocess.DEVNULL, stderr=err)


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def connect_all(port, n, **kw):
    clients = []
    for _ in range(n):
        clients.append(Client(port, **kw))
    return clients


def run_daemon(args, speed, work, connect=True, status=True, clients=0):
    port = free_port()
    spec = f"{args.log},speed={speed},loop=1" + ("" if status else ",status=0")
    proc = start_daemon(args, spec, port, work, clients=clients)
    time.sleep(0.3)
    readers = connect_all(port, max(clients, 1), connect=connect)
    try:
        # The last client to connect is the one counted (the last served).
        result = measure(proc.pid, readers[-1], args.seconds, args.warmup, max(clients, 1))
        result["clients_lost"] = sum(1 for c in readers if c.ended)
        return result
    finally:
        for c in readers:
            c.close()
        stop(proc)


def run_floor(args, rate, frame_bytes, clients=0):
    port = free_port()
    n = max(clients, 1)
    proc = subprocess.Popen([args.floor, str(port), str(rate), str(int(round(frame_bytes))), str(n)])
    readers = connect_all(port, n)
    try:
        return measure(proc.pid, readers[-1], args.seconds, args.warmup, n)
    finally:
        for c in readers:
            c.close()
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


def tcp_queues(local_port, remote_port):
    """tx and rx queue of the loopback socket local_port -> remote_port, or
    None when there is none (/proc/net/tcp)."""
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            w = line.split()
            if int(w[1].split(":")[1], 16) == local_port and int(w[2].split(":")[1], 16) == remote_port:
                tx, rx = w[4].split(":")
                return int(tx, 16), int(rx, 16)
    return None


def run_stalled(args, work, n):
    """n clients at 100x, status off, one of them (in the middle) never
    reading: when the daemon drops it, and whether the others lost anything
    (sequence counter and content of every frame they received, and the
    records the daemon dropped)."""
    pass_groups, period = log_groups(args.log)
    port = free_port()
    since = os.path.getsize(os.path.join(work, "daemon.log"))
    proc = start_daemon(args, f"{args.log},speed=100,loop=1,status=0", port, work, clients=n)
    time.sleep(0.3)
    readers = connect_all(port, n // 2, keep=True)
    stalled = Client(port, read=False, rcvbuf=4096)
    t_connect = time.monotonic()
    readers += connect_all(port, n - 1 - n // 2, keep=True)
    closed = f"closed (127.0.0.1:{stalled.port})"
    t_drop = t_full = None
    last_rx = -1
    try:
        with open(os.path.join(work, "daemon.log")) as log:
            log.seek(since)
            while time.monotonic() - t_connect < args.stall_limit:
                time.sleep(0.05)
                q = tcp_queues(stalled.port, port)
                if q is not None and q[1] != last_rx:
                    last_rx, t_full = q[1], time.monotonic()
                if any(closed in line for line in log.readlines()):
                    t_drop = time.monotonic()
                    break
            time.sleep(min(2, args.stall_limit))  # the others go on after the drop
        closed_early = sum(1 for c in readers if c.ended)
    finally:
        for c in readers:
            c.close()
        stalled.close()
        stop(proc)
    checks = [check_stream(c.kept, period) for c in readers]
    return {
        "readers_closed": closed_early,
        "clients": n,
        "after_connect": t_drop - t_connect if t_drop else None,
        "after_full": t_drop - t_full if t_drop and t_full else None,
        "frames_min": min(c[0] for c in checks),
        "sqc_breaks": sum(c[1] for c in checks),
        "mismatched": sum(c[2] for c in checks),
        "dropped": dropped_in(work, since),
    }


def run_churn(args, work, n=64):
    """n clients connect, each takes its opening message, and all leave;
    args.rounds times. Descriptors, threads and RSS of the daemon between
    rounds."""
    port = free_port()
    proc = start_daemon(args, f"{args.log},speed=1,loop=1,status=0", port, work, clients=n)
    time.sleep(0.5)
    pid = proc.pid
    samples, again = [], 0
    marks = {1, 10, 100, args.rounds // 2, args.rounds}
    t0 = time.monotonic()
    try:
        for r in range(1, args.rounds + 1):
            served = []
            while len(served) < n:
                socks = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(n - len(served))]
                for s in socks:
                    data = b""
                    try:
                        while b"\xff" not in data:
                            chunk = s.recv(4096)
                            if not chunk:
                                break
                            data += chunk
                    except OSError:
                        pass
                    if b"\xff" in data:
                        served.append(s)
                    else:  # turned away: the last round's leaving was not yet seen
                        s.close()
                        again += 1
            for s in served:
                s.close()
            if r in marks:
                time.sleep(0.5)
                samples.append((r, len(os.listdir(f"/proc/{pid}/fd")), len(tasks(pid)), rss_kb(pid)))
    finally:
        stop(proc)
    return samples, again, time.monotonic() - t0


def several(args, work):
    n = args.several
    print(f"{n} clients, log {os.path.basename(args.log)}, {args.seconds:g} s per figure, {os.cpu_count()} cores, "
          f"load {os.getloadavg()[0]:.1f}")
    idle = run_daemon(args, 0.001, work, status=False, clients=n)
    print(f"idle, {n} clients connected, no groups: {idle['wake_s']:.2f} wake-ups/s (goal: at most 2), "
          f"system calls/s {fmt(idle['sys_s'])}, RSS {idle['rss']} kB")
    # Unpaced, every client that cannot keep up with the simulator falls
    # past its backlog and is dropped (the floor's producer waits instead):
    # the figure is taken paced at a rate all n clients keep up with.
    speed = args.fanout_rate / (log_groups(args.log)[0] / args.log_seconds)
    for _ in range(args.repeat):
        d = run_daemon(args, speed, work, clients=n)
        f = run_floor(args, d["groups_s"], d["frame_bytes"], clients=n)
        ratio = d["cpu_us"] / f["cpu_us"] if d["cpu_us"] and f["cpu_us"] else None
        print(f"paced at {args.fanout_rate:.0f} groups/s asked, {n} clients: daemon {d['groups_s']:.0f} groups/s, "
              f"{fmt(d['cpu_us'], 3)} us/group, {fmt(d['sys_group_client'], 4)} system calls/group/client, "
              f"{d['clients_lost']} clients dropped; fan-out floor {f['groups_s']:.0f} groups/s, "
              f"{fmt(f['cpu_us'], 3)} us/group, {fmt(f['sys_group_client'], 4)} system calls/group/client; "
              f"CPU ratio {fmt(ratio, 2)} (goal: at most 1.5); system calls goal: at most 0.05")
    st = run_stalled(args, work, n)
    print(f"one stalled among {n} at 100x: dropped {fmt(st['after_full'])} s after its socket last took bytes "
          f"({fmt(st['after_connect'])} s after it connected; goal: within 12 s); the other {n - 1}: "
          f"at least {st['frames_min']} frames each, {st['sqc_breaks']} sequence gaps, {st['mismatched']} groups "
          f"out of order or altered, {st['readers_closed']} closed; records dropped by the daemon {st['dropped']}")
    faults = st["sqc_breaks"] + st["mismatched"]
    if args.rounds:
        samples, again, took = run_churn(args, work)
        print(f"64 clients connecting and leaving {args.rounds} times ({took:.0f} s, {again} connections turned away "
              f"while the last round's leaving was being seen, then made again):")
        for r, fds, threads, rss in samples:
            print(f"  after round {r:5}: {fds} descriptors, {threads} threads, RSS {rss} kB")
    # A group lost, altered or out of order is a fault whatever the load;
    # the times are figures to read, not to fail on.
    return 1 if faults else 0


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
    ap.add_argument("--clients", type=int, default=0,
                    help="clients for every figure of the table (-clients:N), the floor fanning out to as many")
    ap.add_argument("--several", type=int, default=0,
                    help="measure the several-client figures with this many clients instead of the table")
    ap.add_argument("--rounds", type=int, default=1000,
                    help="with --several: rounds of 64 clients connecting and leaving (0: none)")
    ap.add_argument("--repeat", type=int, default=3, help="with --several: runs of the fan-out figure")
    ap.add_argument("--fanout-rate", type=float, default=200000,
                    help="with --several: groups/s asked of the simulator for the CPU and system call figures")
    ap.add_argument("--stall-limit", type=float, default=30,
                    help="with --several: how long to wait for the stalled client to be dropped")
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
        if args.several:
            sys.exit(several(args, work))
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
    idle_listen = run_daemon(args, 0.001, work, connect=False, status=False, clients=args.clients)
    idle_client = run_daemon(args, 0.001, work, connect=True, status=False, clients=args.clients)
    print(f"idle wake-ups/s: listening, no client {idle_listen['wake_s']:.1f}; "
          f"client connected, no records {idle_client['wake_s']:.1f} "
          f"(system calls/s {fmt(idle_client['sys_s'])}); RSS {idle_client['rss']} kB")
    head = f"{'speed':>7} | {'groups/s':>9} {'CPU %':>6} {'us/grp':>7} {'sys/grp':>7} {'wake/s':>8} {'RSS kB':>7} |" \
           f" floor {'groups/s':>9} {'us/grp':>7} {'sys/grp':>7} | {'x us':>5} {'x sys':>5} {'x grp/s':>7}"
    print(head)
    print("-" * len(head))
    for speed in [float(s) for s in args.speeds.split(",")]:
        d = run_daemon(args, speed if speed > 0 else 0, work, clients=args.clients)
        f = run_floor(args, d["groups_s"] if speed > 0 else 0, d["frame_bytes"], clients=args.clients)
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
