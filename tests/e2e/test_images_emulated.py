"""PutImage and GetImage on a PseudoColor visual that the proxy emulates on
TrueColor heads: what a client puts shows the colours it stored on each
head (xwd of each real screen), and what it reads back are its own 8-bit
pixels, across the seam, on one head, on a pixmap, in both byte orders."""

import struct

from Xlib import X, display, error
from Xlib.protocol import request

import harness
from test_colours import shown

SEAM = 1024


def colour_of(pixel):
    """The colour the tests store in cell `pixel`: red names the cell."""
    return (pixel, (pixel * 3 + 50) & 0xff, 0xff - pixel)


def row_bytes(width, bits, pad):
    return (width * bits + pad - 1) // pad * pad // 8


def zpixmap8(pixels, width, pad):
    """An 8-bit ZPixmap of rows of pixel values, pads zero."""
    stride = row_bytes(width, 8, pad)
    return b"".join(bytes(row) + bytes(stride - width) for row in pixels)


def xy_planes(pixels, width, mask, depth, info):
    """The planes of `mask` within `depth`, highest first, of rows of pixel
    values, in the bitmap layout the connection's set-up announces."""
    pad = info.bitmap_format_scanline_pad
    unit = info.bitmap_format_scanline_unit
    lsb_bits = info.bitmap_format_bit_order == X.LSBFirst
    lsb_bytes = info.image_byte_order == X.LSBFirst
    stride = row_bytes(width, 1, pad)
    out = bytearray()
    for plane in range(depth - 1, -1, -1):
        if not mask >> plane & 1:
            continue
        for row in pixels:
            line = bytearray(stride)
            for x, value in enumerate(row):
                if value >> plane & 1:
                    line[x // 8] |= 1 << (x % 8) if lsb_bits else 0x80 >> (x % 8)
            if lsb_bits != lsb_bytes:  # bits run within the scanline unit
                step = unit // 8
                line = bytearray(b for i in range(0, stride, step) for b in reversed(line[i:i + step]))
            out += line
    return bytes(out)


def pattern(width, height, seed):
    return [[(x * 37 + y * 101 + seed * 13 + (x * y) % 7) & 0xff for x in range(width)]
            for y in range(height)]


class RawClient:
    """A client of either byte order that draws on a window another client
    made: a GC of its own, PutImage and GetImage."""

    def __init__(self, number, order):
        self.o = "<" if order == b"l" else ">"
        self.sock, body = harness.raw_x11_connect(number, order == b"B")
        self.base = struct.unpack(self.o + "I", body[4:8])[0]
        self.sequence = 0

    def read(self, n):
        return harness.recv_exactly(self.sock, n)

    def send(self, data):
        self.sock.sendall(data)
        self.sequence += 1

    def put_get(self, window, x, y, width, height, depth, data):
        """The GetImage reply (depth, visual, data) after a PutImage of a
        ZPixmap to the window; an X error raises."""
        o = self.o
        gc = self.base | 1
        self.send(struct.pack(o + "BBHIII", 55, 0, 4, gc, window, 0))
        self.send(struct.pack(o + "BBHIIHHhhBBH", 72, X.ZPixmap, 6 + len(data) // 4, window, gc,
                              width, height, x, y, 0, depth, 0) + data)
        self.send(struct.pack(o + "BBHIhhHHI", 73, X.ZPixmap, 5, window, x, y, width, height,
                              0xffffffff))
        while True:
            unit = self.read(32)
            if unit[0] == 0:
                raise RuntimeError(f"X error {unit[1]} for request {unit[10]}")
            if unit[0] == 1:
                sequence, length, visual = struct.unpack(o + "HII", unit[2:12])
                assert sequence == self.sequence, (sequence, self.sequence)
                return unit[1], visual, self.read(4 * length)

    def close(self):
        self.sock.close()


def start_emulated_pseudocolor(test):
    """A proxy whose heads emulate an 8-bit PseudoColor visual (test.proxy),
    a client of it (test.d), the visual (test.visual) and a colormap of it
    whose cells are all private, each with its own colour (test.cm)."""
    args = []
    for i in range(2):
        args += ["screen", f"{test.xvfb.display}.{i}", "emulateVisual", "PseudoColor8"]
    test.proxy = harness.Proxy(args)
    test.proxies.append(test.proxy)
    test.d = display.Display(test.proxy.display)
    s = test.d.screen()
    test.visual = next(v.visual_id for dp in s.allowed_depths if dp.depth == 8
                       for v in dp.visuals if v.visual_class == X.PseudoColor)
    test.cm = s.root.create_colormap(test.visual, X.AllocNone)
    cells = test.cm.alloc_color_cells(False, 256, 0).pixels
    test.assertEqual(sorted(cells), list(range(256)))
    test.cm.store_colors([(p, r << 8, g << 8, b << 8, 7) for p in cells for r, g, b in [colour_of(p)]])


class EmulatedPseudoColorImages(harness.ProxyTestCase):

    def setUp(self):
        super().setUp()
        start_emulated_pseudocolor(self)
        s = self.d.screen()
        # x from SEAM - 100 to SEAM + 100, y from 100 to 250.
        self.window = s.root.create_window(SEAM - 100, 100, 200, 150, 0, 8, X.InputOutput,
                                           self.visual, background_pixel=7, colormap=self.cm)
        self.window.map()
        self.gc = self.window.create_gc(foreground=1, background=2)
        self.d.sync()
        self.zpad = next(f.scanline_pad for f in self.d.display.info.pixmap_formats if f.depth == 8)

    def tearDown(self):
        self.d.close()
        super().tearDown()

    def assert_shown(self, x, y, pixels, label):
        """The heads show the stored colour of each pixel of rows `pixels`
        put at (x, y) of the window."""
        points = [(SEAM - 100 + x + c, 100 + y + r) for r in range(len(pixels))
                  for c in range(len(pixels[0]))]
        wanted = [colour_of(v) for row in pixels for v in row]
        got = shown(self.xvfb, SEAM, points)
        wrong = [(pt, g, w) for pt, g, w in zip(points, got, wanted) if g != w]
        self.assertEqual(wrong[:5], [], f"{label}: {len(wrong)} of {len(points)} points differ")

    def get(self, drawable, x, y, width, height, fmt=X.ZPixmap, mask=0xffffffff):
        reply = drawable.get_image(x, y, width, height, fmt, mask)
        return reply.depth, reply.visual, reply.data

    def test_zpixmap_shows_its_colours_and_reads_back_unchanged(self):
        width, height = 37, 9  # odd, across the seam
        pixels = pattern(width, height, 1)
        data = zpixmap8(pixels, width, self.zpad)
        self.window.put_image(self.gc, 82, 20, width, height, X.ZPixmap, 8, 0, data)
        self.d.sync()
        self.assert_shown(82, 20, pixels, "ZPixmap")
        cases = [  # (label, x, width): across the seam, wholly on each head
            ("across", 82, width), ("first head", 82, 18), ("second head", 100, 19)]
        for label, x, w in cases:
            with self.subTest(label):
                expected = zpixmap8([row[x - 82:x - 82 + w] for row in pixels], w, self.zpad)
                self.assertEqual(self.get(self.window, x, 20, w, height),
                                 (8, self.visual, expected))

    def test_xypixmap_shows_its_colours_and_reads_back_by_planes(self):
        info = self.d.display.info
        width, height = 29, 7
        pixels = pattern(width, height, 2)
        self.window.put_image(self.gc, 85, 40, width, height, X.XYPixmap, 8, 0,
                              xy_planes(pixels, width, 0xff, 8, info))
        self.d.sync()
        self.assert_shown(85, 40, pixels, "XYPixmap")
        self.assertEqual(self.get(self.window, 85, 40, width, height)[2],
                         zpixmap8(pixels, width, self.zpad))
        for mask in (0xff, 0x5a, 0x80, 0x100):  # 0x100: no plane of the depth
            for label, x, w in (("across", 85, width), ("second head", 100, 14)):
                with self.subTest(mask=hex(mask), where=label):
                    part = [row[x - 85:x - 85 + w] for row in pixels]
                    self.assertEqual(self.get(self.window, x, 40, w, height, X.XYPixmap, mask),
                                     (8, self.visual, xy_planes(part, w, mask, 8, info)))
        # A plane mask in a ZPixmap clears the other planes.
        self.assertEqual(self.get(self.window, 85, 40, width, height, X.ZPixmap, 0x0f)[2],
                         zpixmap8([[v & 0x0f for v in row] for row in pixels], width, self.zpad))
        # With a left pad: the pad's columns are not drawn.
        padded = pattern(width + 5, height, 6)
        self.window.put_image(self.gc, 85, 50, width, height, X.XYPixmap, 8, 5,
                              xy_planes(padded, width + 5, 0xff, 8, info))
        self.d.sync()
        self.assert_shown(85, 50, [row[5:] for row in padded], "XYPixmap with a left pad")

    def test_bitmap_draws_in_the_gcs_pixels(self):
        info = self.d.display.info
        width, height = 21, 5
        bits = [[(x + y) % 3 == 0 for x in range(width)] for y in range(height)]
        self.window.put_image(self.gc, 90, 60, width, height, X.XYBitmap, 1, 0,
                              xy_planes([[int(b) for b in row] for row in bits], width, 1, 1, info))
        self.d.sync()
        pixels = [[1 if b else 2 for b in row] for row in bits]  # the GC's foreground, background
        self.assert_shown(90, 60, pixels, "XYBitmap")
        self.assertEqual(self.get(self.window, 90, 60, width, height)[2],
                         zpixmap8(pixels, width, self.zpad))

    def test_a_pixmap_of_the_emulated_depth_reads_back_its_pixels(self):
        info = self.d.display.info
        pixmap = self.window.create_pixmap(33, 11, 8)
        gc = pixmap.create_gc(foreground=5)
        pixels = pattern(33, 11, 3)
        pixmap.put_image(gc, 0, 0, 33, 11, X.ZPixmap, 8, 0, zpixmap8(pixels, 33, self.zpad))
        part = [row[2:29] for row in pixels[1:10]]
        self.assertEqual(self.get(pixmap, 2, 1, 27, 9), (8, X.NONE, zpixmap8(part, 27, self.zpad)))
        self.assertEqual(self.get(pixmap, 2, 1, 27, 9, X.XYPixmap, 0xc3)[2],
                         xy_planes(part, 27, 0xc3, 8, info))
        # Copied onto the window, it shows its colours there.
        self.window.copy_area(gc, pixmap, 0, 0, 33, 11, 84, 100)
        self.d.sync()
        self.assert_shown(84, 100, pixels, "copied pixmap")

    def test_copies_from_the_window_across_the_seam_keep_their_pixels(self):
        # Each head holds the pixels of what it shows: the copies take the
        # other head's part from there, in the client's 8-bit pixels.
        width, height = 36, 8
        a, b = pattern(width, height, 7), pattern(width, height, 8)
        self.window.put_image(self.gc, 82, 20, width, height, X.ZPixmap, 8, 0, zpixmap8(a, width, self.zpad))
        self.window.put_image(self.gc, 85, 70, width, height, X.ZPixmap, 8, 0, zpixmap8(b, width, self.zpad))
        pixmap = self.window.create_pixmap(width, height, 8)
        pixmap.copy_area(self.gc, self.window, 82, 20, width, height, 0, 0)
        xor = self.window.create_gc(function=X.GXxor)
        self.window.copy_area(xor, self.window, 82, 20, width, height, 85, 70)
        plane = self.window.create_gc(foreground=1, background=2)
        self.window.copy_plane(plane, self.window, 82, 20, width, height, 80, 130, 0x10)
        self.d.sync()
        self.assertEqual(self.get(pixmap, 0, 0, width, height), (8, X.NONE, zpixmap8(a, width, self.zpad)))
        xored = [[u ^ v for u, v in zip(r, q)] for r, q in zip(a, b)]
        planes = [[1 if v & 0x10 else 2 for v in row] for row in a]
        for x, y, pixels, label in ((85, 70, xored, "GXxor"), (80, 130, planes, "CopyPlane")):
            with self.subTest(label):
                self.assertEqual(self.get(self.window, x, y, width, height)[2],
                                 zpixmap8(pixels, width, self.zpad))
                self.assert_shown(x, y, pixels, label)

    def test_both_byte_orders_read_back_what_they_put(self):
        self.d.sync()
        width, height = 23, 6
        for order in (b"l", b"B"):
            with self.subTest(order=order):
                pixels = pattern(width, height, 4 if order == b"l" else 5)
                data = zpixmap8(pixels, width, self.zpad)
                c = RawClient(self.proxy.number, order)
                try:
                    self.assertEqual(c.put_get(self.window.id, 88, 120, width, height, 8, data),
                                     (8, self.visual, data))
                finally:
                    c.close()
                self.assert_shown(88, 120, pixels, f"ZPixmap in byte order {order}")

    def test_empty_rectangles_answer_as_an_8_bit_server(self):
        def empty_reads(d, window, visual):
            """GetImage of 0 x 0 and 0 x n of the window (x = 100 is the
            seam on the proxy) and of an 8-bit pixmap: depth, visual (the
            window's named as such) and data."""
            pixmap = window.create_pixmap(120, 10, 8)
            out = []
            for drawable in (window, pixmap):
                for fmt, mask in ((X.ZPixmap, 0xffffffff), (X.XYPixmap, 0xff), (X.XYPixmap, 0x100)):
                    for x, w, h in ((0, 0, 0), (100, 0, 5), (5, 3, 0)):
                        depth, got, data = self.get(drawable, x, 0, w, h, fmt, mask)
                        out.append((drawable is window, fmt, mask, x, depth,
                                    "window's" if got == visual else got, data))
            pixmap.free()
            return out
        eight = harness.Xvfb(screens=1, size="640x480x8")
        try:
            d = display.Display(eight.display)
            s = d.screen()
            w = s.root.create_window(0, 0, 200, 150, 0, 8, X.InputOutput, s.root_visual)
            w.map()
            d.sync()
            direct = empty_reads(d, w, s.root_visual)
            d.close()
        finally:
            eight.stop()
        self.assertEqual({(r[4], r[6]) for r in direct}, {(8, b"")})
        self.assertEqual(empty_reads(self.d, self.window, self.visual), direct)

    def test_wrong_depths_are_refused(self):
        seen = []
        request.PutImage(display=self.d.display, onerror=lambda e, r=None: seen.append(type(e)),
                         format=X.ZPixmap, drawable=self.window, gc=self.gc, width=1, height=1,
                         dst_x=0, dst_y=0, left_pad=0, depth=24, data=b"\0\0\0\0")
        self.d.sync()
        self.assertEqual(seen, [error.BadMatch])


if __name__ == "__main__":
    harness.main()
