"""vorten gateway beside vorten poll and a minimal C gateway, on one simulator pty.

Over several rounds (the order turning each round), COUNT holding registers of unit 1 are read
READS times back to back:
  poll       vorten poll hr 1 COUNT --interval 0 --delay 0 (READS reads less 1 read, over
             READS - 1: the cycle and the CPU of one transaction without the TCP hop)
  gateway    vorten gateway on loopback, one client sending the next request on each answer
  cgateway   bench/gateway/cgateway.c the same way (accept, MBAP in, ASCII out, read to LF)
and N clients at once (--clients) through vorten gateway, READS / N requests each (requests a
second, against the poll's 1 / cycle). The cycle is the client's wall time a request; a
gateway's CPU is its process's time on a CPU a request, every thread's (schedstat). The client
is the same Python loop for both gateways, so its own time is in both cycles alike. The C
gateway writes the pty without the emulated UART's pace, so its cycle is no like-for-like
figure; its CPU is. The table gives the median over the rounds and the range.
"""

import argparse
import os
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "command"))
from command_bench import run_child  # noqa: E402  pylint: disable=wrong-import-position


def cpu_seconds(pid):
    """The process's time on a CPU so far, every thread's (schedstat: nanoseconds)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat", encoding="ascii") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass
    return total / 1e9


def poll(args, link, count):
    def argv(reads):
        return [args.vorten, "poll", "hr", "1", str(count), "--interval", "0", "--delay", "0",
                "--count", str(reads), "-d", link, "-o", "csv"]
    wall_n, cpu_n = run_child(argv(args.reads))
    wall_1, cpu_1 = run_child(argv(1))
    n = args.reads - 1
    return (wall_n - wall_1) / n, (cpu_n - cpu_1) / n


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def client_loop(port, count, reads, tid_base=0):
    request = struct.pack(">BHH", 3, 0, count)
    want = 9 + 2 * count
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for i in range(reads):
            tid = (tid_base + i) & 0xFFFF
            s.sendall(struct.pack(">HHHB", tid, 0, len(request) + 1, 1) + request)
            got = b""
            while len(got) < want:
                chunk = s.recv(want - len(got))
                if not chunk:
                    raise RuntimeError("connection closed")
                got += chunk
            if got[:2] != struct.pack(">H", tid) or got[7] != 3:
                raise RuntimeError(f"wrong answer {got!r}")


def start_server(argv, ready_text):
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    stream = proc.stdout if ready_text == "listening" else proc.stderr
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        line = stream.readline()
        if ready_text in line:
            return proc
    proc.kill()
    raise RuntimeError(f"{argv[0]} did not start")


def stop_server(proc):
    proc.terminate()
    proc.wait(timeout=10)
    proc.stdout.close()
    proc.stderr.close()


def through(args, link, count, which, clients=1):
    port = free_port()
    if which == "gateway":
        argv = [args.vorten, "gateway", "-d", link, "-l", f"127.0.0.1:{port}"]
        proc = start_server(argv, "listening on")
    else:
        proc = start_server([args.cgateway, str(port), link], "listening")
    try:
        client_loop(port, count, 20)  # warm up
        cpu0, t0 = cpu_seconds(proc.pid), time.perf_counter()
        if clients == 1:
            client_loop(port, count, args.reads)
        else:
            threads = [threading.Thread(target=client_loop,
                                        args=(port, count, args.reads // clients, n * 4096))
                       for n in range(clients)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        wall, cpu = time.perf_counter() - t0, cpu_seconds(proc.pid) - cpu0
    finally:
        stop_server(proc)
    requests = args.reads // clients * clients
    return wall / requests, cpu / requests


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--vorten", required=True)
    parser.add_argument("--slave", required=True)
    parser.add_argument("--cgateway", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--reads", type=int, default=1000)
    parser.add_argument("--counts", default="1,16")
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    counts = [int(c) for c in args.counts.split(",")]
    kinds = ["poll", "gateway", "cgateway", f"gateway x{args.clients}"]
    workdir = tempfile.mkdtemp(prefix="vorten-bench-gateway-")
    link = os.path.join(workdir, "com1")
    slave = subprocess.Popen([args.slave, "--link", link], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    results = {(k, c): [] for k in kinds for c in counts}
    try:
        while not os.path.exists(link):
            time.sleep(0.02)
        for number in range(args.rounds):
            order = kinds[number % len(kinds):] + kinds[:number % len(kinds)]
            for count in counts:
                for kind in order:
                    if kind == "poll":
                        r = poll(args, link, count)
                    elif kind.startswith("gateway x"):
                        r = through(args, link, count, "gateway", args.clients)
                    else:
                        r = through(args, link, count, kind)
                    results[(kind, count)].append(r)
                    if args.verbose:
                        print(kind, count, r, file=sys.stderr)
            print(f"round {number + 1} of {args.rounds} done", file=sys.stderr)
    finally:
        slave.terminate()
        slave.wait(timeout=5)

    print(f"{args.rounds} rounds of {args.reads} reads; median [lowest - highest]")
    print(f"{'':<12} {'registers':>9} {'cycle us':>24} {'CPU us a request':>24} {'requests/s':>9}")
    for count in counts:
        for kind in kinds:
            samples = results[(kind, count)]
            cells = []
            for i in (0, 1):
                v = [s[i] * 1e6 for s in samples]
                cells.append(f"{statistics.median(v):.1f} [{min(v):.1f} - {max(v):.1f}]")
            rate = 1 / statistics.median([s[0] for s in samples])
            print(f"{kind:<12} {count:>9} {cells[0]:>24} {cells[1]:>24} {rate:>9.0f}")
        hop = [g[0] - p[0] for g, p in zip(results[("gateway", count)], results[("poll", count)])]
        hop = [h * 1e6 for h in hop]
        print(f"{'TCP hop':<12} {count:>9} {statistics.median(hop):>8.1f} us "
              f"[{min(hop):.1f} - {max(hop):.1f}] over poll, round by round")
    return 0


if __name__ == "__main__":
    sys.exit(main())
