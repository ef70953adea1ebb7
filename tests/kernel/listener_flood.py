"""Opens many connections at once to a line-echo listener on 127.0.0.1 and reports how each
ended: served (its line came back), refused (closed or reset by the server without a reply) or
hung (nothing within the time-out). Used by VListenerTest; prints one JSON object."""

import asyncio
import json
import sys


async def one(port, number, timeout):
    try:
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection("127.0.0.1", port), timeout)
    except (ConnectionError, OSError):
        return "refused"
    except asyncio.TimeoutError:
        return "hung"
    try:
        line = f"hello {number}\r\n".encode()
        writer.write(line)
        await writer.drain()
        answer = await asyncio.wait_for(reader.readline(), timeout)
        if answer == line:
            writer.write(b"QUIT\r\n")
            await writer.drain()
            await asyncio.wait_for(reader.readline(), timeout)
            return "served"
        return "refused" if answer == b"" else "garbled"
    except (ConnectionError, OSError):
        return "refused"
    except asyncio.TimeoutError:
        return "hung"
    finally:
        writer.close()


async def main(port, count, timeout):
    results = await asyncio.gather(*(one(port, n, timeout) for n in range(count)))
    summary = {kind: results.count(kind) for kind in ("served", "refused", "hung", "garbled")}
    print(json.dumps(summary))


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])))
