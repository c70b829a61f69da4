"""VORTEN against a hostile host: a traffic log that does not take what is written (a FIFO whose
reader stopped reading, a FIFO with no reader, a file-size limit), a data flood that would fill the
disk, a save in place stopped halfway, control characters planted in a device path and in what is
logged, and a device named on the command line for another port than VORTEN.CFG's. Each row ends
with the program's status and the terminal as it was.

The program runs on a pty of the test's own (harness.Vorten), COM1 a scripted far end
(harness.FarEnd)."""

import fcntl
import os
import resource
import shutil
import signal
import struct
import subprocess
import time
import unittest

from harness import (VORTEN, E2ETestCase, Vorten, frame, private_mounts_work, random_flood,
                     start_simulator, stty_g, under_thread_sanitizer)

MENU = "Choose Option: "
BREAK = "Program terminated by user...\r\n"
DATA_1234 = "Data Returned = 1234\r\n"
TIMEOUT = "Communications timeout!\r\n"
REGISTER = "Register Number = "
REGISTER_1 = frame("01030204D2")
CFG = "VORTEN.CFG"
F_SETPIPE_SZ = 1031
ROOT = os.geteuid() == 0


class HostileCase(E2ETestCase):
    def console(self, com1, args=(), **kw):
        v = self.start(com1, args=args, **kw)
        v.expect(MENU, timeout=5)
        return v

    def read(self, v, timeout=5):
        """At the register prompt: reads register 1; what it showed up to the next prompt."""
        v.answer("1")
        v.expect("Read or Write (<r>/w) = ", timeout=timeout)
        v.answer("")
        return v.expect(REGISTER, timeout=timeout)

    def leave(self, v, status=0):
        v.answer("")
        v.expect(MENU)
        v.key("\x1b")
        self.assertEqual(v.wait_exit(), (status, None))
        self.assertEqual(v.stty(), v.before, "terminal settings restored")

    def path(self, name):
        return os.path.join(self.workdir, name)


# ---- The traffic log ----------------------------------------------------------------------------

BREAK_SIGNALS = [("SIGINT", signal.SIGINT), ("SIGTERM", signal.SIGTERM),
                 ("SIGHUP", signal.SIGHUP)]


class Log(HostileCase):
    def test_a_log_fifo_whose_reader_stopped_holds_nothing_and_breaks_end_the_program(self):
        """The reader holds the FIFO open and reads nothing: the pipe fills within a few reads,
        and the reads, the breaks and the signals go on as always."""
        for name, sig in BREAK_SIGNALS:
            with self.subTest(signal=name):
                self.release_all()
                fifo = self.path(f"log-{name}.fifo")
                os.mkfifo(fifo)
                reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
                try:
                    fcntl.fcntl(reader, F_SETPIPE_SZ, 4096)
                    end = self.far_end([[REGISTER_1]] * 1000)
                    v = self.console(end.link, ["--log", fifo])
                    v.key("5")
                    v.expect(REGISTER)
                    for _ in range(60):  # some 15 kB of log, far more than the pipe holds
                        self.assertIn(DATA_1234, self.read(v))
                    sent = time.monotonic()
                    v.send_signal(sig)
                    v.expect(BREAK, timeout=3)
                    self.assertEqual(v.wait_exit(timeout=3), (0, None))
                    self.assertLess(time.monotonic() - sent, 3, "ended promptly")
                    self.assertEqual(v.stty(), v.before, "terminal settings restored")
                finally:
                    os.close(reader)

    def test_a_log_fifo_with_no_reader_holds_up_no_start(self):
        fifo = self.path("log.fifo")
        os.mkfifo(fifo)
        end = self.far_end([[REGISTER_1]] * 10)
        start = time.monotonic()
        v = self.console(end.link, ["--log", fifo])
        self.assertLess(time.monotonic() - start, 4, "the menu comes at once")
        v.key("5")
        v.expect(REGISTER)
        self.assertIn(DATA_1234, self.read(v))
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # a reader comes: the lines follow
        try:
            got = b""
            deadline = time.monotonic() + 5
            while b" sent " not in got and time.monotonic() < deadline:
                try:
                    got += os.read(reader, 65536)
                except BlockingIOError:
                    time.sleep(0.05)
            self.assertIn(b"  -     start     VORTEN revision", got)
            self.assertIn(b"COM1  sent      :010300000001FB<0D><0A>", got)
            self.leave(v)
        finally:
            os.close(reader)

    @unittest.skipIf(under_thread_sanitizer(), "the sanitizer's runtime writes a file at start")
    def test_the_size_limit_stops_the_log_and_not_the_program(self):
        log = self.path("bus.log")
        end = self.far_end([[REGISTER_1]] * 100)
        v = self.console(end.link, ["--log", log], limits=((resource.RLIMIT_FSIZE, 4096),))
        v.key("5")
        v.expect(REGISTER)
        shown = "".join(self.read(v) for _ in range(40))  # some 10 kB of log
        self.assertEqual(shown.count(f"VORTEN: the log {log} stopped: File too large"), 1, shown)
        self.assertEqual(shown.count(DATA_1234), 40, "the commands go on")
        self.assertLessEqual(os.path.getsize(log), 4096)
        self.leave(v)

    def test_a_flood_costs_bounded_disk(self):
        """Random bytes flood the line while register 1 is read again and again: the log grows
        by a few lines for each request, not by several times what came."""
        log = self.path("bus.log")
        end = self.far_end([[REGISTER_1]] * 100000)
        v = self.console(end.link, ["--log", log])
        v.key("5")
        v.expect(REGISTER)
        end.stream(random_flood(3))
        stop = time.monotonic() + 5
        reads = 0
        while time.monotonic() < stop:
            v.answer("1")
            v.expect("Read or Write (<r>/w) = ")
            v.answer("")
            v.expect(REGISTER, timeout=12)
            reads += 1
        flood = end.sent
        v.key("\x03")
        v.expect(BREAK, timeout=3)
        self.assertEqual(v.wait_exit(), (0, None))
        size = os.path.getsize(log)
        # The program takes a line no faster than a 115200-baud line carries (11,520 characters
        # a second) once a burst is in: the pty then holds the flood back.
        self.assertGreater(flood, 50_000, "the line was flooded")
        print(f"\nflood: {flood} bytes in 5 s, {reads} reads, log {size} bytes", flush=True)
        # A few lines for each request, and a few a second for the rest, whatever came.
        self.assertLess(size, reads * 2048 + 256 * 1024, f"log {size} bytes for {reads} reads")
        with open(log, "rb") as f:
            lines = f.read().splitlines()
        self.assertTrue(any(b" stale " in line and b" more)" in line for line in lines))


# ---- Control characters -------------------------------------------------------------------------

PLANTED = "\x1b]0;owned\x07\x1b[2J"
PLANTED_SHOWN = "<1B>]0;owned<07><1B>[2J"


class ControlCharacters(HostileCase):
    def test_a_device_path_with_control_characters_is_shown_on_the_console_and_in_the_log(self):
        device = self.path("tty" + PLANTED)
        log = self.path("bus.log")
        v = self.console(device, ["--log", log])
        v.key("5")
        out = v.expect(REGISTER) + self.read(v)
        self.assertIn(f"cannot open {self.workdir}/tty{PLANTED_SHOWN}: No such file", out)
        self.assertNotIn("\x1b]0;owned", out)
        self.leave(v)
        with open(log, "rb") as f:
            text = f.read()
        self.assertIn(PLANTED_SHOWN.encode(), text)
        self.assertFalse(any(b < 0x20 and b != 0x0A for b in text), "only LF below a space")

    def test_what_the_line_brings_is_logged_with_control_characters_shown(self):
        log = self.path("bus.log")
        end = self.far_end([[b":0103" + PLANTED.encode() + b"\r\n"]])
        v = self.console(end.link, ["--log", log])
        v.key("5")
        v.expect(REGISTER)
        self.assertIn("Invalid reply", self.read(v))
        self.leave(v)
        with open(log, "rb") as f:
            text = f.read()
        self.assertIn(b"received  :0103" + PLANTED_SHOWN.encode(), text)
        self.assertIn(b"refused   BAD FRAME", text)
        self.assertFalse(any(b < 0x20 and b != 0x0A for b in text), "only LF below a space")

    def test_a_log_path_with_control_characters_is_shown_when_it_cannot_be_opened(self):
        path = self.path("missing/log" + PLANTED)
        v = self.start("/dev/null", args=["--log", path])
        out = v.rest(timeout=3)
        self.assertEqual(v.wait_exit(), (1, None))
        self.assertIn(f"cannot open the log {self.workdir}/missing/log{PLANTED_SHOWN}", out)
        self.assertNotIn("\x1b]0;owned", out)


# ---- The log after a loss, and the port the command line names ----------------------------------

class Ports(HostileCase):
    def test_a_time_out_after_the_device_was_lost_tells_what_that_exchange_did(self):
        log = self.path("bus.log")
        end = self.far_end([[REGISTER_1]])
        v = self.console(end.link, ["--log", log])
        v.key("5")
        v.expect(REGISTER)
        self.assertIn(DATA_1234, self.read(v))
        end.hang_up()
        time.sleep(0.3)
        self.assertIn(TIMEOUT, self.read(v))
        self.leave(v)
        with open(log, encoding="latin-1") as f:
            lines = f.read().splitlines()
        time_out = [line for line in lines if " time-out " in line]
        self.assertEqual(len(time_out), 1, lines)
        self.assertIn("nothing was sent: the line is down; nothing had arrived", time_out[0])
        self.assertNotIn(":01030204D224", time_out[0])
        self.assertTrue(any(" unsent " in line for line in lines), lines)
        self.assertTrue(any(" settings  " in line and "9600 baud, 7N2" in line for line in lines))

    def test_a_device_named_for_one_port_starts_the_run_on_that_port(self):
        end = self.far_end([[REGISTER_1]])
        with open(self.path(CFG), "wb") as f:
            f.write(b"1 3\n")  # COM2 at 9600
        v = self.console("/dev/null", ["--com1", end.link])
        v.key("5")
        v.expect(REGISTER)
        self.assertIn(DATA_1234, self.read(v))
        self.leave(v)
        with open(self.path(CFG), "rb") as f:
            self.assertEqual(f.read(), b"1 3\n", "the file's port unchanged")
        # A visit to the speed menu writes the file: its port is still the file's.
        v = self.console("/dev/null", ["--com1", end.link])
        for key, then in (("1", MENU), ("2", MENU), ("3", MENU), ("4", MENU)):
            v.key(key)
            v.expect(then)
        v.key("\x1b")
        self.assertEqual(v.wait_exit(), (0, None))
        with open(self.path(CFG), "rb") as f:
            self.assertEqual(f.read(), b"1 4\n")

    def test_a_device_named_for_a_port_the_run_does_not_start_on_is_told_once(self):
        end = self.far_end([[REGISTER_1]])
        v = self.start("/dev/null", args=["--com1", end.link, "--com3", "/dev/null"])
        out = v.expect(MENU, timeout=5)
        self.assertEqual(out.count("--com3 names a device for COM3, but this run starts on COM1"),
                         1, out)
        v.key("5")
        v.expect(REGISTER)
        self.assertIn(DATA_1234, self.read(v))
        self.leave(v)


# ---- A save in place stopped halfway ------------------------------------------------------------

# The directory takes no new file, the file itself may be written: the save is made in place.
# strace holds the program at the save's ftruncate (before it runs, or after) while the test kills
# it: the file must hold a whole line, the old one or the new one.
READ_ONLY_DIR = ("ln {cfg} {dir}.outside\nmount --bind -o ro {dir} {dir}\n"
                 "mount --bind {dir}.outside {cfg}\ncd {dir}\n")


class SaveInPlace(HostileCase):
    @unittest.skipUnless(os.geteuid() == 0 and private_mounts_work(),
                         "needs a private mount namespace (root)")
    def test_a_save_in_place_killed_halfway_leaves_a_whole_line(self):
        for hold in ("delay_enter", "delay_exit"):
            with self.subTest(hold=hold):
                self.release_all()
                cfgdir = self.path(f"cfg-{hold}")
                os.mkdir(cfgdir)
                cfg = os.path.join(cfgdir, CFG)
                with open(cfg, "wb") as f:
                    f.write(b"2 4\n" + b"9" * 100 + b"\n")  # COM3 at 19200, and a long tail
                script = READ_ONLY_DIR.format(cfg=cfg, dir=cfgdir)
                argv = ["unshare", "-m", "--propagation", "private", "sh", "-ec",
                        script + f'exec strace -f -o /dev/null -e trace=ftruncate '
                                 f'-e inject=ftruncate:{hold}=3000000 "$0"', VORTEN]
                end = self.far_end()
                v = self.own(Vorten(cfgdir, end.link, argv=argv))
                v.expect(MENU, timeout=8)
                for key in ("1", "1", "1"):  # the communication menu, its port menu, COM1
                    v.key(key)
                    v.expect(MENU)
                v.key("4")  # leave: the save
                time.sleep(1.5)  # inside the held ftruncate, wherever the save makes it
                for pid in self.tracees(v.proc.pid):
                    os.kill(pid, signal.SIGKILL)
                v.wait_exit(timeout=5)
                with open(cfg, "rb") as f:
                    data = f.read()
                first = data.split(b"\n", 1)[0]
                self.assertIn(first, (b"2 4", b"0 4"), data[:40])
                self.assertGreaterEqual(len(data), 4)

    @staticmethod
    def tracees(pid):
        """The processes below `pid` (the shell's exec chain ends in strace, then VORTEN)."""
        found = []
        stack = [pid]
        while stack:
            parent = stack.pop()
            try:
                with open(f"/proc/{parent}/task/{parent}/children") as f:
                    children = [int(c) for c in f.read().split()]
            except FileNotFoundError:
                children = []
            found += children
            stack += children
        return found or [pid]


if __name__ == "__main__":
    unittest.main()


# ---- The device on every way out ----------------------------------------------------------------

TIOCGEXCL = 0x80045440  # _IOR('T', 0x40, int)

# Each subcommand as it waits: a read with a reply time-out of ten minutes, a poll, a scan and a
# detect of a slave that never answers, and a monitor of a quiet line.
WAITING_SUBCOMMANDS = [
    ("read", ["read", "hr", "1", "-u", "9", "-t", "600000"]),
    ("poll", ["poll", "hr", "1", "-i", "50"]),
    ("scan", ["scan", "1-247"]),
    ("detect", ["detect", "-u", "1"]),
    ("monitor", ["monitor"]),
]
# Every signal that ends the program: the breaks and those it only puts the devices back for. (A
# subcommand ignores SIGPIPE: a closed pipe is seen on its write, or by its watch on the output.)
ENDING_SIGNALS = ["SIGTERM", "SIGINT", "SIGHUP", "SIGQUIT", "SIGUSR1", "SIGUSR2", "SIGALRM",
                  "SIGXCPU", "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGSEGV", "SIGABRT"]


def exclusive(path):
    """Whether the terminal at `path` is in exclusive mode (root opens it all the same)."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return struct.unpack("i", fcntl.ioctl(fd, TIOCGEXCL, b"\0" * 4))[0] != 0
    finally:
        os.close(fd)


def wait_until(condition, timeout):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


@unittest.skipUnless(ROOT, "only root opens a terminal another holds in exclusive mode")
class DeviceReleased(E2ETestCase):
    """Every way out gives the device back as it was: its settings, and no exclusive mode that
    would refuse the next program."""

    def fresh_slave(self, *options):
        """A slave of the row's own: a device a failed row left held spoils no other row."""
        self.release_all()
        self.rows = getattr(self, "rows", 0) + 1
        slave = self.own(start_simulator(self.workdir, *options, name=f"com{self.rows}"))
        return slave, stty_g(slave.link)

    def run_until_held(self, link, argv, stdout=subprocess.DEVNULL):
        self.assertFalse(exclusive(link))
        proc = subprocess.Popen([VORTEN, *argv, "-d", link], stdin=subprocess.DEVNULL,
                                stdout=stdout, stderr=subprocess.DEVNULL, cwd=self.workdir)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        self.assertTrue(wait_until(lambda: exclusive(link), 10), "the device is held")
        time.sleep(0.3)  # well into its wait
        return proc

    def assert_released(self, link, before, proc):
        proc.wait(timeout=10)
        self.assertFalse(exclusive(link), "exclusive mode cleared")
        self.assertEqual(stty_g(link), before, "settings put back")

    def test_each_signal_to_each_subcommand_releases_the_device(self):
        for name, argv in WAITING_SUBCOMMANDS:
            for sig in ENDING_SIGNALS:
                with self.subTest(subcommand=name, signal=sig):
                    slave, before = self.fresh_slave("--no-reply")
                    proc = self.run_until_held(slave.link, argv)
                    proc.send_signal(getattr(signal, sig))
                    self.assert_released(slave.link, before, proc)

    def test_a_closed_pipe_and_a_normal_end_release_the_device(self):
        for name, argv in [("poll | head -1", ["poll", "hr", "1", "-i", "20"]),
                           ("monitor | head -1", ["monitor"])]:
            with self.subTest(name):
                slave, before = self.fresh_slave()
                proc = self.run_until_held(slave.link, argv, stdout=subprocess.PIPE)
                if name.startswith("poll"):
                    proc.stdout.readline()
                proc.stdout.close()  # as head does once it has its line (a quiet monitor
                # writes nothing to fail: its watch on the output sees the pipe closed)
                self.assert_released(slave.link, before, proc)
        for argv in (["read", "hr", "1"], ["poll", "hr", "1", "-c", "3", "-i", "10"],
                     ["scan", "1-2", "-t", "100"]):
            with self.subTest(" ".join(argv)):
                slave, before = self.fresh_slave()
                proc = subprocess.run([VORTEN, *argv, "-d", slave.link], cwd=self.workdir,
                                      stdin=subprocess.DEVNULL, capture_output=True,
                                      timeout=30, check=False)
                self.assertNotEqual(proc.returncode, 7, proc.stderr)
                self.assertFalse(exclusive(slave.link), "exclusive mode cleared")
                self.assertEqual(stty_g(slave.link), before, "settings put back")


class BreakInAWait(E2ETestCase):
    """A break gives up the request under way at once, however long its time-out: the wait ends
    on the break's mark, not at the next request."""

    def test_a_break_ends_a_ten_minute_wait_at_once(self):
        rows = [(["read", "hr", "1", "-u", "9"], 8), (["write", "hr", "1", "5"], 8),
                (["scan", "1-3"], 8), (["poll", "hr", "1"], 0)]
        for argv, status in rows:
            for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                with self.subTest(argv=" ".join(argv), signal=sig.name):
                    self.release_all()
                    slave = self.simulator("--no-reply")
                    proc = subprocess.Popen([VORTEN, *argv, "-t", "600000", "-d", slave.link],
                                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, cwd=self.workdir)
                    self.addCleanup(lambda p=proc: p.poll() is None and (p.kill(), p.wait()))
                    time.sleep(1)
                    sent = time.monotonic()
                    proc.send_signal(sig)
                    try:
                        _, err = proc.communicate(timeout=10)
                    except subprocess.TimeoutExpired:
                        self.fail("the break waited for the reply's time-out")
                    self.assertLess(time.monotonic() - sent, 3)
                    self.assertEqual(proc.returncode, status, err)
                    self.assertNotIn(b"time-out (no reply", err)


# ---- Capture and log files ----------------------------------------------------------------------

CLASSIC_PCAP = bytes.fromhex("d4c3b2a1020004000000000000000000ffff000001000000")


class RecordFiles(E2ETestCase):
    """A capture is appended only to a whole pcapng capture, and neither record follows a link
    planted at its path: anything else is refused with status 1 before anything is sent, and is
    left as it was."""

    def run_read(self, slave, *options):
        return subprocess.run([VORTEN, "read", "hr", "1", "-d", slave.link, *options],
                              cwd=self.workdir, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=30, check=False)

    def test_each_kind_of_bad_record_file_is_refused_and_left_as_it_is(self):
        slave = self.simulator()
        whole = os.path.join(self.workdir, "whole.pcapng")
        self.assertEqual(self.run_read(slave, "--pcap", whole).returncode, 0)
        with open(whole, "rb") as f:
            capture = f.read()
        target = os.path.join(self.workdir, "target")
        rows = [("text", {"c": b"text\n"}, ["--pcap", "c"], "not a pcapng capture"),
                ("classic pcap", {"c": CLASSIC_PCAP}, ["--pcap", "c"], "classic pcap"),
                ("pcapng cut short", {"c": capture[:-7]}, ["--pcap", "c"], "cut short"),
                ("capture through a link", {"target": b"keep"}, ["--pcap", "link"],
                 "symbolic link"),
                ("log through a link", {"target": b"keep"}, ["--log", "link"], "symbolic link"),
                ("capture is the log", {}, ["--log", "same", "--pcap", "same"], "log's own file")]
        for name, files, options, reason in rows:
            with self.subTest(name):
                for leftover in ("c", "link", "same", "target"):
                    if os.path.lexists(os.path.join(self.workdir, leftover)):
                        os.unlink(os.path.join(self.workdir, leftover))
                for file, content in files.items():
                    with open(os.path.join(self.workdir, file), "wb") as f:
                        f.write(content)
                os.symlink(target, os.path.join(self.workdir, "link"))
                proc = self.run_read(slave, *options)
                self.assertEqual(proc.returncode, 1, proc.stderr)
                self.assertIn(reason, proc.stderr.decode())
                self.assertEqual(proc.stdout, b"", "nothing was read")
                for file, content in files.items():
                    with open(os.path.join(self.workdir, file), "rb") as f:
                        self.assertEqual(f.read(), content, f"{file} left as it was")
        self.assertEqual(self.run_read(slave, "--pcap", whole).returncode, 0)
        self.assertEqual(subprocess.run(["tshark", "-r", whole], capture_output=True,
                                        check=False).returncode, 0)


# ---- A capture that stops -----------------------------------------------------------------------

CAPTURE_STOPPED = "Capture stopped"
MONITORED = [frame("010300000001"), 0.002, REGISTER_1, 0.002] * 5000


class CaptureThatStops(HostileCase):
    """A capture whose file takes no more (a file-size limit, a full file system, a FIFO whose
    reader does not keep up) is told once and dropped, and the program goes on and ends at a
    SIGTERM within a second: in the menus, a poll and the monitor."""

    def capture_kinds(self):
        """(name, path, how the program is started: argv prefix and limits), each skipped where
        this machine cannot have it."""
        kinds = []
        if not under_thread_sanitizer():  # its runtime writes a file as it starts
            kinds.append(("file-size limit", self.path("c.pcapng"), [VORTEN],
                          ((resource.RLIMIT_FSIZE, 8192),)))
        fifo = self.path("c.fifo")
        os.mkfifo(fifo)
        self.reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # holds it open, reads nothing
        self.addCleanup(os.close, self.reader)
        fcntl.fcntl(self.reader, F_SETPIPE_SZ, 4096)
        kinds.append(("FIFO whose reader stopped", fifo, [VORTEN], ()))
        if private_mounts_work():
            small = self.path("small")
            os.mkdir(small)
            mount = f"mount -t tmpfs -o size=16k none {small}\n" + 'exec "$0" "$@"'
            kinds.append(("full file system", os.path.join(small, "c.pcapng"),
                          ["unshare", "-m", "--propagation", "private", "sh", "-ec", mount,
                           VORTEN], ()))
        else:
            print("the full file system is not tried: no private mounts here")
        return kinds

    def end_by_sigterm(self, v, status=0):
        sent = time.monotonic()
        v.send_signal(signal.SIGTERM)
        self.assertEqual(v.wait_exit(timeout=10), (status, None))
        self.assertLess(time.monotonic() - sent, 1.0, "ended within a second")

    def test_in_the_menus_a_poll_and_the_monitor(self):
        for kind, path, prefix, limits in self.capture_kinds():
            for program in ("menus", "poll", "monitor"):
                with self.subTest(kind=kind, program=program):
                    self.release_all()
                    end = self.far_end([[REGISTER_1]] * 5000)
                    if program == "menus":
                        v = self.start(end.link, argv=[*prefix, "--pcap", path], limits=limits)
                        v.expect(MENU, timeout=5)
                        v.key("5")
                        v.expect(REGISTER)
                        shown = ""
                        for _ in range(300):
                            shown += self.read(v)
                            if CAPTURE_STOPPED in shown:
                                break
                        shown += self.read(v)  # and the commands go on
                        self.assertIn(DATA_1234, shown.split(CAPTURE_STOPPED, 1)[-1])
                    else:
                        verb = (["poll", "hr", "1", "-i", "0"] if program == "poll"
                                else ["monitor"])
                        v = self.start(argv=[*prefix, *verb, "-d", end.link, "--pcap", path],
                                       limits=limits)
                        if program == "monitor":
                            end.stream(MONITORED)
                        v.expect(CAPTURE_STOPPED, timeout=30)
                        time.sleep(0.5)  # going on
                    self.end_by_sigterm(v)
                    self.assertEqual(v.seen.getvalue().count(CAPTURE_STOPPED), 1)
                    if os.path.exists(path) and not path.endswith(".fifo"):
                        os.unlink(path)


class CaptureLabels(E2ETestCase):
    """What the capture says of a frame that did not decode, read back with tshark: the real
    reason, before the refusal's note."""

    def comments(self, reply, name):
        end = self.far_end([reply])
        capture = os.path.join(self.workdir, name.replace(" ", "-") + ".pcapng")
        subprocess.run([VORTEN, "read", "hr", "1", "-d", end.link, "-t", "300", "--pcap", capture],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=30, check=False)
        out = subprocess.run(["tshark", "-r", capture, "-T", "fields", "-e", "frame.comment"],
                             capture_output=True, text=True, check=True).stdout
        return [line for line in out.splitlines() if line]

    @unittest.skipIf(shutil.which("tshark") is None, "tshark is not installed")
    def test_noise_before_a_reply_and_a_bad_lrc_are_named(self):
        rows = [("noise before the reply", [b"xyz" + REGISTER_1], "noise before a frame"),
                ("a frame cut short by the next", [b":0103" + REGISTER_1],
                 "stale: cut short by the next ':'"),
                ("a bad LRC", [REGISTER_1[:-4] + b"00\r\n"], "not a Modbus ASCII frame: bad LRC")]
        for name, reply, reason in rows:
            with self.subTest(name):
                self.release_all()
                comments = self.comments(reply, name)
                self.assertTrue(comments and comments[0].startswith(reason), comments)
