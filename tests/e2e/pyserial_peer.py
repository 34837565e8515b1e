#!/usr/bin/python3
"""pySerial's RFC 2217 halves as the far end of this project's programs.

serve: an RFC 2217 server (serial.rfc2217.PortManager) over a stub port that plays the unit
       (echo, data, status, prompt) and records the settings it is given.
client PORT: pySerial's rfc2217:// client talking to `unitsim listen:PORT --rfc2217`.
relay DEVICE: an RFC 2217 server in front of a real serial device (a pty), as a network serial
       server stands in front of its port: one connection, bytes both ways.
"""
import argparse
import socket
import sys
import threading
import time

import serial
import serial.rfc2217 as rfc2217

RESULTS = ["120 340 87", "95 210 64", "300 45 92"]


class StubUnit:
    """A serial port for PortManager: what is written is answered as the unit answers."""

    def __init__(self, lines):
        self.baudrate = 9600
        self.bytesize = 8
        self.parity = serial.PARITY_NONE
        self.stopbits = serial.STOPBITS_ONE
        self.xonxoff = True   # on until the client turns it off
        self.rtscts = False
        self.break_condition = False
        self.cts, self.dsr, self.cd, self.ri = (
            name in lines for name in ("CTS", "DSR", "CD", "RI"))
        self.dtr_seen = []
        self.rts_seen = []
        self.received = bytearray()
        self._command = bytearray()
        self._next = 0

    @property
    def dtr(self):
        return self.dtr_seen[-1] if self.dtr_seen else False

    @dtr.setter
    def dtr(self, on):
        self.dtr_seen.append(on)

    @property
    def rts(self):
        return self.rts_seen[-1] if self.rts_seen else False

    @rts.setter
    def rts(self, on):
        self.rts_seen.append(on)

    def reset_input_buffer(self):
        pass

    def reset_output_buffer(self):
        pass

    def take(self, data):
        """The unit's answer to `data`: the echo of each byte, a reply after each LF."""
        self.received += data
        out = bytearray()
        for byte in data:
            out.append(byte)
            if byte != 0x0A:
                self._command.append(byte)
                continue
            command = bytes(self._command).rstrip(b"\r")
            self._command.clear()
            out += self._reply(command)
        return bytes(out)

    def _reply(self, command):
        if command == b"GS 0":
            self._next = 1
            return RESULTS[0].encode() + b"!>"
        if command == b"N":
            if self._next < len(RESULTS):
                self._next += 1
                return RESULTS[self._next - 1].encode() + b"!>"
            return b"%>"
        if command in (b"E", b"C"):
            return b"!>"
        return b"?>"

    def record(self):
        return ("baudrate={} bytesize={} parity={} stopbits={} xonxoff={} rtscts={} "
                "dtr={} rts={} break={}\n").format(
                    self.baudrate, self.bytesize, self.parity, self.stopbits,
                    int(self.xonxoff), int(self.rtscts),
                    "".join(str(int(v)) for v in self.dtr_seen),
                    "".join(str(int(v)) for v in self.rts_seen), int(self.break_condition))


class Connection:
    def __init__(self, sock):
        self.sock = sock
        self.lock = threading.Lock()

    def write(self, data):
        with self.lock:
            self.sock.sendall(data)


class DeafToSetControl(rfc2217.PortManager):
    """A server in front of a device without modem control: SET-CONTROL goes unanswered."""

    def _telnet_process_subnegotiation(self, suboption):
        if suboption[1:2] == rfc2217.SET_CONTROL:
            return
        super()._telnet_process_subnegotiation(suboption)


def receive(sock):
    """What the client sent next; empty once it closed or the connection failed."""
    try:
        return sock.recv(4096)
    except OSError:
        return b""


def serve_one(sock, manager_class, args):
    unit = StubUnit(args.lines.split(","))
    connection = Connection(sock)
    manager = manager_class(unit, connection)
    while data := receive(sock):
        answer = unit.take(b"".join(manager.filter(data)))
        if args.hang_up_after and args.hang_up_after.encode() + b"\r\n" in unit.received:
            break
        if answer:
            connection.write(b"".join(manager.escape(answer)))
        manager.check_modem_lines()
    sock.close()
    if args.record:
        with open(args.record, "a") as record:
            record.write(unit.record())


def serve(args):
    manager_class = DeafToSetControl if args.ignore_set_control else rfc2217.PortManager
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    print("pyserial: listening on {}".format(listener.getsockname()[1]), file=sys.stderr,
          flush=True)
    while True:
        sock, _ = listener.accept()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        serve_one(sock, manager_class, args)


class PtyPort(serial.Serial):
    """A pty as the server's port: it has no modem lines, so they read on and are not set."""

    cts = dsr = cd = property(lambda self: True)
    ri = property(lambda self: False)

    def _update_dtr_state(self):
        pass

    def _update_rts_state(self):
        pass


def relay(args):
    device = PtyPort(args.device, timeout=0.05)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print("pyserial: listening on {}".format(listener.getsockname()[1]), file=sys.stderr,
          flush=True)
    sock, _ = listener.accept()
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    connection = Connection(sock)
    manager = rfc2217.PortManager(device, connection)
    done = threading.Event()

    def device_to_network():
        while not done.is_set():
            data = device.read(4096)
            if data:
                connection.write(b"".join(manager.escape(data)))
            manager.check_modem_lines()

    reader = threading.Thread(target=device_to_network, daemon=True)
    reader.start()
    while data := receive(sock):
        device.write(b"".join(manager.filter(data)))
    done.set()
    reader.join()
    sock.close()


def expect(port, wanted, what):
    got = b""
    deadline = time.monotonic() + 5
    while len(got) < len(wanted) and time.monotonic() < deadline:
        got += port.read(len(wanted) - len(got))
    if got != wanted:
        sys.exit("{}: expected {!r}, got {!r}".format(what, wanted, got))


def client(args):
    url = "rfc2217://127.0.0.1:{}".format(args.port)
    # A client that connects and leaves at once must not cost the next one its service.
    socket.create_connection(("127.0.0.1", args.port)).close()
    port = serial.serial_for_url(url, baudrate=9600, timeout=1)
    if not (port.cts and port.dsr and port.cd and not port.ri):
        sys.exit("modem lines: CTS {} DSR {} CD {} RI {}".format(port.cts, port.dsr, port.cd,
                                                                   port.ri))
    port.write(b"GS 0\r\n")
    expect(port, b"GS 0\r\n120 340 87!>", "GS 0")
    # Settings mid-session: pySerial raises when the server does not acknowledge them.
    port.baudrate = 2400
    port.bytesize = serial.SEVENBITS
    port.parity = serial.PARITY_EVEN
    port.stopbits = serial.STOPBITS_TWO
    port.dtr = False
    port.rts = False
    port.send_break(0.05)
    data = bytes([0xFF, 0x41, 0xFF, 0xFF])
    port.write(data + b"\n")
    expect(port, data + b"\n?>", "IAC bytes")
    port.write(b"N\r\n")
    expect(port, b"N\r\n95 210 64!>", "N")
    port.close()
    print("pyserial: client done")


def main():
    parser = argparse.ArgumentParser()
    modes = parser.add_subparsers(dest="mode", required=True)
    serve_parser = modes.add_parser("serve")
    serve_parser.add_argument("--ignore-set-control", action="store_true")
    serve_parser.add_argument("--record", help="file to append each connection's settings to")
    serve_parser.add_argument("--lines", default="CTS,DSR,CD", help="modem lines on")
    serve_parser.add_argument("--hang-up-after", help="close the connection on this command")
    client_parser = modes.add_parser("client")
    client_parser.add_argument("port", type=int)
    relay_parser = modes.add_parser("relay")
    relay_parser.add_argument("device")
    args = parser.parse_args()
    {"serve": serve, "client": client, "relay": relay}[args.mode](args)


if __name__ == "__main__":
    main()
