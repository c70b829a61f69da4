"""vorten monitor for real: a tap of the line between pymodbus's serial client and pymodbus's own
ASCII slave. A relay of the test's own joins the client's pty to the slave's and mirrors both
directions, in the order they came, into a third pty, the monitor's line; what the monitor
decoded is checked against what the two sides did. Also: the capture read back by tshark, a
back-to-back poll at 115200 baud, the live view on a terminal, the ways it ends and its exit
statuses."""

import csv
import io
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import threading
import time
import tty
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "e2e"))


from harness import (VORTEN, E2ETestCase, frame, vorten_env,  # noqa: E402  pylint: disable=wrong-import-position
                     spawn_vorten, start_pymodbus_slave, cpu_seconds, wakeups)

sys.path.insert(0, os.path.join(HERE, "..", "command"))
from test_command import TmuxScreen  # noqa: E402  pylint: disable=wrong-import-position

UNDER_CI = bool(os.environ.get("VORTEN_CI"))
SOURCE = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
TIOCGEXCL = 0x80045440
SPEED = 115200


def frames_of(data):
    """The frames in a byte stream, each up to its LF."""
    return [part + b"\n" for part in bytes(data).split(b"\n")[:-1]]


def raw_pty():
    master, slave = os.openpty()
    tty.setraw(slave)
    return master, slave


def write_all(fd, data):
    while data:
        data = data[os.write(fd, data):]


class Tap:
    """The client's pty and the slave's line joined by a relay thread, which copies each
    direction and mirrors both into the monitor's pty. A pty carries bytes at no speed at all:
    the relay passes them on no faster than a wire at `speed` baud (ten bits a character) would,
    as a tap of a real line sees them. The test keeps each pty's own end open, so that none hangs
    up while its program is away. What went each way is kept; whatever comes back from the
    monitor's line (it must stay silent) is kept too."""

    def __init__(self, slave_path, speed=SPEED):
        self.char_time = 10 / speed
        self.client_fd, self._client_end = raw_pty()
        self.client_path = os.ttyname(self._client_end)
        self.mirror_fd, self._mirror_end = raw_pty()
        self.monitor_path = os.ttyname(self._mirror_end)
        self.slave_fd = os.open(slave_path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.slave_fd)
        self.requests = bytearray()  # client to slave
        self.replies = bytearray()  # slave to client
        self.from_monitor = bytearray()
        self._stop_r, self._stop_w = os.pipe()
        self._thread = threading.Thread(target=self._relay, daemon=True)
        self._thread.start()

    def _relay(self):
        route = {self.client_fd: (self.slave_fd, self.requests),
                 self.slave_fd: (self.client_fd, self.replies)}
        watched = [self.client_fd, self.slave_fd, self.mirror_fd, self._stop_r]
        while True:
            ready, _, _ = select.select(watched, [], [])
            if self._stop_r in ready:
                return
            for fd in ready:
                try:
                    data = os.read(fd, 4096)
                except OSError:
                    continue
                if fd == self.mirror_fd:
                    self.from_monitor += data
                    continue
                to, kept = route[fd]
                kept += data
                write_all(to, data)
                write_all(self.mirror_fd, data)
                time.sleep(len(data) * self.char_time)  # the wire is busy that long

    def monitor_holds_its_line(self, timeout=10.0):
        """Waits until the monitor has opened its line for good (its exclusive hold stays put
        for a moment: the check before the open holds it only briefly)."""
        import fcntl  # pylint: disable=import-outside-toplevel
        import struct  # pylint: disable=import-outside-toplevel
        deadline = time.monotonic() + timeout
        since = None
        while time.monotonic() < deadline:
            held = struct.unpack("i", fcntl.ioctl(self._mirror_end, TIOCGEXCL, b"\0" * 4))[0]
            now = time.monotonic()
            since = (since or now) if held else None
            if since is not None and now - since > 0.3:
                return
            time.sleep(0.01)
        raise RuntimeError("the monitor did not open its line")

    def stop(self):
        os.write(self._stop_w, b"x")
        self._thread.join(timeout=5)
        for fd in (self.client_fd, self._client_end, self.mirror_fd, self._mirror_end,
                   self.slave_fd, self._stop_r, self._stop_w):
            os.close(fd)


def pymodbus_client(path):
    try:
        from pymodbus.client import ModbusSerialClient  # pylint: disable=import-outside-toplevel
        from pymodbus.framer.ascii_framer import ModbusAsciiFramer  # pylint: disable=import-outside-toplevel
    except ImportError as missing:
        if UNDER_CI:
            raise
        raise unittest.SkipTest(f"pymodbus's serial client cannot be imported ({missing})")
    client = ModbusSerialClient(port=path, framer=ModbusAsciiFramer, baudrate=SPEED, timeout=1)
    if not client.connect():
        raise RuntimeError(f"cannot open {path}")
    return client


class Monitor:
    """vorten monitor on the tap's line, ended by SIGTERM. What it writes is read as it comes,
    so that a full pipe never holds it up."""

    def __init__(self, tap, *options):
        self.proc = spawn_vorten("monitor", "-d", tap.monitor_path, "-b", str(SPEED), *options)
        self.out, self.err = [], []
        self._readers = [threading.Thread(target=lambda f=f, kept=kept: kept.append(f.read()),
                                          daemon=True)
                         for f, kept in ((self.proc.stdout, self.out), (self.proc.stderr, self.err))]
        for reader in self._readers:
            reader.start()
        tap.monitor_holds_its_line()

    def end(self, timeout=30):
        """Ends it (SIGTERM) if it has not ended by itself; (status, stdout, stderr)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        status = self.proc.wait(timeout=timeout)
        for reader in self._readers:
            reader.join(timeout=timeout)
        return status, "".join(self.out), "".join(self.err)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for reader in self._readers:
            reader.join(timeout=5)
        for pipe in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if pipe is not None:
                pipe.close()


def summary_rows(err):
    """The summary's table: unit -> {column: value}."""
    rows = {}
    for line in err.splitlines():
        cells = line.split()
        if len(cells) >= 8 and cells[0].isdigit():
            rows[int(cells[0])] = dict(zip(
                ("requests", "replies", "exceptions", "no reply", "errors", "unmatched"),
                map(int, cells[1:7])), response=cells[7])
    return rows


def dropped(err):
    return int(re.search(r"(\d+) characters dropped", err).group(1))


class TapCase(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.slave = self.own(start_pymodbus_slave(self.workdir))
        self.tap = self.own(Tap(self.slave.link))
        self.client = None

    def tearDown(self):
        if self.client is not None:
            self.client.close()
        super().tearDown()

    def monitor(self, *options):
        watch = self.own(Monitor(self.tap, *options))
        if self.client is None:
            self.client = pymodbus_client(self.tap.client_path)
        return watch

    def traffic(self):
        """Reads and writes as a master does: good answers, an exception (an address the slave
        does not serve) and a request to a unit that is not there; the outcome of each."""
        c = self.client
        return [
            c.read_holding_registers(0, 3, slave=1),
            c.read_coils(0, 10, slave=1),
            c.write_register(5, 77, slave=1),
            c.write_coils(10, [True, False, True], slave=1),
            c.read_input_registers(2, 2, slave=1),
            c.read_holding_registers(500, 1, slave=1),
            c.read_holding_registers(0, 1, slave=2),
            c.read_discrete_inputs(0, 5, slave=1),
        ]


class WhatTheTapSaw(TapCase):
    def test_the_records_are_what_client_and_slave_did(self):
        watch = self.monitor("-o", "json")
        outcomes = self.traffic()
        self.assertEqual([o.isError() for o in outcomes],
                         [False] * 5 + [True, True, False])
        sent, answered = frames_of(self.tap.requests), frames_of(self.tap.replies)
        self.assertEqual((len(sent), len(answered)), (8, 7))
        status, out, err = watch.end()
        self.assertEqual(status, 0, err)
        records = [json.loads(line) for line in out.splitlines()]
        frames = [r for r in records if r["kind"] == "frame"]
        self.assertEqual([r["raw"].encode("latin-1") for r in frames if r["role"] == "request"],
                         sent)
        self.assertEqual([r["raw"].encode("latin-1") for r in frames
                          if r["role"] in ("reply", "exception")], answered)
        self.assertTrue(all(r["check"] == "good" for r in frames), frames)
        self.assertEqual(len(frames), 15)
        by_number = {r["frame"]: r for r in frames}
        for reply in (r for r in frames if r["role"] in ("reply", "exception")):
            request = by_number[reply["request"]]
            self.assertEqual((request["unit"], request["function"] | 0x80),
                             (reply["unit"], reply["function"] | 0x80))
            self.assertGreaterEqual(reply["response_ms"], 0)
        exception, = [r for r in frames if r["role"] == "exception"]
        self.assertEqual((exception["function"], exception["exception"]), (0x83, 2))
        self.assertEqual(exception["exception_text"], "ILLEGAL DATA ADDRESS")
        self.assertEqual(by_number[exception["request"]]["data"], "01F40001")
        unanswered, = [r for r in records if r["kind"] == "no reply"]
        self.assertEqual((unanswered["unit"], unanswered["function"]), (2, 3))
        self.assertEqual(by_number[unanswered["request"]]["raw"].encode("latin-1"), sent[6])
        self.assertIn(unanswered["cause"], ("time-out", "next request"))
        self.assertEqual(records.index(unanswered), records.index(by_number[unanswered["request"]]) + 1)
        rows = summary_rows(err)
        self.assertEqual({u: (r["requests"], r["replies"], r["exceptions"], r["no reply"],
                              r["errors"]) for u, r in rows.items()},
                         {1: (7, 6, 1, 0, 0), 2: (1, 0, 0, 1, 0)})
        self.assertRegex(rows[1]["response"], r"^[\d.]+/[\d.]+/[\d.]+$")
        self.assertEqual(rows[2]["response"], "-")
        self.assertEqual(self.tap.from_monitor, b"", "the monitor never sends")

    def test_text_and_csv_have_a_record_a_line_and_count_stops_it(self):
        for form in ("text", "csv"):
            with self.subTest(form=form):
                # A reply time-out of 5 s: a loaded machine (a sanitizer build) may have the slave
                # answer later than the default second, which would make the fourth record a
                # request's "no reply".
                watch = self.monitor("-o", form, "-c", "4", "-t", "5000")
                self.client.read_holding_registers(0, 2, slave=1)
                self.client.read_holding_registers(300, 1, slave=1)
                self.client.read_coils(0, 1, slave=1)  # past the count: not shown
                status, out, err = watch.end()  # ended by itself after 4 frames
                self.assertEqual(status, 0, err)
                lines = out.splitlines()
                if form == "csv":
                    rows = list(csv.DictReader(io.StringIO(out)))
                    self.assertEqual([r["role"] for r in rows],
                                     ["request", "reply", "request", "exception"])
                    self.assertEqual(rows[1]["data"], "0404D204D3")
                    self.assertEqual(rows[1]["request"], rows[0]["frame"])
                    self.assertEqual(rows[3]["note"], "ILLEGAL DATA ADDRESS")
                    self.assertEqual(rows[0]["raw"], ":010300000002FA<0D><0A>")
                else:
                    self.assertEqual(len(lines), 4, out)
                    self.assertRegex(lines[0], r"^\d\d:\d\d:\d\d\.\d{3}  #1 +request +unit 1 +fn 3 "
                                               r"+00000002  17 chars ")
                    self.assertRegex(lines[1], r"#2 +reply +unit 1 +fn 3 +0404D204D3  response "
                                               r"[\d.]+ ms to #1")
                    self.assertRegex(lines[3], r"exception +unit 1 +fn 131 +02  exception 2 "
                                               r"ILLEGAL DATA ADDRESS")
                self.assertIn("--- monitor statistics: 4 frames in", err)
                self.release_monitor(watch)

    def release_monitor(self, watch):
        watch.stop()
        self.owned.remove(watch)

    def test_the_capture_reads_back_in_tshark(self):
        if shutil.which("tshark") is None:
            if UNDER_CI:
                self.fail("tshark is missing (VORTEN_CI is set)")
            self.skipTest("tshark is missing")
        capture = os.path.join(self.workdir, "tap.pcapng")
        watch = self.monitor("-o", "json", "--pcap", capture)
        self.traffic()
        status, _, err = watch.end()
        self.assertEqual(status, 0, err)
        got = subprocess.run(
            ["tshark", "-r", capture, "-T", "fields", "-E", "separator=/t", "-e",
             "frame.interface_name", "-e", "modbus.func_code", "-e", "modbus.exception_code",
             "-e", "modbus.request_frame", "-e", "frame.comment"],
            capture_output=True, text=True, check=True).stdout
        rows = [line.split("\t") for line in got.splitlines()]
        self.assertTrue(all(r[0] == "COM1" for r in rows), rows)
        functions = [r[1] for r in rows if r[1]]
        self.assertEqual(functions, ["3", "3", "1", "1", "6", "6", "15", "15", "4", "4", "3", "3",
                                     "3", "2", "2"])
        self.assertEqual([r[2] for r in rows if r[2]], ["2"])
        # Each normal reply names its request's packet (tshark pairs no exception).
        self.assertEqual([r[3] for r in rows if r[3]], ["1", "3", "5", "7", "9", "15"])
        notes = [r[4] for r in rows if len(r) > 4 and r[4]]
        self.assertEqual(len(notes), 1, rows)
        self.assertRegex(notes[0], r"^no reply from unit 2 to function 3 ")


class BackToBack(TapCase):
    PAIRS = 300

    def test_back_to_back_at_115200_no_frame_is_lost(self):
        frames = 2 * self.PAIRS
        watch = self.monitor("-o", "json", "-c", str(frames))
        start = time.monotonic()
        for i in range(self.PAIRS):
            self.assertFalse(self.client.read_holding_registers(i % 90, 10, slave=1).isError())
        took = time.monotonic() - start
        # The count ends it once the last reply is in: a stop sent the moment the client has its
        # reply could come before the monitor's own copy of it (a loaded machine). A frame that
        # was lost never reaches the count, and the stop then ends it short.
        try:
            watch.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        status, out, err = watch.end(timeout=60)
        self.assertEqual(status, 0, err)
        records = [json.loads(line) for line in out.splitlines()]
        roles = [r.get("role") for r in records]
        lost = frames - sum(1 for r in records if r["kind"] == "frame" and r["check"] == "good")
        print(f"\n{self.PAIRS} pairs at {SPEED} baud in {took:.2f} s "
              f"({self.PAIRS / took:.0f} pairs/s, "
              f"{(len(self.tap.requests) + len(self.tap.replies)) / took:.0f} chars/s); "
              f"frames lost: {lost}", file=sys.stderr)
        self.assertEqual(lost, 0, err)
        self.assertEqual((roles.count("request"), roles.count("reply")),
                         (self.PAIRS, self.PAIRS))
        self.assertEqual(summary_rows(err)[1]["no reply"], 0)
        self.assertEqual(dropped(err), 0)


class EndsAndStatuses(E2ETestCase):
    """Without a client: frames written straight into the monitor's line."""

    def setUp(self):
        super().setUp()
        self.master, self.end = raw_pty()
        self.path = os.ttyname(self.end)

    def tearDown(self):
        super().tearDown()
        os.close(self.master)
        os.close(self.end)

    def write_pairs(self, pairs=1):
        for _ in range(pairs):
            os.write(self.master, frame("0103000A0001"))
            time.sleep(0.01)
            os.write(self.master, frame("010302002A"))
            time.sleep(0.01)

    def test_sigint_and_sigterm_end_it_with_its_summary(self):
        for how in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(how=how.name):
                proc = self.spawn_vorten("monitor", "-d", self.path)
                try:
                    time.sleep(1)
                    self.write_pairs(2)
                    got = proc.stdout.readline() + proc.stdout.readline()
                    self.assertIn("request", got)
                    proc.send_signal(how)
                    proc.wait(timeout=10)
                    out, err = proc.stdout.read(), proc.stderr.read()
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                    proc.stdout.close()
                    proc.stderr.close()
                self.assertEqual(proc.returncode, 0, err)
                self.assertEqual(len((got + out).splitlines()), 4)
                self.assertEqual(summary_rows(err)[1]["replies"], 2, err)

    def test_a_quiet_line_is_waited_on_not_spun_on(self):
        proc = self.spawn_vorten("monitor", "-d", self.path, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        try:
            time.sleep(1)
            before = wakeups(proc.pid), cpu_seconds(proc.pid)
            time.sleep(3)
            woken = wakeups(proc.pid) - before[0]
            busy = cpu_seconds(proc.pid) - before[1]
        finally:
            proc.terminate()
            proc.wait(timeout=10)
        # The main line halts until the next BIOS tick (18.2 a second), the device thread
        # sleeps to it too: some hundred wakes in 3 s and next to no processor time. A loop that
        # spun would use the processor all along; one that napped would wake at every nap.
        self.assertLess(woken, 1000)
        self.assertLess(busy, 1.5)
        self.assertEqual(proc.returncode, 0)

    def test_input_that_never_ends_is_not_read(self):
        with subprocess.Popen(["yes"], stdout=subprocess.PIPE) as yes:
            proc = subprocess.Popen(  # pylint: disable=consider-using-with
                [VORTEN, "monitor", "-d", self.path], stdin=yes.stdout,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=vorten_env())
            yes.stdout.close()
            try:
                time.sleep(1)
                self.write_pairs(2)
                before = cpu_seconds(proc.pid)
                time.sleep(3)
                busy = cpu_seconds(proc.pid) - before
            finally:
                proc.terminate()
                out, err = proc.communicate(timeout=10)
                yes.kill()
        # Reading a pipe that never ends took a whole processor; nothing reads it now.
        self.assertLess(busy, 1.5)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(len(out.splitlines()), 4)
        self.assertEqual(dropped(err.decode()), 0)

    def test_on_a_terminal_the_view_is_redrawn_in_place(self):
        v = self.start(args=["monitor", "-d", self.path], timeout=10)
        v.expect("UNIT  REQUESTS  REPLIES")
        self.write_pairs(3)
        v.expect_re(r"\x1b\[\d+A")  # back to the top of the view drawn last
        v.expect_re(r"\n +1 +3 +3 +0 +0 +0 +0 ")
        v.expect("#6    reply")
        v.key("\x03")
        v.expect("--- monitor statistics: 6 frames")
        self.assertEqual(v.wait_exit(), (0, None))
        self.assertEqual(v.stty(), v.before, "the terminal is as it was")

    def test_the_live_view_fits_the_terminal_and_is_drawn_again_after_a_resize(self):
        if shutil.which("tmux") is None:
            self.skipTest("no tmux")
        screen = self.own(TmuxScreen(self.workdir, 40, 12, [VORTEN, "monitor", "-d", self.path],
                                     vorten_env()))
        screen.wait_for(r"^UNIT  REQ")
        pairs = 0
        for columns, rows in ((40, 12), (100, 20), (60, 8)):
            if (columns, rows) != (40, 12):
                screen.resize(columns, rows)
            self.write_pairs(2)
            pairs += 2
            # One view, drawn at the new size: its title and header once, the pairs counted.
            lines = screen.wait_until(
                lambda lines, pairs=pairs: any(re.match(rf" +1 +{pairs} +{pairs} ", l)
                                               for l in lines), f"{pairs} pairs")
            self.assertEqual(sum(l.startswith("vorten monitor") for l in lines), 1, lines)
            self.assertEqual(sum(l.startswith("UNIT  REQ") for l in lines), 1, lines)
            for l in lines:
                self.assertLess(len(l), columns, lines)
            self.assertLessEqual(len([l for l in lines if l.strip()]), rows - 1, lines)
        screen.tmux("send-keys", "C-c")
        self.assertIn("EXIT 0", screen.wait_for(r"^EXIT \d"))

    def test_exit_statuses(self):
        def run(*args):
            return self.run_vorten("monitor", *args)
        cases = [
            (("--help",), 0, ""),
            (("-b", "300"), 2, "bad value '300' for '--baud'"),
            (("-o", "xml"), 2, "'--output': text, csv or json"),
            (("--count", "0"), 2, "'--count'"),
            (("--pcap",), 2, "needs a value"),
            (("somewhere",), 2, "unexpected argument 'somewhere'"),
            (("-u", "1"), 2, "unknown option '-u' for monitor"),
            (("-d", os.path.join(self.workdir, "none")), 7, "cannot open"),
            (("-d", self.path, "--log", os.path.join(self.workdir, "no", "log")), 1, "log"),
            (("-d", self.path, "--pcap", os.path.join(self.workdir, "no", "pcap")), 1, "not written"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                done = run(*args)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(message, done.stderr)
        self.assertIn("never drives TX", run("--help").stdout)


class Completion(unittest.TestCase):
    def complete(self, *words):
        script = (f'source "{SOURCE}/completion/vorten.bash"; COMP_WORDS=(vorten {" ".join(words)});'
                  f' COMP_CWORD={len(words)}; _vorten; printf "%s\\n" "${{COMPREPLY[@]}}"')
        return subprocess.run(["bash", "-c", script], capture_output=True, text=True,
                              check=True).stdout.split()

    def test_monitor_and_its_options(self):
        self.assertIn("monitor", self.complete("mo"))
        self.assertEqual(sorted(self.complete("monitor", "--p")), ["--pcap", "--profile"])
        self.assertIn("--count", self.complete("monitor", "--c"))
        self.assertNotIn("--unit", self.complete("monitor", "--u"))
        self.assertEqual(self.complete("monitor", "-o", "j"), ["json"])


if __name__ == "__main__":
    unittest.main()
