"""VORTEN's register-read cycle beside two peers doing the same cycle, like for like.

One run starts one slave simulator on one pty and, over several rounds (the order of the clients
turning each round), lets three masters do the same transaction on it: read holding register 1 of
unit 1 (":010300000001FB"), then pause 2 ms.
  VORTEN     through its console: the keys "5", then "1", Enter, Enter per read, on a pipe
  pymodbus   its ASCII serial client, with time.sleep(0.002) after each read
  C master   cmaster: one write of the frame, read to LF, clock_nanosleep to 2 ms after the reply

The cycle of every client is timed with one ruler: the slave's log, which stamps every request as
it arrives (and every reply as it leaves) on the monotonic clock. A client's cycle is the time
from one of its requests to the next; its turn is the time from a reply leaving to the next
request arriving. VORTEN's own output is block-buffered on a pipe, so it cannot time single
transactions without adding console writes to each; its markers are counted to check every read.

Per round, beside the cycles:
  system calls per transaction  strace -f -c (every thread) over N reads less a run of 0 reads;
                                also perf's count of raw_syscalls:sys_enter, which does not stop
                                the threads as ptrace does
  CPU per transaction           wait4's rusage of the client for N reads less 0 reads, over N
  CPU of a 1.1 s time-out       VORTEN against a slave that does not answer, less 0 reads
  idle wake-ups                 context switches of all VORTEN's threads (/proc/PID/task/*/status)
                                while it waits at "Register Number = " with the port open
  pause overrun                 uprobes on entry and return of VORTEN's delay(), recorded by perf:
                                duration less 2 ms. The same probes on the C master's pause,
                                which also times itself, give the probes' own cost.
  VORTEN's own time (estimate)  VORTEN's turn less the C master's turn plus the C master's own
                                late wake-up: all of VORTEN's cycle but the slave, the pty and
                                the 2 ms
  wake-ups per transaction      wait4's context switches (voluntary and not, of every thread)
                                for N reads less 0 reads, over N; the same for a time-out

With --baseline a second VORTEN (the build of an earlier commit, say) takes its turn in every
round beside the first, so that the two are compared under the same load.
"""

import argparse
import os
import re
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

READ_KEYS = b"1\n\n"
REPLY_MARKER = b"Data Returned = 1234"
TIMEOUT_MARKER = b"Communications timeout!"
PROMPT = b"Register Number = "
PAUSE_NS = 2_000_000
TRACEFS = "/sys/kernel/tracing"
CHILD_TIMEOUT_S = 300

TICK_HZ = 1193182 / 65536  # the BIOS tick

# Figure: (comparison, limit, limit as shown). The idle limit allows for the window's edges.
TARGETS = {
    "ratio": ("<=", 0.75, "0.75"),
    "above_ratio": ("<=", 0.75, "0.75"),
    "minus_c_us": ("<=", 15.0, "15"),
    "syscalls": ("<=", 5.0, "5"),
    "syscalls_untraced": ("<=", 5.0, "5"),
    "cpu_ms": ("<", 0.05, "0.05"),
    "cpu_vs_c": ("<=", 1.3, "1.3"),
    "above_c_ratio": ("<=", 1.0, "1.0"),
    "timeout_cpu_ms": ("<", 3.0, "3"),
    "idle_per_s": ("<=", TICK_HZ, "18.2, one per tick"),
    "timeout_wakeups": ("<=", 1.1 * TICK_HZ + 1, "21, one per tick"),
    "pause_late_us": ("<=", 20.0, "20"),  # a 2 ms pause, not microsecond precision
}


def vorten_script(reads):
    return b"5" + READ_KEYS * reads + b"\n6"


def median(values):
    return statistics.median(values) if values else float("nan")


def percentile(values, percent):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[(len(ordered) - 1) * percent // 100]


# ---- Children ----------------------------------------------------------------------------------

LAST_SWITCHES = [0]  # context switches (voluntary and not, every thread) of the last child


def run_child(argv, stdin_bytes=b"", env=None, cwd=None):
    """Runs argv with stdin_bytes on a pipe; returns its output, its CPU seconds and its status.
    Its context switches (every thread's, voluntary or not: its wake-ups) go to LAST_SWITCHES."""
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, cwd=cwd)
    watchdog = threading.Timer(CHILD_TIMEOUT_S, proc.kill)
    watchdog.start()

    def feed():
        try:
            proc.stdin.write(stdin_bytes)
            proc.stdin.close()
        except BrokenPipeError:
            pass

    writer = threading.Thread(target=feed)
    writer.start()
    output = proc.stdout.read()
    writer.join()
    _, status, usage = os.wait4(proc.pid, 0)
    watchdog.cancel()
    proc.returncode = os.waitstatus_to_exitcode(status)
    LAST_SWITCHES[0] = usage.ru_nvcsw + usage.ru_nivcsw
    proc.stdout.close()
    return output, usage.ru_utime + usage.ru_stime, proc.returncode


class Slave:
    """vorten-slave on a fresh pty, reached through a link in the work directory, logging."""

    def __init__(self, binary, workdir, name, *options):
        self.link = os.path.join(workdir, name)
        self.log = os.path.join(workdir, name + ".log")
        self.proc = subprocess.Popen([binary, "--link", self.link, "--log", self.log, *options],
                                     stdout=subprocess.DEVNULL)
        for _ in range(500):
            if os.path.exists(self.link) and os.path.exists(self.log):
                return
            time.sleep(0.01)
        self.stop()
        raise RuntimeError("the slave did not start")

    def mark(self):
        return os.path.getsize(self.log)

    def frames_since(self, mark):
        """(seconds, "in" or "out") of every frame logged since mark."""
        with open(self.log, "rb") as log:
            log.seek(mark)
            lines = log.read().decode().splitlines()
        return [(float(fields[0]), fields[1]) for fields in map(str.split, lines)
                if len(fields) > 1 and fields[1] in ("in", "out")]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=5)


def timeline(frames):
    """Medians of a pass's cycle (request to request), the master's turn (reply out to the next
    request in) and the slave's turn (request in to reply out), in microseconds."""
    ins = [t for t, d in frames if d == "in"]
    master, slave = [], []
    for (t0, d0), (t1, d1) in zip(frames, frames[1:]):
        if (d0, d1) == ("out", "in"):
            master.append(t1 - t0)
        elif (d0, d1) == ("in", "out"):
            slave.append(t1 - t0)
    cycles = [b - a for a, b in zip(ins, ins[1:])]
    return {"cycle_us": median(cycles) * 1e6, "turn_us": median(master) * 1e6,
            "slave_us": median(slave) * 1e6, "requests": len(ins)}


# ---- The three clients -------------------------------------------------------------------------

class Vorten:
    def __init__(self, binary, workdir):
        self.binary = binary
        self.workdir = workdir

    def env(self, link):
        return dict(os.environ, VORTEN_COM1=link)

    def run(self, link, reads, marker=REPLY_MARKER, wrapper=()):
        """Output, CPU seconds; checks that every read gave its marker."""
        output, cpu, status = run_child([*wrapper, self.binary], vorten_script(reads),
                                        env=self.env(link), cwd=self.workdir)
        found = output.count(marker)
        if status != 0 or found != reads:
            raise RuntimeError(f"VORTEN {self.binary}: status {status}, {found} of {reads} results")
        return output, cpu


def pymodbus_reads(link, reads):
    """The same reads by pymodbus's ASCII client, each followed by a 2 ms sleep; returns the
    client-side median cycle in microseconds and the number of failed reads (retried)."""
    from pymodbus.client import ModbusSerialClient  # pylint: disable=import-outside-toplevel
    from pymodbus.framer.ascii_framer import ModbusAsciiFramer  # pylint: disable=import-outside-toplevel
    client = ModbusSerialClient(link, framer=ModbusAsciiFramer, timeout=1, baudrate=9600)
    client.connect()
    stamps, failures, done = [], 0, 0
    while done < reads:
        stamps.append(time.perf_counter())
        result = client.read_holding_registers(0, 1, slave=1)
        if result.isError() or result.registers[0] != 1234:
            failures += 1
            if failures > 10:
                raise RuntimeError(f"pymodbus read failed: {result}")
        else:
            done += 1
        time.sleep(PAUSE_NS / 1e9)
    client.close()
    cycles = [b - a for a, b in zip(stamps, stamps[1:])]
    return median(cycles) * 1e6, failures


class CMaster:
    def __init__(self, binary):
        self.binary = binary

    def run(self, link, reads, wrapper=()):
        """Its own figures ("key value" lines) and its CPU seconds."""
        output, cpu, status = run_child([*wrapper, self.binary, "--reads", str(reads), link])
        figures = dict(line.split() for line in output.decode().splitlines() if " " in line)
        if status != 0 or int(figures.get("reads", -1)) != reads:
            raise RuntimeError(f"cmaster: status {status}: {output!r}")
        return {k: float(v) for k, v in figures.items()}, cpu


# ---- System calls ------------------------------------------------------------------------------

def strace_counts(workdir, argv, stdin_bytes=b"", env=None, cwd=None):
    """System calls of argv and every thread it starts, by name."""
    out = os.path.join(workdir, "strace.txt")
    run_child(["strace", "-f", "-c", "-U", "calls,name", "-o", out, "--", *argv], stdin_bytes,
              env=env, cwd=cwd)
    counts = {}
    with open(out) as table:
        for line in table:
            fields = line.split()
            if len(fields) == 2 and fields[0].isdigit() and fields[1] != "total":
                counts[fields[1]] = int(fields[0])
    return counts


def per_transaction(counts_n, counts_0, reads):
    names = set(counts_n) | set(counts_0)
    delta = {n: (counts_n.get(n, 0) - counts_0.get(n, 0)) / reads for n in names}
    return {n: v for n, v in delta.items() if abs(v) >= 0.005}


# ---- perf: system calls without ptrace, and the pause through uprobes ------------------------

class Tracing:
    """perf on the kernel's trace points: entry and return probes on one function per binary,
    and a count of system calls; tracefs is mounted for the run if it is not."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.group = f"vbench{os.getpid()}"
        self.mounted = False
        self.events = {}
        if not os.path.exists(os.path.join(TRACEFS, "uprobe_events")):
            subprocess.run(["mount", "-t", "tracefs", "nodev", TRACEFS], check=True,
                           stderr=subprocess.DEVNULL)
            self.mounted = True

    def add_probes(self, name, binary, symbol):
        for event, suffix in ((f"{name}_in", ""), (f"{name}_out", "%return")):
            subprocess.run(["perf", "probe", "-q", "-x", binary, "--no-demangle", "-a",
                            f"{self.group}:{event}={symbol}{suffix}"],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        made = os.listdir(os.path.join(TRACEFS, "events", self.group))
        self.events[name] = sorted(f"{self.group}:{e}" for e in made if e.startswith(name + "_"))

    def syscalls(self, argv, stdin_bytes=b"", env=None, cwd=None):
        """System calls entered by argv and every thread it starts."""
        out = os.path.join(self.workdir, "stat.csv")
        run_child(["perf", "stat", "-x", ",", "-e", "raw_syscalls:sys_enter", "-o", out, "--",
                   *argv], stdin_bytes, env=env, cwd=cwd)
        with open(out) as table:
            rows = [line.split(",") for line in table if "raw_syscalls:sys_enter" in line]
        return int(rows[0][0])

    def durations(self, name, argv, stdin_bytes=b"", env=None, cwd=None):
        """The probed function's durations in ns, per call, and the child's output."""
        data = os.path.join(self.workdir, "perf.data")
        events = [arg for e in self.events[name] for arg in ("-e", e)]
        output, _, _ = run_child(["perf", "record", "-q", "-o", data, *events, "--", *argv],
                                 stdin_bytes, env=env, cwd=cwd)
        script = subprocess.run(["perf", "script", "-i", data, "-F", "tid,time,event", "--ns"],
                                check=True, capture_output=True, text=True).stdout
        entered, spans = {}, []
        for line in script.splitlines():
            match = re.match(r"\s*(\d+)\s+(\d+)\.(\d+):\s+(\S+):", line)
            if not match:
                continue
            tid, ns = match[1], int(match[2]) * 10**9 + int(match[3].ljust(9, "0")[:9])
            if match[4].endswith(f"{name}_in"):
                entered[tid] = ns
            elif tid in entered:
                spans.append(ns - entered.pop(tid))
        return spans, output

    def close(self):
        subprocess.run(["perf", "probe", "-q", "-d", f"{self.group}:*"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if self.mounted:
            subprocess.run(["umount", TRACEFS], stderr=subprocess.DEVNULL)


def defined_symbol(binary, pattern):
    """The first function symbol of binary that matches pattern, or None."""
    listing = subprocess.run(["nm", "--defined-only", binary], capture_output=True, text=True)
    for fields in map(str.split, listing.stdout.splitlines()):
        if len(fields) == 3 and fields[1] in "Tt" and re.fullmatch(pattern, fields[2]):
            return fields[2]
    return None


# ---- Idle ---------------------------------------------------------------------------------------

def context_switches(pid):
    """Voluntary plus involuntary context switches of every thread of pid, by thread id."""
    switches = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as status:
                fields = dict(line.split(":", 1) for line in status if ":" in line)
        except FileNotFoundError:
            continue
        switches[tid] = sum(int(fields[k]) for k in
                            ("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"))
    return switches


def read_until(fd, marker, timeout_s=10):
    seen = b""
    deadline = time.monotonic() + timeout_s
    while marker not in seen:
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        chunk = os.read(fd, 65536) if ready else b""
        if not chunk:
            raise RuntimeError(f"VORTEN did not show {marker!r}")
        seen += chunk


def idle_wakeups(vorten, link, seconds):
    """Context switches per second of all VORTEN's threads and of its main thread at the register
    prompt with the port open, and the number of threads."""
    proc = subprocess.Popen([vorten.binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            env=vorten.env(link), cwd=vorten.workdir)
    try:
        proc.stdin.write(b"5")
        proc.stdin.flush()
        read_until(proc.stdout.fileno(), PROMPT)
        time.sleep(0.2)
        before, start = context_switches(proc.pid), time.monotonic()
        time.sleep(seconds)
        after, end = context_switches(proc.pid), time.monotonic()
        proc.stdin.write(b"\n6")
        proc.stdin.close()
        proc.stdout.read()
        proc.wait(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    woken = {tid: n - before.get(tid, 0) for tid, n in after.items()}
    window = end - start
    return sum(woken.values()) / window, woken.get(str(proc.pid), 0) / window, len(after)


# ---- One round -----------------------------------------------------------------------------------

class Bench:
    def __init__(self, args, workdir):
        self.args = args
        self.workdir = workdir
        # The VORTEN measured ("v") and, with --baseline, another one measured beside it in the
        # same rounds ("b"), e.g. the build of an earlier commit.
        self.vortens = {"v": Vorten(args.vorten, workdir)}
        if args.baseline:
            self.vortens["b"] = Vorten(args.baseline, workdir)
        self.vorten = self.vortens["v"]
        self.cmaster = CMaster(args.cmaster)
        self.slave = Slave(args.slave, workdir, "com1")
        self.mute = Slave(args.slave, workdir, "mute", "--no-reply")
        self.notes = []
        self.breakdown = {}
        self.tracing = self.start_tracing() if not args.no_perf else None
        self.strace = shutil.which("strace") is not None
        if not self.strace:
            self.notes.append("strace not installed: no system call counts (apt-get install strace)")

    def start_tracing(self):
        if shutil.which("perf") is None:
            self.notes.append("perf not installed: no untraced system call count, no pause overrun")
            return None
        try:
            tracing = Tracing(self.workdir)
        except (subprocess.CalledProcessError, OSError) as error:
            self.notes.append(f"no tracefs ({error}): no untraced system call count, no pause")
            return None
        try:
            tracing.add_probes("cmaster", self.args.cmaster, "cmasterPause")
            for key, vorten in self.vortens.items():
                symbol = defined_symbol(vorten.binary, self.args.pause_symbol)
                if symbol is None:
                    self.notes.append(f"no symbol {self.args.pause_symbol} in {vorten.binary}")
                    continue
                tracing.add_probes(f"vorten{key}", vorten.binary, symbol)
        except (subprocess.CalledProcessError, OSError) as error:
            self.notes.append(f"uprobes unavailable ({error}): no pause overrun")
            tracing.events.clear()
        return tracing

    def close(self):
        if self.tracing:
            self.tracing.close()
        self.slave.stop()
        self.mute.stop()

    def timed(self, client, reads):
        """One client's timed pass on the slave: its timeline and what the client returned."""
        mark = self.slave.mark()
        if client in self.vortens:
            _, cpu = self.vortens[client].run(self.slave.link, reads)
            extra = {"cpu": cpu, "switches": LAST_SWITCHES[0]}
        elif client == "pymodbus":
            own, failures = pymodbus_reads(self.slave.link, reads)
            extra = {"own_us": own, "failures": failures}
        else:
            figures, cpu = self.cmaster.run(self.slave.link, reads)
            extra = {"cpu": cpu, "switches": LAST_SWITCHES[0], **figures}
        return {**timeline(self.slave.frames_since(mark)), **extra}

    def round(self, number):
        a, reads = self.args, self.args.reads
        clients = [*self.vortens, "pymodbus", "cmaster"]
        turn = number % len(clients)
        order = clients[turn:] + clients[:turn]
        t = {client: self.timed(client, reads) for client in order}
        p, c = t["pymodbus"], t["cmaster"]
        c_idle_cpu = self.cmaster.run(self.slave.link, 0)[1]
        c_idle_switches = LAST_SWITCHES[0]
        r = {
            "order": "/".join(x[0].upper() for x in order),
            "p_cycle_us": p["cycle_us"], "c_cycle_us": c["cycle_us"],
            "c_ratio": c["cycle_us"] / p["cycle_us"],
            "p_turn_us": p["turn_us"], "c_turn_us": c["turn_us"],
            "c_slave_us": c["slave_us"],
            "p_own_us": p["own_us"], "p_failures": p["failures"], "c_own_us": c["cycle_median_us"],
            "c_late_us": c["late_median_us"],
            "c_cpu_ms": (c["cpu"] - c_idle_cpu) / reads * 1e3,
            "c_wakeups": (c["switches"] - c_idle_switches) / reads,
        }
        for key, vorten in self.vortens.items():
            v = t[key]
            _, v_idle_cpu = vorten.run(self.slave.link, 0)
            v_idle_switches = LAST_SWITCHES[0]
            r.update({
                f"{key}_cycle_us": v["cycle_us"],
                f"{key}_ratio": v["cycle_us"] / p["cycle_us"],
                f"{key}_above_ratio": (v["cycle_us"] - PAUSE_NS / 1e3)
                / (p["cycle_us"] - PAUSE_NS / 1e3),
                f"{key}_minus_c_us": v["cycle_us"] - c["cycle_us"],
                f"{key}_above_c_ratio": (v["cycle_us"] - PAUSE_NS / 1e3)
                / (c["cycle_us"] - PAUSE_NS / 1e3),
                f"{key}_turn_us": v["turn_us"], f"{key}_slave_us": v["slave_us"],
                # What VORTEN adds to the C master's turn, plus the C master's own late wake-up:
                # everything of VORTEN's cycle but the slave, the pty and the 2 ms.
                f"{key}_own_us": v["turn_us"] - c["turn_us"] + c["late_median_us"],
                f"{key}_cpu_ms": (v["cpu"] - v_idle_cpu) / reads * 1e3,
                f"{key}_wakeups": (v["switches"] - v_idle_switches) / reads,
            })
            r[f"{key}_cpu_vs_c"] = r[f"{key}_cpu_ms"] / r["c_cpu_ms"]
            r.update(self.syscalls(key, a.count_reads))
            r.update(self.timeout_cpu(key, a.timeouts))
            r[f"{key}_idle_per_s"], r[f"{key}_idle_main_per_s"], r[f"{key}_idle_threads"] = \
                idle_wakeups(vorten, self.slave.link, a.idle_seconds)
            r.update(self.pause(key, a.count_reads))
        return r

    def syscalls(self, key, reads):
        """Per transaction, from N reads less 0 reads: the system calls of VORTEN and of the C
        master by name under strace, and VORTEN's as perf counts them without stopping a thread."""
        vorten = self.vortens[key]
        env, cwd = vorten.env(self.slave.link), self.workdir
        runs = {
            key: lambda n: ([vorten.binary], vorten_script(n), env, cwd),
            "cmaster": lambda n: ([self.cmaster.binary, "--reads", str(n), self.slave.link],),
        }

        def per_read(count, client):
            return per_transaction(count(*runs[client](reads)), count(*runs[client](0)), reads)

        r = {}
        if self.strace:
            self.breakdown[key] = per_read(lambda *run: strace_counts(self.workdir, *run), key)
            r[f"{key}_syscalls"] = sum(self.breakdown[key].values())
            if "cmaster" not in self.breakdown:
                self.breakdown["cmaster"] = per_read(
                    lambda *run: strace_counts(self.workdir, *run), "cmaster")
            r["c_syscalls"] = sum(self.breakdown["cmaster"].values())
        if self.tracing:
            counted = per_read(lambda *run: {"all": self.tracing.syscalls(*run)}, key)
            r[f"{key}_syscalls_untraced"] = counted.get("all", 0.0)
        return r

    def timeout_cpu(self, key, count):
        vorten = self.vortens[key]
        _, idle = vorten.run(self.mute.link, 0)
        idle_switches = LAST_SWITCHES[0]
        _, cpu = vorten.run(self.mute.link, count, marker=TIMEOUT_MARKER)
        return {f"{key}_timeout_cpu_ms": (cpu - idle) / count * 1e3,
                f"{key}_timeout_wakeups": (LAST_SWITCHES[0] - idle_switches) / count}

    def pause(self, key, reads):
        name = f"vorten{key}"
        if not self.tracing or name not in self.tracing.events:
            return {}
        vorten = self.vortens[key]
        spans, _ = self.tracing.durations(name, [vorten.binary], vorten_script(reads),
                                         vorten.env(self.slave.link), self.workdir)
        c_spans, c_out = self.tracing.durations(
            "cmaster", [self.cmaster.binary, "--reads", str(reads), self.slave.link])
        c_own = dict(line.split() for line in c_out.decode().splitlines() if " " in line)
        late = [(s - PAUSE_NS) / 1e3 for s in spans]
        probe_cost = median([(s - PAUSE_NS) / 1e3 for s in c_spans]) - float(c_own["late_median_us"])
        return {f"{key}_pause_late_us": median(late) - probe_cost,
                f"{key}_pause_p90_us": percentile(late, 90) - probe_cost,
                f"{key}_pause_raw_us": median(late), "probe_cost_us": probe_cost,
                f"{key}_pauses": len(late)}


# ---- Report -------------------------------------------------------------------------------------

# Per VORTEN (key v, and b for the baseline): key suffix, label, format.
VORTEN_ROWS = [
    ("cycle_us", "cycle (us)", "{:.1f}"),
    ("ratio", "cycle / pymodbus", "{:.3f}"),
    ("above_ratio", "  above the 2 ms, / pymodbus", "{:.3f}"),
    ("minus_c_us", "cycle - C master (us)", "{:+.1f}"),
    ("above_c_ratio", "  above the 2 ms, / C master", "{:.3f}"),
    ("turn_us", "master's turn (us)", "{:.1f}"),
    ("slave_us", "slave's turn (us)", "{:.1f}"),
    ("own_us", "own time, est. (us)", "{:.1f}"),
    ("pause_late_us", "  of which the pause's overrun (us)", "{:.1f}"),
    ("pause_p90_us", "  the pause's overrun, p90 (us)", "{:.1f}"),
    ("pause_raw_us", "  overrun as probed (us)", "{:.1f}"),
    ("syscalls", "system calls / transaction", "{:.2f}"),
    ("syscalls_untraced", "  the same, counted by perf untraced", "{:.2f}"),
    ("cpu_ms", "CPU / transaction (ms)", "{:.4f}"),
    ("cpu_vs_c", "  CPU / transaction, / C master", "{:.2f}"),
    ("wakeups", "wake-ups / transaction", "{:.2f}"),
    ("timeout_cpu_ms", "CPU of a 1.1 s time-out (ms)", "{:.2f}"),
    ("timeout_wakeups", "wake-ups of a 1.1 s time-out", "{:.1f}"),
    ("idle_per_s", "idle wake-ups at a prompt (/s)", "{:.1f}"),
    ("idle_main_per_s", "  of them the main thread's (/s)", "{:.1f}"),
    ("idle_threads", "threads", "{}"),
]

ROWS = [
    # key, label, format
    ("order", "order of the timed passes", "{}"),
    ("p_cycle_us", "cycle, pymodbus + 2 ms sleep (us)", "{:.1f}"),
    ("c_cycle_us", "cycle, C master (us)", "{:.1f}"),
    ("c_ratio", "  C master / pymodbus", "{:.3f}"),
    ("p_turn_us", "master's turn, pymodbus (us)", "{:.1f}"),
    ("c_turn_us", "master's turn, C master (us)", "{:.1f}"),
    ("c_slave_us", "slave's turn with C master (us)", "{:.1f}"),
    ("p_own_us", "pymodbus cycle on its own clock (us)", "{:.1f}"),
    ("c_own_us", "C master cycle on its own clock (us)", "{:.1f}"),
    ("p_failures", "pymodbus failed reads (retried)", "{}"),
    ("c_late_us", "C master's sleep ends late by (us)", "{:.1f}"),
    ("probe_cost_us", "probes' own cost (us)", "{:.1f}"),
    ("c_syscalls", "system calls / transaction, C master", "{:.2f}"),
    ("c_cpu_ms", "CPU / transaction, C master (ms)", "{:.4f}"),
    ("c_wakeups", "wake-ups / transaction, C master", "{:.2f}"),
]
for _key, _label in (("v", "VORTEN"), ("b", "baseline")):
    ROWS += [(f"{_key}_{suffix}", f"{_label}: {label}", fmt) for suffix, label, fmt in VORTEN_ROWS]


def verdict(key, values):
    target = key[2:] if key[:2] in ("v_", "b_") else key
    if target not in TARGETS:
        return ""
    op, limit, shown = TARGETS[target]
    met = sum(1 for v in values if (v <= limit if op == "<=" else v < limit))
    state = "met" if met == len(values) else ("MISSED" if met == 0 else "partly")
    return f"target {op} {shown}: {state} ({met}/{len(values)})"


def report(rounds, bench, args):
    width = 48
    print()
    print(f"{'':{width}}" + "".join(f"{'round ' + str(i + 1):>11}" for i in range(len(rounds)))
          + "   range")
    for key, label, fmt in ROWS:
        values = [r[key] for r in rounds if key in r]
        if len(values) != len(rounds):
            continue
        cells = "".join(f"{fmt.format(v):>11}" for v in values)
        if isinstance(values[0], str):
            print(f"{label:{width}}{cells}")
            continue
        span = f"{fmt.format(min(values))} .. {fmt.format(max(values))}"
        print(f"{label:{width}}{cells}   {span:<20} {verdict(key, values)}")
    for client, calls in bench.breakdown.items():
        shown = ", ".join(f"{name} {n:.2f}" for name, n in sorted(calls.items(), key=lambda x: -x[1]))
        print(f"system calls / transaction of the last round, {client}: {shown}")
    print("receive burst (2,000 characters in the ring within 1 ms): not measured here; it needs "
          "the ring in-process (bench/serial)")
    print(f"reads per client and round: {args.reads}; counted and probed passes: "
          f"{args.count_reads}; time-outs: {args.timeouts}; idle: {args.idle_seconds} s; "
          "the C master's timer slack: 1 ns")
    for note in bench.notes:
        print("note:", note)


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--vorten", required=True, help="the VORTEN program to measure")
    parser.add_argument("--baseline", help="another VORTEN, measured beside it in every round "
                        "(the build of an earlier commit, say)")
    parser.add_argument("--slave", required=True, help="vorten-slave")
    parser.add_argument("--cmaster", required=True, help="the minimal C master")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--reads", type=int, default=1000, help="timed reads per client and round")
    parser.add_argument("--count-reads", type=int, default=300,
                        help="reads of the strace and perf passes")
    parser.add_argument("--timeouts", type=int, default=2, help="time-outs per round")
    parser.add_argument("--idle-seconds", type=float, default=5.0)
    parser.add_argument("--pause-symbol", default=r"_ZN8platform5delayE[a-z]",
                        help="regular expression for VORTEN's pause function's symbol")
    parser.add_argument("--no-perf", action="store_true", help="do not probe the pause")
    args = parser.parse_args()
    if min(args.rounds, args.count_reads, args.timeouts) < 1 or args.reads < 2:
        parser.error("rounds, timeouts and count-reads must be at least 1, reads at least 2")
    if args.idle_seconds <= 0:
        parser.error("idle-seconds must be above 0")
    # A window of t seconds holds up to one tick more than t times the rate.
    op, _, shown = TARGETS["idle_per_s"]
    TARGETS["idle_per_s"] = (op, TICK_HZ + 1 / args.idle_seconds, shown)
    for name in ("vorten", "slave", "cmaster", "baseline"):
        if getattr(args, name):
            setattr(args, name, os.path.abspath(getattr(args, name)))
    return args


def main():
    args = parse_args()
    shm = "/dev/shm" if os.path.isdir("/dev/shm") else None
    print(f"VORTEN: {args.vorten}")
    if args.baseline:
        print(f"baseline: {args.baseline}")
    print(f"load average at start: {' '.join(f'{x:.2f}' for x in os.getloadavg())} "
          "(other work on the machine widens the ranges)")
    with tempfile.TemporaryDirectory(dir=shm) as workdir:
        bench = Bench(args, workdir)
        rounds, failure = [], None
        try:
            for number in range(args.rounds):
                print(f"round {number + 1} of {args.rounds}...", flush=True)
                rounds.append(bench.round(number))
        except RuntimeError as error:
            failure = error
        finally:
            bench.close()
    print(f"load average at end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    if rounds:
        report(rounds, bench, args)
    if failure:
        print(f"stopped in round {len(rounds) + 1}: {failure}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
