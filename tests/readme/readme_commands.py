#!/usr/bin/env python3
"""Runs the commands README.md shows, so that none of them can rot unseen.

Every line of every ```sh block in the README must be claimed by one rule
below. A rule either runs the line as written (in the source tree, as a new
user would) or names the test that covers it where this machine cannot run it
(a receiver, a running systemd). A line that no rule claims fails the test:
adding a command to the README means saying here how it is checked.

The installed program's -help is held against SWITCH_LIST, a program that
prints every switch the command line takes, one a line (tests/service).

usage: readme_commands.py SOURCE_DIR SWITCH_LIST
"""

import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time

DEMO_PORT = 6666
# The demo builds the product before it listens; on a fresh machine that is
# the whole Release build.
DEMO_START_SECONDS = 900
# The broker the README names (localhost:1883), started by this test.
MQTT_PORT = 1883


class Failure(Exception):
    pass


def shell_blocks(readme):
    """Yields (line number, command) for each command line of each sh block."""
    in_block = False
    for number, line in enumerate(readme.splitlines(), 1):
        stripped = line.strip()
        if stripped.startswith("```"):
            in_block = (not in_block) and stripped[3:].strip() in ("sh", "bash", "console")
            continue
        if in_block and stripped and not stripped.startswith("#"):
            # A trailing comment explains the line to the reader; it is not
            # part of the command.
            yield number, re.sub(r"\s+#.*$", "", stripped)


def port_open(port):
    """Whether something listens on the TCP port, asked of the kernel rather
    than by connecting, so the demo sees no extra client."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            rows = open(table).read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                return True
    return False


class Runner:
    def __init__(self, source, switch_list):
        self.source = source
        self.switch_list = switch_list
        self.stage = tempfile.mkdtemp(prefix="orvel-readme-stage.")
        self.demo = None
        self.demo_log = None
        self.report = []
        self.mqtt_state = None
        self.mqtt_broker = None
        self.mqtt_daemon = None

    def sh(self, command, env=None, timeout=1800):
        print(f"$ {command}", flush=True)
        result = subprocess.run(["bash", "-c", command], cwd=self.source, env=env,
                                stdin=subprocess.DEVNULL, timeout=timeout,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if result.stdout:
            print(result.stdout[-4000:], end="", flush=True)
        if result.returncode != 0:
            raise Failure(f"'{command}' exited with {result.returncode}")
        return result.stdout

    # -- kinds of line -----------------------------------------------------

    def test_command(self, command):
        # The test command is what runs this test; CI must run exactly it.
        ci = open(os.path.join(self.source, ".ci", "run")).read()
        if command not in ci:
            raise Failure(f".ci/run does not run the README's test command '{command}'")
        return "called by .ci/run, which runs this test"

    def run(self, command):
        self.sh(command)
        return "run here"

    def install(self, command):
        env = dict(os.environ, DESTDIR=self.stage)
        self.sh(command, env=env)
        sbin = os.path.join(self.stage, "usr", "local", "sbin", "orvelbridge")
        if not os.access(sbin, os.X_OK):
            raise Failure(f"'{command}' did not install {sbin}")
        self.check_help(sbin)
        return (f"run with DESTDIR={self.stage}; the installed orvelbridge -help, --help, "
                "--version and an unknown switch checked")

    def check_help(self, program):
        """The README's prose sends the reader to -help for the commands and
        switches, and names --version."""
        usage = self.sh(shlex.quote(program) + " -help")
        if not usage.startswith("Usage: OrvelBridge [ -install"):
            raise Failure(f"orvelbridge -help does not begin with the usage line:\n{usage}")
        listed = set()
        for line in usage.splitlines():
            if line.startswith("  -"):
                column = re.split(r"\s{2,}", line.strip(), maxsplit=1)[0]
                listed.update(n.split("<")[0].lower() for n in column.split(", "))
        switches = subprocess.run([self.switch_list], capture_output=True, text=True,
                                  check=True).stdout.split()
        missing = [s for s in switches if s.lower() not in listed]
        if not switches or missing:
            raise Failure(f"orvelbridge -help does not list {missing or 'any switch'}")
        if self.sh(shlex.quote(program) + " --help") != usage:
            raise Failure("orvelbridge --help does not print what -help prints")
        cmake = open(os.path.join(self.source, "CMakeLists.txt")).read()
        version = re.search(r"project\(OrvelBridge VERSION ([0-9.]+)", cmake).group(1)
        for switch in ("--version", "-version"):
            out = self.sh(shlex.quote(program) + " " + switch)
            if out != f"OrvelBridge {version}\n":
                raise Failure(f"orvelbridge {switch} printed {out!r}, not the version {version}")
        typo = subprocess.run([program, "-instal"], stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=60)
        if typo.returncode != 1 or '"-instal"' not in typo.stderr:
            raise Failure(f"orvelbridge -instal ended with {typo.returncode} and said "
                          f"{typo.stderr!r}, not a refusal that names the switch")

    def list_receivers(self, command):
        """The installed program's -list, with the simulated receiver as the
        one plugged in."""
        sbin = os.path.join(self.stage, "usr", "local", "sbin", "orvelbridge")
        if not os.access(sbin, os.X_OK):
            raise Failure(f"'{command}' needs the installed program, which no earlier block installed")
        state = tempfile.mkdtemp(prefix="orvel-readme-state.")
        env = dict(os.environ, ORVELBRIDGE_SIMULATOR="demo,serial=SIM-B", ORVELBRIDGE_STATE_DIR=state)
        try:
            out = self.sh(shlex.quote(sbin) + command[len("orvelbridge"):], env=env)
        finally:
            subprocess.run(["rm", "-rf", state])
        if "serial SIM-B  path=sim:orvel0" not in out:
            raise Failure(f"'{command}' did not list the simulated receiver SIM-B:\n{out}")
        return "run on the installed program with the simulated receiver SIM-B: listed"

    def demo_start(self, command):
        if port_open(DEMO_PORT):
            raise Failure(f"port {DEMO_PORT} is taken before the demo starts")
        print(f"$ {command} &", flush=True)
        self.demo_log = tempfile.TemporaryFile(mode="w+")
        self.demo = subprocess.Popen(["bash", "-c", command], cwd=self.source,
                                     stdin=subprocess.DEVNULL, stdout=self.demo_log,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + DEMO_START_SECONDS
        while not port_open(DEMO_PORT):
            if self.demo.poll() is not None:
                raise Failure(f"the demo ended with {self.demo.returncode} before it listened:\n"
                              + self.demo_output())
            if time.monotonic() > deadline:
                raise Failure("the demo did not listen in time:\n" + self.demo_output())
            time.sleep(0.2)
        return f"started; listening on {DEMO_PORT}"

    def client(self, command):
        if self.demo is None:
            raise Failure(f"'{command}' needs the demo, which no earlier block started")
        out = self.sh(f"timeout -s INT 5 {command} || [ $? -eq 124 ] || [ $? -eq 130 ]")
        if "--decode" in command:
            # What the README promises the reader sees: the station's name.
            if "ORVEL FM" not in out:
                raise Failure(f"the decoding client never showed the demo station's name:\n{out}")
            return "run for 5 s against the demo: the station's name decoded"
        groups = [l for l in out.splitlines() if " group " in l]
        if not out.startswith("SQC") or len(groups) < 5:
            raise Failure(f"the client saw no stream of groups from the demo:\n{out}")
        return f"run for 5 s against the demo: {len(groups)} groups"

    def mqtt_store(self, command):
        """The installed program stores the broker; then, as the service
        would at its next start, it runs (in the foreground, on the demo
        station) against a broker this test starts on the README's port.
        The README test runs in a network namespace of its own, so the
        port is this test's alone."""
        sbin = os.path.join(self.stage, "usr", "local", "sbin", "orvelbridge")
        if not os.access(sbin, os.X_OK):
            raise Failure(f"'{command}' needs the installed program, which no earlier block installed")
        if port_open(MQTT_PORT):
            raise Failure(f"port {MQTT_PORT} is taken: the README test's broker cannot start")
        self.mqtt_state = tempfile.mkdtemp(prefix="orvel-readme-mqtt.")
        env = dict(os.environ, ORVELBRIDGE_STATE_DIR=self.mqtt_state)
        out = self.sh(shlex.quote(sbin) + command[len("orvelbridge"):], env=env)
        if "-mqtt:mqtt://localhost:1883" not in out:
            raise Failure(f"'{command}' did not list the stored broker: {out!r}")
        conf = os.path.join(self.mqtt_state, "broker.conf")
        with open(conf, "w") as f:
            f.write(f"listener {MQTT_PORT} 127.0.0.1\nallow_anonymous true\npersistence false\n")
        self.mqtt_broker = subprocess.Popen(["mosquitto", "-c", conf], stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                            start_new_session=True)
        deadline = time.monotonic() + 10
        while not port_open(MQTT_PORT):
            if time.monotonic() > deadline:
                raise Failure("the test's broker did not listen")
            time.sleep(0.1)
        env["ORVELBRIDGE_SIMULATOR"] = "demo"
        self.mqtt_daemon = subprocess.Popen([sbin, "-debug", "-port:6667"], env=env, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                            start_new_session=True)
        return f"run with ORVELBRIDGE_STATE_DIR={self.mqtt_state}; then the program started on the demo station"

    def mqtt_watch(self, command):
        if self.mqtt_daemon is None:
            raise Failure(f"'{command}' needs the broker stored by an earlier line")
        out = self.sh(command + " -C 3 -W 30")
        for topic in ("/availability online", "/alarms {", "/state {"):
            if topic not in out:
                raise Failure(f"'{command}' did not show {topic!r}:\n{out}")
        return "run against the test's broker (-C 3 -W 30 added): availability, alarms and state shown"

    def mqtt_stop(self):
        for proc in (self.mqtt_daemon, self.mqtt_broker):
            if proc is not None and proc.poll() is None:
                os.killpg(proc.pid, signal.SIGTERM)
                try:
                    proc.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()
        if self.mqtt_state:
            subprocess.run(["rm", "-rf", self.mqtt_state])

    def covered(self, test, why="needs a receiver or systemd"):
        def check(command):
            if not os.path.exists(os.path.join(self.source, test)):
                raise Failure(f"'{command}' is said to be covered by {test}, which does not exist")
            return f"{why}: covered by {test}"
        return check

    def demo_output(self):
        self.demo_log.seek(0)
        return self.demo_log.read()[-4000:]

    def demo_stop(self):
        """Ctrl+C as a terminal sends it: to the demo's whole process group."""
        if self.demo is None:
            return
        os.killpg(self.demo.pid, signal.SIGINT)
        try:
            code = self.demo.wait(timeout=15)
        except subprocess.TimeoutExpired:
            os.killpg(self.demo.pid, signal.SIGKILL)
            self.demo.wait()
            raise Failure("the demo did not stop on Ctrl+C:\n" + self.demo_output())
        log = self.demo_output()
        print(log, end="")
        if code != 0 or "0x40000203" not in log:
            raise Failure(f"the demo did not stop cleanly on Ctrl+C (status {code})")
        if port_open(DEMO_PORT):
            raise Failure("the port is still open after the demo stopped")


def rules(r):
    return [
        (r"^bash tools/test\.sh$", r.test_command),
        (r"^bash tools/demo\.sh$", r.demo_start),
        (r"^bash tools/install-deps\.sh build$", r.run),
        (r"^build/release/tools/uecp-monitor/uecp-monitor( --\w+)* localhost 6666$", r.client),
        (r"^cmake -S \. -B build/release .*-DCMAKE_BUILD_TYPE=Release", r.run),
        (r"^cmake --build build/release$", r.run),
        (r"^cmake --install build/release$", r.install),
        (r"^bash tools/build-deb\.sh$", r.covered("tests/system/package.sh")),
        (r"^bash tools/build-deb\.sh --arch arm64$", r.covered("tests/system/package-arm64.sh")),
        (r"^apt install \./build/deb/orvelbridge_\*\.deb$", r.covered("tests/system/package-guest.sh")),
        (r"^orvelbridge -list$", r.list_receivers),
        (r"^orvelbridge -(SN:\w+|device:)", r.covered("tests/vm/instances-guest.sh",
                                                      "needs systemd and two receivers")),
        (r"^orvelbridge -(install|start|stop|uninstall)\b", r.covered("tests/system/e2e-guest.sh")),
        (r"^(journalctl|systemctl) ", r.covered("tests/system/e2e-guest.sh")),
        (r"^orvelbridge -mqtt:mqtt://localhost:1883 -mqtt$", r.mqtt_store),
        (r"^mosquitto_sub -h localhost -t 'orvelbridge/#' -v$", r.mqtt_watch),
        # The Windows release archive: the Windows tree of the test command
        # builds it with the same target's script and checks it under Wine.
        (r"^cmake -S \. -B build/windows-release .*-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64\.cmake",
         r.covered("tests/windows/release_zip.py", "a second cross build")),
        (r"^cmake --build build/windows-release --target orvel_win64_zip$",
         r.covered("tests/windows/release_zip.py", "a second cross build")),
    ]


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    source = os.path.abspath(sys.argv[1])
    switch_list = os.path.abspath(sys.argv[2])
    # A private network namespace keeps the demo's fixed port from meeting
    # anything else on this machine.
    if os.environ.get("ORVEL_README_NETNS") != "1" and os.geteuid() == 0:
        os.environ["ORVEL_README_NETNS"] = "1"
        os.execvp("unshare", ["unshare", "-n", "bash", "-c",
                              'ip link set lo up && exec "$0" "$@"', sys.executable,
                              os.path.abspath(__file__), source, switch_list])

    runner = Runner(source, switch_list)
    table = rules(runner)
    readme = open(os.path.join(source, "README.md")).read()
    failures = []
    try:
        for number, command in shell_blocks(readme):
            action = next((a for pattern, a in table if re.search(pattern, command)), None)
            if action is None:
                failures.append(f"README.md:{number}: '{command}': no test runs this command;"
                                " claim it in tests/readme/readme_commands.py")
                continue
            try:
                runner.report.append(f"README.md:{number}: {command}\n    {action(command)}")
            except (Failure, subprocess.TimeoutExpired) as e:
                failures.append(f"README.md:{number}: {e}")
                break
    finally:
        runner.mqtt_stop()
        try:
            runner.demo_stop()
        except Failure as e:
            failures.append(str(e))
        subprocess.run(["rm", "-rf", runner.stage])

    print("\n".join(runner.report))
    if failures:
        print("\n".join(["FAILED:"] + failures), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
