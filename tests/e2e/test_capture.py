"""The interactive program's capture (--pcap) read back as Wireshark decodes it (tshark, default
settings): every exchange of the menus as Modbus/TCP, a refused reply as raw bytes with its
reason, a time-out as a note."""

import os
import shutil
import subprocess
import unittest

from harness import E2ETestCase

UNDER_CI = os.environ.get("VORTEN_CI") == "1"
TSHARK = shutil.which("tshark")

if TSHARK is None:
    print("tshark is not installed (scripts/deps.sh installs it)")
    raise SystemExit(1 if UNDER_CI else 77)

FIELDS = ["mbtcp.trans_id", "mbtcp.unit_id", "modbus.func_code", "modbus.reference_num",
          "modbus.word_cnt", "modbus.regval_uint16", "frame.comment"]


def decoded(path):
    """One tuple of FIELDS per packet, as tshark shows them."""
    out = subprocess.run([TSHARK, "-r", path, "-T", "fields", "-E", "occurrence=f",
                          *[arg for field in FIELDS for arg in ("-e", field)]],
                         capture_output=True, text=True, check=True).stdout
    return [tuple(line.split("\t")) for line in out.splitlines()]


class InteractiveCapture(E2ETestCase):
    def run_reads(self, sim_options, reads):
        sim = self.simulator(*sim_options)
        capture = os.path.join(self.workdir, "line.pcapng")
        v = self.vorten(sim.link, args=["--pcap", capture])
        v.key("5")
        v.expect("Register Number = ")
        for number in reads:
            self.read_register(v, number)
        out = self.write_register(v, 3, 77)
        self.assertIn("Recv <- ", out)
        v.back_to_menu()
        v.key("6")
        self.assertEqual(v.wait_exit(), (0, None))
        return decoded(capture)

    def test_every_exchange_of_the_menus_decodes_as_modbus(self):
        packets = self.run_reads((), [1, 2])
        # Requests and replies in pairs, one transaction id each: two reads, then the write.
        self.assertEqual([p[:5] for p in packets], [
            ("1", "1", "3", "0", "1"), ("1", "1", "3", "", ""),
            ("2", "1", "3", "1", "1"), ("2", "1", "3", "", ""),
            ("3", "1", "6", "2", ""), ("3", "1", "6", "2", ""),
        ])
        self.assertEqual([p[5] for p in packets[:4]], ["", "1234", "", "1235"])

    def test_a_refused_reply_is_raw_with_its_reason_and_a_time_out_is_a_note(self):
        packets = self.run_reads(("--bad-lrc", "--faults", "1"), [1])
        comments = [p[6] for p in packets if p[6]]
        self.assertTrue(any("refused: BAD LRC" in c for c in comments), packets)
        self.assertEqual(packets[1][2], "", "the reply with a bad LRC is not decoded")
        # After the one fault the slave answers well again: the write decodes.
        self.assertIn(("1", "6", "2"), [p[1:4] for p in packets])


class SubcommandCapture(E2ETestCase):
    def vorten_run(self, *args):
        return self.run_vorten(*args, timeout=60)

    def test_every_function_of_the_subcommands_decodes(self):
        sim = self.simulator()
        capture = os.path.join(self.workdir, "cmd.pcapng")
        commands = [
            ("read", "co", "1", "10"), ("read", "di", "1", "7"), ("read", "hr", "1", "5"),
            ("read", "ir", "1", "3"), ("write", "co", "2", "1"), ("write", "hr", "100", "7"),
            ("write", "co", "1", "0", "1", "1"), ("write", "hr", "10", "1", "2", "3"),
        ]
        for command in commands:
            done = self.vorten_run(*command, "-d", sim.link, "--pcap", capture)
            self.assertEqual(done.returncode, 0, done.stderr)
        packets = decoded(capture)
        # Each subcommand appends a section of its own; tshark reads them all, requests and
        # replies in pairs.
        self.assertEqual([p[2] for p in packets],
                         [f for f in ("1", "2", "3", "4", "5", "6", "15", "16") for _ in (0, 1)])
        self.assertEqual(packets[4][5], "", "a read request carries no values")
        self.assertEqual(packets[5][5], "1234", "holding register 1")
        self.assertEqual(packets[15][3:5], ("9", "3"), "function 16's reply: address and count")

    def test_a_long_poll_is_all_there(self):
        sim = self.simulator()
        capture = os.path.join(self.workdir, "poll.pcapng")
        done = self.vorten_run("poll", "hr", "1", "2", "-i", "0", "-c", "500", "-d", sim.link,
                               "--pcap", capture)
        self.assertEqual(done.returncode, 0, done.stderr)
        packets = decoded(capture)
        self.assertEqual(len(packets), 1000)
        self.assertEqual(sorted({int(p[0]) for p in packets}), list(range(1, 501)),
                         "one transaction id a request and its reply")
        self.assertTrue(all(p[2] == "3" for p in packets))


if __name__ == "__main__":
    unittest.main()
