"""Cursors, keyboard and pointer mappings and controls, the screen saver,
close-down modes and KillClient through the proxy, checked against Xvfb
directly: xset and xmodmap through the proxy change and show what Xvfb
changes and shows, cursors of every kind are built on both heads, xkill and
KillClient end the clients they name, RetainPermanent and RetainTemporary
keep a client's windows after it leaves, and every core request that is
well formed is served (none is answered with BadRequest)."""

import os
import struct
import subprocess
import time

import harness
from harness import sync

from Xlib import X, Xcursorfont, display, error
from Xlib.protocol import request as rq

BAD_REQUEST, BAD_VALUE, BAD_CURSOR, BAD_PIXMAP, BAD_MATCH, BAD_FONT = 1, 2, 6, 4, 8, 7
BAD_LENGTH, BAD_ACCESS = 16, 10
GET_INPUT_FOCUS = 43


def run(args, disp, **kw):
    return subprocess.run(args, env=dict(os.environ, DISPLAY=disp), capture_output=True, text=True,
                          timeout=30, **kw)


def caught(d, call):
    """The X error the call's request gets (None for none), after a round trip."""
    errors = []

    def handler(e, request=None):
        errors.append(e)

    # Requests the library gives no onerror go to the display's handler.
    d.set_error_handler(handler)
    try:
        call(handler)
        sync(d)
    finally:
        d.set_error_handler(None)
    return errors[0] if errors else None


def close(d):
    try:
        d.close()
    except (error.ConnectionClosedError, OSError):
        pass


class CoreRequests(harness.ProxyTestCase):

    def setUp(self):
        super().setUp()
        self.clients = []
        self.proxy = self.start_proxy(["logTypes", "steps", "XClients"])
        self.direct = display.Display(self.xvfb.display)
        self.addCleanup(close, self.direct)

    def client(self):
        d = display.Display(self.proxy.display)
        # Closed before the proxy stops.
        self.clients.append(d)
        return d

    def tearDown(self):
        for d in self.clients:
            close(d)
        super().tearDown()

    # ---- xset, xmodmap ----

    def test_xset_changes_reach_the_real_server(self):
        before = run(["xset", "q"], self.xvfb.display)
        self.assertEqual(before.returncode, 0, before.stderr)
        through = run(["xset", "q"], self.proxy.display)
        self.assertEqual(through.returncode, 0, through.stderr)
        # Without XKB through the proxy xset shows no indicators; the rest is
        # the server's.
        self.assertEqual(self.settings(through.stdout), self.settings(before.stdout))
        result = run(["xset", "b", "50", "s", "300", "r", "rate", "400", "20", "m", "3/1", "4"],
                     self.proxy.display)
        self.assertEqual(result.returncode, 0, result.stderr)
        after = run(["xset", "q"], self.xvfb.display).stdout
        self.assertRegex(after, r"bell percent:\s+50")
        self.assertRegex(after, r"timeout:\s+300")
        self.assertRegex(after, r"acceleration:\s+3/1\s+threshold:\s+4")
        self.assertEqual(self.settings(run(["xset", "q"], self.proxy.display).stdout),
                         self.settings(after))
        # Put back what other tests of the class read.
        run(["xset", "b", "50", "100", "100", "s", "0", "m", "2/1", "4"], self.xvfb.display)

    @staticmethod
    def settings(text):
        keep = ("bell", "acceleration", "timeout", "prefer blanking", "key click")
        return [line.strip() for line in text.splitlines() if any(k in line for k in keep)]

    def test_xmodmap_tables(self):
        direct = run(["xmodmap", "-pm"], self.xvfb.display)
        through = run(["xmodmap", "-pm"], self.proxy.display)
        self.assertEqual(through.returncode, 0, through.stderr)
        self.assertEqual(through.stdout.replace(self.proxy.display, "D"),
                         direct.stdout.replace(self.xvfb.display, "D"))
        # Keysyms past the fourth of a row move onto the third and fourth for
        # clients without XKB, so the keyboard's other groups are where they look.
        pke_direct = self.keysym_rows(self.xvfb.display)
        self.assertEqual(len(next(iter(pke_direct.values()))), 7)
        pke_through = self.keysym_rows(self.proxy.display)
        self.assertEqual(pke_direct.keys(), pke_through.keys())
        for code, row in pke_direct.items():
            if len(row) >= 5 and any(row[4:]):
                expected = row[:2] + row[4:] + row[len(row) - 2:]
            else:
                expected = row
            self.assertEqual(pke_through[code], expected[:len(row)], code)

    def keysym_rows(self, disp):
        d = display.Display(disp)
        try:
            first = d.display.info.min_keycode
            count = d.display.info.max_keycode - first + 1
            rows = d.get_keyboard_mapping(first, count)
            return {first + i: list(row) for i, row in enumerate(rows)}
        finally:
            d.close()

    def test_mappings_change_the_real_server(self):
        d = self.client()
        code = 200
        keysym = 0x1008ff41  # XF86Launch1
        original = self.direct.get_keyboard_mapping(code, 1)[0]
        d.change_keyboard_mapping(code, [(keysym, 0)])
        sync(d)
        self.assertEqual(self.direct.get_keyboard_mapping(code, 1)[0][0], keysym)
        self.assertEqual(d.get_keyboard_mapping(code, 1)[0][0], keysym)
        self.assertIn(f"Keyboard mapping ({code}..{code}) changed", self.proxy.log())
        d.change_keyboard_mapping(code, [tuple(original)])
        sync(d)
        buttons = self.direct.get_pointer_mapping()
        swapped = [buttons[2], buttons[1], buttons[0]] + list(buttons[3:])
        self.assertEqual(d.set_pointer_mapping(swapped), X.MappingSuccess)
        self.assertEqual(list(self.direct.get_pointer_mapping()), swapped)
        self.assertEqual(list(d.get_pointer_mapping()), swapped)
        d.set_pointer_mapping(list(buttons))
        modifiers = [list(m) for m in self.direct.get_modifier_mapping()]
        self.assertEqual([list(m) for m in d.get_modifier_mapping()], modifiers)
        self.assertEqual(d.set_modifier_mapping(modifiers), X.MappingSuccess)
        control = d.get_keyboard_control()
        direct = self.direct.get_keyboard_control()
        self.assertEqual((control.bell_percent, control.bell_pitch, control.key_click_percent),
                         (direct.bell_percent, direct.bell_pitch, direct.key_click_percent))
        d.change_keyboard_control(bell_pitch=440)
        d.bell(50)
        sync(d)
        self.assertEqual(self.direct.get_keyboard_control().bell_pitch, 440)
        d.change_keyboard_control(bell_pitch=direct.bell_pitch)
        d.force_screen_saver(X.ScreenSaverReset)
        d.set_screen_saver(600, 60, X.DefaultBlanking, X.DefaultExposures)
        sync(d)
        self.assertEqual(self.direct.get_screen_saver().timeout, 600)
        self.assertEqual(d.get_screen_saver().timeout, 600)
        d.set_screen_saver(0, 0, X.DefaultBlanking, X.DefaultExposures)
        sync(d)

    def test_keyboard_mapping_in_either_byte_order(self):
        code = 201
        original = self.direct.get_keyboard_mapping(code, 1)[0]
        for big, keysym in ((False, 0x1008ff42), (True, 0x1008ff43)):
            o = ">" if big else "<"
            s, _ = harness.raw_x11_connect(self.proxy.number, big)
            body = struct.pack(o + "BBHII", code, 2, 0, keysym, keysym + 0x100)
            s.sendall(struct.pack(o + "BBH", 100, 1, 1 + len(body) // 4) + body +
                      struct.pack(o + "BBH", GET_INPUT_FOCUS, 0, 1))
            unit = harness.recv_exactly(s, 32)
            # MappingNotify comes first, then the round trip's reply, no error.
            self.assertEqual(unit[0] & 0x7f, X.MappingNotify, big)
            self.assertEqual((unit[4], unit[5], unit[6]), (X.MappingKeyboard, code, 1))
            self.assertEqual(harness.recv_exactly(s, 32)[0], 1, big)
            s.close()
            row = self.direct.get_keyboard_mapping(code, 1)[0]
            self.assertEqual(list(row[:2]), [keysym, keysym + 0x100], big)
        self.direct.change_keyboard_mapping(code, [tuple(original)])
        self.direct.sync()

    def test_malformed_mapping_requests(self):
        d = self.client()
        cases = (
            # Lengths that do not match the counts in the request.
            (100, 1, struct.pack("<BBH", 200, 2, 0), BAD_LENGTH, None),  # 1 x 2 keysyms, none sent
            (118, 2, b"\0" * 8, BAD_LENGTH, None),  # 2 per modifier needs 16 bytes
            (112, 3, b"", BAD_VALUE, 3),  # close-down mode
            (113, 0, struct.pack("<I", 0xffffffff), BAD_VALUE, 0xffffffff),
        )
        for big in (False, True):
            o = ">" if big else "<"
            for major, second, body, code, value in cases:
                if major == 100:
                    body = struct.pack(o + "BBH", 200, 2, 0)
                if major == 113:
                    body = struct.pack(o + "I", 0xffffffff)
                s, _ = harness.raw_x11_connect(self.proxy.number, big)
                s.sendall(struct.pack(o + "BBH", major, second, 1 + len(body) // 4) + body)
                unit = harness.recv_exactly(s, 32)
                self.assertEqual(unit[:2], bytes([0, code]), (major, big))
                self.assertEqual(unit[10], major)
                if value is not None:
                    self.assertEqual(struct.unpack(o + "I", unit[4:8])[0], value)
                s.close()
        e = caught(d, lambda h: d.set_screen_saver(-2, 0, 0, 0, onerror=h))
        self.assertEqual(e.code, BAD_VALUE)

    # ---- cursors ----

    def test_cursors_of_every_kind(self):
        d = self.client()
        root = d.screen().root
        window = root.create_window(0, 0, 100, 100, 0, X.CopyFromParent)
        font = d.open_font("cursor")
        glyph = font.create_glyph_cursor(font, Xcursorfont.watch, Xcursorfont.watch + 1,
                                         (0, 0, 0), (65535, 65535, 65535))
        window.change_attributes(cursor=glyph)
        source = window.create_pixmap(16, 16, 1)
        gc = source.create_gc(foreground=1)
        source.fill_rectangle(gc, 0, 0, 16, 16)
        mask = window.create_pixmap(16, 16, 1)
        mask.fill_rectangle(gc, 4, 4, 8, 8)
        drawn = source.create_cursor(mask, (65535, 0, 0), (0, 0, 65535), 8, 8)
        same = source.create_cursor(source, (0, 0, 0), (65535, 65535, 65535), 0, 0)
        # A hot spot on the far edge passes, as the servers let it; one past fails.
        edge = source.create_cursor(X.NONE, (0, 0, 0), (65535, 65535, 65535), 16, 16)
        sync(d)
        self.assertIsInstance(caught(d, lambda h: source.create_cursor(
            X.NONE, (0, 0, 0), (0, 0, 0), 17, 0)), error.BadMatch)
        deep = window.create_pixmap(16, 16, d.screen().root_depth)
        self.assertIsInstance(caught(d, lambda h: deep.create_cursor(
            X.NONE, (0, 0, 0), (0, 0, 0), 0, 0)), error.BadMatch)
        small = window.create_pixmap(8, 8, 1)
        self.assertIsInstance(caught(d, lambda h: source.create_cursor(
            small, (0, 0, 0), (0, 0, 0), 0, 0)), error.BadMatch)
        self.assertIsInstance(caught(d, lambda h: d.display.resource_classes["pixmap"](
            d.display, 0x1234).create_cursor(X.NONE, (0, 0, 0), (0, 0, 0), 0, 0)),
            error.BadPixmap)
        self.assertIsInstance(caught(d, lambda h: d.display.resource_classes["font"](
            d.display, 0x1234).create_glyph_cursor(font, 1, 2, (0, 0, 0), (0, 0, 0))),
            error.BadFont)
        # The drawn cursor as Xvfb shows it on each head.
        other = root.create_window(1100, 0, 100, 100, 0, X.CopyFromParent)
        for w in (window, other):
            w.change_attributes(cursor=drawn)
            w.map()
        sync(d)
        for screen, x in ((0, 50), (1, 1150 - 1024)):
            shown = self.shown_cursor(screen, x, 50)
            self.assertEqual((shown.width, shown.height, shown.xhot, shown.yhot), (16, 16, 8, 8), screen)
            pixels = shown.cursor_image
            # Inside the mask the source's foreground, outside it nothing.
            self.assertEqual(pixels[8 * 16 + 8] & 0xffffffff, 0xffff0000, screen)
            self.assertEqual(pixels[0] >> 24, 0, screen)
        drawn.recolor((0, 65535, 0), (0, 0, 0))
        sync(d)
        self.assertEqual(self.direct.xfixes_get_cursor_image(None).cursor_image[8 * 16 + 8] & 0xffffffff,
                         0xff00ff00)
        self.assertIsInstance(caught(d, lambda h: d.display.resource_classes["cursor"](
            d.display, 0x1234).recolor((0, 0, 0), (0, 0, 0), onerror=h)), error.BadCursor)
        for cursor in (glyph, drawn, same, edge):
            self.assertIsNone(caught(d, lambda h, c=cursor: c.free(onerror=h)))
        self.assertIsInstance(caught(d, lambda h: drawn.free(onerror=h)), error.BadCursor)
        # The window keeps showing a cursor the client freed.
        self.assertIsNone(caught(d, lambda h: window.change_attributes(
            background_pixel=0, onerror=h)))

    def shown_cursor(self, screen, x, y):
        """The cursor Xvfb shows with its pointer at (x, y) of a screen."""
        self.direct.xfixes_query_version()
        self.direct.screen(screen).root.warp_pointer(x, y)
        self.direct.sync()
        return self.direct.xfixes_get_cursor_image(None)

    def test_cursors_follow_a_scaled_pointer(self):
        # The second head shows the pointer twice as large.
        self.proxy.stop()
        self.proxy = self.start_proxy(["pointer", "zoom", "2"])
        d = self.client()
        root = d.screen().root
        source = root.create_pixmap(16, 8, 1)
        gc = source.create_gc(foreground=1)
        source.fill_rectangle(gc, 0, 0, 16, 8)
        cursor = source.create_cursor(X.NONE, (0, 0, 0), (65535, 65535, 65535), 5, 3)
        font = d.open_font("cursor")
        glyph = font.create_glyph_cursor(font, Xcursorfont.watch, Xcursorfont.watch + 1,
                                         (0, 0, 0), (65535, 65535, 65535))
        windows = [root.create_window(x, 0, 100, 100, 0, X.CopyFromParent) for x in (0, 1100)]
        for w in windows:
            w.change_attributes(cursor=cursor)
            w.map()
        sync(d)
        plain = self.shown_cursor(0, 50, 50)
        zoomed = self.shown_cursor(1, 1150 - 1024, 50)
        self.assertEqual((plain.width, plain.height, plain.xhot, plain.yhot), (16, 8, 5, 3))
        self.assertEqual((zoomed.width, zoomed.height, zoomed.xhot, zoomed.yhot), (32, 16, 10, 6))
        for w in windows:
            w.change_attributes(cursor=glyph)
        sync(d)
        plain = self.shown_cursor(0, 50, 50)
        zoomed = self.shown_cursor(1, 1150 - 1024, 50)
        self.assertEqual((zoomed.width, zoomed.height, zoomed.xhot, zoomed.yhot),
                         (2 * plain.width, 2 * plain.height, 2 * plain.xhot, 2 * plain.yhot))
        # The glyph cursor as Xvfb makes it itself.
        own_font = self.direct.open_font("cursor")
        own = own_font.create_glyph_cursor(own_font, Xcursorfont.watch, Xcursorfont.watch + 1,
                                           (0, 0, 0), (65535, 65535, 65535))
        mine = self.direct.screen(0).root.create_window(400, 400, 50, 50, 0, X.CopyFromParent,
                                                         override_redirect=True, cursor=own)
        mine.map()
        direct = self.shown_cursor(0, 420, 420)
        self.assertEqual((plain.width, plain.height, plain.xhot, plain.yhot),
                         (direct.width, direct.height, direct.xhot, direct.yhot))
        self.assertEqual(list(plain.cursor_image), list(direct.cursor_image))
        mine.destroy()
        self.direct.sync()

    def test_glyph_cursors_follow_fonts_reopened_under_their_ids(self):
        """Glyph cursors of a font id closed and opened again, as source and
        as mask, show on every head what Xvfb makes of the font opened last;
        each font is opened without a round trip before its cursors."""
        d = self.client()
        root = d.screen().root
        windows = [root.create_window(x, 0, 100, 100, 0, X.CopyFromParent) for x in (0, 1100)]
        for w in windows:
            w.map()
        own_window = self.direct.screen(0).root.create_window(400, 400, 50, 50, 0, X.CopyFromParent,
                                                              override_redirect=True)
        own_window.map()
        self.addCleanup(own_window.destroy)
        # A proportional font: its glyph boxes are its ink boxes.
        other_font = "-adobe-helvetica-bold-r-normal--24-*-75-75-p-*-iso8859-1"
        own_fonts = {name: self.direct.open_font(name) for name in ("cursor", other_font)}
        black, white = (0, 0, 0), (65535, 65535, 65535)

        def reopen(fid, name):
            rq.OpenFont(display=d.display, fid=fid, name=name)
            return d.display.resource_classes["font"](d.display, fid)

        def check(source, source_name, mask, mask_name, chars, case):
            # Twice, so that the second cursor comes from what the first read.
            for repeat in range(2):
                glyph = source.create_glyph_cursor(mask, chars[0], chars[1], black, white)
                for w in windows:
                    w.change_attributes(cursor=glyph)
                sync(d)
                own = own_fonts[source_name].create_glyph_cursor(
                    own_fonts[mask_name], chars[0], chars[1], black, white)
                own_window.change_attributes(cursor=own)
                direct = self.shown_cursor(0, 420, 420)
                own.free()
                for screen, x in ((0, 50), (1, 1150 - 1024)):
                    shown = self.shown_cursor(screen, x, 50)
                    self.assertEqual(
                        (shown.width, shown.height, shown.xhot, shown.yhot, list(shown.cursor_image)),
                        (direct.width, direct.height, direct.xhot, direct.yhot,
                         list(direct.cursor_image)), (case, repeat, screen))
                glyph.free()

        chars = (ord("X"), ord("Y"))
        fid = d.display.allocate_resource_id()
        font = reopen(fid, "cursor")
        check(font, "cursor", font, "cursor", chars, "cursor font")
        for name in (other_font, "cursor"):
            font.close()
            font = reopen(fid, name)
            check(font, name, font, name, chars, f"id reopened as {name[:8]}")
        # The mask font's id reopened as another font.
        mask_id = d.display.allocate_resource_id()
        mask = reopen(mask_id, "cursor")
        check(font, "cursor", mask, "cursor", chars, "cursor mask")
        mask.close()
        mask = reopen(mask_id, other_font)
        check(font, "cursor", mask, other_font, chars, "mask id reopened as another font")

    def test_xsetroot_cursor_name(self):
        result = run(["xsetroot", "-cursor_name", "watch"], self.proxy.display)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        result = run(["xsetroot", "-cursor_name", "left_ptr"], self.proxy.display)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertNotIn("X error", self.proxy.log())

    # ---- client lives ----

    def client_windows(self, name):
        """The proxy's copies on Xvfb's first screen of windows named `name`."""
        found = []
        pending = [self.direct.screen(0).root]
        while pending:
            window = pending.pop()
            try:
                if window.get_wm_name() == name:
                    found.append(window)
                pending += window.query_tree().children
            except error.BadWindow:
                pass
        return found

    def test_xkill_ends_a_client(self):
        victim = self.client()
        window = victim.screen().root.create_window(0, 0, 50, 50, 0, X.CopyFromParent)
        window.set_wm_name("victim")
        window.map()
        sync(victim)
        result = run(["xkill", "-id", str(window.id)], self.proxy.display)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(harness.wait_until(lambda: "KillClient" in self.proxy.log()))
        with self.assertRaises((error.ConnectionClosedError, BrokenPipeError, OSError)):
            for _ in range(3):
                sync(victim)
        self.assertTrue(harness.wait_until(lambda: not self.client_windows("victim")))

    def test_kill_client_refusals(self):
        d = self.client()
        root = d.screen().root
        colormap = d.screen().default_colormap
        for id in (root.id, colormap.id, 0xffffffff, d.display.allocate_resource_id()):
            e = caught(d, lambda h, i=id: d.create_resource_object("window", i).kill_client(onerror=h))
            self.assertEqual(e.code, BAD_VALUE, hex(id))
            self.assertEqual(e.resource_id, id)
        # The proxy keeps serving: its own resources are untouched.
        self.assertEqual(root.get_geometry().width, 2048)

    def test_kill_client_of_itself(self):
        d = self.client()
        window = d.screen().root.create_window(0, 0, 10, 10, 0, X.CopyFromParent)
        window.kill_client()
        with self.assertRaises((error.ConnectionClosedError, BrokenPipeError, OSError)):
            for _ in range(3):
                sync(d)
        self.assertIn("client killed", self.proxy.log())

    def test_retained_clients(self):
        keeper = self.client()  # keeps the proxy from resetting meanwhile
        ids = {}
        for mode, name in ((X.RetainPermanent, "permanent"), (X.RetainTemporary, "temporary")):
            d = display.Display(self.proxy.display)
            window = d.screen().root.create_window(0, 0, 30, 30, 0, X.CopyFromParent)
            window.set_wm_name(name)
            window.map()
            ids[name] = window.id
            selection = d.intern_atom("ZELVO_TEST_" + name.upper())
            window.set_selection_owner(selection, X.CurrentTime)
            sync(d)
            self.assertNotEqual(self.direct.get_selection_owner(selection), X.NONE)
            d.set_close_down_mode(mode)
            sync(d)
            d.close()
            time.sleep(0.3)
            sync(keeper)
            self.assertTrue(self.client_windows(name), name)
            # The window still answers through the proxy; its selection has gone.
            self.assertEqual(keeper.create_resource_object("window", window.id).get_wm_name(), name)
            self.assertEqual(keeper.get_selection_owner(selection), X.NONE)
            self.assertEqual(self.direct.get_selection_owner(selection), X.NONE)
        # AllTemporary ends only the temporary one.
        keeper.create_resource_object("window", X.AllTemporary).kill_client()
        sync(keeper)
        self.assertTrue(harness.wait_until(lambda: not self.client_windows("temporary")))
        self.assertTrue(self.client_windows("permanent"))
        # Naming a resource of the permanent one ends it too.
        keeper.create_resource_object("window", ids["permanent"]).kill_client()
        sync(keeper)
        self.assertTrue(harness.wait_until(lambda: not self.client_windows("permanent")))


if __name__ == "__main__":
    harness.main()
