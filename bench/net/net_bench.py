#!/usr/bin/python3
"""Register reads over a serial device server: VORTEN with COM1 on the slave simulator's pty, and
on ser2net in front of the same pty over loopback (raw tcp:// and telnet rfc2217://); beside it,
pymodbus's serial client on the same three (the pty, and pyserial's socket:// and rfc2217:// URLs)
and the time of one TCP round trip on loopback. All in one run, in interleaved rounds.

usage: net_bench.py VORTEN_BIN SLAVE_BIN [ROUNDS [READS]]

VORTEN's time per transaction is the gap between consecutive requests in the simulator's own
time-stamped log (the console's output comes in buffered blocks); it holds VORTEN's 2 ms pause
after each transaction, which is the same on every line. pymodbus's is the wall time of each
read. Reported per configuration: the median of each round's median, and the range of those.
Target: VORTEN over ser2net costs no more than over the pty plus one TCP round trip. A round trip
through ser2net holds, besides the TCP one, ser2net's relay to and from its pty; so the round trip
is measured both ways: a 1-byte echo over loopback TCP, and a 1-byte echo through each of
ser2net's accepters to an echo on a pty less the same echo on the pty alone; the target is set
against the second. ser2net
runs without its character delay (see below), which would add the same to every client."""

import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "modbus"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "platform", "host", "lines", "net"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

# pylint: disable=wrong-import-position
from test_ser2net import SER2NET, Ser2net  # noqa: E402
from transactions import Slave, Vorten, timeline  # noqa: E402

# A loopback echo server: one TCP round trip with nothing else in it.
TCP_ECHO = """
import socket
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
print(listener.getsockname()[1], flush=True)
conn, _ = listener.accept()
conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
while True:
    data = conn.recv(64)
    if not data:
        break
    conn.sendall(data)
"""

# An echo on the master side of a pty (its descriptor the argument): what comes in on the slave
# side goes back.
PTY_ECHO = """
import os, sys
master = int(sys.argv[1])
while True:
    try:
        data = os.read(master, 64)
    except OSError:
        break
    os.write(master, data)
"""


class Bench:
    def __init__(self, vorten_bin, workdir, slave, server):
        self.vorten_client = Vorten(vorten_bin, workdir)
        self.slave = slave
        self.lines = {"pty": slave.link, "tcp": server.url("tcp"), "rfc2217": server.url("rfc2217")}
        self.urls = {"pty": slave.link, "socket": f"socket://127.0.0.1:{server.raw_port}",
                     "rfc2217": f"rfc2217://127.0.0.1:{server.telnet_port}?ign_set_control"}

    def vorten(self, line, reads):
        mark = self.slave.mark()
        self.vorten_client.run(self.lines[line], reads)
        return timeline(self.slave.frames_since(mark))["cycle_us"] / 1e6

    def pymodbus(self, url, reads):
        from pymodbus.client import ModbusSerialClient  # pylint: disable=import-outside-toplevel
        from pymodbus.framer.ascii_framer import ModbusAsciiFramer  # pylint: disable=import-outside-toplevel
        client = ModbusSerialClient(self.urls[url], framer=ModbusAsciiFramer, timeout=1,
                                    baudrate=9600)
        if not client.connect():
            raise RuntimeError(f"pymodbus cannot open {self.urls[url]}")
        times, failures = [], 0
        try:
            while len(times) < reads:
                start = time.perf_counter()
                result = client.read_holding_registers(0, 1, slave=1)
                elapsed = time.perf_counter() - start
                if result.isError() or result.registers[0] != 1234:
                    failures += 1
                    if failures > 10:
                        raise RuntimeError(f"pymodbus on {url}: {result}")
                    continue
                times.append(elapsed)
        finally:
            client.close()
        return statistics.median(times)


def ping(send, receive, count=2000):
    """Median time of `count` 1-byte exchanges."""
    times = []
    for _ in range(count):
        start = time.perf_counter()
        send(b"x")
        receive(1)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def tcp_round_trip():
    """One TCP round trip on loopback between two processes."""
    echo = subprocess.Popen([sys.executable, "-c", TCP_ECHO], stdout=subprocess.PIPE)  # pylint: disable=consider-using-with
    try:
        port = int(echo.stdout.readline())
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            return ping(s.sendall, s.recv)
    finally:
        echo.wait(timeout=5)
        echo.stdout.close()


class PtyEcho:
    """An echo process on a pty of its own, with ser2net in front of it: the round trip a byte
    makes through the server and its pty, against the same round trip on the pty alone."""

    def __init__(self, workdir):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.slave_path = os.ttyname(self.slave)
        self.proc = subprocess.Popen([sys.executable, "-c", PTY_ECHO, str(self.master)],  # pylint: disable=consider-using-with
                                     pass_fds=[self.master])
        home = os.path.join(workdir, "echo")
        os.mkdir(home)
        self.server = Ser2net(home, self.slave_path, ["chardelay: false"])

    def direct(self):
        tty.setraw(self.slave)  # as ser2net leaves it
        return ping(lambda b: os.write(self.slave, b), lambda n: os.read(self.slave, n))

    def through_server(self, accepter):
        port = self.server.raw_port if accepter == "tcp" else self.server.telnet_port
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s.settimeout(0.1)
            try:
                while s.recv(4096):  # the telnet accepter's greeting, left unanswered
                    pass
            except socket.timeout:
                pass
            s.settimeout(None)
            return ping(s.sendall, s.recv)

    def stop(self):
        self.server.stop()
        self.proc.terminate()
        self.proc.wait(timeout=5)
        os.close(self.slave)
        os.close(self.master)


def ms(x):
    return f"{x * 1e3:7.3f}"


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    if SER2NET is None:
        sys.exit("ser2net is not installed")
    vorten_bin, slave_bin = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    reads = int(sys.argv[4]) if len(sys.argv) > 4 else 200
    runs = [("VORTEN", "pty"), ("VORTEN", "tcp"), ("VORTEN", "rfc2217"),
            ("pymodbus", "pty"), ("pymodbus", "socket"), ("pymodbus", "rfc2217"),
            ("echo", "loopback"), ("echo", "pty"), ("echo", "tcp"), ("echo", "rfc2217")]
    results = {run: [] for run in runs}
    workdir = tempfile.mkdtemp(prefix="vorten-bench-net-")
    slave = Slave(slave_bin, workdir, "com1")
    server = echo = None
    try:
        echo = PtyEcho(workdir)
        # ser2net's own wait of two character times (at least 1 ms) before it passes on what
        # the device sent would be the same for every client: it is switched off.
        server = Ser2net(workdir, slave.link, ["chardelay: false"])
        bench = Bench(vorten_bin, workdir, slave, server)
        for r in range(rounds):
            order = runs[r % len(runs):] + runs[:r % len(runs)]  # a different first each round
            for who, line in order:
                # ser2net resets a connection that comes while it is still closing the device
                # for the one before.
                time.sleep(0.1)
                if who == "VORTEN":
                    results[(who, line)].append(bench.vorten(line, reads))
                elif who == "pymodbus":
                    results[(who, line)].append(bench.pymodbus(line, reads))
                elif line == "loopback":
                    results[(who, line)].append(tcp_round_trip())
                elif line == "pty":
                    results[(who, line)].append(echo.direct())
                else:
                    results[(who, line)].append(echo.through_server(line))
    finally:
        slave.stop()
        for owned in (server, echo):
            if owned:
                owned.stop()
        shutil.rmtree(workdir, ignore_errors=True)

    print(f"{rounds} rounds of {reads} register reads each, interleaved; ms per transaction,"
          " median of the round medians [range]")
    for run in runs:
        values = results[run]
        print(f"  {run[0]:9} {run[1]:8} {ms(statistics.median(values))}"
              f"  [{ms(min(values))} .. {ms(max(values))}]")
    def spread(values):
        return f"{ms(statistics.median(values))}  [{ms(min(values))} .. {ms(max(values))}]"

    def less(a, b):
        return [x - y for x, y in zip(results[a], results[b])]

    print(f"one TCP round trip on loopback: {spread(results[('echo', 'loopback')])}")
    verdict = 0
    for line, peer in (("tcp", "socket"), ("rfc2217", "rfc2217")):
        relay = less(("echo", line), ("echo", "pty"))
        extra = less(("VORTEN", line), ("VORTEN", "pty"))
        ok = statistics.median(extra) <= statistics.median(relay)
        verdict |= 0 if ok else 1
        print(f"{line} accepter, less the pty alone:")
        print(f"  one round trip through ser2net   {spread(relay)}")
        print(f"  a register read, VORTEN          {spread(extra)}"
              f"  {'ok' if ok else 'MISSED'} (target: no more than the round trip)")
        print(f"  a register read, pymodbus {peer:7}{spread(less(('pymodbus', peer), ('pymodbus', 'pty')))}")
    return verdict


if __name__ == "__main__":
    sys.exit(main())
