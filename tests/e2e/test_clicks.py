"""Grabs and clicks across the heads: the real pointer driven with xdotool on
Xvfb, clients through the proxy with python3-xlib; that no grab is left on
the real server is checked by a GrabPointer made directly on Xvfb."""

import time

import harness
from harness import real_location, xdotool
from Xlib import X
from Xlib import display as xdisplay

BUTTONS = X.ButtonPressMask | X.ButtonReleaseMask


def round_trip(d):
    # GetInputFocus: python-xlib's own sync asks GetPointerControl, which
    # the proxy does not serve yet.
    d.get_input_focus()


def next_event(d, types, timeout=10):
    end = time.time() + timeout
    while time.time() < end:
        while d.pending_events():
            e = d.next_event()
            if e.type in types:
                return e
        time.sleep(0.05)
    return None


class Grabs(harness.ProxyTestCase):
    def setUp(self):
        super().setUp()
        self.direct = xdisplay.Display(self.xvfb.display)

    def tearDown(self):
        xdotool(self.xvfb.display, "mouseup", 1)
        self.direct.close()
        super().tearDown()

    def move_real(self, screen, x, y):
        # Coming from another screen the proxy takes the pointer over at the
        # border it crossed; a second move then puts it where asked.
        for _ in range(2):
            xdotool(self.xvfb.display, "mousemove", "--screen", screen, x, y)
            if harness.wait_until(lambda: real_location(self.xvfb.display) == (screen, x, y), 3):
                return
        self.fail(f"pointer at {real_location(self.xvfb.display)}, not {(screen, x, y)}")

    def server_grab_free(self):
        """A GrabPointer straight on Xvfb succeeds: no client of the proxy
        holds the pointer there."""
        def attempt():
            root = self.direct.screen(0).root
            status = root.grab_pointer(False, X.ButtonPressMask, X.GrabModeAsync, X.GrabModeAsync,
                                       X.NONE, X.NONE, X.CurrentTime)
            self.direct.ungrab_pointer(X.CurrentTime)
            self.direct.sync()
            return status == X.GrabSuccess
        return harness.wait_until(attempt)

    def window(self, d, x, y, mask=0):
        w = d.screen().root.create_window(x, y, 200, 200, 0, X.CopyFromParent,
                                          event_mask=mask, override_redirect=True)
        w.map()
        round_trip(d)
        return w

    def proxy(self):
        return self.start_proxy(["logTypes", "steps"])

    def test_click_on_head_1_reaches_the_client(self):
        p = self.proxy()
        d = xdisplay.Display(p.display)
        try:
            w = self.window(d, 1100, 100, BUTTONS)
            self.move_real(1, 150, 200)  # 1174,200 on the meta screen
            xdotool(self.xvfb.display, "click", 1)
            press = next_event(d, (X.ButtonPress,))
            release = next_event(d, (X.ButtonRelease,))
            self.assertIsNotNone(press, p.log())
            self.assertIsNotNone(release, p.log())
            for e in (press, release):
                self.assertEqual((e.window.id, e.detail), (w.id, 1))
                self.assertEqual((e.root_x, e.root_y), (1174, 200))
                self.assertEqual((e.event_x, e.event_y), (74, 100))
                self.assertEqual(e.root.id, d.screen().root.id)
            self.assertTrue(self.server_grab_free(), p.log())
        finally:
            d.close()

    def test_grab_button_confined_to_the_other_head(self):
        p = self.proxy()
        d = xdisplay.Display(p.display)
        try:
            a = self.window(d, 100, 100)
            b = self.window(d, 1500, 100)
            a.grab_button(1, X.AnyModifier, False, BUTTONS, X.GrabModeAsync, X.GrabModeAsync, b,
                          X.NONE)
            round_trip(d)
            self.move_real(0, 150, 150)
            xdotool(self.xvfb.display, "mousedown", 1)
            press = next_event(d, (X.ButtonPress,))
            self.assertIsNotNone(press, p.log())
            self.assertEqual(press.window.id, a.id)
            # The grab's start took the pointer into b, on head 1.
            loc = harness.wait_until(lambda: (lambda l: l if l[0] == 1 else None)(real_location(self.xvfb.display)))
            self.assertIsNotNone(loc, p.log())
            self.assertTrue(476 <= loc[1] < 676 and 100 <= loc[2] < 300, loc)
            xdotool(self.xvfb.display, "mouseup", 1)
            self.assertIsNotNone(next_event(d, (X.ButtonRelease,)), p.log())
            self.assertTrue(self.server_grab_free(), p.log())
        finally:
            d.close()

    def test_a_client_leaving_while_grabbing_leaves_no_grab(self):
        for mode in (X.DestroyAll, X.RetainPermanent):
            with self.subTest(close_down=mode):
                p = self.proxy()
                # Another client keeps the proxy from resetting when the
                # grabber leaves.
                holder = xdisplay.Display(p.display)
                try:
                    d = xdisplay.Display(p.display)
                    a = self.window(d, 100, 100)
                    a.grab_button(1, X.AnyModifier, False, BUTTONS, X.GrabModeSync, X.GrabModeSync,
                                  X.NONE, X.NONE)
                    d.set_close_down_mode(mode)
                    round_trip(d)
                    self.move_real(0, 150, 150)
                    xdotool(self.xvfb.display, "mousedown", 1)
                    self.assertIsNotNone(next_event(d, (X.ButtonPress,)), p.log())
                    # The grab froze the pointer: nobody else may grab it now.
                    root = self.direct.screen(0).root
                    self.assertEqual(root.grab_pointer(False, 0, X.GrabModeAsync, X.GrabModeAsync,
                                                       X.NONE, X.NONE, X.CurrentTime),
                                     X.AlreadyGrabbed)
                    d.close()
                    self.assertTrue(self.server_grab_free(), p.log())
                    xdotool(self.xvfb.display, "mouseup", 1)
                    # Its passive grab went with it: a new press starts none.
                    xdotool(self.xvfb.display, "mousedown", 1)
                    round_trip(holder)
                    self.assertTrue(self.server_grab_free(), p.log())
                    xdotool(self.xvfb.display, "mouseup", 1)
                finally:
                    holder.close()
                    p.stop()

    def test_passive_grabs_go_with_their_windows(self):
        p = self.proxy()
        d = xdisplay.Display(p.display)

        def grabbed_confined(d):
            # A window whose button grab is confined to another window.
            w = self.window(d, 100, 100, BUTTONS)
            c = self.window(d, 600, 100)
            w.grab_button(1, X.AnyModifier, False, BUTTONS, X.GrabModeAsync, X.GrabModeAsync, c,
                          X.NONE)
            return w, c
        try:
            # The confine-to window goes: the grab goes with it, on the
            # heads too, and presses on the grab window reach the client
            # as plain presses, every time.
            a, c = grabbed_confined(d)
            c.destroy()
            round_trip(d)
            self.move_real(0, 150, 150)
            for _ in range(2):
                xdotool(self.xvfb.display, "click", 1)
                press = next_event(d, (X.ButtonPress,))
                self.assertIsNotNone(press, p.log())
                self.assertEqual(press.window.id, a.id)
                self.assertIsNotNone(next_event(d, (X.ButtonRelease,)), p.log())
            self.assertEqual(real_location(self.xvfb.display), (0, 150, 150))
            self.assertNotIn("dropped: its passive grab cannot start", p.log())
            self.assertTrue(self.server_grab_free(), p.log())
            a.destroy()
            round_trip(d)
            # The grab window goes: a window made again under its id has no
            # grab, so a press there does not take the pointer into the old
            # grab's confine-to window.
            g, c = grabbed_confined(d)
            g.destroy()
            round_trip(d)
            # The client library hands out the freed id next when told to
            # start its search there.
            d.display.last_resource_id = g.id & d.display.info.resource_id_mask
            again = self.window(d, 100, 100, BUTTONS)
            self.assertEqual(again.id, g.id)
            xdotool(self.xvfb.display, "click", 1)
            self.assertIsNotNone(next_event(d, (X.ButtonPress,)), p.log())
            self.assertIsNotNone(next_event(d, (X.ButtonRelease,)), p.log())
            self.assertEqual(real_location(self.xvfb.display), (0, 150, 150))
            self.assertTrue(self.server_grab_free(), p.log())
        finally:
            d.close()


if __name__ == "__main__":
    harness.main()
