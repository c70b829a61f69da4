"""Helpers for running VORTEN as a Linux tool: with a command line, against a slave of the test's
own that can hear its own requests as an RS-485 adapter does, with its traffic log read back and
its processor time measured."""

import io
import os
import re
import select
import threading
import time
import tty

import pexpect

from harness import VORTEN, Vorten


class Tool(Vorten):
    """VORTEN under a pseudo-terminal with the command line `args` and no VORTEN_COMn in its
    environment. With `console_as_com1` COM1 is VORTEN's own terminal (`--com1 $(tty)`).
    Everything the screen showed is kept: `screen()`."""

    # pylint: disable-next=super-init-not-called
    def __init__(self, workdir, args, console_as_com1=False, timeout=6):
        env = {k: v for k, v in os.environ.items() if not k.startswith("VORTEN_COM")}
        env["TERM"] = "xterm"
        if console_as_com1:
            command, argv = "/bin/sh", ["-c", 'exec "$0" --com1 "$(tty)" "$@"', VORTEN, *args]
        else:
            command, argv = VORTEN, list(args)
        self.child = pexpect.spawn(command, argv, cwd=workdir, env=env, encoding="latin-1",
                                   timeout=timeout, dimensions=(60, 200))
        self.seen = io.StringIO()
        self.child.logfile_read = self.seen

    def screen(self):
        """All the screen showed, a CR LF on the screen as CR LF (as expect() gives it)."""
        return self.seen.getvalue().replace("\r\r\n", "\r\n")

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


def cpu_seconds(pid):
    """User and system time the process has used so far."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wakeups(pid):
    """How often the program's own threads (the main line and those it names VORTEN ...) have
    gone to sleep so far: voluntary context switches. Unlike processor time, which the kernel
    charges in whole clock ticks and a loaded machine inflates, this counts only what the program
    does; a sanitizer's runtime threads, which wake on their own, are left out."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/comm", encoding="ascii") as f:
            own = task == str(pid) or f.read().startswith("VORTEN")
        if not own:
            continue
        with open(f"/proc/{pid}/task/{task}/status", encoding="ascii") as f:
            total += sum(int(line.split()[1]) for line in f
                         if line.startswith("voluntary_ctxt_switches:"))
    return total


# ---- A Modbus ASCII slave of the test's own --------------------------------------------------

def lrc(data):
    return (-sum(data)) & 0xFF


def ascii_frame(data):
    data = bytes(data)
    return b":" + (data.hex() + f"{lrc(data):02x}").upper().encode() + b"\r\n"


class EchoingSlave:
    """Unit 1 on a pty of the test's own, served by a thread: holding register a holds 1234 + a,
    coil a is on when a is even, and writes (5, 6) stick and are answered with the request. With
    `echo` every request comes back first, as it does from an adapter that hears itself, and the
    reply follows `turnaround` seconds later. While `answering` is false requests get no reply
    (the echo still comes)."""

    def __init__(self, workdir, echo=True, turnaround=0.02):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.link = os.path.join(workdir, "com1")
        os.symlink(os.ttyname(self.slave), self.link)
        self.echo = echo
        self.turnaround = turnaround
        self.answering = True
        self.registers = {}
        self.coils = {}
        self.requests = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def reply(self, request):
        data = bytes.fromhex(request.strip()[1:].decode())[:-1]
        unit, function = data[0], data[1]
        address, value = int.from_bytes(data[2:4], "big"), int.from_bytes(data[4:6], "big")
        if function == 3:
            words = [self.registers.get(a, (1234 + a) & 0xFFFF)
                     for a in range(address, address + value)]
            data = b"".join(w.to_bytes(2, "big") for w in words)
            return ascii_frame([unit, 3, len(data), *data])
        if function == 1:
            bits = sum(1 << i for i, a in enumerate(range(address, address + value))
                       if self.coils.get(a, a % 2 == 0))
            data = bits.to_bytes((value + 7) // 8, "little")
            return ascii_frame([unit, 1, len(data), *data])
        if function == 5:
            self.coils[address] = value == 0xFF00
        elif function == 6:
            self.registers[address] = value
        return ascii_frame(data)

    def _serve(self):
        pending = b""
        while not self.stopping.is_set():
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                continue
            pending += os.read(self.master, 512)
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                request = line + b"\n"
                self.requests.append(request)
                if self.echo:
                    os.write(self.master, request)
                    time.sleep(self.turnaround)
                if self.answering:
                    os.write(self.master, self.reply(request))

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=5)
        os.unlink(self.link)  # first: a closed pty's number goes to the next pty opened
        os.close(self.master)
        os.close(self.slave)


# ---- The traffic log --------------------------------------------------------------------------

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
