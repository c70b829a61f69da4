"""What a first run shows without the manual, for real on ptys against the bundled simulator:
scan and detect on a plain pty say that it answers at every setting, detect without a unit tells
its worst case first and shows its progress by setting, and the profiles carry the settings from
one command to the next (the command line winning over them)."""

import os
import socket
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "e2e"))


from harness import E2ETestCase, Vorten  # noqa: E402  pylint: disable=wrong-import-position

PTY_NOTICE = "is a pty: it carries no speed or format, so every setting answers"


class DiscoverCase(E2ETestCase):
    def setUp(self):
        super().setUp()
        # No profile of the developer's own: one named in the environment would be taken.
        os.environ.pop("VORTEN_PROFILE", None)
        self.env = {"XDG_CONFIG_HOME": self.workdir}
        self.profiles = os.path.join(self.workdir, "vorten", "profiles")

    def run_vorten(self, *args, timeout=120, **kw):
        return super().run_vorten(*args, env={**self.env, **kw.pop("env", {})},
                                  timeout=timeout, **kw)

    def wire(self, *more):
        return "wire:" + self.simulator("--wire", "--baud", "19200", "--format", "7E1",
                                        *more).link


class OnARawTcpLine(DiscoverCase):
    def test_detect_says_the_server_fixes_the_settings(self):
        # A listening socket that never answers: detect says first that no setting can differ.
        with socket.socket() as server:
            server.bind(("127.0.0.1", 0))
            server.listen()
            port = server.getsockname()[1]
            done = self.run_vorten("detect", "-u", "1", "-t", "20", "-d", f"tcp://127.0.0.1:{port}",
                                   timeout=120)
        self.assertIn(f"VORTEN: detect: tcp://127.0.0.1:{port} is a raw TCP port: its server "
                      "fixes the speed and format, so every setting answers alike", done.stderr)


class OnAPlainPty(DiscoverCase):
    def test_scan_and_detect_say_a_pty_answers_at_every_setting(self):
        line = self.simulator("--unit", "1").link
        scan = self.run_vorten("scan", "1-3", "-d", line)
        self.assertEqual(scan.returncode, 0, scan.stderr)
        self.assertIn(f"VORTEN: scan: {line} {PTY_NOTICE} (a simulator in wire mode is read with "
                      f"-d wire:{line})\n", scan.stderr)
        # Without a unit, the cost first: every one of the 56 settings would probe 247 units.
        detect = self.run_vorten("detect", "-d", line)
        self.assertEqual(detect.returncode, 0, detect.stderr)
        lines = detect.stderr.splitlines()
        self.assertIn(PTY_NOTICE, lines[0])
        self.assertRegex(lines[1], r"^VORTEN: detect: without --unit each of the 56 settings probes "
                                   r"247 units: up to \d+:\d\d if none answers; --quick takes up "
                                   r"to \d+:\d\d, --unit N up to \d+:\d\d$")
        self.assertEqual(detect.stdout, "--baud 9600 --format 7E1 --unit 1\n")

    def test_a_wire_line_gets_no_such_notice(self):
        scan = self.run_vorten("scan", "1-3", "-d", self.wire("--unit", "2"), "-b", "19200",
                               "--format", "7E1")
        self.assertEqual(scan.returncode, 0, scan.stderr)
        self.assertNotIn(PTY_NOTICE, scan.stderr)
        self.assertRegex(scan.stdout, r"^  2 ")


class DetectProgress(DiscoverCase):
    def test_shows_the_setting_the_unit_and_the_time_left(self):
        device = self.wire("--unit", "17")
        v = self.own(Vorten(self.workdir, args=["detect", "-u", "17", "-d", device],
                            env={"XDG_CONFIG_HOME": self.workdir}, timeout=60))
        v.expect_re(r"detect: setting 1 of 56 \(9600 7E1\), unit 17, about \d+:\d\d left")
        v.expect_re(r"detect: setting 2 of 56 \(9600 8N1\), unit 17, about \d+:\d\d left")
        v.expect_re(r"--baud 19200 --format 7E1 --unit 17")
        self.assertEqual(v.wait_exit(timeout=30), (0, None))


class Profiles(DiscoverCase):
    def test_detect_saves_and_the_next_commands_start_from_it(self):
        device = self.wire("--unit", "5,17")
        os.makedirs(os.path.dirname(self.profiles))
        with open(self.profiles, "w", encoding="ascii") as f:
            f.write("# my devices\n[meter]\nbaud = 2400   # slow\n")
        detect = self.run_vorten("detect", "-u", "17", "-d", device, "--save", "bench")
        self.assertEqual(detect.returncode, 0, detect.stderr)
        self.assertIn(f"saved as profile bench in {self.profiles}\n", detect.stderr)
        with open(self.profiles, encoding="ascii") as f:
            self.assertEqual(f.read(), "# my devices\n[meter]\nbaud = 2400   # slow\n\n[bench]\n"
                                       f"device = {device}\nbaud = 19200\nformat = 7E1\n"
                                       "unit = 17\n")
        read = self.run_vorten("read", "40001", "2", "--profile", "bench")
        self.assertEqual((read.returncode, read.stdout), (0, "1  1234\n2  1235\n"), read.stderr)
        # The command line wins: another unit, and a wrong speed that the wire does not carry.
        other = self.run_vorten("read", "30002", "--profile", "bench", "-u", "5")
        self.assertEqual((other.returncode, other.stdout), (0, "2  1\n"), other.stderr)
        self.env["VORTEN_PROFILE"] = "bench"
        slow = self.run_vorten("read", "hr", "1", "-b", "2400", "-t", "300")
        self.assertEqual(slow.returncode, 4, slow.stderr)
        listed = self.run_vorten("profiles")
        self.assertEqual(listed.stdout, f"Profiles in {self.profiles}:\n"
                                        "  meter        --baud 2400\n"
                                        f"  bench        --device {device} --baud 19200 "
                                        "--format 7E1 --unit 17\n")

    def test_a_malformed_file_is_one_line_and_status_2_and_is_not_written_over(self):
        os.makedirs(os.path.dirname(self.profiles))
        text = "[bench]\nbaud = 19200\nformat 7E1\n"
        with open(self.profiles, "w", encoding="ascii") as f:
            f.write(text)
        for args in (("read", "hr", "1", "--profile", "bench"), ("profiles",),
                     ("detect", "--save", "bench", "-d", "/dev/null")):
            with self.subTest(args=args):
                done = self.run_vorten(*args)
                self.assertEqual(done.returncode, 2)
                self.assertEqual(done.stderr, f"VORTEN: {self.profiles}:3: neither [NAME] nor "
                                              "KEY = VALUE\n")
        with open(self.profiles, encoding="ascii") as f:
            self.assertEqual(f.read(), text)


if __name__ == "__main__":
    unittest.main()
