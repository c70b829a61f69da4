#!/usr/bin/python3
"""vorten-slave against pymodbus's own serial client in ASCII mode, an independent master.

Usage: slave_pymodbus_test.py PATH-TO-vorten-slave. Exits 77 (skipped) without pymodbus, or
with 1 under CI (CI or VORTEN_CI set).
"""
import os
import signal
import subprocess
import sys
import tempfile
import termios
import unittest

try:
    from pymodbus.client import ModbusSerialClient
    from pymodbus.framer.ascii_framer import ModbusAsciiFramer
except ImportError as missing:
    # Skipped (77) where pymodbus's serial client cannot be had; under CI that is a failure.
    UNDER_CI = bool(os.environ.get("CI") or os.environ.get("VORTEN_CI"))
    print(f"pymodbus's serial client cannot be imported ({missing}): "
          f"{'a failure under CI' if UNDER_CI else 'skipped'}")
    sys.exit(1 if UNDER_CI else 77)

SLAVE = sys.argv.pop(1) if len(sys.argv) > 1 else "vorten-slave"
UNIT = 1
LAST_SERVED = 999


def reads_wait_for_a_byte(port):
    """pyserial reads with VMIN 0, so a read that select() found ready and that then finds
    nothing (the simulator drops the unread input of its own side of the pty as a request starts)
    returns no data, which pyserial takes for a device gone ("device reports readiness to read but
    returned no data"). With VMIN 1 that read fails with EAGAIN on pyserial's non-blocking
    descriptor instead, and pyserial waits again within its time-out: only a hang-up still ends
    a read. The inter-byte time-out is pyserial's name for VMIN 1, kept so that a later
    reconfiguration keeps it; it is applied here, as pyserial applies a change to the control
    characters alone only when something else changes too."""
    port.inter_byte_timeout = 0.1
    attrs = termios.tcgetattr(port.fd)
    attrs[6][termios.VMIN], attrs[6][termios.VTIME] = 1, 1
    termios.tcsetattr(port.fd, termios.TCSANOW, attrs)


class PymodbusMaster(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="vorten-slave-py-")
        cls.link = os.path.join(cls.dir.name, "com1")
        cls.slave = subprocess.Popen(
            [SLAVE, "--link", cls.link, "--range", f"0-{LAST_SERVED}"],
            stdout=subprocess.PIPE, text=True)
        cls.banner = cls.slave.stdout.readline().strip()
        # The pty's defaults (8N1) are what pyserial sets; the slave reads 7 bits of each byte.
        cls.client = ModbusSerialClient(port=cls.link, framer=ModbusAsciiFramer, timeout=1)
        if not cls.client.connect():
            cls.tearDownClass()
            raise RuntimeError(f"cannot open {cls.link}; slave said {cls.banner!r}")
        reads_wait_for_a_byte(cls.client.socket)

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.slave.send_signal(signal.SIGTERM)
        cls.status = cls.slave.wait(timeout=5)
        cls.dir.cleanup()

    def ok(self, response):
        self.assertFalse(response.isError(), response)
        return response

    def test_reads_agree_with_the_starting_pattern(self):
        bits = self.ok(self.client.read_coils(0, 10, slave=UNIT)).bits[:10]
        self.assertEqual(bits, [a % 2 == 0 for a in range(10)])
        bits = self.ok(self.client.read_discrete_inputs(5, 7, slave=UNIT)).bits[:7]
        self.assertEqual(bits, [a % 3 == 0 for a in range(5, 12)])
        regs = self.ok(self.client.read_holding_registers(990, 3, slave=UNIT)).registers
        self.assertEqual(regs, [1234 + a for a in range(990, 993)])
        regs = self.ok(self.client.read_input_registers(100, 4, slave=UNIT)).registers
        self.assertEqual(regs, list(range(100, 104)))

    def test_writes_stick(self):
        self.ok(self.client.write_coil(501, True, slave=UNIT))
        self.ok(self.client.write_coil(502, False, slave=UNIT))
        self.assertEqual(self.ok(self.client.read_coils(500, 4, slave=UNIT)).bits[:4],
                         [True, True, False, False])
        values = [True, False, False, True, True, False, True, True, False, True]
        self.ok(self.client.write_coils(600, values, slave=UNIT))
        self.assertEqual(self.ok(self.client.read_coils(600, 10, slave=UNIT)).bits[:10], values)
        self.ok(self.client.write_register(700, 4321, slave=UNIT))
        self.ok(self.client.write_registers(701, [1, 0xFFFF, 3], slave=UNIT))
        self.assertEqual(self.ok(self.client.read_holding_registers(700, 4, slave=UNIT)).registers,
                         [4321, 1, 0xFFFF, 3])

    def test_addresses_outside_the_range_get_exception_2(self):
        for response in (self.client.read_holding_registers(LAST_SERVED + 1, 1, slave=UNIT),
                         self.client.read_coils(LAST_SERVED, 2, slave=UNIT),
                         self.client.write_register(LAST_SERVED + 1, 5, slave=UNIT)):
            self.assertTrue(response.isError(), response)
            self.assertEqual(response.exception_code, 2, response)


if __name__ == "__main__":
    result = unittest.main(exit=False).result
    good = result.wasSuccessful() and PymodbusMaster.status == 0
    if PymodbusMaster.status != 0:
        print(f"vorten-slave ended with status {PymodbusMaster.status}")
    if os.path.lexists(PymodbusMaster.link):
        print("the link was left behind")
        good = False
    sys.exit(0 if good else 1)
