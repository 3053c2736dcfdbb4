"""XVideo through the proxy on Xvfb, whose XVideo has no adaptors: xvinfo
prints what it prints for one wide Xvfb screen, and QueryExtension,
QueryAdaptors and the port requests answer a client of either byte order
as that screen answers it (the adaptors common to the heads, and their
ports, are the unit tests' on a scripted server)."""

import struct
import subprocess

import harness
from test_shm import ShmClient

# XVideo's minor opcodes.
QUERY_EXTENSION, QUERY_ADAPTORS, QUERY_ENCODINGS, GRAB_PORT = 0, 1, 2, 3
SET_PORT_ATTRIBUTE, QUERY_PORT_ATTRIBUTES, LIST_IMAGE_FORMATS = 13, 15, 16


def xvinfo(name):
    run = subprocess.run(["xvinfo", "-display", name], capture_output=True, text=True, timeout=30)
    return run.returncode, run.stdout, run.stderr


def answers(number, order):
    """What XVideo requests bring a client: (kind, bytes after the
    sequence) for replies, (kind, error index, bad value, minor) for errors."""
    c = ShmClient(number, order)
    major, _, first_error = c.query_extension(b"XVideo")
    got = []
    c.send(major, QUERY_EXTENSION)
    r = c.reply()
    got.append(("version", struct.unpack(c.o + "HH", r[8:12])))
    c.send(major, QUERY_ADAPTORS, struct.pack(c.o + "I", c.root))
    r = c.reply()
    got.append(("adaptors", struct.unpack(c.o + "IH", r[4:10])))
    for minor, body in ((QUERY_ENCODINGS, struct.pack(c.o + "I", 0x55)),
                        (GRAB_PORT, struct.pack(c.o + "II", 0x55, 0)),
                        (SET_PORT_ATTRIBUTE, struct.pack(c.o + "III", 0x12345, 1, 2)),
                        (QUERY_PORT_ATTRIBUTES, struct.pack(c.o + "I", 7)),
                        (LIST_IMAGE_FORMATS, struct.pack(c.o + "I", 0x55))):
        sequence = c.send(major, minor, body)
        c.sync()
        for code, seq, value, emajor, eminor in c.errors():
            if seq == sequence & 0xffff:
                got.append(("error", code - first_error, value, emajor == major, eminor))
    c.close()
    return got


class XVideo(harness.WideProxyTestCase):

    def test_xvinfo_as_on_one_wide_screen(self):
        p = self.start_proxy()
        direct = xvinfo(f"{self.wide.display}.0")
        through = xvinfo(p.display)
        self.assertEqual(direct[0], 0, direct[2])
        self.assertEqual(through, direct)
        self.assertIn("X-Video Extension version 2.2", through[1])
        self.assertIn("no adaptors present", through[1])

    def test_requests_answer_both_byte_orders_as_one_wide_screen(self):
        p = self.start_proxy()
        for order in (b"l", b"B"):
            with self.subTest(order=order):
                direct = answers(self.wide.number, order)
                through = answers(p.number, order)
                self.assertEqual(through, direct)
                self.assertEqual(through[:2], [("version", (2, 2)), ("adaptors", (0, 0))])
                # Every port request names a port no adaptor has: XvBadPort (0).
                self.assertEqual([a[1] for a in through[2:]], [0] * 5)


if __name__ == "__main__":
    harness.main()
