"""vorten gateway beside three peers doing the same reads, like for like, in one interleaved run.

One slave simulator on one pty, logging every frame on the monotonic clock. Each round (the
order of the peers turning from round to round) reads holding register 1 of unit 1
(":010300000001FB", answered 1234) through:
  poll       vorten poll hr 1 1 -i 0 --delay 0 -c N: the same transaction, without the TCP hop
             and without a pause between requests (the gateway puts none between them either)
  poll+2ms   the same with poll's default --delay of 2 ms, for reference
  vorten     vorten gateway --listen 127.0.0.1:PORT -d PTY
  pymodbus   pymodbus's serial forwarder (pymodbus_forwarder.py): its asyncio TCP server over a
             remote slave context over its synchronous ASCII serial client
  C gateway  cgateway: accept, read the MBAP frame, write the ASCII frame, read to LF, answer
Each gateway is started for its turn and stopped after it (only one program has the pty open at
a time). Its clients are gwclient, a raw-socket client in C: a pass of one client asking back
to back (one request in flight), then a pass of 8 clients doing the same at once.

Measured, per round:
  cycle        the median time from one request to the next at the slave (its log: one ruler
               for every peer); the gateway's minus poll's is what the TCP hop adds
  client cycle the median request-to-answer time on gwclient's own clock
  stalls       cycles at the slave of more than 5 ms (the simulator answers in microseconds)
  CPU          the gateway's on-CPU time over the pass (/proc/PID/task/*/schedstat, every
               thread, in ns), over the requests; poll's is its rusage for N polls less 1 poll.
               utime + stime of /proc/PID/stat (10 ms ticks) over the whole run is the check.
               vorten gateway's is also given by thread (the main line, which serves the
               network and runs the transactions; the device thread)
  wake-ups     voluntary context switches of every thread of the gateway, over the requests
  requests/s   with 8 clients: the requests at the slave over the span from the first to the
               last; poll's is the same from its own pass (one master back to back)
The simulator answers in microseconds, so a pty carries far more than a 9600-baud wire would.
VORTEN's emulated machine paces only what its receivers take unasked (a flood at a prompt: a
burst of 1,026 characters, then no more than a 115200-baud line carries): each character the
program sends makes the burst whole again, so the reply to a request comes at the speed its line
delivers it, here the pty's. Nothing holds replies back, in poll's passes or the gateway's: both
are as fast as their own turns and the simulator's, and a cycle over 5 ms is the host's doing (a
process put off a CPU by other work), not the machine's. With 8 clients the line's median cycle
shows what the gateway turns the line in between. A real line of 115200 baud or less is far
slower than the pty.

The simulator stands for a device and gwclient for a client on another host, neither of which
costs the gateway's host anything: given three CPUs or more (taskset), the simulator runs on the
last, gwclient on the one before it, and the programs measured on the others, so that none of
them shares a CPU or its caches with what it talks to.

Run it from the tree after `cmake --build --preset release` (the programs' paths default to
build/release; --help for the options): python3 bench/gateway/gateway_bench.py, or
cmake --build --preset release --target bench-gateway. About a minute with the defaults.
The report gives each round's figure, the range (lowest .. highest) and, for the targets, in
how many rounds each was met.
"""

import argparse
import fcntl
import os
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "modbus"))

# pylint: disable=wrong-import-position
from transactions import Slave  # noqa: E402

BUILD = os.path.join(HERE, "..", "..", "build", "release")  # the programs' default place


def split_cpus():
    """(the measured programs' CPUs, gwclient's, the simulator's): one each for the last two
    where there are three CPUs or more; otherwise all of them for everyone."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 3:
        return set(cpus), set(cpus), set(cpus)
    return set(cpus[:-2]), {cpus[-2]}, {cpus[-1]}


PROGRAM_CPUS, CLIENT_CPUS, SLAVE_CPUS = split_cpus()
CHILD_TIMEOUT_S = 120
TIOCGEXCL = 0x80045440  # whether the tty is held exclusive (VORTEN holds its line so)
TIOCNXCL = 0x540D
STALL_US = 5000
CLK_TCK = os.sysconf("SC_CLK_TCK")
GATEWAYS = ("vorten", "pymodbus", "cgateway")
PEERS = ("poll", "poll2", *GATEWAYS)
# vorten gateway's threads, by the names it gives them.
VORTEN_THREADS = {"vorten": "main", "VORTEN devices": "devices"}


def median(values):
    return statistics.median(values) if values else float("nan")


def percentile(values, percent):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[(len(ordered) - 1) * percent // 100]


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def slave_figures(frames):
    """Median and p90 cycle (request to request, us), stalls, requests and requests a second."""
    ins = [t for t, d in frames if d == "in"]
    cycles = [(b - a) * 1e6 for a, b in zip(ins, ins[1:])]
    span = ins[-1] - ins[0] if len(ins) > 1 else float("nan")
    return {"cycle": median(cycles), "p90": percentile(cycles, 90),
            "stalls": sum(1 for c in cycles if c > STALL_US), "requests": len(ins),
            "rate": (len(ins) - 1) / span}


# ---- CPU from /proc ----------------------------------------------------------------------------

def threads(pid):
    """Per live thread, by name: time on a CPU (ns) and the times it went to sleep (voluntary
    context switches: its wake-ups)."""
    found = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as comm:
                name = comm.read().strip()
            with open(f"/proc/{pid}/task/{task}/schedstat") as stat:
                ns = int(stat.read().split()[0])
            with open(f"/proc/{pid}/task/{task}/status") as status:
                switches = next(int(line.split()[1]) for line in status
                                if line.startswith("voluntary_ctxt_switches"))
        except (FileNotFoundError, ProcessLookupError):
            continue
        old_ns, old_switches = found.get(name, (0, 0))
        found[name] = (old_ns + ns, old_switches + switches)
    return found


def ticks(pid):
    """utime + stime of the process (every thread, those gone too), in seconds."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


# ---- The peers ---------------------------------------------------------------------------------

def poll_argv(args, link, count, delay_ms):
    return [args.vorten, "poll", "hr", "1", "1", "-i", "0", "--delay", str(delay_ms), "-c",
            str(count), "-d", link, "-o", "csv"]


def poll_pass(args, slave, delay_ms):
    """vorten poll back to back: the slave's figures and poll's CPU per request."""
    n = args.requests
    cpu_1 = child_cpu(poll_argv(args, slave.link, 1, delay_ms))
    mark = slave.mark()
    cpu_n = child_cpu(poll_argv(args, slave.link, n, delay_ms))
    figures = slave_figures(slave.frames_since(mark))
    if figures["requests"] != n:
        raise RuntimeError(f"vorten poll: {figures['requests']} of {n} requests at the slave")
    figures["cpu_us"] = (cpu_n - cpu_1) / (n - 1) * 1e6
    return figures


def child_cpu(argv):
    """user + system seconds of one child (wait4's rusage); raises when it fails."""
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.monotonic() + CHILD_TIMEOUT_S
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid != 0:
            break
        if time.monotonic() > deadline:
            proc.kill()
        time.sleep(0.005)
    proc.returncode = os.waitstatus_to_exitcode(status)
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if proc.returncode != 0:
        raise RuntimeError(f"{argv[0]} {argv[1]}: status {proc.returncode}: {err.strip()[-300:]}")
    return usage.ru_utime + usage.ru_stime


class Gateway:
    """One gateway program for one turn: started on a free port, stopped by SIGTERM."""

    def __init__(self, args, kind, link, workdir):
        self.port = free_port()
        self.errors = os.path.join(workdir, f"{kind}.err")
        argv = {
            "vorten": [args.vorten, "gateway", "--listen", f"127.0.0.1:{self.port}", "-d", link,
                       "--idle-timeout", "0"],
            "pymodbus": [sys.executable, os.path.join(HERE, "pymodbus_forwarder.py"),
                         str(self.port), link],
            "cgateway": [args.cgateway, str(self.port), link],
        }[kind]
        self.kind = kind
        with open(self.errors, "wb") as errors:
            self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=errors)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def last_words(self):
        with open(self.errors, errors="replace") as errors:
            return errors.read()[-400:].strip()


def client_pass(args, gateway, slave, clients, requests):
    """One pass of gwclient: the slave's figures, the client's own, the gateway's CPU."""
    proc = subprocess.Popen([args.client, "--clients", str(clients), "--requests", str(requests),
                             str(gateway.port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            preexec_fn=lambda: os.sched_setaffinity(0, CLIENT_CPUS))
    ready = proc.stdout.readline()
    if ready.strip() != b"ready":
        proc.kill()
        proc.wait()
        if gateway.proc.poll() == 4:
            raise NotCapable(gateway.last_words())
        raise RuntimeError(f"{gateway.kind}: the client got no answers: {gateway.last_words()}")
    pid = gateway.proc.pid
    before, ticks_before, mark = threads(pid), ticks(pid), slave.mark()
    proc.stdin.write(b"go\n")
    proc.stdin.flush()
    try:
        output, _ = proc.communicate(timeout=CHILD_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise RuntimeError(f"{gateway.kind}: the client did not finish") from None
    after, ticks_after = threads(pid), ticks(pid)
    own = dict(line.split() for line in output.decode().splitlines() if " " in line)
    total = clients * requests
    if proc.returncode != 0 or int(own.get("requests", -1)) != total:
        raise RuntimeError(f"{gateway.kind}: client status {proc.returncode}, {own}")
    figures = slave_figures(slave.frames_since(mark))
    spent = {name: [(after[name][i] - before.get(name, (0, 0))[i]) / total for i in (0, 1)]
             for name in after}
    figures["cpu_us"] = sum(ns for ns, _ in spent.values()) / 1e3
    figures["wakeups"] = sum(w for _, w in spent.values())
    for name, (ns, wakeups) in spent.items():
        if gateway.kind == "vorten" and name in VORTEN_THREADS:
            figures[f"cpu_us_{VORTEN_THREADS[name]}"] = ns / 1e3
            figures[f"wakeups_{VORTEN_THREADS[name]}"] = wakeups
    figures["ticks_s"] = ticks_after - ticks_before
    figures["failures"] = int(own["failures"])
    figures["client_cycle"] = float(own["cycle_median_us"])
    figures["client_rate"] = total / float(own["wall_s"])
    return figures


class NotCapable(Exception):
    """The installed pymodbus cannot forward."""


# ---- A round -----------------------------------------------------------------------------------

class Bench:
    def __init__(self, args, workdir):
        self.args = args
        self.workdir = workdir
        os.sched_setaffinity(0, SLAVE_CPUS)  # the simulator keeps to what it is started with
        self.slave = Slave(args.slave, workdir, "com1")
        os.sched_setaffinity(0, PROGRAM_CPUS)
        self.peers = list(PEERS)
        self.notes = []
        self.totals = {kind: [0.0, 0] for kind in GATEWAYS}  # utime + stime seconds, requests

    def close(self):
        self.slave.stop()

    def gateway_turn(self, kind):
        gateway = Gateway(self.args, kind, self.slave.link, self.workdir)
        try:
            one = client_pass(self.args, gateway, self.slave, 1, self.args.requests)
            many = client_pass(self.args, gateway, self.slave, self.args.clients,
                               self.args.per_client)
        finally:
            gateway.stop()
        total = self.totals[kind]
        total[0] += one["ticks_s"] + many["ticks_s"]
        total[1] += self.args.requests + self.args.clients * self.args.per_client
        r = {f"{kind}_{key}": value for key, value in one.items()}
        r.update({f"{kind}_8_{key}": value for key, value in many.items()})
        return r

    def round(self, number):
        order = self.peers[number % len(self.peers):] + self.peers[:number % len(self.peers)]
        r = {"order": "".join(ORDER_CODES[p] for p in order if p in self.peers)}
        for peer in order:
            if peer not in self.peers:
                continue
            if peer in ("poll", "poll2"):
                figures = poll_pass(self.args, self.slave, 0 if peer == "poll" else 2)
                r.update({f"{peer}_{key}": value for key, value in figures.items()})
            else:
                try:
                    r.update(self.gateway_turn(peer))
                except NotCapable as why:
                    self.peers.remove(peer)
                    self.notes.append(f"pymodbus's forwarder left out: {why}")
            self.check_released(peer)
        derive(r)
        return r

    def check_released(self, peer):
        """A peer that left the pty exclusive would shut the next VORTEN out: noted, undone."""
        fd = os.open(self.slave.link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            held = struct.unpack("i", fcntl.ioctl(fd, TIOCGEXCL, b"\0" * 4))[0]
            if held:
                fcntl.ioctl(fd, TIOCNXCL)
                self.notes.append(f"{LABELS[peer]} left the pty exclusive (TIOCEXCL) at its end; "
                                  "cleared for the next")
        finally:
            os.close(fd)


def derive(r):
    """The figures the targets are set on."""
    if "vorten_cycle" not in r:
        return
    r["hop_us"] = r["vorten_cycle"] - r["poll_cycle"]
    r["rate_vs_poll"] = r["vorten_8_rate"] / r["poll_rate"]
    if "cgateway_cpu_us" in r:
        r["cpu_vs_c"] = r["vorten_cpu_us"] / r["cgateway_cpu_us"]
        r["cpu8_vs_c"] = r["vorten_8_cpu_us"] / r["cgateway_8_cpu_us"]
    if "pymodbus_cycle" in r:
        r["cycle_vs_py"] = r["vorten_cycle"] / r["pymodbus_cycle"]
        r["cpu_vs_py"] = r["vorten_cpu_us"] / r["pymodbus_cpu_us"]


# ---- Report ------------------------------------------------------------------------------------

# key: (comparison, limit, shown)
TARGETS = {
    "hop_us": ("<=", 50.0, "50 us"),
    "cpu_vs_c": ("<=", 1.3, "1.3"),
    "cpu8_vs_c": ("<=", 1.3, "1.3"),
    "rate_vs_poll": (">=", 0.9, "0.9"),
    "cycle_vs_py": ("<", 1.0, "1 (ahead)"),
    "cpu_vs_py": ("<", 1.0, "1 (ahead)"),
}

LABELS = {"poll": "vorten poll -i 0 --delay 0", "poll2": "vorten poll -i 0 (--delay 2)",
          "vorten": "vorten gateway", "pymodbus": "pymodbus forwarder", "cgateway": "C gateway"}

ORDER_CODES = {"poll": "P", "poll2": "2", "vorten": "v", "pymodbus": "y", "cgateway": "c"}
ROWS = [("order", "order (P poll, 2 poll+2ms, v, y pymodbus, c)", "{}")]
for _peer in PEERS:
    ROWS.append((f"{_peer}_cycle", f"cycle at the slave (us): {LABELS[_peer]}", "{:.1f}"))
for _peer in ("poll", *GATEWAYS):
    ROWS.append((f"{_peer}_p90", f"  p90 cycle (us): {LABELS[_peer]}", "{:.1f}"))
for _peer in ("poll", *GATEWAYS):
    ROWS.append((f"{_peer}_stalls", f"  cycles > 5 ms: {LABELS[_peer]}", "{}"))
for _peer in GATEWAYS:
    ROWS.append((f"{_peer}_client_cycle", f"client's own cycle (us): {LABELS[_peer]}", "{:.1f}"))
for _peer in GATEWAYS:
    ROWS.append((f"{_peer}_failures", f"wrong answers (exceptions): {LABELS[_peer]}", "{}"))
for _peer in GATEWAYS:
    ROWS.append((f"{_peer}_8_failures", f"  with 8 clients: {LABELS[_peer]}", "{}"))
ROWS.append(("hop_us", "TCP hop: vorten gateway - poll (us)", "{:+.1f}"))
for _peer in ("poll", *GATEWAYS):
    ROWS.append((f"{_peer}_cpu_us", f"CPU / request (us): {LABELS[_peer]}", "{:.1f}"))
for _thread in VORTEN_THREADS.values():
    ROWS.append((f"vorten_cpu_us_{_thread}", f"  vorten gateway's {_thread} thread (us)", "{:.1f}"))
for _peer in GATEWAYS:
    ROWS.append((f"{_peer}_8_cpu_us", f"CPU / request, 8 clients (us): {LABELS[_peer]}", "{:.1f}"))
for _peer in GATEWAYS:
    ROWS.append((f"{_peer}_wakeups", f"wake-ups / request: {LABELS[_peer]}", "{:.2f}"))
for _thread in VORTEN_THREADS.values():
    ROWS.append((f"vorten_wakeups_{_thread}", f"  of them the {_thread} thread's", "{:.2f}"))
ROWS += [("cpu_vs_c", "CPU / request, vorten / C gateway", "{:.2f}"),
         ("cpu8_vs_c", "  with 8 clients", "{:.2f}"),
         ("cpu_vs_py", "CPU / request, vorten / pymodbus", "{:.2f}"),
         ("cycle_vs_py", "cycle, vorten / pymodbus", "{:.2f}"),
         ("poll_rate", "requests/s: vorten poll -i 0 --delay 0", "{:.0f}"),
         ("poll2_rate", "requests/s: vorten poll -i 0 (--delay 2)", "{:.0f}")]
for _peer in GATEWAYS:
    ROWS.append((f"{_peer}_8_rate", f"requests/s, 8 clients: {LABELS[_peer]}", "{:.0f}"))
for _peer in GATEWAYS:
    ROWS.append((f"{_peer}_8_client_rate", f"  on the clients' clock: {LABELS[_peer]}", "{:.0f}"))
for _peer in GATEWAYS:
    ROWS.append((f"{_peer}_8_cycle", f"  line's median cycle, 8 clients (us): {LABELS[_peer]}",
                 "{:.1f}"))
for _peer in GATEWAYS:
    ROWS.append((f"{_peer}_8_stalls", f"  cycles > 5 ms, 8 clients: {LABELS[_peer]}", "{}"))
ROWS.append(("rate_vs_poll", "requests/s, vorten 8 clients / poll", "{:.3f}"))


def verdict(key, values):
    if key not in TARGETS:
        return ""
    op, limit, shown = TARGETS[key]
    test = {"<=": lambda v: v <= limit, "<": lambda v: v < limit, ">=": lambda v: v >= limit}[op]
    met = sum(1 for v in values if test(v))
    state = "met" if met == len(values) else ("MISSED" if met == 0 else "partly")
    return f"target {op} {shown}: {state} ({met}/{len(values)})"


def report(rounds, bench, args):
    width = 58
    print()
    print(f"{'':{width}}" + "".join(f"{'round ' + str(i + 1):>10}" for i in range(len(rounds)))
          + "   range")
    for key, label, fmt in ROWS:
        values = [r[key] for r in rounds if key in r]
        if not values or len(values) != len(rounds):
            continue
        cells = "".join(f"{fmt.format(v):>10}" for v in values)
        if isinstance(values[0], str):
            print(f"{label:{width}}{cells}")
            continue
        span = f"{fmt.format(min(values))} .. {fmt.format(max(values))}"
        print(f"{label:{width}}{cells}   {span:<18} {verdict(key, values)}")
    print()
    for kind, (seconds, requests) in bench.totals.items():
        if requests:
            print(f"check: utime + stime of {LABELS[kind]} over every timed pass: "
                  f"{seconds * 1e6 / requests:.1f} us / request ({seconds:.2f} s, {requests})")
    print(f"one client: {args.requests} requests a pass; {args.clients} clients: "
          f"{args.per_client} requests each; poll: {args.requests} polls")
    if any(r.get(f"{peer}_stalls", 0) or r.get(f"{peer}_8_stalls", 0)
           for r in rounds for peer in ("poll", *GATEWAYS)):
        print("note: cycles over 5 ms are the host's (other work on its CPUs), not a pace of the "
              "emulated machine: a reply to a request is never held back (see --help)")
    for note in bench.notes:
        print("note:", note)


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--vorten", default=os.path.join(BUILD, "app", "vorten"))
    parser.add_argument("--slave", default=os.path.join(BUILD, "tools", "vorten-slave",
                                                        "vorten-slave"), help="vorten-slave")
    parser.add_argument("--cgateway", default=os.path.join(BUILD, "bench", "gateway", "cgateway"),
                        help="the minimal C gateway")
    parser.add_argument("--client", default=os.path.join(BUILD, "bench", "gateway", "gwclient"),
                        help="gwclient, the raw-socket client")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--requests", type=int, default=1000,
                        help="timed requests of the one-client pass, and of poll")
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--per-client", type=int, default=250,
                        help="timed requests of each client in the many-client pass")
    args = parser.parse_args()
    if args.rounds < 1 or args.requests < 2 or args.clients < 1 or args.per_client < 2:
        parser.error("rounds and clients must be at least 1, requests at least 2")
    for name in ("vorten", "slave", "cgateway", "client"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
        if not os.access(getattr(args, name), os.X_OK):
            parser.error(f"--{name}: {getattr(args, name)} is not a program (build it first)")
    return args


def load_average():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def main():
    args = parse_args()
    print(f"vorten: {args.vorten}\nload average at start: {load_average()} (other work on the "
          "machine widens the ranges)")
    cpus = [",".join(map(str, sorted(c))) for c in (PROGRAM_CPUS, CLIENT_CPUS, SLAVE_CPUS)]
    print(f"CPUs: the programs measured {cpus[0]}, gwclient {cpus[1]}, the simulator {cpus[2]}")
    rounds = []
    with tempfile.TemporaryDirectory(dir="/dev/shm" if os.path.isdir("/dev/shm") else None) as w:
        bench = Bench(args, w)
        try:
            while len(rounds) < args.rounds:
                print(f"round {len(rounds) + 1} of {args.rounds}...", flush=True)
                rounds.append(bench.round(len(rounds)))
            failure = None
        except RuntimeError as error:
            failure = error
        finally:
            bench.close()
    print(f"load average at end: {load_average()}")
    if rounds:
        report(rounds, bench, args)
    if failure is None:
        return 0
    print(f"stopped in round {len(rounds) + 1}: {failure}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
