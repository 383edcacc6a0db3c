"""A WebSocket signalling endpoint for the tests, on 127.0.0.1 (Debian's python3-websockets).

Usage: ws_server.py MODE [PAYLOAD_FILE] [CERT KEY]
Prints "PORT <n>" once listening, then for each connection "AUTH <header or ->" and
"PATH <path>", and in mode "receive" "RECV <text>" and "CLOSE <code>" once the client closed.
Modes: text (sends the payload as one text frame), fragments (the payload in three frames),
binary, ping, close, silent, receive, session (the first connection as text, later ones as
receive), receive-drop (prints the message, then drops TCP without a close frame) and
receive-hold (prints the message, then reads nothing more, so the client's close is never
answered).
"""
import asyncio
import ssl
import sys

import websockets


async def main():
    mode = sys.argv[1]
    payload = open(sys.argv[2]).read() if len(sys.argv) > 2 and sys.argv[2] != "-" else ""
    context = None
    if len(sys.argv) > 4:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[3], sys.argv[4])

    connections = [0]

    async def handler(ws, path=None):
        connections[0] += 1
        mode = sys.argv[1]
        if mode == "session":
            mode = "text" if connections[0] == 1 else "receive"
        print("AUTH", ws.request_headers.get("Authorization", "-"), flush=True)
        print("PATH", ws.path, flush=True)
        if mode == "text":
            await ws.send(payload)
        elif mode == "fragments":
            third = max(1, len(payload) // 3)
            await ws.send([payload[:third], payload[third:2 * third], payload[2 * third:]])
        elif mode == "binary":
            await ws.send(payload.encode())
        elif mode == "ping":
            await ws.ping()
        elif mode == "close":
            await ws.close()
        elif mode in ("receive-drop", "receive-hold"):
            text = await ws.recv()
            print("RECV", text, flush=True)
            if mode == "receive-drop":
                ws.transport.abort()
                return
            ws.transport.pause_reading()
            await asyncio.sleep(60)
            return
        elif mode == "receive":
            text = await ws.recv()
            print("RECV", text, flush=True)
            try:
                await ws.recv()
            except websockets.ConnectionClosed:
                pass
            print("CLOSE", ws.close_code, flush=True)
            return
        await asyncio.sleep(30)

    async with websockets.serve(handler, "127.0.0.1", 0, ssl=context, max_size=None) as server:
        print("PORT", server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


asyncio.run(main())
