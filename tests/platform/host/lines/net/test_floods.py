"""VORTEN's COM1 on a hostile rfc2217:// server: one that sends Telnet commands without end (NOPs,
a negotiation storm, modem-state notifications), one that answers every negotiation with its
opposite, one that refuses DTR and RTS in turn for ever, one that streams data. Whether at the main menu or at a prompt,
the program's CPU stays low and the console gets a handful of notices.

Run with --measure to print the CPU each flood costs (over 5 s) instead of testing it."""

import os
import socket
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "e2e"))

from harness import E2ETestCase  # noqa: E402  pylint: disable=wrong-import-position

IAC, SB, SE, NOP, WILL, WONT, DO, DONT = 255, 250, 240, 241, 251, 252, 253, 254
COM_PORT = 44
TICKS = os.sysconf("SC_CLK_TCK")


def com_reply(command, value):
    return bytes([IAC, SB, COM_PORT, command + 100, value, IAC, SE])


# What ser2net opens with: it takes the COM port option at once.
GREETING = bytes([IAC, WILL, 3, IAC, DO, 3, IAC, DO, 0, IAC, WILL, 0, IAC, DO, COM_PORT])


def nops(conn):
    block = bytes([IAC, NOP]) * 4096
    while True:
        conn.sendall(block)


def negotiation_storm(conn):
    block = bytes([IAC, WILL, 0, IAC, WONT, 0, IAC, DO, 3, IAC, DONT, 3]) * 512
    while True:
        conn.sendall(block)


def modem_states(conn):
    block = (com_reply(7, 0x31) + com_reply(7, 0x21)) * 512
    while True:
        conn.sendall(block)


def control_refusals(conn):
    block = (com_reply(5, 9) + com_reply(5, 12)) * 512  # DTR off, RTS off: the opposite of asked
    while True:
        conn.sendall(block)


def data(conn):
    block = b"0123456789ABCDEF" * 4096
    while True:
        conn.sendall(block)


OPPOSITE = {WILL: DONT, WONT: DO, DO: WONT, DONT: WILL}
AGAIN = {WILL: DO, DO: WILL}


def flip_every_answer(conn):
    """Answers each negotiation it hears with its opposite and asks again: two ends that would
    answer each other for ever."""
    pending = b""
    while True:
        got = conn.recv(4096)
        if not got:
            return
        pending += got
        out = bytearray()
        i = 0
        while i + 2 < len(pending):
            if pending[i] == IAC and pending[i + 1] in OPPOSITE:
                verb, option = pending[i + 1], pending[i + 2]
                out += bytes([IAC, OPPOSITE[verb], option])
                if verb in AGAIN:
                    out += bytes([IAC, AGAIN[verb], option])
                i += 3
            else:
                i += 1
        pending = pending[i:]
        conn.sendall(bytes(out))


class FloodServer:
    """An rfc2217:// server on 127.0.0.1 that greets as ser2net does and then runs `flood` on each
    connection; owned and stopped by the test."""

    def __init__(self, flood):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.flood = flood
        self.conns = []
        threading.Thread(target=self.serve, daemon=True).start()

    def url(self):
        return f"rfc2217://127.0.0.1:{self.port}"

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.conns.append(conn)
            threading.Thread(target=self.run, args=(conn,), daemon=True).start()

    def run(self, conn):
        try:
            conn.sendall(GREETING)
            self.flood(conn)
        except OSError:
            pass

    def stop(self):
        self.listener.close()
        for conn in self.conns:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def watch(v, seconds):
    """The CPU share of VORTEN over `seconds` (1.0 a whole core) and what it wrote meanwhile; the
    console is read all along, so that a stream of notices cannot block the program."""
    before, start = cpu_ticks(v.pid), time.monotonic()
    out = []
    while time.monotonic() - start < seconds:
        out.append(v.rest(timeout=0.1))
    share = (cpu_ticks(v.pid) - before) / TICKS / (time.monotonic() - start)
    return share, "".join(out)


FLOODS = [
    ("NOPs", nops),
    ("negotiation storm", negotiation_storm),
    ("modem states", modem_states),
    ("every answer flipped", flip_every_answer),
    ("DTR and RTS refused", control_refusals),
    ("data without end", data),
]


class Floods(E2ETestCase):
    SECONDS = 2.0

    def flood_session(self, flood):
        """VORTEN connected to a flooding server: (at a prompt, at the main menu), each as the CPU
        share and the console's output over SECONDS."""
        server = self.own(FloodServer(flood))
        v = self.vorten(server.url())
        v.key("5")
        v.expect("Register Number = ")
        prompt = watch(v, self.SECONDS)
        v.answer("")
        v.menu()
        menu = watch(v, self.SECONDS)
        return prompt, menu

    def test_floods_cost_little_cpu_and_few_notices(self):
        for name, flood in FLOODS:
            with self.subTest(name):
                (prompt_cpu, prompt_out), (menu_cpu, menu_out) = self.flood_session(flood)
                # A whole core before; a few per cent now. Loose: CI machines are busy.
                self.assertLess(prompt_cpu, 0.15, "at a prompt")
                self.assertLess(menu_cpu, 0.15, "at the main menu")
                notices = (prompt_out + menu_out).count("VORTEN: COM1: ")
                self.assertLessEqual(notices, 4, prompt_out + menu_out)
                self.release_all()


def measure():
    case = Floods()
    case.SECONDS = 5.0
    print(f"{'flood':24} {'at a prompt':>12} {'main menu':>10} {'notices':>8}")
    for name, flood in FLOODS:
        case.setUp()
        try:
            (prompt_cpu, prompt_out), (menu_cpu, menu_out) = case.flood_session(flood)
            notices = (prompt_out + menu_out).count("VORTEN: COM1: ")
            print(f"{name:24} {prompt_cpu:11.0%} {menu_cpu:10.0%} {notices:8}")
        except Exception as e:  # pylint: disable=broad-except
            print(f"{name:24} failed: {e!r}")
        finally:
            case.tearDown()


if __name__ == "__main__":
    if "--measure" in sys.argv:
        measure()
    else:
        unittest.main(verbosity=2)
