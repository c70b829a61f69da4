"""VORTEN as a Linux tool, end to end: a device held for one program alone, paths that are no
serial device, the character format and RS-485 on a pty, an adapter that echoes the request, and
the timed traffic log against the simulator."""

import datetime
import fcntl
import os
import re
import struct
import subprocess
import termios
import time
import unittest

from harness import PYTHON, E2ETestCase, UnitOne, read_log, traffic

TIOCGEXCL = 0x80045440  # Linux: _IOR('T', 0x40, int), whether the terminal is in exclusive mode

# Another program that holds a device with flock alone, until its standard input ends.
FLOCK_HOLDER = (
    "import fcntl, os, sys\n"
    "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
    "fcntl.flock(fd, fcntl.LOCK_EX)\n"
    "print('held', flush=True)\n"
    "sys.stdin.read()\n"
)

DATA_1234 = "Recv <- :01030204D224\r\nData Returned = 1234\r\n"
TIMED_OUT = "Communications timeout!\r\n"


def in_use(path):
    return f"VORTEN: COM1: cannot open {path}: in use by another program"


def exclusive(fd):
    return struct.unpack("i", fcntl.ioctl(fd, TIOCGEXCL, b"\0" * 4))[0] != 0


def flock_taken(path):
    """Whether another opener could not take the flock now."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


class ToolTestCase(E2ETestCase):
    def tool(self, args, **kw):
        return self.vorten(args=args, **kw)

    def unit_one(self, echo=True):
        """Slave 1 played by the test, echoing each request first as an adapter that hears its
        own transmission does (UnitOne's model)."""
        return self.far_end(model=UnitOne(), echo=echo)

    def observe(self, path, speed=termios.B2400):
        """A descriptor of the test's own on the device, opened before VORTEN holds it; the device
        is first given a speed VORTEN does not use, so that its settings tell whose they are."""
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.addCleanup(os.close, fd)
        attrs = termios.tcgetattr(fd)
        attrs[4] = attrs[5] = speed
        termios.tcsetattr(fd, termios.TCSANOW, attrs)
        return fd, termios.tcgetattr(fd)


class ExclusivePorts(ToolTestCase):
    def test_a_second_vorten_is_told_in_use_and_leaves_the_first_alone(self):
        sim_log = os.path.join(self.workdir, "slave.log")
        sim = self.simulator("--log", sim_log)
        fd, found = self.observe(sim.link)
        first = self.tool(["--com1", sim.link])
        self.assertIn(DATA_1234, first.read_register(1))
        held = termios.tcgetattr(fd)
        self.assertNotEqual(held, found, "the first holds the device with its own settings")

        second = self.tool(["--com1", sim.link])
        second.key("5")
        self.assertIn(in_use(sim.link) + "\r\n", second.expect("Register Number = "))
        second.answer("1")
        second.expect("Read or Write (<r>/w) = ")
        second.answer("")
        self.assertIn(DATA_1234, first.next_read(1), "during the second's reply wait")
        self.assertIn(TIMED_OUT, second.expect("Register Number = "))
        self.assertIn(TIMED_OUT, second.next_read(1))
        second.back_to_menu()
        second.key("6")
        self.assertEqual(second.wait_exit(), (0, None))
        self.assertEqual(second.screen().count("in use by another program"), 1, "said once")

        self.assertEqual(termios.tcgetattr(fd), held, "the second's exit changed nothing")
        self.assertTrue(exclusive(fd))
        self.assertTrue(flock_taken(sim.link))
        self.assertIn(DATA_1234, first.next_read(1), "after the second's exit")
        with open(sim_log, encoding="latin-1") as f:
            requests = [line for line in f if " in " in line]
        self.assertEqual(len(requests), 3, "only the first's requests reached the line")

        first.back_to_menu()
        first.key("6")
        self.assertEqual(first.wait_exit(), (0, None))
        self.assertEqual(termios.tcgetattr(fd), found, "put back as found")
        self.assertFalse(exclusive(fd))
        self.assertFalse(flock_taken(sim.link))

    def test_a_device_another_program_flocks_is_in_use_until_it_lets_go(self):
        sim = self.simulator()
        fd, found = self.observe(sim.link)
        holder = subprocess.Popen([PYTHON, "-c", FLOCK_HOLDER, sim.link], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE)
        self.addCleanup(holder.wait, 5)
        self.addCleanup(holder.stdin.close)
        self.assertEqual(holder.stdout.readline(), b"held\n")
        holder.stdout.close()

        log = os.path.join(self.workdir, "traffic.log")
        v = self.tool(["--com1", sim.link, "--log", log])
        self.assertIn(TIMED_OUT, v.read_register(1))
        self.assertIn(in_use(sim.link) + "\r\n", v.screen())
        self.assertEqual(termios.tcgetattr(fd), found, "left as its holder has it")
        self.assertFalse(exclusive(fd))

        holder.stdin.close()
        self.assertEqual(holder.wait(timeout=5), 0)
        time.sleep(1.2)  # the device is tried again every second
        self.assertIn(DATA_1234, v.next_read(1))
        self.assertNotEqual(termios.tcgetattr(fd), found)
        self.assertTrue(exclusive(fd))
        self.assertEqual(v.screen().count("in use by another program"), 1)
        v.back_to_menu()
        v.key("6")
        self.assertEqual(v.wait_exit(), (0, None))
        self.assertEqual(termios.tcgetattr(fd), found)
        # The notice is logged once over the retries; nothing left while the device was held.
        events = [(line.event, re.sub(r"\d+\.\d{3} ms", "N ms", line.text.split("  (")[0]))
                  for line in traffic(read_log(log))]
        self.assertEqual(events, [
            ("notice", f"cannot open {sim.link}: in use by another program"),
            ("unsent", ":010300000001FB<0D><0A>"),
            ("time-out", "after N ms; nothing was sent: the line is down; nothing had arrived"),
            ("sent", ":010300000001FB<0D><0A>"),
            ("received", ":01030204D224<0D><0A>"),
        ])


class NotSerialDevices(ToolTestCase):
    def test_each_kind_is_reported_once_times_out_and_costs_no_processor_time_while_idle(self):
        regular = os.path.join(self.workdir, "file")
        with open(regular, "wb") as f:
            f.write(b"data")
        fifo = os.path.join(self.workdir, "fifo")
        os.mkfifo(fifo)
        fifo_reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, fifo_reader)
        kinds = {"regular file": regular, "FIFO": fifo, "/dev/null": "/dev/null",
                 "/dev/zero": "/dev/zero", "its own console": None}
        # All at once: each waits out a time-out.
        tools = {kind: self.tool(["--com1", path] if path else [], console_as_com1=path is None)
                 for kind, path in kinds.items()}
        for v in tools.values():
            v.key("5")
            v.expect("Register Number = ")
            v.answer("1")
            v.expect("Read or Write (<r>/w) = ")
            v.answer("")
        for kind, v in tools.items():
            with self.subTest(kind=kind):
                out = v.expect("Register Number = ")
                self.assertIn(TIMED_OUT, out)
                path = kinds[kind] or r"/dev/pts/\d+"
                self.assertRegex(v.screen(), f"VORTEN: COM1: cannot open {path}: not a serial "
                                             r"device\r\n")

        # Idle at a prompt after the time-out: the device is tried once a second, so a few
        # wake-ups; a poll loop would sleep hundreds of times, a spin would burn the 2 s.
        before = {kind: (v.cpu_seconds(), v.wakeups())
                  for kind, v in tools.items()}
        time.sleep(2)
        for kind, v in tools.items():
            with self.subTest(kind=kind):
                used = v.cpu_seconds() - before[kind][0]
                woken = v.wakeups() - before[kind][1]
                self.assertLess(woken, 20, f"{woken} wake-ups in 2 s idle")
                self.assertLess(used, 0.2, f"{used:.3f} s of processor time in 2 s idle")

        for v in tools.values():
            v.back_to_menu()
            v.key("5")
            v.expect("Register Number = ")
            v.next_read(1)
        for kind, v in tools.items():
            with self.subTest(kind=kind):
                self.assertEqual(v.screen().count("not a serial device"), 1, "said once")
                self.assertEqual(v.screen().count(TIMED_OUT), 2)
        with open(regular, "rb") as f:
            self.assertEqual(f.read(), b"data", "the file is left alone")
        self.assertEqual(os.read(fifo_reader, 100), b"", "nothing was written into the FIFO")


class FormatsAndRs485OnAPty(ToolTestCase):
    def test_a_format_leaves_a_ptys_bytes_as_they_are(self):
        for fmt in ["7N2", "7E1", "7O1"]:
            with self.subTest(format=fmt):
                self.release_all()
                peer = self.unit_one(echo=False)
                v = self.tool(["--com1", peer.link, "--format", fmt])
                self.assertIn(DATA_1234, v.read_register(1))
                self.assertEqual(peer.requests, [b":010300000001FB\r\n"])

    def test_the_format_reaches_a_wire_line(self):
        # A wire line hears what the UART's format puts on the line: a slave of another 7-bit
        # format than --format gets parity or framing errors and answers nothing.
        for fmt in ["7N2", "7E1", "7O1"]:
            with self.subTest(format=fmt):
                self.release_all()
                sim = self.simulator("--wire", "--format", fmt)
                v = self.tool(["--com1", "wire:" + sim.link, "--format", fmt])
                self.assertIn(DATA_1234, v.read_register(1))

    def test_rs485_on_a_pty_gives_one_notice_and_the_session_works(self):
        sim = self.simulator()
        v = self.tool(["--com1", sim.link, "--rs485"])
        self.assertIn(DATA_1234, v.read_register(1))
        self.assertIn(f"VORTEN: COM1: {sim.link}: the driver has no RS-485 mode (Inappropriate "
                      "ioctl for device); the adapter must switch the direction itself\r\n",
                      v.screen())
        v.back_to_menu()
        self.assertIn(DATA_1234, v.read_register(1))
        self.assertEqual(v.screen().count("RS-485"), 1, "said once")


class AdapterEcho(ToolTestCase):
    """A peer that sends every request back before its reply, as a 2-wire adapter that hears its
    own transmission does."""

    def session(self, args):
        peer = self.unit_one()
        return peer, self.tool(["--com1", peer.link, *args])

    def test_with_echo_the_echo_is_dropped_and_replies_equal_to_the_request_are_kept(self):
        peer, v = self.session(["--echo"])
        self.assertIn(DATA_1234, v.read_register(1))
        out = self.write_register(v, 3, 77)
        self.assertIn("Send -> :01060002004DAA\r\nRecv <- :01060002004DAA\r\n\r\n", out)
        self.assertIn("Recv <- :010302004DAD\r\nData Returned = 77\r\n", v.next_read(3))
        peer.answering = False  # the echo alone is no reply
        self.assertIn(TIMED_OUT, self.write_register(v, 4, 5))
        peer.answering = True
        v.back_to_menu()

        v.key("4")
        v.expect("Coil address")
        out = self.force_coil(v, 1, 0)
        self.assertIn("Send -> :010500000000FA\r\nRecv <- :010500000000FA\r\n\r\n", out)
        v.answer("")
        v.menu()
        v.key("2")
        v.expect("Starting coil address")
        out = self.read_coils(v, 1, 3)
        self.assertIn("Recv <- :01010104F9\r\n", out)
        self.assertIn(" 001\t0\r\n 002\t0\r\n 003\t1\r\n", out)
        self.assertEqual(peer.model.coils, {0: False})
        self.assertEqual(peer.model.registers, {2: 77})

    def test_echo_on_a_line_without_echo_takes_a_reply_equal_to_the_request_for_the_echo(self):
        peer = self.unit_one(echo=False)
        v = self.tool(["--com1", peer.link, "--echo"])
        self.assertIn(DATA_1234, v.read_register(1))
        self.assertIn(TIMED_OUT, self.write_register(v, 3, 77))
        self.assertIn("Data Returned = 77\r\n", v.next_read(3), "the write was carried out")

    def test_without_echo_the_echo_is_taken_for_the_reply(self):
        peer, v = self.session([])
        # A read's echo is refused for its length; the reply behind it is dropped as stale
        # before the next request, so it never passes for the next one's reply.
        for _ in range(2):
            out = v.read_register(1)
            self.assertIn("Recv <- :010300000001FB\r\nInvalid reply : WRONG LENGTH\r\n", out)
            self.assertNotIn("Data Returned", out)
            time.sleep(5 * peer.turnaround)  # the reply behind the echo comes before the next request
            v.back_to_menu()
        # A write's echo looks like its reply: the write shows as done whether or not the slave
        # answered.
        v.key("5")
        v.expect("Register Number = ")
        peer.answering = False
        out = self.write_register(v, 3, 77)
        self.assertIn("Send -> :01060002004DAA\r\nRecv <- :01060002004DAA\r\n\r\n", out)
        self.assertNotIn("Invalid", out)
        self.assertNotIn(TIMED_OUT, out)


def wall_seconds(line):
    return datetime.datetime.strptime(line.wall, "%Y-%m-%d %H:%M:%S.%f %z").timestamp()


class TrafficLog(ToolTestCase):
    def test_frames_gaps_stale_characters_time_outs_and_refusals_in_order(self):
        log = os.path.join(self.workdir, "traffic.log")
        began = time.time()
        # Every reply's characters 20 ms apart, behind the noise "junk".
        sim = self.simulator("--gap", "20", "--noise", "junk")
        v = self.tool(["--com1", sim.link, "--log", log])
        out = v.read_register(1)
        self.assertIn("Recv <- :01030204D224\r\nData Returned = 1234\r\n\r\n", out)
        self.assertNotIn("junk", out)
        v.back_to_menu()
        v.key("1")  # unit 2, which the simulator does not answer
        v.menu()
        v.key("3")
        v.expect("Unit Address= ")
        v.answer("2")
        v.menu()
        v.key("4")
        v.menu()
        self.assertIn(TIMED_OUT, v.read_register(1))
        v.back_to_menu()
        v.key("6")
        self.assertEqual(v.wait_exit(), (0, None))
        sim.stop()
        first_run = len(traffic(read_log(log)))

        # A second run appends: a reply with a bad LRC.
        sim = self.simulator("--bad-lrc")
        v = self.tool(["--com1", sim.link, "--log", log])
        self.assertIn("Invalid reply : BAD LRC", v.read_register(1))
        v.back_to_menu()
        v.key("6")
        self.assertEqual(v.wait_exit(), (0, None))

        lines = traffic(read_log(log))
        # Each line without its figures in parentheses, and its times as N.
        events = [(line.port, line.event,
                   re.sub(r"\d+\.\d{3} ms", "N ms", line.text.split("  (")[0])) for line in lines]
        self.assertEqual(events, [
            ("COM1", "sent", ":010300000001FB<0D><0A>"),
            ("COM1", "stale", "junk"),
            ("COM1", "received", ":01030204D224<0D><0A>"),
            ("COM1", "sent", ":020300000001FA<0D><0A>"),
            ("COM1", "time-out", "after N ms; nothing had arrived"),
            ("COM1", "sent", ":010300000001FB<0D><0A>"),
            ("COM1", "received", ":01030204D225<0D><0A>"),
            ("COM1", "refused", "BAD LRC"),
        ], lines)
        self.assertEqual(first_run, 5)

        self.assertEqual(lines[1].text, "junk  (4 chars dropped)")
        received = re.fullmatch(r".*  \(15 chars in (\d+\.\d{3}) ms, largest gap (\d+\.\d{3}) ms\)",
                                lines[2].text)
        self.assertIsNotNone(received, lines[2].text)
        duration, gap = float(received.group(1)), float(received.group(2))
        self.assertGreaterEqual(duration, 14 * 15, "14 gaps of 20 ms")
        self.assertGreaterEqual(gap, 15)
        self.assertLess(gap, 150)
        timed_out = re.fullmatch(r"after (\d+\.\d{3}) ms; nothing had arrived", lines[4].text)
        self.assertIsNotNone(timed_out, lines[4].text)
        self.assertGreater(float(timed_out.group(1)), 1000)
        self.assertLess(float(timed_out.group(1)), 3000)

        # Seconds since each run's start, and the wall clock, both in step with the events.
        for run in (lines[:first_run], lines[first_run:]):
            seconds = [line.seconds for line in run]
            self.assertEqual(seconds, sorted(seconds))
            self.assertGreaterEqual(seconds[0], 0)
            offsets = [wall_seconds(line) - line.seconds for line in run]
            self.assertLess(max(offsets) - min(offsets), 0.05, "one start for the run")
        walls = [wall_seconds(line) for line in lines]
        self.assertEqual(walls, sorted(walls))
        self.assertGreater(walls[0], began - 1)
        self.assertLess(walls[-1], time.time() + 1)


if __name__ == "__main__":
    unittest.main()
