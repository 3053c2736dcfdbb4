"""The Generic Event Extension and MIT-SCREEN-SAVER through the proxy against
one wide Xvfb directly: their versions, QueryInfo, ScreenSaverNotify when
xset activates and resets the saver, the saver window made on every head
from the client's pixmap, colormap and cursor and removed again, xset q, and
both byte orders; the power extensions Xvfb lacks stay unoffered."""

import subprocess
import time

import harness
import rawclient
from Xlib import display

# MIT-SCREEN-SAVER's numbers (saver.h): requests, the event mask, states,
# kinds.
QUERY_VERSION, QUERY_INFO, SELECT_INPUT, SET_ATTRIBUTES, UNSET_ATTRIBUTES = 0, 1, 2, 3, 4
NOTIFY_MASK = 1
STATE_OFF, STATE_ON = 0, 1
KIND_EXTERNAL = 2
# Core requests and window-attribute bits.
CREATE_GC, POLY_FILL_RECTANGLE, CREATE_GLYPH_CURSOR, OPEN_FONT = 55, 70, 94, 45
CW_BACK_PIXMAP, CW_BORDER_PIXMAP, CW_COLORMAP, CW_CURSOR = 0x1, 0x4, 0x2000, 0x4000
RED = 0xff0000
SEAM = 1024


def xset(display, *args):
    return subprocess.run(["xset", "-display", display, *args], capture_output=True, text=True,
                          check=True, timeout=30).stdout


def centre_pixel(name):
    """The colour (0xRRGGBB) at the middle of a screen."""
    width, height, rows = harness.xwd_rows(name)
    at = 3 * (width // 2)
    return int.from_bytes(rows[height // 2][at:at + 3], "little")


class Saver(rawclient.Raw):
    def __init__(self, number, big_endian=False):
        super().__init__(number, big_endian)
        _, self.major, self.first_event, _ = self.query_extension("MIT-SCREEN-SAVER")

    def notifies(self, timeout=3):
        """The ScreenSaverNotify events come so far: (state, root, window, kind, forced)."""
        end = time.time() + timeout
        self.sync()
        while time.time() < end and not any(e[0] & 0x7f == self.first_event for e in self.events):
            time.sleep(0.05)
            self.sync()
        found = [e for e in self.events if e[0] & 0x7f == self.first_event]
        self.events = [e for e in self.events if e[0] & 0x7f != self.first_event]
        return [(e[1], *self.unpack("II", e[8:16]), e[16], e[17]) for e in found]


def head_savers(xvfb):
    """(state, kind) of the saver of each screen of the heads' server, asked
    there directly."""
    d = display.Display(xvfb.display)
    roots = [d.screen(i).root.id for i in (0, 1)]
    d.close()
    c = Saver(xvfb.number)
    found = []
    for root in roots:
        r = c.reply(c.send(c.major, QUERY_INFO, c.pack("I", root)))
        found.append((r[1], r[24]))
    c.close()
    return found


def connect(number, big_endian):
    return Saver(number, big_endian)


def saver_story(number, name, big_endian):
    """What a client sees of the saver from its versions to its notifies,
    the root given by name and the saver window as whether it is known."""
    c = connect(number, big_endian)
    ge = c.query_extension("Generic Event Extension")
    ge_version = c.unpack("HH", c.reply(c.send(ge[1], 0, c.pack("HH", 1, 0)))[8:12])
    version = c.unpack("HH", c.reply(c.send(c.major, QUERY_VERSION, c.pack("BBH", 1, 1, 0)))[8:12])
    c.send(c.major, SELECT_INPUT, c.pack("II", c.root, NOTIFY_MASK))
    xset(name, "s", "reset")
    c.notifies(timeout=0.3)
    r = c.reply(c.send(c.major, QUERY_INFO, c.pack("I", c.root)))
    before = (r[1], r[24])
    xset(name, "s", "activate")
    on = c.notifies()
    r = c.reply(c.send(c.major, QUERY_INFO, c.pack("I", c.root)))
    during = (r[1], c.unpack("I", r[8:12])[0])
    xset(name, "s", "reset")
    off = c.notifies()
    c.close()

    def story(events):
        return [(state, "root" if root == c.root else root, bool(window), kind, forced)
                for state, root, window, kind, forced in events]
    return {"ge": ge_version, "version": version, "before": before, "on": story(on),
            "during": (during[0], bool(during[1]), during[1] in [w for _, _, w, _, _ in on]),
            "off": story(off)}


class ScreenSaverTest(harness.WideProxyTestCase):
    def test_versions_info_and_notifies_as_the_server_gives_them(self):
        p = self.start_proxy()
        for big_endian in (False, True):
            with self.subTest(big_endian=big_endian):
                through = saver_story(p.number, p.display, big_endian)
                direct = saver_story(self.wide.number, self.wide.display, big_endian)
                self.assertEqual(through["ge"], (1, 0))
                self.assertEqual(through["version"], (1, 0))
                # One notify per change, from the saver of the whole server.
                self.assertEqual(len(through["on"]), 1)
                self.assertEqual(through["on"][0][:2], (STATE_ON, "root"))
                self.assertEqual(through["during"], (STATE_ON, True, True))
                for key in ("before", "on", "off"):
                    self.assertEqual(through[key], direct[key], key)

    def test_saver_window_on_every_head_and_gone_after_unset(self):
        p = self.start_proxy()
        for big_endian in (False, True):
            with self.subTest(big_endian=big_endian):
                c = connect(p.number, big_endian)
                pixmap = c.create_pixmap(c.root_depth, 16, 16)
                gc = c.new_id()
                c.send(CREATE_GC, 0, c.pack("IIII", gc, pixmap, 0x4, RED))  # GCForeground
                c.send(POLY_FILL_RECTANGLE, 0, c.pack("IIhhHH", pixmap, gc, 0, 0, 16, 16))
                font, cursor = c.new_id(), c.new_id()
                c.send(OPEN_FONT, 0, c.pack("IHH", font, 6, 0) + b"cursor\0\0")
                c.send(CREATE_GLYPH_CURSOR, 0, c.pack("IIIHHHHHHHH", cursor, font, font, 68, 69,
                                                      0, 0, 0, 0xffff, 0xffff, 0xffff))
                colormap = c.new_id()
                c.send(78, 0, c.pack("III", colormap, c.root, c.root_visual))  # CreateColormap, AllocNone
                mask = CW_BACK_PIXMAP | CW_BORDER_PIXMAP | CW_COLORMAP | CW_CURSOR
                c.send(c.major, SET_ATTRIBUTES,
                       c.pack("IhhHHHBBII", c.root, 0, 0, 2 * SEAM, 768, 0, 1, 0, 0, mask) +
                       c.pack("IIII", pixmap, pixmap, colormap, cursor))
                c.sync()
                self.assertEqual(c.errors, [])
                xset(p.display, "s", "activate")
                time.sleep(0.3)
                r = c.reply(c.send(c.major, QUERY_INFO, c.pack("I", c.root)))
                self.assertEqual((r[1], r[24]), (STATE_ON, KIND_EXTERNAL))
                # Every head's server made the client's saver window; the
                # first head's shows the client's pixmap. (The server shows
                # no saver window of a visual other than its root's, which
                # the second head's counterpart of the visual is not.)
                self.assertEqual(head_savers(self.xvfb), [(STATE_ON, KIND_EXTERNAL)] * 2)
                self.assertEqual(centre_pixel(f"{self.xvfb.display}.0"), RED)
                xset(p.display, "s", "reset")
                c.send(c.major, UNSET_ATTRIBUTES, c.pack("I", c.root))
                c.sync()
                self.assertEqual(c.errors, [])
                xset(p.display, "s", "activate")
                time.sleep(0.3)
                r = c.reply(c.send(c.major, QUERY_INFO, c.pack("I", c.root)))
                self.assertNotEqual(r[24], KIND_EXTERNAL)
                self.assertEqual([kind == KIND_EXTERNAL for _, kind in head_savers(self.xvfb)], [False] * 2)
                self.assertNotEqual(centre_pixel(f"{self.xvfb.display}.0"), RED)
                xset(p.display, "s", "reset")
                c.close()

    def test_short_set_attributes_is_bad_length(self):
        p = self.start_proxy()
        for number in (p.number, self.wide.number):
            c = connect(number, False)
            sequence = c.send(c.major, SET_ATTRIBUTES, c.pack("IhhHH", c.root, 0, 0, 10, 10))
            c.sync()
            self.assertEqual(c.error_of(sequence)[0], 16)
            c.close()

    def test_extensions_the_server_lacks_stay_unlisted_and_unserved(self):
        p = self.start_proxy()
        for big_endian in (False, True):
            c = Saver(p.number, big_endian)
            for name in ("DPMS", "FBPM", "SCREEN-SAVER", "SUN_ALLPLANES"):
                self.assertEqual(c.query_extension(name)[0], 0, name)
            # No opcode of the proxy's answers their requests: the highest,
            # which nothing takes, refuses each minor.
            for minor in range(8):
                sequence = c.send(255, minor, c.pack("HH", 1, 1))
                c.sync()
                self.assertEqual(c.error_of(sequence)[0], 1, minor)  # BadRequest
            c.close()

    def test_xset_q_shows_the_server_settings(self):
        p = self.start_proxy()
        xset(self.xvfb.display, "s", "123", "45")
        try:
            shown = xset(p.display, "q")
            self.assertIn("timeout:  123", shown)
            self.assertIn("cycle:  45", shown)
        finally:
            xset(self.xvfb.display, "s", "default")


if __name__ == "__main__":
    harness.main()
