"""The one pointer across the heads: the real pointer pushed into a head's
border band on Xvfb arrives on the neighbouring head, wraps on a single
head, is warped by clients through the proxy, pans a head that follows
the pointer; checked with xdotool on Xvfb and QueryPointer through the
proxy."""

import harness
from harness import push, real_location
from Xlib import X
from Xlib import display as xdisplay


def warps(p):
    """The pointer's moves to another head, leaving out where start-up and
    resets put it (from no head)."""
    return sum(1 for line in p.log().splitlines()
               if "Pointer warped to" in line and " from (none) " not in line)


def grab(d):
    """An active pointer grab of the client on its root, unconfined."""
    assert d.screen().root.grab_pointer(False, X.PointerMotionMask, X.GrabModeAsync, X.GrabModeAsync,
                                        X.NONE, X.NONE, X.CurrentTime) == X.GrabSuccess
    d.sync()


class PointerAcrossHeads(harness.ProxyTestCase):
    def proxy(self, args):
        p = harness.Proxy(["logTypes", "steps", *args])
        self.proxies.append(p)
        return p

    def query(self, p):
        d = xdisplay.Display(p.display)
        try:
            r = d.screen().root.query_pointer()
            return r.root_x, r.root_y, d.screen().root.id == r.root.id
        finally:
            d.close()

    def test_border_band_crosses_at_the_same_physical_height(self):
        a, b = (f"{self.xvfb.display}.{i}" for i in range(2))
        p = self.proxy(["screen", a, "borderWidth", "8", "screen", b, "borderWidth", "8"])
        push(self.xvfb.display, 0, 1020, 300)
        # The real pointer goes over to screen 1, at the height it left.
        loc = harness.wait_until(lambda: (lambda l: l if l[0] == 1 else None)(real_location(self.xvfb.display)))
        self.assertIsNotNone(loc, p.log())
        screen, x, y = loc
        self.assertEqual(y, 300)
        self.assertGreaterEqual(x, 8)
        self.assertLess(x, 40)
        # The proxy's view: on head 1 (which starts at 1008), 8 rows of border less.
        rx, ry, same = self.query(p)
        self.assertTrue(same)
        self.assertEqual((rx, ry), (1008 + x - 8, 292))
        self.assertTrue(warps(p), p.log())

    def test_north_of_crosses_the_top_edge(self):
        a, b = (f"{self.xvfb.display}.{i}" for i in range(2))
        p = self.proxy(["screen", a, "borderWidth", "8", "screen", b, "northOf", a,
                        "borderWidth", "8"])
        push(self.xvfb.display, 0, 400, 2)
        loc = harness.wait_until(lambda: (lambda l: l if l[0] == 1 else None)(real_location(self.xvfb.display)))
        self.assertIsNotNone(loc, p.log())
        self.assertEqual(loc[1], 400)
        self.assertGreater(loc[2], 730)
        rx, ry, _ = self.query(p)
        self.assertEqual(rx, 392)
        self.assertLess(ry, 752)

    def test_client_warp_lands_on_the_right_screen(self):
        # xdotool fakes motion through XTEST, which the proxy does not offer
        # yet: the warp is the client's own WarpPointer.
        p = self.proxy(self.head_args())
        d = xdisplay.Display(p.display)

        def warp(x, y):
            d.screen().root.warp_pointer(x, y)
            d.screen().root.query_pointer()  # a round trip the proxy serves
        try:
            warp(1500, 300)
            self.assertEqual(harness.wait_until(lambda: real_location(self.xvfb.display) == (1, 476, 300) and
                                        real_location(self.xvfb.display)),
                             (1, 476, 300), p.log())
            self.assertTrue(warps(p), p.log())
            # Within one head only the real pointer moves.
            warp(1600, 310)
            self.assertEqual(harness.wait_until(lambda: real_location(self.xvfb.display) == (1, 576, 310) and
                                        real_location(self.xvfb.display)), (1, 576, 310))
        finally:
            d.close()

    def test_query_after_a_client_warp(self):
        # A second client sees where the first one warped the pointer; the
        # first stays connected, as the proxy resets (and centres the pointer
        # on the first head) once its last client has left.
        p = self.proxy(self.head_args())
        d = xdisplay.Display(p.display)
        try:
            d.screen().root.warp_pointer(1500, 300)
            d.screen().root.query_pointer()
            self.assertTrue(harness.wait_until(lambda: real_location(self.xvfb.display) == (1, 476, 300)))
            self.assertEqual(self.query(p), (1500, 300, True), p.log())
            # A warp within head 1 moves only the real pointer: no second crossing.
            d.screen().root.warp_pointer(1600, 310)
            d.screen().root.query_pointer()
            self.assertTrue(harness.wait_until(lambda: real_location(self.xvfb.display) == (1, 576, 310)))
            self.assertEqual(self.query(p), (1600, 310, True))
            self.assertEqual(warps(p), 1, p.log())
        finally:
            d.close()

    def test_a_client_warp_across_the_seam_within_its_window(self):
        # A warp is reported as if the user had moved the pointer there: a
        # window lying across the seam is told of the motion on its far side,
        # the proxy warping twice so that any server reports it.
        if self.screens < 2:
            self.skipTest("a seam needs two heads")
        p = self.proxy(self.head_args())
        d = xdisplay.Display(p.display)
        try:
            root = d.screen().root
            w = root.create_window(824, 100, 400, 200, 0, X.CopyFromParent,
                                   event_mask=X.PointerMotionMask)
            w.map()
            root.warp_pointer(900, 150)
            root.query_pointer()

            def motion_until(x, y):
                seen = []

                def arrived():
                    root.query_pointer()
                    while d.pending_events():
                        e = d.next_event()
                        if e.type == X.MotionNotify:
                            seen.append((e.window.id, e.root_x, e.root_y, e.event_x, e.event_y,
                                         e.same_screen))
                    return seen and seen[-1][1:3] == (x, y)
                harness.wait_until(arrived)
                return seen
            motion_until(900, 150)
            for x, y, simulations in [(1050, 160, 1), (900, 170, 2), (1500, 500, 2)]:
                root.warp_pointer(x, y)
                if x < 824 + 400 and y < 100 + 200:
                    self.assertEqual(motion_until(x, y)[-1], (w.id, x, y, x - 824, y - 100, 1), p.log())
                else:
                    root.query_pointer()
                self.assertEqual(p.log().count("Simulate mouse pointer motion"), simulations, p.log())
            self.assertEqual(real_location(self.xvfb.display), (1, 476, 500))
            self.assertEqual(warps(p), 3, p.log())
        finally:
            d.close()

    def test_reset_centres_the_pointer_on_the_first_head(self):
        p = self.proxy(self.head_args())
        d = xdisplay.Display(p.display)
        d.screen().root.warp_pointer(1500, 300)
        d.screen().root.query_pointer()
        d.close()
        self.assertTrue(harness.wait_until(lambda: real_location(self.xvfb.display) == (0, 512, 384)), p.log())
        self.assertEqual(self.query(p), (512, 384, True))
        # Put there as any move of the proxy's own, at start and at reset.
        self.assertEqual(p.log().count(" from (none) by (NULL)"), 2, p.log())

    def test_a_grabbed_pointer_another_program_moves_stays_where_it_was_put(self):
        # The server reports no crossing on the old screen when a program
        # warps the pointer onto another: the polls of the grab find it on
        # head 1 and take it there, not back to the seam.
        p = self.proxy(["logTypes", "XHints", *self.head_args()])
        d = xdisplay.Display(p.display)
        try:
            grab(d)
            push(self.xvfb.display, 1, 300, 400)
            self.assertTrue(harness.wait_until(lambda: self.query(p) == (1024 + 300, 400, True)), p.log())
            polls = p.log().count("Pointer polled")
            self.assertTrue(harness.wait_until(lambda: p.log().count("Pointer polled") >= polls + 3),
                            p.log())
            self.assertEqual(real_location(self.xvfb.display), (1, 300, 400), p.log())
            self.assertEqual(self.query(p), (1024 + 300, 400, True))
            self.assertNotIn("Undo screen crossing", p.log())
        finally:
            d.close()

    def test_return_trip_from_the_left_border_band(self):
        a, b = (f"{self.xvfb.display}.{i}" for i in range(2))
        p = self.proxy(["screen", a, "borderWidth", "8", "screen", b, "borderWidth", "8"])
        # A client stays connected, so no reset moves the pointer between steps.
        d = xdisplay.Display(p.display)
        try:
            push(self.xvfb.display, 0, 1020, 300)
            self.assertIsNotNone(harness.wait_until(lambda: real_location(self.xvfb.display)[0] == 1), p.log())
            push(self.xvfb.display, 1, 2, 320)
            loc = harness.wait_until(lambda: (lambda l: l if l[0] == 0 else None)(real_location(self.xvfb.display)))
            self.assertIsNotNone(loc, p.log())
            screen, x, y = loc
            self.assertEqual(y, 320)
            self.assertGreater(x, 980)
            self.assertLessEqual(x, 1015)
            self.assertEqual(self.query(p), (x - 8, 312, True))
            self.assertEqual(warps(p), 2, p.log())
        finally:
            d.close()


class WrapOnOneHead(PointerAcrossHeads):
    screens = 1

    def test_wrap_x_on_a_single_head(self):
        a = f"{self.xvfb.display}.0"
        p = self.proxy(["screen", a, "borderWidth", "8", "pointer", "wrapX", "on"])
        push(self.xvfb.display, 0, 2, 300)
        loc = harness.wait_until(lambda: (lambda l: l if l[1] > 900 else None)(real_location(self.xvfb.display)))
        self.assertIsNotNone(loc, p.log())
        self.assertEqual(loc[0], 0)
        self.assertEqual(loc[2], 300)
        self.assertLessEqual(loc[1], 1015)  # inside the view, not in the band

    def test_follow_pointer_pans_the_head(self):
        a = f"{self.xvfb.display}.0"
        p = self.proxy(["metaScreen", "m", "width", "double", "screen", a, "borderWidth", "8",
                        "followPointerX", "100"])
        push(self.xvfb.display, 0, 1020, 300)

        self.assertTrue(harness.wait_until(lambda: "Pan " in p.log()), p.log())
        # The head's root window inside the view window moved left by one step.
        self.assertIn(-100, self.root_offsets(), p.log())

    def test_a_grabbed_pointer_at_the_edge_pans_the_head(self):
        # Under a client's grab the view window reports no crossing: the
        # polled pointer, resting at the edge, pans the head.
        a = f"{self.xvfb.display}.0"
        p = self.proxy(["metaScreen", "m", "width", "double", "screen", a, "borderWidth", "8",
                        "followPointerX", "100"])
        d = xdisplay.Display(p.display)
        try:
            grab(d)
            push(self.xvfb.display, 0, 1020, 300)
            self.assertTrue(harness.wait_until(lambda: "Pan " in p.log()), p.log())
            # Whole steps while it rests there (one pause, then each poll pans).
            offsets = [x for x in self.root_offsets() if x < 0 and x % 100 == 0]
            self.assertTrue(offsets, p.log())
            # The pointer stays on the head, pushing at its edge.
            self.assertEqual(real_location(self.xvfb.display)[0], 0)
        finally:
            d.close()

    # Without a border band the server itself holds a confined pointer on
    # the head's last column: resting there it still pushes, and pans.
    def test_a_confined_pointer_held_on_the_last_column_pans_the_head(self):
        a = f"{self.xvfb.display}.0"
        p = self.proxy(["metaScreen", "m", "width", "double", "screen", a, "borderWidth", "0",
                        "followPointerX", "100"])
        d = xdisplay.Display(p.display)
        try:
            root = d.screen().root
            self.assertEqual(root.grab_pointer(False, X.PointerMotionMask, X.GrabModeAsync,
                                               X.GrabModeAsync, root, X.NONE, X.CurrentTime),
                             X.GrabSuccess)
            d.sync()
            push(self.xvfb.display, 0, 1023, 300)
            self.assertTrue(harness.wait_until(lambda: "Pan " in p.log()), p.log())
            self.assertTrue([x for x in self.root_offsets(2 * 1024) if x < 0 and x % 100 == 0],
                            p.log())
        finally:
            d.close()

    def root_offsets(self, width=2 * 1008):
        d = xdisplay.Display(self.xvfb.display)
        try:
            found = []

            def walk(w, depth):
                g = w.get_geometry()
                if depth == 3 and g.width == width:
                    found.append(g.x)
                if depth < 3:
                    for c in w.query_tree().children:
                        walk(c, depth + 1)
            walk(d.screen(0).root, 0)
            return found
        finally:
            d.close()

    # The two-head cases need two screens.
    test_border_band_crosses_at_the_same_physical_height = None
    test_north_of_crosses_the_top_edge = None
    test_client_warp_lands_on_the_right_screen = None
    test_query_after_a_client_warp = None
    test_reset_centres_the_pointer_on_the_first_head = None
    test_return_trip_from_the_left_border_band = None
    test_a_grabbed_pointer_another_program_moves_stays_where_it_was_put = None


if __name__ == "__main__":
    harness.main()
