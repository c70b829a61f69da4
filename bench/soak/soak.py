"""A long run: register reads through VORTEN's console (a piped script) against the slave
simulator, with the program's resident set size sampled all along.

Every read must return the register's value, and the resident set must stay flat: it may not grow
by more than GROWTH_LIMIT_KB from its size once the first segment of reads is done to its end.
Prints the reads, the failures, the resident set size at the start, its peak and at the end, its
range in each tenth of the run, and the time taken; exits 1 when a read failed or the resident
set grew. Usage: soak.py VORTEN_BIN SLAVE_BIN [READS]"""

import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

GROWTH_LIMIT_KB = 256
SAMPLE_SECONDS = 0.05
SEGMENTS = 10


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except FileNotFoundError:
        pass
    return None


def start_slave(slave_bin, workdir):
    link = os.path.join(workdir, "com1")
    proc = subprocess.Popen([slave_bin, "--link", link], stdout=subprocess.DEVNULL)
    for _ in range(500):
        if os.path.exists(link):
            return proc, link
        time.sleep(0.01)
    raise RuntimeError("the simulator did not start")


class Session:
    """VORTEN fed a script on a pipe; counts the outcome lines as they come."""

    OUTCOMES = {b"Data Returned = 1234": "good", b"Data Returned = ": "wrong value",
                b"Communications timeout!": "time-out", b"Invalid reply": "invalid reply",
                b"NAK : ": "exception"}

    def __init__(self, vorten_bin, link, workdir, script):
        self.proc = subprocess.Popen([vorten_bin], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     cwd=workdir, env=dict(os.environ, VORTEN_COM1=link))
        self.counts = dict.fromkeys(set(self.OUTCOMES.values()), 0)
        self.lock = threading.Lock()
        self.writer = threading.Thread(target=self._write, args=(script,), daemon=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.writer.start()
        self.reader.start()

    def _write(self, script):
        try:
            self.proc.stdin.write(script)
            self.proc.stdin.close()
        except BrokenPipeError:
            pass

    def _read(self):
        pending = b""
        for chunk in iter(lambda: self.proc.stdout.read1(65536), b""):
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for line in lines:
                for marker, outcome in self.OUTCOMES.items():
                    if marker in line:
                        with self.lock:
                            self.counts[outcome] += 1
                        break

    def done(self):
        with self.lock:
            return sum(self.counts.values())


def main():
    vorten_bin, slave_bin = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    reads = int(sys.argv[3]) if len(sys.argv) > 3 else 20000
    script = b"5" + b"1\n\n" * reads + b"\n6"
    samples = []  # (reads done, kB)
    with tempfile.TemporaryDirectory() as workdir:
        slave, link = start_slave(slave_bin, workdir)
        try:
            start = time.monotonic()
            session = Session(vorten_bin, link, workdir, script)
            while session.proc.poll() is None:
                size = rss_kb(session.proc.pid)
                if size is not None:
                    samples.append((session.done(), size))
                time.sleep(SAMPLE_SECONDS)
            elapsed = time.monotonic() - start
            session.reader.join(timeout=10)
            status = session.proc.returncode
        finally:
            slave.send_signal(signal.SIGTERM)
            slave.wait(timeout=5)

    counts = session.counts
    failures = reads - counts["good"]
    segment = max(1, reads // SEGMENTS)
    ranges = []
    for i in range(SEGMENTS):
        sizes = [kb for done, kb in samples if i * segment <= done < (i + 1) * segment]
        ranges.append(f"{min(sizes)}-{max(sizes)}" if sizes else "-")
    settled = [kb for done, kb in samples if done >= segment]
    baseline = settled[0] if settled else samples[0][1]
    peak = max(kb for _, kb in samples)
    growth = max(settled, default=baseline) - baseline
    print(f"reads:                  {reads}")
    print(f"good:                   {counts['good']}")
    print(f"failures:               {failures}  "
          + ", ".join(f"{k} {v}" for k, v in sorted(counts.items()) if k != "good"))
    print(f"exit status:            {status}")
    print(f"time:                   {elapsed:.1f} s  ({reads / elapsed:.0f} reads/s, "
          f"{elapsed / reads * 1e3:.2f} ms each)")
    print(f"RSS start/peak/end:     {samples[0][1]} / {peak} / {samples[-1][1]} kB  "
          f"({len(samples)} samples)")
    print(f"RSS after the first {segment} reads: {baseline} kB; growth since: {growth} kB "
          f"(limit {GROWTH_LIMIT_KB} kB)")
    print(f"RSS per tenth of the run (kB): {' '.join(ranges)}")
    ok = failures == 0 and status == 0 and growth <= GROWTH_LIMIT_KB
    print("soak:", "flat and every read good" if ok else "FAILED")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
