"""Grabs, focus and pointer queries through the proxy: python3-xlib clients
of the proxy, the real pointer and keyboard driven on Xvfb with xdotool,
the real server's grab state checked by a client of Xvfb itself."""

import re
import threading
import time

from harness import push, xdotool
import harness  # d.get_input_focus() is the round trip: the proxy lacks GetPointerControl
from Xlib import X, Xatom
from Xlib import display as xdisplay


def events_until(d, want, timeout=10):
    """Events of `d` until one satisfies `want` (or the time is up)."""
    seen = []
    end = time.time() + timeout
    while time.time() < end:
        while d.pending_events():
            e = d.next_event()
            seen.append(e)
            if want(e):
                return seen
        time.sleep(0.05)
    return seen


class Grabs(harness.ProxyTestCase):
    def proxy(self, *args):
        a, b = (f"{self.xvfb.display}.{i}" for i in range(2))
        p = harness.Proxy(["logTypes", "verbose", "screen", a, "borderWidth", "8",
                           "screen", b, "borderWidth", "8", *args])
        self.proxies.append(p)
        return p

    def window(self, d, x, y, w=200, h=200, mask=0):
        win = d.screen().root.create_window(x, y, w, h, 0, X.CopyFromParent, X.InputOutput,
                                            X.CopyFromParent, event_mask=mask,
                                            override_redirect=True)
        win.map()
        d.get_input_focus()
        return win

    def assert_nothing_grabbed_on_xvfb(self):
        for screen in range(2):
            d = xdisplay.Display(f"{self.xvfb.display}.{screen}")
            try:
                root = d.screen().root
                self.assertEqual(root.grab_pointer(False, X.PointerMotionMask, X.GrabModeAsync,
                                                   X.GrabModeAsync, X.NONE, X.NONE, X.CurrentTime),
                                 X.GrabSuccess)
                self.assertEqual(root.grab_keyboard(False, X.GrabModeAsync, X.GrabModeAsync,
                                                    X.CurrentTime), X.GrabSuccess)
                d.ungrab_pointer(X.CurrentTime)
                d.ungrab_keyboard(X.CurrentTime)
                d.get_input_focus()
            finally:
                d.close()

    # Under an active grab the view windows see no crossing: the proxy
    # polls the pointer and takes it, with the grab, over to head 1.
    def test_menu_grab_follows_the_pointer_across_the_seam(self):
        p = self.proxy()
        push(self.xvfb.display, 0, 500, 300)
        d = xdisplay.Display(p.display)
        menu = self.window(d, 900, 200)
        status = menu.grab_pointer(False, X.PointerMotionMask | X.ButtonReleaseMask,
                                   X.GrabModeAsync, X.GrabModeAsync, X.NONE, X.NONE,
                                   X.CurrentTime)
        self.assertEqual(status, X.GrabSuccess)
        # A second client finds the pointer taken.
        other = xdisplay.Display(p.display)
        self.assertEqual(other.screen().root.grab_pointer(False, 0, X.GrabModeAsync,
                                                          X.GrabModeAsync, X.NONE, X.NONE,
                                                          X.CurrentTime), X.AlreadyGrabbed)
        other.close()
        push(self.xvfb.display, 0, 600, 310)
        seen = events_until(d, lambda e: e.type == X.MotionNotify and e.root_x < 1008)
        self.assertTrue([e for e in seen if e.type == X.MotionNotify], p.log())
        # Into the border band: the proxy takes the pointer over to head 1.
        push(self.xvfb.display, 0, 1020, 320)
        p.wait_for_log(f"Pointer warped to {self.xvfb.display}.1")
        push(self.xvfb.display, 1, 300, 330)
        seen = events_until(d, lambda e: e.type == X.MotionNotify and e.root_x >= 1008 + 200)
        far = [e for e in seen if e.type == X.MotionNotify and e.root_x >= 1008 + 200]
        self.assertTrue(far, p.log())
        # Relative to the grab window on head 0, as one wide screen would say.
        self.assertEqual(far[-1].event_x, far[-1].root_x - 900)
        d.ungrab_pointer(X.CurrentTime)
        d.close()
        self.assert_nothing_grabbed_on_xvfb()

    def test_grab_server_holds_off_other_clients(self):
        p = self.proxy()
        a = xdisplay.Display(p.display)
        b = xdisplay.Display(p.display)
        a.grab_server()
        a.get_input_focus()
        order = []

        def round_trip():
            b.get_input_focus()
            order.append("b answered")
        t = threading.Thread(target=round_trip)
        t.start()
        time.sleep(1)
        order.append("ungrab")
        a.ungrab_server()
        a.get_input_focus()
        t.join(20)
        self.assertEqual(order, ["ungrab", "b answered"])
        # A second GrabServer of the holder, an UngrabServer of another: hints only.
        a.grab_server()
        a.grab_server()
        b.ungrab_server()
        b.get_input_focus()
        a.ungrab_server()
        a.get_input_focus()
        self.assertIn("Already grabbed in GrabServer", p.log())
        self.assertIn("Not grab client in UngrabServer", p.log())
        a.close()
        b.close()

    def test_passive_key_grab_fires_on_the_real_keyboard(self):
        p = self.proxy()
        push(self.xvfb.display, 0, 500, 300)
        d = xdisplay.Display(p.display)
        root = d.screen().root
        keycode = d.keysym_to_keycode(ord("a"))
        root.grab_key(keycode, X.AnyModifier, False, X.GrabModeAsync, X.GrabModeAsync)
        d.get_input_focus()
        xdotool(self.xvfb.display, "key", "a")
        seen = events_until(d, lambda e: e.type == X.KeyRelease)
        kinds = [(e.type, e.detail) for e in seen if e.type in (X.KeyPress, X.KeyRelease)]
        self.assertIn((X.KeyPress, keycode), kinds, p.log())
        root.ungrab_key(keycode, X.AnyModifier)
        d.get_input_focus()
        # The grab is gone: another client may have the key.
        d.close()
        self.assert_nothing_grabbed_on_xvfb()

    def test_nothing_stays_grabbed_after_the_client_exits(self):
        p = self.proxy()
        d = xdisplay.Display(p.display)
        win = self.window(d, 100, 100)
        self.assertEqual(win.grab_pointer(False, X.ButtonPressMask, X.GrabModeSync, X.GrabModeSync,
                                          X.NONE, X.NONE, X.CurrentTime), X.GrabSuccess)
        self.assertEqual(win.grab_keyboard(False, X.GrabModeSync, X.GrabModeSync, X.CurrentTime),
                         X.GrabSuccess)
        win.grab_button(1, X.AnyModifier, False, X.ButtonPressMask, X.GrabModeAsync,
                        X.GrabModeAsync, X.NONE, X.NONE)
        d.get_input_focus()
        d.close()
        time.sleep(0.5)
        self.assert_nothing_grabbed_on_xvfb()
        # The proxy is free for the next grab too.
        d = xdisplay.Display(p.display)
        self.assertEqual(d.screen().root.grab_pointer(False, 0, X.GrabModeAsync, X.GrabModeAsync,
                                                      X.NONE, X.NONE, X.CurrentTime), X.GrabSuccess)
        d.close()

    def test_errors_of_grab_requests(self):
        p = self.proxy()
        d = xdisplay.Display(p.display)
        root = d.screen().root
        errors = []
        cases = [
            ("GrabButton bad event mask",
             lambda h: root.grab_button(1, 0, False, 0x8000, X.GrabModeAsync, X.GrabModeAsync,
                                        X.NONE, X.NONE, onerror=h), "BadValue"),
            ("GrabButton bad modifiers",
             lambda h: root.grab_button(1, 0x1000, False, 0, X.GrabModeAsync, X.GrabModeAsync,
                                        X.NONE, X.NONE, onerror=h), "BadValue"),
            ("GrabKey bad key",
             lambda h: root.grab_key(3, 0, False, X.GrabModeAsync, X.GrabModeAsync, onerror=h),
             "BadValue"),
            ("SetInputFocus unknown window",
             lambda h: d.set_input_focus(0x7fffff, X.RevertToParent, X.CurrentTime, onerror=h),
             "BadWindow"),
        ]
        from Xlib import error as xerror
        for name, call, want in cases:
            handler = xerror.CatchError()
            call(handler)
            d.get_input_focus()
            got = type(handler.get_error()).__name__ if handler.get_error() else None
            errors.append((name, got))
        self.assertEqual(errors, [(name, want) for name, _, want in cases])
        unmapped = d.screen().root.create_window(0, 0, 10, 10, 0, X.CopyFromParent)
        handler = xerror.CatchError()
        d.set_input_focus(unmapped, X.RevertToParent, X.CurrentTime, onerror=handler)
        d.get_input_focus()
        self.assertEqual(type(handler.get_error()).__name__, "BadMatch")
        d.close()

    def test_focus_pointer_root_none_and_a_window_on_head_1(self):
        p = self.proxy()
        d = xdisplay.Display(p.display)
        win = self.window(d, 1300, 100)
        for focus, revert in ((X.PointerRoot, X.RevertToPointerRoot), (X.NONE, X.RevertToNone),
                              (win, X.RevertToParent)):
            d.set_input_focus(focus, revert, X.CurrentTime)
            r = d.get_input_focus()
            got = r.focus if isinstance(r.focus, int) else r.focus.id
            want = focus if isinstance(focus, int) else focus.id
            self.assertEqual((got, r.revert_to), (want, revert))
        # On Xvfb the focus is the window's copy on head 1.
        real = xdisplay.Display(f"{self.xvfb.display}.1").get_input_focus()
        self.assertNotIn(real.focus, (X.NONE, X.PointerRoot))
        d.set_input_focus(X.PointerRoot, X.RevertToPointerRoot, X.CurrentTime)
        d.get_input_focus()
        self.assertEqual(len(d.query_keymap()), 32)
        d.close()

    def test_query_pointer_and_translate_on_either_head(self):
        p = self.proxy()
        d = xdisplay.Display(p.display)
        root = d.screen().root
        win = self.window(d, 1200, 100)
        for target, screen, x, y in ((0, 0, 400, 300), (1, 1, 1008 + 400, 300)):
            root.warp_pointer(x, y)
            d.get_input_focus()
            r = root.query_pointer()
            self.assertEqual((r.root_x, r.root_y, r.same_screen), (x, y, 1), p.log())
            w = win.query_pointer()
            self.assertEqual((w.win_x, w.win_y), (x - 1200, y - 100))
            t = win.translate_coords(root, x, y)
            self.assertEqual((t.x, t.y), (x - 1200, y - 100))
        m = root.get_motion_events(0, X.CurrentTime)
        self.assertIsNotNone(m)
        d.close()

    def cursor_image(self):
        d = xdisplay.Display(self.xvfb.display)
        try:
            d.xfixes_query_version()
            r = d.xfixes_get_cursor_image(None)
            return (r.width, r.height, r.xhot, r.yhot, list(r.cursor_image))
        finally:
            d.close()

    # A grab cursor its client freed still shows once the grab moves to the
    # other head with the pointer: the same image as the cursor gives when
    # made and grabbed with on Xvfb itself.
    def test_freed_grab_cursor_follows_the_grab_to_the_other_head(self):
        direct = xdisplay.Display(self.xvfb.display)
        font = direct.open_font("cursor")
        cursor = font.create_glyph_cursor(font, 88, 89, (0xffff, 0, 0), (0, 0, 0xffff))
        direct.screen(1).root.grab_pointer(False, 0, X.GrabModeAsync, X.GrabModeAsync, X.NONE,
                                           cursor, X.CurrentTime)
        direct.sync()
        want = self.cursor_image()
        direct.ungrab_pointer(X.CurrentTime)
        direct.close()
        p = self.proxy()
        push(self.xvfb.display, 0, 500, 300)
        d = xdisplay.Display(p.display)
        menu = self.window(d, 900, 200)
        font = d.open_font("cursor")
        cursor = font.create_glyph_cursor(font, 88, 89, (0xffff, 0, 0), (0, 0, 0xffff))
        self.assertEqual(menu.grab_pointer(False, X.PointerMotionMask, X.GrabModeAsync,
                                           X.GrabModeAsync, X.NONE, cursor, X.CurrentTime),
                         X.GrabSuccess)
        cursor.free()
        d.get_input_focus()
        self.assertEqual(self.cursor_image(), want)
        push(self.xvfb.display, 0, 1020, 320)
        p.wait_for_log(f"Pointer warped to {self.xvfb.display}.1")
        push(self.xvfb.display, 1, 300, 330)
        events_until(d, lambda e: e.type == X.MotionNotify and e.root_x >= 1008 + 200)
        self.assertEqual(self.cursor_image(), want, p.log())
        self.assertNotIn("Grab cursor freed", p.log())
        d.ungrab_pointer(X.CurrentTime)
        d.close()
        self.assert_nothing_grabbed_on_xvfb()

    # The grab times start at the server's time when the proxy starts: a
    # grab stamped earlier is too old, as for a server started then.
    def test_grab_times_start_at_the_servers_time(self):
        def server_time(d):
            w = d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent,
                                              event_mask=X.PropertyChangeMask)
            w.change_property(d.intern_atom("ZELVO_TIME"), Xatom.STRING, 8, b"t")
            seen = events_until(d, lambda e: e.type == X.PropertyNotify)
            w.destroy()
            return seen[-1].time

        head = xdisplay.Display(f"{self.xvfb.display}.0")
        before = server_time(head)
        head.close()
        time.sleep(0.05)
        p = self.proxy()
        d = xdisplay.Display(p.display)
        after = server_time(d)
        root = d.screen().root
        # Older than the display's start, which is its last pointer grab time.
        self.assertEqual(root.grab_pointer(False, 0, X.GrabModeAsync, X.GrabModeAsync, X.NONE,
                                           X.NONE, before), X.GrabInvalidTime)
        d.ungrab_pointer(X.CurrentTime)
        d.get_input_focus()
        told = harness.wait_until(lambda: re.search(
            r"Time too old in GrabPointer \(0x([0-9a-f]+) < 0x([0-9a-f]+)\)", p.log()))
        d.close()
        self.assertIsNotNone(told, p.log())
        asked, since = (int(v, 16) for v in told.groups())
        self.assertEqual(asked, before)
        self.assertLess(before, since)
        self.assertLessEqual(since, after)

    # Refused ungrabs are told with the request's number and the client's
    # name; the keyboard's also when nobody grabs it.
    def test_refused_ungrabs_name_the_request_and_the_client(self):
        p = self.proxy()
        a = xdisplay.Display(p.display)
        b = xdisplay.Display(p.display)
        self.assertEqual(a.screen().root.grab_pointer(False, 0, X.GrabModeAsync, X.GrabModeAsync,
                                                      X.NONE, X.NONE, X.CurrentTime), X.GrabSuccess)
        b.ungrab_pointer(X.CurrentTime)
        b.ungrab_keyboard(X.CurrentTime)
        b.get_input_focus()
        log = p.log()
        for request in ("UngrabPointer", "UngrabKeyboard"):
            self.assertRegex(log, rf"Not grab client in {request} #\d+ by client \d+")
        # (The proxy's own moves of the pointer are "by (NULL)", no client's.)
        self.assertEqual([l for l in log.splitlines() if "Not grab client" in l and "(NULL)" in l], [])
        a.close()
        b.close()

    # A GrabPointer confined to a window on the other head takes the
    # pointer there, from where the server says it is.
    def test_grab_pointer_confined_to_the_other_head(self):
        p = self.proxy()
        push(self.xvfb.display, 0, 500, 300)
        d = xdisplay.Display(p.display)
        far = self.window(d, 1300, 100)
        self.assertEqual(far.grab_pointer(False, 0, X.GrabModeAsync, X.GrabModeAsync, far, X.NONE,
                                          X.CurrentTime), X.GrabSuccess)
        d.get_input_focus()
        r = d.screen().root.query_pointer()
        self.assertTrue(1300 <= r.root_x < 1500 and 100 <= r.root_y < 300, (r.root_x, r.root_y))
        real = xdisplay.Display(f"{self.xvfb.display}.1").screen().root.query_pointer()
        self.assertTrue(real.same_screen, p.log())
        d.ungrab_pointer(X.CurrentTime)
        d.close()
        self.assert_nothing_grabbed_on_xvfb()


if __name__ == "__main__":
    harness.main()
