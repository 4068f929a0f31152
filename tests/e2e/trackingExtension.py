#!/usr/bin/python3
"""The browser extension's end of mediaHub's secure WebSocket, for the tracking tests.

trackingExtension.py PORT CAFILE ORIGIN TEXT
  Connects to wss://127.0.0.1:PORT/ with ORIGIN, sends TEXT as one text
  message, prints "sent", then prints "text " and every text it receives, one
  a line, until mediaHub closes the socket ("closed" is printed) or two
  minutes have passed. The connection stays open meanwhile, so that the
  area it asked for stays tracked.
"""
import asyncio
import ssl
import sys

import websockets


async def run(port, cafile, origin, text):
    ctx = ssl.create_default_context(cafile=cafile)
    ctx.check_hostname = False
    async with websockets.connect("wss://127.0.0.1:%d/" % port, ssl=ctx, origin=origin,
                                  open_timeout=10, max_queue=None) as ws:
        await ws.send(text)
        print("sent", flush=True)
        try:
            while True:
                message = await asyncio.wait_for(ws.recv(), 120)
                if isinstance(message, str):
                    print("text " + message.rstrip("\n"), flush=True)
        except asyncio.TimeoutError:
            pass
        except websockets.ConnectionClosed:
            print("closed", flush=True)


asyncio.run(run(int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]))
