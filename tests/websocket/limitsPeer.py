#!/usr/bin/python3
"""Peers that push a WebSocket server to its limits, bounded in time, talking to 127.0.0.1 only.

flood PORT CAFILE ORIGIN MEGABYTES: upgrades a raw TLS connection (Origin
  ORIGIN), then writes masked pings of 125 bytes each, MEGABYTES MiB of them,
  and never reads. Prints "sent N" once everything went, or "blocked N" when a
  write made no progress for 3 s (the server stopped reading), then holds the
  connection open for 120 s or until it is killed.
fragments PORT CAFILE ORIGIN: reads one JSON case a line from stdin until a
  line END: {"head": hex, "empty": N, "tail": hex}. For each: a new upgraded
  connection, the bytes of head, N empty unmasked continuation frames (two
  bytes each) and tail in one write, then everything read until the server
  closes or 3 s pass. Prints "closed BOOL recv HEX" per case (what followed
  the 101 answer).
slow PORT CAFILE ORIGIN: a websockets client that sends one text of 12 MiB (more
  than the loopback socket buffers take, so that the echo backs up) and
  then ten small ones, reads nothing until a line comes on its standard
  input (its test sends one once the server's sends have backed up), pings,
  and then reads. Prints "echoes N whole BOOL" for the echoes of
  all eleven, in order, and "pong 1" when the ping's pong came.
"""
import asyncio
import json
import os
import socket
import ssl
import sys
import time

from webPeer import read_until_closed

HOST = "127.0.0.1"


def tls_context(cafile):
    ctx = ssl.create_default_context(cafile=cafile)
    ctx.check_hostname = False
    return ctx


def upgrade(port, cafile, origin):
    raw = socket.create_connection((HOST, port), timeout=10)
    sock = tls_context(cafile).wrap_socket(raw, server_hostname="localhost")
    sock.sendall(("GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                  "Origin: %s\r\n\r\n" % origin).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        piece = sock.recv(4096)
        if not piece:
            raise SystemExit("closed during the upgrade: %r" % head)
        head += piece
    if b" 101 " not in head.split(b"\r\n", 1)[0]:
        raise SystemExit("refused: %r" % head)
    return sock


def masked_ping(data):
    key = os.urandom(4)
    return bytes([0x89, 0x80 | len(data)]) + key + bytes(b ^ key[i % 4] for i, b in enumerate(data))


def flood(port, cafile, origin, megabytes):
    sock = upgrade(port, cafile, origin)
    frame = masked_ping(b"p" * 125)
    batch = frame * ((1 << 20) // len(frame))
    total = megabytes << 20
    sent = 0
    sock.settimeout(3)
    state = "sent"
    while sent < total:
        try:
            sock.sendall(batch)
        except (socket.timeout, TimeoutError):
            state = "blocked"
            break
        sent += len(batch)
    print("%s %d" % (state, sent), flush=True)
    time.sleep(120)


def fragments(port, cafile, origin):
    for line in sys.stdin:
        if line.strip() == "END":
            break
        case = json.loads(line)
        sock = upgrade(port, cafile, origin)
        sock.sendall(bytes.fromhex(case["head"]) + b"\x00\x00" * case["empty"] + bytes.fromhex(case["tail"]))
        got, closed = read_until_closed(sock, 3)
        sock.close()
        print("closed %s recv %s" % (closed, got.hex()), flush=True)


async def slow(port, cafile, origin):
    import websockets
    async with websockets.connect("wss://%s:%d/" % (HOST, port), ssl=tls_context(cafile), origin=origin,
                                  open_timeout=10, max_size=None, max_queue=None) as ws:
        texts = ["big " + "b" * (12 << 20)] + ["small %d" % i for i in range(10)]
        ws.transport.pause_reading()
        for text in texts:
            await ws.send(text)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
        pong = await ws.ping(b"slow")
        ws.transport.resume_reading()
        echoes = [await asyncio.wait_for(ws.recv(), 60) for _ in texts]
        print("echoes %d whole %s" % (len(echoes), echoes == texts), flush=True)
        await asyncio.wait_for(pong, 60)
        print("pong 1", flush=True)


def main():
    mode, port, cafile, origin = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    if mode == "flood":
        flood(port, cafile, origin, int(sys.argv[5]))
    elif mode == "fragments":
        fragments(port, cafile, origin)
    else:
        asyncio.run(asyncio.wait_for(slow(port, cafile, origin), 120))


main()
