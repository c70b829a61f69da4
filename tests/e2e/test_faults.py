"""VORTEN against a hostile line, bad configuration files, odd devices, the end of its input and
signals, for real: the program on a pseudo-terminal, COM1 a pty whose far end is the simulator or
the test itself. Each scenario is one row of a table, with what the operator must see, the exit
status and what VORTEN.CFG must hold afterwards; the terminal's settings (stty -g) and the serial
device's are compared before and after wherever the program ends.

Reply kinds that test_replies.py and test_console.py already cover (bad LRC, other slave, other
function, wrong length, odd or non-hex digits, no CR, too long, lower case, noise, a late reply)
are not repeated here."""

import os
import resource
import signal
import stat
import subprocess
import time
import unittest
from dataclasses import dataclass, field

import pexpect

from harness import (VORTEN, E2ETestCase, Vorten, every, frame, in_private_mounts,
                     private_mounts_work, random_flood, under_thread_sanitizer)

MENU = "Choose Option: "
BREAK = "Program terminated by user...\r\n"
TIMEOUT = "Communications timeout!\r\n"
DATA_1234 = "Data Returned = 1234\r\n"
ROOT = os.geteuid() == 0
REGISTER_1 = frame("01030204D2")  # holding register 1 holds 1234
CFG = "VORTEN.CFG"


class FaultCase(E2ETestCase):
    def console(self, com1, **kw):
        return self.vorten(com1, **kw)

    def leave(self, v):
        """Back to the main menu and out with Esc; the program must end with status 0 and the
        terminal as it was."""
        v.answer("")
        v.expect(MENU)
        v.key("\x1b")
        self.assertEqual(v.wait_exit(), (0, None))
        self.assertEqual(v.stty(), v.before, "terminal settings restored")


# ---- Replies ------------------------------------------------------------------------------------

@dataclass
class ReplyRow:
    name: str
    reply: list = None     # the far end's answer to the request: bytes and pauses (s)
    sim: tuple = None      # or: the simulator with these options
    command: str = "read"  # read: register 1; write: 1234 to register 1; force: coil 5 on
    shows: list = field(default_factory=list)
    hides: list = field(default_factory=list)
    within: float = 4.0    # seconds from the answer to the command's next prompt


NUL_REPLY = b":01030204D224\rZ\x00junk\n"
WAIT_BOUND = 40  # seconds: a register read's wait is bounded at 20.8 s

REPLY_ROWS = [
    ReplyRow("silent slave", sim=("--no-reply",), shows=[TIMEOUT], hides=["Recv"]),
    ReplyRow("partial frame, then silence", [b":010302"], shows=[TIMEOUT], hides=["Recv"]),
    ReplyRow("first character just under the time-out", sim=("--delay", "900"),
             shows=[DATA_1234]),
    ReplyRow("first character just over the time-out", sim=("--late", "1300"), shows=[TIMEOUT]),
    ReplyRow("gap inside the reply just under the time-out",
             [b":010302", 0.9, b"04D224\r\n"], shows=[DATA_1234]),
    ReplyRow("gap inside the reply just over the time-out",
             [b":010302", 1.3, b"04D224\r\n"], shows=[TIMEOUT], hides=["Data Returned"]),
    ReplyRow("endless reply", sim=("--endless",), shows=["Invalid reply : BAD FRAME\r\n"]),
    # The wait as a whole is bounded (in characters and in time since the request): these rows
    # allow up to WAIT_BOUND seconds for it.
    ReplyRow("':' flood, fast", list(every(0.001, b":", 30)),
             shows=["Invalid reply : BAD FRAME\r\n"], within=WAIT_BOUND),
    ReplyRow("':' every half second", list(every(0.5, b":", 30)),
             shows=["Invalid reply : BAD FRAME\r\n"], within=WAIT_BOUND),
    ReplyRow("slow noise without ':'", list(every(0.5, b"x", 30)),
             shows=["Invalid reply : BAD FRAME\r\n"], within=WAIT_BOUND),
    ReplyRow("NUL and text between CR and LF", [NUL_REPLY],
             shows=["Recv <- :01030204D224<0D>Z<00>junk<0A>\r\n", "Invalid reply : BAD FRAME\r\n"],
             hides=["Data Returned"]),
    ReplyRow("NUL inside the digits", [b":0103\x000204D224\r\n"],
             shows=["Recv <- :0103<00>0204D224\r\n", "Invalid reply : BAD FRAME\r\n"],
             hides=["Data Returned"]),
    ReplyRow("text between CR and LF", [b":01030204D224\rZ\n"],
             shows=["Invalid reply : BAD FRAME\r\n"], hides=["Data Returned"]),
    ReplyRow("top bit set on every character (the line has 7 data bits)",
             [bytes(c | 0x80 for c in REGISTER_1)], shows=[DATA_1234]),
    ReplyRow("write echo of another value", [frame("0106000004D3")], command="write",
             shows=["Invalid reply : WRONG ECHO\r\n"]),
    ReplyRow("write echo of another register", [frame("0106000104D2")], command="write",
             shows=["Invalid reply : WRONG ECHO\r\n"]),
    ReplyRow("force echo of the other state", [frame("010500040000")], command="force",
             shows=["Invalid reply : WRONG ECHO\r\n"]),
    ReplyRow("force echo of another coil", [frame("01050005FF00")], command="force",
             shows=["Invalid reply : WRONG ECHO\r\n"]),
    ReplyRow("failed force stays on the screen", sim=("--exception", "4"), command="force",
             shows=["NAK : Error message : SLAVE DEVICE FAILURE\r\n", "Main Menu"],
             hides=["\x1b[2J"]),
]

COMMANDS = {
    # command: (menu key, [(prompt, answer)], the prompt that follows a transaction)
    "read": ("5", [("Register Number = ", "1"), ("Read or Write (<r>/w) = ", "")],
             "Register Number = "),
    "write": ("5", [("Register Number = ", "1"), ("Read or Write (<r>/w) = ", "w"),
                    ("New Data = ", "1234")], "Register Number = "),
    "force": ("4", [("Coil address = ", "5"), ("Force on/off <0/1> = ", "1")], None),
}


class ReplyCase(FaultCase):
    def transaction(self, v, command, within):
        """Runs one transaction of the command; returns what it showed up to the next prompt (a
        failed force goes back to the main menu)."""
        menu_key, answers, after = COMMANDS[command]
        v.key(menu_key)
        for prompt, answer in answers:
            v.expect(prompt)
            v.answer(answer)
        prompts = [after] if after else ["Coil address = ", MENU]
        _, out = v.expect_any(prompts, timeout=within)
        return out

    def check_rows(self, rows):
        for row in rows:
            with self.subTest(row.name):
                self.release_all()
                end = self.simulator(*row.sim) if row.sim else self.far_end([row.reply])
                v = self.console(end.link)
                out = self.transaction(v, row.command, row.within)
                for text in row.shows:
                    self.assertIn(text, out)
                for text in row.hides:
                    self.assertNotIn(text, out)
                v.send_signal(signal.SIGTERM)
                self.assertEqual(v.wait_exit(timeout=4), (0, None))
                self.assertFalse(os.path.lexists(os.path.join(self.workdir, CFG)))



class Replies(ReplyCase):
    def test_replies(self):
        self.check_rows([row for row in REPLY_ROWS if row.within != WAIT_BOUND])

    def test_every_exception_code(self):
        texts = {1: "ILLEGAL FUNCTION", 2: "ILLEGAL DATA ADDRESS", 3: "ILLEGAL DATA VALUE",
                 4: "SLAVE DEVICE FAILURE", 5: "ACKNOWLEDGE", 6: "SLAVE DEVICE BUSY",
                 7: "NEGATIVE ACKNOWLEDGE", 8: "MEMORY PARITY ERROR", 9: "UNKNOWN EXCEPTION",
                 10: "GATEWAY PATH UNAVAILABLE", 11: "GATEWAY TARGET NO RESPONSE",
                 12: "UNKNOWN EXCEPTION", 127: "UNKNOWN EXCEPTION", 128: "UNKNOWN EXCEPTION",
                 255: "UNKNOWN EXCEPTION"}
        codes = [0, *texts]
        end = self.far_end([[frame(f"0183{code:02X}")] for code in codes])
        v = self.console(end.link)
        v.key("5")
        v.expect("Register Number = ")
        for code in codes:
            with self.subTest(code=code):
                out = self.read_register(v, 1)
                shown = (f"NAK : Error message : {texts[code]}\r\n\r\n" if code
                         else "Invalid reply : BAD FRAME\r\n\r\n")
                self.assertIn(f"Recv <- :0183{code:02X}", out)
                self.assertIn(shown, out)
                self.assertNotIn("Data Returned", out)
        self.leave(v)

    def flood_while_reading(self, steps, seconds, per_read, answered=True):
        """Reads register 1 again and again for `seconds` while the far end floods the line (and
        answers each request, or not); returns the console, the resident set size after each
        read and the outcome of each (0 a value, 1 an invalid reply, 2 a time-out)."""
        end = self.far_end([[REGISTER_1] if answered else None] * 100000)
        v = self.console(end.link)
        v.key("5")
        v.expect("Register Number = ")
        end.stream(steps)
        sizes, outcomes = [], []
        stop = time.monotonic() + seconds
        while time.monotonic() < stop:
            v.answer("1")
            v.expect("Read or Write (<r>/w) = ")
            v.answer("")
            index, _ = v.expect_any([DATA_1234, "Invalid reply : ", TIMEOUT], timeout=per_read)
            outcomes.append(index)
            v.expect("Register Number = ", timeout=per_read)
            sizes.append(v.rss_kb())
        self.assertGreater(end.sent, 1000 * seconds, "the line was flooded")
        return v, sizes, outcomes

    def test_random_flood_while_commands_run(self):
        v, sizes, outcomes = self.flood_while_reading(random_flood(7), seconds=6, per_read=5)
        # Every reply the flood garbles is refused, and the next request to the unit waits for a
        # quiet line, at most one time-out (1.1 s) more: some five transactions in six seconds.
        self.assertGreaterEqual(len(outcomes), 4, "transactions go on")
        growth = max(sizes) - sizes[0]
        if not under_thread_sanitizer():  # its shadow memory grows by itself
            self.assertLess(growth, 256, f"resident set sizes {sizes[0]} to {max(sizes)} kB")
        v.key("\x03")
        v.expect(BREAK, timeout=3)
        self.assertEqual(v.wait_exit(), (0, None))
        self.assertEqual(v.stty(), v.before)

    def test_flood_without_line_feeds(self):
        v, _, outcomes = self.flood_while_reading(random_flood(11, line_feeds=False), seconds=3,
                                                 per_read=12, answered=False)
        self.assertEqual(set(outcomes), {1}, "each wait ends as an invalid reply")
        v.key("\x03")
        v.expect(BREAK, timeout=3)
        self.assertEqual(v.wait_exit(), (0, None))



def bound_row(name):
    return next(row for row in REPLY_ROWS if row.name == name)


# The rows that run into the wait's bound take about 21 s each: a class each, so that CTest runs
# them side by side.
class WaitBoundColonFlood(ReplyCase):
    def test_replies(self):
        self.check_rows([bound_row("':' flood, fast")])


class WaitBoundColonEveryHalfSecond(ReplyCase):
    def test_replies(self):
        self.check_rows([bound_row("':' every half second")])


class WaitBoundSlowNoise(ReplyCase):
    def test_replies(self):
        self.check_rows([bound_row("slow noise without ':'")])


# ---- Devices ------------------------------------------------------------------------------------

class Devices(FaultCase):
    def assert_unusable(self, v, path, reason):
        """The next command says once why the device cannot be used, a read times out, and the
        program ends as usual."""
        v.key("5")
        out = v.expect("Register Number = ") + self.read_register(v, 1)
        self.assertIn(f"cannot open {path}: {reason}", out)
        self.assertEqual(out.count("cannot open"), 1, out)
        if reason == "Permission denied":
            self.assertIn("the user needs the device's group", out)
        self.assertIn(TIMEOUT, out)
        self.leave(v)

    def test_far_end_hangs_up_mid_transaction_and_comes_back(self):
        end = self.far_end()
        v = self.console(end.link)
        v.key("5")
        v.expect("Register Number = ")
        v.answer("1")
        v.expect("Read or Write (<r>/w) = ")
        v.answer("")
        deadline = time.monotonic() + 3
        while not end.requests and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.3)
        end.hang_up()
        self.assertIn(TIMEOUT, v.expect("Register Number = "))
        cpu = v.cpu_seconds()
        time.sleep(1.5)
        self.assertLess(v.cpu_seconds() - cpu, 0.15, "no spinning on a hung-up line")
        end.come_back()
        found = end.settings()
        end.replies.append([REGISTER_1])
        time.sleep(1.3)  # the line is tried again once a second
        self.assertIn(DATA_1234, self.read_register(v, 1))
        self.leave(v)
        self.assertEqual(end.settings(), found, "the returned device's settings put back")

    def test_device_that_vanished_between_commands(self):
        end = self.far_end([[REGISTER_1]])
        v = self.console(end.link)
        v.key("5")
        v.expect("Register Number = ")
        self.assertIn(DATA_1234, self.read_register(v, 1))
        v.answer("")
        v.expect(MENU)
        end.hang_up()
        self.assert_unusable(v, end.link, "No such file or directory")

    def test_device_that_cannot_be_opened(self):
        path = os.path.join(self.workdir, "not-a-device")
        os.mkdir(path)
        v = self.console(path)
        self.assert_unusable(v, path, "Is a directory")

    def test_device_that_is_denied(self):
        end = self.far_end()
        pts = os.ttyname(end.slave)
        if ROOT:
            # Root opens any node whatever its mode; on a file system mounted nodev no device
            # node can be opened at all.
            if not private_mounts_work():
                self.skipTest("running as root without a private mount namespace")
            nodes = os.path.join(self.workdir, "nodev")
            os.mkdir(nodes)
            node = os.path.join(nodes, "ttyS0")
            rdev = os.stat(pts).st_rdev
            argv = in_private_mounts(f"mount -t tmpfs -o nodev none {nodes}\n"
                                     f"mknod {node} c {os.major(rdev)} {os.minor(rdev)}")
            v = self.console(node, argv=argv)
        else:
            os.chmod(pts, 0)
            node = pts
            v = self.console(node)
        self.assert_unusable(v, node, "Permission denied")


# ---- VORTEN.CFG ---------------------------------------------------------------------------------

def regular(data):
    def make(path):
        with open(path, "wb") as f:
            f.write(data)
    return make


def link_to_dev_full(path):
    os.symlink("/dev/full", path)


def is_fifo(path):
    return stat.S_ISFIFO(os.lstat(path).st_mode)


def is_directory(path):
    return stat.S_ISDIR(os.lstat(path).st_mode)


def links_to_dev_full(path):
    return os.path.islink(path) and os.readlink(path) == "/dev/full"


def content(path):
    with open(path, "rb") as f:
        return f.read()


SAVED = "Updating configuration file...\r\n"
CANNOT_OPEN = "Not able to open configuration file for update...\r\n"
NOT_SAVED = "Not able to "  # either message of a failed save

GARBAGE = bytes(range(256)) * 4
HUGE = b"1 4\n" + b"9" * (8 << 20)


@dataclass
class CfgRow:
    name: str
    make: object          # makes VORTEN.CFG at the path given
    shown: tuple          # the port and speed the communication menu shows at start
    outcomes: list        # the acceptable (status, signal, file) after choosing COM2 and leaving;
    #                       file is the bytes VORTEN.CFG must hold, or a test of the path
    screen: str = SAVED
    mounts: str = None    # mount commands run for the program, in a namespace of its own
    limits: tuple = ()


CFG_ROWS = [
    CfgRow("absent", None, ("COM1", "9600"), [(0, None, b"1 3\n")]),
    CfgRow("empty", regular(b""), ("COM1", "9600"), [(0, None, b"1 3\n")]),
    CfgRow("garbage", regular(GARBAGE), ("COM1", "9600"), [(0, None, b"1 3\n")]),
    CfgRow("out of range", regular(b"9 9\n"), ("COM1", "9600"), [(0, None, b"1 3\n")]),
    CfgRow("huge", regular(HUGE), ("COM2", "19200"), [(0, None, b"1 4\n")]),
    CfgRow("a directory", os.mkdir, ("COM1", "9600"), [(3, None, is_directory)],
           screen=CANNOT_OPEN),
    CfgRow("a FIFO", os.mkfifo, ("COM1", "9600"), [(3, None, is_fifo)], screen=CANNOT_OPEN),
    CfgRow("a link to /dev/full", link_to_dev_full, ("COM1", "9600"),
           [(3, None, links_to_dev_full)], screen=CANNOT_OPEN),
    CfgRow("file-size limit", regular(b"2 4\n"), ("COM3", "19200"),
           [(3, None, b"2 4\n"), (None, signal.SIGXFSZ, b"2 4\n")], screen=NOT_SAVED,
           limits=((resource.RLIMIT_FSIZE, 0),)),
    CfgRow("read-only file", regular(b"2 4\n"), ("COM3", "19200"), [(3, None, b"2 4\n")],
           screen=NOT_SAVED, mounts="mount --bind -o ro {cfg} {cfg}"),
    CfgRow("read-only directory, writable file", regular(b"2 4\n"), ("COM3", "19200"),
           [(0, None, b"1 4\n")],
           mounts="ln {cfg} {work}/outside\nmount --bind -o ro {dir} {dir}\n"
                  "mount --bind {work}/outside {cfg}"),
    CfgRow("read-only directory and file", regular(b"2 4\n"), ("COM3", "19200"),
           [(3, None, b"2 4\n")], screen=NOT_SAVED, mounts="mount --bind -o ro {dir} {dir}"),
]


class ConfigurationFile(FaultCase):
    def run_row(self, row, simulator):
        cfgdir = os.path.join(self.workdir, "cfg")
        os.mkdir(cfgdir)
        path = os.path.join(cfgdir, CFG)
        if row.make:
            row.make(path)
        argv = None
        if row.limits and under_thread_sanitizer():
            self.skipTest("the thread sanitizer's runtime writes a file at start, which the limit"
                          " forbids")
        if row.mounts:
            if not private_mounts_work():
                self.skipTest("needs a private mount namespace (root)")
            script = row.mounts.format(cfg=path, dir=cfgdir, work=self.workdir)
            argv = in_private_mounts(f"{script}\ncd {cfgdir}")
        v = self.own(Vorten(cfgdir, simulator.link, argv=argv, limits=row.limits))
        start = time.monotonic()
        v.expect(MENU, timeout=3)
        self.assertLess(time.monotonic() - start, 2.5, "the program starts at once")
        v.key("1")
        screen = v.expect(MENU)
        self.assertIn(f"1. Comm Port       : {row.shown[0]}\r\n", screen)
        self.assertIn(f"2. Baud Rate       : {row.shown[1]}\r\n", screen)
        v.key("1")
        v.expect(MENU)
        v.key("2")  # COM2
        v.expect(MENU)
        v.key("4")  # leave: the file is written
        index, out = v.expect_any([MENU, pexpect.EOF], timeout=5)
        if index == 0:
            v.key("\x1b")
        status, sig = v.wait_exit()
        results = []
        for want_status, want_signal, want_file in row.outcomes:
            if callable(want_file):
                file_ok = want_file(path)
            else:
                file_ok = os.path.isfile(path) and content(path) == want_file
            results.append((status, sig) == (want_status, want_signal) and file_ok)
        self.assertTrue(any(results),
                        f"status {status}, signal {sig}, file {self.describe(path)}; "
                        f"wanted one of {row.outcomes}")
        self.assertIn(row.screen, out)
        self.assertEqual(v.stty(), v.before, "terminal settings restored")
        if sig is None:  # a process killed on the way may leave its unfinished file behind
            leftovers = sorted(set(os.listdir(cfgdir)) - {CFG})
            self.assertEqual(leftovers, [], "no other file left in the directory")

    @staticmethod
    def describe(path):
        if not os.path.lexists(path):
            return "absent"
        if os.path.islink(path):
            return f"link to {os.readlink(path)}"
        if not os.path.isfile(path):
            return "not a regular file"
        data = content(path)
        return repr(data[:20]) + (f"... ({len(data)} bytes)" if len(data) > 20 else "")

    def test_every_kind_of_configuration_file(self):
        for row in CFG_ROWS:
            with self.subTest(row.name):
                self.release_all()
                for name in os.listdir(self.workdir):
                    subprocess.run(["rm", "-rf", os.path.join(self.workdir, name)], check=True)
                self.run_row(row, self.simulator())


# ---- End of console input -----------------------------------------------------------------------

EOF_ROWS = [
    # name, what the pipe holds before it ends
    ("at the main menu", b""),
    ("at a line prompt", b"5"),
    ("in the middle of a line", b"51"),
    ("at a press-any-key wait", b"11x"),
    ("at a sub-menu", b"11"),
]


class EndOfInput(FaultCase):
    def test_input_from_a_pipe_that_ends(self):
        sim = self.simulator()
        for name, script in EOF_ROWS:
            with self.subTest(name):
                result = self.run_vorten(input=script, text=False, timeout=10, com1=sim.link)
                self.assertEqual(result.returncode, 0)
                self.assertTrue(result.stdout.endswith(b"Program terminated by user...\n"),
                                result.stdout[-80:])
                self.assertFalse(os.path.exists(os.path.join(self.workdir, CFG)))

    def test_ctrl_d_at_a_line_prompt(self):
        end = self.far_end()
        v = self.console(end.link)
        v.key("5")
        v.expect("Register Number = ")
        v.key("\x04")
        v.expect(BREAK)
        self.assertEqual(v.wait_exit(), (0, None))
        self.assertEqual(v.stty(), v.before)

    def test_terminal_hangs_up(self):
        end = self.far_end(raw=False)
        found = end.settings()
        v = self.console(end.link)
        v.key("5")
        v.expect("Register Number = ")
        os.close(v.master)
        v.master = -1
        self.assertEqual(v.wait_exit(timeout=4), (0, None))
        self.assertEqual(end.settings(), found, "serial device settings restored")


# ---- Signals ------------------------------------------------------------------------------------

# Where the program is when the signal comes: the keys that lead there, each with what to wait for
# after it ("request": until the far end has the request).
PROMPTS = [
    ("main menu", []),
    ("communication menu", [("1", MENU)]),
    ("port sub-menu", [("1", MENU), ("1", MENU)]),
    ("press-any-key wait", [("1", MENU), ("1", MENU), ("x", "press any key...")]),
    ("unit address entry", [("1", MENU), ("3", "Unit Address= ")]),
    ("register number entry", [("5", "Register Number = ")]),
    ("reply wait", [("5", "Register Number = "), ("1\r", "Read or Write (<r>/w) = "),
                    ("\r", "request")]),
]

# How the signal is sent, and how the program must end: a break (status 0, the message) or
# killed by the signal; either way with the terminal and the serial device put back.
SIGNALS = [
    ("Ctrl-C", "\x03", (0, None)),
    ("SIGTERM", signal.SIGTERM, (0, None)),
    ("SIGHUP", signal.SIGHUP, (0, None)),
    ("SIGQUIT", signal.SIGQUIT, (None, signal.SIGQUIT)),
    ("SIGUSR1", signal.SIGUSR1, (None, signal.SIGUSR1)),
]


class Signals(FaultCase):
    def reach(self, v, end, steps):
        for keys, then in steps:
            v.key(keys)
            if then == "request":
                deadline = time.monotonic() + 3
                while not end.requests and time.monotonic() < deadline:
                    time.sleep(0.01)
                self.assertTrue(end.requests)
                time.sleep(0.3)  # well inside the wait
            else:
                v.expect(then)

    def test_signals_at_every_kind_of_prompt(self):
        for prompt, steps in PROMPTS:
            for name, how, ends in SIGNALS:
                with self.subTest(prompt=prompt, signal=name):
                    self.release_all()
                    end = self.far_end(raw=False)  # silent, and cooked as a fresh device is
                    found = end.settings()
                    v = self.console(end.link)
                    self.reach(v, end, steps)
                    sent = time.monotonic()
                    if isinstance(how, str):
                        v.key(how)
                    else:
                        v.send_signal(how)
                    if ends == (0, None):
                        v.expect(BREAK, timeout=3)
                        self.assertLess(time.monotonic() - sent, 2.5, "acted on soon")
                    self.assertEqual(v.wait_exit(timeout=4), ends)
                    self.assertEqual(v.stty(), v.before, "terminal settings restored")
                    self.assertEqual(end.settings(), found, "serial device settings restored")

    def test_ctrl_z_and_fg(self):
        """Under a job-control shell: after fg the program takes single keys again, each echoed
        once, where it stopped; the terminal ends as it was before the program."""
        end = self.far_end([[REGISTER_1], [REGISTER_1]])
        rows = [
            # where it stops, the keys that lead there with what to wait for
            ("main menu", []),
            ("register number entry", [("5", "Register Number = ")]),
        ]
        for where, steps in rows:
            with self.subTest(where):
                shell = self.own(Vorten(self.workdir, end.link,
                                         argv=["bash", "--norc", "--noprofile", "-i"],
                                         env={"PS1": "$ "}))
                shell.expect("$ ")
                shell.answer("stty -g > before")
                shell.expect("$ ")
                shell.answer(VORTEN)
                shell.expect(MENU)
                for keys, then in steps:
                    shell.key(keys)
                    shell.expect(then)
                shell.key("\x1a")
                shell.expect("$ ", timeout=3)
                shell.answer("fg")
                shell.expect(VORTEN)
                time.sleep(0.3)
                if not steps:
                    shell.key("5")  # a single key, no Enter
                    shell.expect("Register Number = ", timeout=2)
                shell.key("1\r")
                out = shell.expect("Read or Write (<r>/w) = ", timeout=2)
                self.assertEqual(out.count("1"), 1, f"echoed once: {out!r}")
                shell.answer("")
                self.assertIn(DATA_1234, shell.expect("Register Number = "))
                shell.answer("")
                shell.expect(MENU)
                shell.key("\x1b")
                shell.expect("$ ")
                shell.answer("stty -g > after; exit")
                shell.wait_exit()
                after, before = (content(os.path.join(self.workdir, name))
                                 for name in ("after", "before"))
                self.assertEqual(after, before, "terminal as before the program")

if __name__ == "__main__":
    unittest.main()
