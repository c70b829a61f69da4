"""Helpers of the fault suite. VORTEN runs on a pseudo-terminal the test makes itself, so that the
terminal's settings can be read (stty -g) before the program starts and after it ends, and a
signal can be sent to the program alone. COM1 is a pty whose far end the test plays from a thread:
it answers each request with a scripted reply (text and pauses), floods the line, or hangs up."""

import fcntl
import os
import random
import resource
import select
import struct
import subprocess
import termios
import threading
import time
import tty

import pexpect
from pexpect import fdpexpect

from harness import VORTEN

CLK_TCK = os.sysconf("SC_CLK_TCK")


def lrc(hex_text):
    return f"{(-sum(bytes.fromhex(hex_text))) & 0xFF:02X}"


def frame(hex_text):
    """A Modbus ASCII frame of the message given in hex, with its LRC, CR and LF."""
    return f":{hex_text}{lrc(hex_text)}\r\n".encode()


def stty_g(path):
    return subprocess.run(["stty", "-g", "-F", path], capture_output=True, text=True,
                          check=True).stdout.strip()


def private_mounts_work():
    """Whether this process may run a child in a mount namespace of its own (root may)."""
    return subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0


def in_private_mounts(script):
    """The start of a command line that runs `script` (mount commands) in a mount namespace of
    its own and then VORTEN in it, under the same process id."""
    return ["unshare", "-m", "--propagation", "private", "sh", "-ec",
            script + '\nexec "$0"', VORTEN]


class Console:
    """VORTEN on a pty of the test's own, as the session leader with it as controlling terminal.
    `limits` are (resource, value) pairs set in the child; `argv` replaces the plain program."""

    def __init__(self, workdir, com1, argv=None, limits=(), env=None, timeout=6):
        self.master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 60, 200, 0, 0))
        self.path = os.ttyname(slave)
        self.before = stty_g(self.path)
        full_env = dict(os.environ, VORTEN_COM1=com1, TERM="xterm")
        full_env.update(env or {})

        def child_setup():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            for which, value in limits:
                resource.setrlimit(which, (value, value))

        self.proc = subprocess.Popen(argv or [VORTEN], stdin=slave, stdout=slave, stderr=slave,
                                     cwd=workdir, env=full_env, start_new_session=True,
                                     preexec_fn=child_setup)
        os.close(slave)
        self.screen = fdpexpect.fdspawn(self.master, encoding="latin-1", timeout=timeout)

    def expect(self, text, timeout=-1):
        """Waits for text; returns what came before it, frames' CR CR LF read as CR LF."""
        return self.expect_any([text], timeout)[1]

    def expect_any(self, texts, timeout=-1):
        """Waits for the first of texts (pexpect.EOF may be one); returns its index and what came
        before it. Not seeing any fails the test, with what was shown last."""
        try:
            index = self.screen.expect_exact(texts, timeout=timeout)
        except (pexpect.TIMEOUT, pexpect.EOF) as e:
            why = "timed out" if isinstance(e, pexpect.TIMEOUT) else "the program ended"
            seen = self.screen.before if isinstance(self.screen.before, str) else ""
            raise AssertionError(f"waiting for {texts!r}: {why}; last shown {seen[-300:]!r}") \
                from None
        return index, self.screen.before.replace("\r\r\n", "\r\n")

    def key(self, keys):
        os.write(self.master, keys.encode("latin-1"))

    def answer(self, line):
        self.key(line + "\r")

    def send_signal(self, sig):
        self.proc.send_signal(sig)

    def rest(self, timeout=3):
        """What the program shows until it ends (or the timeout)."""
        chunks = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                if self.proc.poll() is not None:
                    break
                continue
            try:
                data = os.read(self.master, 65536)
            except OSError:
                break
            if not data:
                break
            chunks.append(data.decode("latin-1"))
        return "".join(chunks).replace("\r\r\n", "\r\n")

    def wait_exit(self, timeout=5):
        """(exit status, None) or (None, signal number); (None, None) if it did not end."""
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None, None
        return (code, None) if code >= 0 else (None, -code)

    def stty(self):
        return stty_g(self.path)

    def rss_kb(self):
        with open(f"/proc/{self.proc.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise RuntimeError("no VmRSS")

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        try:
            os.close(self.master)
        except OSError:
            pass


class FarEnd:
    """COM1 as a pty with a link in workdir; the test plays the far end from a thread.

    Each request (up to its LF) is answered with the next scripted reply: a list of bytes to send
    and numbers (seconds of silence), or None for no answer. `stream` is sent meanwhile, request
    or not: an iterator of the same steps. A fresh pty is cooked; raw=True makes it raw at once,
    as the slave of a real line would be."""

    def __init__(self, workdir, replies=(), raw=True, name="com1"):
        self.link = os.path.join(workdir, name)
        self.replies = list(replies)
        self.requests = []
        self.sent = 0
        self.lock = threading.Lock()
        self._stop = threading.Event()
        self._stream = None
        self._open(raw)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _open(self, raw=True):
        self.master, self.slave = os.openpty()
        if raw:
            tty.setraw(self.slave)
        os.set_blocking(self.master, False)
        self._point_link_at(os.ttyname(self.slave))

    def _point_link_at(self, target):
        staging = self.link + ".new"
        if os.path.lexists(staging):
            os.unlink(staging)
        os.symlink(target, staging)
        os.replace(staging, self.link)

    def settings(self):
        return termios.tcgetattr(self.slave)

    def stream(self, steps):
        with self.lock:
            self._stream = iter(steps)

    def hang_up(self):
        """The far end goes away, as a pulled adapter does: the pty is closed and the link taken
        away with it. (Left dangling, the link would name a pty number the system hands to the
        next pty opened, perhaps another test's console, which the program then tries.)"""
        with self.lock:
            for fd in (self.master, self.slave):
                os.close(fd)
            self.master = self.slave = -1
            if os.path.lexists(self.link):
                os.unlink(self.link)

    def come_back(self):
        with self.lock:
            self._open()

    def _serve(self):
        buf = b""
        script = None
        wake = 0.0
        stream_wake = 0.0
        while not self._stop.is_set():
            with self.lock:
                master = self.master
            if master < 0:
                time.sleep(0.02)
                continue
            try:
                ready, _, _ = select.select([master], [], [], 0.002)
            except (OSError, ValueError):
                continue
            now = time.monotonic()
            with self.lock:
                if self.master != master:
                    continue
                if ready:
                    try:
                        buf += os.read(master, 4096)
                    except OSError:
                        pass
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    self.requests.append(line + b"\n")
                    reply = self.replies.pop(0) if self.replies else None
                    if reply is not None and script is None:
                        script, wake = iter(reply), now
                script, wake = self._run(script, wake, now)
                self._stream, stream_wake = self._run(self._stream, stream_wake, now)

    def _run(self, steps, wake, now):
        """Sends what is due of steps; returns what is left of them and when it is due."""
        while steps is not None and now >= wake:
            step = next(steps, None)
            if step is None:
                return None, 0.0
            if isinstance(step, (int, float)):
                return steps, now + step
            try:
                self.sent += os.write(self.master, step)
            except (BlockingIOError, OSError):
                pass  # the line is full: that part of a flood is lost
        return steps, wake

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=2)
        if self.master >= 0:
            self.hang_up()
        if os.path.lexists(self.link):
            os.unlink(self.link)


def every(seconds, text, total):
    """Steps that send text every `seconds` for `total` seconds."""
    for _ in range(int(total / seconds)):
        yield text
        yield seconds


def random_flood(seed, line_feeds=True, chunk=4096, pause=0.001):
    """Steps of random bytes for ever; without line feeds (either parity) when line_feeds is
    false."""
    rng = random.Random(seed)
    while True:
        data = rng.randbytes(chunk)
        if not line_feeds:
            data = data.replace(b"\n", b"x").replace(b"\x8a", b"y")
        yield data
        yield pause
