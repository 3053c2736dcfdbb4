"""The harness's reader of `xwd` dumps: the same picture packed in each
layout a dump may have (bits per pixel, byte order, padded lines, colour
masks, a colormap) reads as the same rows, and a real server's root reads
with the colours drawn on it, with and without a window of another visual
(which makes xwd change the bits it writes a pixel)."""

import unittest

import harness
from Xlib import X, display

# A 3x2 picture, (blue, green, red) a pixel.
PICTURE = [[(0x10, 0x20, 0x30), (0xff, 0x00, 0x80), (0x00, 0x00, 0x00)],
           [(0x01, 0x02, 0x03), (0xaa, 0xbb, 0xcc), (0xff, 0xff, 0xff)]]
RGB = (0xff0000, 0xff00, 0xff)


def dump(bpp, order, masks, pad=0, colours=()):
    """(header, colours, pixels) of PICTURE packed as xwd would, with `pad`
    bytes after each line; a colormap dump holds indices into `colours`."""
    step = bpp // 8
    lines = []
    for row in PICTURE:
        line = b""
        for index, (b, g, r) in enumerate(row):
            if any(masks):
                value = 0
                for level, mask in ((r, masks[0]), (g, masks[1]), (b, masks[2])):
                    shift, bits = harness._channel(mask)
                    value |= (level >> (8 - bits)) << shift
            else:
                value = [c[0] for c in colours if (c[3] >> 8, c[2] >> 8, c[1] >> 8) == (b, g, r)][0]
            line += value.to_bytes(step, "little" if order == 0 else "big")
        lines.append(line + bytes(pad))
    header = [0] * 25
    header[4], header[5], header[7], header[11], header[12] = 3, 2, order, bpp, len(lines[0])
    header[14:17] = masks
    return header, list(colours), b"".join(lines)


class Reader(unittest.TestCase):
    def test_every_layout_reads_as_the_same_rows(self):
        want = [b"".join(bytes(p) for p in row) for row in PICTURE]
        palette = [(i, r << 8, g << 8, b << 8) for i, (b, g, r) in enumerate(p for row in PICTURE for p in row)]
        cases = {
            "32 bits, LSB first": dump(32, 0, RGB),
            "32 bits, MSB first": dump(32, 1, RGB),
            "24 bits, LSB first, padded lines": dump(24, 0, RGB, pad=3),
            "24 bits, MSB first, padded lines": dump(24, 1, RGB, pad=3),
            "32 bits, blue in the high byte": dump(32, 0, (0xff, 0xff00, 0xff0000)),
            "8 bits through the colormap": dump(8, 0, (0, 0, 0), pad=1, colours=palette),
        }
        for name, (header, colours, pixels) in cases.items():
            with self.subTest(name):
                self.assertEqual(harness.xwd_pixel_rows(header, colours, pixels), want)
        # Channels narrower than a byte come back scaled to 8 bits.
        header, colours, pixels = dump(16, 0, (0xf800, 0x7e0, 0x1f))
        rows = harness.xwd_pixel_rows(header, colours, pixels)
        self.assertEqual([len(r) for r in rows], [9, 9])
        self.assertEqual(rows[1][6:9], b"\xff\xff\xff")
        self.assertTrue(all(abs(a - b) < 8 for got, row in zip(rows, want) for a, b in zip(got, row)))


class RealDumps(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.xvfb = harness.Xvfb(screens=1, size="320x200x24")

    @classmethod
    def tearDownClass(cls):
        cls.xvfb.stop()

    def test_the_root_reads_with_its_colours_with_and_without_a_window_of_another_visual(self):
        d = display.Display(self.xvfb.display)
        try:
            screen = d.screen()
            screen.root.change_attributes(background_pixel=0x336699)
            screen.root.clear_area()
            harness.sync(d)
            width, height, rows = harness.xwd_rows(self.xvfb.display)
            self.assertEqual((width, height), (320, 200))
            self.assertEqual(rows[150][3 * 300:3 * 301], bytes.fromhex("996633"))
            depths = {v.visual_id: depth.depth for depth in screen.allowed_depths for v in depth.visuals}
            other = [v for v, depth in depths.items() if depth == 32]
            if not other:
                self.skipTest("no visual of depth 32")
            colormap = screen.root.create_colormap(other[0], X.AllocNone)
            window = screen.root.create_window(40, 30, 60, 50, 0, 32, X.InputOutput, other[0],
                                               background_pixel=0xff804020, border_pixel=0, colormap=colormap)
            window.map()
            harness.sync(d)
            header, _, _ = harness.xwd_dump(self.xvfb.display)
            width, height, rows = harness.xwd_rows(self.xvfb.display)
            self.assertIn(header[11], (24, 32))
            self.assertEqual(rows[50][3 * 60:3 * 61], bytes.fromhex("204080"))
            self.assertEqual(rows[150][3 * 300:3 * 301], bytes.fromhex("996633"))
        finally:
            d.close()


if __name__ == "__main__":
    unittest.main()
