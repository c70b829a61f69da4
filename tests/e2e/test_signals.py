"""Signals that reach VORTEN under a real pseudo-terminal: every signal that ends the process puts
the terminal (`stty -g` before and after) and the serial device (its termios as found) back, and
Ctrl-Z then `fg` in an interactive shell leaves the console as it was."""

import ctypes
import os
import select
import signal
import termios
import time
import unittest

import pexpect

from harness import MENU_PROMPT, E2ETestCase, VORTEN, under_thread_sanitizer

# Every signal whose default action ends the process, but for the break signals (SIGINT, SIGTERM,
# SIGHUP), which end the program through its break handler instead.
FATAL_SIGNALS = [
    signal.SIGQUIT, signal.SIGILL, signal.SIGTRAP, signal.SIGABRT, signal.SIGBUS, signal.SIGFPE,
    signal.SIGUSR1, signal.SIGSEGV, signal.SIGUSR2, signal.SIGPIPE, signal.SIGALRM,
    signal.SIGXCPU, signal.SIGXFSZ, signal.SIGVTALRM, signal.SIGPROF, signal.SIGIO,
    signal.SIGSTKFLT, signal.SIGPWR, signal.SIGSYS, signal.SIGRTMIN, signal.SIGRTMAX,
]

# A sanitizer build must leave the fault signals to the program's own handler.
SANITIZERS_STAND_BACK = ":".join(f"{flag}=0" for flag in (
    "handle_segv", "handle_sigbus", "handle_abort", "handle_sigfpe", "handle_sigill"))

SHELL_PROMPT = "signals-test$ "

LIBC = ctypes.CDLL(None, use_errno=True)


def sanitizer_env(link):
    return dict(os.environ, VORTEN_COM1=link, TERM="xterm", ASAN_OPTIONS=SANITIZERS_STAND_BACK,
                TSAN_OPTIONS=SANITIZERS_STAND_BACK)


def signals_at_their_defaults():
    """For a child: this Python ignores SIGPIPE, and a signal ignored at exec stays ignored."""
    for sig in FATAL_SIGNALS + [signal.SIGTSTP, signal.SIGCONT]:
        signal.signal(sig, signal.SIG_DFL)


def child_pid(parent, timeout=5.0):
    """The pid of the (only) child of `parent`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{parent}/task/{parent}/children") as f:
                children = f.read().split()
            if children:
                return int(children[0])
        except FileNotFoundError:
            pass
        time.sleep(0.01)
    raise RuntimeError(f"process {parent} started no child")


def to_main_line(pid, sig):
    """Sends sig to VORTEN's main thread, the one kill(2) picks for a signal it leaves open. (Not
    kill itself: a thread-sanitizer build may route it to another thread, whose handler the
    sanitizer runs at once even inside its own runtime, for the faults' signals.)"""
    if LIBC.tgkill(pid, pid, sig) != 0:
        raise OSError(ctypes.get_errno(), "tgkill")


def to_device_thread(pid, sig):
    """Sends sig to VORTEN's device thread only."""
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/comm", encoding="ascii") as f:
            if f.read().strip() == "VORTEN devices":
                if LIBC.tgkill(pid, int(task), sig) != 0:
                    raise OSError(ctypes.get_errno(), "tgkill")
                return
    raise RuntimeError(f"process {pid} has no device thread")


class SilentDevice:
    """A pty of the test's own as COM1, cooked as a fresh one is found, whose far end never
    answers: a request leaves VORTEN waiting for its reply."""

    def __init__(self, workdir):
        self.master, self.slave = os.openpty()
        self.link = os.path.join(workdir, "com1")
        os.symlink(os.ttyname(self.slave), self.link)
        self.found = termios.tcgetattr(self.slave)

    def settings(self):
        return termios.tcgetattr(self.slave)

    def request(self, timeout=5.0):
        """The next request frame, up to its line feed."""
        got = b""
        deadline = time.monotonic() + timeout
        while not got.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if ready:
                got += os.read(self.master, 512)
        return got

    def stop(self):
        os.unlink(self.link)  # first: a closed pty's number goes to the next pty opened
        os.close(self.master)
        os.close(self.slave)


class Spawned:  # pylint: disable=too-few-public-methods
    """A pexpect child the test owns."""

    def __init__(self, child):
        self.child = child

    def stop(self):
        self.child.close(force=True)


class FatalSignals(E2ETestCase):
    def run_until(self, device, reach):
        """Runs VORTEN in a shell that records `stty -g` before and after; `reach` takes it to
        the point where the signal is sent. Returns the shell and VORTEN's pid."""
        before = os.path.join(self.workdir, "before")
        after = os.path.join(self.workdir, "after")
        script = (f"ulimit -c 0; stty -g > {before}; {VORTEN}; s=$?; stty -g > {after}; "
                  "exit $s")
        child = pexpect.spawn("/bin/sh", ["-c", script], cwd=self.workdir,
                              env=sanitizer_env(device.link), encoding="latin-1", timeout=6,
                              dimensions=(60, 200), preexec_fn=signals_at_their_defaults)
        self.own(Spawned(child))
        child.expect_exact(MENU_PROMPT)
        reach(child, device)
        return child, child_pid(child.pid)

    def stty(self, name):
        with open(os.path.join(self.workdir, name)) as f:
            return f.read()

    # The points where a signal is sent: each takes the program there from the main menu.

    def at_the_main_menu(self, _child, _device):
        pass

    def at_a_line_prompt(self, child, _device):
        child.send("5")
        child.expect_exact("Register Number = ")

    def waiting_for_a_reply(self, child, device):
        self.at_a_line_prompt(child, device)
        child.send("1\r")
        child.expect_exact("Read or Write (<r>/w) = ")
        child.send("\r")
        self.assertEqual(device.request(), b":010300000001FB\r\n", "the request went out")

    def check_signal(self, sig, reach):
        try:
            self.signal_ends_it_and_all_is_back(sig, reach)
        finally:
            self.release_all()

    def signal_ends_it_and_all_is_back(self, sig, reach, send=to_main_line):
        device = self.own(SilentDevice(self.workdir))
        child, pid = self.run_until(device, reach)
        send(pid, sig)
        child.expect(pexpect.EOF, timeout=6)
        child.close()
        self.assertNotIn("Communications timeout!", child.before, "ended before any time-out")
        self.assertEqual(child.exitstatus, 128 + sig, "ended by the signal itself")
        self.assertEqual(self.stty("after"), self.stty("before"), "the terminal is back")
        self.assertEqual(device.settings(), device.found, "the serial device is back")

    def test_every_fatal_signal_at_the_main_menu_and_during_a_reply_wait(self):
        for sig in FATAL_SIGNALS:
            for reach in (self.at_the_main_menu, self.waiting_for_a_reply):
                with self.subTest(signal=signal.Signals(sig).name, at=reach.__name__):
                    self.check_signal(sig, reach)

    @unittest.skipIf(under_thread_sanitizer(), "the sanitizer runs a fault signal's handler at once, "
                     "even inside its own runtime on that thread")
    def test_a_fatal_signal_sent_to_the_device_thread_alone_puts_all_back(self):
        # The device thread leaves the faults' signals open (a crash there is taken where it
        # happens); one sent by another process is handed on to the main line.
        for sig in (signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL):
            with self.subTest(signal=signal.Signals(sig).name):
                try:
                    self.signal_ends_it_and_all_is_back(sig, self.waiting_for_a_reply,
                                                        send=to_device_thread)
                finally:
                    self.release_all()

    def test_fatal_signals_at_a_line_prompt(self):
        for sig in (signal.SIGQUIT, signal.SIGUSR1, signal.SIGSEGV, signal.SIGRTMIN):
            with self.subTest(signal=signal.Signals(sig).name):
                self.check_signal(sig, self.at_a_line_prompt)


class CtrlZAndFg(E2ETestCase):
    """VORTEN started from an interactive shell with job control, stopped with Ctrl-Z and brought
    back with fg."""

    def setUp(self):
        super().setUp()
        self.sim = self.simulator()
        env = sanitizer_env(self.sim.link)
        env["PS1"] = SHELL_PROMPT
        self.shell = pexpect.spawn("/bin/bash", ["--norc", "--noprofile", "-i"], cwd=self.workdir,
                                   env=env, encoding="latin-1", timeout=6, dimensions=(60, 200),
                                   preexec_fn=signals_at_their_defaults)
        self.own(Spawned(self.shell))
        self.shell.expect_exact(SHELL_PROMPT)

    def command(self, line):
        """Runs a shell command line; what it printed."""
        self.shell.send(line + "\r")
        self.shell.expect_exact(SHELL_PROMPT)
        return self.shell.before

    def stty(self):
        out = self.command("stty -g")
        return out.splitlines()[-1].strip()

    def stop_and_continue(self, resumes_with):
        """Ctrl-Z, the shell's own look at the terminal, then fg; `resumes_with` is what fg shows
        once the program runs again."""
        self.shell.send("\x1a")
        self.shell.expect_exact("Stopped")
        self.shell.expect_exact(SHELL_PROMPT)
        stopped = self.stty()
        self.shell.send("fg\r")
        self.shell.expect_exact(resumes_with)
        time.sleep(0.2)  # the continued program has put its mode back
        return stopped

    def test_a_key_wait_goes_on_with_single_keys_and_one_echo(self):
        before = self.stty()
        self.shell.send(VORTEN + "\r")
        self.shell.expect_exact(MENU_PROMPT)
        stopped = self.stop_and_continue(VORTEN)
        self.assertEqual(stopped, before, "stopped, the terminal is as the shell left it")
        self.shell.send("1")  # no Enter
        self.shell.expect_exact("   ---Communication Menu---")
        shown = self.shell.before
        self.assertEqual(shown.count("1"), 1, f"the key is shown once: {shown!r}")
        self.shell.send("\x1b")
        self.shell.expect_exact(MENU_PROMPT)
        self.shell.send("6")
        self.shell.expect_exact(SHELL_PROMPT)
        self.assertEqual(self.stty(), before, "the terminal is back after the exit")

    def test_a_line_read_goes_on_and_the_serial_device_is_left_alone(self):
        before = self.stty()
        self.shell.send(VORTEN + "\r")
        self.shell.expect_exact(MENU_PROMPT)
        self.shell.send("5")
        self.shell.expect_exact("Register Number = ")
        device = os.open(self.sim.link, os.O_RDONLY | os.O_NOCTTY)  # only for its settings
        self.addCleanup(os.close, device)
        in_use = termios.tcgetattr(device)
        self.stop_and_continue(VORTEN)
        self.assertEqual(termios.tcgetattr(device), in_use,
                         "Ctrl-Z leaves the serial device as the program set it")
        self.shell.send("1\r")
        self.shell.expect_exact("Read or Write (<r>/w) = ")
        self.shell.send("\r")
        self.shell.expect_exact("Data Returned = 1234\r\n")
        self.shell.send("\r")
        self.shell.expect_exact(MENU_PROMPT)
        self.shell.send("6")
        self.shell.expect_exact(SHELL_PROMPT)
        self.assertEqual(self.stty(), before)


if __name__ == "__main__":
    unittest.main()
