"""CPU that VORTEN spends on a data flood while it waits at a prompt.

The far end of COM1 writes without pause (a pty whose master end is written as fast as the
kernel takes it, or a TCP server behind tcp://) while VORTEN waits at "Register Number = " with
the port open. Reported: the CPU share of all VORTEN's threads over the window (utime + stime of
/proc/PID/stat), its context switches per second, and how many bytes the far end got rid of.

  flood.py --vorten PATH [--vorten PATH ...] [--seconds 5] [--line pty|tcp]
"""

import argparse
import os
import pty
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time
import tty

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "modbus"))
# pylint: disable-next=wrong-import-position
from transactions import read_until  # noqa: E402

PROMPT = b"Register Number = "
CHUNK = b"\0" * 4096


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def switches(pid):
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as status:
                for line in status:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


class PtyFlood:
    def __init__(self):
        self.master, self.slave = pty.openpty()
        tty.setraw(self.slave)
        self.address = os.ttyname(self.slave)
        self.sent = 0
        self.stop = False

    def run(self):
        os.set_blocking(self.master, False)
        while not self.stop:
            select.select([], [self.master], [], 0.1)
            try:
                self.sent += os.write(self.master, CHUNK)
            except BlockingIOError:
                pass
            try:
                os.read(self.master, 65536)  # what VORTEN sends, if anything
            except (BlockingIOError, OSError):
                pass

    def close(self):
        os.close(self.master)
        os.close(self.slave)


class TcpFlood:
    def __init__(self):
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(1)
        self.address = f"tcp://127.0.0.1:{self.server.getsockname()[1]}"
        self.sent = 0
        self.stop = False

    def run(self):
        self.server.settimeout(10)
        conn, _ = self.server.accept()
        conn.setblocking(False)
        while not self.stop:
            select.select([], [conn], [], 0.1)
            try:
                self.sent += conn.send(CHUNK)
            except BlockingIOError:
                pass
            except OSError:  # VORTEN went away
                break
            try:
                conn.recv(65536)
            except (BlockingIOError, OSError):
                pass
        conn.close()

    def close(self):
        self.server.close()


def measure(vorten, line, seconds):
    flood = PtyFlood() if line == "pty" else TcpFlood()
    feeder = threading.Thread(target=flood.run)
    feeder.start()
    with tempfile.TemporaryDirectory() as workdir:
        proc = subprocess.Popen([vorten], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                env=dict(os.environ, VORTEN_COM1=flood.address), cwd=workdir)
        try:
            proc.stdin.write(b"5")
            proc.stdin.flush()
            read_until(proc.stdout.fileno(), PROMPT)
            time.sleep(0.5)
            cpu0, sw0, sent0, t0 = cpu_seconds(proc.pid), switches(proc.pid), flood.sent, \
                time.monotonic()
            time.sleep(seconds)
            cpu1, sw1, sent1, t1 = cpu_seconds(proc.pid), switches(proc.pid), flood.sent, \
                time.monotonic()
        finally:
            proc.kill()
            proc.wait()
            flood.stop = True
            feeder.join()
            flood.close()
    window = t1 - t0
    return {"cpu_percent": 100 * (cpu1 - cpu0) / window, "switches_per_s": (sw1 - sw0) / window,
            "taken_per_s": (sent1 - sent0) / window}


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--vorten", action="append", required=True)
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--line", choices=("pty", "tcp"), default="pty")
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()
    for number in range(args.rounds):
        for vorten in args.vorten:
            r = measure(os.path.abspath(vorten), args.line, args.seconds)
            print(f"round {number + 1} {args.line} {vorten}: CPU {r['cpu_percent']:.1f} %, "
                  f"{r['switches_per_s']:.0f} context switches/s, "
                  f"far end wrote {r['taken_per_s'] / 1000:.0f} kB/s", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
