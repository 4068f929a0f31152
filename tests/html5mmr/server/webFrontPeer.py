#!/usr/bin/python3
"""Browser-side peers of the web front tests, talking to 127.0.0.1 (origins
also to another loopback address).

origins PORT CAFILE [ADDRESS]: reads one JSON case a line from stdin:
  {"origin": text or null, "header": name}; for each opens a wss connection
  to ADDRESS (127.0.0.1 when none is given) with that header (none when
  origin is null), sends one binary message and prints "open" or "refused".
drain PORT CAFILE COUNT: opens a connection (Origin of an allowed extension
  from argv[4]), sends one binary message so the service learns its id, then
  prints every text received until COUNT texts came or 60 s passed.
replies PORT CAFILE ORIGIN: opens a connection, sends one binary message,
  stops reading for half a second (so that the service's sends back up),
  then prints "text|binary LENGTH SHA256" for each message received and
  "closed" once the service ends the connection.
deaf PORT CAFILE ORIGIN: opens a connection, sends one binary message,
  prints "open" and never reads again; it ends after 120 s.
exchange PORT CAFILE ORIGIN: reads one JSON step a line from stdin: {"send":
  text} or {"big": n} (a command of about n characters: "command", 99 when
  absent, whose "blob" is n times "fill", "x" when absent), with "replies":
  how many messages to wait for (20 s each). Prints each message received as
  a JSON line, {"text": ...} or {"binary": hex}, and {"closed": true} when
  the service closed the connection; the next step opens a new one.
burden PORT CAFILE ORIGIN KIND COUNT: while one connection sends a big text
  of the KIND (burden_text) and then a feature query with "seqNum" 7, another
  client opens a connection, sends a feature query and waits for the answer,
  again and again until the first connection's answer came. Prints one JSON
  line: "unloaded" and "longest", the seconds of the longest such round
  (handshake and answer) before the big text and while it was handled,
  "rounds" while it was handled, "reply", the first connection's answer to
  its query, "before", the texts it got before that answer, and "failures",
  the rounds whose connection failed (each counts its seconds to the failure).
"""
import asyncio
import hashlib
import inspect
import json
import ssl
import sys

import websockets

# A guard against a hang only: a sanitizer build on a busy machine takes tens of seconds over a large text.
REPLY_WAIT = 120


def context(cafile):
    ctx = ssl.create_default_context(cafile=cafile)
    ctx.check_hostname = False
    return ctx


# The keyword for request headers of our own: websockets 14 named it additional_headers, older ones extra_headers.
HEADERS_KEYWORD = ("additional_headers" if "additional_headers" in inspect.signature(websockets.connect).parameters
                   else "extra_headers")

# How the service refuses a connection: it drops the socket at accept (a reset, or the end of the stream within the
# TLS handshake), or it ends the connection without answering the upgrade or with an error status. Anything else
# (a certificate that does not verify, a handshake that never ends) is the peer's own failure and ends it, so that it
# never reads as a refusal.
REFUSALS = (ConnectionError, ssl.SSLEOFError, ssl.SSLZeroReturnError, websockets.InvalidHandshake,
            websockets.ConnectionClosed)


async def one_origin(port, cafile, case, address):
    headers = {}
    if case.get("origin") is not None:
        headers[case.get("header", "Origin")] = case["origin"]
    ctx = context(cafile)
    host = "[%s]" % address if ":" in address else address
    try:
        async with websockets.connect("wss://%s:%d/" % (host, port), ssl=ctx, open_timeout=REPLY_WAIT,
                                      **{HEADERS_KEYWORD: headers}) as ws:
            await ws.send(b"x")
            return "open"
    except REFUSALS:
        return "refused"


async def drain(port, cafile, count, origin):
    async with websockets.connect("wss://127.0.0.1:%d/" % port, ssl=context(cafile), origin=origin,
                                  open_timeout=REPLY_WAIT, max_queue=None) as ws:
        await ws.send(b"hello")
        got = 0
        while got < count:
            text = await asyncio.wait_for(ws.recv(), 60)
            print(text)
            got += 1


async def replies(port, cafile, origin):
    async with websockets.connect("wss://127.0.0.1:%d/" % port, ssl=context(cafile), origin=origin,
                                  open_timeout=REPLY_WAIT, max_size=None, max_queue=None) as ws:
        await ws.send(b"hello")
        ws.transport.pause_reading()
        await asyncio.sleep(0.5)
        ws.transport.resume_reading()
        try:
            while True:
                message = await asyncio.wait_for(ws.recv(), 60)
                data = message.encode() if isinstance(message, str) else message
                kind = "text" if isinstance(message, str) else "binary"
                print(kind, len(data), hashlib.sha256(data).hexdigest(), flush=True)
        except websockets.ConnectionClosed:
            print("closed", flush=True)


async def deaf(port, cafile, origin):
    async with websockets.connect("wss://127.0.0.1:%d/" % port, ssl=context(cafile), origin=origin,
                                  open_timeout=REPLY_WAIT, max_size=None, ping_interval=None) as ws:
        await ws.send(b"hello")
        ws.transport.pause_reading()
        print("open", flush=True)
        await asyncio.sleep(120)


async def exchange(port, cafile, origin):
    ws = None
    for line in sys.stdin:
        step = json.loads(line)
        if ws is None:
            ws = await websockets.connect("wss://127.0.0.1:%d/" % port, ssl=context(cafile), origin=origin,
                                          open_timeout=REPLY_WAIT, max_size=None)
        text = step.get("send")
        if "big" in step:
            text = '{"commandId":%d,"blob":"' % step.get("command", 99) + step.get("fill", "x") * step["big"] + '"}'
        try:
            await ws.send(text)
            for _ in range(step.get("replies", 0)):
                message = await asyncio.wait_for(ws.recv(), REPLY_WAIT)
                if isinstance(message, bytes):
                    print(json.dumps({"binary": message.hex()}), flush=True)
                else:
                    print(json.dumps({"text": message}), flush=True)
        except websockets.ConnectionClosed:
            print(json.dumps({"closed": True}), flush=True)
            ws = None
    if ws is not None:
        await ws.close()


async def probe_round(port, cafile, origin, failures):
    """One handshake and feature query on a new connection; its seconds, up to its failure for a round that failed
    (counted in failures[0])."""
    loop = asyncio.get_running_loop()
    start = loop.time()
    try:
        ws = await websockets.connect("wss://127.0.0.1:%d/" % port, ssl=context(cafile), origin=origin,
                                      open_timeout=REPLY_WAIT)
        await ws.send('{"commandId":38,"feature":1}')
        await asyncio.wait_for(ws.recv(), REPLY_WAIT)
    except (OSError, asyncio.TimeoutError, websockets.WebSocketException):
        failures[0] += 1
        return loop.time() - start
    took = loop.time() - start
    await ws.close()
    return took


def burden_text(kind, count):
    """The big text of burden: a forwarded command of about 2 * COUNT bytes holding COUNT zeros ("values") or a
    string ("plain"), or COUNT block comments of four bytes on its one line, before the end of a forwarded command
    ("comments") or after a whole feature query ("trailing-comments")."""
    if kind == "values":
        return '{"commandId":99,"blob":[' + ",".join(["0"] * count) + "]}"
    if kind == "plain":
        return '{"commandId":99,"blob":"' + "x" * (2 * count) + '"}'
    if kind == "comments":
        return '{"feature":1,"commandId":999,"a":1' + "/**/" * count + "}"
    return '{"commandId":38,"feature":5}' + "/**/" * count


async def burden(port, cafile, origin, kind, count):
    failures = [0]
    unloaded = max([await probe_round(port, cafile, origin, failures) for _ in range(3)])
    sender = await websockets.connect("wss://127.0.0.1:%d/" % port, ssl=context(cafile), origin=origin,
                                      open_timeout=REPLY_WAIT, max_size=None)
    handled = asyncio.Event()
    rounds = []

    async def probe():
        while not handled.is_set():
            rounds.append(await probe_round(port, cafile, origin, failures))

    probing = asyncio.create_task(probe())
    await sender.send(burden_text(kind, count))
    await sender.send('{"commandId":38,"feature":1,"seqNum":7}')
    before = []
    reply = await asyncio.wait_for(sender.recv(), REPLY_WAIT)
    while '"seqNum":7' not in reply:
        before.append(reply)
        reply = await asyncio.wait_for(sender.recv(), REPLY_WAIT)
    handled.set()
    await probing
    await sender.close()
    print(json.dumps({"unloaded": unloaded, "longest": max(rounds), "rounds": len(rounds), "reply": reply,
                      "before": before, "failures": failures[0]}),
          flush=True)


def main():
    mode, port, cafile = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    if mode == "burden":
        asyncio.run(burden(port, cafile, sys.argv[4], sys.argv[5], int(sys.argv[6])))
    elif mode == "exchange":
        asyncio.run(exchange(port, cafile, sys.argv[4]))
    elif mode == "origins":
        address = sys.argv[4] if len(sys.argv) > 4 else "127.0.0.1"
        for line in sys.stdin:
            print(asyncio.run(one_origin(port, cafile, json.loads(line), address)), flush=True)
    elif mode == "deaf":
        asyncio.run(deaf(port, cafile, sys.argv[4]))
    elif mode == "replies":
        asyncio.run(replies(port, cafile, sys.argv[4]))
    else:
        asyncio.run(drain(port, cafile, int(sys.argv[4]), sys.argv[5]))


main()
