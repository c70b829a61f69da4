"""Signals that reach VORTEN under a real pseudo-terminal: every signal that ends the process puts
the terminal (`stty -g` before and after) and the serial device (its termios as found) back, and
Ctrl-Z then `fg` in an interactive shell leaves the console as it was."""

import ctypes
import os
import signal
import termios
import time
import unittest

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


SANITIZERS_ENV = {"ASAN_OPTIONS": SANITIZERS_STAND_BACK, "TSAN_OPTIONS": SANITIZERS_STAND_BACK}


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


class FatalSignals(E2ETestCase):
    def run_until(self, device, reach):
        """VORTEN on a terminal whose settings are read before it starts and after it ends;
        `reach` takes it to the point where the signal is sent."""
        v = self.vorten(device.link, env=SANITIZERS_ENV)
        reach(v, device)
        return v

    # The points where a signal is sent: each takes the program there from the main menu.

    def at_the_main_menu(self, _v, _device):
        pass

    def at_a_line_prompt(self, v, _device):
        v.key("5")
        v.expect("Register Number = ")

    def waiting_for_a_reply(self, v, device):
        self.at_a_line_prompt(v, device)
        v.answer("1")
        v.expect("Read or Write (<r>/w) = ")
        v.answer("")
        self.assertEqual(device.wait_requests(1), [b":010300000001FB\r\n"],
                         "the request went out")

    def check_signal(self, sig, reach):
        try:
            self.signal_ends_it_and_all_is_back(sig, reach)
        finally:
            self.release_all()

    def signal_ends_it_and_all_is_back(self, sig, reach, send=to_main_line):
        device = self.far_end([None], raw=False)  # cooked, as a fresh pty is found; silent
        found = device.settings()
        v = self.run_until(device, reach)
        send(v.pid, sig)
        self.assertEqual(v.wait_exit(timeout=6), (None, sig), "ended by the signal itself")
        self.assertNotIn("Communications timeout!", v.screen(), "ended before any time-out")
        self.assertEqual(v.stty(), v.before, "the terminal is back")
        self.assertEqual(device.settings(), found, "the serial device is back")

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
        self.shell = self.start(self.sim.link, argv=["/bin/bash", "--norc", "--noprofile", "-i"],
                                env={"PS1": SHELL_PROMPT, **SANITIZERS_ENV})
        self.shell.expect(SHELL_PROMPT)

    def command(self, line):
        """Runs a shell command line; what it printed."""
        self.shell.answer(line)
        return self.shell.expect(SHELL_PROMPT)

    def stty(self):
        out = self.command("stty -g")
        return out.splitlines()[-1].strip()

    def stop_and_continue(self, resumes_with):
        """Ctrl-Z, the shell's own look at the terminal, then fg; `resumes_with` is what fg shows
        once the program runs again."""
        self.shell.key("\x1a")
        self.shell.expect("Stopped")
        self.shell.expect(SHELL_PROMPT)
        stopped = self.stty()
        self.shell.key("fg\r")
        self.shell.expect(resumes_with)
        time.sleep(0.2)  # the continued program has put its mode back
        return stopped

    def test_a_key_wait_goes_on_with_single_keys_and_one_echo(self):
        before = self.stty()
        self.shell.key(VORTEN + "\r")
        self.shell.expect(MENU_PROMPT)
        stopped = self.stop_and_continue(VORTEN)
        self.assertEqual(stopped, before, "stopped, the terminal is as the shell left it")
        self.shell.key("1")  # no Enter
        shown = self.shell.expect("   ---Communication Menu---")
        self.assertEqual(shown.count("1"), 1, f"the key is shown once: {shown!r}")
        self.shell.key("\x1b")
        self.shell.expect(MENU_PROMPT)
        self.shell.key("6")
        self.shell.expect(SHELL_PROMPT)
        self.assertEqual(self.stty(), before, "the terminal is back after the exit")

    def test_a_line_read_goes_on_and_the_serial_device_is_left_alone(self):
        before = self.stty()
        self.shell.key(VORTEN + "\r")
        self.shell.expect(MENU_PROMPT)
        self.shell.key("5")
        self.shell.expect("Register Number = ")
        device = os.open(self.sim.link, os.O_RDONLY | os.O_NOCTTY)  # only for its settings
        self.addCleanup(os.close, device)
        in_use = termios.tcgetattr(device)
        self.stop_and_continue(VORTEN)
        self.assertEqual(termios.tcgetattr(device), in_use,
                         "Ctrl-Z leaves the serial device as the program set it")
        self.shell.key("1\r")
        self.shell.expect("Read or Write (<r>/w) = ")
        self.shell.key("\r")
        self.shell.expect("Data Returned = 1234\r\n")
        self.shell.key("\r")
        self.shell.expect(MENU_PROMPT)
        self.shell.key("6")
        self.shell.expect(SHELL_PROMPT)
        self.assertEqual(self.stty(), before)


if __name__ == "__main__":
    unittest.main()
