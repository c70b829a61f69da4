"""The operator's sessions with VORTEN against the project's slave simulator, for real: a
pseudo-terminal for the console, a pty for COM1."""

import os
import shutil
import signal
import subprocess
import termios
import time
import unittest

from harness import MAIN_MENU, MENU_PROMPT, E2ETestCase, under_thread_sanitizer

CLEAR = "\x1b[H\x1b[2J"


class MainMenu(E2ETestCase):
    def test_banner_and_menu_text(self):
        sim = self.simulator()
        v = self.start(sim.link)
        v.expect(CLEAR + MAIN_MENU)

    def test_keys_that_are_no_choice_redraw_the_menu(self):
        sim = self.simulator()
        v = self.vorten(sim.link)
        for key in ["0", "7", "8", "9", "a", " ", "\r", "\x1b[A"]:
            with self.subTest(key=repr(key)):
                v.key(key)
                v.expect(CLEAR + MAIN_MENU)
        # The arrow key is two choices, 0 and 72: it redraws twice and never exits.
        v.key("\x1b[B")
        v.expect(CLEAR + MAIN_MENU)
        v.expect(CLEAR + MAIN_MENU)
        v.key("6")
        self.assertEqual(v.wait_exit(), (0, None))

    def test_esc_and_six_exit_with_status_0(self):
        for key in ["\x1b", "6"]:
            with self.subTest(key=repr(key)):
                sim = self.simulator()
                v = self.vorten(sim.link)
                v.key(key)
                self.assertEqual(v.wait_exit(), (0, None))
                sim.stop()


class CommunicationMenu(E2ETestCase):
    def cfg(self):
        path = os.path.join(self.workdir, "VORTEN.CFG")
        return open(path, "rb").read() if os.path.exists(path) else None

    def open_comm_menu(self, v):
        v.key("1")
        v.expect("   ---Communication Menu---\r\n1. Comm Port       : ")
        v.menu()

    def test_leaving_without_a_submenu_writes_no_file(self):
        sim = self.simulator()
        for leave in ["\x1b", "4"]:
            v = self.vorten(sim.link)
            self.open_comm_menu(v)
            v.key(leave)
            v.menu()
            v.key("6")
            v.wait_exit()
            self.assertIsNone(self.cfg())

    def test_submenu_choices_are_saved_on_leaving(self):
        cases = [
            # (sub-menu key, choice, expected file, shown)
            ("1", "1", b"0 3\n", "COM1"),
            ("1", "4", b"3 3\n", "COM4"),
            ("2", "3", b"0 4\n", "19200"),
            ("2", "1", b"0 2\n", "4800"),
            ("2", "x", b"0 3\n", "9600"),   # invalid: unchanged, file still rewritten
            ("1", "\x1b", b"0 3\n", "COM1"),  # Esc is an invalid choice, not a way back
        ]
        sim = self.simulator()
        for submenu, choice, expected, shown in cases:
            with self.subTest(submenu=submenu, choice=repr(choice)):
                path = os.path.join(self.workdir, "VORTEN.CFG")
                if os.path.exists(path):
                    os.unlink(path)
                v = self.vorten(sim.link)
                self.open_comm_menu(v)
                v.key(submenu)
                v.menu()
                v.key(choice)
                if choice not in "1234":
                    v.expect("specified, press any key...\r\n")
                    v.key(" ")
                screen = v.menu()
                self.assertIn(shown, screen)
                v.key("4")
                v.expect("Updating configuration file...\r\n")
                v.menu()
                v.key("6")
                self.assertEqual(v.wait_exit(), (0, None))
                self.assertEqual(self.cfg(), expected)

    def test_invalid_baud_rate_message(self):
        sim = self.simulator()
        v = self.vorten(sim.link)
        self.open_comm_menu(v)
        v.key("2")
        v.menu()
        v.key("9")
        v.expect("Invalid Baud Rate specified, press any key...\r\n")

    def test_unit_address_entries(self):
        cases = [("1", 1), ("254", 254), ("0", None), ("255", None), ("-3", None),
                 ("0x10", 16), ("010", 8), ("12abc", 12), ("   7", 7), ("", None), ("x", None),
                 ("65790", 254), ("65791", None), ("-65535", 1)]  # read as 16-bit numbers
        sim = self.simulator()
        v = self.vorten(sim.link)
        self.open_comm_menu(v)
        current = 1
        for entry, taken in cases:
            with self.subTest(entry=entry):
                v.key("3")
                v.expect("\r\nUnit Address= ")
                v.answer(entry)
                if taken is None:
                    v.expect("Invalid unit address specified, press any key...\r\n")
                    v.key(" ")
                else:
                    current = taken
                screen = v.menu()
                self.assertIn(f"3. Unit Address    : {current}\r\n", screen)
        v.key("4")
        v.menu()
        v.key("6")
        v.wait_exit()
        self.assertIsNone(self.cfg(), "the unit address alone never writes the file")

    def test_loading_the_file(self):
        cases = [(b"1 4\n", "COM2", "19200"), (b"0 0\n", "COM1", "1200"),
                 (b"2\n", "COM3", "9600"), (b"1\n4\n", "COM2", "9600"),
                 (b"x 4\n", "COM1", "9600"), (b"", "COM1", "9600"),
                 (b"3 5\r\n", "COM4", "38400"), (b"9 9\n", "COM1", "9600"),
                 (b"1 6\n", "COM2", "9600"), (b"65538 65540\n", "COM3", "19200")]
        sim = self.simulator()
        for content, port, speed in cases:
            with self.subTest(content=content):
                with open(os.path.join(self.workdir, "VORTEN.CFG"), "wb") as f:
                    f.write(content)
                v = self.vorten(sim.link)
                self.open_comm_menu(v)
                v.key("\x1b")
                v.menu()
                v.key("1")
                screen = v.menu()
                self.assertIn(f"1. Comm Port       : {port}\r\n", screen)
                self.assertIn(f"2. Baud Rate       : {speed}\r\n", screen)
                v.stop()

    def test_speed_without_a_name_is_written_back_unchanged(self):
        sim = self.simulator()
        with open(os.path.join(self.workdir, "VORTEN.CFG"), "wb") as f:
            f.write(b"0 0\n")
        v = self.vorten(sim.link)
        self.open_comm_menu(v)
        v.key("1")
        v.menu()
        v.key("2")
        v.menu()
        v.key("4")
        v.menu()
        v.key("6")
        v.wait_exit()
        self.assertEqual(self.cfg(), b"1 0\n")

    def test_a_file_that_cannot_be_opened_for_writing_ends_with_status_3(self):
        sim = self.simulator()
        os.mkdir(os.path.join(self.workdir, "VORTEN.CFG"))  # fopen "wb" fails on a directory
        v = self.vorten(sim.link)
        self.open_comm_menu(v)
        v.key("1")
        v.menu()
        v.key("2")
        v.menu()
        v.key("4")
        v.expect("Not able to open configuration file for update...\r")
        self.assertEqual(v.wait_exit(), (3, None))


# Keys of a scripted session: the communication menu, speed 19200, leave (the file is saved), exit.
SAVE_19200 = b"12346"
NOT_OPENED = "Not able to open configuration file for update...\r\n"
NOT_WRITTEN = "Not able to write configuration file...\r\n"


class ConfigurationFile(E2ETestCase):
    """VORTEN.CFG of every kind, and saves that cannot complete: the old file stays whole."""

    def path(self, *parts):
        return os.path.join(self.workdir, *parts)

    def run_script(self, keys, prefix=(), cwd=None):
        result = self.run_vorten(input=keys, text=False, timeout=20, wrapper=prefix,
                                 cwd=cwd or self.workdir, com1=self.path("none"))
        return result.returncode, result.stdout.decode("latin-1")

    @staticmethod
    def content(path):
        with open(path, "rb") as f:
            return f.read()

    def leftovers(self, directory, expected):
        return sorted(set(os.listdir(directory)) - set(expected))

    def test_only_a_regular_file_is_loaded_or_saved(self):
        def fifo(path):
            os.mkfifo(path)

        def link_to(target):
            return lambda path: os.symlink(target, path)

        def directory(path):
            os.mkdir(path)

        os.mkfifo(self.path("a-fifo"))
        cases = [("directory", directory), ("fifo", fifo), ("link to /dev/full", link_to("/dev/full")),
                 ("link to a fifo", link_to(self.path("a-fifo"))),
                 ("link to a directory", link_to(self.workdir))]
        for kind, make in cases:
            with self.subTest(kind=kind):
                cfg = self.path("VORTEN.CFG")
                make(cfg)
                kind_before = os.lstat(cfg).st_mode
                status, out = self.run_script(SAVE_19200)  # a FIFO must not block either way
                self.assertIn("1. Comm Port       : COM1\n2. Baud Rate       : 9600\n", out)
                self.assertTrue(out.endswith("Choose Option: 4\n" + NOT_OPENED), out[-200:])
                self.assertEqual(status, 3)
                self.assertEqual(os.lstat(cfg).st_mode, kind_before)
                self.assertEqual(self.leftovers(self.workdir, ["VORTEN.CFG", "a-fifo"]), [])
                if os.path.isdir(cfg) and not os.path.islink(cfg):
                    os.rmdir(cfg)
                else:
                    os.unlink(cfg)

    def test_a_save_replaces_the_file_keeping_its_mode_and_its_link(self):
        os.mkdir(self.path("store"))
        cases = [("file", "VORTEN.CFG", None, 0o640),
                 ("link", "store/real.cfg", "store/real.cfg", 0o604)]
        for kind, holder, link_target, mode in cases:
            with self.subTest(kind=kind):
                with open(self.path(holder), "wb") as f:
                    f.write(b"0 3\n")
                os.chmod(self.path(holder), mode)
                if link_target:
                    os.symlink(link_target, self.path("VORTEN.CFG"))
                status, out = self.run_script(SAVE_19200)
                self.assertEqual(status, 0, out[-200:])
                self.assertIn("Updating configuration file...\n", out)
                self.assertEqual(self.content(self.path(holder)), b"0 4\n")
                self.assertEqual(os.stat(self.path(holder)).st_mode & 0o777, mode)
                self.assertEqual(os.path.islink(self.path("VORTEN.CFG")), bool(link_target))
                self.assertEqual(self.leftovers(self.workdir, ["VORTEN.CFG", "store"]), [])
                self.assertEqual(self.leftovers(self.path("store"), ["real.cfg"]), [])
                os.unlink(self.path("VORTEN.CFG"))

    def test_a_save_that_cannot_be_written_keeps_the_old_file(self):
        if under_thread_sanitizer():
            self.skipTest("the thread sanitizer's runtime writes a file at start, which the limit"
                          " forbids: the program dies of SIGXFSZ before its first line")
        with open(self.path("VORTEN.CFG"), "wb") as f:
            f.write(b"2 1\n")
        # No file may grow: the write fails, and the signal that the limit raises ends nothing.
        status, out = self.run_script(SAVE_19200, prefix=("/bin/sh", "-c", 'ulimit -f 0; exec "$0"'))
        self.assertTrue(out.endswith("Updating configuration file...\n" + NOT_WRITTEN), out[-200:])
        self.assertEqual(status, 3)
        self.assertEqual(self.content(self.path("VORTEN.CFG")), b"2 1\n")
        self.assertEqual(self.leftovers(self.workdir, ["VORTEN.CFG"]), [])

    def test_a_break_during_a_save_is_acted_on_after_it(self):
        if shutil.which("strace") is None:
            self.skipTest("strace is needed to time the break")
        with open(self.path("VORTEN.CFG"), "wb") as f:
            f.write(b"0 3\n")
        # SIGTERM arrives as the save opens VORTEN.CFG (the load opened it first).
        strace = ("strace", "-f", "-o", "/dev/null", "-P", "VORTEN.CFG", "-e", "trace=openat",
                  "-e", "inject=openat:signal=SIGTERM:when=2")
        status, out = self.run_script(SAVE_19200, prefix=strace)
        self.assertTrue(out.endswith("Choose Option: 4\nUpdating configuration file...\n"
                                     "Program terminated by user...\n"), out[-200:])
        self.assertEqual(status, 0)
        self.assertEqual(self.content(self.path("VORTEN.CFG")), b"0 4\n")
        self.assertEqual(self.leftovers(self.workdir, ["VORTEN.CFG"]), [])

    def test_a_directory_that_takes_no_new_file_is_saved_in_place(self):
        prefix = ()
        if os.geteuid() == 0:  # root may write anywhere: the program runs as nobody
            if shutil.which("setpriv") is None:
                self.skipTest("setpriv is needed to run as another user")
            prefix = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
        locked = self.path("locked")
        os.mkdir(locked)
        os.chmod(self.workdir, 0o755)
        cases = [(0o666, 0, b"0 4\n", "Updating configuration file...\n"),
                 (0o444, 3, b"0 3\n", NOT_OPENED)]
        try:
            for mode, expected_status, content, ending in cases:
                with self.subTest(mode=oct(mode)):
                    os.chmod(locked, 0o755)
                    cfg = os.path.join(locked, "VORTEN.CFG")
                    with open(cfg, "wb") as f:
                        f.write(b"0 3\n")
                    os.chmod(cfg, mode)
                    os.chmod(locked, 0o555)
                    status, out = self.run_script(SAVE_19200, prefix=prefix, cwd=locked)
                    self.assertEqual(status, expected_status, out[-200:])
                    self.assertIn("Choose Option: 4\n" + ending, out)
                    self.assertEqual(self.content(cfg), content)
                    self.assertEqual(os.listdir(locked), ["VORTEN.CFG"])
                    os.chmod(locked, 0o755)
                    os.unlink(cfg)
        finally:
            os.chmod(locked, 0o755)


class Commands(E2ETestCase):
    def test_read_register_shows_both_frames_and_the_value(self):
        sim = self.simulator()
        v = self.vorten(sim.link)
        v.key("5")
        v.expect("Register Number = ")
        out = self.read_register(v, 1)
        self.assertIn("Send -> :010300000001FB\r\nRecv <- :01030204D224\r\n"
                      "Data Returned = 1234\r\n\r\n", out)
        v.answer("")
        v.expect(CLEAR + MAIN_MENU)

    def test_write_then_read_register(self):
        cases = [("-1", "FFFF", "-1"), ("65535", "FFFF", "-1"), ("0x7FFF", "7FFF", "32767"),
                 ("1234", "04D2", "1234"), ("-32768", "8000", "-32768")]
        sim = self.simulator()
        v = self.vorten(sim.link)
        v.key("5")
        v.expect("Register Number = ")
        for value, wire, shown in cases:
            with self.subTest(value=value):
                out = self.write_register(v, 3, value)
                self.assertIn(f"Send -> :01060002{wire}", out)
                self.assertRegex(out, r"Recv <- :01060002" + wire + r"[0-9A-F]{2}\r\n\r\n")
                out = self.read_register(v, 3)
                self.assertIn(f"Data Returned = {shown}\r\n", out)

    def test_read_or_write_answers(self):
        cases = [("w", True), ("W", True), ("write", True), ("Wx", True),
                 ("r", False), ("R", False), ("x", False), (" w", False), ("", False)]
        sim = self.simulator()
        v = self.vorten(sim.link)
        v.key("5")
        v.expect("Register Number = ")
        for answer, write in cases:
            with self.subTest(answer=answer):
                v.answer("2")
                v.expect("Read or Write (<r>/w) = ")
                v.answer(answer)
                if write:
                    v.expect("New Data = ")
                    v.answer("")  # abandons the write: nothing is sent
                    out = v.expect("Register Number = ")
                    self.assertNotIn("Send ->", out)
                else:
                    out = v.expect("Register Number = ")
                    self.assertIn("Send -> :010300010001FA", out)

    def test_read_coils_and_inputs(self):
        cases = [
            ("2", "coil", "1", "3", ":010100000003FB", [1, 0, 1]),
            ("3", "input", "1", "8", ":010200000008F5", [1, 0, 0, 1, 0, 0, 1, 0]),
            ("2", "coil", "1000", "2", ":010103E70002", [0, 1]),
            ("2", "coil", "1", "16", ":010100000010EE", [1, 0] * 8),
        ]
        sim = self.simulator()
        for key, word, address, count, request, states in cases:
            with self.subTest(key=key, address=address, count=count):
                v = self.vorten(sim.link)
                v.key(key)
                v.expect(f"Starting {word} address = ")
                v.answer(address)
                v.expect(f"Number of {word}s = ")
                v.answer(count)
                out = v.expect(f"Starting {word} address = ")
                self.assertIn(f"Send -> {request}", out)
                rows = "".join(f" {int(address) + i:03d}\t{s}\r\n" for i, s in enumerate(states))
                self.assertIn("Recv <- :", out)
                self.assertIn("ADDR\tSTATUS\r\n----\t------\r\n" + rows + "\r\n", out)
                v.stop()

    def test_more_than_16_points_are_refused(self):
        sim = self.simulator()
        v = self.vorten(sim.link)
        v.key("2")
        v.expect("Starting coil address = ")
        v.answer("1")
        v.expect("Number of coils = ")
        v.answer("17")
        out = v.expect("Starting coil address = ")
        self.assertIn("Can't read more than 16 at once!\r\n", out)
        self.assertNotIn("Send", out)

    def test_force_coil_on_and_off(self):
        cases = [("1", ":01050004FF00F7", 1), ("0", ":010500040000F6", 0),
                 ("5", ":01050004FF00F7", 1), ("00", ":010500040000F6", 0),
                 ("-1", ":01050004FF00F7", 1), ("0x10", ":01050004FF00F7", 1)]
        sim = self.simulator()
        v = self.vorten(sim.link)
        for value, frame, state in cases:
            with self.subTest(value=value):
                v.key("4")
                v.expect("Coil address = ")
                v.answer("5")
                v.expect("Force on/off <0/1> = ")
                v.answer(value)
                out = v.expect("Coil address = ")
                self.assertIn(f"Send -> {frame}\r\nRecv <- {frame}\r\n\r\n", out)
                v.answer("")
                v.menu()
                v.key("2")  # read coil 5 back
                v.expect("Starting coil address = ")
                v.answer("5")
                v.expect("Number of coils = ")
                v.answer("1")
                out = v.expect("Starting coil address = ")
                self.assertIn(f" 005\t{state}\r\n", out)
                v.answer("")
                v.menu()

    def test_a_failed_force_stays_on_the_screen_and_a_success_is_cleared(self):
        cases = [(("--no-reply",), "Communications timeout!\r\n\r\n"),
                 (("--exception", "4"), "NAK : Error message : SLAVE DEVICE FAILURE\r\n\r\n"),
                 (("--bad-lrc",), "Invalid reply : BAD LRC\r\n\r\n"),
                 ((), None)]
        for options, failure in cases:
            with self.subTest(options=options):
                sim = self.simulator(*options)
                v = self.vorten(sim.link)
                v.key("4")
                v.expect("Coil address = ")
                v.answer("5")
                v.expect("Force on/off <0/1> = ")
                v.answer("1")
                if failure is None:
                    v.expect("Coil address = ")
                    v.answer("")
                    v.expect(CLEAR + MAIN_MENU)
                else:
                    v.expect(failure)
                    # The menu follows the message without clearing it away.
                    self.assertEqual(v.menu() + MENU_PROMPT, MAIN_MENU)
                    v.key("9")  # the next redraw clears as ever
                    v.expect(CLEAR + MAIN_MENU)
                self.release_all()

    def test_exception_reply(self):
        sim = self.simulator("--range", "0-99")
        v = self.vorten(sim.link)
        v.key("5")
        v.expect("Register Number = ")
        out = self.read_register(v, 200)
        self.assertIn("Recv <- :018302", out)
        self.assertIn("NAK : Error message : ILLEGAL DATA ADDRESS\r\n\r\n", out)
        self.assertNotIn("Data Returned", out)

    def test_time_out_takes_about_1_1_seconds(self):
        sim = self.simulator("--no-reply")
        v = self.vorten(sim.link)
        v.key("5")
        v.expect("Register Number = ")
        v.answer("1")
        v.expect("Read or Write (<r>/w) = ")
        start = time.monotonic()
        v.answer("")
        out = v.expect("Communications timeout!\r\n\r\n")
        elapsed = time.monotonic() - start
        self.assertIn("Send -> :010300000001FB\r\n", out)
        self.assertNotIn("Recv", out)
        self.assertGreater(elapsed, 1.0)
        self.assertLess(elapsed, 3.0)  # generous: a loaded or sanitized build is slower

    def test_each_command_opens_and_releases_the_port(self):
        sim = self.simulator()
        v = self.vorten(sim.link)
        for _ in range(3):
            v.key("5")
            v.expect("Register Number = ")
            out = self.read_register(v, 1)
            self.assertIn("Data Returned = 1234", out)
            v.answer("")
            v.menu()


class Faults(E2ETestCase):
    """The simulator's fault options and what the operator sees."""

    def exchange(self, *options):
        sim = self.simulator(*options)
        v = self.vorten(sim.link)
        v.key("5")
        v.expect("Register Number = ")
        return v, self.read_register(v, 1)

    def test_invalid_replies(self):
        cases = [
            (("--bad-lrc",), "Invalid reply : BAD LRC\r\n\r\n"),
            (("--wrong-unit",), "Invalid reply : WRONG SLAVE ADDRESS\r\n\r\n"),
            (("--endless",), "Invalid reply : BAD FRAME\r\n\r\n"),
            (("--exception", "12"), "NAK : Error message : UNKNOWN EXCEPTION\r\n\r\n"),
            (("--exception", "10"), "NAK : Error message : GATEWAY PATH UNAVAILABLE\r\n\r\n"),
            (("--exception", "11"), "NAK : Error message : GATEWAY TARGET NO RESPONSE\r\n\r\n"),
            (("--exception", "4"), "NAK : Error message : SLAVE DEVICE FAILURE\r\n\r\n"),
        ]
        for options, shown in cases:
            with self.subTest(options=options):
                self.release_all()  # each case a simulator of its own on the same link
                _, out = self.exchange(*options)
                self.assertIn(shown, out)
                self.assertIn("Recv <- ", out)
                self.assertNotIn("Data Returned", out)

    def test_replies_the_master_still_understands(self):
        for options in [("--lower-case",), ("--noise", "\x1b[2J#junk"), ("--gap", "20"),
                        ("--delay", "500")]:
            with self.subTest(options=options):
                self.release_all()
                _, out = self.exchange(*options)
                self.assertIn("Data Returned = 1234\r\n", out)
                self.assertNotIn("\x1b[2J#", out)

    def test_a_late_reply_is_not_taken_for_the_next_one(self):
        sim = self.simulator("--late", "1500", "--faults", "1")
        v = self.vorten(sim.link)
        v.key("5")
        v.expect("Register Number = ")
        out = self.read_register(v, 1)
        self.assertIn("Communications timeout!", out)
        time.sleep(0.6)  # the late reply arrives while the operator types
        out = self.write_register(v, 2, 77)
        self.assertRegex(out, r"Recv <- :0106000100[0-9A-F]{4}\r\n\r\n")
        out = self.read_register(v, 2)
        self.assertIn("Data Returned = 77\r\n", out)

    def test_a_late_reply_arriving_after_the_next_request_starts_is_dropped(self):
        # The operator asks again at once: the late reply (1234, register 1's) comes while the
        # next request waits for a quiet line, and register 2 shows its own value (1235).
        sim = self.simulator("--late", "1500", "--faults", "1")
        v = self.vorten(sim.link)
        v.key("5")
        v.expect("Register Number = ")
        out = self.read_register(v, 1)
        self.assertIn("Communications timeout!", out)
        out = self.read_register(v, 2)
        self.assertIn("Data Returned = 1235\r\n", out)


class WaysOut(E2ETestCase):
    def run_with_stty(self, link, keys_then):
        """Runs VORTEN on a terminal whose settings are read before it starts and after it ends;
        gives its exit status and both settings."""
        v = self.vorten(link)
        keys_then(v)
        status = v.wait_exit(timeout=6)
        return status, v.before, v.stty()

    def test_ctrl_c_at_a_prompt(self):
        sim = self.simulator()

        def keys(v):
            v.key("5")
            v.expect("Register Number = ")
            v.key("\x03")
            v.expect("Program terminated by user...\r\n")

        status, before, after = self.run_with_stty(sim.link, keys)
        self.assertEqual(status, (0, None))
        self.assertEqual(before, after)

    def test_ctrl_c_during_a_reply_wait(self):
        sim = self.simulator("--no-reply")

        def keys(v):
            v.key("5")
            v.expect("Register Number = ")
            v.answer("1")
            v.expect("Read or Write (<r>/w) = ")
            v.answer("")
            v.expect("Send -> ")
            time.sleep(0.2)
            v.key("\x03")
            v.expect("Program terminated by user...\r\n", timeout=3)

        status, before, after = self.run_with_stty(sim.link, keys)
        self.assertEqual(status, (0, None))
        self.assertEqual(before, after)

    def test_ctrl_c_at_the_main_menu(self):
        sim = self.simulator()

        def keys(v):
            v.key("\x03")
            v.expect("Program terminated by user...\r\n")

        status, before, after = self.run_with_stty(sim.link, keys)
        self.assertEqual(status, (0, None))
        self.assertEqual(before, after)

    def test_end_of_input_ends_as_a_break(self):
        sim = self.simulator()
        v = self.vorten(sim.link)
        v.key("5")
        v.expect("Register Number = ")
        v.sendeof()  # at a line prompt the terminal reads Ctrl-D as the end of input
        v.expect("Program terminated by user...\r\n")
        self.assertEqual(v.wait_exit(), (0, None))

    def test_scripted_session_from_a_pipe(self):
        sim = self.simulator()
        script = b"51\n\n2\nw\n-2\n2\n\n\n6"
        result = self.run_vorten(input=script, text=False, timeout=20, com1=sim.link)
        out = result.stdout.decode("latin-1")
        self.assertEqual(result.returncode, 0, out)
        self.assertIn("Data Returned = 1234\n", out)
        self.assertIn("Send -> :01060001FFFE", out)
        self.assertIn("Data Returned = -2\n", out)

    def test_scripted_input_ending_early_is_a_break(self):
        sim = self.simulator()
        result = self.run_vorten(input=b"5", text=False, timeout=20, com1=sim.link)
        self.assertEqual(result.returncode, 0)
        self.assertIn(b"Program terminated by user...\n", result.stdout)

    def test_output_to_a_closed_pipe_still_restores_the_serial_device(self):
        master, slave = os.openpty()  # a cooked pty, as a fresh device is found
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        link = os.path.join(self.workdir, "com1")
        os.symlink(os.ttyname(slave), link)
        found = termios.tcgetattr(slave)
        proc = self.spawn_vorten(stdin=subprocess.PIPE, stderr=None, text=False, com1=link)
        proc.stdin.write(b"5")
        proc.stdin.flush()
        seen = b""
        while b"Register Number = " not in seen:
            chunk = os.read(proc.stdout.fileno(), 4096)
            self.assertTrue(chunk, "VORTEN ended early")
            seen += chunk
        self.assertNotEqual(termios.tcgetattr(slave), found, "the port is open and raw")
        proc.stdout.close()  # the reader goes away: the next output raises SIGPIPE
        proc.stdin.write(b"1\n\n")
        proc.stdin.flush()
        self.assertEqual(proc.wait(timeout=10), -signal.SIGPIPE)
        proc.stdin.close()
        self.assertEqual(termios.tcgetattr(slave), found, "the device's settings are back")

    def test_missing_device_is_reported_and_times_out(self):
        v = self.vorten(os.path.join(self.workdir, "no-such-device"))
        v.key("5")
        out = v.expect("Register Number = ")
        self.assertIn("no-such-device", out)
        v.answer("1")
        v.expect("Read or Write (<r>/w) = ")
        v.answer("")
        v.expect("Communications timeout!")
        v.answer("")
        v.menu()
        v.key("5")
        out = v.expect("Register Number = ")
        self.assertNotIn("no-such-device", out, "said once")


if __name__ == "__main__":
    unittest.main()
