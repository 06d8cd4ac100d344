#!/usr/bin/env python3
"""Host side of the end-to-end test: a group-port client that reaches the
daemon in the VM through the forwarded port, and drives the guest script
through files in the shared folder (ORVEL_SHARE in the guest).

Steps it owns: 3 (opening message and the groups of the log), 4 (commands
and their replies), and the client's half of 5 (groups again on the same
connection after the receiver was unplugged and plugged in again).
Prints "ok: ..." per check; on a failure prints "FAIL step N: ..." with the
evidence, touches host-failed in the share, and exits 1.
"""
import argparse
import os
import socket
import sys
import time


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc = ((crc >> 8) | (crc << 8)) & 0xFFFF
        crc ^= b
        crc ^= (crc & 0xFF) >> 4
        crc ^= (crc << 12) & 0xFFFF
        crc ^= (crc & 0xFF) << 5
    return crc ^ 0xFFFF


def frame(sqc, msg):
    body = bytes([0, 0, sqc, len(msg)]) + bytes(msg)
    c = crc16(body)
    body += bytes([c >> 8, c & 0xFF])
    out = bytearray([0xFE])
    for b in body:
        out += bytes([0xFD, b - 0xFD]) if b >= 0xFD else bytes([b])
    out.append(0xFF)
    return bytes(out)


class Failure(Exception):
    def __init__(self, step, what):
        super().__init__(f"step {step}: {what}")


class Client:
    """One TCP connection speaking UECP frames; checks every frame it reads."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()
        self.sqc = 0          # our own counter for frames we send
        self.last_rx_sqc = None
        self.log = []         # short descriptions of everything received, for evidence

    def send(self, msg):
        self.sqc = self.sqc % 255 + 1
        self.sock.sendall(frame(self.sqc, msg))
        return self.sqc

    def next_frame(self, timeout, step):
        """Returns (sqc, msg) of the next frame, None on time-out."""
        deadline = time.monotonic() + timeout
        while True:
            start = self.buf.find(0xFE)
            if start > 0:
                raise Failure(step, f"bytes outside a frame: {self.buf[:start].hex(' ')}")
            if start == 0:
                end = self.buf.find(0xFF)
                if end > 0:
                    raw, self.buf = self.buf[1:end], self.buf[end + 1:]
                    return self._decode(raw, step)
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                return None
            if not data:
                raise Failure(step, "the daemon closed the connection; received so far: "
                              + "; ".join(self.log[-8:]))
            self.buf += data

    def _decode(self, raw, step):
        out = bytearray()
        i = 0
        while i < len(raw):
            if raw[i] == 0xFD:
                if i + 1 >= len(raw) or raw[i + 1] > 2:
                    raise Failure(step, f"bad stuffing in frame {raw.hex(' ')}")
                out.append(0xFD + raw[i + 1])
                i += 2
            else:
                out.append(raw[i])
                i += 1
        if len(out) < 6 or out[3] != len(out) - 6:
            raise Failure(step, f"frame length wrong: {out.hex(' ')}")
        if crc16(out[:-2]) != (out[-2] << 8 | out[-1]):
            raise Failure(step, f"CRC wrong: {out.hex(' ')}")
        if out[0] != 0 or out[1] != 0:
            raise Failure(step, f"address not 0000: {out.hex(' ')}")
        sqc, msg = out[2], bytes(out[4:-2])
        if self.last_rx_sqc is not None:
            want = self.last_rx_sqc % 255 + 1
            if sqc != want:
                raise Failure(step, f"sequence counter {sqc} after {self.last_rx_sqc} (want {want}); "
                              f"message {msg.hex(' ')}")
        self.last_rx_sqc = sqc
        self.log.append(f"sqc {sqc}: {msg[:16].hex(' ')}{' ...' if len(msg) > 16 else ''}")
        return sqc, msg


def kind(msg):
    if len(msg) >= 3 and msg[0] == 0x18:
        return "ack"
    if len(msg) >= 5 and msg[0] == 0x2D and msg[2:4] == b"KM":
        return {0x61: "group", 0x58: "status" if len(msg) == 18 else "opening", 0x60: "reply60",
                0x55: "reply55"}.get(msg[4], "other")
    return "other"


def load_log(path):
    """The error-free groups of a plain hex log, as 8-byte block strings."""
    groups = []
    with open(path) as f:
        for line in f:
            w = line.split()
            if len(w) < 4 or line.startswith(("#", "%")):
                continue
            if "----" in w[:4]:
                continue
            groups.append(bytes.fromhex("".join(w[:4])))
    return groups


def show(g):
    return " ".join(g[i:i + 2].hex().upper() for i in range(0, 8, 2))


def collect_groups(c, expected, step, timeout, quiet):
    """Reads until len(expected) groups came (or time-out), then `quiet` s more;
    other messages than status are not allowed in between."""
    got, statuses = [], 0
    deadline = time.monotonic() + timeout
    while len(got) < len(expected) and time.monotonic() < deadline:
        f = c.next_frame(deadline - time.monotonic(), step)
        if f is None:
            break
        k = kind(f[1])
        if k == "group":
            if len(f[1]) != 13 or f[1][1] != 0x0B:
                raise Failure(step, f"group message not in the short form: {f[1].hex(' ')}")
            got.append(f[1][5:13])
        elif k == "status":
            statuses += 1
        else:
            raise Failure(step, f"unexpected {k} message among the groups: {f[1].hex(' ')}")
    end = time.monotonic() + quiet
    while time.monotonic() < end:
        f = c.next_frame(end - time.monotonic(), step)
        if f is None:
            break
        k = kind(f[1])
        if k == "group":
            got.append(f[1][5:13])
        elif k == "status":
            statuses += 1
        else:
            raise Failure(step, f"unexpected {k} message after the groups: {f[1].hex(' ')}")
    if got != expected:
        n = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b), min(len(got), len(expected)))
        raise Failure(step, f"groups differ from the log at index {n}: received {len(got)}, "
                      f"expected {len(expected)} (error-free groups of the log); "
                      f"received[{n}]={show(got[n]) if n < len(got) else 'none'}, "
                      f"expected[{n}]={show(expected[n]) if n < len(expected) else 'none'}")
    return statuses


def wait_file(share, name, timeout, step):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(os.path.join(share, name)):
            return
        if os.path.exists(os.path.join(share, "guest-failed")):
            raise Failure(step, "the guest script failed (see its output)")
        if os.path.exists(os.path.join(share, "vm-ended")):
            raise Failure(step, "the VM ended")
        time.sleep(0.1)
    raise Failure(step, f"the guest never signalled '{name}' within {timeout} s")


def touch(share, name, text=""):
    with open(os.path.join(share, name), "w") as f:
        f.write(text)


def connect(port, step, timeout):
    """The user-mode network accepts before anything listens in the guest, so
    the daemon counts as reached only when its first frame arrives."""
    deadline = time.monotonic() + timeout
    last = "no attempt"
    while time.monotonic() < deadline:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
        except OSError as e:
            last = str(e)
            time.sleep(0.5)
            continue
        c = Client(s)
        try:
            f = c.next_frame(5, step)
        except Failure as e:
            last = str(e)
            s.close()
            time.sleep(0.5)
            continue
        if f is None:
            last = "connected, but no frame within 5 s"
            s.close()
            continue
        return c, f
    raise Failure(step, f"no opening frame from 127.0.0.1:{port} within {timeout} s ({last})")


def ack_for(c, sqc, step, what):
    """Reads frames until the acknowledgement of our frame `sqc`; status
    messages may come in between, anything else is a fault."""
    while True:
        f = c.next_frame(10, step)
        if f is None:
            raise Failure(step, f"no acknowledgement for {what} within 10 s")
        k = kind(f[1])
        if k == "status":
            continue
        if k != "ack" or f[1] != bytes([0x18, 0x00, sqc]):
            raise Failure(step, f"expected the acknowledgement 18 00 {sqc:02x} for {what}, got {f[1].hex(' ')}")
        return


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--share", required=True)
    ap.add_argument("--log", required=True, help="the group log the simulated receiver replays")
    ap.add_argument("--timeout", type=float, default=300, help="for the guest's first signal")
    a = ap.parse_args()
    expected = load_log(a.log)
    step = 3
    try:
        wait_file(a.share, "receiver-up", a.timeout, 2)
        c, (sqc, msg) = connect(a.port, 3, 60)
        if kind(msg) != "opening" or len(msg) != 86 or msg[1] != 0x10 or sqc != 1:
            raise Failure(3, f"first frame is not the opening message with SQC 1: sqc {sqc}, {msg.hex(' ')}")
        option = msg[84] << 24 | msg[85] << 16 | msg[16] << 8 | msg[17]
        print(f"ok: step 3: opening message (86 bytes, SQC 1, option word 0x{option:08X})", flush=True)
        statuses = collect_groups(c, expected, 3, 60, 2.0)
        print(f"ok: step 3: {len(expected)} groups received, each error-free group of the log once, "
              f"in order, nothing else ({statuses} status messages besides)", flush=True)

        step = 4
        v = 87512
        sq = c.send(bytes([0x2D, 0x08, 0x4B, 0x4D, 0x57, 0x00]) + v.to_bytes(4, "big"))
        ack_for(c, sq, 4, "0x57")
        sq = c.send(bytes([0x2D, 0x02, 0x4B, 0x4D, 0x60]))
        ack_for(c, sq, 4, "0x60")
        while True:
            f = c.next_frame(10, 4)
            if f is None:
                raise Failure(4, "no reply 0x60 within 10 s")
            if kind(f[1]) != "status":
                break
        r = f[1]
        if kind(r) != "reply60" or len(r) != 121 or r[1] != 0x77:
            raise Failure(4, f"expected the 121-byte reply 0x60, got {r.hex(' ')}")
        back = int.from_bytes(r[5:9], "big")
        if back != v // 100 * 100:
            raise Failure(4, f"reply 0x60 carries {back}, expected {v // 100 * 100} after writing {v}")
        print(f"ok: step 4: 0x57 wrote {v}, 0x60 read back {back} (scaled by 100), both acknowledged", flush=True)
        sq = c.send(bytes([0x2D, 0x04, 0x4B, 0x4D, 0xC5, 0x02, 0x01]))
        ack_for(c, sq, 4, "0xC5")
        print("ok: step 4: 0xC5 (flag on, mode 01) acknowledged", flush=True)
        touch(a.share, "commands-sent", f"report3={v // 100}\n")
        wait_file(a.share, "writes-checked", 60, 4)

        step = 5
        touch(a.share, "unplug-now")
        wait_file(a.share, "replugged", 120, 5)
        collect_groups(c, expected, 5, 60, 2.0)
        print(f"ok: step 5: after unplug and replug, {len(expected)} groups again on the same connection, "
              "in order, nothing else", flush=True)
        c.sock.close()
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
