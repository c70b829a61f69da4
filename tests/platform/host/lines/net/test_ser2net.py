"""VORTEN's COM1 on a serial device server, for real: ser2net on 127.0.0.1 with a pty behind it on
which the slave simulator serves, once as a raw TCP accepter and once as a telnet(rfc2217) one;
and servers that are not there (refused, no such name, accepted and silent).

Skipped (exit 77) when ser2net is missing, unless VORTEN_CI is set."""

import os
import shutil
import socket
import subprocess
import sys
import termios
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "e2e"))

from harness import E2ETestCase, end_process, read_log, traffic  # noqa: E402  pylint: disable=wrong-import-position

SER2NET = shutil.which("ser2net", path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")



def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """Whether something listens on 127.0.0.1:port (read from /proc, so nothing connects)."""
    want = f"0100007F:{port:04X}"
    with open("/proc/net/tcp", encoding="ascii") as f:
        return any(line.split()[1] == want and line.split()[3] == "0A" for line in f.readlines()[1:])


def pty_settings(path):
    """The pty's termios as ser2net left it, read on a descriptor of our own."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return termios.tcgetattr(fd)
    finally:
        os.close(fd)


def pty_speed(path):
    return pty_settings(path)[4]


def pty_cflag(path):
    return pty_settings(path)[2]


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


class Ser2net:
    """ser2net with two accepters on one pty; owned and stopped by the test. `options`: more
    lines for the connections' options (YAML, "name: value")."""

    def __init__(self, workdir, device, options=()):
        self.raw_port, self.telnet_port = free_port(), free_port()
        config = os.path.join(workdir, "ser2net.yaml")
        with open(config, "w", encoding="ascii") as f:
            for name, accepter in (("raw", f"tcp,127.0.0.1,{self.raw_port}"),
                                   ("rfc2217", f"telnet(rfc2217),tcp,127.0.0.1,{self.telnet_port}")):
                f.write(f"connection: &{name}\n"
                        f"  accepter: {accepter}\n"
                        f"  connector: serialdev,{device},9600n81,local\n"
                        f"  options:\n"
                        f"    kickolduser: true\n"
                        + "".join(f"    {option}\n" for option in options))
        self.log = open(os.path.join(workdir, "ser2net.log"), "wb")  # pylint: disable=consider-using-with
        self.proc = subprocess.Popen([SER2NET, "-n", "-d", "-c", config],  # pylint: disable=consider-using-with
                                     stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 5
        while not (listening(self.raw_port) and listening(self.telnet_port)):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("ser2net did not start")
            time.sleep(0.02)

    def url(self, scheme):
        port = self.raw_port if scheme == "tcp" else self.telnet_port
        return f"{scheme}://127.0.0.1:{port}"

    def stop(self):
        end_process(self.proc)
        self.log.close()


class Ser2netSessions(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.sim = self.simulator()
        self.server = self.own(Ser2net(self.workdir, self.sim.link))

    def session(self, scheme, speed_seen):
        log = os.path.join(self.workdir, "bus.log")
        v = self.vorten(self.server.url(scheme), args=["--log", log])
        v.key("5")
        v.expect("Register Number = ")
        out = self.read_register(v, 1)
        self.assertIn("Send -> :010300000001FB\r\nRecv <- :01030204D224\r\nData Returned = 1234\r\n",
                      out)
        self.assertEqual(pty_speed(self.sim.link), termios.B9600)
        out = self.write_register(v, 3, 777)
        self.assertRegex(out, r"Recv <- :010600020309[0-9A-F]{2}\r\n")
        self.assertIn("Data Returned = 777\r\n", self.read_register(v, 3))
        v.answer("")
        v.menu()
        v.key("4")
        v.expect("Coil address = ")
        out = self.force_coil(v, 2, 1)
        self.assertIn("Send -> :01050001FF00FA\r\nRecv <- :01050001FF00FA\r\n", out)
        v.answer("")
        v.menu()
        v.key("2")
        v.expect("Starting coil address = ")
        out = self.read_coils(v, 1, 3)
        self.assertIn(" 001\t1\r\n 002\t1\r\n 003\t1\r\n", out)
        v.answer("")
        v.menu()
        # 19200 in the communication menu; the next command programs the UART with it.
        v.key("1")
        v.menu()
        v.key("2")
        v.menu()
        v.key("3")
        self.assertIn("2. Baud Rate       : 19200\r\n", v.menu())
        v.key("4")
        v.expect("Updating configuration file...\r\n")
        v.menu()
        v.key("5")
        v.expect("Register Number = ")
        self.assertIn("Data Returned = 1234\r\n", self.read_register(v, 1))
        self.assertEqual(pty_speed(self.sim.link), speed_seen)
        v.answer("")
        screen = v.menu()
        v.key("6")
        self.assertEqual(v.wait_exit(), (0, None))
        self.assertNotIn("VORTEN: COM1:", screen)
        # The network line logs its traffic as a device does.
        events = [(line.port, line.event, line.text.split("  (")[0])
                  for line in traffic(read_log(log))]
        self.assertEqual(events[:4], [
            ("COM1", "sent", ":010300000001FB<0D><0A>"),
            ("COM1", "received", ":01030204D224<0D><0A>"),
            ("COM1", "sent", ":010600020309EB<0D><0A>"),
            ("COM1", "received", ":010600020309EB<0D><0A>"),
        ])

    def test_raw_tcp_session_and_the_server_keeps_its_speed(self):
        self.session("tcp", termios.B9600)

    def test_rfc2217_session_and_the_speed_reaches_the_pty(self):
        self.session("rfc2217", termios.B19200)

    def test_the_format_of_the_command_line_reaches_the_device_behind_the_server(self):
        # A pty takes stop bits and the odd-parity flag, though not parity itself (nor CS7).
        cases = [("7N2", termios.CSTOPB, 0), ("7E1", 0, 0), ("7O1", 0, termios.PARODD)]
        for fmt, stop, odd in cases:
            with self.subTest(format=fmt):
                v = self.vorten(self.server.url("rfc2217"), args=["--format", fmt])
                v.key("5")
                v.expect("Register Number = ")
                self.assertIn("Data Returned = 1234\r\n", self.read_register(v, 1))
                cflag = pty_cflag(self.sim.link)
                self.assertEqual(cflag & termios.CSTOPB, stop)
                self.assertEqual(cflag & termios.PARODD, odd)
                v.stop()
                time.sleep(1.0)  # the server lets the port go before it takes the next session


class SilentServer:
    """A listening socket on 127.0.0.1 that takes a connection and never says a word."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.conn = None

    def accept(self, timeout=5):
        self.listener.settimeout(timeout)
        self.conn, _ = self.listener.accept()

    def stop(self):
        if self.conn:
            self.conn.close()
        self.listener.close()


class AbsentServers(E2ETestCase):
    def test_absent_servers_are_told_once_and_cost_no_cpu(self):
        # Bound and not listening: a connection to it is refused, and the port stays ours.
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        self.addCleanup(closed.close)
        silent = self.own(SilentServer())
        cases = [
            ("refused", f"tcp://127.0.0.1:{closed.getsockname()[1]}", "cannot connect to", False),
            ("no such name", "rfc2217://no-such-host.invalid:2217", "cannot resolve", False),
            ("accepts and never answers", f"rfc2217://127.0.0.1:{silent.port}",
             "did not answer the COM port option", True),
        ]
        for name, url, notice, accept in cases:
            with self.subTest(name):
                v = self.vorten(url)
                v.key("5")
                if accept:
                    silent.accept()
                # The notice comes when the attempt ends, which may be after the prompt.
                out = v.expect("Register Number = ")
                start = time.monotonic()
                v.answer("1")
                out += v.expect("Read or Write (<r>/w) = ")
                v.answer("")
                out += v.expect("Communications timeout!")
                self.assertLess(time.monotonic() - start, 3.0)
                self.assertEqual(out.count("VORTEN: COM1: "), 1, out)
                self.assertIn(notice, out)
                # Idle at a prompt while the line is down or silent: retries once a second at most.
                before = cpu_ticks(v.pid)
                time.sleep(2.0)
                self.assertLessEqual(cpu_ticks(v.pid) - before, 5)
                v.answer("")
                v.menu()
                v.key("5")
                again = v.expect("Register Number = ")
                self.assertNotIn("VORTEN: COM1:", again, "said once")
                v.stop()
                if silent.conn:
                    silent.conn.close()
                    silent.conn = None


def main():
    if SER2NET is None:
        if os.environ.get("VORTEN_CI"):
            print("ser2net is missing (VORTEN_CI is set)")
            sys.exit(1)
        print("ser2net is not installed: skipped")
        sys.exit(77)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
