#!/usr/bin/python3
"""A slow link in user space, for units whose kernel has no delaying queue:
relays each connection to LISTEN_PORT on to TARGET_ADDRESS:TARGET_PORT,
holding every chunk DELAY_MS in each direction (a round trip of twice
that), in order. Usage: slow_link.py LISTEN_PORT TARGET_ADDRESS TARGET_PORT DELAY_MS
Prints "listening" once it takes connections."""
import asyncio
import sys


async def pump(reader, writer, delay):
    queue = asyncio.Queue()
    loop = asyncio.get_running_loop()

    async def send():
        while True:
            due, data = await queue.get()
            await asyncio.sleep(max(0.0, due - loop.time()))
            if not data:
                break
            writer.write(data)
            await writer.drain()
        writer.close()

    sender = asyncio.create_task(send())
    while True:
        try:
            data = await reader.read(65536)
        except OSError:
            data = b""
        queue.put_nowait((loop.time() + delay, data))
        if not data:
            break
    await sender


async def main():
    port, address, target, delay = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]) / 1000

    async def relay(client_reader, client_writer):
        server_reader, server_writer = await asyncio.open_connection(address, target)
        await asyncio.gather(pump(client_reader, server_writer, delay), pump(server_reader, client_writer, delay),
                             return_exceptions=True)

    server = await asyncio.start_server(relay, "127.0.0.1", port)
    print("listening", flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
