"""VORTEN beside the other masters in one interleaved run, on one slave simulator's pty.

Clients: VORTEN (and, with --baseline, an earlier build of it), pymodbus's ASCII serial client,
the minimal C master (cmaster.cpp), a Go master on goburrow/modbus (gomaster/main.go) and a Node
master on modbus-serial (nodemaster.js). The three masters take the same arguments, do the same
cycle (read, then pause) and fail on any failed or short read; the Go and Node ones, like
pymodbus, set the line to 9600 8N1 with a 1 s time-out (on a pty the format has no effect).
  go      --gomaster PATH: CMake builds it with `go build` (GO111MODULE=off, GOPATH holding
          Debian's golang-github-goburrow-modbus-dev) when go and those sources are found
  node    --nodemaster PATH: a copy of nodemaster.js in the build tree; modbus-serial is
          installed once beside it (`npm install --no-audit --no-fund modbus-serial`, its
          serialport binding a prebuilt one) and must load before the column is measured
A peer that cannot be had is left out with one line on standard error saying why.
The slave simulator stands for a device, which costs the host nothing: given two CPUs or more
(taskset), it runs on the last of them and the clients on the others, so that it shares neither
their CPU nor their caches.

Figures, each over --rounds rounds with the order of the clients turning each round:
  menu read      VORTEN's menus reading holding register 1 (keys "5", "1", Enter, Enter, then a
                 2 ms pause), beside the others' read of register 1 and 2 ms pause
  poll           poll hr 1 1, hr 1 125 and co 1 2000 back to back (--interval 0) at --delay 2 and
                 --delay 0, beside the same reads with the same pause
  -> cycle and CPU per request: READS requests less one, over READS - 1 (wait4's rusage)
  rows to null   VORTEN's poll hr 1 1 --delay 2 with its rows to /dev/null rather than to a pipe
                 this script reads: the others print nothing a read, and a row through a pipe
                 costs its writer the wake-up of the reader
  one-shot       `vorten read hr 1` as a whole process, beside one read by each (wall, median
                 of --one-shots runs)
  time-out       the wake-ups of a 1.1 s time-out, every thread's voluntary context switches
                 (a thread that slept and was woken; a preemption by another process is an
                 involuntary one and no wake-up): the menus' (one read less none, on a slave
                 that never answers, each after 0.3 s at the read's prompt, as an operator's
                 read comes; its 2 ms pause after the time-out included) and
                 `read -t 1100`'s (less a `read` that is answered)
  idle           the wake-ups of 2 s at the menus' first prompt, and of 2 s of `vorten gateway`
                 with no client (each less the same run idle for 0.2 s)
  monitor        frames decoded a second by `vorten monitor` on a pty that a writer fills as
                 fast as it takes (request and reply pairs), and whether any frame was lost

Targets (the C master's figure as the measure): menu read CPU <= 1.3x and cycle at or below;
poll of 1 register CPU <= 1.5x; poll of 125 registers or 2000 coils cycle <= 1.3x and CPU <= 3x;
one-shot wall <= 2x; a 1.1 s time-out <= 3 wake-ups; idle 0; the monitor >= 10,000 frames a
second.
"""

import argparse
import os
import pty
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import tty

PYMODBUS = r"""
import sys, time
from pymodbus.client import ModbusSerialClient
from pymodbus.framer.ascii_framer import ModbusAsciiFramer
link, table, count, reads, pause = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
client = ModbusSerialClient(link, framer=ModbusAsciiFramer, timeout=1, baudrate=9600)
client.connect()
for _ in range(reads):
    if table == "co":
        result = client.read_coils(0, count, slave=1)
        ok = not result.isError() and len(result.bits) >= count
    else:
        result = client.read_holding_registers(0, count, slave=1)
        ok = not result.isError() and len(result.registers) == count
    if not ok:
        sys.exit(3)
    if pause:
        time.sleep(pause)
client.close()
"""

MENU_READ = b"1\n\n"
TIMEOUT_MARKER = b"Communications timeout!"
POLLS = [("hr", 1), ("hr", 125), ("co", 2000)]


class Run:
    """One child: wall seconds, CPU seconds, context switches of all its threads, status. Its
    standard input is `stdin`, then its end; with None, a pipe left open until it ends (the end
    of an input ends a poll)."""

    def __init__(self, argv, stdin=None, env=None, cwd=None, discard_output=False):
        started = time.perf_counter()
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL if discard_output else subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env, cwd=cwd)
        feeder = threading.Thread(target=self.feed, args=(proc.stdin, stdin))
        if stdin is not None:
            feeder.start()
        self.output = proc.stdout.read() if proc.stdout else b""
        self.errors = proc.stderr.read().decode(errors="replace")
        _, status, usage = os.wait4(proc.pid, 0)
        if stdin is None:
            proc.stdin.close()
        else:
            feeder.join()
        self.wall = time.perf_counter() - started
        self.cpu = usage.ru_utime + usage.ru_stime
        self.switches = usage.ru_nvcsw + usage.ru_nivcsw
        self.wakeups = usage.ru_nvcsw
        self.status = os.waitstatus_to_exitcode(status)
        if proc.stdout:
            proc.stdout.close()
        proc.stderr.close()

    @staticmethod
    def feed(pipe, data):
        try:
            pipe.write(data)
            pipe.close()
        except BrokenPipeError:
            pass

    def check(self, *statuses):
        if self.status not in statuses:
            raise RuntimeError(f"status {self.status}: {self.errors.strip()[-300:]}")
        return self


class Clients:
    def __init__(self, args, workdir, peers):
        self.args = args
        self.workdir = workdir
        self.vortens = {"VORTEN": args.vorten}
        if args.baseline:
            self.vortens["baseline"] = args.baseline
        # The masters that take cmaster's arguments, by client: the command before them.
        commands = {"cmaster": [args.cmaster], "go": [args.gomaster],
                    "node": ["node", args.nodemaster]}
        self.masters = {peer: commands[peer] for peer in peers if peer in commands}

    def env(self, link):
        return dict(os.environ, VORTEN_COM1=link)

    def menu(self, vorten, link, reads, statuses=(0,)):
        script = b"5" + MENU_READ * reads + b"\n6"
        return Run([vorten], script, env=self.env(link), cwd=self.workdir).check(*statuses)

    def poll_argv(self, client, link, table, count, reads, delay):
        if client in self.vortens:
            return [self.vortens[client], "poll", table, "1", str(count), "--interval", "0",
                    "--delay", str(delay), "--count", str(reads), "-d", link, "-o", "csv"]
        if client == "pymodbus":
            return [sys.executable, "-c", PYMODBUS, link, table, str(count), str(reads),
                    str(delay / 1000)]
        coils = ["--coils"] if table == "co" else []
        return [*self.masters[client], "--count", str(count), *coils, "--reads", str(reads),
                "--pause-ms", str(delay), link]


def per_request(many, one, requests):
    """(cycle ms, CPU ms) per request from a run of `requests` more than the other."""
    return ((many.wall - one.wall) * 1e3 / requests, (many.cpu - one.cpu) * 1e3 / requests)


def menu_read(clients, client, link, reads):
    if client in clients.vortens:
        vorten = clients.vortens[client]
        return per_request(clients.menu(vorten, link, reads), clients.menu(vorten, link, 1),
                           reads - 1)
    return poll(clients, client, link, "hr", 1, 2, reads)


def poll(clients, client, link, table, count, delay, reads, discard_output=False):
    many = Run(clients.poll_argv(client, link, table, count, reads, delay),
               discard_output=discard_output).check(0)
    one = Run(clients.poll_argv(client, link, table, count, 1, delay),
              discard_output=discard_output).check(0)
    return per_request(many, one, reads - 1)


def one_shot(clients, client, link, runs):
    if client in clients.vortens:
        argv = [clients.vortens[client], "read", "hr", "1", "-d", link]
    else:
        argv = clients.poll_argv(client, link, "hr", 1, 1, 0)
    return statistics.median(Run(argv).check(0).wall * 1e3 for _ in range(runs))


def menu_wakeups_after_a_prompt(vorten, env, cwd, reads):
    """Voluntary context switches of every thread of the menus doing `reads` menu reads after
    0.3 s at the read's prompt: long enough for the device thread to have parked, so that what
    a start-up leaves undone (the thread's first look) is not counted to the reads."""
    wakeups, status = idle_run([vorten], 0.3, MENU_READ * reads + b"\n6", env, cwd, first=b"5")
    if status != 0:
        raise RuntimeError(f"the menus ended with status {status}")
    return wakeups


def timeout_wakeups(clients, vorten, link, mute):
    env, cwd = clients.env(mute), clients.workdir
    menus = (menu_wakeups_after_a_prompt(vorten, env, cwd, 1) -
             menu_wakeups_after_a_prompt(vorten, env, cwd, 0))
    timed_out = Run([vorten, "read", "hr", "1", "-t", "1100", "-d", mute]).check(4)
    answered = Run([vorten, "read", "hr", "1", "-d", link]).check(0)
    return menus, timed_out.wakeups - answered.wakeups


def idle_run(argv, seconds, end, env=None, cwd=None, first=b""):
    """Voluntary context switches of every thread of a child given `first` on its standard input
    and then left alone for `seconds`, then ended by `end` (bytes for its standard input, or a
    signal number), and its status."""
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=env, cwd=cwd)
    if first:
        proc.stdin.write(first)
        proc.stdin.flush()
    time.sleep(seconds)
    if proc.poll() is not None:  # ended on its own (a build without that subcommand)
        return 0, proc.returncode if proc.returncode != 0 else -1
    if isinstance(end, bytes):
        proc.stdin.write(end)
        proc.stdin.flush()
    else:
        proc.send_signal(end)
    proc.stdin.close()
    _, status, usage = os.wait4(proc.pid, 0)
    return usage.ru_nvcsw, os.waitstatus_to_exitcode(status)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def idle_wakeups(clients, vorten, link):
    """Wake-ups of 2 s idle: at the menus' first prompt, and of a gateway with no client."""
    menus = [idle_run([vorten], t, b"6", clients.env(link), clients.workdir)[0] for t in (2.2, 0.2)]
    gateway = []
    for t in (2.2, 0.2):
        argv = [vorten, "gateway", "-d", link, "--listen", f"127.0.0.1:{free_port()}"]
        wakeups, status = idle_run(argv, t, signal.SIGTERM)
        if status != 0:  # a build without the gateway
            return menus[0] - menus[1], None
        gateway.append(wakeups)
    return menus[0] - menus[1], gateway[0] - gateway[1]


def monitor_rate(vorten, frames):
    """Frames a second that the monitor decoded, and the frames it lost or did not decode as
    good ones."""
    master, slave = pty.openpty()
    tty.setraw(slave)
    block = (b":010300000001FB\r\n" + b":0103020004F6\r\n") * 500
    proc = subprocess.Popen([vorten, "monitor", "-d", os.ttyname(slave), "-o", "csv", "-c",
                             str(frames)], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    stop = threading.Event()

    def writer():
        while not stop.is_set():
            try:
                os.write(master, block)
            except OSError:
                return

    time.sleep(0.3)  # the monitor opens its line
    started = time.monotonic()
    thread = threading.Thread(target=writer, daemon=True)
    thread.start()
    try:
        out, _ = proc.communicate(timeout=600)
    finally:
        stop.set()
        os.close(master)
        os.close(slave)
    wall = time.monotonic() - started
    rows = out.count(b"\n") - 1  # less the header
    bad = sum(1 for line in out.splitlines()[1:] if b",good," not in line)
    return frames / wall, frames - rows + bad


def split_cpus():
    """The CPUs this run may use, as (the clients', the slave's): the slave stands for a device,
    which costs the host nothing, so it gets a CPU of its own where there are two or more, and
    shares neither the clients' CPU nor their caches; otherwise everyone shares them all."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        return set(cpus), set(cpus)
    return set(cpus[:-1]), {cpus[-1]}


CLIENT_CPUS, SLAVE_CPUS = split_cpus()


def start_slave(binary, link, *options):
    proc = subprocess.Popen([binary, "--link", link, *options], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL,
                            preexec_fn=lambda: os.sched_setaffinity(0, SLAVE_CPUS))
    deadline = time.monotonic() + 5
    while not os.path.exists(link):
        if time.monotonic() > deadline:
            proc.terminate()
            raise RuntimeError("the simulator's pty did not appear")
        time.sleep(0.02)
    return proc


def have_pymodbus():
    try:
        import pymodbus.client  # noqa: F401  pylint: disable=unused-import,import-outside-toplevel
        return True
    except ImportError:
        return False


def go_master_missing(path):
    """Why the Go master is left out, or None."""
    if not path:
        return ("no Go master given (--gomaster; CMake builds one when go and goburrow's "
                "sources are found: apt-get install golang-go golang-github-goburrow-modbus-dev)")
    return None if os.access(path, os.X_OK) else f"the Go master {path} is not an executable"


def error_line(text):
    """The first line of a message that names an error, else its first line."""
    lines = text.strip().splitlines() or ["no message"]
    return next((line for line in lines if "error" in line.lower()), lines[0]).strip()[:200]


def node_master_missing(script):
    """Why the Node master is left out, or None; installs modbus-serial beside the script once."""
    if not script:
        return "no Node master given (--nodemaster)"
    if not shutil.which("node") or not shutil.which("npm"):
        return "no Node master: node or npm not found (apt-get install nodejs npm)"
    where = os.path.dirname(script)
    steps = [("npm install modbus-serial failed",
              ["npm", "install", "--no-audit", "--no-fund", "--prefix", where, "modbus-serial"]),
             ("modbus-serial or its serialport binding does not load",
              ["node", "-e", 'require("modbus-serial"); require("serialport")'])]
    if os.path.exists(os.path.join(where, "node_modules", "modbus-serial")):
        steps = steps[1:]
    else:
        print(f"installing modbus-serial into {where}", file=sys.stderr)
    for failure, argv in steps:
        try:
            step = subprocess.run(argv, cwd=where, capture_output=True, text=True, timeout=300,
                                  check=False)
        except subprocess.TimeoutExpired:
            return f"{failure}: no end in 300 s"
        if step.returncode != 0:
            return f"{failure}: {error_line(step.stderr)}"
    return None


def available_peers(args):
    """The peers to measure, each that cannot be had said on standard error."""
    missing = {
        "cmaster": None,
        "pymodbus": None if have_pymodbus() else "pymodbus cannot be imported",
        "go": go_master_missing(args.gomaster),
        "node": node_master_missing(args.nodemaster),
    }
    for peer, why in missing.items():
        if why:
            print(f"{why}: its column is left out", file=sys.stderr)
    return [peer for peer, why in missing.items() if not why]


def cell(values, digits=3):
    return (f"{statistics.median(values):.{digits}f} [{min(values):.{digits}f} - "
            f"{max(values):.{digits}f}]")


def report(results, clients_list):
    print("median over the rounds [lowest - highest]")
    print(f"{'figure':<34} {'client':<9} {'cycle ms':>28} {'CPU ms a request':>28}")
    for figure, samples in results.items():
        for client in clients_list:
            got = samples.get(client)
            if not got:
                continue
            if isinstance(got[0], tuple):
                print(f"{figure:<34} {client:<9} {cell([g[0] for g in got]):>28} "
                      f"{cell([g[1] for g in got]):>28}")
            else:
                print(f"{figure:<34} {client:<9} {cell(got, 2):>28}")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--vorten", required=True)
    parser.add_argument("--baseline", help="an earlier VORTEN measured in the same rounds")
    parser.add_argument("--slave", required=True)
    parser.add_argument("--cmaster", required=True)
    parser.add_argument("--gomaster", help="the Go master (gomaster/main.go), built")
    parser.add_argument("--nodemaster", help="nodemaster.js, where modbus-serial may be installed")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--reads", type=int, default=300)
    parser.add_argument("--one-shots", type=int, default=15)
    parser.add_argument("--monitor-frames", type=int, default=50000)
    args = parser.parse_args()
    if args.reads < 2 or args.rounds < 1:
        parser.error("--reads must be 2 or more, --rounds 1 or more")
    for name in ("vorten", "baseline", "slave", "cmaster", "gomaster", "nodemaster"):
        if getattr(args, name):
            setattr(args, name, os.path.abspath(getattr(args, name)))

    os.sched_setaffinity(0, CLIENT_CPUS)  # the clients are children: they keep to these
    peers = available_peers(args)
    workdir = tempfile.mkdtemp(prefix="vorten-bench-compare-")
    clients = Clients(args, workdir, peers)
    everyone = list(clients.vortens) + peers
    link, mute = os.path.join(workdir, "com1"), os.path.join(workdir, "mute")
    slaves = [start_slave(args.slave, link), start_slave(args.slave, mute, "--no-reply")]
    results = {}

    def add(figure, client, value):
        results.setdefault(figure, {}).setdefault(client, []).append(value)

    try:
        for number in range(args.rounds):
            turn = number % len(everyone)
            order = everyone[turn:] + everyone[:turn]
            for client in order:
                add("menu read (2 ms pause)", client, menu_read(clients, client, link, args.reads))
            for delay in (2, 0):
                for table, count in POLLS:
                    for client in order:
                        add(f"poll {table} 1 {count} --delay {delay}", client,
                            poll(clients, client, link, table, count, delay, args.reads))
            # The others print nothing a read: VORTEN's rows to /dev/null as well, which leaves
            # out the wake-up of a reader of the pipe that each row costs.
            for client in order:
                if client in clients.vortens:
                    add("poll hr 1 1 --delay 2, rows to null", client,
                        poll(clients, client, link, "hr", 1, 2, args.reads, discard_output=True))
            for client in order:
                add("one-shot read, wall ms", client, one_shot(clients, client, link,
                                                               args.one_shots))
            for client in clients.vortens:
                menus, command = timeout_wakeups(clients, clients.vortens[client], link, mute)
                add("1.1 s time-out wake-ups, menus", client, menus)
                add("1.1 s time-out wake-ups, read -t", client, command)
                menus, gateway = idle_wakeups(clients, clients.vortens[client], link)
                add("2 s idle wake-ups, menus", client, menus)
                if gateway is not None:
                    add("2 s idle wake-ups, gateway", client, gateway)
                rate, lost = monitor_rate(clients.vortens[client], args.monitor_frames)
                add("monitor, frames a second", client, rate)
                add("monitor, frames lost", client, lost)
            print(f"round {number + 1} of {args.rounds} done", file=sys.stderr)
    finally:
        for slave in slaves:
            slave.terminate()
            slave.wait(timeout=5)
    print(f"{args.rounds} rounds of {args.reads} requests; clients on CPU "
          f"{','.join(map(str, sorted(CLIENT_CPUS)))}, the slave on "
          f"{','.join(map(str, sorted(SLAVE_CPUS)))}; load average "
          f"{' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    report(results, everyone)
    return 0


if __name__ == "__main__":
    sys.exit(main())
