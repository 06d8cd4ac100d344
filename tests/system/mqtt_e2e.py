#!/usr/bin/env python3
"""MQTT through the real program in the foreground, against a real broker
(mosquitto) this test starts on free loopback ports, with a password file
and a TLS listener whose certificates it makes with openssl:

  1. the retained state a subscriber reads equals what the log says (PI,
     PS, PTY, TP, AF); the broker killed and started again mid-stream: one
     warning, one return, the state current again, and a UECP client
     connected all along loses no group;
  2. availability "offline" by the broker's last will on SIGKILL, and sent
     by the program itself on a clean stop;
  3. a wrong password and a wrong CA refused with their events, and tried
     again until they are right;
  4. as root: a partition (the broker's end of a veth pair to a network
     namespace taken down) and its end;
  5. the password appears in no output of the program.

  tests/system/mqtt_e2e.py --log LOG -- build/service/orvelbridge
"""
import argparse
import collections
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import e2e_client as uecp  # noqa: E402

EVENT = re.compile(r"^(information|warning|error) (0x[0-9A-F]{8}) (.*)$")
CONNECTED, LOST, LOGIN, TLS = "0x40000270", "0x80000271", "0x80000272", "0x80000273"
PASSWORD = "site1-Pa55word-never-logged"
WATCH_PASSWORD = "watcher-secret"


class Fail(Exception):
    pass


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=60, **kw)


def expected_state(log):
    """PI, PS, PTY, TP and AF of a clean log, read the way a radio does."""
    pis = collections.Counter()
    ps = [" "] * 8
    pty = tp = None
    af = set()
    with open(log) as f:
        for line in f:
            w = line.split()
            if len(w) < 4 or "----" in w[:4] or not all(re.fullmatch(r"[0-9A-Fa-f]{4}", x) for x in w[:4]):
                continue
            a, b, c, d = (int(x, 16) for x in w[:4])
            pis[a] += 1
            pty, tp = (b >> 5) & 31, (b >> 10) & 1
            if b >> 12 == 0:
                addr = b & 3
                ps[2 * addr], ps[2 * addr + 1] = chr(d >> 8), chr(d & 0xFF)
                if not (b >> 11) & 1:
                    for code in (c >> 8, c & 0xFF):
                        if 1 <= code <= 204:
                            af.add(round(87.5 + code / 10, 1))
    return {"pi": "%04X" % pis.most_common(1)[0][0], "ps": "".join(ps), "pty": pty, "tp": bool(tp),
            "af": sorted(af)}


def log_groups(log):
    """The log's groups with all four blocks, as the group port sends them."""
    out = []
    with open(log) as f:
        for line in f:
            w = line.split()
            if len(w) >= 4 and all(re.fullmatch(r"[0-9A-Fa-f]{4}", x) for x in w[:4]):
                out.append(bytes.fromhex("".join(w[:4])))
    return out


class Broker:
    def __init__(self, work, extra_listener=None):
        self.work = work
        self.plain, self.tls = free_port(), free_port()
        self.log = os.path.join(work, "broker.log")
        self.passwords = os.path.join(work, "broker.passwd")
        open(self.passwords, "w").close()
        os.chmod(self.passwords, 0o600)
        self.set_password("site1", PASSWORD)
        self.set_password("watch", WATCH_PASSWORD)
        self.conf = os.path.join(work, "broker.conf")
        lines = ["per_listener_settings false", "allow_anonymous false", f"password_file {self.passwords}",
                 "persistence false", "log_dest stderr", "log_type all",
                 f"listener {self.plain} 127.0.0.1",
                 f"listener {self.tls} 127.0.0.1", f"cafile {work}/ca.crt", f"certfile {work}/server.crt",
                 f"keyfile {work}/server.key"]
        if extra_listener:
            lines.append(f"listener {extra_listener[1]} {extra_listener[0]}")
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.proc = None

    def set_password(self, user, password):
        run(["mosquitto_passwd", "-b", self.passwords, user, password])
        # Started as root, the broker reads it as its own user.
        if os.geteuid() == 0:
            shutil.chown(self.passwords, "mosquitto")

    def start(self):
        with open(self.log, "a") as log:
            self.proc = subprocess.Popen(["mosquitto", "-c", self.conf], stdout=subprocess.DEVNULL,
                                         stderr=log, start_new_session=True)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.plain), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise Fail("the broker did not start")

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def reload(self):
        self.proc.send_signal(signal.SIGHUP)

    def retained(self, topic, timeout=5):
        r = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.plain), "-u", "watch", "-P",
                            WATCH_PASSWORD, "-t", topic, "--retained-only", "-C", "1", "-W", str(timeout)],
                           capture_output=True, text=True, timeout=timeout + 10)
        return r.stdout.strip()

    def wait_retained(self, topic, pred, timeout=30):
        deadline = time.monotonic() + timeout
        value = None
        while time.monotonic() < deadline:
            value = self.retained(topic, 2)
            if pred(value):
                return value
            time.sleep(0.3)
        raise Fail(f"{topic}: retained value {value!r} never became what was expected")


class Daemon:
    def __init__(self, command, work, env, all_output):
        self.command, self.env, self.all_output = command, env, all_output
        self.lines = []
        self.proc = None

    def store(self, *switches):
        # -mqtt lists what is stored, after storing the switches.
        if "-mqtt" not in switches:
            switches += ("-mqtt",)
        r = subprocess.run(self.command + list(switches), env=self.env, capture_output=True, text=True, timeout=60)
        self.all_output.append(r.stdout + r.stderr)
        if r.returncode != 0:
            raise Fail(f"{switches}: status {r.returncode}: {r.stderr}")
        return r.stdout

    def start(self, log, speed, wrap=(), loop=False):
        self.lines = []
        self.port = free_port()
        env = dict(self.env, ORVELBRIDGE_SIMULATOR=f"{log},speed={speed}" + (",loop=1" if loop else ""))
        self.proc = subprocess.Popen(list(wrap) + self.command + ["-debug", f"-port:{self.port}"], env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     start_new_session=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            self.lines.append(line)
            self.all_output.append(line)

    def events(self, event_id):
        return [l for l in list(self.lines) if (m := EVENT.match(l)) and m.group(2) == event_id]

    def wait_event(self, event_id, count=1, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if len(self.events(event_id)) >= count:
                return self.events(event_id)[count - 1]
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise Fail(f"no {count}. event {event_id} within {timeout} s; the program said:\n" + "\n".join(self.lines))

    def stop(self, sig=signal.SIGINT):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, sig)
        try:
            return self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
            raise Fail("the program did not end within 30 s of the stop")


def make_certificates(work):
    for name in ("ca", "other"):
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN=test {name}",
             "-keyout", f"{work}/{name}.key", "-out", f"{work}/{name}.crt"])
    run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
         f"{work}/server.key", "-out", f"{work}/server.csr"])
    with open(f"{work}/san.ext", "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    run(["openssl", "x509", "-req", "-in", f"{work}/server.csr", "-CA", f"{work}/ca.crt", "-CAkey",
         f"{work}/ca.key", "-CAcreateserial", "-days", "2", "-extfile", f"{work}/san.ext", "-out",
         f"{work}/server.crt"])
    os.chmod(f"{work}/server.key", 0o644)


def check_state(broker, prefix, want):
    import json
    state = json.loads(broker.retained(prefix + "/state"))
    got = {"pi": state["pi"], "ps": state["ps"], "pty": state["pty"], "tp": state["tp"], "af": sorted(state["af"])}
    if got != want:
        raise Fail(f"retained state {got} is not the log's {want}")


def uecp_reader(port, got, stop):
    c, (sqc, msg) = uecp.connect(port, 3, 30)
    while not stop.is_set():
        f = c.next_frame(0.5, 3)
        if f is not None and uecp.kind(f[1]) == "group":
            got.append(bytes(f[1][5:13]))
    c.sock.close()


class Namespace:
    """A network namespace joined to this one by a veth pair; made and
    removed by the test."""

    def __init__(self):
        tag = str(os.getpid() % 100000)
        self.name, self.outer, self.inner = f"orvelmq{tag}", f"omq{tag}a", f"omq{tag}b"
        self.host, self.guest = "10.213.77.1", "10.213.77.2"

    def make(self):
        run(["ip", "netns", "add", self.name])
        run(["ip", "link", "add", self.outer, "type", "veth", "peer", "name", self.inner])
        run(["ip", "link", "set", self.inner, "netns", self.name])
        run(["ip", "addr", "add", f"{self.host}/30", "dev", self.outer])
        run(["ip", "link", "set", self.outer, "up"])
        run(["ip", "netns", "exec", self.name, "ip", "addr", "add", f"{self.guest}/30", "dev", self.inner])
        run(["ip", "netns", "exec", self.name, "ip", "link", "set", self.inner, "up"])
        run(["ip", "netns", "exec", self.name, "ip", "link", "set", "lo", "up"])

    def link(self, up):
        run(["ip", "link", "set", self.outer, "up" if up else "down"])

    def remove(self):
        subprocess.run(["ip", "link", "del", self.outer], capture_output=True)
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True)
    ap.add_argument("command", nargs="+")
    a = ap.parse_args()
    for tool in ("mosquitto", "mosquitto_sub", "mosquitto_passwd", "openssl"):
        if shutil.which(tool) is None:
            print(f"SKIP: {tool} is not installed (tools/install-deps.sh)")
            return 77
    log = os.path.abspath(a.log)
    work = tempfile.mkdtemp(prefix="orvel-mqtt-")
    os.chmod(work, 0o755)
    env = dict(os.environ, ORVELBRIDGE_STATE_DIR=os.path.join(work, "state"), LANG="C")
    env.pop("LC_ALL", None)
    env.pop("LC_MESSAGES", None)
    output = []
    netns = Namespace() if os.geteuid() == 0 and shutil.which("ip") else None
    netns_port = free_port()
    broker = daemon = None
    try:
        make_certificates(work)
        if netns:
            netns.make()
        broker = Broker(work, (netns.host, netns_port) if netns else None)
        broker.start()
        password_file = os.path.join(work, "site1.password")
        with open(password_file, "w") as f:
            f.write(PASSWORD + "\n")
        prefix = "test/site1"
        daemon = Daemon(a.command, work, env, output)
        listed = daemon.store(f"-mqtt:mqtt://127.0.0.1:{broker.plain}", "-mqtt-user:site1",
                              f"-mqtt-password-file:{password_file}", f"-mqtt-prefix:{prefix}",
                              "-mqtt-client:site1-bridge", "-mqtt")
        if f"-mqtt-password-file:{password_file}" not in listed or f"-mqtt:mqtt://127.0.0.1:{broker.plain}" not in listed:
            raise Fail(f"-mqtt listed {listed!r}")
        print("ok: the settings are stored and listed (the password file's path only)", flush=True)

        # 1. State, and the broker killed and started again mid-stream.
        want = expected_state(log)
        expected = log_groups(log)
        daemon.start(log, 4)
        got, stop_reader = [], threading.Event()
        reader = threading.Thread(target=uecp_reader, args=(daemon.port, got, stop_reader), daemon=True)
        reader.start()
        daemon.wait_event(CONNECTED)
        time.sleep(3)
        broker.kill()
        daemon.wait_event(LOST, timeout=30)
        time.sleep(2)
        broker.start()
        daemon.wait_event(CONNECTED, count=2, timeout=30)
        if len(daemon.events(LOST)) != 1:
            raise Fail(f"not one warning for the outage: {daemon.events(LOST)}")
        print("ok: broker killed and started again: one warning, one return", flush=True)
        # The log has ended when no group came for two seconds.
        deadline, seen, quiet_since = time.monotonic() + 90, -1, time.monotonic()
        while time.monotonic() < deadline and (len(got) != seen or time.monotonic() - quiet_since < 2):
            if len(got) != seen:
                seen, quiet_since = len(got), time.monotonic()
            time.sleep(0.1)
        stop_reader.set()
        reader.join(timeout=5)
        # It joined a little after the start: what it got must be the log's
        # end, every group of it. A station repeats its groups, so the
        # match is made from the end.
        if len(got) < len(expected) // 2 or got != expected[-len(got):]:
            tail = expected[-len(got):]
            at = next((i for i in range(len(got)) if got[i] != tail[i]), len(got))
            raise Fail(f"the UECP client lost or changed groups: {len(got)} got, not the last {len(got)} "
                       f"of the log's {len(expected)}; the first difference at {at}: "
                       f"{[g.hex() for g in got[max(0, at - 2):at + 3]]} against "
                       f"{[g.hex() for g in tail[max(0, at - 2):at + 3]]}")
        print(f"ok: the UECP client got each of the {len(got)} groups from its join to the end, in order", flush=True)
        broker.wait_retained(prefix + "/availability", lambda v: v == "online")
        check_state(broker, prefix, want)
        print(f"ok: the retained state after the log is the log's: {want}", flush=True)

        # 2. SIGKILL: the last will.
        daemon.stop(signal.SIGKILL)
        broker.wait_retained(prefix + "/availability", lambda v: v == "offline", timeout=30)
        print("ok: SIGKILL: availability offline by the last will", flush=True)

        # A clean stop: the program says offline itself before it leaves.
        daemon.start(log, 4)
        daemon.wait_event(CONNECTED)
        broker.wait_retained(prefix + "/availability", lambda v: v == "online")
        mark = os.path.getsize(broker.log)
        if daemon.stop() != 0:
            raise Fail("the clean stop did not end with status 0")
        with open(broker.log, errors="replace") as f:
            f.seek(mark)
            tail = f.read()
        if not re.search(r"Received PUBLISH from site1-bridge \(d0, q1, r1, m\d+, 'test/site1/availability', "
                         r"\.\.\. \(7 bytes\)\)", tail) or "disconnected." not in tail.split("availability")[-1]:
            raise Fail("on a clean stop the program did not publish offline and disconnect:\n" + tail[-2000:])
        broker.wait_retained(prefix + "/availability", lambda v: v == "offline")
        print("ok: clean stop: offline published by the program, then a clean disconnect", flush=True)

        # 3. A wrong password, refused and tried again until the broker takes it.
        with open(password_file, "w") as f:
            f.write("not-the-" + PASSWORD + "\n")
        daemon.start(log, 4, loop=True)
        event = daemon.wait_event(LOGIN, timeout=30)
        broker.set_password("site1", "not-the-" + PASSWORD)
        broker.reload()
        daemon.wait_event(CONNECTED, timeout=60)
        daemon.stop()
        print(f"ok: wrong password refused ({event}) and tried again", flush=True)
        broker.set_password("site1", PASSWORD)
        broker.reload()
        with open(password_file, "w") as f:
            f.write(PASSWORD + "\n")

        # A wrong CA: the handshake fails; with the right one it is made.
        ca_file = os.path.join(work, "trusted.crt")
        shutil.copy(f"{work}/other.crt", ca_file)
        daemon.store(f"-mqtt:mqtts://127.0.0.1:{broker.tls}", f"-mqtt-ca:{ca_file}")
        daemon.start(log, 4, loop=True)
        event = daemon.wait_event(TLS, timeout=30)
        shutil.copy(f"{work}/ca.crt", ca_file)
        daemon.wait_event(CONNECTED, timeout=60)
        broker.wait_retained(prefix + "/availability", lambda v: v == "online")
        daemon.stop()
        print(f"ok: wrong CA refused ({event}); the right one trusted on a later try", flush=True)
        daemon.store("-mqtt-ca:off")

        # 4. A partition: the link to the broker goes down and comes back.
        if netns:
            daemon.store(f"-mqtt:mqtt://{netns.host}:{netns_port}")
            daemon.start(log, 4, wrap=["ip", "netns", "exec", netns.name], loop=True)
            daemon.wait_event(CONNECTED, timeout=30)
            netns.link(False)
            daemon.wait_event(LOST, timeout=60)
            before = broker.retained(prefix + "/state")
            time.sleep(5)
            netns.link(True)
            daemon.wait_event(CONNECTED, count=2, timeout=120)
            broker.wait_retained(prefix + "/state", lambda v: v != before, timeout=30)
            daemon.stop()
            print("ok: partition: one warning, the return, the state current again", flush=True)
        else:
            print("skip: the partition needs root and ip (iproute2)", flush=True)

        # 5. Nothing secret in anything the program wrote.
        for text in output:
            if PASSWORD in text:
                raise Fail(f"the password appears in the program's output: {text!r}")
        print(f"ok: the password is in none of the program's {len(output)} lines of output", flush=True)
        return 0
    except (Fail, uecp.Failure, subprocess.CalledProcessError, OSError) as e:
        print(f"FAIL: {e}", flush=True)
        if isinstance(e, subprocess.CalledProcessError):
            print(e.stderr)
        return 1
    finally:
        if daemon and daemon.proc and daemon.proc.poll() is None:
            os.killpg(daemon.proc.pid, signal.SIGKILL)
            daemon.proc.wait()
        if broker:
            broker.kill()
        if netns:
            netns.remove()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
