#!/usr/bin/env python3
"""HTTPS servers on loopback for the proximity tests: one per ADDRESS:DELAY_MS
argument, all on port 443 with one certificate; a delay of -1 accepts
connections and never answers. Prints "ready" once every server listens, and
runs until its standard input closes."""
import socket
import ssl
import sys
import threading
import time


def serve(address, delay_ms, context):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, 443))
    listener.listen(16)
    held = []

    def answer(connection):
        try:
            if delay_ms < 0:
                held.append(connection)  # accepted, never answered
                return
            tls = context.wrap_socket(connection, server_side=True)
            request = b""
            while b"\r\n\r\n" not in request:
                chunk = tls.recv(4096)
                if not chunk:
                    return
                request += chunk
            time.sleep(delay_ms / 1000.0)
            body = b"ok"
            tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n" + body)
            tls.close()
        except (OSError, ssl.SSLError):
            pass

    def loop():
        while True:
            connection, _ = listener.accept()
            threading.Thread(target=answer, args=(connection,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()


def main():
    certificate, key = sys.argv[1], sys.argv[2]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    for spec in sys.argv[3:]:
        address, delay = spec.split(":")
        serve(address, int(delay), context)
    # One write, so the line arrives whole even when output is unbuffered.
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    sys.stdin.read()


if __name__ == "__main__":
    main()
