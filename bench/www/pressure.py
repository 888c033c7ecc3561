"""Holds slow connections open against a server while a benchmark measures it.

usage: pressure.py port idle trickling

Keeps `idle` connections that send nothing and `trickling` connections that send a request one
byte a second, never finishing it; a connection the server closes is opened again at once.
Prints "ready" when all are open, then runs until it is killed."""

import selectors
import socket
import sys
import time


def main():
    port, idle, trickling = (int(a) for a in sys.argv[1:4])
    request = b"GET / HTTP/1.1\r\nHost: bench\r\nX-slow: " + b"s" * 100000
    sel = selectors.DefaultSelector()
    conns = {}  # socket -> bytes sent (None: idle)

    def open_one(kind):
        s = socket.create_connection(("127.0.0.1", port))
        s.setblocking(False)
        conns[s] = kind
        sel.register(s, selectors.EVENT_READ)

    for _ in range(idle):
        open_one(None)
    for _ in range(trickling):
        open_one(0)
    print("ready", flush=True)
    next_byte = time.monotonic()
    while True:
        timeout = max(0.0, next_byte - time.monotonic())
        for key, _ in sel.select(timeout):
            s = key.fileobj
            try:
                data = s.recv(65536)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                data = b""
            if not data:  # closed by the server: open another of its kind
                kind = conns.pop(s)
                sel.unregister(s)
                s.close()
                open_one(None if kind is None else 0)
        if time.monotonic() >= next_byte:
            next_byte += 1.0
            for s, sent in list(conns.items()):
                if sent is None:
                    continue
                try:
                    s.send(request[sent:sent + 1])
                    conns[s] = sent + 1
                except OSError:
                    pass  # the reading side sees the close and reopens


if __name__ == "__main__":
    main()
