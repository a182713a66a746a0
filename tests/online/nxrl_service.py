#!/usr/bin/env python3
"""A stand-in for the online matchmaking and relay service, for tests of guest programs.

    nxrl_service.py --scenario NAME [--record FILE] [--timeout S] [--unreachable] -- COMMAND...

It listens for TCP and UDP on one port of 127.0.0.1, runs COMMAND with PS3_NET_ONLINE=1 and
NXRL_SERVER naming that port, answers the login and then each frame as the scenario scripts it
(replies whole, byte by byte or several in one write, after delays, pushes on a timer, a dropped
connection, silence), and stops when COMMAND ends or the time runs out. Only peers at 127.0.0.x
are served. Every frame and datagram both ways goes to the record (standard error by default).
The exit status is COMMAND's, or 1 when the scenario saw a request it did not expect.

With --unreachable nothing listens: NXRL_SERVER names a port that refuses connections.

The bytes follow the service's wire format: frames are type (1 byte), length (2), then a request
id (4) except for pushes 0xA0-0xAF, then the payload; all integers big-endian."""

import argparse
import os
import select
import socket
import struct
import subprocess
import sys
import threading
import time


def frame(kind, rid, payload=b""):
    return struct.pack(">BHI", kind, len(payload) + 4, rid) + payload


def push(kind, payload=b""):
    return struct.pack(">BH", kind, len(payload)) + payload


def is_push(kind):
    return 0xA0 <= kind <= 0xAF


class Link:
    """One accepted TCP connection: frames in, writes out in the scenario's chosen shapes."""

    def __init__(self, service, sock, peer):
        self.service = service
        self.sock = sock
        self.peer = peer
        self.lock = threading.Lock()
        self.closed = False
        self.user = 0

    def write(self, data, how="whole"):
        """Writes bytes whole, one byte per write ("bytes") or in two halves ("split")."""
        with self.lock:
            if self.closed:
                return
            try:
                if how == "bytes":
                    for i in range(len(data)):
                        self.sock.sendall(data[i:i + 1])
                        time.sleep(0.001)
                elif how == "split":
                    half = len(data) // 2
                    self.sock.sendall(data[:half])
                    time.sleep(0.02)
                    self.sock.sendall(data[half:])
                else:
                    self.sock.sendall(data)
            except OSError:
                self.closed = True
        self.service.note("out", data)

    def later(self, seconds, data, how="whole"):
        """Writes after a delay, from a timer thread (the reader goes on meanwhile)."""
        t = threading.Timer(seconds, self.write, (data, how))
        t.daemon = True
        t.start()

    def drop(self):
        with self.lock:
            self.closed = True
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sock.close()
        self.service.note("drop", b"")

    def serve(self):
        pending = b""
        while not self.closed and not self.service.stopping.is_set():
            r, _, _ = select.select([self.sock], [], [], 0.05)
            if not r:
                continue
            try:
                data = self.sock.recv(65536)
            except OSError:
                break
            if not data:
                break
            pending += data
            while len(pending) >= 3:
                kind, length = struct.unpack(">BH", pending[:3])
                if len(pending) < 3 + length:
                    break
                whole, pending = pending[:3 + length], pending[3 + length:]
                self.service.note("in", whole)
                if not is_push(kind) and length >= 4:
                    rid = struct.unpack(">I", whole[3:7])[0]
                    body = whole[7:]
                else:
                    rid, body = 0, whole[3:]
                self.service.on_frame(self, kind, rid, body)
        with self.lock:
            if not self.closed:
                self.closed = True
                self.sock.close()


class Service:
    def __init__(self, scenario, record):
        self.scenario = scenario
        self.record = record
        self.stopping = threading.Event()
        self.failures = []
        self.record_lock = threading.Lock()
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind(("127.0.0.1", 0))
        self.port = self.tcp.getsockname()[1]
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", self.port))
        self.next_user = 42
        self.links = []

    def note(self, direction, data):
        with self.record_lock:
            self.record.write("[service] %s %s\n" % (direction, data.hex()))
            self.record.flush()

    def fail(self, text):
        self.failures.append(text)
        self.note("FAIL " + text.replace(" ", "_"), b"")

    def on_frame(self, link, kind, rid, body):
        if kind == 0x01:
            if len(body) != 30:
                self.fail("a login of %d bytes" % len(body))
            title = body[:12].rstrip(b"\0")
            online_id = body[12:28].rstrip(b"\0")
            link.user = self.next_user
            self.next_user += 1
            seen = socket.inet_aton(link.peer[0])
            self.note("login %s %s" % (title.decode("ascii", "replace"), online_id.decode("ascii", "replace")), b"")
            link.write(frame(0x81, rid, struct.pack(">I", link.user) + seen + struct.pack(">IB", 0x7A6, 1)))
            return
        if kind == 0x02:
            return
        self.scenario.on_frame(self, link, kind, rid, body)

    def serve_tcp(self):
        self.tcp.listen(8)
        self.tcp.settimeout(0.05)
        while not self.stopping.is_set():
            try:
                sock, peer = self.tcp.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            if not peer[0].startswith("127.0.0."):
                sock.close()
                continue
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            link = Link(self, sock, peer)
            self.links.append(link)
            threading.Thread(target=link.serve, daemon=True).start()

    def serve_udp(self):
        self.udp.settimeout(0.05)
        while not self.stopping.is_set():
            try:
                data, peer = self.udp.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                break
            if not peer[0].startswith("127.0.0."):
                continue
            self.note("udp-in", data)
            # A registration gets the address and port the datagram came from.
            if len(data) == 17 and data[:5] == b"NXRL\x01":
                reply = b"NXRL\x81" + socket.inet_aton(peer[0]) + struct.pack(">H", peer[1])
                self.udp.sendto(reply, peer)
                self.note("udp-out", reply)

    def stop(self):
        self.stopping.set()
        self.tcp.close()
        self.udp.close()


# ---- scenarios -----------------------------------------------------------------------------------------


def score_entry(rank, online_id, score, comment, seconds):
    return (struct.pack(">I", rank) + online_id.ljust(16, b"\0")[:16] + struct.pack(">qH", score, len(comment)) +
            comment + struct.pack(">Q", seconds))


def ranking(total, entries):
    return struct.pack(">IH", total, len(entries)) + b"".join(entries)


class Scores:
    """Leaderboards: a rank written byte by byte, rankings after a delay, a request never answered,
    an aborted request whose reply comes late in the same write as the next request's reply, and a
    dropped connection."""

    def __init__(self):
        self.held = None

    def on_frame(self, svc, link, kind, rid, body):
        if kind == 32:
            board, zero, score, n = struct.unpack(">IBqH", body[:15])
            if n > 63 or len(body) != 15 + n:
                svc.fail("a score comment of %d bytes in a frame of %d" % (n, len(body)))
            if board == 4:
                link.drop()
                return
            link.write(frame(0xB0, rid, struct.pack(">I", 17)), "bytes")
        elif kind == 33:
            board, first, zero, count = struct.unpack(">IIBB", body)
            if board == 3:
                if first != 1 or count != 100:
                    svc.fail("range request from %d for %d" % (first, count))
                entries = [score_entry(1, b"Quorlin", 9000, b"first!", 0),
                           score_entry(2, b"sixteen_chars_id", -5, b"k" * 80, 1),
                           score_entry(3, b"Guest", 123456, b"", 1700000000)]
                link.later(0.3, frame(0xB1, rid, ranking(5000, entries)), "split")
            elif board == 99:
                self.held = frame(0xB1, rid, ranking(1, [score_entry(1, b"late", 1, b"", 0)]))
            elif board == 5:
                pass  # silence: the request is never answered
            elif board == 98:
                own = frame(0xB1, rid, ranking(2, [score_entry(4, b"own", 2, b"", 0)]))
                link.write((self.held or b"") + own)
            else:
                svc.fail("range request for board %d" % board)
        elif kind == 34:
            board, zero, count = struct.unpack(">IBB", body[:6])
            names = [body[6 + 16 * i:22 + 16 * i].rstrip(b"\0") for i in range(count)]
            entries = [score_entry(0 if name == b"nobody" else 5, name, 77, b"", 2) for name in names]
            link.write(frame(0xB1, rid, ranking(2, entries)))
        else:
            svc.fail("frame type 0x%02X" % kind)


def attr_int(aid, value):
    return struct.pack(">HBI", aid, 0, value)


def attr_bin(aid, data):
    return struct.pack(">HBH", aid, 1, len(data)) + data


def block(attrs):
    return struct.pack(">H", len(attrs)) + attrs


def member(mid, name, last_octet):
    return (struct.pack(">HI", mid, 1000 + mid) + name.ljust(16, b"\0") + bytes([127, 0, 0, last_octet]) +
            struct.pack(">HBH", 4000 + mid, 0, 0))


ROOM = 0x0000000100000042


def room_reply(own, owner, size, names):
    p = struct.pack(">QHHBI", ROOM, own, owner, size, 0) + block(attr_int(0x4C, 7)) + block(attr_bin(0x58, b"rules"))
    p += bytes([len(names)])
    for i, name in enumerate(names):
        p += member(i + 1, name, 2 + i % 200)
    return p


def room_record(room_id, owner, members, size, flags, attrs):
    return (struct.pack(">Q", room_id) + owner.ljust(16, b"\0") + bytes([members, size]) + struct.pack(">I", flags) +
            block(attrs))


class Matching:
    """Rooms: a search list for the filter table, a room of twenty, pushes of every kind on a
    timer after a room message, a join, and a refused leave."""

    def on_frame(self, svc, link, kind, rid, body):
        if kind == 17:
            rooms = [room_record(0x100 + i, b"owner%d" % i, members, 4, 0,
                                 attr_int(0x4C, value) + attr_bin(0x54, b"lobby") + attr_bin(0x55, b"map"))
                     for i, (members, value) in enumerate([(1, 1), (4, 2), (2, 0xFFFFFFFF), (3, 2)])]
            link.write(frame(0x91, rid, struct.pack(">HH", 0, len(rooms)) + b"".join(rooms)))
        elif kind == 16:
            names = [b"Guest"] + [b"player%d" % i for i in range(2, 21)]
            link.write(frame(0x90, rid, room_reply(1, 1, 20, names)), "split")
        elif kind == 21:
            link.write(frame(0x93, rid))
            room = struct.pack(">Q", ROOM)
            # The room is full (16 kept): one leaves and hands over the room, then another joins.
            link.later(0.05, push(0xA2, room + struct.pack(">HH", 16, 2)))
            link.later(0.15, push(0xA1, room + member(21, b"latecomer", 99)))
            link.later(0.35, push(0xA3, room + b"\x01" + block(attr_bin(0x5C, b"new rules"))))
            link.later(0.45, push(0xA4, room + struct.pack(">HHH", 2, 0, 5) + b"hello"))
            link.later(0.55, push(0xA2, room + struct.pack(">HH", 21, 2)))
            link.later(0.65, push(0xA5, room))
        elif kind == 18:
            link.write(frame(0x90, rid, room_reply(2, 1, 4, [b"player1", b"Guest"])))
        elif kind == 19:
            link.write(frame(0x8F, rid, struct.pack(">I", 2)))
        else:
            svc.fail("frame type 0x%02X" % kind)


SCENARIOS = {"scores": Scores, "matching": Matching}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scenario", required=True, choices=sorted(SCENARIOS))
    ap.add_argument("--record")
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("--unreachable", action="store_true")
    ap.add_argument("command", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    record = open(args.record, "w") if args.record else sys.stderr
    svc = Service(SCENARIOS[args.scenario](), record)
    env = dict(os.environ, PS3_NET_ONLINE="1")
    threads = []
    if args.unreachable:
        # Bound but not listening: a connection attempt is refused at once.
        env["NXRL_SERVER"] = "127.0.0.1:%d" % svc.port
    else:
        env["NXRL_SERVER"] = "127.0.0.1:%d" % svc.port
        threads = [threading.Thread(target=svc.serve_tcp, daemon=True),
                   threading.Thread(target=svc.serve_udp, daemon=True)]
        for t in threads:
            t.start()
    child = subprocess.Popen(command, env=env)
    try:
        rc = child.wait(timeout=args.timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
        print("FAIL: %s did not finish within %d s" % (command[0], args.timeout))
        rc = 1
    svc.stop()
    for t in threads:
        t.join(1)
    for text in svc.failures:
        print("FAIL: the service saw %s" % text)
    return rc if not svc.failures else 1


if __name__ == "__main__":
    sys.exit(main())
