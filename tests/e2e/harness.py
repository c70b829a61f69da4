"""Drives VORTEN for real: the program under a pseudo-terminal (pexpect), its COM1 wired over a
pty to a Modbus slave (the project's simulator, pymodbus's own ASCII framer, or a scripted peer
that sends whatever reply a test needs)."""

import os
import select
import shutil
import signal
import subprocess
import tempfile
import termios
import time
import tty
import unittest

import pexpect

VORTEN = os.environ.get("VORTEN_BIN", "vorten")
SLAVE = os.environ.get("VORTEN_SLAVE_BIN", "vorten-slave")
PYTHON = os.environ.get("VORTEN_PYTHON", "/usr/bin/python3")
HERE = os.path.dirname(os.path.abspath(__file__))

MENU_PROMPT = "Choose Option: "
MAIN_MENU = (
    "   Corvantis\r\n   VORTEN: Modbus Communications Utility\r\n   Revision 2.02 9/16/95\r\n\r\n"
    "   ---Main Menu---\r\n1. Communication Parameters.\r\n2. Read coils.\r\n3. Read inputs.\r\n"
    "4. Force single coil.\r\n5. Read/write registers.\r\n6. Exit (ESC)\r\n\r\nChoose Option: "
)


def under_thread_sanitizer():
    """Whether VORTEN is a thread-sanitizer build: its runtime writes a file as it starts (which a
    file-size limit forbids) and its shadow memory grows the resident set on its own."""
    with open(shutil.which(VORTEN) or VORTEN, "rb") as binary:
        return b"__tsan_init" in binary.read()


def wait_for_path(path, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise RuntimeError(f"{path} did not appear")
        time.sleep(0.02)


class SlaveProcess:
    """A slave program that serves a pty at `link`; owned and stopped by the test."""

    def __init__(self, argv, link):
        self.link = link
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        wait_for_path(link)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc.stdout:
            self.proc.stdout.close()


def start_simulator(workdir, *options):
    link = os.path.join(workdir, "com1")
    return SlaveProcess([SLAVE, "--link", link, *options], link)


def start_pymodbus_slave(workdir):
    link = os.path.join(workdir, "com1")
    return SlaveProcess([PYTHON, os.path.join(HERE, "pymodbus_slave.py"), link], link)


class ScriptedPeer:
    """The far end of a pty of our own: collects each request up to its line feed and answers it
    with the next scripted reply (bytes; None for no reply)."""

    def __init__(self, workdir, replies):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.link = os.path.join(workdir, "com1")
        os.symlink(os.ttyname(self.slave), self.link)
        self.replies = list(replies)
        self.requests = []

    def serve(self, count=1, timeout=5.0):
        """Answers `count` requests; returns the requests received."""
        got = []
        buf = b""
        deadline = time.monotonic() + timeout
        while len(got) < count and time.monotonic() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                continue
            buf += os.read(self.master, 512)
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                got.append(line + b"\n")
                reply = self.replies.pop(0) if self.replies else None
                if reply is not None:
                    os.write(self.master, reply)
        self.requests += got
        return got

    def stop(self):
        os.unlink(self.link)  # first: a closed pty's number goes to the next pty opened
        os.close(self.master)
        os.close(self.slave)


class Vorten:
    """VORTEN under a pseudo-terminal, COM1 wired to `link`, run in `workdir`."""

    def __init__(self, workdir, link, extra_env=None, timeout=6, args=()):
        env = dict(os.environ, VORTEN_COM1=link, TERM="xterm")
        env.update(extra_env or {})
        self.child = pexpect.spawn(
            VORTEN, list(args), cwd=workdir, env=env, encoding="latin-1", timeout=timeout,
            dimensions=(60, 200))

    def expect(self, text, timeout=-1):
        """Waits for text; returns what came before it. A frame's own CR LF reaches the screen as
        CR CR LF (the terminal adds a CR to every LF); both read alike here."""
        self.child.expect_exact(text, timeout=timeout)
        return self.child.before.replace("\r\r\n", "\r\n")

    def menu(self):
        return self.expect(MENU_PROMPT)

    def key(self, k):
        self.child.send(k)

    def answer(self, line):
        self.child.send(line + "\r")

    def wait_exit(self, timeout=5):
        self.child.expect(pexpect.EOF, timeout=timeout)
        self.child.close()
        return self.child.exitstatus, self.child.signalstatus


class E2ETestCase(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="vorten-e2e-")
        self.owned = []

    def tearDown(self):
        self.release_all()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def release_all(self):
        """Stops every process and pty the test owns."""
        for thing in reversed(self.owned):
            try:
                if isinstance(thing, Vorten):
                    thing.child.close(force=True)
                else:
                    thing.stop()
            except Exception:  # pylint: disable=broad-except
                pass
        self.owned.clear()

    def own(self, thing):
        self.owned.append(thing)
        return thing

    def simulator(self, *options):
        return self.own(start_simulator(self.workdir, *options))

    def vorten(self, link, **kw):
        v = self.own(Vorten(self.workdir, link, **kw))
        v.menu()
        return v

    def read_register(self, v, number, expect_after="Register Number = "):
        v.answer(str(number))
        v.expect("Read or Write (<r>/w) = ")
        v.answer("")
        return v.expect(expect_after)

    def read_coils(self, v, first, count):
        """At "Starting coil address = ": reads `count` coils from `first`; the output up to the
        next such prompt."""
        v.answer(str(first))
        v.expect("Number of coils = ")
        v.answer(str(count))
        return v.expect("Starting coil address = ")

    def force_coil(self, v, number, state):
        """At "Coil address = ": forces coil `number`; the output up to the next such prompt."""
        v.answer(str(number))
        v.expect("Force on/off <0/1> = ")
        v.answer(str(state))
        return v.expect("Coil address = ")

    def write_register(self, v, number, value):
        v.answer(str(number))
        v.expect("Read or Write (<r>/w) = ")
        v.answer("w")
        v.expect("New Data = ")
        v.answer(str(value))
        return v.expect("Register Number = ")
