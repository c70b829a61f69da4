"""The subcommands for real: vorten read / write / poll with COM1 on a pty, against the bundled
simulator (vorten-slave, with its fault options) and pymodbus's own ASCII framer and data store;
poll under a pseudo-terminal (pexpect) for its table in place and its summary."""

import csv
import fcntl
import io
import json
import os
import re
import resource
import shlex
import shutil
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "e2e"))


from harness import (VORTEN, E2ETestCase, UnitOne, under_thread_sanitizer, vorten_env,  # noqa: E402  pylint: disable=wrong-import-position
                     Vorten, start_pymodbus_slave)

SOURCE = os.path.abspath(os.path.join(HERE, "..", "..", ".."))


def holding(a):
    return (1234 + a) & 0xFFFF


class TmuxScreen:
    """A command in a tmux window of a known size, on a server of the test's own: the screen as
    a terminal renders it. The window stays after the command ends, with "EXIT status" below."""

    made = 0

    def __init__(self, workdir, columns, rows, argv, env):
        TmuxScreen.made += 1  # a server of its own: one that is ending may still hold a socket
        self.socket = os.path.join(workdir, f"tmux{TmuxScreen.made}.sock")
        command = shlex.join(argv) + '; echo "EXIT $?"; sleep 600'
        self.tmux("new-session", "-d", "-x", str(columns), "-y", str(rows), command, env=env)

    def tmux(self, *args, env=None):
        return subprocess.run(["tmux", "-S", self.socket, "-f", "/dev/null", *args], check=True,
                              capture_output=True, text=True, env=env, timeout=30).stdout

    def screen(self):
        return self.tmux("capture-pane", "-p").splitlines()

    def wait_for(self, pattern, timeout=30):
        return self.wait_until(lambda lines: any(re.search(pattern, line) for line in lines),
                               repr(pattern), timeout)

    def wait_until(self, shown, what, timeout=30):
        """The screen once shown(lines) holds; the test fails when it does not within timeout."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            lines = self.screen()
            if shown(lines):
                return lines
            time.sleep(0.1)
        raise AssertionError(f"waiting for {what}; the screen: {self.screen()}")

    def resize(self, columns, rows):
        self.tmux("resize-window", "-x", str(columns), "-y", str(rows))

    def close(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], capture_output=True,
                       check=False, timeout=30)

    # Owned by the test, it is stopped before the work directory (and the server's socket in it)
    # is removed: a server whose socket is gone can no longer be told to end, and its command
    # would hold its line for good.
    stop = close


STATUS_LINE = r"^\d+ requests  \d+ good"


class CommandCase(E2ETestCase):
    def ok(self, *args):
        done = self.run_vorten(*args)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def json_values(self, *args):
        return json.loads(self.ok(*args, "-o", "json"))["values"]


class AgainstTheSimulator(CommandCase):
    def setUp(self):
        super().setUp()
        self.line = None

    def start(self, *options):
        self.line = self.simulator(*options).link
        return self.line

    def read(self, *args):
        return self.json_values("read", *args, "-d", self.line)

    def test_reads_coils_inputs_and_holding_registers(self):
        self.start()
        self.assertEqual(self.read("co", "1", "10"), [1 - a % 2 for a in range(10)])
        self.assertEqual(self.read("di", "1", "7"), [1 if a % 3 == 0 else 0 for a in range(7)])
        self.assertEqual(self.read("hr", "1", "5"), [holding(a) for a in range(5)])
        self.assertEqual(self.read("hr", "65535", "-0"), [holding(65535)])
        text = self.ok("read", "hr", "9", "3", "-d", self.line)
        self.assertEqual(text, " 9  1242\n10  1243\n11  1244\n")

    def test_reads_input_registers_and_125_registers_in_one_request(self):
        self.start()
        self.assertEqual(self.read("ir", "1", "5"), [0, 1, 2, 3, 4])
        self.assertEqual(self.read("hr", "1", "125"), [holding(a) for a in range(125)])
        self.assertEqual(len(self.read("co", "1", "2000")), 2000)

    def test_a_large_read_is_split_and_joined_again(self):
        self.start()
        log = os.path.join(self.workdir, "traffic.log")
        values = self.read("hr", "1", "70", "--max-per-request", "25", "--log", log)
        self.assertEqual(values, [holding(a) for a in range(70)])
        with open(log, encoding="latin-1") as f:
            sent = [line for line in f if ":0103" in line and "00190" in line]
        self.assertTrue(sent, "requests of 25 (0x19) registers were sent")

    def test_a_read_past_one_request_is_split_at_125(self):
        self.start()
        self.assertEqual(self.read("hr", "1", "300"), [holding(a) for a in range(300)])

    def test_writes_single_and_multiple_and_reads_them_back(self):
        self.start()
        self.ok("write", "hr", "100", "4321", "-d", self.line)
        self.ok("write", "hr", "101", "-7", "12", "--type", "int16", "-d", self.line)
        self.assertEqual(self.read("hr", "100", "3", "--type", "int16"), [4321, -7, 12])
        self.ok("write", "co", "2", "1", "-d", self.line)
        self.assertEqual(self.read("co", "1", "3"), [1, 1, 1])
        out = self.ok("write", "hr", "5", "9", "--multiple", "-d", self.line)
        self.assertIn("function 16", out)

    def test_writes_several_coils_with_function_15(self):
        self.start()
        out = self.ok("write", "co", "1", "0", "0", "1", "-d", self.line)
        self.assertIn("function 15", out)
        self.assertEqual(self.read("co", "1", "3"), [0, 0, 1])

    def test_every_type_and_order_round_trips_through_the_slave(self):
        self.start()
        cases = [("int32", "-123456"), ("uint32", "3000000000"), ("float32", "-1.5"),
                 ("hex", "0xBEEF"), ("bits", "1000000000000011")]
        for order in ("ABCD", "CDAB", "BADC", "DCBA"):
            for value_type, value in cases:
                with self.subTest(type=value_type, order=order):
                    self.ok("write", "hr", "200", value, "--type", value_type, "--order", order,
                            "--multiple", "-d", self.line)
                    shown = self.ok("read", "hr", "200", "1", "--type", value_type, "--order",
                                    order, "-d", self.line).split()[1]
                    self.assertEqual(shown, value)
        # The wire order itself: ABCD is big-endian registers and bytes.
        self.ok("write", "hr", "300", "1.5", "--type", "float32", "-d", self.line)
        self.assertEqual(self.read("hr", "300", "2", "--type", "hex"), ["0x3FC0", "0x0000"])
        self.ok("write", "hr", "300", "1.5", "--type", "float32", "--order", "DCBA",
                "-d", self.line)
        self.assertEqual(self.read("hr", "300", "2", "--type", "hex"), ["0x0000", "0xC03F"])
        self.ok("write", "hr", "400", "Hello, world", "--type", "string", "-d", self.line)
        self.assertEqual(self.read("hr", "400", "6", "--type", "string"), ["Hello, world"])

    def test_limits_are_refused_before_anything_is_sent(self):
        self.start()
        log = os.path.join(self.workdir, "traffic.log")
        cases = [("write", "hr", "1", *["1"] * 124), ("write", "co", "1", *["1"] * 1969),
                 ("read", "hr", "65536", "2"), ("read", "hr", "1", "--max-per-request", "126"),
                 ("read", "co", "1", "--type", "int16"), ("read", "hr", "1", "-u", "0")]
        for args in cases:
            with self.subTest(args=" ".join(args[:5])):
                done = self.run_vorten(*args, "-d", self.line, "--log", log)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn("Try 'vorten", done.stderr)
        self.assertFalse(os.path.exists(log), "nothing was opened")

    def test_each_failure_has_its_exit_status_and_message(self):
        cases = [
            (("--no-reply",), 4, "time-out (no reply within 300 ms)"),
            (("--exception", "2"), 5, "exception 2 (ILLEGAL DATA ADDRESS)"),
            (("--exception", "6"), 5, "exception 6 (SLAVE DEVICE BUSY)"),
            (("--bad-lrc",), 6, "invalid reply (BAD LRC)"),
            (("--wrong-unit",), 6, "invalid reply (WRONG SLAVE ADDRESS)"),
        ]
        for options, status, message in cases:
            for verb in (("read", "hr", "1"), ("write", "hr", "1", "5"), ("poll", "hr", "1",
                                                                           "-c", "1")):
                with self.subTest(fault=options[0], verb=verb[0]):
                    line = self.simulator(*options).link
                    done = self.run_vorten(*verb, "-d", line, "-t", "300")
                    self.assertEqual(done.returncode, status, done.stderr)
                    self.assertIn(message, done.stderr)
                    # A read and a poll show the items they did not get; a write shows none.
                    self.assertEqual(done.stdout.strip() == "", verb[0] == "write")
                    if verb[0] == "read":
                        self.assertEqual(done.stdout, "1  -\n")
                    self.release_all()

    def test_retries_mend_a_silent_request_but_a_write_is_sent_once(self):
        line = self.start("--no-reply", "--faults", "1")
        self.assertEqual(self.json_values("read", "hr", "1", "-d", line, "-t", "300",
                                          "--retries", "1"), [1234])
        self.release_all()
        line = self.start("--no-reply", "--faults", "1", "--log",
                          os.path.join(self.workdir, "slave.log"))
        done = self.run_vorten("write", "hr", "1", "5", "-d", line, "-t", "300")
        self.assertEqual(done.returncode, 4)
        self.release_all()
        with open(os.path.join(self.workdir, "slave.log"), encoding="latin-1") as f:
            requests = [l for l in f if " in :" in l]
        self.assertEqual(len(requests), 1, "one request reached the slave")

    def test_a_broadcast_write_waits_for_no_reply(self):
        line = self.start()
        started = time.monotonic()
        self.ok("write", "hr", "50", "77", "-u", "0", "-t", "5000", "-d", line)
        self.assertLess(time.monotonic() - started, 4.0, "the time-out is not waited out")
        self.assertEqual(self.read("hr", "50"), [77])

    def test_a_line_that_cannot_be_had_is_status_7_and_a_bad_log_1(self):
        done = self.run_vorten("read", "hr", "1", "-d", os.path.join(self.workdir, "none"))
        self.assertEqual(done.returncode, 7)
        self.assertIn("cannot open", done.stderr)
        line = self.start()
        holder = os.open(os.path.realpath(line), os.O_RDWR | os.O_NOCTTY)
        try:
            fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
            done = self.run_vorten("read", "hr", "1", "-d", line)
            self.assertEqual(done.returncode, 7)
            self.assertIn("in use", done.stderr)
        finally:
            os.close(holder)
        done = self.run_vorten("read", "hr", "1", "-d", line, "--log",
                               os.path.join(self.workdir, "no", "such", "dir"))
        self.assertEqual(done.returncode, 1)

    def test_csv_and_json_parse_back(self):
        line = self.start()
        rows = list(csv.reader(io.StringIO(self.ok("read", "hr", "1", "3", "-o", "csv",
                                                   "-d", line))))
        self.assertEqual(rows[0], ["time", "1", "2", "3", "error"])
        self.assertEqual(rows[1][1:], ["1234", "1235", "1236", ""])
        self.assertRegex(rows[1][0], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$")
        self.ok("write", "hr", "10", 'a,"b"', "--type", "string", "-d", line)
        rows = list(csv.reader(io.StringIO(self.ok("read", "hr", "10", "3", "--type", "string",
                                                   "-o", "csv", "-d", line))))
        self.assertEqual(rows[1][1], 'a,"b"')
        obj = json.loads(self.ok("read", "hr", "1", "2", "--type", "float32", "-o", "json",
                                 "-d", line))
        self.assertEqual(obj["table"], "holding-registers")
        self.assertEqual(obj["address"], 1)
        self.assertTrue(all(isinstance(v, float) for v in obj["values"]))
        polled = self.ok("poll", "hr", "1", "2", "-c", "3", "-i", "10", "-o", "json", "-d", line)
        objects = [json.loads(l) for l in polled.splitlines()]
        self.assertEqual([o["values"] for o in objects], [[1234, 1235]] * 3)
        polled = self.ok("poll", "co", "1", "2", "-c", "2", "-i", "0", "-o", "csv", "-d", line)
        rows = list(csv.reader(io.StringIO(polled)))
        self.assertEqual(len(rows), 3)
        self.assertEqual([r[1:] for r in rows[1:]], [["1", "0", ""]] * 2)

    def test_several_units_with_a_gap_and_one_silent_in_every_form(self):
        line = self.start("--unit", "1,5,10-12")
        asked = ["-u", "1,5,10-12,20", "-t", "200", "-d", line]
        answered = [1, 5, 10, 11, 12]
        done = self.run_vorten("read", "hr", "1", "2", *asked)
        self.assertEqual(done.returncode, 4, done.stderr)
        expected = "".join(f"unit {u}  1  1234\nunit {u}  2  1235\n" for u in answered)
        self.assertEqual(done.stdout, expected + "unit 20  1  -\nunit 20  2  -\n")
        self.assertIn("holding-registers 1-2 of unit 20: time-out", done.stderr)
        done = self.run_vorten("read", "hr", "1", "2", "-o", "csv", *asked)
        rows = list(csv.reader(io.StringIO(done.stdout)))
        self.assertEqual(rows[0], ["time", "unit", "1", "2", "error"])
        self.assertEqual([r[1:4] for r in rows[1:]],
                         [[str(u), "1234", "1235"] for u in answered] + [["20", "", ""]])
        self.assertIn("time-out", rows[-1][4])
        done = self.run_vorten("poll", "hr", "1", "-c", "2", "-i", "0", "-o", "json", *asked)
        self.assertEqual(done.returncode, 4, done.stderr)
        objects = [json.loads(l) for l in done.stdout.splitlines()]
        self.assertEqual([(o["unit"], o["values"]) for o in objects],
                         ([(u, [1234]) for u in answered] + [(20, [None])]) * 2)
        self.assertEqual(objects[5]["status"], 4)
        self.assertIn("--- holding-registers 1 of unit 20 poll statistics ---\n"
                      "2 requests, 0 good, 2 time-outs", done.stderr)
        self.assertIn("--- holding-registers 1 of 6 units poll statistics ---\n"
                      "12 requests, 10 good, 2 time-outs", done.stderr)
        self.assertEqual(self.ok("read", "hr", "1", "-u", "5", "-d", line), "1  1234\n")

    def test_a_failed_poll_row_leaves_its_values_empty(self):
        line = self.start("--no-reply", "--faults", "1")
        out = self.run_vorten("poll", "hr", "1", "-c", "2", "-i", "0", "-t", "200", "-o",
                              "json", "-d", line)
        objects = [json.loads(l) for l in out.stdout.splitlines()]
        self.assertEqual(objects[0]["values"], [None])
        self.assertEqual(objects[0]["status"], 4)
        self.assertEqual(objects[1]["values"], [1234])
        self.assertEqual(out.returncode, 4)
        self.assertIn("2 requests, 1 good, 1 time-outs", out.stderr)

    def poll_in_background(self, line, *options, **kw):
        return self.spawn_vorten("poll", "hr", "1", "-i", "50", "-d", line, *options, **kw)

    def wait_rows(self, proc, rows):
        got = [proc.stdout.readline() for _ in range(rows)]
        self.assertTrue(all(g.strip().endswith("1234") for g in got), got)

    def test_a_read_takes_no_notice_of_its_input(self):
        line = self.start()
        done = self.run_vorten("read", "hr", "1", "60", "--max-per-request", "5", "-o", "json",
                               "-d", line, stdin=subprocess.PIPE)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(len(json.loads(done.stdout)["values"]), 60)

    def test_an_endless_poll_ends_on_sigint_and_sigterm_and_one_cut_short_is_status_8(self):
        line = self.start()
        cases = [("SIGINT", (), 0), ("SIGTERM", (), 0), ("SIGINT", ("-c", "1000"), 8),
                 ("SIGTERM", ("-c", "1000"), 8), ("SIGHUP", ("-c", "1000"), 8)]
        for how, count, status in cases:
            with self.subTest(how=how, count=count):
                proc = self.poll_in_background(line, *count, stdin=subprocess.DEVNULL)
                self.wait_rows(proc, 2)
                proc.send_signal(getattr(signal, how))
                _, err = proc.communicate(timeout=10)
                self.assertEqual(proc.returncode, status, err)
                self.assertIn("poll statistics", err)
                self.assertRegex(err, r"\d+ requests, \d+ good, 0 time-outs")

    def poll_screen(self, line, columns, rows, *args):
        if shutil.which("tmux") is None:
            self.skipTest("no tmux")
        screen = self.own(TmuxScreen(self.workdir, columns, rows,
                            [VORTEN, "poll", "hr", *args, "-d", line, "-t", "200"], vorten_env()))
        return screen

    def assert_one_table(self, lines, columns, items):
        """The table drawn once at the top, every line within the width; the summary below."""
        table = lines[:next(i for i, l in enumerate(lines) if l.startswith("--- ") or
                            l.startswith("EXIT"))] if any(
                                l.startswith(("--- ", "EXIT")) for l in lines) else lines
        table = [l for l in table if l.strip()]
        self.assertEqual(sum(l.lstrip().startswith("ADDRESS") for l in lines), 1, lines)
        self.assertEqual(sum(bool(re.match(STATUS_LINE, l)) for l in lines), 1, lines)
        self.assertEqual(len(table), items + 2, lines)
        for l in table:
            self.assertLess(len(l), columns, l)

    def test_the_poll_table_fits_the_terminal_at_any_width_clean_or_failing(self):
        for faults in ((), ("--exception", "2")):
            line = self.start(*faults)
            for columns in (40, 80, 100, 200):
                for items in (1, 4):
                    with self.subTest(faults=faults, columns=columns, items=items):
                        screen = self.poll_screen(line, columns, 24, "1", str(items), "-c", "3",
                                                  "-i", "50")
                        lines = screen.wait_for(r"^EXIT \d")
                        self.assertIn(f"EXIT {5 if faults else 0}", lines)
                        self.assertIn("3 requests", "\n".join(lines))
                        self.assert_one_table(lines, columns, items)
                        screen.close()
            self.release_all()

    def test_the_poll_table_is_drawn_again_after_a_resize(self):
        line = self.start()
        screen = self.poll_screen(line, 100, 24, "1", "4", "-i", "100")
        screen.wait_for(STATUS_LINE)
        for columns, rows in ((40, 24), (200, 30), (60, 10)):
            screen.resize(columns, rows)
            time.sleep(1)  # a resize is drawn within a tenth of a second
            lines = screen.wait_for(STATUS_LINE)
            self.assert_one_table(lines, columns, 4)
        screen.tmux("send-keys", "C-c")
        self.assertIn("EXIT 0", screen.wait_for(r"^EXIT \d"))

    def test_the_scan_progress_fits_a_narrow_terminal(self):
        if shutil.which("tmux") is None:
            self.skipTest("no tmux")
        line = self.start("--wire")  # a pty in wire mode: no notice that a pty answers anything
        screen = self.own(TmuxScreen(self.workdir, 40, 10,
                            [VORTEN, "scan", "1-40", "-t", "100", "-d", "wire:" + line],
                            vorten_env()))
        lines = screen.wait_for(r"units, 1 found")
        self.assertEqual(sum("units," in l for l in lines), 1, lines)
        for l in lines:
            self.assertLess(len(l), 40, lines)
        self.assertIn("EXIT 0", screen.wait_for(r"^EXIT \d"))

    def test_a_read_that_fails_part_way_shows_what_it_got_in_every_form(self):
        line = self.start("--range", "0-99")  # wire 100 on: exception 2
        read = ("read", "hr", "96", "10", "--max-per-request", "5", "-d", line)
        error = "holding-registers 101-105 of unit 1: exception 2 (ILLEGAL DATA ADDRESS)"
        text = self.run_vorten(*read)
        self.assertEqual(text.returncode, 5, text.stderr)
        self.assertEqual(text.stdout.splitlines(),
                         [f"{a:>3}  {holding(a - 1)}" for a in range(96, 101)] +
                         [f"{a:>3}  -" for a in range(101, 106)])
        rows = list(csv.reader(io.StringIO(self.run_vorten(*read, "-o", "csv").stdout)))
        self.assertEqual(rows[0][-1], "error")
        self.assertEqual(rows[1][1:], [str(holding(a)) for a in range(95, 100)] + [""] * 5 +
                         [error])
        done = self.run_vorten(*read, "-o", "json")
        self.assertEqual(done.returncode, 5)
        got = json.loads(done.stdout)
        self.assertEqual(got["values"], [holding(a) for a in range(95, 100)] + [None] * 5)
        self.assertEqual((got["error"], got["status"]), (error, 5))

    def test_output_that_cannot_be_written_is_status_9(self):
        line = self.start()
        runs = [("read", "co", "1", "2000"), ("poll", "hr", "1", "10", "-i", "0", "-c", "500"),
                ("scan", "1-3", "-t", "300"), ("monitor", "-o", "csv")]
        for args in runs:
            for how in ("/dev/full", "ulimit -f"):
                with self.subTest(verb=args[0], how=how):
                    out = os.path.join(self.workdir, "out.txt")
                    limit = 4096 if args[0] in ("read", "poll") else 0
                    if how == "ulimit -f" and limit == 0 and under_thread_sanitizer():
                        continue  # the sanitizer's runtime writes a file as it starts

                    def at_limit(limit=limit):
                        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

                    with open("/dev/full" if how == "/dev/full" else out, "w",
                              encoding="ascii") as target:
                        done = subprocess.run(
                            [VORTEN, *args, "-d", line], stdout=target, stderr=subprocess.PIPE,
                            text=True, env=vorten_env(), stdin=subprocess.DEVNULL, timeout=60,
                            preexec_fn=at_limit if how == "ulimit -f" else None, check=False)
                    self.assertEqual(done.returncode, 9, done.stderr)
                    why = "No space left on device" if how == "/dev/full" else "File too large"
                    self.assertIn(f"standard output: {why}", done.stderr)

    def test_a_retry_is_told_and_strings_show_control_bytes(self):
        line = self.start("--bad-lrc", "--faults", "1")
        done = self.run_vorten("read", "hr", "1", "-d", line, "--retries", "1")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("holding-registers 1 of unit 1: invalid reply (BAD LRC); sent again (1 of 1)",
                      done.stderr)
        self.release_all()
        line = self.start()
        self.ok("write", "hr", "1", "0x4101", "0x0D42", "-d", line, "--type", "hex")
        self.assertEqual(self.ok("read", "hr", "1", "2", "--type", "string", "-d", line),
                         "1  A<01><0D>B\n")

    def test_a_closed_output_ends_a_poll_with_its_summary(self):
        line = self.start()
        for count, status in (((), 0), (("-c", "1000"), 8)):
            with self.subTest(count=count):
                proc = self.poll_in_background(line, *count, stdin=subprocess.DEVNULL)
                self.wait_rows(proc, 1)
                proc.stdout.close()  # as `| head -1` does
                proc.stdout = None
                _, err = proc.communicate(timeout=10)
                self.assertEqual(proc.returncode, status, err)
                self.assertIn("poll statistics", err)

    def test_standard_input_that_is_no_terminal_is_never_read(self):
        line = self.start()
        # A script's loop keeps its own input: every pass polls its count.
        script = ('printf "1\\n2\\n3\\n" | while read a; do '
                  f'"{VORTEN}" poll -d "{line}" -c 2 -i 20 -o csv hr "$a" || exit 9; done')
        done = subprocess.run(["sh", "-c", script], capture_output=True, text=True, timeout=60,
                              env=vorten_env(), check=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = [r for r in done.stdout.splitlines() if not r.startswith("time")]
        self.assertEqual(len(rows), 6, done.stdout)
        self.assertEqual(done.stderr.count("poll statistics"), 3)
        # An empty pipe, a closed pipe or a file on standard input ends nothing.
        for stdin in (b"", b"q\n", None):
            with self.subTest(stdin=stdin):
                argv = [VORTEN, "poll", "hr", "1", "-c", "3", "-i", "20", "-o", "csv", "-d", line]
                if stdin is None:
                    done = subprocess.run(argv, capture_output=True, timeout=30, env=vorten_env(),
                                          stdin=subprocess.DEVNULL, check=False)
                else:
                    done = subprocess.run(argv, capture_output=True, timeout=30, env=vorten_env(),
                                          input=stdin, check=False)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(len(done.stdout.splitlines()), 4, done.stdout)  # header, 3 rows

    def test_q_typed_on_its_terminal_ends_a_poll(self):
        line = self.start()
        v = self.own(Vorten(self.workdir, args=["poll", "hr", "1", "-i", "50", "-d", line],
                            timeout=10))
        v.expect("ADDRESS")
        v.key("q\r")
        v.expect("poll statistics")
        self.assertEqual(v.wait_exit(), (0, None))

    def test_a_line_that_cannot_be_opened_or_connected_is_status_7_in_every_subcommand(self):
        missing = os.path.join(self.workdir, "no-such-device")
        subcommands = [("read", "hr", "1"), ("write", "hr", "1", "5"), ("poll", "hr", "1", "-c", "1"),
                       ("scan", "1-2"), ("detect", "-u", "1"), ("monitor",)]
        for device, message in (("tcp://127.0.0.1:1", "cannot connect to tcp://127.0.0.1:1"),
                                ("rfc2217://127.0.0.1:1", "cannot connect"),
                                (missing, "cannot open " + missing)):
            for words in subcommands:
                with self.subTest(device=device, subcommand=words[0]):
                    started = time.monotonic()
                    done = self.run_vorten(*words, "-d", device)
                    self.assertEqual(done.returncode, 7, done.stderr)
                    self.assertIn(message, done.stderr)
                    self.assertTrue(done.stderr.startswith("VORTEN: "), done.stderr)
                    self.assertLess(time.monotonic() - started, 10)

    def test_a_poll_on_a_terminal_redraws_its_table_and_ctrl_c_restores_the_terminal(self):
        line = self.start()
        v = self.own(Vorten(self.workdir, args=["poll", "hr", "1", "3", "-i", "50", "-d", line],
                            timeout=10))
        v.expect("ADDRESS")
        v.expect("\x1b[5A")  # header, three rows, status line: redrawn in place
        v.expect("\x1b[5A")
        v.expect_re(r"\d+ requests  \d+ good  0 time-outs")
        v.key("\x03")
        v.expect("poll statistics")
        v.expect_re(r"response min/avg/max/p95 = [\d.]+/[\d.]+/[\d.]+/[\d.]+ ms")
        self.assertEqual(v.wait_exit(), (0, None))
        self.assertEqual(v.stty(), v.before, "the terminal is as it was")


def skip_without_pymodbus():
    try:
        import pymodbus.framer.ascii_framer  # noqa: F401  pylint: disable=unused-import,import-outside-toplevel
    except ImportError as missing:
        raise unittest.SkipTest(f"pymodbus cannot be imported ({missing})")


class AgainstPymodbus(CommandCase):
    @classmethod
    def setUpClass(cls):
        skip_without_pymodbus()

    def setUp(self):
        super().setUp()
        self.line = self.own(start_pymodbus_slave(self.workdir)).link

    def read(self, *args):
        return self.json_values("read", *args, "-d", self.line)

    def test_reads_and_writes_as_pymodbus_serves_them(self):
        self.assertEqual(self.read("hr", "1", "4"), [1234, 1235, 1236, 1237])
        self.assertEqual(self.read("co", "1", "4"), [1, 0, 1, 0])
        self.assertEqual(self.read("di", "1", "4"), [1, 0, 0, 1])
        self.ok("write", "hr", "20", "-2", "--type", "int32", "-d", self.line)
        self.assertEqual(self.read("hr", "20", "2", "--type", "hex"), ["0xFFFF", "0xFFFE"])
        self.ok("write", "co", "2", "1", "-d", self.line)
        self.assertEqual(self.read("co", "2"), [1])

    def test_input_registers_and_multiple_coils(self):
        self.assertEqual(self.read("ir", "1", "100"), list(range(100)))
        self.ok("write", "co", "10", "1", "1", "0", "-d", self.line)
        self.assertEqual(self.read("co", "10", "3"), [1, 1, 0])

    def test_an_address_pymodbus_does_not_serve_is_an_exception(self):
        done = self.run_vorten("read", "hr", "200", "-d", self.line)
        self.assertEqual(done.returncode, 5, done.stderr)
        self.assertIn("exception 2 (ILLEGAL DATA ADDRESS)", done.stderr)


class LineOptions(CommandCase):
    """The line options every subcommand shares with the menus: the adapter's echo, RS-485, and
    the standard descriptors a device must never land on."""

    def test_echo_drops_the_adapters_echo_in_every_subcommand(self):
        peer = self.far_end(model=UnitOne(), echo=True)
        cases = [(("read", "hr", "1", "2"), 0, "1  1234\n2  1235\n"),
                 (("write", "hr", "3", "77"), 0, "1 written with function 6"),
                 (("write", "co", "2", "1"), 0, "1 written with function 5"),
                 (("poll", "hr", "1", "-c", "2", "-i", "20", "-o", "csv"), 0, ",1234"),
                 (("scan", "1-2"), 0, "ms  reply\n"),
                 (("detect", "-u", "1"), 0, " --unit 1\n")]
        for words, status, expected in cases:
            with self.subTest(words=words):
                done = self.run_vorten(*words, "-d", peer.link, "--echo")
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(expected, done.stdout)
        self.assertEqual(peer.model.registers, {2: 77})
        self.assertEqual(peer.model.coils, {1: True})
        # Without --echo the echo of a read is taken for its reply.
        done = self.run_vorten("read", "hr", "1", "-d", peer.link)
        self.assertEqual(done.returncode, 6, done.stderr)

    def test_an_echo_with_no_slave_behind_it_is_told(self):
        # An adapter that hears itself, and nothing on the bus: a read's or a multiple write's
        # "reply" is its own request, refused with a hint; a single write's echo is the very reply
        # it would get (the manual page says so). With --echo each is a time-out.
        peer = self.far_end(echo=True)
        hint = "the line echoes what is sent: try --echo"
        rows = [(("read", "hr", "1"), 6, 4), (("write", "hr", "1", "5"), 0, 4),
                (("write", "co", "3", "1"), 0, 4), (("write", "hr", "1", "5", "6"), 6, 4),
                (("write", "co", "1", "1", "0", "1"), 6, 4)]
        for words, plain, with_echo in rows:
            with self.subTest(words=words):
                done = self.run_vorten(*words, "-d", peer.link, "-t", "200")
                self.assertEqual(done.returncode, plain, done.stderr)
                self.assertEqual(hint in done.stderr, plain == 6, done.stderr)
                done = self.run_vorten(*words, "-d", peer.link, "-t", "200", "--echo")
                self.assertEqual(done.returncode, with_echo, done.stderr)
                self.assertNotIn(hint, done.stderr)
        # --verify reads the points back: the echo of a single write is not a device.
        for name, words in (("hr", ("write", "hr", "1", "5")), ("co", ("write", "co", "3", "1"))):
            with self.subTest(words=words, verify=True):
                echoing = self.far_end(echo=True, name=name)
                done = self.run_vorten(*words, "-d", echoing.link, "-t", "200", "--verify",
                                       "--delay", "100")
                self.assertEqual(done.returncode, 6, done.stderr)
                self.assertIn("not read back to verify: invalid reply", done.stderr)
                self.assertIn(hint, done.stderr)

    def test_a_read_that_times_out_tells_a_late_reply_and_the_time_out_it_needs(self):
        line = self.simulator("--delay", "400").link
        done = self.run_vorten("read", "hr", "1", "-t", "200", "-d", line)
        self.assertEqual(done.returncode, 4, done.stderr)
        self.assertRegex(done.stderr, r"its reply came 4\d\d ms after the request: -t (\d+) would "
                                      r"cover it")
        covering = re.search(r"-t (\d+) would", done.stderr).group(1)
        done = self.run_vorten("read", "hr", "1", "-t", covering, "-d", line)
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_verify_reads_back_what_a_device_took(self):
        line = self.simulator().link
        done = self.run_vorten("write", "hr", "4", "77", "-d", line, "--verify")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("1 written with function 6", done.stdout)

    def test_rs485_reaches_the_board_as_the_menus_have_it(self):
        line = self.simulator().link
        done = self.run_vorten("read", "hr", "1", "-d", line, "--rs485", "--log",
                               os.path.join(self.workdir, "l.log"))
        # A pty has no RS-485 mode: the board tells it, and the read goes on.
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(self.workdir, "l.log"), encoding="utf-8") as log:
            self.assertIn("; RS-485", log.readline())

    def test_a_closed_standard_descriptor_is_never_the_device(self):
        line = self.simulator().link
        for closed in ("<&-", ">&-", "2>&-"):
            with self.subTest(closed=closed):
                done = subprocess.run(["sh", "-c", f'"$0" read hr 1 -d "$1" {closed}', VORTEN, line],
                                      capture_output=True, text=True, timeout=30, env=vorten_env(),
                                      stdin=subprocess.DEVNULL, check=False)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout, "" if closed == ">&-" else "1  1234\n")


class Completion(unittest.TestCase):
    def complete(self, *words):
        script = (f"source {SOURCE}/completion/vorten.bash; "
                  f"COMP_WORDS=({' '.join(repr(w) for w in words)}); "
                  f"COMP_CWORD={len(words) - 1}; _vorten; printf '%s\\n' \"${{COMPREPLY[@]}}\"")
        done = subprocess.run(["bash", "-c", script], capture_output=True, text=True, check=True)
        return done.stdout.split()

    def test_subcommands_tables_options_and_their_values(self):
        self.assertEqual(self.complete("vorten", "p"), ["poll", "profiles"])
        self.assertEqual(self.complete("vorten", "read", "h"), ["holding-registers", "hr"])
        self.assertIn("--interval", self.complete("vorten", "poll", "hr", "1", "--"))
        self.assertNotIn("--interval", self.complete("vorten", "read", "hr", "1", "--"))
        self.assertEqual(self.complete("vorten", "read", "--format", "8"), ["8N1", "8E1", "8O1",
                                                                           "8N2"])
        self.assertEqual(self.complete("vorten", "write", "-b", "11"), ["115200"])
        self.assertEqual(self.complete("vorten", "read", "hr", "1", "--type=f"), ["float32"])


if __name__ == "__main__":
    unittest.main()
