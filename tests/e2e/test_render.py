"""RENDER through the proxy, checked against one 2048x768 Xvfb reached
directly and against the real screens themselves: the extension and its
formats as xdpyinfo shows them, real clients drawn across the seam pixel for
pixel, the pictures and glyph sets each head holds (X-Resource counts on the
real server), RENDER cursors on every head (XFixes cursor images), the errors
and the answers a client of either byte order gets."""

import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from Xlib import X, display

import harness

SEAM = 1024
PICT_OP_SRC, PICT_OP_OVER = 1, 3


def pad4(n):
    return (n + 3) & ~3


class RawClient:
    """A raw X connection in either byte order that speaks RENDER by hand."""

    def __init__(self, number, big_endian=False):
        self.o = ">" if big_endian else "<"
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(20)
        self.sock.connect(f"/tmp/.X11-unix/X{number}")
        self.sock.sendall((b"B" if big_endian else b"l") + b"\0" +
                          struct.pack(self.o + "HHHH", 11, 0, 0, 0) + b"\0\0")
        head = self.read(8)
        assert head[0] == 1, head
        body = self.read(4 * self.unpack("H", head[6:8])[0])
        self.base, self.mask = self.unpack("II", body[4:12])
        vendor, formats = self.unpack("H", body[16:18])[0], body[21]
        screen = 32 + pad4(vendor) + 8 * formats
        self.root = self.unpack("I", body[screen:screen + 4])[0]
        self.root_visual = self.unpack("I", body[screen + 32:screen + 36])[0]
        # The first screen's visuals: (depth, visual id, class) in setup order.
        self.visuals = []
        at = screen + 40
        for _ in range(body[screen + 39]):
            depth, count = body[at], self.unpack("H", body[at + 2:at + 4])[0]
            at += 8
            for v in range(count):
                vid, vclass = self.unpack("IB", body[at:at + 5])
                self.visuals.append((depth, vid, vclass))
                at += 24
        self.sequence = 0
        self.next_id = 1
        self.events = []
        reply = self.call(self.pack("BBHHH", 98, 0, 2 + pad4(6) // 4, 6, 0) + b"RENDER\0\0")
        self.major, self.first_error = reply[9], reply[11]
        assert reply[8], "no RENDER"

    def unpack(self, fmt, data):
        return struct.unpack(self.o + fmt, data)

    def pack(self, fmt, *values):
        return struct.pack(self.o + fmt, *values)

    def read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError(n)
            data += chunk
        return data

    def new_id(self):
        self.next_id += 1
        return self.base | self.next_id

    def send(self, data):
        self.sock.sendall(data)
        self.sequence += 1
        return self.sequence

    def render(self, minor, body=b""):
        """A RENDER request with `body` after its 4-byte header."""
        return self.send(struct.pack(self.o + "BBH", self.major, minor, 1 + len(body) // 4) + body)

    def answer(self, sequence):
        """The reply (whole) or error (32 bytes) of a request; None when a
        later round trip came first."""
        while True:
            unit = self.read(32)
            if unit[0] == 1:
                unit += self.read(4 * self.unpack("I", unit[4:8])[0])
            seq = self.unpack("H", unit[2:4])[0]
            if unit[0] > 1:
                self.events.append(unit)
                continue
            if seq == sequence & 0xffff:
                return unit
            if (seq - sequence) & 0xffff < 0x8000:
                return None

    def call(self, data):
        return self.answer(self.send(data))

    def sync(self):
        """GetInputFocus: the first error among what came before, or None."""
        seq = self.send(self.pack("BBH", 43, 0, 1))
        first = None
        while True:
            unit = self.read(32)
            if unit[0] == 1:
                unit += self.read(4 * self.unpack("I", unit[4:8])[0])
            if unit[0] == 0 and first is None:
                first = unit
            if unit[0] == 1 and self.unpack("H", unit[2:4])[0] == seq & 0xffff:
                return first

    def formats(self):
        """{(type, depth, red shift, red mask, alpha shift, alpha mask): id}
        and the visual of the root's format."""
        reply = self.render(1)
        data = self.answer(reply)
        count, screens = self.unpack("II", data[8:16])
        found = {}
        for i in range(count):
            fid, ftype, depth = self.unpack("IBB", data[32 + 28 * i:38 + 28 * i])
            rs, rm, gs, gm, bs, bm, a_s, am = self.unpack("8H", data[40 + 28 * i:56 + 28 * i])
            found.setdefault((ftype, depth, rs, rm, gs, gm, bs, bm, a_s, am), fid)
        at = 32 + 28 * count
        visual_format = {}
        depths = self.unpack("I", data[at:at + 4])[0]
        at += 8
        for _ in range(depths):
            n = self.unpack("H", data[at + 2:at + 4])[0]
            at += 8
            for v in range(n):
                visual, fmt = self.unpack("II", data[at:at + 8])
                visual_format[visual] = fmt
                at += 8
        return found, visual_format

    def close(self):
        self.sock.close()


ARGB32 = (1, 32, 16, 0xff, 8, 0xff, 0, 0xff, 24, 0xff)
A8 = (1, 8, 0, 0, 0, 0, 0, 0, 0, 0xff)


def render_scene(number, big_endian=False, other_visual=False):
    """A window across the seam, drawn with FillRectangles, Composite of a
    solid fill and of a pixmap picture, Trapezoids, Triangles, AddTraps and
    CompositeGlyphs of two glyph sets; the open client. With `other_visual`
    the window has the last depth-24 TrueColor visual that is not the root's
    (as GTK chooses one by GLX) and a colormap of it."""
    c = RawClient(number, big_endian)
    fmts, visual_format = c.formats()
    o = c.pack
    win = c.new_id()
    visual, values = 0, o("I", 0x102030)
    mask = X.CWBackPixel
    if other_visual:
        visual = [vid for depth, vid, vclass in c.visuals
                  if depth == 24 and vclass == X.TrueColor and vid != c.root_visual][-1]
        cmap = c.new_id()
        c.send(o("BBHIII", 78, 0, 4, cmap, c.root, visual))  # CreateColormap
        mask |= X.CWBorderPixel | X.CWColormap
        values += o("II", 0, cmap)
    c.send(o("BBHIIhhHHHHII", 1, 24, 8 + len(values) // 4, win, c.root, SEAM - 150, 100, 300, 200,
             0, 1, visual, mask) + values)
    c.send(o("BBHI", 8, 0, 2, win))
    dst = c.new_id()
    c.render(4, o("IIII", dst, win, visual_format[visual or c.root_visual], 0))
    # A red band across the seam, then half-transparent green over it.
    c.render(26, o("BBBBI", PICT_OP_SRC, 0, 0, 0, dst) + o("HHHH", 0xffff, 0, 0, 0xffff) +
             o("hhHH", 10, 10, 280, 40))
    solid = c.new_id()
    c.render(33, o("I", solid) + o("HHHH", 0, 0x8000, 0, 0x8000))
    c.render(8, o("BBBBIIIhhhhhhHH", PICT_OP_OVER, 0, 0, 0, solid, 0, dst, 0, 0, 0, 0, 100, 20, 100, 40))
    # An ARGB pixmap picture composited across the seam.
    pix = c.new_id()
    c.send(o("BBHIIHH", 53, 32, 4, pix, c.root, 40, 30))
    gc = c.new_id()
    c.send(o("BBHIII", 55, 0, 4, gc, pix, 0))
    data = b"".join(o("I", 0x80000000 | (x * 6 << 16) | (y * 8)) for y in range(30) for x in range(40))
    c.send(o("BBHIIHHhhBBH", 72, 2, 6 + len(data) // 4, pix, gc, 40, 30, 0, 0, 0, 32, 0) + data)
    src = c.new_id()
    c.render(4, o("IIII", src, pix, fmts[ARGB32], 0))
    c.send(o("BBHI", 54, 0, 2, pix))  # freed: the picture holds it
    c.render(8, o("BBBBIIIhhhhhhHH", PICT_OP_OVER, 0, 0, 0, src, 0, dst, 0, 0, 0, 0, 130, 60, 40, 30))
    # A trapezoid and a triangle across the seam (16.16 fixed point).
    fx = lambda v: int(v * 65536)
    c.render(10, o("BBBBIIIhh", PICT_OP_OVER, 0, 0, 0, solid, dst, fmts[A8], 0, 0) +
             o("ii", fx(100), fx(140)) + o("iiii", fx(120), fx(100), fx(100), fx(140)) +
             o("iiii", fx(180), fx(100), fx(200), fx(140)))
    c.render(11, o("BBBBIIIhh", PICT_OP_OVER, 0, 0, 0, solid, dst, fmts[A8], 0, 0) +
             o("iiiiii", fx(130), fx(150), fx(170), fx(150), fx(150), fx(190)))
    # Glyphs: two glyph sets of A8, the second switched to inside the items.
    sets = [c.new_id(), c.new_id()]
    for n, gs in enumerate(sets):
        c.render(17, o("II", gs, fmts[A8]))
        image = bytes(((x + y * 3 + n * 50) * 9) & 0xff for y in range(12) for x in range(12))
        c.render(20, o("II", gs, 1) + o("I", 7) + o("hhhhhh", 12, 12, 0, 12, 14, 0) + image)
    items = (o("BBBBhh", 3, 0, 0, 0, 130, 80) + bytes((7, 7, 7, 0)) +
             o("BBBBhh", 255, 0, 0, 0, 0, 0) + o("I", sets[1]) +
             o("BBBBhh", 2, 0, 0, 0, 0, 0) + bytes((7, 7, 0, 0)))
    c.render(23, o("BBBBIIIIhh", PICT_OP_OVER, 0, 0, 0, solid, dst, 0, sets[0], 0, 0) + items)
    # AddTraps on an A8 pixmap picture, composited as a mask.
    mpix = c.new_id()
    c.send(o("BBHIIHH", 53, 8, 4, mpix, c.root, 300, 20))
    mask = c.new_id()
    c.render(4, o("IIII", mask, mpix, fmts[A8], 0))
    c.render(32, o("Ihh", mask, 0, 0) + o("iii", fx(100), fx(200), fx(0)) + o("iii", fx(90), fx(210), fx(20)))
    c.render(8, o("BBBBIIIhhhhhhHH", PICT_OP_OVER, 0, 0, 0, src, mask, dst, 0, 0, 0, 0, 0, 170, 300, 20))
    # A linear gradient of three stops across the seam: its stops and
    # colours are the client's byte order too.
    grad = c.new_id()
    c.render(34, o("Iiiii", grad, fx(100), 0, fx(200), 0) + o("I", 3) + o("iii", 0, fx(0.5), fx(1)) +
             o("HHHH", 0xffff, 0, 0, 0xffff) + o("HHHH", 0, 0xffff, 0, 0x8000) + o("HHHH", 0, 0, 0xffff, 0xffff))
    c.render(8, o("BBBBIIIhhhhhhHH", PICT_OP_OVER, 0, 0, 0, grad, 0, dst, 100, 0, 0, 0, 100, 190, 100, 10))
    assert c.sync() is None
    return c


def region(rows, x, y, width, height):
    return [row[3 * x:3 * (x + width)] for row in rows[y:y + height]]


def picture_count(name, kinds=("PICTURE", "GLYPHSET")):
    """The resources of `kinds` (by default the RENDER objects) of every
    client of a real screen, from X-Resource."""
    d = display.Display(name)
    try:
        wanted = {d.intern_atom(kind) for kind in kinds}
        total = 0
        for client in d.res_query_clients().clients:
            for t in d.res_query_client_resources(client.resource_base).types:
                if t.resource_type in wanted:
                    total += t.count
        return total
    finally:
        d.close()


class RenderFormats(harness.WideProxyTestCase):
    def xdpyinfo(self, name, *args):
        return subprocess.run(["xdpyinfo", "-display", name, *args], capture_output=True, text=True,
                              check=True, timeout=60).stdout

    def test_xdpyinfo_shows_the_proxys_formats_and_the_servers_codes(self):
        p = self.start_proxy()
        direct = [line for line in self.xdpyinfo(self.xvfb.display, "-queryExtensions").splitlines()
                  if line.strip().startswith("RENDER")]
        through = [line for line in self.xdpyinfo(p.display, "-queryExtensions").splitlines()
                   if line.strip().startswith("RENDER")]
        self.assertEqual(through, direct)
        text = self.xdpyinfo(p.display, "-ext", "RENDER")
        self.assertIn("RENDER version 0.11", text)
        part = text[text.index("RENDER version"):]
        ids = {int(line.split()[-1], 16) for line in part.splitlines() if line.strip().startswith("format id:")}
        server = self.xdpyinfo(self.xvfb.display, "-ext", "RENDER")
        server = server[server.index("RENDER version"):]
        server_ids = {int(line.split()[-1], 16) for line in server.splitlines()
                      if line.strip().startswith("format id:")}
        # Each kind once (the server lists each screen's), none of the server's ids.
        self.assertEqual(len(ids), len(server_ids) // 2)
        self.assertFalse(ids & server_ids)
        self.assertEqual(part.count("    Screen "), 1)
        visuals = int(text.split("number of visuals:")[1].split()[0])
        self.assertEqual(part.count("visual id:"), visuals)

    def test_format_limits_leave_formats_out(self):
        def kinds(env):
            p = self.start_proxy(env=env)
            part = self.xdpyinfo(p.display, "-ext", "RENDER")
            part = part[part.index("RENDER version"):part.index("Screen formats")]
            p.stop()
            blocks = part.split("pict format:")[1:]
            return [(int(b.split("depth:")[1].split()[0]),
                     bin(int(b.split("red:")[1].split("mask")[1].split()[0], 16)).count("1")) for b in blocks]
        every = kinds({})
        self.assertIn(32, [d for d, _ in every])
        self.assertTrue(all(d <= 24 for d, _ in kinds({"maxPictureFormatDepth": "24"})))
        self.assertTrue(all(bits <= 4 for _, bits in kinds({"maxPictureFormatBits": "4"})))
        self.assertLess(len(kinds({"maxPictureFormatBits": "4"})), len(every))

    def test_each_head_gets_its_own_servers_format(self):
        """A picture of the root's format on a window across the seam exists on
        both heads (screen 1's format has another id): the server takes both."""
        p = self.start_proxy()
        before = picture_count(self.xvfb.display)
        c = RawClient(p.number)
        _, visual_format = c.formats()
        o = c.pack
        win = c.new_id()
        c.send(o("BBHIIhhHHHHII", 1, 24, 8, win, c.root, SEAM - 50, 10, 100, 100, 0, 1, 0, 0))
        pic = c.new_id()
        c.render(4, o("IIII", pic, win, visual_format[c.root_visual], 0))
        self.assertIsNone(c.sync())
        self.assertEqual(picture_count(self.xvfb.display), before + 2)
        c.close()


class ClientPairs(harness.WideProxyTestCase):
    """The same client through the proxy and on the wide screen at once."""

    def run_pair(self, p, args, x, y, width, height, settle=3.0, env=None):
        runs = []
        for name in (p.display, self.wide.display):
            runs.append(subprocess.Popen(args, env={**os.environ, "DISPLAY": name, **(env or {})},
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))
        time.sleep(settle)
        try:
            for r in runs:
                self.assertIsNone(r.poll(), r.stderr.read().decode(errors="replace") if r.poll() is not None else "")
            got = region(harness.xwd_stitched(self.xvfb.display, (0, 1)), x, y, width, height)
            want = region(harness.xwd_rows(f"{self.wide.display}.0")[2], x, y, width, height)
            return got, want
        finally:
            for r in runs:
                r.terminate()
                r.wait(10)
                r.stderr.close()

    def assertSamePixels(self, got, want, what):
        differing = sum(1 for a, b in zip(got, want) if a != b)
        self.assertEqual(differing, 0, f"{what}: {differing} rows differ")


class RenderClients(ClientPairs):
    """Real RENDER clients placed across the seam, against the same clients
    on the wide screen."""

    def test_xlogo_render_across_the_seam(self):
        p = self.start_proxy()
        got, want = self.run_pair(p, ["xlogo", "-render", "-geometry", "300x300+874+100"], 874, 100, 300, 300)
        self.assertSamePixels(got, want, "xlogo -render")

    def test_xclock_render_with_a_face_across_the_seam(self):
        p = self.start_proxy()
        for attempt in range(2):  # the minute may turn between the two runs
            got, want = self.run_pair(p, ["xclock", "-render", "-geometry", "240x240+904+200",
                                          "-face", "DejaVu Sans-10"], 904, 200, 240, 240)
            if got == want:
                break
        self.assertSamePixels(got, want, "xclock -render")

    def test_xterm_xft_text_typed_across_the_seam(self):
        p = self.start_proxy()
        runs = []
        for name in (p.display, self.wide.display):
            runs.append(subprocess.Popen(
                ["xterm", "-fa", "DejaVu Sans Mono", "-fs", "14", "-geometry", "60x6+760+300", "-e",
                 "sh", "-c", "stty -echo; cat"], env={**os.environ, "DISPLAY": name},
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        try:
            time.sleep(3)
            text = "RENDER text typed across the seam of two heads"
            # Typed on the real keyboard with the real pointer in the xterm:
            # the proxy's head window passes the keys on.
            for server in (self.xvfb.display, self.wide.display):
                harness.push(server, 0, 1000, 360)
                time.sleep(0.3)
                harness.xdotool(server, "type", "--delay", "5", text)
                harness.xdotool(server, "key", "Return")
            time.sleep(1.5)
            got = region(harness.xwd_stitched(self.xvfb.display, (0, 1)), 760, 300, 560, 140)
            want = region(harness.xwd_rows(f"{self.wide.display}.0")[2], 760, 300, 560, 140)
            # Something was drawn on both sides of the seam.
            self.assertNotEqual(len({row[:3 * 260] for row in got}), 1)
            self.assertNotEqual(len({row[3 * 270:] for row in got}), 1)
            self.assertSamePixels(got, want, "xterm -fa")
        finally:
            for r in runs:
                r.terminate()
                r.wait(10)

    def test_render_requests_of_both_byte_orders_draw_what_the_server_draws(self):
        p = self.start_proxy()
        for big, other in ((False, False), (True, False), (False, True)):
            with self.subTest(big_endian=big, other_visual=other):
                clients = [render_scene(p.number, big, other), render_scene(self.wide.number, big, other)]
                got = region(harness.xwd_stitched(self.xvfb.display, (0, 1)), SEAM - 150, 100, 300, 200)
                want = region(harness.xwd_rows(f"{self.wide.display}.0")[2], SEAM - 150, 100, 300, 200)
                for c in clients:
                    c.close()
                self.assertNotEqual(len(set(got)), 1)
                self.assertSamePixels(got, want, "raw RENDER scene")


class RenderGtk(ClientPairs):
    """A GTK program (cairo on RENDER) against the wide screen without the
    extensions the proxy does not offer: with them GTK lays its window out
    at another size and draws another way there. Both offer GLX."""

    @classmethod
    def setUpClass(cls):
        harness.ProxyTestCase.setUpClass.__func__(cls)
        lacking = ("RANDR", "XFIXES", "Composite", "DAMAGE", "XInputExtension")
        cls.wide = harness.Xvfb(screens=1, size=cls.wide_size,
                                extra=[w for name in lacking for w in ("-extension", name)])

    @unittest.skipUnless(shutil.which("gtk3-widget-factory"), "gtk-3-examples not installed")
    def test_gtk_program_across_the_seam(self):
        """GTK's widget factory (cairo on RENDER), animations and the
        blinking text cursor off, the pointers away from it on both servers."""
        # GLX on both sides: GTK then chooses a visual other than the root's
        # by its GLX attributes.
        p = self.start_proxy()
        config = tempfile.mkdtemp(prefix="zelvo-gtk-")
        os.makedirs(os.path.join(config, "gtk-3.0"))
        with open(os.path.join(config, "gtk-3.0", "settings.ini"), "w") as f:
            f.write("[Settings]\ngtk-enable-animations=false\ngtk-cursor-blink=false\n")
        harness.push(self.xvfb.display, 1, 1000, 760)
        harness.push(self.wide.display, 0, 2024, 760)
        try:
            got, want = self.run_pair(p, ["gtk3-widget-factory"], 10, 10, 1340, 720, settle=8,
                                      env={"GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1",
                                           "XDG_CONFIG_HOME": config, "GTK_THEME": "Adwaita"})
        finally:
            shutil.rmtree(config, ignore_errors=True)
        # It draws on both heads, as on the wide screen, but for the
        # activity bar, which pulses whatever the settings say.
        self.assertNotEqual(len({row[:3 * (SEAM - 10)] for row in got}), 1)
        self.assertNotEqual(len({row[3 * (SEAM - 10):] for row in got}), 1)
        for rows in (got, want):
            for y in range(80, 95):
                rows[y] = rows[y][:3 * 530] + bytes(3 * 130) + rows[y][3 * 660:]
        self.assertSamePixels(got, want, "gtk3-widget-factory")


class RenderResources(harness.ProxyTestCase):
    """What each head's server holds of a client's RENDER objects."""

    def test_pictures_and_glyph_sets_leave_nothing_on_the_server(self):
        p = self.start_proxy()
        keeper = RawClient(p.number)  # keeps the proxy from resetting
        base = picture_count(self.xvfb.display)
        c = RawClient(p.number)
        fmts, visual_format = c.formats()
        o = c.pack

        def window():
            w = c.new_id()
            c.send(o("BBHIIhhHHHHII", 1, 24, 8, w, c.root, SEAM - 50, 10, 100, 100, 0, 1, 0, 0))
            return w

        def picture(drawable, fmt):
            pic = c.new_id()
            c.render(4, o("IIII", pic, drawable, fmt, 0))
            return pic

        def count():
            self.assertIsNone(c.sync())
            return picture_count(self.xvfb.display) - base

        w = window()
        pic = picture(w, visual_format[c.root_visual])
        self.assertEqual(count(), 2)                     # on both heads
        c.render(7, o("I", pic))
        self.assertEqual(count(), 0)                     # FreePicture
        pic = picture(w, visual_format[c.root_visual])
        c.send(o("BBHI", 4, 0, 2, w))                    # DestroyWindow
        self.assertEqual(count(), 0)
        c.render(7, o("I", pic))                         # the id is gone with its window
        err = c.sync()
        self.assertEqual((err[1] - c.first_error, c.unpack("I", err[4:8])[0]), (1, pic))
        solid = c.new_id()
        c.render(33, o("I", solid) + o("HHHH", 1, 2, 3, 4))
        gs = c.new_id()
        c.render(17, o("II", gs, fmts[A8]))
        ref = c.new_id()
        c.render(18, o("II", ref, gs))
        self.assertEqual(count(), 6)                     # each on both heads
        c.render(19, o("I", gs))
        self.assertEqual(count(), 4)
        c.render(20, o("II", ref, 0))                    # the reference still names the set
        self.assertEqual(count(), 4)
        pixmap = c.new_id()
        c.send(o("BBHIIHH", 53, 8, 4, pixmap, c.root, 10, 10))
        picture(pixmap, fmts[A8])
        w2 = window()
        picture(w2, visual_format[c.root_visual])
        self.assertEqual(count(), 8)
        c.close()                                         # the client goes
        self.assertTrue(harness.wait_until(lambda: picture_count(self.xvfb.display) == base))
        keeper.close()


def argb_cursor_image(width, height):
    return [0xff000000 | (x * 255 // width) << 16 | (y * 255 // height) << 8 | 0x40
            for y in range(height) for x in range(width)]


class RenderCursors(harness.ProxyTestCase):
    def cursor_on_head(self, head, x, y):
        harness.push(self.xvfb.display, head, x, y)
        d = display.Display(f"{self.xvfb.display}.{head}")
        try:
            d.xfixes_query_version()
            r = d.xfixes_get_cursor_image(d.screen().root)
            return r.width, r.height, r.xhot, r.yhot, tuple(v & 0xffffffff for v in r.cursor_image)
        finally:
            d.close()

    def make_cursor(self, c, fmts, width, height, hot, pixels):
        o = c.pack
        pix = c.new_id()
        c.send(o("BBHIIHH", 53, 32, 4, pix, c.root, width, height))
        gc = c.new_id()
        c.send(o("BBHIII", 55, 0, 4, gc, pix, 0))
        data = b"".join(o("I", v) for v in pixels)
        c.send(o("BBHIIHHhhBBH", 72, 2, 6 + len(data) // 4, pix, gc, width, height, 0, 0, 0, 32, 0) + data)
        pic = c.new_id()
        c.render(4, o("IIII", pic, pix, fmts[ARGB32], 0))
        c.send(o("BBHI", 54, 0, 2, pix))   # the cursor is made after its pixmap went, as Xcursor does
        cursor = c.new_id()
        c.render(27, o("IIHH", cursor, pic, *hot))
        c.render(7, o("I", pic))
        return cursor

    def test_render_and_animated_cursors_show_on_every_head(self):
        p = self.start_proxy()
        c = RawClient(p.number)
        fmts, _ = c.formats()
        o = c.pack
        image = argb_cursor_image(24, 20)
        cursor = self.make_cursor(c, fmts, 24, 20, (3, 7), image)
        win = c.new_id()
        c.send(o("BBHIIhhHHHHII", 1, 24, 9, win, c.root, 0, 0, 2048, 768, 0, 1, 0, X.CWCursor) +
               o("I", cursor))
        c.send(o("BBHI", 8, 0, 2, win))
        self.assertIsNone(c.sync())
        for head in (0, 1):
            with self.subTest(head=head):
                self.assertEqual(self.cursor_on_head(head, 500, 300), (24, 20, 3, 7, tuple(image)))
        # An animation of that cursor and another exists once on every head
        # (the frames' own copies go again), and the heads show what the
        # server shows of an animation (XFixes sees no frame of one).
        second = self.make_cursor(c, fmts, 16, 16, (1, 1), argb_cursor_image(16, 16)[::-1])
        self.assertIsNone(c.sync())
        cursors = picture_count(self.xvfb.display, ("CURSOR",))
        anim = c.new_id()
        c.render(31, o("I", anim) + o("II", cursor, 100000) + o("II", second, 100000))
        c.send(o("BBHIII", 2, 0, 4, win, X.CWCursor, anim))
        self.assertIsNone(c.sync())
        self.assertEqual(picture_count(self.xvfb.display, ("CURSOR",)), cursors + 2)
        shown = {self.cursor_on_head(head, 600, 200) for head in (0, 1)}
        self.assertEqual(len(shown), 1)
        self.assertEqual(shown.pop()[:2], (1, 1))
        c.close()


def error_cases(c):
    """(label, RENDER request) pairs that the server refuses."""
    o = c.pack
    unused = c.base | 0x7777
    fmts, visual_format = c.formats()
    win = c.new_id()
    c.send(o("BBHIIhhHHHHII", 1, 24, 8, win, c.root, 0, 0, 10, 10, 0, 1, 0, 0))
    pic = c.new_id()
    c.render(4, o("IIII", pic, win, visual_format[c.root_visual], 0))
    gs = c.new_id()
    c.render(17, o("II", gs, fmts[A8]))
    assert c.sync() is None
    return [
        ("free unknown picture", 7, o("I", unused)),
        ("composite unknown source", 8, o("BBBBIIIhhhhhhHH", 3, 0, 0, 0, unused, 0, pic, 0, 0, 0, 0, 0, 0, 1, 1)),
        ("picture of unknown format", 4, o("IIII", c.new_id(), win, unused, 0)),
        ("glyph set of unknown format", 17, o("II", c.new_id(), unused)),
        ("glyphs to unknown glyph set", 20, o("II", unused, 0)),
        ("free unknown glyph", 22, o("II", gs, 4242)),
        ("composite bad op", 8, o("BBBBIIIhhhhhhHH", 200, 0, 0, 0, pic, 0, pic, 0, 0, 0, 0, 0, 0, 1, 1)),
        ("fill half a rectangle", 26, o("BBBBI", 1, 0, 0, 0, pic) + o("HHHH", 0, 0, 0, 0) + o("hh", 0, 0)),
        ("composite short", 8, o("BBBBIII", 3, 0, 0, 0, pic, 0, pic)),
        ("trapezoids half", 10, o("BBBBIIIhh", 3, 0, 0, 0, pic, pic, 0, 0, 0) + o("iiii", 0, 0, 0, 0)),
        ("gradient stops short", 34, o("Iiiii", c.new_id(), 0, 0, 1, 1) + o("I", 2) + o("i", 0)),
        ("query dithers", 3, o("I", c.root)),
        ("color trapezoids", 14, b""),
        ("color triangles", 15, b""),
        ("glyphs from picture", 21, b""),
        ("cursor of unknown picture", 27, o("IIHH", c.new_id(), unused, 0, 0)),
    ]


def length_cases(c):
    """Every minor opcode with no body, and with a word too many."""
    cases = [(f"minor {minor} without body", minor, b"") for minor in range(37)]
    cases += [(f"minor {minor} a word long", minor, c.pack("I", 0) * (words + 1))
              for minor, words in ((0, 2), (1, 0), (2, 1), (7, 1), (8, 8), (17, 2), (18, 2), (19, 1),
                                   (27, 3), (28, 10), (29, 1), (33, 3))]
    return cases


def errors_of(number, big_endian):
    c = RawClient(number, big_endian)
    found = []
    for label, minor, body in error_cases(c) + length_cases(c):
        seq = c.render(minor, body)
        err = c.sync()
        entry = None
        if err is not None:
            code, value = err[1], c.unpack("I", err[4:8])[0]
            code = code - c.first_error if code >= c.first_error else code
            if c.base <= value <= c.base | c.mask:
                value -= c.base
            # BadLength and BadImplementation name no value of the request: the
            # server leaves there what an earlier error had.
            if code in (16, 17):
                value = None
            entry = (code, value, c.unpack("H", err[2:4])[0] == seq & 0xffff,
                     c.unpack("H", err[8:10])[0], err[10] == c.major)
        found.append((label, entry))
    c.close()
    return found


class RenderAnswers(harness.WideProxyTestCase):
    def test_errors_as_the_server_gives_them(self):
        p = self.start_proxy()
        for big in (False, True):
            with self.subTest(big_endian=big):
                self.assertEqual(errors_of(p.number, big), errors_of(self.wide.number, big))

    def test_replies_of_both_byte_orders_as_from_the_server(self):
        p = self.start_proxy()
        for big in (False, True):
            with self.subTest(big_endian=big):
                answers = []
                for number in (p.number, self.wide.number):
                    c = RawClient(number, big)
                    o = c.pack
                    got = [c.call(struct.pack(c.o + "BBHII", c.major, 0, 3, 0, 11)),
                           c.call(struct.pack(c.o + "BBHII", c.major, 0, 3, 0, 5)),
                           c.call(struct.pack(c.o + "BBHI", c.major, 29, 2, c.root))]
                    # The format reply with the format and visual ids taken out.
                    fmts = c.answer(c.render(1))
                    count, screens = c.unpack("II", fmts[8:16])
                    shape = bytearray(fmts[:32 + 28 * count])
                    for i in range(count):
                        shape[32 + 28 * i:36 + 28 * i] = b"\0\0\0\0"
                    kinds = sorted(bytes(shape[32 + 28 * i:60 + 28 * i]) for i in range(count))
                    got.append((bytes(shape[:32]), kinds, fmts[32 + 28 * count:32 + 28 * count + 4]))
                    got.append(len(fmts))
                    answers.append(got)
                    c.close()
                proxy, wide = answers
                self.assertEqual(proxy[:3], wide[:3])
                # The same header and counts but the wide screen's format list
                # and visuals, which the proxy's one meta screen holds too.
                self.assertEqual(proxy[3][0][8:16], wide[3][0][8:16])
                self.assertEqual(proxy[3][1], wide[3][1])
                self.assertEqual(proxy[3][2], wide[3][2])


if __name__ == "__main__":
    harness.main()
