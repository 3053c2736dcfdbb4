"""Fonts through the proxy against the same requests on Xvfb directly: font
lists, font information and text extents in both byte orders, the errors of
missing and unknown fonts, and the font path, which must be left as it was.
Text drawn across the seam needs the window and drawing requests; those
checks run once the proxy serves them."""

import os
import re
import struct
import subprocess

import harness
import test_ordering

from Xlib import X, display, error
from Xlib.protocol import request
from Xlib.xobject import fontable

BIG_FONT = "-misc-fixed-medium-r-normal--18-120-100-100-c-90-iso10646-1"
FONTS = ["fixed", BIG_FONT]
# ASCII, then characters beyond the first 256, one of them missing in most fonts.
TEXT = [ord(c) for c in "Hello, world"] + [0x263A, 0x41, 0xFFFD, 0x10FF]


def run(args, number, timeout=60):
    return subprocess.run(args, env=dict(os.environ, DISPLAY=f":{number}"), capture_output=True,
                          timeout=timeout)


def values(x):
    """A reply object as plain data, without its sequence number."""
    if hasattr(x, "_data"):
        return {k: values(v) for k, v in x._data.items() if k != "sequence_number"}
    if isinstance(x, list):
        return [values(v) for v in x]
    return x


def font_answers(number, name):
    d = display.Display(f":{number}")
    try:
        fid = d.display.allocate_resource_id()
        request.OpenFont(display=d.display, fid=fid, name=name)
        font = fontable.Font(d.display, fid)
        info = values(font.query())
        extents = values(font.query_text_extents(TEXT))
        font.close()
        d.get_input_focus()
        return info, extents
    finally:
        d.close()


class RawClient(test_ordering.RawClient):
    """A raw-socket client of either byte order, counting its requests."""

    def __init__(self, number, big_endian):
        super().__init__(number, big_endian)
        self.sequence = 0

    def send(self, major, second, fields=b""):
        fields += b"\0" * (-len(fields) % 4)
        self.s.sendall(struct.pack(self.order + "BBH", major, second, 1 + len(fields) // 4) + fields)
        self.sequence += 1
        return self.sequence

    def answer(self):
        """One reply or error, whole, with its sequence number zeroed."""
        unit = self.recv(32)
        if unit[0] == 1:
            unit += self.recv(4 * struct.unpack(self.order + "I", unit[4:8])[0])
        return unit[:2] + b"\0\0" + unit[4:]

    def open_font(self, fid, name):
        return self.send(45, 0, struct.pack(self.order + "IHxx", fid, len(name)) + name.encode())

    def font_answers(self, name):
        fid = self.base | 0x10
        self.open_font(fid, name)
        self.send(47, 0, struct.pack(self.order + "I", fid))
        chars = b"".join(struct.pack(">H", c) for c in TEXT)  # CHAR2B: byte1 first in any order
        self.send(48, len(TEXT) % 2, struct.pack(self.order + "I", fid) + chars)
        self.send(46, 0, struct.pack(self.order + "I", fid))
        self.send(43, 0)  # GetInputFocus: the close has been done
        return [self.answer() for _ in range(3)]


class Fonts(harness.ProxyTestCase):

    def setUp(self):
        super().setUp()
        self.path = self.font_path(self.xvfb.number)

    def tearDown(self):
        # A failed test must not leave the shared server's path changed.
        if self.font_path(self.xvfb.number) != self.path:
            run(["xset", "fp=" + ",".join(self.path)], self.xvfb.number)
        super().tearDown()

    @staticmethod
    def font_path(number):
        out = run(["xset", "q"], number).stdout.decode()
        return re.search(r"Font Path:\n\s*(\S*)", out)[1].split(",")

    def test_font_lists_are_the_servers(self):
        p = self.start_proxy()
        # ListFonts, then ListFontsWithInfo with its series of replies.
        for args in (["xlsfonts"], ["xlsfonts", "-l", "-fn", "*fixed*"], ["xlsfonts", "-fn", "nothing-like-this"]):
            direct, proxied = run(args, self.xvfb.number), run(args, p.number)
            self.assertEqual(proxied.returncode, direct.returncode, args)
            self.assertEqual(proxied.stdout, direct.stdout, args)
            self.assertGreater(len(direct.stdout) if args[-1] != "nothing-like-this" else 1, 0)

    def test_font_information_and_text_extents_are_the_servers(self):
        p = self.start_proxy()
        for name in FONTS:
            info, extents = font_answers(p.number, name)
            self.assertEqual((info, extents), font_answers(self.xvfb.number, name), name)
        # The big font's whole table came through: every character of its range.
        info, _ = font_answers(p.number, BIG_FONT)
        self.assertEqual(len(info["char_infos"]), 65536)

    def test_replies_in_both_byte_orders_are_the_servers(self):
        p = self.start_proxy()
        for big_endian in (False, True):
            for name in FONTS:
                clients = [RawClient(n, big_endian) for n in (p.number, self.xvfb.number)]
                try:
                    proxied, direct = (c.font_answers(name) for c in clients)
                finally:
                    for c in clients:
                        c.close()
                for a, b, what in zip(proxied, direct, ("QueryFont", "QueryTextExtents", "round trip")):
                    self.assertEqual(a[0], 1, (what, name, big_endian, a[:12].hex()))
                    self.assertEqual(a, b, (what, name, big_endian))

    def test_missing_and_unknown_fonts(self):
        p = self.start_proxy()
        d = display.Display(p.display)
        try:
            fid = d.display.allocate_resource_id()
            errors = []
            request.OpenFont(display=d.display, fid=fid, name="-no-such-font-*",
                             onerror=lambda e, r: errors.append(e))
            d.get_input_focus()
            self.assertEqual([type(e) for e in errors], [error.BadName])
            # The refused id names a font again at once.
            request.OpenFont(display=d.display, fid=fid, name="fixed")
            font = fontable.Font(d.display, fid)
            self.assertGreater(font.query().font_ascent, 0)
            # Closing an unknown font, or one closed already.
            for bad in (fid | 0x7f, font.id):
                if bad == font.id:
                    font.close()
                errors.clear()
                request.CloseFont(display=d.display, font=bad, onerror=lambda e, r: errors.append(e))
                d.get_input_focus()
                self.assertEqual([(type(e), getattr(e.resource_id, "id", e.resource_id)) for e in errors], [(error.BadFont, bad)])
        finally:
            d.close()

    def test_font_path_by_setting_and_left_as_it_was(self):
        built_ins = ["built-ins"]
        self.assertIn("built-ins", self.path)
        # Forwarded by default: the server's path changes, and is restored.
        p = self.start_proxy()
        d = display.Display(p.display)
        try:
            self.assertEqual(d.get_font_path(), self.path)
            d.set_font_path(built_ins)
            self.assertEqual(d.get_font_path(), built_ins)  # a round trip: the change is done
            self.assertEqual(self.font_path(self.xvfb.number), built_ins)
            d.set_font_path(self.path)
            self.assertEqual(d.get_font_path(), self.path)
            self.assertEqual(self.font_path(self.xvfb.number), self.path)
        finally:
            d.close()
        p.stop()
        for setting, expected in (("absorb", []), ("refuse", [error.BadAccess])):
            p = self.start_proxy(["fontPathChanges", setting])
            d = display.Display(p.display)
            try:
                errors = []
                request.SetFontPath(display=d.display, path=built_ins, onerror=lambda e, r: errors.append(e))
                self.assertEqual(d.get_font_path(), self.path, setting)
                self.assertEqual([type(e) for e in errors], expected, setting)
                self.assertEqual(self.font_path(self.xvfb.number), self.path, setting)
            finally:
                d.close()
            p.stop()


def xwd_pixels(display_name, x, y, width, height):
    """The root's pixels of a rectangle as rows of bytes, from xwd."""
    data = subprocess.run(["xwd", "-root", "-silent", "-display", display_name], capture_output=True,
                          check=True, timeout=30).stdout
    header = struct.unpack(">25I", data[:100])
    header_size, bits_per_pixel, bytes_per_line, ncolors = header[0], header[11], header[12], header[19]
    start = header_size + 12 * ncolors
    step = bits_per_pixel // 8
    return [data[start + row * bytes_per_line + x * step:start + row * bytes_per_line + (x + width) * step]
            for row in range(y, y + height)]


class Text(harness.ProxyTestCase):
    """Text drawn by real clients across the seam between the two heads,
    against the same client on one Xvfb screen as wide as both."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.wide = harness.Xvfb(screens=1, size="2048x768x24")

    @classmethod
    def tearDownClass(cls):
        cls.wide.stop()
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        missing = self.unserved()
        if missing:
            self.skipTest("the proxy does not serve " + ", ".join(missing) + " yet")
        self.proxy = self.start_proxy()

    def unserved(self):
        """The window and drawing requests these clients need that the proxy
        refuses."""
        probe = self.start_proxy()
        d = display.Display(probe.display)
        missing, errors = [], []
        catch = lambda e, r: errors.append(e)
        try:
            steps = [
                ("CreateWindow", lambda: d.screen().root.create_window(0, 0, 10, 10, 0, X.CopyFromParent,
                                                                       onerror=catch)),
                ("MapWindow", lambda: window.map(onerror=catch)),
                ("InternAtom", lambda: d.intern_atom("WM_PROTOCOLS")),
                ("PolyText8", lambda: window.poly_text(gc, 1, 9, [b"x"], onerror=catch)),
                ("ImageText8", lambda: window.image_text(gc, 1, 9, b"x", onerror=catch)),
            ]
            window = gc = None
            for name, step in steps:
                errors.clear()
                try:
                    result = step()
                    d.get_input_focus()
                except error.XError:
                    errors.append(name)
                if errors:
                    missing.append(name)
                    if name == "CreateWindow":
                        break
                if name == "CreateWindow":
                    window = result
                    gc = window.create_gc()
        finally:
            d.close()
        self.proxies.remove(probe)
        probe.stop()
        probe.cleanup()
        return missing

    def same_pixels(self, args, title):
        """Starts the client on the proxy and on the wide screen and compares
        its window, which lies across the seam at x 1024."""
        environ = lambda n: dict(os.environ, DISPLAY=n)
        clients = [subprocess.Popen(args, env=environ(n)) for n in (self.proxy.display, self.wide.display)]
        try:
            for n in (self.proxy.display, self.wide.display):
                self.assertIsNotNone(harness.wait_for_named_window(n, title), n)
            info = run(["xwininfo", "-name", title], self.proxy.number).stdout.decode()
            x = int(re.search(r"Absolute upper-left X:\s+(-?\d+)", info)[1])
            y = int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", info)[1])
            w = int(re.search(r"Width:\s+(\d+)", info)[1])
            h = int(re.search(r"Height:\s+(\d+)", info)[1])
            self.assertLess(x, 1024)
            self.assertGreater(x + w, 1024, "the window must lie across the seam")
            # Both draw when they get their exposures: compare until they agree.
            for _ in range(50):
                left = xwd_pixels(f"{self.xvfb.display}.0", x, y, 1024 - x, h)
                right = xwd_pixels(f"{self.xvfb.display}.1", 0, y, x + w - 1024, h)
                proxied = [a + b for a, b in zip(left, right)]
                direct = xwd_pixels(self.wide.display, x, y, w, h)
                if proxied == direct:
                    break
                subprocess.run(["sleep", "0.2"])
            self.assertEqual(proxied, direct)
        finally:
            for c in clients:
                c.terminate()
                c.wait()

    def test_xfd_shows_the_glyphs_of_fixed(self):
        self.same_pixels(["xfd", "-fn", "fixed", "-geometry", "+900+40"], "xfd")

    def test_xclock_digital(self):
        self.same_pixels(["xclock", "-digital", "-strftime", "12:34 fonts", "-geometry", "+950+40"],
                         "xclock")

    def test_xterm_with_core_fonts(self):
        self.same_pixels(["xterm", "-fn", "fixed", "-geometry", "40x4+950+40", "-T", "fonts-xterm", "+bc",
                          "-e", "sh", "-c", "printf 'Core fonts across the seam'; exec sleep 60"],
                         "fonts-xterm")


if __name__ == "__main__":
    harness.main()
