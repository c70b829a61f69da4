"""vorten gateway for real, on loopback: the bundled simulator (and pymodbus's own ASCII slave)
on a pty behind it, and clients nobody here wrote in front: pymodbus's ModbusTcpClient, Debian's
mbpoll, a libmodbus client, and raw sockets where the exact bytes matter."""

import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "e2e"))

from harness import (E2ETestCase, spawn_vorten,  # noqa: E402  pylint: disable=wrong-import-position
                     start_pymodbus_slave, start_simulator, under_thread_sanitizer)

from pymodbus.client import ModbusTcpClient  # noqa: E402  pylint: disable=wrong-import-position

CLIENT = os.environ.get("GATEWAY_MODBUS_CLIENT", "")
SLOW = under_thread_sanitizer()


def holding(a):
    return (1234 + a) & 0xFFFF


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def mbap(tid, unit, pdu):
    return struct.pack(">HHHB", tid, 0, len(pdu) + 1, unit) + bytes(pdu)


def read_frame(sock):
    """One MBAP frame: (transaction, unit, pdu); None when the connection ends first."""
    try:
        return read_whole_frame(sock)
    except ConnectionResetError:
        return None


def read_whole_frame(sock):
    head = b""
    while len(head) < 7:
        chunk = sock.recv(7 - len(head))
        if not chunk:
            return None
        head += chunk
    tid, proto, length, unit = struct.unpack(">HHHB", head)
    assert proto == 0, head
    body = b""
    while len(body) < length - 1:
        chunk = sock.recv(length - 1 - len(body))
        if not chunk:
            return None
        body += chunk
    return tid, unit, body


def read_pdu(unit, address, count):
    return struct.pack(">BHH", 3, address, count)


class Gateway:
    """vorten gateway on a free port, owned by the test; its standard error is collected."""

    def __init__(self, line, *args, port=None, env=None):
        self.port = port or free_port()
        self.proc = spawn_vorten("gateway", "-d", line, "-l", f"127.0.0.1:{self.port}", *args,
                                 env=env)
        self.lines = []
        self.listening = threading.Event()
        self.reader = threading.Thread(target=self._collect, daemon=True)
        self.reader.start()
        if not self.listening.wait(20):
            raise AssertionError("the gateway did not listen: " + "".join(self.lines))

    def _collect(self):
        for line in self.proc.stderr:
            self.lines.append(line)
            if "listening on" in line:
                self.listening.set()

    def text(self):
        return "".join(self.lines)

    def wait_for(self, text, timeout=10):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if text in self.text():
                return True
            time.sleep(0.05)
        return False

    def connect(self, timeout=10):
        return socket.create_connection(("127.0.0.1", self.port), timeout=timeout)

    def client(self):
        c = ModbusTcpClient("127.0.0.1", port=self.port, timeout=10)
        assert c.connect()
        return c

    def fds(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def rss_kb(self):
        with open(f"/proc/{self.proc.pid}/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(5)
        self.proc.stdout.close()
        return self.proc.returncode


class GatewayCase(E2ETestCase):
    def gateway(self, *args, slave_args=(), line=None, env=None):
        if line is None:
            self.slave_log = os.path.join(self.workdir, "slave.log")
            line = self.simulator("--unit", "1-3", "--log", self.slave_log, *slave_args).link
        return self.own(Gateway(line, *args, env=env))

    def line_requests(self):
        with open(self.slave_log, encoding="ascii", errors="replace") as f:
            return [line.split()[2] for line in f if " in " in line]


class Functions(GatewayCase):
    def test_every_function_and_the_edge_sizes_through_pymodbus(self):
        gw = self.gateway()
        c = gw.client()
        self.assertEqual(c.read_holding_registers(0, 125, slave=1).registers,
                         [holding(a) for a in range(125)])
        self.assertEqual(c.read_coils(0, 2000, slave=2).bits[:2000],
                         [a % 2 == 0 for a in range(2000)])
        self.assertEqual(c.read_discrete_inputs(0, 2000, slave=3).bits[:7],
                         [a % 3 == 0 for a in range(7)])
        self.assertEqual(c.read_input_registers(0, 125, slave=1).registers, list(range(125)))
        values = [(0x1111 * i) & 0xFFFF for i in range(123)]
        self.assertFalse(c.write_registers(500, values, slave=2).isError())
        self.assertEqual(c.read_holding_registers(500, 123, slave=2).registers, values)
        coils = [(i * 7 // 3) % 2 == 1 for i in range(1968)]
        self.assertFalse(c.write_coils(3000, coils, slave=3).isError())
        self.assertEqual(c.read_coils(3000, 1968, slave=3).bits[:1968], coils)
        self.assertFalse(c.write_coil(5, True, slave=1).isError())
        self.assertFalse(c.write_register(5, 0xBEEF, slave=1).isError())
        self.assertEqual(c.read_holding_registers(5, 1, slave=1).registers, [0xBEEF])
        self.assertEqual(c.read_coils(5, 1, slave=1).bits[0], True)
        c.close()

    def test_exceptions_from_the_slave_and_from_the_gateway(self):
        gw = self.gateway("-t", "300", slave_args=("--range", "0-99"))
        c = gw.client()
        r = c.read_holding_registers(100, 1, slave=1)
        self.assertEqual((r.function_code, r.exception_code), (0x83, 2), "the slave's own")
        r = c.read_holding_registers(0, 1, slave=9)
        self.assertEqual((r.function_code, r.exception_code), (0x83, 0x0B), "a silent unit")
        sent = len(self.line_requests())
        with gw.connect() as s:
            cases = [  # (unit, pdu, answer): the gateway's own, nothing sent
                (1, read_pdu(1, 0, 126), bytes([0x83, 3])),
                (1, bytes([5, 0, 1, 0x12, 0x34]), bytes([0x85, 3])),
                (1, bytes([16, 0, 0, 0, 2, 3, 0, 0, 0]), bytes([0x90, 3])),
                (1, read_pdu(1, 0xFFFF, 2), bytes([0x83, 2])),
                (248, read_pdu(1, 0, 1), bytes([0x83, 0x0B])),
                (255, read_pdu(1, 0, 1), bytes([0x83, 0x0B])),
                (0, read_pdu(1, 0, 1), bytes([0x83, 0x0A])),
                (1, bytes([0x81]), bytes([0x81 | 0x80, 1])),
            ]
            for tid, (unit, pdu, answer) in enumerate(cases, 100):
                s.sendall(mbap(tid, unit, pdu))
                self.assertEqual(read_frame(s), (tid, unit, answer), (unit, pdu))
        self.assertEqual(len(self.line_requests()), sent, "nothing of those went to the line")
        # Its log line is read from the gateway's standard error as it comes.
        self.assertTrue(gw.wait_for("exception 0B (GATEWAY TARGET NO RESPONSE) after a time-out"),
                        gw.text())

    def test_a_broadcast_is_sent_and_not_answered(self):
        gw = self.gateway()
        with gw.connect() as s:
            s.sendall(mbap(1, 0, bytes([6, 0, 40, 0x12, 0x34])))
            s.sendall(mbap(2, 2, read_pdu(2, 40, 1)))
            self.assertEqual(read_frame(s), (2, 2, bytes([3, 2, 0x12, 0x34])),
                             "the next answer is the read's; the broadcast got none")
        self.assertIn(":0006002812", [r[:11] for r in self.line_requests()])

    def test_another_function_is_carried_through_as_it_is(self):
        gw = self.gateway()
        with gw.connect() as s:
            s.sendall(mbap(7, 1, bytes([8, 0, 0, 0xA5, 0x5A])))
            self.assertEqual(read_frame(s), (7, 1, bytes([0x88, 1])), "the slave's exception")
        self.assertIn(":01080000A55A", [r[:13] for r in self.line_requests()])

    def test_diagnostics_echoed_by_pymodbus_serial_slave(self):
        slave = self.own(start_pymodbus_slave(self.workdir))
        gw = self.gateway(line=slave.link)
        with gw.connect() as s:
            s.sendall(mbap(9, 1, bytes([8, 0, 0, 0xA5, 0x5A])))
            self.assertEqual(read_frame(s), (9, 1, bytes([8, 0, 0, 0xA5, 0x5A])))
            s.sendall(mbap(10, 1, read_pdu(1, 0, 3)))
            self.assertEqual(read_frame(s), (10, 1, bytes([3, 6, 4, 0xD2, 4, 0xD3, 4, 0xD4])))

    def test_read_only_refuses_everything_but_reads_and_sends_nothing(self):
        gw = self.gateway("--read-only")
        c = gw.client()
        self.assertEqual(c.read_holding_registers(0, 2, slave=1).registers, [1234, 1235])
        sent = len(self.line_requests())
        for r in (c.write_register(0, 1, slave=1), c.write_coil(0, True, slave=1),
                  c.write_registers(0, [1, 2], slave=1), c.write_coils(0, [True], slave=1)):
            self.assertEqual(r.exception_code, 1, r)
        with gw.connect() as s:
            s.sendall(mbap(3, 1, bytes([8, 0, 0, 0, 0])))
            self.assertEqual(read_frame(s), (3, 1, bytes([0x88, 1])))
        self.assertEqual(len(self.line_requests()), sent)
        self.assertEqual(c.read_holding_registers(0, 1, slave=1).registers, [1234])
        c.close()

    def test_allow_closes_others_at_once_and_logs_them(self):
        gw = self.gateway("--allow", "10.0.0.0/8,::1")
        with gw.connect() as s:
            s.sendall(mbap(1, 1, read_pdu(1, 0, 1)))
            self.assertIsNone(read_frame(s))
        self.assertTrue(gw.wait_for("refused: not in --allow"))
        second = self.own(start_simulator(self.workdir, name="com2")).link
        gw2 = self.own(Gateway(second, "--allow", "127.0.0.0/8"))
        with gw2.connect() as s:
            s.sendall(mbap(1, 1, read_pdu(1, 0, 1)))
            self.assertEqual(read_frame(s)[2][:2], bytes([3, 2]))

    def test_0a_while_the_line_cannot_be_opened(self):
        gw = self.gateway(line=os.path.join(self.workdir, "no-such-tty"))
        with gw.connect() as s:
            s.sendall(mbap(5, 1, read_pdu(1, 0, 1)))
            self.assertEqual(read_frame(s), (5, 1, bytes([0x83, 0x0A])))
        self.assertIn("line unavailable", gw.text())


class Clients(GatewayCase):
    def test_mbpoll_reads_and_writes(self):
        gw = self.gateway()
        common = ["mbpoll", "-m", "tcp", "-p", str(gw.port), "-a", "2", "-1", "-0"]
        done = subprocess.run(common + ["-t", "4", "-r", "10", "-c", "3", "127.0.0.1"],
                              capture_output=True, text=True, timeout=30, check=False)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        for a in range(10, 13):
            self.assertIn(f"[{a}]: \t{holding(a)}", done.stdout)
        done = subprocess.run(common + ["-t", "4", "-r", "20", "127.0.0.1", "4321", "99"],
                              capture_output=True, text=True, timeout=30, check=False)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        c = gw.client()
        self.assertEqual(c.read_holding_registers(20, 2, slave=2).registers, [4321, 99])
        c.close()

    @unittest.skipUnless(CLIENT, "libmodbus is not installed")
    def test_libmodbus_client_at_the_edge_sizes(self):
        gw = self.gateway("-t", "300")
        done = subprocess.run([CLIENT, "127.0.0.1", str(gw.port), "3", "77"], capture_output=True,
                              text=True, timeout=60, check=False)
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertIn("ok silent unit", done.stdout)


class Load(GatewayCase):
    def test_32_clients_of_500_requests_each_get_their_own_answers(self):
        # Under the address sanitizer freed memory waits in a quarantine that grows the resident
        # set on its own: none here (the option is nothing to another build).
        asan = os.environ.get("ASAN_OPTIONS", "")
        env = {"ASAN_OPTIONS": f"{asan}:quarantine_size_mb=0"}
        gw = self.gateway("--queue", "64", env=env)
        clients, requests = 32, (100 if SLOW else 500)
        # Known values: unit u, register a holds u * 1000 + a.
        c = gw.client()
        for unit in (1, 2, 3):
            for a in range(0, 96, 8):
                c.write_registers(a, [unit * 1000 + a + i for i in range(8)], slave=unit)
        c.close()
        warm = self.run_clients(gw, 4, 50)
        self.assertEqual(warm, [])
        rss, fds = gw.rss_kb(), gw.fds()
        errors = self.run_clients(gw, clients, requests)
        self.assertEqual(errors, [])
        end = time.monotonic() + 10
        while gw.fds() > fds and time.monotonic() < end:
            time.sleep(0.1)
        self.assertLessEqual(gw.fds(), fds, "every connection's descriptor closed")
        if not SLOW:  # the thread sanitizer's shadow memory grows by itself
            self.assertLess(gw.rss_kb(), rss + 4096, "memory stays flat")
        gw.proc.send_signal(signal.SIGUSR1)
        self.assertTrue(gw.wait_for("queue high-water"))
        high = int(gw.text().split("queue high-water ")[1].split()[0])
        self.assertLessEqual(high, 64)

    @staticmethod
    def run_clients(gw, clients, requests):
        errors = []

        def one(n):
            try:
                with gw.connect(timeout=60) as s:
                    for i in range(requests):
                        unit, a, k = 1 + (n + i) % 3, (n * 7 + i) % 90, 1 + i % 6
                        tid = (n * 1000 + i) & 0xFFFF
                        s.sendall(mbap(tid, unit, read_pdu(unit, a, k)))
                        got = read_frame(s)
                        want = bytes([3, 2 * k]) + b"".join(
                            struct.pack(">H", unit * 1000 + a + j) for j in range(k))
                        if got != (tid, unit, want):
                            errors.append((n, i, got))
                            return
            except OSError as e:
                errors.append((n, repr(e)))

        threads = [threading.Thread(target=one, args=(n,)) for n in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(600)
        return errors


class Faults(GatewayCase):
    def test_pipelined_requests_are_answered_in_order(self):
        gw = self.gateway()
        with gw.connect() as s:
            burst = b"".join(mbap(i, 1, read_pdu(1, i, 1) if i != 3 else read_pdu(1, 0, 126))
                             for i in range(8))
            s.sendall(burst)
            for i in range(8):
                tid, _, pdu = read_frame(s)
                self.assertEqual(tid, i)
                self.assertEqual(pdu, bytes([0x83, 3]) if i == 3
                                 else bytes([3, 2]) + struct.pack(">H", holding(i)))

    def test_a_malformed_or_stalled_client_harms_no_other(self):
        gw = self.gateway("--idle-timeout", "2")
        bad = gw.connect()
        bad.sendall(struct.pack(">HHHB", 1, 1, 6, 1))  # protocol id 1
        half = gw.connect()
        half.sendall(mbap(1, 1, read_pdu(1, 0, 1))[:4])  # half a header, then nothing
        c = gw.client()
        self.assertEqual(c.read_holding_registers(0, 1, slave=1).registers, [1234])
        self.assertIsNone(read_frame(bad))
        self.assertTrue(gw.wait_for("malformed MBAP: protocol id not 0"))
        self.assertTrue(gw.wait_for("idle for 2 s", 15))
        self.assertIsNone(read_frame(half))
        c.close()  # idle as long, and closed too
        c = gw.client()
        self.assertEqual(c.read_holding_registers(1, 1, slave=1).registers, [1235])
        c.close()
        bad.close()
        half.close()

    def test_a_client_gone_has_its_requests_dropped_unsent(self):
        gw = self.gateway(slave_args=("--delay", "100"))
        s = gw.connect()
        s.sendall(b"".join(mbap(i, 1, read_pdu(1, 10 + i, 1)) for i in range(20)))
        time.sleep(0.15)
        s.close()
        self.assertTrue(gw.wait_for("requests unanswered)"))
        time.sleep(0.5)
        sent = len(self.line_requests())
        self.assertLess(sent, 10, "most were never sent")
        c = gw.client()
        self.assertEqual(c.read_holding_registers(0, 1, slave=1).registers, [1234])
        c.close()

    def test_a_flooding_client_gets_busy_past_the_queue_and_others_are_served(self):
        gw = self.gateway("--queue", "4", slave_args=("--delay", "20"))
        flood = gw.connect(timeout=30)
        flood.sendall(b"".join(mbap(i, 1, read_pdu(1, i % 50, 1)) for i in range(30)))
        c = gw.client()
        self.assertEqual(c.read_holding_registers(0, 1, slave=2).registers, [1234])
        c.close()
        answers = [read_frame(flood) for _ in range(30)]
        self.assertEqual([a[0] for a in answers], list(range(30)), "in order, none lost")
        busy = [a for a in answers if a[2] == bytes([0x83, 6])]
        good = [a for a in answers if a[2][0] == 3]
        self.assertGreater(len(busy), 0)
        self.assertEqual(len(busy) + len(good), 30)
        flood.close()

    def test_a_late_reply_is_not_taken_for_the_next_request(self):
        gw = self.gateway("-t", "200", slave_args=("--late", "400", "--faults", "1"))
        c = gw.client()
        self.assertEqual(c.read_holding_registers(0, 1, slave=1).exception_code, 0x0B)
        time.sleep(0.5)
        self.assertEqual(c.read_holding_registers(7, 1, slave=1).registers, [holding(7)])
        c.close()

    def test_sigterm_finishes_the_transaction_and_answers_what_was_answered(self):
        gw = self.gateway(slave_args=("--delay", "50"))
        s = gw.connect()
        s.sendall(b"".join(mbap(i, 1, read_pdu(1, i, 1)) for i in range(40)))
        time.sleep(0.3)
        self.assertEqual(gw.stop(), 0)
        got = []
        while (frame := read_frame(s)) is not None:
            got.append(frame)
        s.close()
        self.assertGreater(len(got), 0)
        for i, (tid, _, pdu) in enumerate(got):
            self.assertEqual((tid, pdu), (i, bytes([3, 2]) + struct.pack(">H", holding(i))))
        self.assertLess(len(got), 40)
        self.assertIn("unit 1: ", gw.text())
        self.assertIn("closed: the gateway stops", gw.text())

    def test_a_stop_during_a_transaction_waits_for_it_and_answers_it(self):
        gw = self.gateway(slave_args=("--delay", "400"))
        with gw.connect() as s:
            s.sendall(mbap(7, 1, read_pdu(1, 5, 1)))
            end = time.monotonic() + 10
            while not self.line_requests() and time.monotonic() < end:
                time.sleep(0.01)
            self.assertEqual(len(self.line_requests()), 1, "on the line")
            gw.proc.send_signal(signal.SIGTERM)
            self.assertEqual(read_frame(s), (7, 1, bytes([3, 2]) + struct.pack(">H", holding(5))))
            self.assertIsNone(read_frame(s))
        self.assertEqual(gw.stop(), 0)
        self.assertIn("closed: the gateway stops", gw.text())

    def test_a_stop_sends_no_retry_after_the_attempt_on_the_line(self):
        gw = self.gateway("-t", "600", "--retries", "3")
        with gw.connect() as s:
            s.sendall(mbap(8, 9, read_pdu(1, 0, 1)))  # unit 9 is silent
            end = time.monotonic() + 10
            while not self.line_requests() and time.monotonic() < end:
                time.sleep(0.01)
            gw.proc.send_signal(signal.SIGTERM)
            self.assertEqual(read_frame(s), (8, 9, bytes([0x83, 0x0B])))
        self.assertEqual(gw.stop(), 0)
        self.assertEqual(len(self.line_requests()), 1, "one attempt, then the stop")


class Service(GatewayCase):
    def test_listens_on_several_addresses_ipv6_too(self):
        v6 = free_port()
        try:
            with socket.socket(socket.AF_INET6) as probe:
                probe.bind(("::1", 0))
        except OSError:
            self.skipTest("no IPv6 loopback")
        gw = self.gateway("-l", f"[::1]:{v6}")
        self.assertIn(f"[::1]:{v6}", gw.text())
        for family, address in ((socket.AF_INET6, ("::1", v6)),
                                (socket.AF_INET, ("127.0.0.1", gw.port))):
            with socket.socket(family) as s:
                s.settimeout(10)
                s.connect(address)
                s.sendall(mbap(4, 1, read_pdu(1, 2, 1)))
                self.assertEqual(read_frame(s),
                                 (4, 1, bytes([3, 2]) + struct.pack(">H", holding(2))))

    def test_ready_on_the_notify_socket_and_the_log_reopened_on_sighup(self):
        path = os.path.join(self.workdir, "notify")
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as notify:
            notify.bind(path)
            notify.settimeout(20)
            log = os.path.join(self.workdir, "line.log")
            gw = self.gateway("--log", log, env={"NOTIFY_SOCKET": path})
            self.assertEqual(notify.recv(64), b"READY=1")
            self.assertRegex(gw.text(), r"listening on 127\.0\.0\.1:\d+; line .* 9600 7N2; "
                             r"time-out 1000 ms; retries 0; queue 64; max connections 32")
            c = gw.client()
            c.read_holding_registers(0, 1, slave=1)
            os.rename(log, log + ".1")
            gw.proc.send_signal(signal.SIGHUP)
            self.assertTrue(gw.wait_for("log reopened"))
            c.read_holding_registers(9, 1, slave=1)
            c.close()
            self.assertEqual(gw.stop(), 0)
            self.assertEqual(notify.recv(64), b"STOPPING=1")
        with open(log + ".1", encoding="ascii") as f:
            self.assertIn(":010300000001FB", f.read())
        with open(log, encoding="ascii") as f:
            self.assertIn(":010300090001F2", f.read())


if __name__ == "__main__":
    unittest.main()
