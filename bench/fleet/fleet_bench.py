#!/usr/bin/env python3
"""A fleet of sites on one broker, simulated on this machine.

Starts one mosquitto on a free loopback port and N daemons in the
foreground, each with its own settings folder, group port and simulated
station (PI C000+i, a programme service name that flips between
"SITEnnnn" and "FLIPnnnn" every pass of its log, so the state changes
regularly, and on every fifth site a PI alarm that is raised because the
expected PI is wrong). One subscriber reads everything under the fleet's
prefix with arrival times. The bench reports:

  * whether every site's availability (online) and state arrived;
  * broker messages per second: what the subscriber received, and every
    packet the broker received ($SYS/broker/messages/received: PUBLISH,
    PUBACK, PINGREQ, ...);
  * CPU (percent of one core) and RSS per daemon, and the broker's CPU;
  * the time from a change at a station to the subscriber, p50 and p99:
    for a sample of sites a group-port client (uecp-monitor --decode) sees
    the new programme service name the moment the daemon serves it; the
    subscriber's first state with that name gives the other end;
  * the time from a SIGKILL to `offline` on availability (the broker's
    last will), for a sample of killed daemons.

  bench/fleet/fleet_bench.py --daemon BUILD/service/orvelbridge \\
      --monitor BUILD/tools/uecp-monitor/uecp-monitor -n 50 [--seconds 60]

Needs mosquitto and mosquitto_sub (tools/install-deps.sh test). Prints one
line per figure; --json FILE writes them too.
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

GROUP_S = 0.0876  # one group every 87.6 ms at speed 1


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, timeout=20.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def ps_groups(pi, ps, count):
    """count 0A groups carrying ps, segments in turn (PTY 10, no AF)."""
    lines = []
    for k in range(count):
        seg = k % 4
        b = (10 << 5) | seg
        d = (ord(ps[2 * seg]) << 8) | ord(ps[2 * seg + 1])
        lines.append(f"{pi:04X} {b:04X} E0CD {d:04X}")
    return lines


def station_log(i, pass_s):
    """A log whose name flips halfway through each pass."""
    pi = 0xC000 + i
    half = max(8, int(pass_s / 2 / GROUP_S) // 4 * 4)
    lines = [f"# fleet site {i}: PI {pi:04X}"]
    lines += ps_groups(pi, f"SITE{i:04d}", half)
    lines += ps_groups(pi, f"FLIP{i:04d}", half)
    return "\n".join(lines) + "\n"


def cpu_ticks(pid):
    try:
        f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        return int(f[11]) + int(f[12])
    except OSError:
        return None


def rss_kb(pid):
    try:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    except OSError:
        pass
    return None


def pct(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]


class Subscriber:
    """mosquitto_sub on everything under the prefix, with arrival times."""

    def __init__(self, port, topic):
        self.proc = subprocess.Popen(
            ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-v",
             "-t", topic, "-t", "$SYS/broker/messages/received", "-F", "%t %p"],
            stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lock = threading.Lock()
        self.count = 0
        self.ps_changes = {}  # site -> [(name, arrival)] each time the state's name changed
        self.last_state = {}  # site -> state payload
        self.available = {}   # site -> (payload, arrival)
        self.alarms = {}      # site -> alarms payload
        self.broker_received = []  # (arrival, count)
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.proc.stdout:
            now = time.monotonic()
            topic, _, payload = line.rstrip("\n").partition(" ")
            with self.lock:
                if topic.startswith("$SYS/"):
                    self.broker_received.append((now, int(payload)))
                    continue
                self.count += 1
                parts = topic.split("/")
                if len(parts) < 3:
                    continue
                site, leaf = parts[-2], parts[-1]
                if leaf == "availability":
                    self.available[site] = (payload, now)
                elif leaf == "alarms":
                    self.alarms[site] = payload
                elif leaf == "state":
                    self.last_state[site] = payload
                    m = re.search(r'"ps":"([^"]*)"', payload)
                    changes = self.ps_changes.setdefault(site, [])
                    if m and (not changes or changes[-1][0] != m.group(1)):
                        changes.append((m.group(1), now))

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class ChangeWatcher:
    """uecp-monitor --decode on one site: when each complete name is served."""

    def __init__(self, monitor, port):
        self.proc = subprocess.Popen([monitor, "--decode", "127.0.0.1", str(port)],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.seen = []  # (name, time)
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.proc.stdout:
            m = re.match(r'PS\s+"([^"]*)"', line)
            if m:
                self.seen.append((m.group(1), time.monotonic()))

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--daemon", required=True)
    ap.add_argument("--monitor", required=True)
    ap.add_argument("-n", type=int, default=50)
    ap.add_argument("--seconds", type=float, default=60, help="measuring window")
    ap.add_argument("--pass-seconds", type=float, default=10, help="one pass of a station's log")
    ap.add_argument("--latency-sites", type=int, default=10)
    ap.add_argument("--kill-sites", type=int, default=10)
    ap.add_argument("--json")
    args = ap.parse_args()
    for tool in ("mosquitto", "mosquitto_sub"):
        if shutil.which(tool) is None and not os.path.exists("/usr/sbin/" + tool):
            sys.exit(f"fleet_bench: {tool} is missing (tools/install-deps.sh test)")

    work = tempfile.mkdtemp(prefix="orvel-fleet-")
    broker_port = free_port()
    conf = os.path.join(work, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write(f"listener {broker_port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                "sys_interval 1\nmax_connections -1\nmax_queued_messages 100000\n")
    mosquitto = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
    broker = subprocess.Popen([mosquitto, "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    daemons = {}
    watchers = []
    sub = None
    figures = {"sites": args.n}
    try:
        if not wait_port(broker_port):
            sys.exit("fleet_bench: the broker did not open its port")
        sub = Subscriber(broker_port, "fleet/#")
        url = f"mqtt://127.0.0.1:{broker_port}"
        for i in range(args.n):
            site = f"site{i:04d}"
            d = os.path.join(work, site)
            os.makedirs(d)
            log = os.path.join(d, "station.txt")
            with open(log, "w") as f:
                f.write(station_log(i, args.pass_seconds))
            env = dict(os.environ, ORVELBRIDGE_STATE_DIR=d)
            env.pop("NOTIFY_SOCKET", None)
            # A client id the broker's log names by site.
            stored = [args.daemon, f"-mqtt:{url}", f"-mqtt-prefix:fleet/{site}", f"-mqtt-client:{site}",
                      "-alarm-lost:5,5"]
            if i % 5 == 0:
                stored.append(f"-alarm-pi:{0xC000 + i + 1:04X},3,3")  # wrong on purpose: raised
            stored.append("-mqtt")  # a command that stores the switches and shows them
            r = subprocess.run(stored, env=env, capture_output=True, text=True)
            if r.returncode != 0:
                sys.exit(f"fleet_bench: storing {site}'s settings failed: {r.stdout}{r.stderr}")
            port = free_port()
            env["ORVELBRIDGE_SIMULATOR"] = f"{log},speed=1,loop=1"
            p = subprocess.Popen([args.daemon, "-debug", f"-port:{port}"], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            daemons[site] = (p, port)
        for site, (p, port) in daemons.items():
            if not wait_port(port):
                sys.exit(f"fleet_bench: {site} did not open its group port")
        for site in list(daemons)[: args.latency_sites]:
            watchers.append((site, ChangeWatcher(args.monitor, daemons[site][1])))

        # Everyone online and stated, then the measuring window.
        start = time.monotonic()
        deadline = start + 60
        while time.monotonic() < deadline:
            with sub.lock:
                online = sum(1 for s in daemons if sub.available.get(s, ("",))[0] == "online")
                stated = sum(1 for s in daemons if s in sub.last_state)
            if online == args.n and stated == args.n:
                break
            time.sleep(0.2)
        figures["all_online_s"] = round(time.monotonic() - start, 2)
        figures["online"] = online
        figures["stated"] = stated
        # The wrong expected PI is raised after 3 s of groups.
        alarmed = [s for i, s in enumerate(daemons) if i % 5 == 0]
        end = time.monotonic() + 20
        while time.monotonic() < end:
            with sub.lock:
                raised = sum(1 for s in alarmed if '"alarm":"pi"' in sub.alarms.get(s, ""))
            if raised == len(alarmed):
                break
            time.sleep(0.2)
        figures["pi_alarm_sites"] = len(alarmed)
        figures["pi_alarm_seen"] = raised

        ticks = os.sysconf("SC_CLK_TCK")
        cpu0 = {s: cpu_ticks(p.pid) for s, (p, _) in daemons.items()}
        broker0 = cpu_ticks(broker.pid)
        with sub.lock:
            count0 = sub.count
            sys0 = len(sub.broker_received)
        t0 = time.monotonic()
        time.sleep(args.seconds)
        t1 = time.monotonic()
        cpu1 = {s: cpu_ticks(p.pid) for s, (p, _) in daemons.items()}
        broker1 = cpu_ticks(broker.pid)
        with sub.lock:
            count1 = sub.count
            window = [c for (t, c) in sub.broker_received[sys0:] if t0 <= t <= t1]
        span = t1 - t0
        cpu = [100.0 * (cpu1[s] - cpu0[s]) / ticks / span for s in daemons if cpu0[s] is not None and cpu1[s] is not None]
        rss = [r for r in (rss_kb(p.pid) for p, _ in daemons.values()) if r is not None]
        figures["subscriber_msgs_per_s"] = round((count1 - count0) / span, 1)
        if len(window) >= 2:
            figures["broker_packets_in_per_s"] = round((window[-1] - window[0]) / span, 1)
        figures["daemon_cpu_pct_mean"] = round(statistics.mean(cpu), 3)
        figures["daemon_cpu_pct_max"] = round(max(cpu), 3)
        figures["daemon_rss_kb_mean"] = round(statistics.mean(rss))
        figures["daemon_rss_kb_max"] = max(rss)
        figures["broker_cpu_pct"] = round(100.0 * (broker1 - broker0) / ticks / span, 2)

        # Change to subscriber: each flip of the complete name a watcher saw
        # on the group port, matched with the subscriber's next state that
        # carries the same name.
        latencies = []
        with sub.lock:
            for site, w in watchers:
                changes = sub.ps_changes.get(site, [])
                flips = [(n, t) for n, t in w.seen if n.startswith(("SITE", "FLIP"))]
                for (before, _), (name, t) in zip(flips, flips[1:]):
                    if name == before or not t0 <= t <= t1:
                        continue
                    arrived = next((a for n, a in changes if n == name and a >= t - 0.2), None)
                    if arrived is not None:
                        latencies.append(arrived - t)
        figures["change_samples"] = len(latencies)
        figures["change_to_subscriber_p50_ms"] = round(1000 * pct(latencies, 50), 1)
        figures["change_to_subscriber_p99_ms"] = round(1000 * pct(latencies, 99), 1)

        # SIGKILL to offline.
        kills = []
        for site in list(daemons)[-args.kill_sites:]:
            p, _ = daemons[site]
            t = time.monotonic()
            p.kill()
            p.wait()
            end = t + 120
            while time.monotonic() < end:
                with sub.lock:
                    payload, when = sub.available.get(site, ("", 0))
                if payload == "offline" and when >= t:
                    kills.append(when - t)
                    break
                time.sleep(0.01)
        figures["kills"] = args.kill_sites
        figures["kill_offline_seen"] = len(kills)
        figures["kill_to_offline_p50_ms"] = round(1000 * pct(kills, 50), 1)
        figures["kill_to_offline_max_ms"] = round(1000 * max(kills), 1) if kills else float("nan")
    finally:
        for _, w in watchers:
            w.stop()
        for p, _ in daemons.values():
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p, _ in daemons.values():
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if sub is not None:
            sub.stop()
        broker.terminate()
        broker.wait()
        shutil.rmtree(work, ignore_errors=True)

    for k, v in figures.items():
        print(f"{k:32} {v}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=1)
    ok = figures.get("online") == args.n and figures.get("stated") == args.n \
        and figures.get("pi_alarm_seen") == figures.get("pi_alarm_sites") \
        and figures.get("kill_offline_seen") == args.kill_sites
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
