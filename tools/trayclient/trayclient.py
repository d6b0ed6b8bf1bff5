#!/usr/bin/env python3
"""A tray client for tests: a Vyx peer written from deviceagent/platform/maker/vyx_wire.md.

It reads commands from its control pipe (standard input, or --control FIFO), one JSON object a
line, and writes what happens to standard output (or --events FILE), one JSON object a line.

Items are JSON with every text and byte string in hex, so that both sides compare them as text:
  {"map": [["<hex key>", ITEM], ...]}  {"list": [ITEM, ...]}  {"str": "<hex>"}  {"int": N}
  {"time": [year, month, dayofweek, day, hour, minute, second, ms]}  {"cargo": "<hex>"}  {"blob": "<hex>"}

Commands:
  {"cmd": "start", "sink": "Tray", "service": "Tray"}   listen (and announce) under run/vyx-users
  {"cmd": "call", "peer": "DA", "service": "DA", "name": "UpgradeNow", "item": ITEM}
  {"cmd": "query", "peer": .., "service": .., "name": .., "item": ITEM, "cookie": N}
  {"cmd": "reply", "peer": .., "service": .., "proc": ITEM, "cookie": ITEM, "item": ITEM}
  {"cmd": "advise", "peer": .., "service": .., "item": ITEM}
  {"cmd": "answer", "name": "AcceptCertificate", "item": ITEM}   answer such queries with ITEM
  {"cmd": "stop"}
Events:
  {"event": "started"} / {"event": "start_failed"}
  {"event": "sent", "cmd": .., "ok": true|false}
  {"event": "hello", "source": SINK}
  {"event": "received", "kind": "call"|"query"|"reply"|"advise"|"update", "name": .., "item": ITEM,
   "cookie": ITEM or null, "source": .., "service": .., "uid": N, "pid": N}
  {"event": "answered", "name": .., "ok": true|false}
"""
import argparse
import json
import os
import socket
import stat
import struct
import sys
import threading

KINDS = {2: "advise", 3: "update", 4: "call", 5: "query", 6: "reply", 7: "hello"}
MAX_FRAME = 16 << 20
MAX_DEPTH = 32


class Malformed(Exception):
    pass


# ---- items --------------------------------------------------------------------------------

def encode_item(item, depth=0):
    if depth > MAX_DEPTH:
        raise ValueError("too deep")
    (kind, value), = item.items()
    if kind == "map":
        out = bytearray([1]) + struct.pack("<I", len(value))
        for key, sub in value:
            k = bytes.fromhex(key)
            out += struct.pack("<H", len(k)) + k + encode_item(sub, depth + 1)
        return bytes(out)
    if kind == "list":
        out = bytearray([3]) + struct.pack("<I", len(value))
        for sub in value:
            out += encode_item(sub, depth + 1)
        return bytes(out)
    if kind == "int":
        return bytes([4]) + struct.pack("<i", value)
    if kind == "time":
        return bytes([5]) + struct.pack("<8H", *value)
    code = {"blob": 2, "cargo": 6, "str": 9}[kind]
    data = bytes.fromhex(value)
    return bytes([code]) + struct.pack("<I", len(data)) + data


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        if len(self.data) - self.pos < n:
            raise Malformed("short")
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def short_text(self):
        return self.take(self.u16())

    def item(self, depth=0):
        if depth > MAX_DEPTH:
            raise Malformed("too deep")
        kind = self.u8()
        if kind == 1:
            entries, seen = [], set()
            for _ in range(self.u32()):
                key = self.short_text()
                if key in seen:
                    raise Malformed("duplicate key")
                seen.add(key)
                entries.append([key.hex(), self.item(depth + 1)])
            return {"map": entries}
        if kind == 3:
            return {"list": [self.item(depth + 1) for _ in range(self.u32())]}
        if kind == 4:
            return {"int": struct.unpack("<i", self.take(4))[0]}
        if kind == 5:
            return {"time": list(struct.unpack("<8H", self.take(16)))}
        if kind in (2, 6, 9):
            data = self.take(self.u32())
            if kind == 9 and b"\0" in data:
                raise Malformed("NUL in a string")
            return {{2: "blob", 6: "cargo", 9: "str"}[kind]: data.hex()}
        raise Malformed("unknown item type %d" % kind)


def frame(kind, service, source_sink, source_service, name=None, cookie=None, item=None):
    body = bytearray(b"V\x01") + bytes([kind])
    for text in (service, source_sink, source_service):
        t = text.encode()
        body += struct.pack("<H", len(t)) + t
    body.append((1 if name else 0) | (2 if cookie else 0) | (4 if item else 0))
    for part in (name, cookie, item):
        if part:
            body += encode_item(part)
    return struct.pack("<I", len(body)) + bytes(body)


def decode_frame(body):
    r = Reader(body)
    if r.take(2) != b"V\x01":
        raise Malformed("magic or version")
    kind = r.u8()
    if kind not in KINDS:
        raise Malformed("kind")
    service, sink, source_service = (r.short_text().decode() for _ in range(3))
    flags = r.u8()
    if flags & ~7:
        raise Malformed("flags")
    name = r.item() if flags & 1 else None
    cookie = r.item() if flags & 2 else None
    item = r.item() if flags & 4 else None
    if r.pos != len(body):
        raise Malformed("trailing bytes")
    return kind, service, sink, source_service, name, cookie, item


def text_of(item):
    if item and ("str" in item or "blob" in item):
        return bytes.fromhex(item.get("str", item.get("blob"))).decode("latin-1")
    return None


# ---- the peer -----------------------------------------------------------------------------

class Tray:
    def __init__(self, root, out):
        self.root, self.out = root, out
        self.lock = threading.Lock()
        self.sink = self.service = None
        self.listener = None
        self.answers = {}

    def emit(self, **event):
        with self.lock:
            self.out.write(json.dumps(event, separators=(",", ":")) + "\n")
            self.out.flush()

    def folders(self):
        return [os.path.join(self.root, "run", "vyx"), os.path.join(self.root, "run", "vyx-users")]

    def peer_path(self, peer):
        for folder in self.folders():
            path = os.path.join(folder, peer + ".sock")
            try:
                if stat.S_ISSOCK(os.lstat(path).st_mode):
                    return path
            except OSError:
                pass
        return None

    def connect(self, peer):
        path = self.peer_path(peer)
        if path is None:
            return None
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            return s
        except OSError:
            s.close()
            return None

    def send(self, peer, data):
        s = self.connect(peer)
        if s is None:
            return False
        try:
            s.sendall(data)
            return True
        except OSError:
            return False
        finally:
            s.close()

    def start(self, sink, service):
        folder = self.folders()[1]
        try:
            os.makedirs(folder, exist_ok=True)
        except OSError:
            pass
        path = os.path.join(folder, sink + ".sock")
        live = self.connect(sink) if self.peer_path(sink) == path else None
        if live:
            live.close()
            return False
        try:
            if stat.S_ISSOCK(os.lstat(path).st_mode) and os.lstat(path).st_uid == os.geteuid():
                os.unlink(path)
        except OSError:
            pass
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            self.listener.bind(path)
            os.chmod(path, 0o600)
            self.listener.listen(64)
        except OSError:
            self.listener.close()
            self.listener = None
            return False
        self.sink, self.service, self.path = sink, service, path
        threading.Thread(target=self.serve, daemon=True).start()
        hello = frame(7, "", sink, "")
        for other in self.folders():
            try:
                names = os.listdir(other)
            except OSError:
                continue
            for name in names:
                if name.endswith(".sock") and os.path.join(other, name) != path:
                    self.send(name[:-5], hello)
        return True

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.read, args=(conn,), daemon=True).start()

    def read(self, conn):
        try:
            creds = conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
            pid, uid, _ = struct.unpack("3i", creds)
        except OSError:
            conn.close()
            return
        buffer = b""
        with conn:
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                buffer += chunk
                while len(buffer) >= 4:
                    length = struct.unpack("<I", buffer[:4])[0]
                    if length > MAX_FRAME:
                        return
                    if len(buffer) - 4 < length:
                        break
                    body, buffer = buffer[4:4 + length], buffer[4 + length:]
                    try:
                        self.deliver(decode_frame(body), uid, pid)
                    except Malformed as e:
                        self.emit(event="dropped", reason=str(e))

    def deliver(self, decoded, uid, pid):
        kind, service, sink, source_service, name, cookie, item = decoded
        if kind == 7:
            self.emit(event="hello", source=sink)
            return
        if service != self.service:
            self.emit(event="dropped", reason="service " + service)
            return
        self.emit(event="received", kind=KINDS[kind], name=text_of(name) or "", item=item, cookie=cookie,
                  source=sink, service=source_service, uid=uid, pid=pid)
        if kind == 5 and text_of(name) in self.answers:
            ok = self.send(sink, frame(6, source_service, self.sink or "", "", name, cookie,
                                       self.answers[text_of(name)]))
            self.emit(event="answered", name=text_of(name), ok=ok)

    def command(self, c):
        cmd = c.get("cmd")
        if cmd == "start":
            self.emit(event="started" if self.start(c.get("sink", "Tray"), c.get("service", "Tray"))
                      else "start_failed")
        elif cmd == "call":
            self.sent(cmd, self.send(c["peer"], frame(4, c["service"], self.sink or "", "",
                                                      {"str": c["name"].encode().hex()}, None, c.get("item"))))
        elif cmd == "query":
            self.sent(cmd, self.send(c["peer"], frame(5, c["service"], self.sink or "", self.service or "",
                                                      {"str": c["name"].encode().hex()}, {"int": c["cookie"]},
                                                      c.get("item"))))
        elif cmd == "reply":
            self.sent(cmd, self.send(c["peer"], frame(6, c["service"], self.sink or "", "", c.get("proc"),
                                                      c.get("cookie"), c.get("item"))))
        elif cmd == "advise":
            self.sent(cmd, self.send(c["peer"], frame(2, c["service"], self.sink or "", "", None, None,
                                                      c.get("item"))))
        elif cmd == "answer":
            self.answers[c["name"]] = c["item"]
            self.emit(event="answering", name=c["name"])
        elif cmd == "stop":
            return False
        return True

    def sent(self, cmd, ok):
        self.emit(event="sent", cmd=cmd, ok=ok)

    def close(self):
        if self.listener:
            self.listener.close()
            try:
                os.unlink(self.path)
            except OSError:
                pass


def main():
    parser = argparse.ArgumentParser(description="A Vyx tray client for tests.")
    parser.add_argument("--root", default=os.environ.get("HVDA_ROOT", "/var/lib/hvda"))
    parser.add_argument("--control", help="a FIFO to read commands from (default: standard input)")
    parser.add_argument("--events", help="a file to write events to (default: standard output)")
    args = parser.parse_args()
    out = open(args.events, "a", buffering=1) if args.events else sys.stdout
    tray = Tray(args.root, out)
    control = open(args.control, "r") if args.control else sys.stdin
    try:
        for line in control:
            line = line.strip()
            if line and not tray.command(json.loads(line)):
                break
    finally:
        tray.close()
        tray.emit(event="stopped")


if __name__ == "__main__":
    main()
