"""The proxy's own vertex-array commands on heads that render GL in the
proxy (`vitrum on`), from a raw client in both byte orders, in a window
across the seam: a triangle from inline arrays, from an array in a buffer
object, by indices in an element buffer, by inline indices and by
ArrayElement between glBegin and glEnd lands on both heads; a draw that
would read an array with no memory behind it, or past its buffer's store,
is skipped and named, and the proxy goes on."""

import struct
import unittest

import harness
from test_glxvendor import LOGGED, Vendor

FINISH = 108
BEGIN, END, COLOR3F, DRAW_BUFFER, CLEAR, CLEAR_COLOR = 4, 23, 8, 126, 127, 130
BIND_BUFFER, ARRAY_POINTER, ENABLE_ARRAY, DISABLE_ARRAY = 290, 291, 292, 293
ARRAY_ELEMENT, DRAW_ELEMENTS, BUFFER_DATA, DRAW_INLINE, DRAW_RANGE_INLINE = 294, 295, 298, 300, 301
COLOR_BUFFER_BIT, TRIANGLES, FLOAT, UNSIGNED_SHORT, FRONT = 0x4000, 0x0004, 0x1406, 0x1403, 0x0404
ARRAY_BUFFER, ELEMENT_ARRAY_BUFFER, STATIC_DRAW = 0x8892, 0x8893, 0x88E4
VERTEX_ARRAY, NORMAL_ARRAY, ELEMENT_ARRAY = 0x8074, 0x8075, 0x8768

# A triangle covering the whole viewport.
COVER = (-1.0, -1.0, 3.0, -1.0, -1.0, 3.0)
# 64 x 64 at x 992: 32 columns on each head.
PLACE = (1024 - 32, 100, 64, 64)


class OwnArrayCommands(harness.WideProxyTestCase):

    def colours(self):
        """The window's colour (red, green, blue) on each head, inside it."""
        out = []
        for head, x in ((0, 1024 - 16), (1, 16)):
            _, _, rows = harness.xwd_rows(f"{self.xvfb.display}.{head}")
            b, g, r = rows[132][3 * x:3 * x + 3]
            out.append((r, g, b))
        return out

    def drawn(self, g, p, commands):
        g.render(commands)
        self.assertIsNotNone(g.c.request(g.major, FINISH, g.c.pack("I", g.tag)), p.log())
        return self.colours()

    def test_own_array_draws_land_on_both_heads_and_unproven_ones_are_skipped(self):
        p = self.start_renderer_proxy(*LOGGED)
        for big_endian in (False, True):
            with self.subTest(big_endian=big_endian):
                g = Vendor(int(p.display[1:]), big_endian, PLACE)
                c = g.c
                w = g.words
                colour = lambda r, gr, b: (COLOR3F, c.pack("3f", r, gr, b))
                red, green, blue = (255, 0, 0), (0, 255, 0), (0, 0, 255)
                # Inline arrays, the vertex array switched on by kind; drawn
                # where X shows it without a swap.
                self.assertEqual(self.drawn(g, p, [
                    (DRAW_BUFFER, w(FRONT)), (CLEAR_COLOR, c.pack("4f", 0, 0, 0, 1)), (CLEAR, w(COLOR_BUFFER_BIT)),
                    colour(1, 0, 0), (ENABLE_ARRAY, w(VERTEX_ARRAY, 0)),
                    (DRAW_INLINE, w(TRIANGLES, 0, 3, 1) + w(FLOAT, 2, VERTEX_ARRAY, 0, 0) +
                     c.pack("6f", *COVER))]), [red, red])
                # The vertices in a buffer object, pointed at an offset. A
                # buffer's data are bytes to GL, stored as sent: in GL's
                # byte order whatever the client's.
                data = struct.pack("<6f", *COVER)
                self.assertEqual(self.drawn(g, p, [
                    (BIND_BUFFER, w(ARRAY_BUFFER, 5)),
                    (BUFFER_DATA, c.pack("Q", len(data)) + w(ARRAY_BUFFER, STATIC_DRAW) +
                     bytes(4) + data),
                    (ARRAY_POINTER, c.pack("QIIiIiBB", 0, VERTEX_ARRAY, 0, 2, FLOAT, 0, 0, 0)),
                    (BIND_BUFFER, w(ARRAY_BUFFER, 0)),
                    colour(0, 1, 0), (DRAW_INLINE, w(TRIANGLES, 0, 3, 0))]), [green, green])
                # Indices in an element buffer.
                indices = struct.pack("<3H", 0, 1, 2)
                self.assertEqual(self.drawn(g, p, [
                    (BIND_BUFFER, w(ELEMENT_ARRAY_BUFFER, 6)),
                    (BUFFER_DATA, c.pack("Q", len(indices)) + w(ELEMENT_ARRAY_BUFFER, STATIC_DRAW) +
                     bytes(4) + indices),
                    colour(0, 0, 1),
                    (DRAW_ELEMENTS, c.pack("Q", 0) + w(TRIANGLES, 3, UNSIGNED_SHORT))]), [blue, blue])
                # An array with nothing behind it, vertices past the store,
                # indices past theirs: skipped, the window stays blue.
                self.assertEqual(self.drawn(g, p, [
                    colour(1, 1, 0), (ENABLE_ARRAY, w(NORMAL_ARRAY, 0)),
                    (DRAW_INLINE, w(TRIANGLES, 0, 3, 0)),
                    (DISABLE_ARRAY, w(NORMAL_ARRAY, 0)),
                    (DRAW_INLINE, w(TRIANGLES, 0, 1000000, 0)),
                    (DRAW_ELEMENTS, c.pack("Q", 4) + w(TRIANGLES, 3, UNSIGNED_SHORT)),
                    (ARRAY_POINTER, c.pack("QIIiIiBB", 0x41414140, VERTEX_ARRAY, 0, 2, FLOAT, 0,
                                           0, 0))]), [blue, blue])
                self.assertIsNone(p.process.poll(), p.log())
                # The arrays as they were: the buffer's vertices by inline
                # indices, then by ArrayElement inside glBegin/glEnd.
                self.assertEqual(self.drawn(g, p, [
                    colour(1, 0, 1),
                    (DRAW_RANGE_INLINE, c.pack("Q", 0) + w(TRIANGLES, 0, 2, 3, UNSIGNED_SHORT, 1) +
                     w(UNSIGNED_SHORT, 1, ELEMENT_ARRAY, 0, 0) + c.pack("3H", 2, 1, 0))]),
                    [(255, 0, 255)] * 2)
                self.assertEqual(self.drawn(g, p, [
                    colour(0, 1, 1), (BEGIN, w(TRIANGLES)),
                    (ARRAY_ELEMENT, w(0)), (ARRAY_ELEMENT, w(1)), (ARRAY_ELEMENT, w(2)),
                    (END, b"")]), [(0, 255, 255)] * 2)
                g.c.sync()
                self.assertEqual(g.c.errors, [])
                g.c.close()
        log = p.log()
        self.assertIn("reads vertex arrays no payload or bound buffer is proven to hold", log)
        self.assertIsNone(p.process.poll(), log)


if __name__ == "__main__":
    unittest.main()
