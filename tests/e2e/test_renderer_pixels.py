"""Pixels on heads that render GL in the proxy (`vitrum on`): a texture
uploaded from a client's unpack layout (RenderLarge) and drawn across the
seam, an image and a bitmap drawn from the client's unpack layout, and
triangles drawn from client arrays give the pixels the same
program gives on one wide screen directly;
glReadPixels of a cleared buffer with the client's pack row length and
alignment reads the clear colour; a raw client's PixelStore requests and
pixel queries are answered in the protocol's layout with only the bytes
GL wrote, and the client's pack values stay its context's."""

import os
import subprocess
import unittest

import harness
from test_glxrender import GLContext, RENDER

CLIENT = os.path.join(harness.BUILD, "tests", "glx_renderer_client")

PIXEL_STOREI, READ_PIXELS, GET_INTEGERV, GET_POLYGON_STIPPLE, GET_TEX_IMAGE = 110, 111, 117, 128, 135
GET_COMPRESSED_TEX_IMAGE = 160
POLYGON_STIPPLE, TEX_IMAGE_2D, COMPRESSED_TEX_IMAGE_2D = 102, 110, 215
GL_FLOAT, GL_COMPRESSED_RGB_S3TC_DXT1 = 0x1406, 0x83F0
GL_TEXTURE_2D, GL_RGBA8, GL_RGBA, GL_RGB, GL_UNSIGNED_BYTE = 0x0DE1, 0x8058, 0x1908, 0x1907, 0x1401
GL_PACK_ROW_LENGTH, GL_PACK_ALIGNMENT = 0x0D02, 0x0D05


def run_client(display, *place, indirect=False):
    env = {"DISPLAY": display, **({"LIBGL_ALWAYS_INDIRECT": "1"} if indirect else {})}
    return subprocess.run([CLIENT, *map(str, place)], capture_output=True, text=True,
                          timeout=60, env=env)


def pixel_header(c, alignment=4):
    """A render command's pixel-store header: no swap, no skips."""
    return c.pack("BBxxIIII", 0, 0, 0, 0, 0, alignment)


class RendererPixels(harness.WideProxyTestCase):

    def compare(self, p, *place):
        through = run_client(p.display, *place, indirect=True)
        self.assertEqual(through.returncode, 0, through.stderr + p.log())
        direct = run_client(self.wide.display, *place)
        self.assertEqual(direct.returncode, 0, direct.stderr)
        self.assertEqual(through.stdout, direct.stdout, p.log())
        return through.stdout

    def test_a_texture_upload_draws_its_pattern_on_both_heads(self):
        p = self.start_renderer_proxy()
        # 128 columns of the window on each head.
        out = self.compare(p, 1024 - 128, 100, 256, 256, "pattern")
        self.assertIn(", 0 pixels not the pattern", out)
        self.assertIn("error 0", out)
        self.assertNotIn("skipped", p.log())
        self.assertIsNone(p.process.poll())

    def test_client_arrays_draw_across_the_seam_as_on_one_wide_screen(self):
        p = self.start_renderer_proxy()
        out = self.compare(p, 924, 100, 200, 150, "arrays")
        self.assertNotIn(" 0 pixels drawn", out)
        self.assertIn("error 0", out)
        self.assertNotIn("skipped", p.log())

    def test_draw_pixels_and_a_bitmap_across_the_seam_as_on_one_wide_screen(self):
        p = self.start_renderer_proxy()
        # The image and the bitmap both lie across the seam at x 1024.
        out = self.compare(p, 1024 - 30, 100, 100, 80, "drawpixels")
        self.assertNotIn(" 0 pixels drawn", out)
        self.assertIn("error 0", out)
        self.assertNotIn("skipped", p.log())

    def test_read_pixels_with_a_client_pack_layout_reads_the_clear_colour(self):
        p = self.start_renderer_proxy()
        out = self.compare(p, 974, 100, 100, 80, "readback")
        self.assertIn("clear colour 20 of 20", out)
        self.assertIn("floats 0.200 0.400 0.600 1.000, last 1.000", out)
        self.assertIn("error 0", out)
        self.assertIsNone(p.process.poll())

    def test_raw_pixel_requests_answer_in_the_protocol_layout(self):
        p = self.start_renderer_proxy()
        for big_endian in (False, True):
            with self.subTest(big_endian=big_endian):
                g = GLContext(int(p.display[1:]), big_endian)
                c = g.c
                # The client's own pack layout, which a reply must not follow.
                for name, value in ((GL_PACK_ROW_LENGTH, 8), (GL_PACK_ALIGNMENT, 8)):
                    c.send(g.major, PIXEL_STOREI, c.pack("IIi", g.tag, name, value))
                clear = (0.2, 0.4, 0.6, 1.0)
                g.render(clear)
                # 3 x 2 RGB: rows of 9 bytes padded to 4; the padding GL
                # does not write is zero.
                r = c.request(g.major, READ_PIXELS,
                              c.pack("IiiiiIIBBxx", g.tag, 1, 2, 3, 2, GL_RGB, GL_UNSIGNED_BYTE,
                                     0, 0))
                self.assertIsNotNone(r, c.errors)
                self.assertEqual(c.unpack("I", r[4:8])[0], 6)
                self.assertEqual(r[32:], (bytes([51, 102, 153]) * 3 + bytes(3)) * 2)
                # 2 x 2 RGBA floats, in the client's byte order when it asks
                # for swapped bytes.
                r = c.request(g.major, READ_PIXELS,
                              c.pack("IiiiiIIBBxx", g.tag, 0, 0, 2, 2, GL_RGBA, GL_FLOAT,
                                     int(big_endian), 0))
                self.assertIsNotNone(r, c.errors)
                self.assertEqual(c.unpack("I", r[4:8])[0], 16)
                self.assertEqual([round(v, 3) for v in c.unpack("16f", r[32:])], [*clear] * 4)
                r = c.request(g.major, GET_INTEGERV, c.pack("II", g.tag, GL_PACK_ROW_LENGTH))
                self.assertEqual(c.unpack("II", r[12:20]), (1, 8))
                # A stipple by a render command's header, read back whole.
                stipple = bytes((i * 37) & 0xff for i in range(128))
                command = c.pack("HH", 4 + 20 + 128, POLYGON_STIPPLE) + pixel_header(c) + stipple
                c.send(g.major, RENDER, c.pack("I", g.tag) + command)
                r = c.request(g.major, GET_POLYGON_STIPPLE, c.pack("IBxxx", g.tag, 0))
                self.assertIsNotNone(r, c.errors)
                self.assertEqual(r[32:], stipple)
                # A 64 x 64 texture in two RenderLarge pieces, read back.
                image = bytes((i * 7 + i // 256) & 0xff for i in range(64 * 64 * 4))
                payload = (pixel_header(c) +
                           c.pack("IiiiiiII", GL_TEXTURE_2D, 0, GL_RGBA8, 64, 64, 0, GL_RGBA,
                                  GL_UNSIGNED_BYTE) + image)
                large = c.pack("II", 8 + len(payload), TEX_IMAGE_2D) + payload
                half = len(large) // 2 & ~3
                g.render_large(large[:half], 1, 2)
                g.render_large(large[half:], 2, 2)
                r = c.request(g.major, GET_TEX_IMAGE,
                              c.pack("IIiIIBxxx", g.tag, GL_TEXTURE_2D, 0, GL_RGBA,
                                     GL_UNSIGNED_BYTE, 0))
                self.assertIsNotNone(r, c.errors)
                self.assertEqual(c.unpack("iii", r[16:28]), (64, 64, 1))
                self.assertEqual(r[32:], image)
                # A compressed texture of 2 x 2 blocks, read back as sent.
                blocks = bytes(range(32))
                command = (c.pack("HH", 4 + 28 + len(blocks), COMPRESSED_TEX_IMAGE_2D) +
                           c.pack("IiIiiiI", GL_TEXTURE_2D, 0, GL_COMPRESSED_RGB_S3TC_DXT1, 8, 8,
                                  0, len(blocks)) + blocks)
                c.send(g.major, RENDER, c.pack("I", g.tag) + command)
                r = c.request(g.major, GET_COMPRESSED_TEX_IMAGE,
                              c.pack("IIi", g.tag, GL_TEXTURE_2D, 0))
                self.assertIsNotNone(r, c.errors)
                self.assertEqual(c.unpack("i", r[16:20])[0], len(blocks))
                self.assertEqual(r[32:], blocks)
                c.sync()
                self.assertEqual(c.errors, [])
                c.close()
        self.assertNotIn("skipped", p.log())
        self.assertIsNone(p.process.poll())


if __name__ == "__main__":
    harness.main()
