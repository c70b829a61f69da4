"""vorten scan and vorten detect for real: COM1 on a pty against the bundled simulator (several
units with gaps, exceptions only, and in wire mode at each format and a few speeds, so that a
wrong setting is heard as a real line would carry it) and against pymodbus's slave; a scan broken
off with Ctrl-C on a terminal (pexpect)."""

import json
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "e2e"))


from harness import (E2ETestCase, start_pymodbus_slave,  # noqa: E402  pylint: disable=wrong-import-position
                     start_simulator, stty_g)
from test_command import skip_without_pymodbus  # noqa: E402  pylint: disable=wrong-import-position


class ProbeCase(E2ETestCase):
    def run_vorten(self, *args, timeout=120, **kw):
        return super().run_vorten(*args, timeout=timeout, **kw)

    def scan_json(self, *args):
        done = self.run_vorten("scan", *args, "-o", "json")
        return done.returncode, [json.loads(line) for line in done.stdout.splitlines()], done.stderr


class ScanAgainstTheSimulator(ProbeCase):
    def test_lists_every_unit_that_answered_and_skips_the_gaps(self):
        line = self.simulator("--unit", "1,5,10-20").link
        # A time-out of its own: a loaded machine (or a sanitizer build) may answer the first
        # probe later than the speed's default allows.
        status, rows, err = self.scan_json("1-22", "-t", "1000", "-d", line)
        self.assertEqual(status, 0, err)
        self.assertEqual([r["unit"] for r in rows], [1, 5, *range(10, 21)])
        self.assertTrue(all(r["answer"] == "reply" and r["response_ms"] >= 0 for r in rows))
        self.assertIn("13 of 22 units answered at 9600 7N2 (time-out 1000 ms", err)
        # A list with gaps of its own: only the units asked are probed, at the speed's time-out.
        status, rows, err = self.scan_json("2-4,6,21", "-d", line)
        self.assertEqual((status, rows), (4, []), err)
        self.assertIn("0 of 5 units answered at 9600 7N2 (time-out 84 ms", err)
        text = self.run_vorten("scan", "4,5,11", "-t", "1000", "-d", line)
        self.assertEqual(text.returncode, 0, text.stderr)
        self.assertRegex(text.stdout, r"^  5 +[\d.]+ ms  reply\n 11 +[\d.]+ ms  reply\n$")

    def test_an_exception_reply_proves_a_device(self):
        line = self.simulator("--unit", "3,4", "--exception", "2").link
        status, rows, err = self.scan_json("1-5", "-t", "1000", "-d", line)
        self.assertEqual(status, 0, err)
        self.assertEqual([(r["unit"], r["answer"], r["exception"]) for r in rows],
                         [(3, "exception", 2), (4, "exception", 2)])


class SlowDevices(ProbeCase):
    """Devices that turn round later than a probe's time-out (84 ms at 9600): each is found by
    the late reply that names it, and asked again with a time-out that covers it; detect never
    gives a late reply to another setting."""

    def test_scan_finds_units_that_answer_within_a_second(self):
        for delay in (120, 400, 900):
            with self.subTest(delay=delay):
                line = self.own(start_simulator(self.workdir, "--unit", "3,7,10", "--delay",
                                                str(delay), name=f"slow{delay}")).link
                status, rows, err = self.scan_json("1-10", "-d", line)
                self.assertEqual(status, 0, err)
                self.assertEqual(sorted(r["unit"] for r in rows), [3, 7, 10], err)
                self.assertTrue(all(r["response_ms"] >= delay for r in rows), rows)
                self.assertIn("unit 10 answered late", err)
                self.assertIn("3 of 10 units answered", err)

    def test_detect_gives_a_late_reply_to_the_setting_it_answers(self):
        for delay in (120, 400):
            with self.subTest(delay=delay):
                line = self.own(start_simulator(self.workdir, "--wire", "--baud", "19200",
                                                "--format", "7E1", "--delay", str(delay),
                                                name=f"wire{delay}")).link
                done = self.run_vorten("detect", "-u", "1", "-d", "wire:" + line)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout, "--baud 19200 --format 7E1 --unit 1\n",
                                 done.stderr)

    def test_detect_on_a_pty_credits_the_setting_that_was_asked(self):
        # A pty carries every setting: the first one asked is the one that answers, late.
        line = self.simulator("--delay", "120").link
        done = self.run_vorten("detect", "-u", "1", "-d", line)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, "--baud 9600 --format 7E1 --unit 1\n", done.stderr)


class ScanAgainstPymodbus(ProbeCase):
    @classmethod
    def setUpClass(cls):
        skip_without_pymodbus()

    def test_finds_its_one_unit_with_a_reply_or_an_exception(self):
        line = self.own(start_pymodbus_slave(self.workdir)).link
        status, rows, err = self.scan_json("1-4", "-t", "1000", "-d", line)
        self.assertEqual(status, 0, err)
        self.assertEqual([(r["unit"], r["answer"]) for r in rows], [(1, "reply")])
        # Beyond the addresses it serves the probe gets exception 2: still a device.
        status, rows, err = self.scan_json("1,2", "--probe", "hr:200", "-t", "1000", "-d", line)
        self.assertEqual(status, 0, err)
        self.assertEqual([(r["unit"], r.get("exception")) for r in rows], [(1, 2)])
        done = self.run_vorten("scan", "1-3", "--probe", "co:5", "-o", "csv", "-t", "1000", "-d",
                               line)
        self.assertEqual(done.stdout.splitlines()[0], "time,unit,answer,exception,response_ms")
        self.assertRegex(done.stdout.splitlines()[1], r"^[^,]+,1,reply,,[\d.]+$")


class DetectInWireMode(ProbeCase):
    def wire(self, baud, fmt, *more):
        return "wire:" + self.simulator("--wire", "--baud", str(baud), "--format", fmt, *more).link

    def detect(self, *args):
        done = self.run_vorten("detect", *args)
        return done.returncode, done.stdout, done.stderr

    def test_the_capture_notes_each_setting_and_a_reply_heard_with_errors(self):
        tshark = shutil.which("tshark")
        if tshark is None:
            self.skipTest("no tshark")
        device = self.wire(9600, "8N1")
        capture = os.path.join(self.workdir, "detect.pcapng")
        status, out, err = self.detect("-u", "1", "-t", "400", "--pcap", capture, "-d", device)
        self.assertEqual((status, out), (0, "--baud 9600 --format 8N1 --unit 1\n"), err)
        comments = subprocess.run([tshark, "-r", capture, "-T", "fields", "-e", "frame.comment"],
                                  capture_output=True, text=True, check=True).stdout
        self.assertIn("detect: trying 9600 7E1, time-out 400 ms", comments)
        self.assertIn("detect: trying 9600 8N1, time-out 400 ms", comments)
        self.assertRegex(comments, r"detect: at 9600 7E1 heard with \d+ parity and \d+ framing "
                                   r"errors: not this setting")

    def test_finds_each_format_and_a_few_speeds(self):
        # An 8N2 device is heard without a fault by an 8N1 port, which comes first: a receiver
        # checks one stop bit, on a real line too.
        cases = [(9600, f, f) for f in ("7E1", "7O1", "7N2", "8N1", "8E1", "8O1")]
        cases += [(9600, "8N2", "8N1"), (19200, "7E1", "7E1"), (38400, "8O1", "8O1"),
                  (115200, "8N1", "8N1"), (2400, "7O1", "7O1")]
        for baud, fmt, found in cases:
            with self.subTest(baud=baud, format=fmt):
                self.release_all()
                device = self.wire(baud, fmt, "--unit", "17")
                # The settings tried first get room for a slow first answer (a loaded machine, a
                # sanitizer build); the later ones keep the speed's own time-out, so that the
                # test does not wait out dozens of long silences.
                more = ("-t", "400") if baud in (9600, 19200) else ()
                status, out, err = self.detect("-u", "17", *more, "-d", device)
                self.assertEqual(status, 0, err)
                self.assertEqual(out, f"--baud {baud} --format {found} --unit 17\n")
                self.assertRegex(err, rf"(?m)^ *{baud} {found}  unit 17: reply, [\d.]+ ms$")

    def test_shows_the_line_errors_at_the_wrong_settings(self):
        device = self.wire(19200, "8N1", "--unit", "17")
        status, out, err = self.detect("-u", "17", "--all", "-d", device, "-o", "json")
        self.assertEqual(status, 0, err)
        rows = {(r["baud"], r["format"]): r for r in map(json.loads, out.splitlines())}
        self.assertEqual(len(rows), 56)
        # An 8N1 slave hears a 7E1 master of its speed; its reply is heard with parity errors.
        self.assertGreater(rows[19200, "7E1"]["parity_errors"], 0)
        self.assertNotIn("options", rows[19200, "7E1"])
        self.assertGreater(rows[19200, "7N2"]["framing_errors"], 0)
        self.assertEqual(rows[9600, "8N1"]["evidence"], "silence")
        hits = [r["options"] for r in rows.values() if "options" in r]
        self.assertIn("--baud 19200 --format 8N1 --unit 17", hits)

    def test_a_device_that_answers_only_with_exceptions_is_found(self):
        device = self.wire(19200, "8E1", "--unit", "9", "--exception", "4")
        status, out, err = self.detect("-u", "9", "-t", "400", "-d", device)
        self.assertEqual(status, 0, err)
        self.assertEqual(out, "--baud 19200 --format 8E1 --unit 9\n")
        self.assertIn("unit 9: exception 4 (SLAVE DEVICE FAILURE)", err)

    def test_without_a_unit_quick_tries_1_and_247_and_restores_the_pty(self):
        sim = self.simulator("--wire", "--baud", "9600", "--format", "8N1", "--unit", "247")
        before = stty_g(sim.link)
        status, out, err = self.detect("--quick", "-t", "400", "-d", "wire:" + sim.link)
        self.assertEqual(status, 0, err)
        self.assertEqual(out, "--baud 9600 --format 8N1 --unit 247\n")
        self.assertEqual(stty_g(sim.link), before, "the pty's settings are put back")

    def test_nothing_at_any_setting_is_a_time_out(self):
        device = self.wire(9600, "7E1", "--unit", "2")
        status, out, err = self.detect("-u", "1", "-t", "5", "-d", device)
        self.assertEqual((status, out), (4, ""), err)
        self.assertIn("no device answered at any setting", err)
        self.assertEqual(err.count("silence"), 56)


class TheMenusInWireMode(ProbeCase):
    def test_read_a_register_through_a_wire_pty(self):
        line = self.simulator("--wire").link
        done = self.run_vorten("--com1", "wire:" + line, input=b"51\n\n\n6", text=False,
                               timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(b"Recv <- :01030204D224", done.stdout)
        self.assertIn(b"Data Returned = 1234", done.stdout)


class CtrlCMidScan(ProbeCase):
    def test_ends_with_the_partial_list_and_restores_terminal_and_device(self):
        line = self.simulator("--unit", "1,2").link
        device_before = stty_g(line)
        v = self.start(args=["scan", "-d", line], timeout=20)
        v.expect_re(r"  1 +[\d.]+ ms  reply\r\n")
        v.expect_re(r"  2 +[\d.]+ ms  reply\r\n")
        v.expect_re(r"scan: \d+/247 units, 2 found, about \d+:\d\d left")
        v.key("\x03")
        probed = int(v.expect_re(r"interrupted after (\d+) of 247 units: 2 answered").group(1))
        self.assertEqual(v.wait_exit(), (8, None))
        self.assertLess(probed, 247)
        self.assertEqual(v.stty(), v.before, "the terminal is as it was")
        self.assertEqual(stty_g(line), device_before, "the device is as it was")


class Completion(unittest.TestCase):
    def complete(self, *words):
        source = os.path.abspath(os.path.join(HERE, "..", "..", "..", "completion", "vorten.bash"))
        script = (f"source {source}; COMP_WORDS=({' '.join(repr(w) for w in words)}); "
                  f"COMP_CWORD={len(words) - 1}; _vorten; printf '%s\\n' \"${{COMPREPLY[@]}}\"")
        done = subprocess.run(["bash", "-c", script], capture_output=True, text=True, check=True)
        return done.stdout.split()

    def test_scan_and_detect_have_their_own_options(self):
        self.assertEqual(self.complete("vorten", "sc"), ["scan"])
        self.assertEqual(self.complete("vorten", "detect", "--q"), ["--quick"])
        self.assertIn("--probe", self.complete("vorten", "scan", "--"))
        self.assertNotIn("--baud", self.complete("vorten", "detect", "--"))
        self.assertNotIn("--unit", self.complete("vorten", "scan", "--"))
        self.assertEqual(self.complete("vorten", "scan", "-d", "wi"), ["wire:"])


if __name__ == "__main__":
    unittest.main()
