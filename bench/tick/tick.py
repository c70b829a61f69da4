#!/usr/bin/python3
"""Live run of the tick hook example: callback rate against the interval timer's, and CPU cost.

usage: tick.py VORTEN-TICKDEMO [SECONDS]

The example counts the callbacks of a one-tick retriggering timer with the tick sped up 55 times
and prints the count next to the count the interval timer's rate (1,193,182 / 1191 per second)
gives for the time it ran. Its CPU time (user + system, from getrusage of the child) is set
against the wall time of the same run: the share of one core it takes.
"""
import re
import resource
import subprocess
import sys
import time

RATE_TOLERANCE = 0.01  # callbacks within 1 % of the expected count
CPU_LIMIT = 0.05  # under 5 % of one core

LINE = re.compile(r"(\d+) callbacks in ([\d.]+) s, expected ([\d.]+)")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    demo = sys.argv[1]
    seconds = sys.argv[2] if len(sys.argv) > 2 else "5"

    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.monotonic()
    run = subprocess.run([demo, seconds], stdin=subprocess.DEVNULL, capture_output=True,
                         text=True, timeout=int(seconds) + 30)
    wall = time.monotonic() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)

    sys.stdout.write(run.stdout)
    match = LINE.search(run.stdout)
    if run.returncode != 0 or match is None:
        sys.exit(f"the example failed (status {run.returncode}): {run.stderr.strip()}")

    counted, elapsed, expected = int(match[1]), float(match[2]), float(match[3])
    ratio = counted / expected
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    share = cpu / wall

    rate_ok = abs(ratio - 1) <= RATE_TOLERANCE
    cpu_ok = share < CPU_LIMIT
    print(f"callback rate: {counted} in {elapsed:.3f} s = {counted / elapsed:.1f}/s, "
          f"expected 1001.8/s: ratio {ratio:.4f} (target 0.99 to 1.01) "
          f"{'ok' if rate_ok else 'MISSED'}")
    print(f"CPU: {cpu:.3f} s in {wall:.3f} s wall = {share * 100:.2f} % of a core "
          f"(target under {CPU_LIMIT * 100:.0f} %) {'ok' if cpu_ok else 'MISSED'}")
    return 0 if rate_ok and cpu_ok else 1


if __name__ == "__main__":
    sys.exit(main())
