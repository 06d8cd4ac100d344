#!/usr/bin/env python3
"""Clients for the soak: connect to the group port one after another (two at
a time, so one always waits for the slot), read random amounts, send valid
and invalid frames, and leave in every way a client can: close, reset,
half-close, vanish. Checks every frame that arrives: well formed, the
sequence counter of the connection counting on without a gap (no message
lost or reordered), every group one of the log's. A client that connects and
gets no byte within SERVE_LIMIT seconds of the slot coming free is unserved.

Usage: soak_clients.py PORT SECONDS LOG  -> prints one JSON line of figures,
exits 1 on any fault."""
import json
import random
import socket
import struct
import sys
import threading
import time

PORT, SECONDS, LOG = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
# The slot frees within the stall limit (10 s) of a vanished reader; a
# client waits for it behind the other worker's client.
SERVE_LIMIT = 30.0
VALID = [bytes([0x2D, 0x02, 0x4B, 0x4D, 0x60]),                    # request 60
         bytes([0x2D, 0x05, 0x4B, 0x4D, 0x56, 0x00, 0x0B, 0x02]),  # request 56
         bytes([0x2D, 0x02, 0x4B, 0x4E, 0x60])]                    # other maker

groups_in_log = set()
for line in open(LOG, errors="replace"):
    parts = line.split()
    if len(parts) >= 4 and all(len(p) == 4 for p in parts[:4]):
        try:
            groups_in_log.add(tuple(int(p, 16) for p in parts[:4]))
        except ValueError:
            pass

lock = threading.Lock()
figures = {"connections": 0, "served": 0, "turned_away": 0, "groups": 0, "frames": 0, "faults": []}
# How long a vanished client holds its socket: far longer than the bridge
# may take to give its slot up.
VANISH_HOLD = 60.0


def fault(text):
    with lock:
        if len(figures["faults"]) < 20:
            figures["faults"].append(text)


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021 if crc & 0x8000 else crc << 1) & 0xFFFF
    return crc ^ 0xFFFF


def frame(field, sqc):
    body = bytes([0, 0, sqc, len(field)]) + field
    crc = crc16(body)
    raw = body + bytes([crc >> 8, crc & 0xFF])
    out = bytearray([0xFE])
    for b in raw:
        out += bytes([0xFD, b - 0xFD]) if b >= 0xFD else bytes([b])
    return bytes(out + b"\xFF")


class Stream:
    """Frames of one connection, checked as they complete."""

    def __init__(self, name):
        self.name, self.buf, self.expect = name, bytearray(), 1

    def feed(self, data):
        self.buf += data
        while True:
            start = self.buf.find(0xFE)
            if start < 0:
                self.buf.clear()
                return
            if start > 0:
                fault(f"{self.name}: {start} bytes outside a frame")
                del self.buf[:start]
            end = self.buf.find(0xFF)
            if end < 0:
                return
            stuffed, self.buf = bytes(self.buf[1:end]), self.buf[end + 1:]
            raw, i = bytearray(), 0
            while i < len(stuffed):
                if stuffed[i] == 0xFD and i + 1 < len(stuffed):
                    raw.append(0xFD + stuffed[i + 1])
                    i += 2
                else:
                    raw.append(stuffed[i])
                    i += 1
            self.check(bytes(raw))

    def check(self, raw):
        with lock:
            figures["frames"] += 1
        if len(raw) < 6 or raw[3] + 6 != len(raw):
            fault(f"{self.name}: damaged frame {raw.hex()}")
            return
        if raw[2] != self.expect:
            fault(f"{self.name}: sequence {raw[2]} where {self.expect} was due")
        self.expect = 1 if raw[2] == 255 else raw[2] + 1
        field = raw[4:-2]
        if len(field) >= 13 and field[:5] == bytes([0x2D, 0x0B, 0x4B, 0x4D, 0x61]) or \
                len(field) >= 14 and field[:5] == bytes([0x2D, 0x0C, 0x4B, 0x4D, 0x61]):
            blocks = struct.unpack(">4H", field[5:13])
            with lock:
                figures["groups"] += 1
            if blocks not in groups_in_log:
                fault(f"{self.name}: group {blocks} is not in the log")


def recv_some(s, stream, limit):
    try:
        data = s.recv(limit)
    except (BlockingIOError, socket.timeout):
        return True
    except OSError:
        return False
    if not data:
        return False
    stream.feed(data)
    return True


def one_client(worker, number):
    name = f"client {worker}.{number}"
    s = socket.socket()
    # A small window, so that a client that stops reading soon leaves bytes
    # waiting at the bridge rather than in its own buffer.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    s.settimeout(5)
    try:
        s.connect(("127.0.0.1", PORT))
    except OSError:
        # Refused while the bridge re-listens after a client: the design
        # serves one client and turns the waiting ones away then.
        with lock:
            figures["turned_away"] += 1
        s.close()
        time.sleep(0.05)
        return
    with lock:
        figures["connections"] += 1
    stream = Stream(name)
    s.settimeout(SERVE_LIMIT)
    try:
        first = s.recv(512)
    except socket.timeout:
        fault(f"{name}: unserved for {SERVE_LIMIT} s")
        s.close()
        return
    except OSError:
        first = b""
    if not first:
        with lock:
            figures["turned_away"] += 1
        s.close()
        return
    with lock:
        figures["served"] += 1
    stream.feed(first)
    s.settimeout(0.05)
    deadline = time.monotonic() + random.uniform(0.1, 2.0)
    sqc = 1
    alive = True
    while alive and time.monotonic() < deadline:
        alive = recv_some(s, stream, random.choice([1, 7, 64, 512, 4096]))
        r = random.random()
        try:
            if r < 0.05:
                s.sendall(frame(random.choice(VALID), sqc))
                sqc = sqc % 255 + 1
            elif r < 0.07:
                s.sendall(random.choice([b"\xFE\xFF", bytes(random.randrange(256) for _ in range(40)),
                                         frame(VALID[0], sqc)[:-3] + b"\x00\x00\xFF"]))
        except OSError:
            alive = False
    way = random.choice(["close", "reset", "half-close", "vanish"])
    try:
        if way == "reset":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        elif way == "half-close":
            s.shutdown(socket.SHUT_WR)
            s.settimeout(2)
            while recv_some(s, stream, 4096) and time.monotonic() < deadline + 2:
                pass
        elif way == "vanish":
            # Stops reading and keeps the socket: the bridge must give the
            # slot up on its own.
            threading.Timer(VANISH_HOLD, s.close).start()
            return
    except OSError:
        pass
    s.close()


def worker(index, end):
    number = 0
    while time.monotonic() < end:
        number += 1
        one_client(index, number)


end = time.monotonic() + SECONDS
threads = [threading.Thread(target=worker, args=(i, end)) for i in range(2)]
for t in threads:
    t.start()
for t in threads:
    t.join()
for t in threading.enumerate():
    if isinstance(t, threading.Timer):
        t.cancel()
print(json.dumps(figures))
sys.exit(1 if figures["faults"] or figures["groups"] == 0 else 0)
