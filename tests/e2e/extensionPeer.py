#!/usr/bin/python3
"""The browser extension's end of mediaHub's secure WebSocket, for the channel tests.

extensionPeer.py PORT CAFILE ORIGIN CLOSE_AFTER_SECONDS [TEXT...]
  Connects to wss://127.0.0.1:PORT/ with ORIGIN, sends one binary message
  (b"hello") and then each TEXT as a text message, in order, then prints "text " and every text it receives, one a line,
  until mediaHub closes the socket ("closed" is printed) or, when
  CLOSE_AFTER_SECONDS is above 0, until that time has passed and it closes
  the socket itself ("closing" is printed).
"""
import asyncio
import ssl
import sys

import websockets


async def run(port, cafile, origin, close_after, texts):
    ctx = ssl.create_default_context(cafile=cafile)
    ctx.check_hostname = False
    async with websockets.connect("wss://127.0.0.1:%d/" % port, ssl=ctx, origin=origin,
                                  open_timeout=10, max_queue=None) as ws:
        await ws.send(b"hello")
        for text in texts:
            await ws.send(text)
        print("open", flush=True)
        loop = asyncio.get_running_loop()
        end = loop.time() + (close_after if close_after > 0 else 120)
        while True:
            left = end - loop.time()
            if left <= 0:
                print("closing", flush=True)
                return
            try:
                text = await asyncio.wait_for(ws.recv(), left)
            except asyncio.TimeoutError:
                continue
            except websockets.ConnectionClosed:
                print("closed", flush=True)
                return
            if isinstance(text, str):
                print("text " + text.rstrip("\n"), flush=True)


asyncio.run(run(int(sys.argv[1]), sys.argv[2], sys.argv[3], float(sys.argv[4]), sys.argv[5:]))
