"""Register reads through VORTEN's console against the slave simulator, beside the same reads by
pymodbus's own ASCII client against the same simulator, in one run.

Reports the median time per transaction of both, VORTEN's time above its own 2 ms pause after every
transaction, VORTEN's CPU time per transaction, and the CPU VORTEN spends in a 1.1 s time-out.
Usage: transactions.py VORTEN_BIN SLAVE_BIN [READS]"""

import os
import resource
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def start_slave(slave_bin, workdir, *options):
    link = os.path.join(workdir, "com1")
    if os.path.lexists(link):
        os.unlink(link)
    proc = subprocess.Popen([slave_bin, "--link", link, *options], stdout=subprocess.DEVNULL)
    for _ in range(200):
        if os.path.exists(link):
            return proc, link
        time.sleep(0.01)
    raise RuntimeError("slave did not start")


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=5)


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def run_vorten(vorten_bin, link, workdir, script, marker):
    """Runs a scripted session; returns the arrival time of every line holding `marker` and the
    CPU seconds the program used."""
    cpu_before = children_cpu()
    proc = subprocess.Popen([vorten_bin], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            cwd=workdir, env=dict(os.environ, VORTEN_COM1=link))
    proc.stdin.write(script)
    proc.stdin.flush()
    stamps = []
    pending = b""
    fd = proc.stdout.fileno()
    while True:
        ready, _, _ = select.select([fd], [], [], 30)
        if not ready:
            proc.kill()
            raise RuntimeError("VORTEN stopped answering")
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        now = time.monotonic()
        pending += chunk
        *lines, pending = pending.split(b"\n")
        stamps += [now for line in lines if marker in line]
    proc.wait()
    proc.stdin.close()
    return stamps, children_cpu() - cpu_before


def vorten_reads(vorten_bin, slave_bin, workdir, reads):
    """Per transaction: the time from one request reaching the slave to the next one, from the
    simulator's own time-stamped log (the console's output comes in buffered blocks)."""
    log = os.path.join(workdir, "slave.log")
    proc, link = start_slave(slave_bin, workdir, "--log", log)
    try:
        script = b"5" + b"1\n\n" * reads + b"\n6"
        stamps, cpu = run_vorten(vorten_bin, link, workdir, script, b"Data Returned = 1234")
    finally:
        stop(proc)
    if len(stamps) != reads:
        raise RuntimeError(f"expected {reads} results, got {len(stamps)}")
    arrivals = [float(line.split()[0]) for line in open(log) if line.split()[1:2] == ["in"]]
    gaps = [b - a for a, b in zip(arrivals, arrivals[1:])]
    return statistics.median(gaps), cpu / reads


def pymodbus_reads(link, reads):
    from pymodbus.client import ModbusSerialClient  # pylint: disable=import-outside-toplevel
    from pymodbus.framer.ascii_framer import ModbusAsciiFramer  # pylint: disable=import-outside-toplevel
    client = ModbusSerialClient(link, framer=ModbusAsciiFramer, timeout=1, baudrate=9600)
    client.connect()
    times = []
    failures = 0
    while len(times) < reads:
        start = time.perf_counter()
        result = client.read_holding_registers(0, 1, slave=1)
        elapsed = time.perf_counter() - start
        if result.isError() or result.registers[0] != 1234:
            failures += 1  # timed only when it succeeds; reported
            if failures > 10:
                raise RuntimeError(f"pymodbus read failed: {result}")
            continue
        times.append(elapsed)
    client.close()
    return statistics.median(times), failures


def timeout_cpu(vorten_bin, slave_bin, workdir, count=3):
    proc, link = start_slave(slave_bin, workdir, "--no-reply")
    try:
        _, idle_cpu = run_vorten(vorten_bin, link, workdir, b"5\n6", b"never")
        stamps, cpu = run_vorten(vorten_bin, link, workdir, b"5" + b"1\n\n" * count + b"\n6",
                                 b"Communications timeout!")
    finally:
        stop(proc)
    assert len(stamps) == count
    return (cpu - idle_cpu) / count


def main():
    vorten_bin, slave_bin = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    reads = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
    with tempfile.TemporaryDirectory() as workdir:
        vorten_median, vorten_cpu = vorten_reads(vorten_bin, slave_bin, workdir, reads)
        proc, link = start_slave(slave_bin, workdir)
        try:
            peer_median, peer_failures = pymodbus_reads(link, reads)
        finally:
            stop(proc)
        idle_cpu = timeout_cpu(vorten_bin, slave_bin, workdir)
    above_pause = vorten_median - 0.002
    print(f"reads per client:                 {reads}")
    print(f"VORTEN median per transaction:    {vorten_median * 1e3:.3f} ms")
    print(f"  of which above the 2 ms pause:  {above_pause * 1e3:.3f} ms")
    print(f"pymodbus median per transaction:  {peer_median * 1e3:.3f} ms"
          f"  ({peer_failures} failed reads left out)")
    print(f"ratio (VORTEN above pause / pymodbus): {above_pause / peer_median:.2f}"
          f"  (target <= 1.00)")
    print(f"VORTEN CPU per transaction:       {vorten_cpu * 1e3:.3f} ms  (target < 0.3 ms)")
    print(f"VORTEN CPU in a 1.1 s time-out:   {idle_cpu * 1e3:.3f} ms  (target < 10 ms)")


if __name__ == "__main__":
    main()
