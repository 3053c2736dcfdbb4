"""A desktop across two heads: twm as window manager with xterm, xclock,
xeyes, xlogo and xcalc through the proxy, the real pointer and keyboard
driven with xdotool on Xvfb. Every step is compared, by xwd of both Xvfb
screens, with the same clients on one 2048x768 Xvfb directly; the clock's
and eyes' insides are masked (see `moving_boxes`). xeyes runs without
SHAPE, RENDER and Present, which the proxy does not offer yet, so that
both setups draw it alike."""

import os
import shutil
import subprocess
import tempfile
import time

import harness
from harness import real_location, xdotool

SEAM = 1024
# twm's own fonts (from the X font packages the scripts install), as a
# user's stock twm has them.
TWMRC = """\
NoGrabServer
OpaqueMove
MoveDelta 3
"""
# Window name, command line; every client is placed by its geometry, so
# twm asks nobody where to put it.
CLIENTS = [
    ("xlogo", ["xlogo", "-geometry", "200x200+900+100"]),
    ("xclock", ["xclock", "-geometry", "160x160+100+450", "-update", "1"]),
    ("xeyes", ["xeyes", "+shape", "+render", "+present", "-geometry", "150x100+1300+450"]),
    ("Calculator", ["xcalc", "-geometry", "+1600+60"]),
    ("desktop-term", ["xterm", "-geometry", "60x12+100+60", "-T", "desktop-term",
                      "-xrm", "*cursorBlink: false", "-e", "sh"]),
]


def window_geometry(display, window):
    """The frame's root position of `window` (xwininfo's absolute corner)."""
    out = subprocess.run(["xwininfo", "-id", str(window), "-display", display],
                         capture_output=True, text=True, check=True, timeout=20).stdout
    fields = dict(line.strip().split(":", 1) for line in out.splitlines() if ":" in line)
    return int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"])


class Desktop:
    """twm and the clients on one display, with a home of their own."""

    def __init__(self, display, home):
        self.display = display
        self.home = home
        with open(os.path.join(home, ".twmrc"), "w") as f:
            f.write(TWMRC)
        self.env = {**os.environ, "DISPLAY": display, "HOME": home, "PS1": "$ ",
                    "ENV": "", "LC_ALL": "C"}
        self.processes = []
        self.windows = {}

    def start(self, args):
        log = open(os.path.join(self.home, os.path.basename(args[0]) + ".log"), "ab")
        self.processes.append(subprocess.Popen(args, env=self.env, cwd=self.home,
                                               stdout=log, stderr=log))
        log.close()

    def start_all(self, test):
        self.start(["twm", "-f", os.path.join(self.home, ".twmrc")])
        time.sleep(0.5)  # twm takes the root's redirection before any client maps
        # The root's own background differs between servers: one for both,
        # set while twm is connected (the proxy resets when its last client
        # leaves).
        subprocess.run(["xsetroot", "-solid", "#336699"], env=self.env, check=True, timeout=20)
        for name, args in CLIENTS:
            self.start(args)
        for name, _ in CLIENTS:
            self.windows[name] = harness.wait_for_named_window(self.display, name)
            test.assertIsNotNone(self.windows[name], f"{name} on {self.display}")

    def stop(self):
        for p in reversed(self.processes):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def masked(rows, boxes):
    """`rows` (3 bytes a pixel) with the boxes (x, y, width, height) zeroed."""
    rows = [bytearray(r) for r in rows]
    for x, y, width, height in boxes:
        for yy in range(max(0, y), min(len(rows), y + height)):
            x0, x1 = max(0, x), min(len(rows[yy]) // 3, x + width)
            if x1 > x0:
                rows[yy][3 * x0:3 * x1] = bytes(3 * (x1 - x0))
    return rows


class DesktopAcrossHeads(harness.ProxyTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.wide = harness.Xvfb(screens=1, size="2048x768x24")

    @classmethod
    def tearDownClass(cls):
        cls.wide.stop()
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.homes = [tempfile.mkdtemp(prefix="zelvo-desktop-") for _ in range(2)]
        self.desktops = []

    def tearDown(self):
        for d in self.desktops:
            d.stop()
        for h in self.homes:
            shutil.rmtree(h, ignore_errors=True)
        super().tearDown()

    def point(self, x, y):
        """The real pointer at (x, y) of the wide screen, on both setups."""
        xdotool(self.wide.display, "mousemove", "--screen", 0, x, y)
        # Coming from another screen the proxy takes the pointer over at the
        # border it crossed; a second move puts it where asked.
        for _ in range(2):
            xdotool(self.xvfb.display, "mousemove", "--screen", x // SEAM, x % SEAM, y)
            time.sleep(0.1)

    def drag_point(self, x, y):
        """With a button held: the real pointer moved to (x, y) of the wide
        screen as a mouse moves it. Xvfb has one pointer, which a grab
        confines to its screen: through the proxy it gets to the other
        screen only by being pushed against the seam, where the proxy takes
        it over, and goes on from there."""
        screen = real_location(self.xvfb.display)[0]
        if x // SEAM != screen:
            edge = SEAM - 1 if screen == 0 else 0
            xdotool(self.wide.display, "mousemove", "--screen", 0, SEAM * screen + edge, y)
            xdotool(self.xvfb.display, "mousemove", "--screen", screen, edge, y)
            there = harness.wait_until(
                lambda: (lambda l: l if l[0] == x // SEAM else None)(real_location(self.xvfb.display)))
            self.assertIsNotNone(there, f"the pointer pushed against the seam stays on {screen}")
            # It arrives beside the seam at the height it left, where the
            # window under the grab is dragged on from.
            self.assertEqual(there[2], y)
            self.assertLess(abs(there[1] - (SEAM - 1 - edge)), 3, there)
        xdotool(self.wide.display, "mousemove", "--screen", 0, x, y)
        polls = self.proxy.log().count("Pointer polled")
        xdotool(self.xvfb.display, "mousemove", "--screen", x // SEAM, x % SEAM, y)
        # The grab's polls: the second after the move has surely seen it.
        self.assertTrue(harness.wait_until(lambda: self.proxy.log().count("Pointer polled") >= polls + 2),
                        self.proxy.log())

    def compare(self, step):
        """Both Xvfb screens against the halves of the wide screen, exact but
        for the masks of `moving_boxes`."""
        time.sleep(1.0)  # redraws settle: Expose, twm's frames, xeyes' timer
        boxes = [box for d in self.desktops for box in self.moving_boxes(d)]
        _, _, wide = harness.xwd_rows(f"{self.wide.display}.0")
        wide = masked(wide, boxes)
        for head in (0, 1):
            _, height, rows = harness.xwd_rows(f"{self.xvfb.display}.{head}")
            rows = masked(rows, [(x - SEAM * head, y, w, h) for x, y, w, h in boxes])
            expected = [row[3 * SEAM * head:3 * SEAM * (head + 1)] for row in wide]
            differing = [y for y in range(height) if rows[y] != expected[y]]
            self.assertEqual(differing, [], f"{step}: rows that differ on head {head}")

    def moving_boxes(self, desktop):
        """The clock's window (its hands move between the dumps) and the
        inside of the eyes' window (the pupils are redrawn when xeyes itself
        chooses to look at the pointer); their frames are compared."""
        x, y = window_geometry(desktop.display, desktop.windows["xclock"])
        ex, ey = window_geometry(desktop.display, desktop.windows["xeyes"])
        return [(x, y, 160, 160), (ex, ey, 150, 100)]

    def start_desktops(self):
        proxy = self.proxy = self.start_proxy(["logTypes", "XHints"])
        self.desktops = [Desktop(self.wide.display, self.homes[0]),
                         Desktop(proxy.display, self.homes[1])]
        self.point(1000, 740)
        for d in self.desktops:
            d.start_all(self)
        return self.desktops

    def drag_title(self, name, steps):
        """Drags the title bar of `name` through the pointer positions
        `steps` (offsets from the title's grip) with button 1 held, on both
        setups; the frames' new positions."""
        wide, through = self.desktops
        x, y = window_geometry(wide.display, wide.windows[name])
        self.point(x + 20, y - 8)
        xdotool(self.wide.display, "mousedown", 1)
        xdotool(self.xvfb.display, "mousedown", 1)
        try:
            for dx, dy in steps:
                self.drag_point(x + 20 + dx, y - 8 + dy)
        finally:
            # A failed drag leaves no button held for the next test.
            xdotool(self.wide.display, "mouseup", 1)
            xdotool(self.xvfb.display, "mouseup", 1)
        return [window_geometry(d.display, d.windows[name]) for d in self.desktops]

    def test_twm_and_clients_across_the_seam(self):
        wide, through = self.start_desktops()
        self.compare("clients started")

        # The xterm dragged by its title bar with the pointer on the first
        # head, until the window lies across the seam.
        moved = self.drag_title("desktop-term", [(100, 10), (400, 20), (720, 30)])
        self.assertEqual(moved[0], moved[1])
        self.assertLess(moved[0][0], SEAM)
        self.assertGreater(moved[0][0] + 360, SEAM)
        self.compare("xterm moved across the seam")

        # Text typed on the real keyboard reaches the shell in the xterm,
        # whose window now shows on both heads.
        tx, ty = moved[1]
        self.point(tx + 50, ty + 50)
        out = os.path.join(through.home, "typed")
        xdotool(self.xvfb.display, "type", "--delay", 20, "echo across-the-seam > typed\n")
        deadline = time.time() + 10
        while not os.path.exists(out) and time.time() < deadline:
            time.sleep(0.1)
        with open(out) as f:
            self.assertEqual(f.read(), "across-the-seam\n")

    # twm's move grabs the pointer confined to the root: the real pointer
    # goes over to the second head with the grab where it is pushed against
    # the seam, and the window follows it there.
    def test_a_drag_that_takes_the_pointer_across_the_seam(self):
        self.start_desktops()
        moved = self.drag_title("xlogo", [(60, 0), (200, 0), (400, 0)])
        self.assertEqual(moved[0], moved[1])
        self.assertGreater(moved[0][0], SEAM)
        self.compare("xlogo moved across the seam")


if __name__ == "__main__":
    harness.main()
