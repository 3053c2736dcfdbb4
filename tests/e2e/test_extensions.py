"""The extensions the proxy offers, as real clients see them."""

import re
import signal
import socket
import struct
import subprocess
import time

import harness

import Xlib.display


def xdpyinfo(display, *args):
    r = subprocess.run(["xdpyinfo", "-display", display, *args], capture_output=True, text=True,
                       timeout=60)
    return r.returncode, r.stdout + r.stderr


def offered(text):
    """{name: (opcode, first event, first error)} from xdpyinfo -queryExtensions."""
    found = {}
    for m in re.finditer(r"^\s+(\S[^\n]*?)\s+\(opcode: (\d+)(?:, base event: (\d+))?"
                         r"(?:, base error: (\d+))?\)", text, re.M):
        found[m.group(1)] = tuple(int(g) if g else None for g in m.group(2, 3, 4))
    return found


class RawClient:
    """A minimal little-endian X client over the proxy's path socket."""

    def __init__(self, number):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(20)
        self.sock.connect(f"/tmp/.X11-unix/X{number}")
        self.sock.sendall(b"l\0" + struct.pack("<HHHH", 11, 0, 0, 0) + b"\0\0")
        head = self.read(8)
        assert head[0] == 1, head
        body = self.read(4 * struct.unpack("<H", head[6:8])[0])
        self.base, self.mask = struct.unpack("<II", body[4:12])
        self.sequence = 0

    def read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError(f"closed after {len(data)} of {n} bytes")
            data += chunk
        return data

    def request(self, data):
        self.sock.sendall(data)
        self.sequence += 1

    def reply(self):
        """The next reply (events are skipped); an error raises."""
        while True:
            unit = self.read(32)
            if unit[0] == 0:
                raise RuntimeError(f"X error {unit[1]} for sequence {struct.unpack('<H', unit[2:4])[0]}")
            if unit[0] == 1:
                extra = self.read(4 * struct.unpack("<I", unit[4:8])[0])
                return unit + extra

    def query_extension(self, name):
        n = name.encode()
        pad = b"\0" * (-len(n) % 4)
        self.request(struct.pack("<BBHHH", 98, 0, 2 + (len(n) + len(pad)) // 4, len(n), 0) + n + pad)
        r = self.reply()
        return r[8], r[9]  # present, major opcode

    def close(self):
        self.sock.close()


class Extensions(harness.ProxyTestCase):
    def test_query_extensions_lists_exactly_what_the_proxy_offers(self):
        p = self.start_proxy()
        code, text = xdpyinfo(p.display, "-queryExtensions")
        self.assertEqual(code, 0, text)
        names = offered(text)
        self.assertEqual(set(names), {"BIG-REQUESTS", "DOUBLE-BUFFER", "Generic Event Extension", "GLX",
                                      "MIT-SCREEN-SAVER", "MIT-SHM", "RENDER", "SHAPE", "SYNC", "XC-MISC", "XINERAMA",
                                      "XInputExtension", "XTEST", "XVideo"},
                         text)
        # The real server's codes where it has the extension.
        code, direct = xdpyinfo(self.xvfb.display, "-queryExtensions")
        server = offered(direct)
        self.assertEqual(names["BIG-REQUESTS"][0], server["BIG-REQUESTS"][0])
        self.assertEqual(names["XC-MISC"][0], server["XC-MISC"][0])
        self.assertEqual(names["XTEST"][0], server["XTEST"][0])
        for name in ("DOUBLE-BUFFER", "Generic Event Extension", "GLX", "MIT-SCREEN-SAVER", "MIT-SHM", "RENDER",
                     "SHAPE", "SYNC", "XInputExtension", "XVideo"):
            self.assertEqual(names[name], server[name])
        self.assertGreaterEqual(names["XINERAMA"][0], 128)

    def test_extension_choices_deselect(self):
        everything = {"BIG-REQUESTS", "DOUBLE-BUFFER", "Generic Event Extension", "GLX", "MIT-SCREEN-SAVER", "MIT-SHM",
                      "RENDER", "SHAPE", "SYNC", "XC-MISC", "XINERAMA", "XInputExtension", "XTEST", "XVideo"}
        cases = [(["extensions", "-XINERAMA"], everything - {"XINERAMA"}),
                 # The defaults come first and disable two names, so a list that
                 # selects only what it names starts from none.
                 (["extensions", "none", "extensions", "+XC-MISC"], {"XC-MISC"}),
                 (["extensions", "+XC-MISC"], everything),
                 (["extensions", "-xtest"], everything - {"XTEST"}),
                 (["extensions", "-shape", "extensions", "-SYNC"], everything - {"SHAPE", "SYNC"}),
                 (["extensions", "-XInputExtension"], everything - {"XInputExtension"}),
                 (["extensions", "-MIT-SHM", "extensions", "-XVideo"], everything - {"MIT-SHM", "XVideo"})]
        for words, expected in cases:
            with self.subTest(words=words):
                p = self.start_proxy(words)
                code, text = xdpyinfo(p.display, "-queryExtensions")
                self.assertEqual(code, 0, text)
                self.assertEqual(set(offered(text)), expected, text)

    def test_xinerama_shows_the_heads(self):
        p = self.start_proxy()
        code, text = xdpyinfo(p.display, "-ext", "XINERAMA")
        self.assertEqual(code, 0, text)
        self.assertIn("head #0: 1024x768 @ 0,0", text)
        self.assertIn("head #1: 1024x768 @ 1024,0", text)
        d = Xlib.display.Display(p.display)
        try:
            screens = d.xinerama_query_screens().screens
            self.assertEqual([(s.x, s.y, s.width, s.height) for s in screens],
                             [(0, 0, 1024, 768), (1024, 0, 1024, 768)])
        finally:
            d.close()

    def test_big_requests_frame_a_large_request(self):
        p = self.start_proxy()
        c = RawClient(p.number)
        try:
            present, major = c.query_extension("BIG-REQUESTS")
            self.assertEqual(present, 1)
            c.request(struct.pack("<BBH", major, 0, 1))  # Enable
            r = c.reply()
            maximum = struct.unpack("<I", r[8:12])[0]
            self.assertGreaterEqual(maximum * 4, 1 << 20)
            # A NoOperation of 1 MiB in the extended form, then a request with
            # a reply: it comes back with the right sequence number.
            words = (1 << 20) // 4
            c.request(struct.pack("<BBHI", 127, 0, 0, words) + b"\0" * (4 * words - 8))
            c.request(struct.pack("<BBH", 43, 0, 1))  # GetInputFocus
            r = c.reply()
            self.assertEqual(struct.unpack("<H", r[2:4])[0], c.sequence & 0xFFFF)
        finally:
            c.close()

    def test_xc_misc_answers_from_the_clients_own_range(self):
        p = self.start_proxy()
        c = RawClient(p.number)
        try:
            present, major = c.query_extension("XC-MISC")
            self.assertEqual(present, 1)
            c.request(struct.pack("<BBH", major, 1, 1))  # GetXIDRange
            start, count = struct.unpack("<II", c.reply()[8:16])
            self.assertEqual(start, c.base)
            self.assertEqual(count, c.mask + 1)
            c.request(struct.pack("<BBHI", major, 2, 2, 3))  # GetXIDList of 3
            r = c.reply()
            n = struct.unpack("<I", r[8:12])[0]
            ids = struct.unpack(f"<{n}I", r[32:32 + 4 * n])
            self.assertEqual(n, 3)
            for xid in ids:
                self.assertEqual(xid & ~c.mask, c.base)
        finally:
            c.close()

    def test_a_reset_offers_the_same_extensions_again(self):
        p = self.start_proxy(["logTypes", "steps"])
        code, before = xdpyinfo(p.display, "-queryExtensions")
        self.assertEqual(code, 0, before)
        p.signal(signal.SIGHUP)
        self.assertTrue(p.wait_for_log("Sleeping 2 seconds..."), p.log())
        deadline = time.time() + 20
        after = ""
        while time.time() < deadline:
            time.sleep(0.3)
            if p.log().count("Init XINERAMA") >= 2:
                code, after = xdpyinfo(p.display, "-queryExtensions")
                if code == 0:
                    break
        self.assertEqual(offered(after), offered(before), p.log()[-3000:])

    def test_xinerama_north_of(self):
        # The second head above the first; without borders the meta screen
        # is 1024x1536 (the default border of a non-east placement is 1).
        d = self.xvfb.display
        p = harness.Proxy(["screen", f"{d}.0", "borderWidth", "0",
                           "screen", f"{d}.1", "northOf", f"{d}.0", "borderWidth", "0"])
        self.proxies.append(p)
        code, text = xdpyinfo(p.display, "-ext", "XINERAMA")
        self.assertEqual(code, 0, text)
        self.assertIn("dimensions:    1024x1536 pixels", text)
        self.assertIn("head #0: 1024x768 @ 0,768", text)
        self.assertIn("head #1: 1024x768 @ 0,0", text)


if __name__ == "__main__":
    harness.main()
