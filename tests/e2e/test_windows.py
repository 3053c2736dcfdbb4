#!/usr/bin/python3
"""Window requests through the proxy over a two-screen Xvfb: each window
exists once on every head at its place on that head's server, the client
sees its own ids and meta-screen geometry, and the answers and errors are
those of one wide Xvfb of the meta screen's size."""

import subprocess
import time

import harness
from harness import sync
from Xlib import X, display
from Xlib.protocol import request

RED = 0xff0000


def absolute(w):
    """A window's position in its server's root coordinates."""
    root = w.query_tree().root
    t = root.translate_coords(w, 0, 0)
    return t.x, t.y


def client_windows(d, size):
    """The windows of a server's tree that have the given size."""
    found = []

    def walk(w):
        for c in w.query_tree().children:
            g = c.get_geometry()
            if (g.width, g.height) == size:
                found.append(c)
            walk(c)

    walk(d.screen().root)
    return found


def bad_value(e):
    return getattr(e.resource_id, "id", e.resource_id)


class Errors:
    """Collects the X errors of one connection."""

    def __init__(self, d):
        self.seen = []
        d.set_error_handler(lambda e, r: self.seen.append(e))

    def take(self):
        seen, self.seen = self.seen, []
        return seen


class Windows(harness.ProxyTestCase):
    def setUp(self):
        super().setUp()
        self.proxy = self.start_proxy()
        self.d = display.Display(self.proxy.display)
        self.heads = [display.Display(f"{self.xvfb.display}.{i}") for i in (0, 1)]

    def tearDown(self):
        for d in [self.d, *self.heads]:
            d.close()
        super().tearDown()

    def test_a_window_across_the_seam_exists_once_on_each_head_at_its_place(self):
        s = self.d.screen()
        w = s.root.create_window(700, 100, 600, 300, 0, s.root_depth, background_pixel=RED)
        w.map()
        sync(self.d)
        copies = [client_windows(h, (600, 300)) for h in self.heads]
        self.assertEqual([len(c) for c in copies], [1, 1])
        self.assertEqual(absolute(copies[0][0]), (700, 100))
        self.assertEqual(absolute(copies[1][0]), (700 - 1024, 100))
        # The client's view: its own id, meta-screen geometry, nothing else.
        out = subprocess.run(["xwininfo", "-root", "-tree", "-display", self.proxy.display],
                             capture_output=True, text=True, timeout=30).stdout
        self.assertIn("1 child:", out)
        self.assertIn(f"0x{w.id:x} (has no name): ()  600x300+700+100  +700+100", out)
        g = s.root.get_geometry()
        self.assertEqual((g.x, g.y, g.width, g.height, g.root), (0, 0, 2048, 768, s.root))
        # Each head shows its part; the seam is cut exactly at x = 1024.
        time.sleep(0.2)
        left = self.heads[0].screen().root.get_image(0, 100, 1024, 1, X.ZPixmap, 0xffffffff).data
        right = self.heads[1].screen().root.get_image(0, 100, 1024, 1, X.ZPixmap, 0xffffffff).data
        red = lambda row: [i for i in range(1024) if row[4 * i:4 * i + 3] == b"\0\0\xff"]
        self.assertEqual(red(left), list(range(700, 1024)))
        self.assertEqual(red(right), list(range(0, 276)))

    def test_a_window_on_one_head_is_made_on_every_head(self):
        s = self.d.screen()
        w = s.root.create_window(10, 20, 123, 45, 0, s.root_depth)
        w.map()
        sync(self.d)
        copies = [client_windows(h, (123, 45)) for h in self.heads]
        self.assertEqual([len(c) for c in copies], [1, 1])
        self.assertEqual(absolute(copies[1][0]), (10 - 1024, 20))

    def test_moves_and_resizes_reach_both_copies(self):
        # What xdotool windowmove and windowsize send (xdotool itself needs
        # XKEYBOARD, which the proxy does not offer yet).
        s = self.d.screen()
        w = s.root.create_window(700, 100, 600, 300, 0, s.root_depth)
        w.map()
        w.configure(x=900, y=200)
        w.configure(width=300, height=150)
        sync(self.d)
        copies = [client_windows(h, (300, 150)) for h in self.heads]
        self.assertEqual([len(c) for c in copies], [1, 1])
        self.assertEqual(absolute(copies[0][0]), (900, 200))
        self.assertEqual(absolute(copies[1][0]), (900 - 1024, 200))
        g = w.get_geometry()
        self.assertEqual((g.x, g.y, g.width, g.height), (900, 200, 300, 150))


def outside_range(d):
    return d.display.info.resource_id_base + d.display.info.resource_id_mask + 1


def create_outside_range(d):
    request.CreateWindow(display=d.display, onerror=None, depth=0, wid=outside_range(d),
                         parent=d.screen().root, x=0, y=0, width=1, height=1, border_width=0,
                         window_class=X.InputOutput, visual=X.CopyFromParent, attrs={})


def scenario(d):
    """The same requests on any server; what it answers, without ids."""
    s = d.screen()
    errors = Errors(d)
    out = {}
    parent = s.root.create_window(700, 100, 600, 300, 2, s.root_depth,
                                  event_mask=X.StructureNotifyMask | X.ExposureMask,
                                  win_gravity=X.StaticGravity, bit_gravity=X.NorthWestGravity)
    child = parent.create_window(10, 20, 50, 60, 1, s.root_depth)
    other = parent.create_window(30, 40, 50, 60, 0, s.root_depth)
    only = parent.create_window(0, 0, 5, 5, 0, 0, X.InputOnly)
    parent.map()
    parent.map_sub_windows()
    sync(d)
    a = parent.get_attributes()
    out["attributes"] = (a.map_state, a.win_class, a.bit_gravity, a.win_gravity, a.your_event_mask,
                         a.all_event_masks, a.override_redirect, a.visual == s.root_visual)
    out["inputonly"] = only.get_attributes().win_class
    g = child.get_geometry()
    out["geometry"] = (g.x, g.y, g.width, g.height, g.border_width, g.depth, g.root == s.root)
    tree = parent.query_tree()
    ids = {child.id: "child", other.id: "other", only.id: "only"}
    out["tree"] = ([ids.get(c.id) for c in tree.children], tree.parent == s.root, tree.root == s.root)
    out["root parent"] = s.root.query_tree().parent == 0
    t = parent.translate_coords(s.root, 715, 125)
    out["translate"] = (t.x, t.y, {child.id: "child", other.id: "other", 0: None}.get(t.child.id if t.child else 0, "?"))
    t = s.root.translate_coords(child, 0, 0)
    out["to root"] = (t.x, t.y)
    child.configure(stack_mode=X.Opposite, sibling=other)
    other.circulate(X.RaiseLowest)
    parent.circulate(X.LowerHighest)
    sync(d)
    out["stacking"] = [ids.get(c.id) for c in parent.query_tree().children]
    child.unmap()
    out["unmapped"] = child.get_attributes().map_state
    parent.unmap_sub_windows()
    out["children unmapped"] = [c.get_attributes().map_state for c in parent.query_tree().children]
    parent.destroy_sub_windows()
    sync(d)
    out["destroyed"] = len(parent.query_tree().children)
    out["errors so far"] = [type(e).__name__ for e in errors.take()]

    # Errors, each with the client's id and the request's opcode.
    bad = parent.id + 0x4321
    cases = [
        ("BadWindow map", lambda: d.create_resource_object("window", bad).map(), bad),
        ("BadWindow parent", lambda: d.create_resource_object("window", bad).create_window(
            0, 0, 1, 1, 0, 0), bad),
        ("BadMatch save set", lambda: parent.change_save_set(X.SetModeInsert), None),
        ("BadMatch sibling", lambda: parent.configure(sibling=child), None),
        ("BadValue width", lambda: parent.configure(width=0), None),
        ("BadIDChoice", lambda: create_outside_range(d), outside_range(d)),
    ]
    for name, make, value in cases:
        make()
        sync(d)
        seen = errors.take()
        # Codes, not classes: the library names codes by the extensions it
        # knows of each server.
        out[name] = [(e.code, e.major_opcode, e.minor_opcode, bad_value(e) == value if value else None)
                     for e in seen]
    return out


class SameAsOneWideServer(harness.ProxyTestCase):
    """The client's view through the proxy equals that of a 2048x768 Xvfb."""

    def test_answers_and_errors(self):
        proxy = self.start_proxy()
        wide = harness.Xvfb(screens=1, size="2048x768x24")
        try:
            results = []
            for name in (proxy.display, wide.display):
                d = display.Display(name)
                results.append(scenario(d))
                d.close()
            through, direct = results
            for key in direct:
                self.assertEqual(through[key], direct[key], key)
        finally:
            wide.stop()

    def test_only_one_error_when_both_heads_refuse(self):
        proxy = self.start_proxy()
        d = display.Display(proxy.display)
        errors = Errors(d)
        s = d.screen()
        # A redirect on the root that another client holds: both heads
        # refuse, the client hears it once.
        holder = display.Display(proxy.display)
        holder.screen().root.change_attributes(event_mask=X.SubstructureRedirectMask)
        sync(holder)
        s.root.change_attributes(event_mask=X.SubstructureRedirectMask)
        sync(d)
        seen = errors.take()
        self.assertEqual([(type(e).__name__, e.major_opcode) for e in seen], [("BadAccess", 2)])
        # The set-up reply of a new client shows the root's selections.
        third = display.Display(proxy.display)
        self.assertEqual(third.screen().current_input_mask & X.SubstructureRedirectMask,
                         X.SubstructureRedirectMask)
        for c in (third, holder, d):
            c.close()


class SaveSets(harness.ProxyTestCase):
    def test_a_framed_window_returns_under_the_root_when_its_manager_leaves(self):
        proxy = self.start_proxy()
        results = []
        wide = harness.Xvfb(screens=1, size="2048x768x24")
        try:
            for name in (proxy.display, wide.display):
                b = display.Display(name)
                a = display.Display(name)
                s = a.screen()
                app = b.screen().root.create_window(900, 200, 300, 100, 0, s.root_depth)
                sync(b)
                frame = s.root.create_window(950, 150, 400, 300, 0, s.root_depth)
                frame.map()
                app_in_a = a.create_resource_object("window", app.id)
                app_in_a.reparent(frame, 10, 20)
                app_in_a.change_save_set(X.SetModeInsert)
                app_in_a.map()
                sync(a)
                a.close()
                time.sleep(0.3)
                tree = b.screen().root.query_tree()
                g = app.get_geometry()
                results.append(([c.id == app.id for c in tree.children], g.x, g.y,
                                app.get_attributes().map_state))
                if name == proxy.display:
                    copies = [client_windows(h, (300, 100))
                              for h in (display.Display(f"{self.xvfb.display}.{i}") for i in (0, 1))]
                    results.append(([len(c) for c in copies], absolute(copies[0][0]),
                                     absolute(copies[1][0])))
                b.close()
        finally:
            wide.stop()
        through, heads, direct = results
        self.assertEqual(through, direct)
        self.assertEqual(through, ([True], 960, 170, X.IsViewable))
        self.assertEqual(heads, ([1, 1], (960, 170), (960 - 1024, 170)))


class KeepVisible(harness.ProxyTestCase):
    def keep_visible_proxy(self):
        """A client of a proxy whose 2560x1024 meta-screen is larger than its
        two heads and which keeps 50 pixels of each window on them."""
        a, b = (f"{self.xvfb.display}.{i}" for i in (0, 1))
        proxy = harness.Proxy(["metaScreen", "main", "width", "2560", "height", "1024",
                               "keepWindowsVisible", "50", "screen", a, "screen", b])
        self.proxies.append(proxy)
        return display.Display(proxy.display)

    def test_a_window_mapped_where_no_head_shows_is_moved_into_view(self):
        d = self.keep_visible_proxy()
        s = d.screen()
        self.assertEqual((s.width_in_pixels, s.height_in_pixels), (2560, 1024))
        w = s.root.create_window(2300, 900, 200, 100, 0, s.root_depth)
        inside = s.root.create_window(100, 100, 200, 100, 0, s.root_depth)
        w.map()
        inside.map()
        sync(d)
        # At least 50 pixels of it in each direction lie on the heads.
        g = w.get_geometry()
        self.assertEqual((g.x, g.y), (2048 + 150 - 200, 768 + 50 - 100))
        g = inside.get_geometry()
        self.assertEqual((g.x, g.y), (100, 100))
        head = display.Display(f"{self.xvfb.display}.1")
        copies = client_windows(head, (200, 100))
        self.assertEqual(sorted(absolute(c) for c in copies), [(100 - 1024, 100), (1998 - 1024, 718)])
        head.close()
        d.close()

    def test_a_program_position_no_head_shows_is_moved_in_the_size_hints(self):
        d = self.keep_visible_proxy()
        s = d.screen()
        w = s.root.create_window(0, 0, 200, 100, 0, s.root_depth)
        shown = s.root.create_window(0, 0, 200, 100, 0, s.root_depth)
        # PPosition and PSize at a place beyond the heads, and one on them:
        # the 18 words of WM_SIZE_HINTS, flags then x, y, width, height.
        hints_atom, size_hints = d.intern_atom("WM_NORMAL_HINTS"), d.intern_atom("WM_SIZE_HINTS")
        for window, x, y in ((w, 2300, 900), (shown, 300, 200)):
            window.change_property(hints_atom, size_hints, 32, [0x4 | 0x8, x, y, 200, 100] + [0] * 13)
        sync(d)
        read = lambda window: tuple(window.get_full_property(hints_atom, size_hints).value[1:3])
        self.assertEqual(read(w), (2048 + 150 - 200, 768 + 50 - 100))
        self.assertEqual(read(shown), (300, 200))
        d.close()


def exposed_by_growing(d, size=(200, 150), grown=(300, 200)):
    """What the Expose events of a window with NorthWest bit gravity cover
    when it grows, as (x, y) pixels; it lies across the seam of two heads."""
    s = d.screen()
    w = s.root.create_window(900, 100, *size, 0, s.root_depth, event_mask=X.ExposureMask,
                             bit_gravity=X.NorthWestGravity, override_redirect=True,
                             background_pixel=0)
    w.map()

    def exposed(wait):
        time.sleep(wait)
        sync(d)
        area = set()
        while d.pending_events():
            e = d.next_event()
            if e.type == X.Expose and e.window.id == w.id:
                area.update((x, y) for y in range(e.y, e.y + e.height)
                            for x in range(e.x, e.x + e.width))
        return area
    exposed(0.3)
    w.configure(width=grown[0], height=grown[1])
    area = exposed(0.5)
    w.destroy()
    sync(d)
    return area


class BitGravityRefresh(harness.WideProxyTestCase):
    def test_a_grown_window_is_exposed_whole_with_refresh_bit_gravity(self):
        whole = {(x, y) for y in range(200) for x in range(300)}
        new_part = whole - {(x, y) for y in range(150) for x in range(200)}
        direct = display.Display(self.wide.display)
        self.assertEqual(exposed_by_growing(direct), new_part)
        direct.close()
        for args, expected in (((), new_part), (("workarounds", "RefreshBitGravity"), whole)):
            with self.subTest(args):
                d = display.Display(self.start_proxy(args).display)
                self.assertEqual(exposed_by_growing(d), expected)
                d.close()


if __name__ == "__main__":
    harness.main()
