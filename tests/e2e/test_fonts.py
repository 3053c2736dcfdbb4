"""Fonts through the proxy against the same requests on Xvfb directly: font
lists, font information and text extents in both byte orders, the errors of
missing and unknown fonts, the font path, which must be left as it was, and
text drawn by real clients across the seam against one wide screen."""

import os
import re
import struct
import subprocess
import time

import harness
import test_ordering

from Xlib import display, error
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
    """The root's pixels of a rectangle as rows of bytes, from xwd, each pixel
    cut to its visual's colour bits: the pad bits of a 24-bit pixel stored in
    32 are undefined, and the server's RENDER code leaves values there."""
    header, _, data = harness.xwd_dump(display_name)
    bits_per_pixel, bytes_per_line = header[11], header[12]
    step = bits_per_pixel // 8
    rows = [data[row * bytes_per_line + x * step:row * bytes_per_line + (x + width) * step]
            for row in range(y, y + height)]
    if step != 4:
        return rows
    mask = header[14] | header[15] | header[16]
    layout = (">" if header[7] else "<") + f"{width}I"
    return [struct.pack(layout, *(v & mask for v in struct.unpack(layout, r))) for r in rows]


def drawn(rows):
    """Whether 32-bit pixel rows hold more than one colour."""
    return len({r[i:i + 4] for r in rows for i in range(0, len(r), 4)}) > 1


class Text(harness.WideProxyTestCase):
    """Text drawn by real clients across the seam between the two heads,
    against the same client on one Xvfb screen as wide as both."""

    def setUp(self):
        super().setUp()
        self.proxy = self.start_proxy()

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
            # Both draw when they get their exposures, at their own pace on a
            # loaded machine: compare until they agree on a window with
            # something drawn in it, not two blank ones.
            deadline = time.time() + 60
            while True:
                left = xwd_pixels(f"{self.xvfb.display}.0", x, y, 1024 - x, h)
                right = xwd_pixels(f"{self.xvfb.display}.1", 0, y, x + w - 1024, h)
                proxied = [a + b for a, b in zip(left, right)]
                direct = xwd_pixels(self.wide.display, x, y, w, h)
                if (proxied == direct and drawn(direct)) or time.time() > deadline:
                    break
                time.sleep(0.1)
            self.assertTrue(drawn(direct), "the client drew nothing")
            self.assertEqual(proxied, direct)
        finally:
            for c in clients:
                c.terminate()
                c.wait()

    def drawn_text(self, name, answers):
        """Text of every request form, with font shifts between fonts, in a
        window across the seam on display `name`; a font shift to a font
        that is not there last: the GC's font after the shifts and the errors in
        `answers`."""
        d = display.Display(name)
        try:
            screen = d.screen()
            window = screen.root.create_window(984, 100, 80, 60, 0, screen.root_depth,
                                               background_pixel=screen.white_pixel,
                                               override_redirect=True)
            window.map()
            fonts = [d.open_font(n) for n in FONTS]
            gc = window.create_gc(foreground=screen.black_pixel, background=screen.white_pixel,
                                  font=fonts[0])
            d.sync()
            window.poly_text(gc, 2, 14, [b"Hello", fonts[1].id, (3, b"Wor"), fonts[0].id, b"ld", fonts[1].id])
            window.poly_text_16(gc, 2, 30, [(0, (0x263A, 0x41, 0x42))])  # the big font's, set by the shift
            answers.append(values(gc.query())["max_bounds"])  # QueryFont of the GC: the shift's font
            gc.change(font=fonts[0])
            window.image_text(gc, 2, 44, b"Image text")
            window.image_text_16(gc, 2, 58, (0x41, 0x263A, 0x42))
            d.sync()
            bad = fonts[0].id | 0x7f
            # The bad value as the font's id relative to the client's, or the server's 0.
            relative = lambda v: v and v - bad
            window.poly_text(gc, 2, 14, [b"a", bad, b"b"],
                             onerror=lambda e, r: answers.append(
                                 (type(e), e.major_opcode, relative(getattr(e.resource_id, "id", e.resource_id)))))
            d.sync()
            return xwd_pixels(name, 984, 100, 80, 60) if name == self.wide.display else [
                a + b for a, b in zip(xwd_pixels(f"{self.xvfb.display}.0", 984, 100, 40, 60),
                                      xwd_pixels(f"{self.xvfb.display}.1", 0, 100, 40, 60))]
        finally:
            d.close()

    def test_text_requests_with_font_shifts(self):
        answers = {n: [] for n in (self.proxy.display, self.wide.display)}
        proxied, direct = (self.drawn_text(n, answers[n]) for n in answers)
        self.assertTrue(drawn(direct))
        self.assertEqual(proxied, direct)
        self.assertEqual([e[0] for e in answers[self.wide.display][1:]], [error.BadFont])
        self.assertEqual(answers[self.proxy.display], answers[self.wide.display])

    def test_xfd_shows_the_glyphs_of_fixed(self):
        self.same_pixels(["xfd", "-fn", "fixed", "-geometry", "+900+40"], "xfd")

    def test_xclock_digital(self):
        # Core fonts: without -norender xclock draws its text as images where
        # RENDER is missing, as through the proxy, and composites it where
        # RENDER is there, as on the wide screen.
        self.same_pixels(["xclock", "-digital", "-norender", "-strftime", "12:34 fonts", "-geometry", "+950+40"],
                         "xclock")

    def test_xterm_with_core_fonts(self):
        self.same_pixels(["xterm", "-fn", "fixed", "-geometry", "40x4+950+40", "-T", "fonts-xterm", "+bc",
                          "-e", "sh", "-c", "printf 'Core fonts across the seam'; exec sleep 60"],
                         "fonts-xterm")


if __name__ == "__main__":
    harness.main()
