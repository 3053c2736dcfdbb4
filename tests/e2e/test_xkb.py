"""XKEYBOARD through the proxy: off by default, and once enabled answered as
the real server answers, in both byte orders, by real clients (xdpyinfo,
xkbcomp, xdotool) and raw sockets."""

import os
import re
import struct
import subprocess
import tempfile

import harness

import Xlib.display

ENABLE = ["extensions", "+XKEYBOARD"]
USE_CORE_KBD = 0x0100
BELL_NOTIFY = 8


def run(args, display, timeout=60):
    r = subprocess.run(args, env=dict(os.environ, DISPLAY=display), capture_output=True,
                       text=True, timeout=timeout)
    return r.returncode, r.stdout, r.stderr


def offered(display):
    code, out, err = run(["xdpyinfo", "-display", display, "-queryExtensions"], display)
    assert code == 0, err
    return set(re.findall(r"^\s+(\S[^\n]*?)\s+\(opcode: \d+", out, re.M))


class Raw:
    """A client on a raw socket of display `number`, in either byte order."""

    def __init__(self, number, big_endian):
        self.order = ">" if big_endian else "<"
        self.s, body = harness.raw_x11_connect(number, big_endian)
        self.base = self.unpack("I", body[4:8])[0]
        vendor, formats = self.unpack("H", body[16:18])[0], body[21]
        screen = 32 + (vendor + 3) // 4 * 4 + 8 * formats
        self.root = self.unpack("I", body[screen:screen + 4])[0]
        self.events = []

    def pack(self, fmt, *values):
        return struct.pack(self.order + fmt, *values)

    def unpack(self, fmt, data):
        return struct.unpack(self.order + fmt, data)

    def send(self, major, second, body=b""):
        assert len(body) % 4 == 0
        self.s.sendall(self.pack("BBH", major, second, 1 + len(body) // 4) + body)

    def answer(self):
        """The next reply or error, whole; events are kept aside."""
        while True:
            unit = harness.recv_exactly(self.s, 32)
            if unit[0] == 1:
                return unit + harness.recv_exactly(self.s, 4 * self.unpack("I", unit[4:8])[0])
            if unit[0] == 0:
                return unit
            self.events.append(unit)

    def event(self, code):
        while not any(e[0] & 0x7f == code for e in self.events):
            unit = harness.recv_exactly(self.s, 32)
            self.events.append(unit)
        return next(e for e in self.events if e[0] & 0x7f == code)

    def query_extension(self, name):
        n = name.encode()
        self.send(98, 0, self.pack("HH", len(n), 0) + n + b"\0" * (-len(n) % 4))
        r = self.answer()
        return r[8], r[9], r[10], r[11]  # present, major, first event, first error

    def close(self):
        self.s.close()


def keyboard_queries(c, major):
    """The answers to the keyboard's queries, after XkbUseExtension."""
    kbd = USE_CORE_KBD
    requests = [
        ("UseExtension", 0, c.pack("HH", 1, 0)),
        ("GetState", 4, c.pack("HH", kbd, 0)),
        ("GetControls", 6, c.pack("HH", kbd, 0)),
        ("GetMap", 8, c.pack("HHH", kbd, 0xff, 0) + bytes(8) + c.pack("H", 0) + bytes(8)),
        ("GetCompatMap", 10, c.pack("HBBHH", kbd, 0x0f, 1, 0, 0)),
        ("GetIndicatorState", 12, c.pack("HH", kbd, 0)),
        ("GetIndicatorMap", 13, c.pack("HHI", kbd, 0, 0xffffffff)),
        ("GetNames", 17, c.pack("HHI", kbd, 0, 0x3fff)),
        ("GetDeviceInfo", 24, c.pack("HHBBBBHH", kbd, 0x1f, 1, 0, 0, 0, 0x0500, 0x0600)),
        ("PerClientFlags", 21, c.pack("HHIIIII", kbd, 0, 0, 0, 0, 0, 0)),
    ]
    answers = {}
    for name, minor, body in requests:
        c.send(major, minor, body)
        answers[name] = c.answer()
    return answers


def swapped_16(reply, places):
    fixed = bytearray(reply)
    for at in places:
        fixed[at:at + 2] = reply[at:at + 2][::-1]
    return bytes(fixed)


def as_the_protocol_has_it(answers):
    """The server's answers to a client of the other byte order, with the
    16-bit fields the server leaves in its own order there converted as the
    protocol has them: the virtual modifier masks of a GetMap reply's last
    part, the virtual modifier map (4-byte entries: key, unused, mask), and
    a GetNames reply's count of level names (16 bits at 26)."""
    get_map = answers["GetMap"]
    entries = get_map[36]  # the total of virtual modifier map keys
    answers["GetMap"] = swapped_16(get_map, range(len(get_map) - 4 * entries + 2, len(get_map), 4))
    answers["GetNames"] = swapped_16(answers["GetNames"], [26])


class Keyboard(harness.ProxyTestCase):
    def test_the_default_configuration_does_not_offer_it(self):
        p = self.start_proxy()
        self.assertNotIn("XKEYBOARD", offered(p.display))
        self.assertIn("XKEYBOARD", offered(self.xvfb.display))
        d = Xlib.display.Display(p.display)
        try:
            self.assertIsNone(d.query_extension("XKEYBOARD"))
        finally:
            d.close()
        # Its opcode on the server is no way in either: through the proxy it
        # is free (BadRequest) or another extension's that the proxy offers
        # there (which answers as itself).
        direct = Raw(self.xvfb.number, False)
        major = direct.query_extension("XKEYBOARD")[1]
        direct.close()
        code, out, err = run(["xdpyinfo", "-display", p.display, "-queryExtensions"], p.display)
        there = re.findall(r"^\s+(\S[^\n]*?)\s+\(opcode: %d[,)]" % major, out, re.M)
        c = Raw(p.number, False)
        c.send(major, 0, c.pack("HH", 1, 0))
        answer = c.answer()
        if there:
            self.assertNotEqual(there, ["XKEYBOARD"])
            self.assertEqual(answer[0], 1, there)  # the other extension's reply
        else:
            self.assertEqual((answer[0], answer[1]), (0, 1))  # BadRequest
        c.close()

    def test_enabled_it_is_listed_with_the_servers_codes(self):
        p = self.start_proxy(ENABLE)
        self.assertIn("XKEYBOARD", offered(p.display))
        for big_endian in (False, True):
            c, direct = Raw(p.number, big_endian), Raw(self.xvfb.number, big_endian)
            self.assertEqual(c.query_extension("XKEYBOARD"), direct.query_extension("XKEYBOARD"))
            c.close()
            direct.close()

    def test_xkbcomp_reads_the_same_keymap_as_from_the_server(self):
        p = self.start_proxy(ENABLE)
        with tempfile.TemporaryDirectory() as folder:
            texts = []
            for display in (self.xvfb.display, p.display):
                out = os.path.join(folder, "keymap.xkb")
                code, _, err = run(["xkbcomp", "-xkb", display, out], display)
                self.assertEqual(code, 0, err)
                with open(out) as f:
                    texts.append(f.read())
                os.unlink(out)
        self.assertIn("xkb_symbols", texts[0])
        self.assertEqual(texts[1], texts[0])

    def test_queries_answer_as_the_server_does_in_both_byte_orders(self):
        p = self.start_proxy(ENABLE)
        for big_endian in (False, True):
            with self.subTest(big_endian=big_endian):
                c, direct = Raw(p.number, big_endian), Raw(self.xvfb.number, big_endian)
                major = direct.query_extension("XKEYBOARD")[1]
                self.assertEqual(c.query_extension("XKEYBOARD")[1], major)
                expected = keyboard_queries(direct, major)
                got = keyboard_queries(c, major)
                self.assertEqual(expected["UseExtension"][1], 1)  # supported
                self.assertEqual(expected["GetMap"][0], 1)
                if big_endian:
                    as_the_protocol_has_it(expected)
                for name in expected:
                    if expected[name][0] == 0:  # an error: its unused bytes are the server's
                        expected[name], got[name] = expected[name][:11], got[name][:11]
                    self.assertEqual(got[name].hex(), expected[name].hex(), name)
                c.close()
                direct.close()

    def test_bell_notify_reaches_the_client_with_its_window(self):
        p = self.start_proxy(ENABLE)
        for big_endian in (False, True):
            with self.subTest(big_endian=big_endian):
                c = Raw(p.number, big_endian)
                present, major, first_event, _ = c.query_extension("XKEYBOARD")
                self.assertEqual(present, 1)
                c.send(major, 0, c.pack("HH", 1, 0))
                self.assertEqual(c.answer()[1], 1)
                # Bell events selected whole; no details follow.
                c.send(major, 1, c.pack("HHHHHH", USE_CORE_KBD, 0x100, 0, 0x100, 0, 0))
                window = c.base | 1
                # CreateWindow on the root, on the second head.
                c.send(1, 0, c.pack("IIhhHHHHII", window, c.root, 1100, 10, 50, 40, 0, 1, 0, 0))
                # xkbBell on the window, the default bell, event only.
                c.send(major, 3, c.pack("HHHBBBBhhHII", USE_CORE_KBD, 0x0300, 0x0400, 50, 0, 1,
                                        0, 0, 0, 0, 0, window))
                event = c.event(first_event)
                self.assertEqual(event[1], BELL_NOTIFY)
                self.assertEqual(c.unpack("I", event[20:24])[0], window)
                c.close()


class Xdotool(harness.ProxyTestCase):
    def test_getmouselocation_runs(self):
        p = self.start_proxy(ENABLE)
        code, out, err = run(["xdotool", "getmouselocation"], p.display)
        self.assertEqual(code, 0, err)
        self.assertRegex(out, r"^x:\d+ y:\d+ screen:0 window:\d+")

    def test_key_runs(self):
        p = self.start_proxy(ENABLE)
        if "XTEST" not in offered(p.display):
            self.skipTest("XTEST is not offered by this proxy")
        code, out, err = run(["xdotool", "key", "a"], p.display)
        self.assertEqual(code, 0, err)
        self.assertNotIn("XTEST extension unavailable", err)


if __name__ == "__main__":
    harness.main()
