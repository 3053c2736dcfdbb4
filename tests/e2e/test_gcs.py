"""A GC's font through the proxy against the same requests on one Xvfb screen
as wide as both heads: text drawn through GCs whose font was closed, copied
to another GC, set by a font shift or left by a refused ChangeGC, or opened
by a client that has gone, lands on both heads as on the wide screen, and
QueryFont of such a GC answers as there."""

import harness
import test_fonts

from Xlib import X, display, error
from Xlib.protocol import request
from Xlib.xobject import fontable

# The window lies across the seam between the heads at x 1024.
LEFT, TOP, WIDTH, HEIGHT = 964, 100, 120, 90
# Another font than "fixed", the server's default.
BOLD = "-misc-fixed-bold-r-normal--15-120-100-100-c-90-iso8859-1"


def heads_pixels(xvfb):
    """The window's rectangle on the two heads, laid side by side."""
    left = test_fonts.xwd_pixels(f"{xvfb.display}.0", LEFT, TOP, 1024 - LEFT, HEIGHT)
    right = test_fonts.xwd_pixels(f"{xvfb.display}.1", 0, TOP, LEFT + WIDTH - 1024, HEIGHT)
    return [a + b for a, b in zip(left, right)]


def font_info(d, fontable_id):
    """QueryFont's answer, its properties by name: atoms are numbered by
    each server in its own order."""
    info = test_fonts.values(fontable.Fontable(d.display, fontable_id).query())
    info["properties"] = sorted(d.get_atom_name(p["name"]) for p in info["properties"])
    return info


def query_error(d, fontable_id):
    """The error of a QueryFont, as (type, major opcode), or None."""
    try:
        request.QueryFont(display=d.display, font=fontable_id)
    except error.XError as e:
        return type(e), e.major_opcode
    return None


class GCFonts(harness.WideProxyTestCase):

    def setUp(self):
        super().setUp()
        self.proxy = self.start_proxy()

    def pixels(self, name):
        return test_fonts.xwd_pixels(name, LEFT, TOP, WIDTH, HEIGHT) if name == self.wide.display \
            else heads_pixels(self.xvfb)

    def window(self, d):
        screen = d.screen()
        window = screen.root.create_window(LEFT, TOP, WIDTH, HEIGHT, 0, screen.root_depth,
                                           background_pixel=screen.white_pixel, override_redirect=True)
        window.map()
        return screen, window

    def closed_fonts(self, name, answers):
        """Text through GCs whose fonts are closed, on display `name`; what the
        queries and errors answered goes to `answers`."""
        d = display.Display(name)
        errors = []
        try:
            screen, window = self.window(d)
            ink = dict(foreground=screen.black_pixel, background=screen.white_pixel)
            bold = d.open_font(BOLD)
            gc = window.create_gc(font=bold, **ink)
            bold.close()
            d.sync()
            window.poly_text(gc, 2, 16, [b"Closed"])
            window.image_text(gc, 2, 34, b"Image")
            answers.append(font_info(d, gc.id))
            # The closed font's own id names nothing now.
            errors.append(query_error(d, bold.id))
            # CopyGC carries the font to a GC that outlives the first.
            copy = window.create_gc(**ink)
            gc.copy(copy, X.GCFont)
            gc.free()
            window.image_text(copy, 60, 16, b"Copy")
            answers.append(font_info(d, copy.id))
            # A font shift sets the GC's font; a ChangeGC to a font that is not
            # there leaves it, and the text after it is drawn with it.
            fixed = d.open_font("fixed")
            window.poly_text(copy, 2, 52, [fixed.id, b"Shift"])
            fixed.close()
            copy.change(font=fixed.id | 0x7f, onerror=lambda e, r: errors.append((type(e), e.major_opcode)))
            window.poly_text(copy, 2, 70, [b"Kept"])
            window.image_text(copy, 60, 70, b"fix")
            answers.append(font_info(d, copy.id))
            d.sync()
            answers.append(errors)
            return self.pixels(name)
        finally:
            d.close()

    def test_text_through_gcs_whose_fonts_are_closed(self):
        answers = {n: [] for n in (self.proxy.display, self.wide.display)}
        proxied, direct = (self.closed_fonts(n, answers[n]) for n in answers)
        self.assertTrue(test_fonts.drawn(direct))
        self.assertEqual(proxied, direct)
        self.assertEqual(answers[self.wide.display][-1], [(error.BadFont, 47), (error.BadFont, 56)])
        self.assertEqual(answers[self.proxy.display], answers[self.wide.display])
        # The GC's font was the bold one, then "fixed" after the shift.
        self.assertNotEqual(answers[self.wide.display][0], answers[self.wide.display][2])

    def departed_font(self, name):
        """A GC of one client naming the font of another, which then leaves."""
        opener, drawer = display.Display(name), display.Display(name)
        try:
            font = opener.open_font(BOLD)
            opener.sync()
            screen, window = self.window(drawer)
            gc = window.create_gc(foreground=screen.black_pixel, background=screen.white_pixel, font=font.id)
            drawer.sync()
            opener.close()
            self.assertTrue(harness.wait_until(lambda: query_error(drawer, font.id)), "the opener's font outlived it")
            window.image_text(gc, 2, 20, b"Gone")
            window.poly_text(gc, 2, 50, [b"still here"])
            info = font_info(drawer, gc.id)
            drawer.sync()
            return self.pixels(name), info
        finally:
            drawer.close()

    def test_the_font_of_a_client_that_left(self):
        proxied, direct = (self.departed_font(n) for n in (self.proxy.display, self.wide.display))
        self.assertTrue(test_fonts.drawn(direct[0]))
        self.assertEqual(proxied, direct)
        # The proxy, under the sanitizers, let go of the font record at the
        # drawer's end: a fresh client still gets the server's answers.
        d = display.Display(self.proxy.display)
        try:
            self.assertGreater(d.open_font("fixed").query().font_ascent, 0)
        finally:
            d.close()


if __name__ == "__main__":
    harness.main()
