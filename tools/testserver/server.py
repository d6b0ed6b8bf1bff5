#!/usr/bin/env python3
"""A management server for tests and the demo: HTTP and HTTPS on loopback, scripted
answers, registered handlers per request kind, and a record of every request.

See README.md beside this file for how it is started, scripted and read.
"""

import argparse
import binascii
import json
import os
import signal
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ese  # noqa: E402
import handlers  # noqa: E402
import kerberos_gate  # noqa: E402
import qmdoc  # noqa: E402


class SharedKeys(dict):
    """Client keys by ESE, also written to a file that other servers of the same
    installation read, so that an agent moving between them stays understood."""

    def __init__(self, path):
        super().__init__()
        self.path = path

    def __setitem__(self, ese_bytes, key):
        super().__setitem__(ese_bytes, key)
        # One short line per write, appended: readers never see half a line.
        with open(self.path, "a") as f:
            f.write("%s %s\n" % (ese_bytes.hex(), key.hex()))

    def get(self, ese_bytes, default=None):
        if ese_bytes not in self:
            self._load()
        return super().get(ese_bytes, default)

    def _load(self):
        try:
            with open(self.path) as f:
                for line in f:
                    parts = line.split()
                    if len(parts) == 2:
                        super().__setitem__(bytes.fromhex(parts[0]), bytes.fromhex(parts[1]))
        except FileNotFoundError:
            pass


class State:
    """What the handlers share: client keys by ESE, and anything they add."""

    def __init__(self, state_dir, keys_file=None):
        self.lock = threading.RLock()
        self.keys = SharedKeys(keys_file) if keys_file else {}  # ESE bytes -> client key bytes
        self.dir = state_dir
        self.record_path = os.path.join(state_dir, "requests.jsonl")
        self.script_path = os.path.join(state_dir, "script.json")
        self._script_stamp = None
        self.rules = []
        self.used = []
        self.kerberos = None  # a kerberos_gate.Gate with --kerberos-keytab
        self.kerberos_script = {}
        self.kerberos_refused = 0

    def reload_script(self):
        try:
            st = os.stat(self.script_path)
            stamp = (st.st_ino, st.st_mtime_ns, st.st_size)
        except FileNotFoundError:
            stamp = None
        if stamp == self._script_stamp:
            return
        self._script_stamp = stamp
        rules = []
        if stamp is not None:
            with open(self.script_path, "rb") as f:
                script = json.load(f)
            rules = script.get("rules", [])
            for ese_hex, key_hex in script.get("keys", {}).items():
                self.keys[binascii.unhexlify(ese_hex)] = binascii.unhexlify(key_hex)
        self.rules = rules
        self.used = [0] * len(rules)
        self.kerberos_script = script.get("kerberos", {}) if stamp is not None else {}
        self.kerberos_refused = 0

    def record(self, entry):
        line = json.dumps(entry, sort_keys=True) + "\n"
        with open(self.record_path, "a", encoding="utf-8") as f:
            f.write(line)
            f.flush()


class Request:
    """One request as received, with its body unwrapped where it is a QMDOC document."""

    def __init__(self, method, path, headers, body, state):
        self.method = method
        self.path = path
        self.headers = headers  # [(name as written, value)]
        self.body = body
        self.ese, rest = ese.split(body)
        self.document = None
        self.key = None
        self.plain = body
        self.fields = None
        self.error = None
        if rest[:8] == b"QMDOCBIN" or rest[:9].lower() == b"qmdoc/1.0":
            self.document = rest
            with state.lock:
                self.key = state.keys.get(self.ese)
            try:
                self.plain, self.fields, _ = qmdoc.decode(rest, self.key or b"")
            except qmdoc.QmdocError as e:
                self.error = "qmdoc %d" % e.code
                self.plain = b""
        self.kind = kind_of(self.plain) if self.error is None else "RAW"

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None


def kind_of(plain):
    text = plain.rstrip(b"\0").lstrip()
    if not text:
        return "RAW"
    if not text.startswith(b"<"):
        return "BINARY"
    pos = 1
    # Skip a declaration or comments before the first element.
    while text.startswith(b"<?", pos - 1) or text.startswith(b"<!", pos - 1):
        end = text.find(b">", pos)
        if end < 0:
            return "BINARY"
        nxt = text.find(b"<", end)
        if nxt < 0:
            return "BINARY"
        pos = nxt + 1
    end = pos
    while end < len(text) and text[end:end + 1] not in (b" ", b">", b"/", b"\t", b"\r", b"\n"):
        end += 1
    return text[pos:end].decode("utf-8", "replace") or "BINARY"


def rule_matches(rule, request):
    m = rule.get("match", {})
    if "path" in m and m["path"] != request.path:
        return False
    if "path_prefix" in m and not request.path.startswith(m["path_prefix"]):
        return False
    if "kind" in m and m["kind"] != request.kind:
        return False
    if "method" in m and m["method"] != request.method:
        return False
    if "scheme" in m and m["scheme"] != request.scheme:
        return False
    return True


def reply_from_rule(rule, request):
    r = rule.get("reply", {})
    body = b""
    if "body_hex" in r:
        body = binascii.unhexlify(r["body_hex"])
    elif "body" in r:
        body = r["body"].encode("utf-8")
    if r.get("echo"):
        body = request.plain
    key = binascii.unhexlify(r["key_hex"]) if "key_hex" in r else None
    return handlers.Reply(status=r.get("status", 200), body=body, headers=[tuple(h) for h in r.get("headers", [])],
                          qmdoc=r.get("qmdoc", False), key=key, drop=r.get("drop", False),
                          delay_ms=r.get("delay_ms", 0), cut_after=r.get("cut_after"),
                          stall_after=r.get("stall_after"), stall_ms=r.get("stall_ms", 120000),
                          qmdoc_flags=r.get("qmdoc_flags"))


def answer(request, state):
    if state.kerberos is not None:
        refusal = state.kerberos.check(request, state)
        if refusal is not None:
            return refusal
    with state.lock:
        state.reload_script()
        for i, rule in enumerate(state.rules):
            times = rule.get("times")
            if times is not None and state.used[i] >= times:
                continue
            if rule_matches(rule, request):
                state.used[i] += 1
                return reply_from_rule(rule, request)
    for function in handlers.handlers_for(request.kind):
        reply = function(request, state)
        if reply is not None:
            return reply
    return handlers.Reply(404, body=b"no answer for " + request.kind.encode("utf-8"))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "hvda-testserver/1.0"

    def log_message(self, fmt, *args):
        pass

    def _serve(self):
        state = self.server.state
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        headers = list(self.headers.items())  # names as the client wrote them
        request = Request(self.command, self.path, headers, body, state)
        request.scheme = self.server.scheme
        reply = answer(request, state)
        state.record({
            "scheme": self.server.scheme,
            "method": self.command,
            "path": self.path,
            "version": self.request_version,
            "headers": [[n, v] for n, v in headers],
            "body_hex": body.hex(),
            "ese_hex": request.ese.hex(),
            "qmdoc": request.document is not None,
            "cipher": request.fields.get("cipher") if request.fields else None,
            "plain_hex": request.plain.hex(),
            "kind": request.kind,
            "error": request.error,
            "status": 0 if reply.drop else reply.status,
            "auth": getattr(request, "auth", None),
        })
        if reply.delay_ms:
            time.sleep(reply.delay_ms / 1000.0)
        if reply.drop:
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        out = reply.body
        if reply.qmdoc:
            if reply.qmdoc_flags is None:
                out = qmdoc.agent_encode(out, reply.key)
            else:
                out = qmdoc.encode(out, key=reply.key or b"", flags=reply.qmdoc_flags,
                                   cipher=qmdoc.CIPHER_ARCFOUR if reply.key is not None else qmdoc.CIPHER_NONE,
                                   compression=qmdoc.COMPRESS_DEFLATE if len(out) > 4096 else qmdoc.COMPRESS_NONE)
        self.send_response(reply.status)
        names = {n.lower() for n, _ in reply.headers}
        for n, v in reply.headers:
            self.send_header(n, v)
        if "content-length" not in names:
            self.send_header("Content-Length", str(len(out)))
        if "content-type" not in names:
            self.send_header("Content-Type", "application/octet-stream")
        self.end_headers()
        if reply.cut_after is not None or reply.stall_after is not None:
            self.wfile.write(out[:reply.cut_after if reply.cut_after is not None else reply.stall_after])
            self.wfile.flush()
            if reply.stall_after is not None:
                # Silent but open, until the client gives up or the time is over.
                self.connection.settimeout(reply.stall_ms / 1000.0)
                try:
                    self.connection.recv(1)
                except OSError:
                    pass
            self.close_connection = True
            return
        if self.command != "HEAD":
            self.wfile.write(out)

    do_GET = do_POST = do_PUT = do_HEAD = _serve


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, state, scheme, context=None):
        super().__init__(address, Handler)
        self.state = state
        self.scheme = scheme
        self.context = context

    def get_request(self):
        sock, addr = super().get_request()
        if self.context is not None:
            # The handshake runs in the request's own thread (do_handshake_on_connect),
            # so one bad client cannot stall the listener.
            sock = self.context.wrap_socket(sock, server_side=True)
        return sock, addr


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--state-dir", required=True, help="folder for ports.json, script.json, requests.jsonl")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--http-port", type=int, default=0, help="0: a free port; -1: no HTTP listener")
    parser.add_argument("--https-port", type=int, default=-1, help="0: a free port; -1 (default): no HTTPS")
    parser.add_argument("--cert", help="PEM certificate (chain) for HTTPS")
    parser.add_argument("--key", help="PEM private key for HTTPS")
    parser.add_argument("--keys-file", help="client keys shared with other servers of one installation")
    parser.add_argument("--kerberos-keytab", help="check every request's Kerberos header with these service keys")
    args = parser.parse_args()

    os.makedirs(args.state_dir, exist_ok=True)
    state = State(args.state_dir, args.keys_file)
    if args.kerberos_keytab:
        # Replays are caught in a cache of this server's own.
        os.environ["KRB5RCACHEDIR"] = args.state_dir
        state.kerberos = kerberos_gate.Gate(args.kerberos_keytab)
    handlers.load_all()
    servers = []
    ports = {}
    if args.http_port >= 0:
        servers.append(Server((args.host, args.http_port), state, "http"))
        ports["http"] = servers[-1].server_address[1]
    if args.https_port >= 0:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        servers.append(Server((args.host, args.https_port), state, "https", context))
        ports["https"] = servers[-1].server_address[1]
    ports["pid"] = os.getpid()
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    # Written last and by rename, so a reader that sees the file sees every port listening.
    tmp = os.path.join(args.state_dir, "ports.json.tmp")
    with open(tmp, "w") as f:
        json.dump(ports, f)
    os.rename(tmp, os.path.join(args.state_dir, "ports.json"))

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: stop.set())
    signal.signal(signal.SIGINT, lambda *a: stop.set())
    stop.wait()
    for s in servers:
        s.shutdown()


if __name__ == "__main__":
    main()
