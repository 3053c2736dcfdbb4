"""A desktop across two heads: twm as window manager with xterm, xclock,
xeyes, xlogo and xcalc through the proxy, the real pointer and keyboard
driven with xdotool on Xvfb. Every step is compared, by xwd of both Xvfb
screens, with the same clients on one 2048x768 Xvfb directly; the clock's
window is masked, as its hands move between the two dumps."""

import os
import shutil
import subprocess
import tempfile
import time

import harness
from test_drawing import xwd_pixels

SEAM = 1024
TWMRC = """\
TitleFont "fixed"
ResizeFont "fixed"
MenuFont "fixed"
IconFont "fixed"
IconManagerFont "fixed"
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


def xdotool(display, *args):
    subprocess.run(["xdotool", *map(str, args)], env={**os.environ, "DISPLAY": display},
                   check=True, timeout=20)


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

    def compare(self, step):
        """Both Xvfb screens against the halves of the wide screen, the clock
        masked on both; a few differing pixels are tolerated for the eyes'
        pupils, redrawn on a timer of their own."""
        time.sleep(1.0)  # redraws settle: Expose, twm's frames, xeyes' timer
        boxes = [box for d in self.desktops for box in self.moving_boxes(d)]
        _, _, wide = xwd_pixels(f"{self.wide.display}.0")
        wide = masked(wide, boxes)
        for head in (0, 1):
            _, height, rows = xwd_pixels(f"{self.xvfb.display}.{head}")
            rows = masked(rows, [(x - SEAM * head, y, w, h) for x, y, w, h in boxes])
            expected = [row[3 * SEAM * head:3 * SEAM * (head + 1)] for row in wide]
            differing = sum(1 for y in range(height) for x in range(SEAM)
                            if rows[y][3 * x:3 * x + 3] != expected[y][3 * x:3 * x + 3]) \
                if rows != expected else 0
            if differing and os.environ.get("DESKTOP_DUMP"):
                from Xlib import display as xd
                for dd in self.desktops:
                    c = xd.Display(dd.display); q = c.create_resource_object("window", dd.windows["xeyes"]).query_pointer(); print(dd.display, q.root_x, q.root_y, q.win_x, q.win_y, q.same_screen); c.close()
                for n, img in (("wide", expected), ("head", rows)):
                    with open(f"{os.environ['DESKTOP_DUMP']}/{step[:6]}-{head}-{n}.ppm", "wb") as f:
                        f.write(b"P6 1024 768 255\n" + b"".join(bytes(r[i+2-j] for i in range(0, len(r), 3) for j in range(3)) if False else bytes(r) for r in img))
            self.assertLessEqual(differing, 0, f"{step}: pixels that differ on head {head}")

    def moving_boxes(self, desktop):
        """The clock's window and the inside of the eyes' window."""
        x, y = window_geometry(desktop.display, desktop.windows["xclock"])
        ex, ey = window_geometry(desktop.display, desktop.windows["xeyes"])
        return [(x, y, 160, 160), (ex, ey, 150, 100)]

    def test_twm_and_clients_across_the_seam(self):
        proxy = self.start_proxy()
        wide = Desktop(self.wide.display, self.homes[0])
        through = Desktop(proxy.display, self.homes[1])
        self.desktops = [wide, through]
        self.point(1000, 740)
        for d in self.desktops:
            d.start_all(self)
        self.compare("clients started")

        # xlogo's title bar, grabbed just left of the seam and dropped on
        # the second head.
        x, y = window_geometry(wide.display, wide.windows["xlogo"])
        self.point(x + 20, y - 8)
        xdotool(self.wide.display, "mousedown", 1)
        xdotool(self.xvfb.display, "mousedown", 1)
        for nx in (x + 60, x + 200, x + 400):
            self.point(nx, y + 100)
        xdotool(self.wide.display, "mouseup", 1)
        xdotool(self.xvfb.display, "mouseup", 1)
        moved = [window_geometry(d.display, d.windows["xlogo"]) for d in self.desktops]
        self.assertEqual(moved[0], moved[1])
        self.assertGreater(moved[0][0], SEAM)
        self.compare("xlogo moved across the seam")

        # Text typed on the real keyboard reaches the shell in the xterm.
        tx, ty = window_geometry(through.display, through.windows["desktop-term"])
        self.point(tx + 50, ty + 50)
        out = os.path.join(through.home, "typed")
        xdotool(self.xvfb.display, "type", "--delay", 20, "echo across-the-seam > typed\n")
        deadline = time.time() + 10
        while not os.path.exists(out) and time.time() < deadline:
            time.sleep(0.1)
        with open(out) as f:
            self.assertEqual(f.read(), "across-the-seam\n")


if __name__ == "__main__":
    harness.main()
