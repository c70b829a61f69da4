"""vorten scan and vorten detect against the physical limit.

The limit is what a line at the setting cannot do faster: every silent probe sends its request
(17 characters) and then waits the whole time-out; a probe that is answered takes the request's
and the reply's time on the line. The time-out is the program's default for the setting, printed
in the table below (50 ms + the request's and the longest probe reply's wire time).

  scan    vorten scan 1-247 at 9600 and at 19200 baud (7N2), one device (unit 100) on the line,
          the simulator on a pty; the whole process's wall time against the limit
  detect  vorten detect --all -u 17 over a pty in wire mode, the device at 19200 8N1: every one
          of the 56 settings once; the limit from what each attempt heard (its JSON row)

The overhead is (measured - limit) / limit; the targets are 2 % for the scan and 5 % for detect.
A second column gives the limit the host's fine clock sets today: while it reads whole BIOS
ticks only (pcMicrosResolution() 54,925 us), a time-out T ends at the first tick at least
T + 54.925 ms after the tick it started in.
"""

import argparse
import json
import math
import os
import subprocess
import sys
import tempfile
import time

TICK_S = 65536 / 1193182
REQUEST = 17
FORMATS = {"7E1": 10, "7O1": 10, "7N2": 10, "8N1": 10, "8E1": 11, "8O1": 11, "8N2": 11}
SPEEDS = [1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200]


def wire_s(characters, baud, fmt):
    return characters * FORMATS[fmt] / baud


def timeout_ms(baud, fmt, reply=15):
    return 50 + math.ceil((REQUEST + reply) * FORMATS[fmt] * 1000 / baud)


def tick_bound_s(timeout):
    """The wait a time-out comes to on a clock of whole ticks, started at a tick."""
    return math.ceil((timeout / 1000 + TICK_S) / TICK_S) * TICK_S


def start_slave(args, workdir, *options):
    link = os.path.join(workdir, "com1")
    proc = subprocess.Popen([args.slave, "--link", link, *options], stdout=subprocess.DEVNULL)
    for _ in range(250):
        if os.path.exists(link):
            return proc, link
        time.sleep(0.02)
    raise RuntimeError("the simulator did not start")


def stop(proc):
    proc.terminate()
    proc.wait(timeout=5)


def timed(argv):
    started = time.perf_counter()
    done = subprocess.run(argv, capture_output=True, text=True, check=False)
    return time.perf_counter() - started, done


def verdict(measured, limit, target):
    over = (measured - limit) / limit * 100
    return over, "met" if over <= target else "NOT MET"


def bench_scan(args, workdir, baud):
    proc, link = start_slave(args, workdir, "--unit", "100")
    try:
        wall, done = timed([args.vorten, "scan", "-b", str(baud), "-d", link, "-o", "json"])
    finally:
        stop(proc)
    if done.returncode != 0 or '"unit":100' not in done.stdout:
        raise RuntimeError(f"scan at {baud}: status {done.returncode}: {done.stderr.strip()}")
    t = timeout_ms(baud, "7N2")
    silent = 246
    limit = (silent * (wire_s(REQUEST, baud, "7N2") + t / 1000)
             + wire_s(REQUEST + 15, baud, "7N2"))
    clock = silent * tick_bound_s(t)
    return wall, limit, clock


def bench_detect(args, workdir):
    proc, link = start_slave(args, workdir, "--wire", "--baud", "19200", "--format", "8N1",
                             "--unit", "17")
    try:
        wall, done = timed([args.vorten, "detect", "--all", "-u", "17", "-d", "wire:" + link,
                            "-o", "json"])
    finally:
        stop(proc)
    rows = [json.loads(line) for line in done.stdout.splitlines()]
    if done.returncode != 0 or len(rows) != 56:
        raise RuntimeError(f"detect: status {done.returncode}: {done.stderr.strip()}")
    limit = clock = 0.0
    for r in rows:
        baud, fmt = r["baud"], r["format"]
        t = timeout_ms(baud, fmt)
        request = wire_s(REQUEST, baud, fmt)
        reply = wire_s(r["characters"], 19200, "8N1")
        answered = r["evidence"].startswith("unit ")
        if answered:
            limit += request + reply
            clock += request + reply
        else:
            limit += request + reply + t / 1000
            clock += tick_bound_s(t)
    return wall, limit, clock, rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vorten", required=True)
    parser.add_argument("--slave", required=True)
    args = parser.parse_args()

    print("default probe time-out (a holding register), 10-bit and 11-bit formats:")
    for baud in SPEEDS:
        print(f"  {baud:6d} baud  {timeout_ms(baud, '7N2'):4d} ms  {timeout_ms(baud, '8E1'):4d} ms"
              f"   scan of 1-247, all silent: {247 * timeout_ms(baud, '7N2') / 1000:6.1f} s"
              f" + {247 * wire_s(REQUEST, baud, '7N2'):5.1f} s of requests")
    print()
    met = True
    with tempfile.TemporaryDirectory(prefix="vorten-bench-scan-") as workdir:
        print(f"{'run':22s} {'measured':>9s} {'limit':>9s} {'over':>8s} {'target':>7s}"
              f" {'verdict':>8s}   {'whole-tick clock':>16s} {'over it':>8s}")
        for name, target, result in (
                ("scan 1-247 at 9600", 2, bench_scan(args, workdir, 9600)),
                ("scan 1-247 at 19200", 2, bench_scan(args, workdir, 19200)),
                ("detect --all (56)", 5, bench_detect(args, workdir)[:3])):
            wall, limit, clock = result
            over, word = verdict(wall, limit, target)
            over_clock = (wall - clock) / clock * 100
            met = met and word == "met"
            print(f"{name:22s} {wall:8.2f}s {limit:8.2f}s {over:+7.1f}% {target:6d}% {word:>8s}"
                  f"   {clock:15.2f}s {over_clock:+7.1f}%")
    if not met:
        print("\nA target is not met: each time-out waits for the fine clock's resolution more "
              "and ends at a BIOS tick\n(pcMicrosResolution() is a whole tick: the emulated "
              "PIT's latch does not move).")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
