"""The same key sessions against an independent Modbus ASCII slave: pymodbus's own framer, decoder
and data store behind a pty."""

import os
import unittest

from harness import E2ETestCase, start_pymodbus_slave

try:
    # What the pymodbus slave (pymodbus_slave.py) takes from pymodbus.
    import pymodbus.datastore  # noqa: F401  pylint: disable=unused-import
    import pymodbus.factory  # noqa: F401  pylint: disable=unused-import
    import pymodbus.framer.ascii_framer  # noqa: F401  pylint: disable=unused-import
except ImportError as missing:  # pragma: no cover
    # Skipped (77) without pymodbus; under CI (CI or VORTEN_CI set) that is a failure.
    UNDER_CI = bool(os.environ.get("CI") or os.environ.get("VORTEN_CI"))
    print(f"pymodbus cannot be imported ({missing}): "
          f"{'a failure under CI' if UNDER_CI else 'skipped'}")
    raise SystemExit(1 if UNDER_CI else 77) from missing


class AgainstPymodbus(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.slave = self.own(start_pymodbus_slave(self.workdir))
        self.v = self.vorten(self.slave.link)

    def read_bits(self, key, word, address, count):
        self.v.key(key)
        self.v.expect(f"Starting {word} address = ")
        self.v.answer(address)
        self.v.expect(f"Number of {word}s = ")
        self.v.answer(count)
        out = self.v.expect(f"Starting {word} address = ")
        self.v.answer("")
        self.v.menu()
        return out

    def test_read_coils(self):
        out = self.read_bits("2", "coil", "1", "3")
        self.assertIn("Send -> :010100000003FB\r\nRecv <- :01010105F8\r\n", out)
        self.assertIn(" 001\t1\r\n 002\t0\r\n 003\t1\r\n\r\n", out)

    def test_read_inputs(self):
        out = self.read_bits("3", "input", "1", "10")
        self.assertIn("Recv <- :01020249", out)
        rows = "".join(f" {i + 1:03d}\t{int(i % 3 == 0)}\r\n" for i in range(10))
        self.assertIn(rows, out)

    def test_read_write_register(self):
        self.v.key("5")
        self.v.expect("Register Number = ")
        out = self.read_register(self.v, 1)
        self.assertIn("Recv <- :01030204D224\r\nData Returned = 1234\r\n", out)
        out = self.write_register(self.v, 1, -1)
        self.assertIn("Send -> :01060000FFFFFB\r\nRecv <- :01060000FFFFFB\r\n\r\n", out)
        out = self.read_register(self.v, 1)
        self.assertIn("Data Returned = -1\r\n", out)

    def test_force_coil(self):
        self.v.key("4")
        self.v.expect("Coil address = ")
        self.v.answer("2")
        self.v.expect("Force on/off <0/1> = ")
        self.v.answer("1")
        out = self.v.expect("Coil address = ")
        self.assertIn("Send -> :01050001FF00FA\r\nRecv <- :01050001FF00FA\r\n\r\n", out)
        self.v.answer("")
        self.v.menu()
        out = self.read_bits("2", "coil", "1", "3")
        self.assertIn(" 001\t1\r\n 002\t1\r\n 003\t1\r\n", out)

    def test_exception_for_an_unmapped_address(self):
        self.v.key("5")
        self.v.expect("Register Number = ")
        out = self.read_register(self.v, 500)
        self.assertIn("Recv <- :018302", out)
        self.assertIn("NAK : Error message : ILLEGAL DATA ADDRESS\r\n\r\n", out)


if __name__ == "__main__":
    unittest.main()
