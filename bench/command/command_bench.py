"""vorten poll back to back, beside two masters doing the same reads, like for like.

One slave simulator on one pty; over several rounds (the order of the clients turning each round)
each client reads COUNT holding registers from register 1 of unit 1, READS times, pausing 2 ms
after each reply:
  vorten     vorten poll hr 1 COUNT --interval 0 --count READS (its --delay is 2 ms), piped
  pymodbus   its ASCII serial client, time.sleep(0.002) after each read
  C master   cmaster --count COUNT --reads READS (one write, read to LF, clock_nanosleep 2 ms)

Every client runs twice a round, for READS reads and for 1 read, as a child of its own; the
difference over READS - 1 leaves out starting and ending: the cycle is the wall time per request,
the CPU the child's user + system time per request (wait4's rusage). The table gives the median
over the rounds and the range (lowest to highest).
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

PYMODBUS_CLIENT = r"""
import sys, time
from pymodbus.client import ModbusSerialClient
from pymodbus.framer.ascii_framer import ModbusAsciiFramer
link, count, reads = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
client = ModbusSerialClient(link, framer=ModbusAsciiFramer, timeout=1, baudrate=9600)
client.connect()
for _ in range(reads):
    result = client.read_holding_registers(0, count, slave=1)
    if result.isError() or len(result.registers) != count:
        sys.exit(3)
    time.sleep(0.002)
client.close()
"""


def run_child(argv):
    """Wall seconds and CPU seconds (user + system) of one child; raises when it fails."""
    started = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - started
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError(f"{argv[0]}: status {proc.returncode}: {err.strip()[-300:]}")
    return wall, usage.ru_utime + usage.ru_stime


def client_argv(args, client, link, count, reads):
    if client == "vorten":
        return [args.vorten, "poll", "hr", "1", str(count), "--interval", "0", "--count",
                str(reads), "-d", link, "-o", "csv"]
    if client == "pymodbus":
        return [sys.executable, "-c", PYMODBUS_CLIENT, link, str(count), str(reads)]
    return [args.cmaster, "--count", str(count), "--reads", str(reads), link]


def per_request(args, client, link, count):
    """(cycle ms, CPU ms) per request: READS reads less 1 read, over READS - 1."""
    wall_n, cpu_n = run_child(client_argv(args, client, link, count, args.reads))
    wall_1, cpu_1 = run_child(client_argv(args, client, link, count, 1))
    n = args.reads - 1
    return (wall_n - wall_1) * 1e3 / n, (cpu_n - cpu_1) * 1e3 / n


def have_pymodbus():
    try:
        import pymodbus.client  # noqa: F401  pylint: disable=unused-import,import-outside-toplevel
        return True
    except ImportError:
        return False


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--vorten", required=True)
    parser.add_argument("--slave", required=True)
    parser.add_argument("--cmaster", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--reads", type=int, default=500)
    parser.add_argument("--counts", default="1,125", help="registers a read, comma-separated")
    args = parser.parse_args()
    if args.reads < 2:
        parser.error("--reads must be 2 or more")
    counts = [int(c) for c in args.counts.split(",")]
    clients = ["vorten", "pymodbus", "cmaster"]
    if not have_pymodbus():
        print("pymodbus cannot be imported: its column is left out", file=sys.stderr)
        clients.remove("pymodbus")

    workdir = tempfile.mkdtemp(prefix="vorten-bench-command-")
    link = os.path.join(workdir, "com1")
    slave = subprocess.Popen([args.slave, "--link", link], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 5
        while not os.path.exists(link):
            if time.monotonic() > deadline:
                raise RuntimeError("the simulator's pty did not appear")
            time.sleep(0.02)
        results = {(c, n): [] for c in clients for n in counts}
        failures = {}
        for number in range(args.rounds):
            order = clients[number % len(clients):] + clients[:number % len(clients)]
            for count in counts:
                for client in order:
                    if (client, count) in failures:
                        continue
                    try:
                        results[(client, count)].append(per_request(args, client, link, count))
                    except RuntimeError as failed:
                        failures[(client, count)] = str(failed)
            print(f"round {number + 1} of {args.rounds} done", file=sys.stderr)
    finally:
        slave.terminate()
        slave.wait(timeout=5)

    print(f"{args.rounds} rounds of {args.reads} reads; median over the rounds [lowest - highest]")
    print(f"{'client':<10} {'registers':>9} {'cycle ms':>26} {'CPU ms a request':>26}")
    for count in counts:
        for client in clients:
            samples = results[(client, count)]
            if (client, count) in failures:
                print(f"{client:<10} {count:>9}   failed: {failures[(client, count)]}")
                continue
            cells = []
            for i in (0, 1):
                values = [s[i] for s in samples]
                cells.append(f"{statistics.median(values):.3f} [{min(values):.3f} - "
                             f"{max(values):.3f}]")
            print(f"{client:<10} {count:>9} {cells[0]:>26} {cells[1]:>26}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
