#!/usr/bin/python3
"""Peers of the web server tests, bounded in time, talking to 127.0.0.1 only.

raw PORT CAFILE: reads JSON cases from stdin, one a line, until a line END:
  {"chunks": [hex, ...], "pause_ms": n, "wait_ms": n}
  For each: a new TLS connection, the chunks written pause_ms apart, then
  everything read until the server closes or wait_ms pass. Prints one JSON
  line per case: {"recv": hex, "closed": bool}. Optional: "rcvbuf": n, the
  socket's receive buffer, set before it connects; "read_after": path, read
  nothing until that file exists (at most 60 s).
ws PORT CAFILE ROUNDS: a WebSocket client (the websockets package): ROUNDS
  text round trips, a fragmented text, a binary message in fragments, a ping,
  a text whose reply comes just before the server closes, then its close.
  Prints key=value lines.
serve SECONDS: a plain WebSocket echo server (the websockets package) on
  127.0.0.1 with a port the system chooses, printed as "port N"; each client's
  messages come back as they came. The package refuses unmasked client frames
  (close 1002), so it checks a client's masking. Each closed connection
  prints "closed CODE". It stops by itself after SECONDS.
"""
import asyncio
import json
import os
import socket
import ssl
import sys
import time

HOST = "127.0.0.1"


def tls_context(cafile):
    ctx = ssl.create_default_context(cafile=cafile)
    return ctx


def run_case(port, cafile, case):
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if "rcvbuf" in case:
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, case["rcvbuf"])
    raw.settimeout(10)
    raw.connect((HOST, port))
    sock = tls_context(cafile).wrap_socket(raw, server_hostname="localhost")
    pause = case.get("pause_ms", 0) / 1000.0
    for i, chunk in enumerate(case["chunks"]):
        if i > 0 and pause:
            time.sleep(pause)
        try:
            sock.sendall(bytes.fromhex(chunk))
        except OSError:
            break
    if "read_after" in case:
        wait_for_file(case["read_after"], 60)
    got, closed = read_until_closed(sock, case.get("wait_ms", 1500) / 1000.0)
    sock.close()
    return {"recv": got.hex(), "closed": closed}


def wait_for_file(path, seconds):
    deadline = time.monotonic() + seconds
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.01)


def read_until_closed(sock, seconds):
    """Everything the socket gives until the peer closes it or the time passes; the bytes and whether it closed."""
    deadline = time.monotonic() + seconds
    got = bytearray()
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return got, False
        sock.settimeout(left)
        try:
            piece = sock.recv(65536)
        except socket.timeout:
            return got, False
        except (ssl.SSLError, OSError):
            return got, True
        if not piece:
            return got, True
        got += piece


def mode_raw(port, cafile):
    for line in sys.stdin:
        line = line.strip()
        if line == "END":
            break
        if line:
            print(json.dumps(run_case(int(port), cafile, json.loads(line))), flush=True)


async def ws_client(port, cafile, rounds):
    import websockets
    uri = "wss://localhost:%d/" % port
    async with websockets.connect(uri, ssl=tls_context(cafile), origin="https://localhost",
                                  max_size=None, close_timeout=5) as ws:
        good = 0
        for i in range(rounds):
            text = "message %d %s" % (i, "x" * (i % 300))
            await ws.send(text)
            if await ws.recv() == text:
                good += 1
        print("roundtrips=%d" % good)
        await ws.send(["frag", "ment", "ed"])
        print("fragmented=%s" % (await ws.recv()))
        blob = bytes(range(256)) * 300
        await ws.send([blob[:1000], blob[1000:50000], blob[50000:]])
        print("binary=%s" % (await ws.recv() == blob))
        pong = await ws.ping(b"payload")
        await asyncio.wait_for(pong, 5)
        print("pong=1")
        await ws.send("close-after-reply")
        last = await ws.recv()
        print("lastreply=%d:%s" % (len(last), last[-3:]))
        try:
            await asyncio.wait_for(ws.recv(), 5)
        except websockets.ConnectionClosed:
            pass
        print("serverclose=%s" % ws.close_code)
    async with websockets.connect(uri, ssl=tls_context(cafile), close_timeout=5) as ws:
        await ws.send("hello")
        await ws.recv()
        await ws.close()
        print("close=%s" % ws.close_code)


async def ws_serve(seconds):
    import websockets

    async def echo(ws, path=None):
        try:
            async for message in ws:
                await ws.send(message)
        except websockets.ConnectionClosed:
            pass
        print("closed %s" % ws.close_code, flush=True)

    async with websockets.serve(echo, HOST, 0, max_size=None) as server:
        print("port %d" % server.sockets[0].getsockname()[1], flush=True)
        await asyncio.sleep(seconds)


def main():
    mode = sys.argv[1]
    if mode == "raw":
        mode_raw(sys.argv[2], sys.argv[3])
    elif mode == "ws":
        asyncio.run(asyncio.wait_for(ws_client(int(sys.argv[2]), sys.argv[3], int(sys.argv[4])), 60))
    elif mode == "serve":
        asyncio.run(ws_serve(float(sys.argv[2])))
    else:
        sys.exit("unknown mode")


if __name__ == "__main__":
    main()
