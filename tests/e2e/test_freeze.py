"""Frozen grabs, a grab's confine-to window that moves,
ChangeActivePointerGrab, WarpPointer with a source rectangle and the
crossing events of moves across the seam, grabbed or not. Each
scenario runs the same python3-xlib client through the proxy (two 1024x768
heads side by side) and straight on one 2048x768 Xvfb screen, the real
pointer driven with xdotool; the two event records must agree."""

import time

import harness
from harness import xdotool
from Xlib import X, Xatom
from Xlib import display as xdisplay

BUTTONS = X.ButtonPressMask | X.ButtonReleaseMask
POINTER_EVENTS = (X.ButtonPress, X.ButtonRelease, X.MotionNotify)


class Seat:
    """A client display and the real pointer behind it, in the client's
    meta-screen coordinates."""

    def __init__(self, client_display, real_display, head_width):
        self.d = xdisplay.Display(client_display)
        self.real = real_display
        self.head_width = head_width

    def real_place(self, x, y):
        if self.head_width:
            return x // self.head_width, x % self.head_width, y
        return 0, x, y

    def location(self):
        return harness.real_location(self.real)

    def move(self, x, y, wait=True):
        place = self.real_place(x, y)
        # Coming from another screen the proxy takes the pointer over at the
        # border it crossed; a second move then puts it where asked.
        for _ in range(2 if wait else 1):
            xdotool(self.real, "mousemove", "--screen", *place)
            if not wait or harness.wait_until(lambda: self.location() == place, 3):
                return
        raise AssertionError(f"pointer at {self.location()}, not {place}")

    def button(self, action, button=1):
        xdotool(self.real, action, button)

    def window(self, x, y, w=200, h=200, mask=0, parent=None):
        parent = parent or self.d.screen().root
        win = parent.create_window(x, y, w, h, 0, X.CopyFromParent, event_mask=mask,
                                   override_redirect=True)
        win.map()
        self.sync()
        return win

    def sync(self):
        self.d.get_input_focus()

    def settle(self):
        """Lets the real server deliver what it is going to; a frozen device
        holds its events back whatever the wait."""
        time.sleep(0.3)
        self.sync()

    def events(self):
        out = []
        while self.d.pending_events():
            e = self.d.next_event()
            if e.type in POINTER_EVENTS:
                out.append(e)
        return out

    def next_event(self, timeout=10):
        end = time.time() + timeout
        while time.time() < end:
            while self.d.pending_events():
                e = self.d.next_event()
                if e.type in POINTER_EVENTS:
                    return e
            time.sleep(0.05)
        return None

    def pointer(self):
        p = self.d.screen().root.query_pointer()
        return p.root_x, p.root_y

    def close(self):
        self.d.close()


def describe(e, names):
    kind = {X.ButtonPress: "press", X.ButtonRelease: "release", X.MotionNotify: "motion"}[e.type]
    return (kind, names.get(e.window.id, hex(e.window.id)), e.root_x, e.root_y)


# Scenarios: each takes a seat and returns its record of what the client saw.
# Pointer positions lie on head 1 of the proxy so that the meta-screen
# coordinates differ from the real ones.

def freeze_cycle(s):
    """A synchronous passive grab freezes the pointer at the press;
    SyncPointer lets events through up to the next button event and freezes
    again; AsyncPointer thaws."""
    a = s.window(1100, 100)
    names = {a.id: "a"}
    a.grab_button(1, X.AnyModifier, False, BUTTONS | X.PointerMotionMask, X.GrabModeSync,
                  X.GrabModeAsync, X.NONE, X.NONE)
    s.sync()
    s.move(1150, 150)
    s.button("mousedown")
    record = [("pressed", [describe(e, names) for e in [s.next_event()] if e])]
    # Frozen: the motion and the clicks of button 2 wait on the server.
    s.move(1170, 160, wait=False)
    s.button("click", 2)
    s.button("mouseup")
    s.settle()
    record.append(("frozen", [describe(e, names) for e in s.events()]))
    s.d.allow_events(X.SyncPointer, X.CurrentTime)
    first = s.next_event()
    s.settle()
    record.append(("sync", [describe(e, names) for e in [first] + s.events() if e]))
    s.d.allow_events(X.SyncPointer, X.CurrentTime)
    first = s.next_event()
    s.settle()
    record.append(("sync again", [describe(e, names) for e in [first] + s.events() if e]))
    s.d.allow_events(X.AsyncPointer, X.CurrentTime)
    last = s.next_event()
    s.settle()
    record.append(("async", [describe(e, names) for e in [last] + s.events() if e]))
    return record


def replay(s):
    """ReplayPointer gives the press that activated a parent's grab to the
    child below it, which selected presses itself."""
    parent = s.window(1100, 100)
    child = s.window(50, 50, 100, 100, BUTTONS, parent=parent)
    names = {parent.id: "parent", child.id: "child"}
    parent.grab_button(1, X.AnyModifier, False, BUTTONS, X.GrabModeSync, X.GrabModeAsync,
                       X.NONE, X.NONE)
    s.sync()
    s.move(1170, 170)
    s.button("mousedown")
    record = [("grabbed", [describe(e, names) for e in [s.next_event()] if e])]
    s.d.allow_events(X.ReplayPointer, X.CurrentTime)
    replayed = s.next_event()
    s.button("mouseup")
    released = s.next_event()
    s.settle()
    record.append(("replayed", [describe(e, names) for e in [replayed, released] + s.events() if e]))
    return record


def change_active_grab(s):
    """ChangeActivePointerGrab changes what an active grab reports."""
    w = s.window(1100, 100)
    names = {w.id: "w"}
    s.move(1150, 150)
    status = w.grab_pointer(False, X.ButtonPressMask, X.GrabModeAsync, X.GrabModeAsync, X.NONE,
                            X.NONE, X.CurrentTime)
    record = [("grab", status)]
    s.move(1160, 160)
    s.button("click")
    record.append(("presses only", [describe(e, names) for e in [s.next_event()] if e]))
    s.d.change_active_pointer_grab(X.PointerMotionMask, X.NONE, X.CurrentTime)
    s.sync()
    s.move(1180, 170)
    motion = s.next_event()
    s.button("click")
    s.settle()
    record.append(("motion only", [describe(e, names) for e in [motion] + s.events() if e]))
    s.d.ungrab_pointer(X.CurrentTime)
    s.sync()
    return record


def presses_only(s):
    """A client that asks for presses alone gets no releases, whether the
    press starts an implicit grab or a passive one."""
    plain = s.window(1100, 100, mask=X.ButtonPressMask)
    grabbing = s.window(1400, 100)
    names = {plain.id: "plain", grabbing.id: "grabbing"}
    grabbing.grab_button(1, X.AnyModifier, False, X.ButtonPressMask, X.GrabModeAsync,
                         X.GrabModeAsync, X.NONE, X.NONE)
    s.sync()
    record = []
    for x in (1150, 1450):
        s.move(x, 150)
        s.button("click")
        first = s.next_event()
        s.settle()
        record.append([describe(e, names) for e in [first] + s.events() if e])
    return record


def warp_with_source(s):
    """WarpPointer with a source window moves the pointer only when it lies
    in the source rectangle and in the window."""
    src = s.window(1100, 100, 200, 200)
    record = []
    cases = [
        # pointer, source rectangle (x, y, width, height), relative move
        ((1150, 150), (0, 0, 200, 200), (10, 5)),
        ((1150, 150), (60, 0, 100, 100), (10, 5)),      # left of the rectangle
        ((1150, 150), (0, 0, 40, 40), (10, 5)),         # right of it
        ((1150, 150), (40, 40, 0, 0), (-20, 30)),       # zero size: to the window's edge
        ((1350, 150), (40, 40, 0, 0), (-20, 30)),       # right of the window
        ((1150, 350), (40, 40, 0, 0), (-20, 30)),       # below the window
        ((500, 150), (0, 0, 200, 200), (10, 5)),        # other head
    ]
    for (px, py), (sx, sy, sw, sh), (dx, dy) in cases:
        s.move(px, py)
        s.d.warp_pointer(dx, dy, src, sx, sy, sw, sh)
        s.sync()
        record.append(((px, py), (sx, sy, sw, sh), s.pointer()))
    return record


def confine_to_moves(s):
    """A window the pointer is confined to moves: on a single server the
    pointer follows into it, onto the other head and back over the seam."""
    w = s.window(600, 200, 400, 200)
    s.move(700, 300)
    status = w.grab_pointer(False, X.PointerMotionMask, X.GrabModeAsync, X.GrabModeAsync, w,
                            X.NONE, X.CurrentTime)
    s.settle()
    record = [("grabbed", status, s.pointer())]
    for x in (1300, 900, 200):
        w.configure(x=x)
        s.settle()
        record.append((x, s.pointer()))
    s.d.ungrab_pointer(X.CurrentTime)
    s.sync()
    w.destroy()
    s.sync()
    return record


def confine_to_off_screen(s):
    """The window a grab confines the pointer to moves wholly off the
    screen, past each edge: the grab ends where the pointer is, another
    client may grab, and that client's window sees the pointer come in."""
    other = xdisplay.Display(s.d.get_display_name())
    watched = other.screen().root.create_window(
        1200, 0, 600, 700, 0, X.CopyFromParent, override_redirect=True,
        event_mask=X.EnterWindowMask | X.LeaveWindowMask | X.PointerMotionMask)
    watched.map()
    other.sync()
    w = s.window(600, 200, 400, 200)
    record = []
    try:
        for x, y in ((3000, 200), (-500, 200), (600, 900), (700, -300)):
            s.move(700, 300)
            status = w.grab_pointer(False, X.PointerMotionMask, X.GrabModeAsync, X.GrabModeAsync,
                                    w, X.NONE, X.CurrentTime)
            w.configure(x=x, y=y)
            s.settle()
            where = s.pointer()
            taken = other.screen().root.grab_pointer(False, 0, X.GrabModeAsync, X.GrabModeAsync,
                                                     X.NONE, X.NONE, X.CurrentTime)
            other.ungrab_pointer(X.CurrentTime)
            other.sync()
            while other.pending_events():
                other.next_event()
            s.move(1300, 300, wait=False)
            s.settle()
            other.sync()
            seen = []
            while other.pending_events():
                e = other.next_event()
                if e.type in (X.EnterNotify, X.MotionNotify):
                    seen.append((e.type, e.root_x, e.root_y, e.event_x, e.event_y))
            moved = s.pointer()
            s.d.ungrab_pointer(X.CurrentTime)
            w.configure(x=600, y=200)
            s.sync()
            record.append(((x, y), status, where, taken, seen, moved))
    finally:
        w.destroy()
        s.sync()
        other.close()
    return record


CROSSINGS = {X.EnterNotify: "enter", X.LeaveNotify: "leave"}
CROSSING_MASKS = X.EnterWindowMask | X.LeaveWindowMask


def crossings(s, names, d=None):
    """The crossing events the client (or `d`) has had, once the server is
    done: kind, window, mode, detail, child, positions, state and the
    same-screen and focus flags."""
    s.settle()
    d = d or s.d
    d.sync()
    out = []
    while d.pending_events():
        e = d.next_event()
        if e.type in CROSSINGS:
            child = e.child.id if e.child else 0
            out.append((CROSSINGS[e.type], names.get(e.window.id, hex(e.window.id)), e.mode,
                        e.detail, names.get(child, child), e.root_x, e.root_y, e.event_x,
                        e.event_y, e.state, e.flags))
    return out


def warp_into_grab_window(s):
    """A client warps the pointer from the root into the window it grabbed
    with EnterWindowMask and back out: the window selected nothing itself,
    the grab's mask reports the entry and the exit (on the same head and
    across the seam, where the head left tells its windows nothing)."""
    root = s.d.screen().root
    record = []
    # pointer, grab window x
    cases = [((1500, 500), 1100), ((1500, 500), 900), ((300, 500), 1100), ((300, 500), 100),
             ((1500, 500), 100)]
    for start, x in cases:
        w = s.window(x, 100)
        names = {w.id: "w", root.id: "root"}
        s.move(*start)
        status = w.grab_pointer(False, X.EnterWindowMask | X.LeaveWindowMask, X.GrabModeAsync,
                                X.GrabModeAsync, X.NONE, X.NONE, X.CurrentTime)
        crossings(s, names)
        root.warp_pointer(x + 50, 150)
        entry = crossings(s, names)
        root.warp_pointer(*start)
        exit = crossings(s, names)
        s.d.ungrab_pointer(X.CurrentTime)
        w.destroy()
        crossings(s, names)
        record.append((start, x, status, entry, exit))
    return record


def nested_warps(s, grab=None):
    """Warps between nested windows on both heads and across the seam: a
    parent across the seam with a child on each head (one holding a
    grandchild) and a window on the first head, every one selecting
    crossings; without a grab, or under a grab of the parent (`grab`:
    owner-events), the grab's mask asking for crossings too. Each warp's
    crossing events, as one server gives them: details, children, focus."""
    root = s.d.screen().root
    s.move(300, 300)
    p = s.window(900, 100, 300, 300, CROSSING_MASKS)
    c0 = s.window(50, 50, 50, 50, CROSSING_MASKS, parent=p)
    c1 = s.window(150, 50, 100, 100, CROSSING_MASKS, parent=p)
    g1 = s.window(10, 10, 30, 30, CROSSING_MASKS, parent=c1)
    q = s.window(300, 500, 100, 100, CROSSING_MASKS)
    names = {p.id: "p", c0.id: "c0", c1.id: "c1", g1.id: "g1", q.id: "q", root.id: "root"}
    crossings(s, names)
    record = []
    if grab is not None:
        status = p.grab_pointer(grab, CROSSING_MASKS, X.GrabModeAsync, X.GrabModeAsync, X.NONE,
                                X.NONE, X.CurrentTime)
        record.append(("grab", status, crossings(s, names)))
    # into a child, over the seam into the other child's grandchild, out to
    # the parent, back over the seam, to an ancestor across the seam and
    # back, to the other head's window and back, out to the root
    for x, y in ((975, 175), (1065, 165), (1110, 250), (975, 175), (1150, 350), (975, 175),
                 (1065, 165), (350, 550), (1065, 165), (1500, 600), (960, 160), (300, 300)):
        root.warp_pointer(x, y)
        record.append(((x, y), crossings(s, names)))
    if grab is not None:
        s.d.ungrab_pointer(X.CurrentTime)
        record.append(("ungrab", crossings(s, names)))
    q.destroy()
    p.destroy()
    s.sync()
    return record


def confine_to_off_screen_crossings(s):
    """The grab client hears of the pointer leaving the confine-to window
    it grabbed with crossings, as the window moves off the screen and the
    grab ends; another client's window on the second head hears the pointer
    come in and go back to the first head."""
    other = xdisplay.Display(s.d.get_display_name())
    watched = other.screen().root.create_window(1200, 0, 600, 700, 0, X.CopyFromParent,
                                                override_redirect=True,
                                                event_mask=CROSSING_MASKS)
    watched.map()
    other.sync()
    w = s.window(600, 200, 400, 200)
    names = {w.id: "w", watched.id: "watched"}
    record = []
    try:
        for x, y in ((3000, 200), (600, 900)):
            s.move(700, 300)
            status = w.grab_pointer(False, CROSSING_MASKS, X.GrabModeAsync, X.GrabModeAsync, w,
                                    X.NONE, X.CurrentTime)
            crossings(s, names)
            crossings(s, names, other)
            w.configure(x=x, y=y)
            moved = crossings(s, names)
            s.move(1300, 300, wait=False)
            there = crossings(s, names, other)
            s.move(700, 300, wait=False)
            back = crossings(s, names, other)
            s.d.ungrab_pointer(X.CurrentTime)
            w.configure(x=600, y=200)
            s.sync()
            record.append(((x, y), status, moved, there, back))
    finally:
        w.destroy()
        s.sync()
        other.close()
    return record


def server_time(s):
    w = s.d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent,
                                        event_mask=X.PropertyChangeMask)
    w.change_property(s.d.intern_atom("ZELVO_TIME"), Xatom.STRING, 8, b"t")
    s.sync()
    while True:
        e = s.d.next_event()
        if e.type == X.PropertyNotify:
            w.destroy()
            return e.time


def grab_times(s):
    """The last pointer grab time decides: a GrabPointer stamped earlier
    is refused with GrabInvalidTime, one at or after it is granted."""
    root = s.d.screen().root
    early = server_time(s)
    time.sleep(0.05)
    late = server_time(s)
    record = []
    for stamp in (late, early, late, X.CurrentTime, early):
        status = root.grab_pointer(False, 0, X.GrabModeAsync, X.GrabModeAsync, X.NONE, X.NONE,
                                   stamp)
        s.d.ungrab_pointer(X.CurrentTime)
        s.sync()
        record.append(status)
    return record


def grab_at_the_servers_clock(s):
    """A GrabPointer with CurrentTime takes the server's clock as the grab
    happens, however long ago an event last showed a time: a later grab
    stamped between that last time and the grab is too old, one stamped
    after the grab is granted."""
    root = s.d.screen().root

    def grab(stamp):
        status = root.grab_pointer(False, 0, X.GrabModeAsync, X.GrabModeAsync, X.NONE, X.NONE,
                                   stamp)
        s.d.ungrab_pointer(X.CurrentTime)
        s.sync()
        return status
    seen = server_time(s)
    time.sleep(0.3)
    record = [grab(X.CurrentTime)]
    time.sleep(0.05)
    after = server_time(s)
    for stamp in (seen + 100, after):
        record.append(grab(stamp))
    return record


def moved_away_while_frozen(s):
    """Another program moves the pointer to the other half of the screen
    while a synchronous grab freezes it; after AsyncPointer every motion
    the grab selects reaches the client, also those on that other half
    before the grab has followed the pointer there."""
    w = s.window(0, 0, 2048, 768)
    s.move(1300, 300)
    status = w.grab_pointer(False, X.PointerMotionMask, X.GrabModeSync, X.GrabModeAsync, X.NONE,
                            X.NONE, X.CurrentTime)
    # Frozen: the server takes the move once the pointer thaws.
    s.move(500, 300, wait=False)
    s.settle()
    s.d.allow_events(X.AsyncPointer, X.CurrentTime)
    s.settle()
    s.events()
    for x in (1334, 1424, 1524):
        s.move(x, 300, wait=False)
    s.settle()
    seen = [(e.root_x, e.root_y) for e in s.events() if e.type == X.MotionNotify]
    s.d.ungrab_pointer(X.CurrentTime)
    w.destroy()
    s.sync()
    return status, seen, s.pointer()


class Freeze(harness.WideProxyTestCase):
    def tearDown(self):
        for real in (self.xvfb.display, self.wide.display):
            xdotool(real, "mouseup", 1)
        super().tearDown()

    def server_grab_free(self):
        """A GrabPointer straight on Xvfb succeeds: nothing of the proxy's
        clients holds or freezes the pointer there."""
        d = xdisplay.Display(self.xvfb.display)
        try:
            def attempt():
                status = d.screen(0).root.grab_pointer(False, X.ButtonPressMask, X.GrabModeAsync,
                                                       X.GrabModeAsync, X.NONE, X.NONE,
                                                       X.CurrentTime)
                d.ungrab_pointer(X.CurrentTime)
                d.sync()
                return status == X.GrabSuccess
            return harness.wait_until(attempt)
        finally:
            d.close()

    def run_both(self, scenario):
        p = self.start_proxy(["logTypes", "steps"])
        proxied = Seat(p.display, self.xvfb.display, 1024)
        try:
            got = scenario(proxied)
        finally:
            proxied.close()
        direct = Seat(self.wide.display, self.wide.display, 0)
        try:
            want = scenario(direct)
        finally:
            direct.close()
        self.assertEqual(got, want, p.log())
        self.assertTrue(self.server_grab_free(), p.log())
        return got

    def test_sync_pointer_lets_one_event_through(self):
        record = self.run_both(freeze_cycle)
        # What the protocol gives, beside agreeing with the direct run.
        self.assertEqual(record, [
            ("pressed", [("press", "a", 1150, 150)]),
            ("frozen", []),
            ("sync", [("motion", "a", 1170, 160), ("press", "a", 1170, 160)]),
            ("sync again", [("release", "a", 1170, 160)]),
            ("async", [("release", "a", 1170, 160)]),
        ])

    def test_replay_pointer_gives_the_press_to_the_window_below(self):
        record = self.run_both(replay)
        self.assertEqual(record, [
            ("grabbed", [("press", "parent", 1170, 170)]),
            ("replayed", [("press", "child", 1170, 170), ("release", "child", 1170, 170)]),
        ])

    def test_change_active_pointer_grab_changes_the_event_mask(self):
        record = self.run_both(change_active_grab)
        self.assertEqual(record, [
            ("grab", X.GrabSuccess),
            ("presses only", [("press", "w", 1160, 160)]),
            ("motion only", [("motion", "w", 1180, 170)]),
        ])

    def test_releases_not_asked_for_stay_away(self):
        record = self.run_both(presses_only)
        self.assertEqual(record, [[("press", "plain", 1150, 150)],
                                  [("press", "grabbing", 1450, 150)]])

    def test_a_confine_to_window_that_moves_takes_the_pointer_along(self):
        record = self.run_both(confine_to_moves)
        self.assertEqual(record[0], ("grabbed", X.GrabSuccess, (700, 300)))
        # Inside the window after each move, at its edge nearest the pointer.
        self.assertEqual(record[1], (1300, (1300, 300)))

    def test_a_confine_to_window_off_the_screen_ends_the_grab(self):
        for (place, status, where, taken, seen, moved) in self.run_both(confine_to_off_screen):
            self.assertEqual((status, taken), (X.GrabSuccess, X.GrabSuccess), place)
            # The pointer stays where it was and then goes where it is moved.
            self.assertEqual((where, moved), ((700, 300), (1300, 300)), place)
            self.assertEqual(seen[0], (X.EnterNotify, 1300, 300, 100, 300), place)

    def test_warp_pointer_with_a_source_rectangle(self):
        record = self.run_both(warp_with_source)
        moved = [r[2] != r[0] for r in record]
        self.assertEqual(moved, [True, False, False, True, False, False, False], record)


    def test_a_warp_into_the_grab_window_enters_it(self):
        record = self.run_both(warp_into_grab_window)
        focus_same_screen = 3
        self.assertEqual(record[0][3], [("enter", "w", X.NotifyNormal, X.NotifyAncestor, 0, 1150, 150,
                                         50, 50, 0, focus_same_screen)])
        # Out to the root across the seam (window at 100, pointer to 1500).
        self.assertEqual(record[4][4], [("leave", "w", X.NotifyNormal, X.NotifyAncestor, 0, 1500,
                                         500, 1400, 400, 0, focus_same_screen)])

    def test_warps_across_the_seam_through_nested_windows(self):
        for grab in (None, False, True):
            with self.subTest(grab=grab):
                record = self.run_both(lambda s: nested_warps(s, grab))
                # From the child on one head into the other child's
                # grandchild: the parent, their common ancestor, hears
                # nothing, and neither does anything else without
                # owner-events under its grab.
                warp = 1 if grab is None else 2
                self.assertEqual([(kind, window, detail) for kind, window, _, detail, *_ in
                                  record[warp][1]],
                                 [] if grab is False else
                                 [("leave", "c0", X.NotifyNonlinear),
                                  ("enter", "c1", X.NotifyNonlinearVirtual),
                                  ("enter", "g1", X.NotifyNonlinear)])

    def test_crossings_of_a_confine_to_window_off_the_screen(self):
        for place, status, moved, there, back in self.run_both(confine_to_off_screen_crossings):
            self.assertEqual(status, X.GrabSuccess, place)
            self.assertEqual([(e[0], e[1], e[3]) for e in moved], [("leave", "w", X.NotifyAncestor)],
                             place)
            self.assertEqual([(e[0], e[1]) for e in there], [("enter", "watched")], place)
            self.assertEqual([(e[0], e[1], e[3]) for e in back],
                             [("leave", "watched", X.NotifyAncestor)], place)

    def test_a_grab_older_than_the_last_grab_is_refused(self):
        self.assertEqual(self.run_both(grab_times),
                         [X.GrabSuccess, X.GrabInvalidTime, X.GrabSuccess, X.GrabSuccess,
                          X.GrabInvalidTime])

    def test_a_grab_at_current_time_takes_the_servers_clock(self):
        # Under load Xvfb itself now and then refuses the last grab (its
        # clock read lags the stamp it handed out): the proxy is held to
        # the protocol's answer, and Xvfb must give it at least once.
        want = [X.GrabSuccess, X.GrabInvalidTime, X.GrabSuccess]
        p = self.start_proxy(["logTypes", "steps"])
        proxied = Seat(p.display, self.xvfb.display, 1024)
        try:
            self.assertEqual(grab_at_the_servers_clock(proxied), want, p.log())
        finally:
            proxied.close()
        direct = []
        for _ in range(3):
            seat = Seat(self.wide.display, self.wide.display, 0)
            try:
                direct.append(grab_at_the_servers_clock(seat))
            finally:
                seat.close()
            if direct[-1] == want:
                break
        self.assertIn(want, direct)
        self.assertTrue(self.server_grab_free(), p.log())

    def test_motion_after_the_pointer_was_moved_away_under_a_frozen_grab(self):
        status, seen, where = self.run_both(moved_away_while_frozen)
        self.assertEqual((status, where), (X.GrabSuccess, (1524, 300)))
        self.assertEqual(seen[-1], (1524, 300))


if __name__ == "__main__":
    harness.main()
