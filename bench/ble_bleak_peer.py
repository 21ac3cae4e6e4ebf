"""The peer on the BLE path: python3-bleak's BleakScanner counting its advertisement callbacks.
Usage: ble_bleak_peer.py COUNT-FILE. Prints "ready" once scanning; rewrites COUNT-FILE with the
count every 50 ms."""

import asyncio
import signal
import sys

from bleak import BleakScanner


async def main(path):
    count = 0

    def seen(device, advertisement):
        nonlocal count
        count += 1

    scanner = BleakScanner(detection_callback=seen)
    await scanner.start()
    print("ready", flush=True)
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    while not stop.is_set():
        with open(path, "w") as f:
            f.write(str(count))
        try:
            await asyncio.wait_for(stop.wait(), 0.05)
        except asyncio.TimeoutError:
            pass
    with open(path, "w") as f:
        f.write(str(count))


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
