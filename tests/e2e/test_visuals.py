"""Visuals, GL features and the windows the proxy builds on every head,
checked on the real server (Xvfb) it runs against."""

import re
import signal
import subprocess
import time

import harness

LOG = ["logTypes", "steps", "XHints", "visuals"]
BACKGROUND = "Wrong configuration! See the manual of zelvo."


def tree(display):
    return subprocess.run(["xwininfo", "-root", "-tree", "-display", display],
                          capture_output=True, text=True, timeout=20).stdout


def proxy_windows(display):
    """The background windows of the proxy with the window below each, as
    (id, geometry) rows in the order xwininfo lists them."""
    rows = []
    for line in tree(display).splitlines():
        m = re.match(r"\s*(0x[0-9a-f]+) (\"[^\"]*\"|\(has no name\)): \(.*?\)\s+(\S+)", line)
        if m:
            rows.append((m.group(1), m.group(2).strip('"'), m.group(3)))
    return rows


class VisualsOnTwoHeads(harness.ProxyTestCase):

    def start(self):
        p = self.start_proxy(LOG)
        self.assertTrue(p.wait_for_log("Sending ready signal", 20), p.log())
        return p

    def test_visuals_are_read_and_the_common_ones_offered(self):
        p = self.start()
        log = p.log()
        for head in (0, 1):
            self.assertIn(f"Querying visuals of {self.xvfb.display}.{head}...", log)
        self.assertIn("Adjusting visuals...", log)
        # The default visual of Xvfb, with what the proxy read about it.
        self.assertRegex(log, r"TrueColor 24 bit \(#\d+[^)]*, GL [^)]*\) \[default\]")
        self.assertIn(f"@{self.xvfb.display}.1", log)
        self.assertRegex(log, r"BlackPixel = 0x0 \(meta 0, from :\d+\.0, cmap 0x[0-9a-f]+\)")
        self.assertRegex(log, r"WhitePixel = 0xffffff \(meta 0")
        self.assertRegex(log, r":\d+\.0 uses default colormap 0x[0-9a-f]+ \.\.\.")
        # The screen offers what both identical heads can show: all of them.
        count = len(re.findall(r"^\s*(?:\d\d:\d\d:\d\d )?\s*visual #\d+ = ", log, re.M))
        self.assertEqual(count % 2, 0)
        self.assertRegex(log, r"\.0: 2048x768x24 .* vis390")

    def test_head_windows_exist_once_after_three_resets(self):
        p = self.start()
        display = self.xvfb.display
        for head in (0, 1):
            rows = proxy_windows(f"{display}.{head}")
            names = [r for r in rows if r[1] == BACKGROUND]
            self.assertEqual(len(names), 1, rows)
            # Background, view window and root window, nested.
            index = rows.index(names[0])
            self.assertEqual(names[0][2], "1024x768+0+0")
            self.assertEqual(rows[index + 1][2], "1024x768+0+0")
            self.assertEqual(rows[index + 2][2],
                             "2048x768+0+0" if head == 0 else "2048x768+-1024+0")
        for n in range(1, 4):
            p.signal(signal.SIGHUP)
            deadline = time.time() + 30
            while time.time() < deadline and p.log().count("Installing default colormap") < 2 * (n + 1):
                time.sleep(0.05)
            self.assertEqual(p.log().count("Installing default colormap"), 2 * (n + 1), p.log())
        time.sleep(0.3)
        for head in (0, 1):
            rows = proxy_windows(f"{display}.{head}")
            self.assertEqual(len([r for r in rows if r[1] == BACKGROUND]), 1, rows)
            # Only the proxy's three windows hang below the server root.
            self.assertEqual(len(rows), 3, rows)

    def test_gl_features_are_measured_and_the_probe_leaves_nothing(self):
        p = self.start()
        log = p.log()
        for head in (0, 1):
            self.assertRegex(log, rf"GL features of {self.xvfb.display}\.{head}: GLX 1\.\d")
            rows = proxy_windows(f"{self.xvfb.display}.{head}")
            self.assertFalse([r for r in rows if r[2].startswith("1x1+")], rows)


class MixedDepths(harness.ProxyTestCase):
    """A head of depth 24 and one of depth 16."""

    screens = 0

    @classmethod
    def setUpClass(cls):
        cls.xvfb = harness.Xvfb(screens=2, size=["1024x768x24", "1024x768x16"])

    def test_common_visuals_are_the_depth_both_heads_have(self):
        # Xvfb gives both screens its 30 TrueColor visuals of depth 32, and
        # only those: the screen's default is the first of them, and neither
        # server's default colormap fits it.
        d = self.xvfb.display
        p = harness.Proxy(["screen", f"{d}.0", "screen", f"{d}.1", *LOG])
        self.proxies.append(p)
        # The screen's features line follows the ready signal.
        self.assertTrue(p.wait_for_log(" vis30", 20), p.log())
        log = p.log()
        self.assertRegex(log, r"No TrueColor 24 bit \(#\d+.*\) at :\d+\.1")
        self.assertNotRegex(log, r"No TrueColor 32 bit")
        self.assertRegex(log, r"\n\s*TrueColor 32 bit \(#\d+[^\n]*\[default\]")
        self.assertRegex(log, r"\.0: 2048x768x32 .* vis30")
        for head in (0, 1):
            self.assertIn(f"Creating default colormap on {d}.{head} (visual)...", log)
            rows = proxy_windows(f"{d}.{head}")
            self.assertEqual(len([r for r in rows if r[1] == BACKGROUND]), 1, rows)

    def test_each_head_alone_is_its_own_meta_screen(self):
        d = self.xvfb.display
        p = harness.Proxy(["metaScreen", "a", "screen", f"{d}.0", "metaScreen", "b",
                           "screen", f"{d}.1", *LOG])
        self.proxies.append(p)
        self.assertTrue(p.wait_for_log("Sending ready signal", 20), p.log())
        self.assertRegex(p.log(), r"TrueColor 16 bit \(#\d+[^\n]*\[default\]")
        self.assertRegex(p.log(), r"TrueColor 24 bit \(#\d+[^\n]*\[default\]")


class WithoutGLX(harness.ProxyTestCase):
    """A server without GLX: the visuals lack GL attributes and the heads'
    GL features cannot be measured, which only keeps GLX from being offered."""

    screens = 0

    @classmethod
    def setUpClass(cls):
        cls.xvfb = harness.Xvfb(screens=2, extra=["-extension", "GLX"])

    def test_start_up_goes_on_without_gl(self):
        d = self.xvfb.display
        p = harness.Proxy(["screen", f"{d}.0", "screen", f"{d}.1", *LOG])
        self.proxies.append(p)
        self.assertTrue(p.wait_for_log("Sending ready signal", 20), p.log())
        log = p.log()
        self.assertRegex(log, rf"Display {d}(\.0)? does not support extension GLX")
        self.assertNotRegex(log, r"TrueColor 24 bit \(#\d+[^\n]*, GL ")
        self.assertRegex(log, r"TrueColor 24 bit \(#\d+[^\n]*\[default\]")

    def test_lack_of_glx_is_logged_once_over_resets(self):
        from Xlib import display
        d = self.xvfb.display
        p = harness.Proxy(["screen", f"{d}.0", "screen", f"{d}.1", *LOG])
        self.proxies.append(p)
        self.assertTrue(p.wait_for_log("Sending ready signal", 20), p.log())
        # Each client that leaves last resets the proxy; the next one is
        # served only once the heads are built again.
        resets = 3
        for _ in range(resets + 1):
            c = display.Display(p.display)
            harness.sync(c)
            c.close()
            time.sleep(0.2)
        log = p.log()
        self.assertGreaterEqual(log.count("Sleeping 2 seconds..."), resets, log[-3000:])
        self.assertEqual(len(re.findall(r"does not support extension GLX", log)), 1, log[-3000:])


def process_status(pid):
    """The data size (kB) and the thread count of a process."""
    with open(f"/proc/{pid}/status") as status:
        fields = dict(line.split(":", 1) for line in status)
    return int(fields["VmData"].split()[0]), int(fields["Threads"])


def open_display(name):
    from Xlib import display, error
    try:
        return display.Display(name)
    except (error.ConnectionClosedError, error.DisplayConnectionError):
        return None


def loop_over_visuals(name, server_pid):
    """One client walks every visual of the screen: a window of it with a
    colormap of its own, its attributes, named colours and glyph cursors,
    all freed before the next; the server's largest data size and thread
    count on the way."""
    from Xlib import X, display
    # A server that resets when its last client leaves may drop a client
    # that arrives while it does: a client then simply connects again.
    d = harness.wait_until(lambda: open_display(name), timeout=10, step=0.2)
    if not d:
        d = display.Display(name)
    try:
        root = d.screen().root
        font = d.open_font("cursor")
        most = process_status(server_pid)
        for depth in d.screen().allowed_depths:
            for v in depth.visuals:
                colormap = root.create_colormap(v.visual_id, X.AllocNone)
                w = root.create_window(10, 10, 100, 90, 1, depth.depth, X.InputOutput,
                                       v.visual_id, colormap=colormap, border_pixel=0,
                                       background_pixel=0)
                w.map()
                w.get_attributes()
                for colour in ("red", "gray50", "white"):
                    colormap.alloc_named_color(colour)
                cursors = [font.create_glyph_cursor(font, shape, shape + 1, (0, 0, 0),
                                                    (65535, 65535, 65535))
                           for shape in range(0, 20, 2)]
                w.change_attributes(cursor=cursors[-1])
                for c in cursors:
                    c.free()
                w.destroy()
                colormap.free()
                harness.sync(d)
                most = tuple(map(max, most, process_status(server_pid)))
        return most
    finally:
        d.close()


class ServerLoad(harness.ProxyTestCase):
    """What the proxy leaves running on a real server that resets when its
    last client leaves (as one without -noreset does): after the proxy's own
    reset, a client's walk over every visual costs the server about what
    the same walk costs one wide Xvfb directly."""

    screens = 0

    @classmethod
    def setUpClass(cls):
        cls.xvfb = harness.Xvfb(screens=2, resets=True)
        cls.wide = harness.Xvfb(screens=1, size="2048x768x24", resets=True)

    @classmethod
    def tearDownClass(cls):
        cls.wide.stop()
        super().tearDownClass()

    def test_a_walk_over_the_visuals_after_a_reset_costs_what_it_costs_directly(self):
        d = self.xvfb.display
        p = harness.Proxy(["screen", f"{d}.0", "screen", f"{d}.1", *LOG])
        self.proxies.append(p)
        results = {}
        for name, target, server in (("direct", self.wide.display, self.wide),
                                     ("proxy", p.display, self.xvfb)):
            # The first walk ends with the last client: the proxy resets,
            # and with it its server; the second one runs on what is left.
            loop_over_visuals(target, server.process.pid)
            results[name] = loop_over_visuals(target, server.process.pid)
        self.assertIn("Resetting X proxy", p.log())
        (direct_data, direct_threads), (data, threads) = results["direct"], results["proxy"]
        # Nothing the proxy made keeps running on the server: a GL renderer
        # started there would run threads of its own.
        self.assertLessEqual(threads, direct_threads, results)
        # The GL library that the proxy's first look at the heads' GL loaded
        # into the server stays loaded (some tens of MB); a renderer running
        # there costs many times that.
        self.assertLess(data, 10 * direct_data, results)


if __name__ == "__main__":
    harness.main()
