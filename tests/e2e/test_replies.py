"""Replies no slave should send, from a scripted peer on a pty: each is shown and refused, never
believed; the console shows control characters visibly."""

import os
import time
import unittest


from harness import E2ETestCase, frame


class Replies(E2ETestCase):
    def read_register_with_reply(self, reply, number="1"):
        peer = self.far_end([reply])
        v = self.vorten(peer.link)
        v.key("5")
        v.expect("Register Number = ")
        v.answer(number)
        v.expect("Read or Write (<r>/w) = ")
        v.answer("")
        requests = peer.wait_requests(1)
        return v.expect("Register Number = "), requests

    def test_invalid_replies_are_refused_with_a_reason(self):
        cases = [
            (frame("01040204D2"), "WRONG FUNCTION CODE"),
            (frame("010304000004D2"), "WRONG LENGTH"),
            (frame("01030204"), "WRONG LENGTH"),                  # byte count 2, no data
            (frame("0183"), "WRONG LENGTH"),                      # exception without a code
            (frame("018300"), "BAD FRAME"),                       # exception code 0
            (frame("02030204D2"), "WRONG SLAVE ADDRESS"),
            (b":01030204D225\r\n", "BAD LRC"),
            (b":01030204D2241\r\n", "BAD FRAME"),                 # odd number of digits
            (b":01030204DG24\r\n", "BAD FRAME"),                  # not a hex digit
            (b":0103\r\n", "BAD FRAME"),                          # too short
            (b":" + b"0" * 200 + b"\r\n", "BAD FRAME"),           # longer than the buffer
        ]
        for reply, reason in cases:
            with self.subTest(reply=reply):
                self.release_all()
                out, _ = self.read_register_with_reply(reply)
                self.assertIn("Recv <- ", out)
                self.assertIn(f"Invalid reply : {reason}\r\n\r\n", out)
                self.assertNotIn("Data Returned", out)

    def test_every_character_received_is_shown_and_control_characters_visibly(self):
        cases = [
            (b":01\x1b[2J030204D224\x07\r\n", ":01<1B>[2J030204D224<07>"),
            (b":01030204D224\rZ\x00junk\n", ":01030204D224<0D>Z<00>junk<0A>"),  # CR not before LF
            (b":0103\x000204D224\r\n", ":0103<00>0204D224"),
        ]
        for reply, shown in cases:
            with self.subTest(reply=reply):
                self.release_all()
                out, _ = self.read_register_with_reply(reply)
                self.assertIn(f"Recv <- {shown}\r\n", out)
                self.assertNotIn("\x1b[2J0302", out)
                self.assertIn("Invalid reply : BAD FRAME", out)

    def test_a_write_whose_echo_differs_is_refused(self):
        cases = [
            # (main-menu key, answers, echo)
            ("5", ["1", "w", "1234"], frame("0106000004D3")),  # another value
            ("5", ["1", "w", "1234"], frame("0106000104D2")),  # another register
            ("4", ["5", "1"], frame("010500040000")),          # the other state
            ("4", ["5", "1"], frame("01050005FF00")),          # another coil
        ]
        for key, answers, echo in cases:
            with self.subTest(echo=echo):
                self.release_all()
                peer = self.far_end([echo])
                v = self.vorten(peer.link)
                v.key(key)
                for answer in answers:
                    v.expect(" = ")
                    v.answer(answer)
                peer.wait_requests(1)
                out = v.expect("Invalid reply : WRONG ECHO\r\n\r\n")
                self.assertIn("Recv <- " + echo.decode().rstrip() + "\r\n", out)

    def test_a_colon_every_half_second_ends_the_wait_after_about_21_seconds(self):
        peer = self.far_end([None])
        v = self.vorten(peer.link)
        v.key("5")
        v.expect("Register Number = ")
        v.answer("1")
        v.expect("Read or Write (<r>/w) = ")
        v.answer("")
        peer.wait_requests(1)
        start = time.monotonic()
        while time.monotonic() - start < 40:
            os.write(peer.master, b":")
            try:
                v.expect("Invalid reply : BAD FRAME\r\n", timeout=0.5)
                break
            except AssertionError:  # not yet
                continue
        elapsed = time.monotonic() - start
        # The reply's 15 characters at 20 BIOS ticks each and 78 ticks of room for noise: 20.8 s.
        self.assertGreater(elapsed, 20.0)
        self.assertLess(elapsed, 26.0)

    def test_a_reply_ending_in_lf_without_cr_is_taken_and_shown_as_it_came(self):
        out, _ = self.read_register_with_reply(b":01030204D224\n")
        self.assertIn("Recv <- :01030204D224<0A>\r\nData Returned = 1234\r\n", out)

    def test_characters_before_the_last_colon_are_dropped(self):
        out, _ = self.read_register_with_reply(b"noise\r\n:0103:01030204D224\r\n")
        self.assertIn("Recv <- :01030204D224\r\nData Returned = 1234\r\n", out)

    def test_lower_case_hex_is_read_correctly(self):
        out, _ = self.read_register_with_reply(b":01030204d224\r\n")
        self.assertIn("Data Returned = 1234\r\n", out)

    def test_stale_characters_are_dropped_before_the_request(self):
        peer = self.far_end([frame("01030204D2")])
        v = self.vorten(peer.link)
        v.key("5")
        v.expect("Register Number = ")
        os.write(peer.master, b":01030200FF\r\n")  # a late reply to an earlier request
        v.answer("1")
        v.expect("Read or Write (<r>/w) = ")
        v.answer("")
        peer.wait_requests(1)
        out = v.expect("Register Number = ")
        self.assertIn("Data Returned = 1234\r\n", out)


if __name__ == "__main__":
    unittest.main()
