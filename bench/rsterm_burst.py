#!/usr/bin/env python3
"""A burst into rsterm (no -X) on a pty: the far end writes it at once, as fast as the pty
takes it, and we count what rsterm received (its --log) and showed (its standard output, a
file), and how fast. Usage: bench/rsterm_burst.py [RSTERM] (default: an optimised build of its
own in build-release)."""
import os
import subprocess
import sys
import tempfile
import threading
import time
import tty

SIZES = (20000, 1 << 20)
QUIET_BOUND_S = 1.0  # nothing more shown for this long: the burst is over


def rsterm_path():
    if len(sys.argv) > 1:
        return sys.argv[1]
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = os.path.join(root, "build-release")
    subprocess.run(["cmake", "-S", root, "-B", build, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DRS_BENCH=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", "rsterm"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build, "tools", "rsterm")


def burst(rsterm, size, work):
    master, slave = os.openpty()
    tty.setraw(slave)
    payload = bytes(0x21 + (i * 7) % 94 for i in range(size))  # printable, no '@'
    log = os.path.join(work, "log")
    out_path = os.path.join(work, "out")
    with open(out_path, "wb") as out:
        proc = subprocess.Popen([rsterm, "-M1", "-B19200", "--log", log, "--line",
                                 os.ttyname(slave)],
                                stdin=subprocess.PIPE, stdout=out, stderr=subprocess.PIPE)
        # The line is open once the log exists.
        for _ in range(500):
            if os.path.exists(log):
                break
            time.sleep(0.01)
        time.sleep(0.2)
        start = time.monotonic()
        writer = threading.Thread(target=lambda: os.write(master, payload) and None)
        writer.start()
        # Progress is watched on the screen (the log is written in blocks).
        banner = os.path.getsize(out_path)
        seen = banner
        last_change = start
        while True:
            now_seen = os.path.getsize(out_path)
            now = time.monotonic()
            if now_seen != seen:
                seen, last_change = now_seen, now
            if seen - banner >= size or now - last_change > QUIET_BOUND_S:
                break
            time.sleep(0.001)
        end = last_change
        proc.stdin.close()
        proc.wait(timeout=20)
        writer.join(timeout=5)
    os.close(master)
    os.close(slave)
    got = os.path.getsize(log)
    # Shown: the payload's bytes in order in the output, from where it starts (line ends
    # that the screen adds between them are passed over).
    with open(out_path, "rb") as f:
        text = f.read()
    shown = 0
    begin = text.find(payload[:64])
    if begin >= 0:
        for b in text[begin:]:
            if shown < size and b == payload[shown]:
                shown += 1
    rate = shown / max(end - start, 1e-9) / 1e6
    print(f"rsterm burst {size:>8} bytes: received {got:>8}, lost {size - got:>6}, "
          f"shown {shown:>8}, {rate:.2f} MB/s")


def main():
    rsterm = rsterm_path()
    with tempfile.TemporaryDirectory(prefix="rsterm-burst-") as work:
        for size in SIZES:
            burst(rsterm, size, work)
            os.remove(os.path.join(work, "log"))


if __name__ == "__main__":
    main()
