"""A browser-style WebSocket client for the match server's tests: it joins, prints the opening
message ids and its peer id, sends the game's version, and waits for one relayed console line."""
import asyncio
import struct
import sys

import websockets


def frame(packet: bytes) -> bytes:
    return struct.pack(">H", len(packet)) + packet


async def main(url: str) -> None:
    async with websockets.connect(url) as ws:
        opening = [await asyncio.wait_for(ws.recv(), 10) for _ in range(4)]
        for message in opening:
            assert struct.unpack(">H", message[:2])[0] == len(message) - 2
        print("opening", " ".join(str(m[2]) for m in opening), flush=True)
        print("peer", struct.unpack(">H", opening[0][3:5])[0], flush=True)
        await ws.send(frame(bytes([5]) + struct.pack(">HHH", 2026, 0, 106)))
        while True:
            message = await asyncio.wait_for(ws.recv(), 10)
            if message[2] == 16:
                print("relay", message[7:].decode(), flush=True)
                return


asyncio.run(main(sys.argv[1]))
