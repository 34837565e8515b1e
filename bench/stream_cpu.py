#!/usr/bin/env python3
"""A terminal program receiving a steady stream on a pty, one byte per write at RATE bytes a
second for SECONDS, its standard input a terminal of its own and its output thrown away.
Prints the per cent of one core it used (user + system, from the kernel's accounting of the
finished child). With --screen-tty its standard output is that terminal too (drained as it
comes), as in a session at a terminal. Usage: stream_cpu.py RATE SECONDS [--screen-tty]
COMMAND... ({line}: the pty's path)."""
import os
import subprocess
import sys
import time
import tty

SETTLE_S = 0.5  # the program's start and the line's opening


def drain(fd):
    try:
        os.read(fd, 65536)
    except BlockingIOError:
        pass


def main():
    rate, seconds = float(sys.argv[1]), float(sys.argv[2])
    screen_tty = sys.argv[3] == "--screen-tty"
    master, slave = os.openpty()
    tty.setraw(slave)
    command = [arg.replace("{line}", os.ttyname(slave)) for arg in sys.argv[3 + screen_tty:]]
    keys_master, keys = os.openpty()
    os.set_blocking(master, False)
    os.set_blocking(keys_master, False)
    proc = subprocess.Popen(command, stdin=keys, stdout=keys if screen_tty else subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    time.sleep(SETTLE_S)
    start = time.monotonic()
    sent = 0
    while time.monotonic() - start < seconds:
        due = start + sent / rate
        ahead = due - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)
        os.write(master, b"x")
        sent += 1
        drain(master)
        drain(keys_master)
    proc.terminate()
    _, _, usage = os.wait4(proc.pid, 0)
    print(f"{100.0 * (usage.ru_utime + usage.ru_stime) / (seconds + SETTLE_S):.2f}")


if __name__ == "__main__":
    main()
