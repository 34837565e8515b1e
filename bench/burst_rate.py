#!/usr/bin/env python3
"""A terminal program showing a burst from a pty: the far end writes SIZE printable bytes at
once, and the rate is the bytes on the program's standard output (a file) over the time from
the write to the last of them. Prints MB/s. Usage: burst_rate.py SIZE COMMAND... ({line}:
the pty's path)."""
import os
import subprocess
import sys
import tempfile
import threading
import time
import tty

QUIET_BOUND_S = 1.0  # nothing more shown for this long: the burst is over


def main():
    size = int(sys.argv[1])
    master, slave = os.openpty()
    tty.setraw(slave)
    command = [arg.replace("{line}", os.ttyname(slave)) for arg in sys.argv[2:]]
    keys_master, keys = os.openpty()
    payload = bytes(0x21 + (i * 7) % 94 for i in range(size))  # printable, no '@'
    with tempfile.TemporaryDirectory(prefix="burst-rate-") as work:
        out_path = os.path.join(work, "out")
        with open(out_path, "wb") as out:
            proc = subprocess.Popen(command, stdin=keys, stdout=out, stderr=subprocess.DEVNULL,
                                    start_new_session=True)
            time.sleep(1.0)
            banner = os.path.getsize(out_path)
            start = time.monotonic()
            writer = threading.Thread(target=lambda: os.write(master, payload))
            writer.start()
            seen, last_change = banner, start
            while seen - banner < size and time.monotonic() - last_change < QUIET_BOUND_S:
                now_seen = os.path.getsize(out_path)
                if now_seen != seen:
                    seen, last_change = now_seen, time.monotonic()
                time.sleep(0.001)
            proc.terminate()
            proc.wait(timeout=20)
            writer.join(timeout=5)
    shown = min(seen - banner, size)
    print(f"{shown / max(last_change - start, 1e-9) / 1e6:.3f}")


if __name__ == "__main__":
    main()
