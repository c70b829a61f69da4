"""rfc2217:// to servers that do not take it: ser2net's raw accepter, where the line carries on
raw and its very first request is answered; and a server whose port is busy, which says so and
closes, where the notice gives its words and the line is soon tried again.

Skipped (exit 77) when ser2net is missing, unless VORTEN_CI is set."""

import os
import socket
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "e2e"))
sys.path.insert(0, HERE)

from harness import E2ETestCase  # noqa: E402  pylint: disable=wrong-import-position
from test_ser2net import SER2NET, Ser2net  # noqa: E402  pylint: disable=wrong-import-position

REPLY = b":01030204D224\r\n"


class BusyServer:
    """Turns the first `busy` connections away as ser2net does when its port is held ("Port
    already in use"), then answers every line it hears on the next one with REPLY."""

    def __init__(self, busy):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.busy = busy
        self.conn = None
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        try:
            for _ in range(self.busy):
                conn, _ = self.listener.accept()
                conn.sendall(b"Port already in use\r\n")
                conn.close()
            self.conn, _ = self.listener.accept()
            pending = b""
            while True:
                got = self.conn.recv(1024)
                if not got:
                    return
                pending += got
                while b"\n" in pending:
                    _, pending = pending.split(b"\n", 1)
                    self.conn.sendall(REPLY)
        except OSError:
            return

    def stop(self):
        self.listener.close()
        if self.conn:
            self.conn.close()


class Fallback(E2ETestCase):
    def read_register(self, v, number, expect_after="Register Number = "):
        """At "Register Number = ": reads register `number`; all the output up to the next such
        prompt, notices included."""
        v.answer(str(number))
        out = v.expect("Read or Write (<r>/w) = ")
        v.answer("")
        return out + v.expect(expect_after)

    @unittest.skipIf(SER2NET is None, "ser2net is not installed")
    def test_a_raw_server_answers_the_first_request_of_an_rfc2217_line_at_once(self):
        sim = self.simulator()
        server = self.own(Ser2net(self.workdir, sim.link))
        url = f"rfc2217://127.0.0.1:{server.raw_port}"
        v = self.vorten(url)
        v.key("5")
        out = v.expect("Register Number = ")
        v.answer("1")
        out += v.expect("Read or Write (<r>/w) = ")
        start = time.monotonic()
        v.answer("")
        out += v.expect("Data Returned = 1234\r\n")
        # Nothing waits for the server's answer to the COM port option (a second).
        self.assertLess(time.monotonic() - start, 0.6)
        out += v.expect("Register Number = ")
        time.sleep(1.2)  # past the answer time
        out += self.read_register(v, 1)
        self.assertIn("Data Returned = 1234\r\n", out)
        v.answer("")
        out += v.menu()
        self.assertNotIn("Communications timeout", out)
        self.assertEqual(out.count("VORTEN: COM1: "), 1, out)
        self.assertIn(f"VORTEN: COM1: {url} did not answer the COM port option; carrying on as a "
                      "raw line", out)

    def test_a_busy_server_is_told_with_its_words_and_soon_tried_again(self):
        server = self.own(BusyServer(busy=2))
        url = f"tcp://127.0.0.1:{server.port}"
        v = self.vorten(url)
        v.key("5")
        out = v.expect("Register Number = ")
        # The first request may go to a connection about to be closed; the next one finds the
        # line back within a fraction of a second.
        out += self.read_register(v, 1)
        out += self.read_register(v, 1)
        self.assertIn("Data Returned = 1234\r\n", out)
        v.answer("")
        out += v.menu()
        self.assertIn(f"VORTEN: COM1: connection to {url} turned away: Port already in use\r\n",
                      out)
        self.assertIn(f"VORTEN: COM1: connected to {url}\r\n", out)
        self.assertEqual(out.count("VORTEN: COM1: "), 2, out)


def main():
    if SER2NET is None and os.environ.get("VORTEN_CI"):
        print("ser2net is missing (VORTEN_CI is set)")
        sys.exit(1)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
