#!/usr/bin/env python3
"""A fleet on one machine: N daemons, each with its own simulated station
(PI 0x5000+i, PS "SITE<i>", one PI alarm raised on every second site),
publishing to one mosquitto this bench starts on a free loopback port; one
subscriber checks that every site's availability and state arrive.

Reports: the time until every site is online with its own PI, broker
messages per second (the broker's own $SYS count), CPU and RSS per daemon,
and the time from a SIGKILL to "offline" at the subscriber for a few sites.

  bench/fleet/fleet.py --daemon BUILD/service/orvelbridge --sites 50 [--seconds 20]
"""
import argparse
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def station_log(path, pi, name):
    name = name.ljust(8)[:8]
    with open(path, "w") as f:
        for seg in range(4):
            b = 0x0400 | (10 << 5) | 0x0008 | seg  # 0A, TP, PTY 10, segment
            d = ord(name[2 * seg]) << 8 | ord(name[2 * seg + 1])
            f.write(f"{pi:04X} {b:04X} E0CD {d:04X}\n")


def cpu_ticks(pid):
    try:
        fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except OSError:
        return 0


def rss_kb(pid):
    try:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


class Subscriber:
    def __init__(self, port, topic):
        self.proc = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", topic, "-v"],
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        self.seen = {}  # topic -> (payload, time)
        self.count = 0
        self.lock = threading.Lock()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.proc.stdout:
            topic, _, payload = line.rstrip("\n").partition(" ")
            with self.lock:
                self.seen[topic] = (payload, time.monotonic())
                self.count += 1

    def get(self, topic):
        with self.lock:
            return self.seen.get(topic)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--daemon", required=True)
    ap.add_argument("--sites", type=int, default=50)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--kills", type=int, default=5)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="orvel-fleet.")
    port = free_port()
    conf = os.path.join(work, "broker.conf")
    with open(conf, "w") as f:
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\nsys_interval 1\n"
                "max_connections -1\n")
    broker = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              start_new_session=True)
    time.sleep(0.5)
    sub = Subscriber(port, "fleet/#")
    sys_sub = Subscriber(port, "$SYS/broker/load/messages/received/1min")
    daemons = []
    try:
        started = time.monotonic()
        for i in range(a.sites):
            state = os.path.join(work, f"site{i}")
            os.makedirs(state)
            log = os.path.join(work, f"site{i}.txt")
            station_log(log, 0x5000 + i, f"SITE{i}")
            env = dict(os.environ, ORVELBRIDGE_STATE_DIR=state, ORVELBRIDGE_SIMULATOR=f"{log},speed=1,loop=1")
            switches = [f"-mqtt:mqtt://127.0.0.1:{port}", f"-mqtt-prefix:fleet/site{i}", f"-mqtt-client:site{i}"]
            if i % 2:
                switches.append("-alarm-pi:6???,2,2")
            subprocess.run([a.daemon] + switches + ["-mqtt"], env=env, check=True, capture_output=True)
            daemons.append(subprocess.Popen([a.daemon, "-debug", f"-port:{free_port()}"], env=env,
                                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL, start_new_session=True))
        deadline = time.monotonic() + 120
        missing = list(range(a.sites))
        while missing and time.monotonic() < deadline:
            still = []
            for i in missing:
                av, st = sub.get(f"fleet/site{i}/availability"), sub.get(f"fleet/site{i}/state")
                ok = av and av[0] == "online" and st and json.loads(st[0]).get("pi") == "%04X" % (0x5000 + i)
                if not ok:
                    still.append(i)
            missing = still
            time.sleep(0.2)
        if missing:
            print(f"FAIL: {len(missing)} sites never showed online with their own PI: {missing[:10]}")
            return 1
        all_online = time.monotonic() - started
        alarmed = [i for i in range(1, a.sites, 2)]
        time.sleep(4)
        no_alarm = [i for i in alarmed if '"alarm":"pi"' not in (sub.get(f"fleet/site{i}/alarms") or ("",))[0]]
        # Steady state: CPU and RSS per daemon, the broker's message rate.
        t0, c0, n0, b0 = time.monotonic(), [cpu_ticks(d.pid) for d in daemons], sub.count, cpu_ticks(broker.pid)
        time.sleep(a.seconds)
        t1, c1, n1, b1 = time.monotonic(), [cpu_ticks(d.pid) for d in daemons], sub.count, cpu_ticks(broker.pid)
        hz = os.sysconf("SC_CLK_TCK")
        cpu = [(b - x) / hz / (t1 - t0) * 100 for x, b in zip(c0, c1)]
        rss = [rss_kb(d.pid) for d in daemons]
        broker_rate = (sys_sub.get("$SYS/broker/load/messages/received/1min") or ("?",))[0]
        # SIGKILL to offline at the subscriber.
        kills = []
        for i in range(min(a.kills, a.sites)):
            topic = f"fleet/site{i}/availability"
            t = time.monotonic()
            daemons[i].kill()
            while time.monotonic() - t < 30:
                v = sub.get(topic)
                if v and v[0] == "offline" and v[1] >= t:
                    kills.append(v[1] - t)
                    break
                time.sleep(0.005)
        print(f"sites {a.sites}: all online with their own PI after {all_online:.1f} s; "
              f"PI alarm seen at {len(alarmed) - len(no_alarm)} of {len(alarmed)} alarmed sites")
        print(f"subscriber: {(n1 - n0) / (t1 - t0):.0f} messages/s; broker received (its 1-minute average, "
              f"still rising): {broker_rate}/min; broker CPU {(b1 - b0) / hz / (t1 - t0) * 100:.1f} %, "
              f"RSS {rss_kb(broker.pid)} kB")
        print(f"CPU per daemon: mean {statistics.mean(cpu):.2f} %, max {max(cpu):.2f} %; "
              f"RSS per daemon: mean {statistics.mean(rss):.0f} kB, max {max(rss)} kB; "
              f"load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
        if kills:
            kills.sort()
            print(f"SIGKILL to offline at the subscriber: {len(kills)} of {min(a.kills, a.sites)}, "
                  f"median {statistics.median(kills) * 1000:.0f} ms, max {kills[-1] * 1000:.0f} ms")
        return 0
    finally:
        for d in daemons:
            if d.poll() is None:
                os.killpg(d.pid, signal.SIGTERM)
        for d in daemons:
            try:
                d.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(d.pid, signal.SIGKILL)
                d.wait()
        sub.stop()
        sys_sub.stop()
        broker.kill()
        broker.wait()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    sys.exit(main())
