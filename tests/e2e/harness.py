"""Drives VORTEN for real, the one way every end-to-end test does.

- `run_vorten` and `spawn_vorten`: the program on pipes, run to its end with what it wrote kept
  (a subcommand, or the menus fed a script), or started in the background (a poll or a monitor
  the test then signals, reads or ends). Both give it the environment of `vorten_env`.
- `Vorten`: the program on a pseudo-terminal the test makes itself, as the session leader with it
  as its controlling terminal, so that the terminal's settings can be read (stty -g) before it
  starts and after it ends, a signal goes to the program alone, resource limits are set in the
  child, and everything the screen showed is kept.
- `FarEnd`: COM1 as a pty whose far end the test plays from a thread: it answers each request
  with a scripted reply (text and pauses) or from a model of a slave, echoes requests as an
  adapter that hears itself does, floods the line, hangs up and comes back.
- The project's simulator and pymodbus's own ASCII slave as slave processes; `frame` and `lrc`
  for the frames a test writes; the traffic log read back; processor time and wake-ups.
"""

import fcntl
import io
import os
import random
import re
import resource
import select
import shutil
import struct
import subprocess
import tempfile
import termios
import threading
import time
import tty
import unittest

import pexpect
from pexpect import fdpexpect

VORTEN = os.environ.get("VORTEN_BIN", "vorten")
SLAVE = os.environ.get("VORTEN_SLAVE_BIN", "vorten-slave")
PYTHON = os.environ.get("VORTEN_PYTHON", "/usr/bin/python3")
HERE = os.path.dirname(os.path.abspath(__file__))
CLK_TCK = os.sysconf("SC_CLK_TCK")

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


def stty_g(path):
    return subprocess.run(["stty", "-g", "-F", path], capture_output=True, text=True,
                          check=True).stdout.strip()


def private_mounts_work():
    """Whether this process may run a child in a mount namespace of its own (root may)."""
    return subprocess.run(["unshare", "-m", "true"], capture_output=True, check=False).returncode == 0


def in_private_mounts(script):
    """The start of a command line that runs `script` (mount commands) in a mount namespace of
    its own and then VORTEN in it, under the same process id."""
    return ["unshare", "-m", "--propagation", "private", "sh", "-ec",
            script + '\nexec "$0"', VORTEN]


# ---- Frames -------------------------------------------------------------------------------------

def lrc(message):
    """The LRC of a message given as bytes (or a list of byte values)."""
    return (-sum(bytes(message))) & 0xFF


def frame(message):
    """A Modbus ASCII frame, with its LRC, CR and LF, of the message given as hex text or bytes."""
    data = bytes.fromhex(message) if isinstance(message, str) else bytes(message)
    return b":" + (data.hex() + f"{lrc(data):02x}").upper().encode() + b"\r\n"


# ---- Processes ----------------------------------------------------------------------------------

def cpu_seconds(pid):
    """User and system time the process has used so far."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def wakeups(pid):
    """How often the program's own threads (the main line and those it names VORTEN ...) have
    gone to sleep so far: voluntary context switches. Unlike processor time, which the kernel
    charges in whole clock ticks and a loaded machine inflates, this counts only what the program
    does; a sanitizer's runtime threads, which wake on their own, are left out."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm", encoding="ascii") as f:
                own = task == str(pid) or f.read().startswith("VORTEN")
            if not own:
                continue
            with open(f"/proc/{pid}/task/{task}/status", encoding="ascii") as f:
                total += sum(int(line.split()[1]) for line in f
                             if line.startswith("voluntary_ctxt_switches:"))
        except FileNotFoundError:
            continue  # a thread that ended meanwhile
    return total


def end_process(proc, timeout=5):
    """Ends a process the test started, if it is still running: SIGTERM, then SIGKILL once
    `timeout` seconds have passed."""
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class SlaveProcess:
    """A slave program that serves a pty at `link`; owned and stopped by the test."""

    def __init__(self, argv, link):
        self.link = link
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        wait_for_path(link)

    def stop(self):
        end_process(self.proc)
        if self.proc.stdout:
            self.proc.stdout.close()


def start_simulator(workdir, *options, name="com1"):
    link = os.path.join(workdir, name)
    return SlaveProcess([SLAVE, "--link", link, *options], link)


def start_pymodbus_slave(workdir):
    link = os.path.join(workdir, "com1")
    return SlaveProcess([PYTHON, os.path.join(HERE, "pymodbus_slave.py"), link], link)


# ---- The program ----------------------------------------------------------------------------------

def vorten_env(com1=None, env=None):
    """The environment VORTEN runs in: the test's own without any VORTEN_COMn (a developer's own
    setting must not wire the test's ports), COM1 wired to `com1` if given, then `env`."""
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("VORTEN_COM")}
    if com1 is not None:
        full_env["VORTEN_COM1"] = com1
    full_env.update(env or {})
    return full_env


def run_vorten(*args, com1=None, env=None, input=None,  # pylint: disable=redefined-builtin
               stdin=subprocess.DEVNULL, cwd=None, timeout=30, text=True, wrapper=()):
    """VORTEN with `args`, run to its end on pipes: a CompletedProcess with its status, stdout
    and stderr (str, or bytes with text=False). `input` is fed to its standard input (the menus'
    keys); otherwise standard input is `stdin`, /dev/null by default. `wrapper` is a command that
    runs VORTEN, which follows it on the command line (a shell that sets a limit, strace)."""
    stdin = None if input is not None else stdin
    return subprocess.run([*wrapper, VORTEN, *args], input=input, stdin=stdin, capture_output=True,
                          text=text, timeout=timeout, cwd=cwd, env=vorten_env(com1, env),
                          check=False)


def spawn_vorten(*args, com1=None, env=None, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                 stderr=subprocess.PIPE, cwd=None, text=True):
    """VORTEN with `args` started in the background: its Popen, whose pipes the caller reads and
    whose end the caller waits for (E2ETestCase.spawn_vorten stops it at the end of the test)."""
    # pylint: disable-next=consider-using-with
    return subprocess.Popen([VORTEN, *args], stdin=stdin, stdout=stdout, stderr=stderr,
                            text=text, cwd=cwd, env=vorten_env(com1, env))


class Spawned:  # pylint: disable=too-few-public-methods
    """A background VORTEN owned by a test: ended (SIGTERM, then SIGKILL) if still running when
    the test is done, and its pipes closed."""

    def __init__(self, proc):
        self.proc = proc

    def stop(self):
        end_process(self.proc)
        for pipe in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if pipe:
                pipe.close()


class Vorten:  # pylint: disable=too-many-instance-attributes
    """VORTEN on a pty of the test's own, run in `workdir`, as the session leader with the pty as
    its controlling terminal. COM1 is wired to `com1` through VORTEN_COM1 (no VORTEN_COMn of the
    test's own environment reaches it); `args` is its command line, `argv` replaces the whole
    command (a wrapper that execs VORTEN); `limits` are (resource, value) pairs set in the child;
    with `console_as_com1` COM1 is the program's own terminal (`--com1 $(tty)`)."""

    def __init__(self, workdir, com1=None, args=(), argv=None, limits=(), env=None, timeout=6,
                 console_as_com1=False):
        self.master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 60, 200, 0, 0))
        self.path = os.ttyname(slave)
        self.before = stty_g(self.path)
        full_env = vorten_env(com1, {"TERM": "xterm", **(env or {})})
        if argv is None:
            argv = [VORTEN, *args]
            if console_as_com1:
                argv = ["/bin/sh", "-c", 'exec "$0" --com1 "$(tty)" "$@"', VORTEN, *args]

        def child_setup():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            for which, value in limits:
                resource.setrlimit(which, (value, value))

        # pylint: disable-next=subprocess-popen-preexec-fn,consider-using-with
        self.proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, cwd=workdir,
                                     env=full_env, start_new_session=True,
                                     preexec_fn=child_setup)
        os.close(slave)
        self.pid = self.proc.pid
        self.screen_in = fdpexpect.fdspawn(self.master, encoding="latin-1", timeout=timeout)
        self.seen = io.StringIO()
        self.screen_in.logfile_read = self.seen

    # -- the screen

    def expect(self, text, timeout=-1):
        """Waits for text; returns what came before it. A frame's own CR LF reaches the screen as
        CR CR LF (the terminal adds a CR to every LF); both read alike here."""
        return self.expect_any([text], timeout)[1]

    def expect_any(self, texts, timeout=-1):
        """Waits for the first of texts (pexpect.EOF may be one); returns its index and what came
        before it. Not seeing any fails the test, with what was shown last."""
        try:
            index = self.screen_in.expect_exact(texts, timeout=timeout)
        except (pexpect.TIMEOUT, pexpect.EOF) as e:
            why = "timed out" if isinstance(e, pexpect.TIMEOUT) else "the program ended"
            seen = self.screen_in.before if isinstance(self.screen_in.before, str) else ""
            raise AssertionError(f"waiting for {texts!r}: {why}; last shown {seen[-300:]!r}") \
                from None
        before = self.screen_in.before
        return index, before.replace("\r\r\n", "\r\n") if isinstance(before, str) else ""

    def expect_re(self, pattern, timeout=-1):
        """Waits for a regular expression; returns its match."""
        try:
            self.screen_in.expect(pattern, timeout=timeout)
        except (pexpect.TIMEOUT, pexpect.EOF) as e:
            why = "timed out" if isinstance(e, pexpect.TIMEOUT) else "the program ended"
            seen = self.screen_in.before if isinstance(self.screen_in.before, str) else ""
            raise AssertionError(f"waiting for /{pattern}/: {why}; last shown {seen[-300:]!r}") \
                from None
        return self.screen_in.match

    def menu(self):
        return self.expect(MENU_PROMPT)

    def screen(self):
        """All the screen showed so far, a CR LF on the screen as CR LF (as expect() gives it)."""
        return self.seen.getvalue().replace("\r\r\n", "\r\n")

    def rest(self, timeout=3):
        """What the program shows until it ends (or the timeout)."""
        chunks = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.master < 0:  # the test hung the terminal up
                if self.proc.poll() is not None:
                    break
                time.sleep(0.05)
                continue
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
        text = "".join(chunks)
        self.seen.write(text)
        return text.replace("\r\r\n", "\r\n")

    # -- the keyboard

    def key(self, keys):
        os.write(self.master, keys.encode("latin-1"))

    def answer(self, line):
        self.key(line + "\r")

    def sendeof(self):
        """End of input, as the terminal's EOF character at the start of a line gives it."""
        self.key(chr(termios.tcgetattr(self.master)[6][termios.VEOF][0]))

    # -- the process

    def send_signal(self, sig):
        self.proc.send_signal(sig)

    def wait_exit(self, timeout=5):
        """(exit status, None) or (None, signal number); (None, None) if it did not end. What it
        showed meanwhile is read on, so that a full terminal cannot hold it."""
        deadline = time.monotonic() + timeout
        while self.proc.poll() is None and time.monotonic() < deadline:
            self.rest(timeout=0.05)
        if self.proc.poll() is None:
            return None, None
        code = self.proc.returncode
        return (code, None) if code >= 0 else (None, -code)

    def stty(self):
        return stty_g(self.path)

    def rss_kb(self):
        with open(f"/proc/{self.pid}/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise RuntimeError("no VmRSS")

    def cpu_seconds(self):
        return cpu_seconds(self.pid)

    def wakeups(self):
        return wakeups(self.pid)

    def stop(self):
        """Hangs the terminal up, as closing a terminal window does (the program ends through its
        break handler, putting its devices back); kills it if it has not ended a moment later."""
        if self.master >= 0:
            os.close(self.master)
            self.master = -1
        try:
            self.proc.wait(timeout=2)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    # -- dialogues

    def read_register(self, number):
        """From the main menu: one read of a holding register; what the screen showed for it.
        Stays at the next "Register Number = "."""
        self.key("5")
        self.expect("Register Number = ")
        return self.next_read(number)

    def next_read(self, number):
        self.answer(str(number))
        self.expect("Read or Write (<r>/w) = ")
        self.answer("")
        return self.expect("Register Number = ")

    def back_to_menu(self):
        self.answer("")
        self.menu()


# ---- The far end of COM1 ---------------------------------------------------------------------------

class UnitOne:
    """A model of slave 1 for the far end: holding register a holds 1234 + a, coil a is on when a
    is even, and writes (5, 6) stick and are answered with the request."""

    def __init__(self):
        self.registers = {}
        self.coils = {}

    def reply(self, request):
        data = bytes.fromhex(request.strip()[1:].decode())[:-1]
        unit, function = data[0], data[1]
        address, value = int.from_bytes(data[2:4], "big"), int.from_bytes(data[4:6], "big")
        if function == 3:
            words = [self.registers.get(a, (1234 + a) & 0xFFFF)
                     for a in range(address, address + value)]
            data = b"".join(w.to_bytes(2, "big") for w in words)
            return frame([unit, 3, len(data), *data])
        if function == 1:
            bits = sum(1 << i for i, a in enumerate(range(address, address + value))
                       if self.coils.get(a, a % 2 == 0))
            data = bits.to_bytes((value + 7) // 8, "little")
            return frame([unit, 1, len(data), *data])
        if function == 5:
            self.coils[address] = value == 0xFF00
        elif function == 6:
            self.registers[address] = value
        return frame(data)


class FarEnd:  # pylint: disable=too-many-instance-attributes
    """COM1 as a pty with a link in workdir; the test plays the far end from a thread.

    Each request (up to its LF) is answered with the next of `replies` (bytes, or a list of bytes
    to send and numbers, seconds of silence; None for no answer) or, with a `model`, with what
    its reply(request) gives. With `echo` every request comes back first, as it does from an
    adapter that hears itself, and the reply follows `turnaround` seconds later. While
    `answering` is false requests get no reply. `stream` is sent meanwhile, request or not: an
    iterator of the same steps. A fresh pty is cooked; raw=True makes it raw at once, as the
    slave of a real line would be."""

    def __init__(self, workdir, replies=(), raw=True, name="com1", model=None, echo=False,
                 turnaround=0.02):
        self.link = os.path.join(workdir, name)
        self.replies = list(replies)
        self.model = model
        self.echo = echo
        self.turnaround = turnaround
        self.answering = True
        self.requests = []
        self.sent = 0
        self.lock = threading.Lock()
        self._arrived = threading.Condition(self.lock)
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

    def wait_requests(self, count=1, timeout=5.0):
        """Waits until `count` requests have come since the last call; returns them."""
        with self._arrived:
            start = getattr(self, "_taken", 0)
            self._arrived.wait_for(lambda: len(self.requests) - start >= count, timeout)
            got = self.requests[start:start + count]
            self._taken = start + len(got)
            return got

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

    def _answer(self, request):
        """The steps that answer a request, or None."""
        if not self.answering:
            reply = None
        elif self.model is not None:
            reply = self.model.reply(request)
        else:
            reply = self.replies.pop(0) if self.replies else None
        if isinstance(reply, (bytes, bytearray)):
            reply = [bytes(reply)]
        if self.echo:
            reply = [request, self.turnaround, *(reply or [])]
        return reply

    def _serve(self):
        buf = b""
        script = None
        wake = stream_wake = 0.0
        while not self._stop.is_set():
            with self.lock:
                master = self.master
                busy = script is not None or self._stream is not None
            if master < 0:
                time.sleep(0.02)
                continue
            try:
                ready, _, _ = select.select([master], [], [], 0.002 if busy else 0.05)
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
                    self._arrived.notify_all()
                    reply = self._answer(line + b"\n")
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


# ---- The traffic log ------------------------------------------------------------------------------

LOG_LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} [+-]\d{4}) +(-?\d+\.\d{6})  "
                      r"(\S+) +(\S+) +(.*)$")
GAP = re.compile(r"largest gap (\d+\.\d{3}) ms\)$")


class LogLine:  # pylint: disable=too-few-public-methods
    def __init__(self, line):
        match = LOG_LINE.match(line)
        if match is None:
            raise AssertionError(f"not a log line: {line!r}")
        self.wall, seconds, self.port, self.event, self.text = match.groups()
        self.seconds = float(seconds)

    def __repr__(self):
        return f"{self.seconds:.6f} {self.port} {self.event} {self.text}"


def read_log(path):
    with open(path, encoding="latin-1") as f:
        return [LogLine(line.rstrip("\n")) for line in f]


def traffic(lines):
    """The lines of a log that tell the traffic and its faults: without each run's header, the
    settings the system programmed and the device opened or hung up."""
    return [line for line in lines if line.event not in ("start", "settings")
            and not (line.event == "notice" and (line.text.startswith("opened ")
                                                 or line.text.endswith(" hung up")))]


# ---- The test case ---------------------------------------------------------------------------------

class E2ETestCase(unittest.TestCase):
    """A work directory of the test's own, and every process and pty the test starts owned and
    stopped when it ends."""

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
                thing.stop()
            except Exception:  # pylint: disable=broad-except
                pass
        self.owned.clear()

    def own(self, thing):
        self.owned.append(thing)
        return thing

    def simulator(self, *options):
        return self.own(start_simulator(self.workdir, *options))

    def far_end(self, *args, **kw):
        return self.own(FarEnd(self.workdir, *args, **kw))

    def start(self, com1=None, **kw):
        """VORTEN, owned by the test, not yet waited for."""
        return self.own(Vorten(self.workdir, com1, **kw))

    def run_vorten(self, *args, **kw):
        """VORTEN run once on pipes in the test's work directory (run_vorten)."""
        kw.setdefault("cwd", self.workdir)
        return run_vorten(*args, **kw)

    def spawn_vorten(self, *args, **kw):
        """VORTEN in the background on pipes in the test's work directory, owned by the test
        (spawn_vorten)."""
        kw.setdefault("cwd", self.workdir)
        return self.own(Spawned(spawn_vorten(*args, **kw))).proc

    def vorten(self, com1=None, **kw):
        """VORTEN at its main menu."""
        v = self.start(com1, **kw)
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
