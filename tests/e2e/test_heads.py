"""The real X server, the master display, meta screens, heads and their
placement, seen from the proxy's log against Xvfb."""

import re
import socket
import subprocess
import time

import harness
from Xlib import X, Xatom
from Xlib import display as xdisplay


def screen_mm(display_name, number):
    d = xdisplay.Display(display_name)
    try:
        s = d.screen(number)
        return s.width_in_mms, s.height_in_mms
    finally:
        d.close()


class HeadsTestCase(harness.ProxyTestCase):
    def proxy_with(self, args, wait=True):
        """A proxy with exactly these words (no automatic `screen` blocks)."""
        p = harness.Proxy(["logTypes", "steps", *args], wait=wait)
        self.proxies.append(p)
        if wait:
            # The summary of the heads is logged just after the ready signal.
            heads = args.count("screen")
            harness.wait_until(lambda: len(re.findall(r"\n\s+\S+: \S+ \S+mm vis\d+", p.log())) >= heads)
        return p

    def failed_start(self, args):
        p = self.proxy_with(args, wait=False)
        code = p.process.wait(30)
        return code, p.log()

    def screen_names(self, n=None):
        d = self.xvfb.display
        return [f"{d}.{i}" for i in range(self.screens if n is None else n)]


class MetaScreensAndHeads(HeadsTestCase):
    def test_default_heads_make_one_wide_meta_screen(self):
        a, b = self.screen_names()
        p = self.start_proxy(["logTypes", "steps"])
        log = p.log()
        w, h = screen_mm(self.xvfb.display, 0)
        # The master display is opened for the server, without the screen part.
        self.assertIn(f"Connecting to display {a} for 20 sec...", log)
        self.assertRegex(log, r"Connected to X server '.+ v\d+'")
        for name in (a, b):
            self.assertRegex(log, rf"Querying visuals of \S+{re.escape(name)}\.\.\.")
            self.assertRegex(log, rf"\S+{re.escape(name)} created by no client "
                                  rf"\(1024x768, {w}x{h} mm\) \.\.\.")
        self.assertRegex(log, r"Init head \S+:\d+\.0 \(screen=0 xid=0x20 border=0\)\.\.\.")
        self.assertRegex(log, r"Init head \S+:\d+\.1 \(screen=0 xid=0x21 border=0\)\.\.\.")
        # The features lines after start-up: screen, then its heads.
        self.assertRegex(log, rf"\.0: 2048x768x24 {2 * w}x{h}mm \d+x\d+dpi h2 vis\d+")
        self.assertIn(f"  {a}: 1024x768 {w}x{h}+0+0mm vis", log)
        self.assertIn(f"  {b}: 1024x768+1024+0 {w}x{h}+{w}+0mm vis", log)

    def test_north_of_gives_a_tall_meta_screen(self):
        a, b = self.screen_names()
        p = self.proxy_with(["screen", a, "borderWidth", "0", "screen", b, "northOf", a,
                             "borderWidth", "0"])
        log = p.log()
        w, h = screen_mm(self.xvfb.display, 0)
        self.assertRegex(log, rf"\.0: 1024x1536x24 {w}x{2 * h}mm ")
        # The head placed north of the other moved the other down.
        self.assertIn(f"  {a}: 1024x768+0+768 {w}x{h}+0+{h}mm vis", log)
        self.assertIn(f"  {b}: 1024x768 {w}x{h}+0+0mm vis", log)

    def test_placements_and_offsets(self):
        # A placement other than east of the head before gives every head a
        # border of 1 pixel kept for the pointer, so each head shows 1022x766.
        a, b = self.screen_names()
        cases = [
            (["sameAs", a], "1022x766", "1022x766", " bw1"),
            (["eastOf", a, "100", "20"], "2148x788", "1024x768+1124+20", ""),
            (["southEastOf", a], "2044x1532", "1022x766+1022+766", " bw1"),
            (["westOf", a], "2044x766", "1022x766", " bw1"),
            (["northOf", a], "1022x1532", "1022x766", " bw1"),
        ]
        for relation, size, rect, border in cases:
            with self.subTest(relation=relation):
                p = self.proxy_with(["screen", a, "screen", b, *relation])
                log = p.log()
                self.assertRegex(log, rf"\.0: {size}x24 ")
                self.assertRegex(log, rf"\n\s+{re.escape(b)}: {re.escape(rect)} \S+ vis\d+{border}\n")
                p.cleanup()
                self.proxies.remove(p)

    def test_named_meta_screens_are_logged_by_name(self):
        a, b = self.screen_names()
        p = self.proxy_with(["metaScreen", "left", "screen", a, "metaScreen", "right",
                             "screen", b])
        log = p.log()
        self.assertRegex(log, r"\s+left: 1022x766x24 .* h1 ")
        self.assertRegex(log, r"\s+right: 1022x766x24 .* h1 ")


class Refusals(HeadsTestCase):
    def test_every_screen_of_the_server_must_be_configured(self):
        code, log = self.failed_start(["screen", f"{self.xvfb.display}.0"])
        self.assertEqual(code, 1, log)
        self.assertRegex(log, rf"Unspecified screen on \S+{re.escape(self.xvfb.display)} found - "
                              r"Make sure all 2 screens are specified in your configuration")

    def test_a_meta_screen_without_heads(self):
        a, b = self.screen_names()
        code, log = self.failed_start(["metaScreen", "main", "screen", a, "screen", b,
                                       "metaScreen", "spare"])
        self.assertEqual(code, 1, log)
        self.assertIn("No screens specified for spare", log)

    def test_a_second_real_server_is_refused(self):
        a, b = self.screen_names()
        # Refused before any connection to it is tried.
        code, log = self.failed_start(["screen", a, "screen", b, "screen", ":7999.0"])
        self.assertEqual(code, 1, log)
        self.assertIn("zelvo supports only one X window server - Use Tandor for multiple X "
                      "window server", log)
        self.assertNotIn("Connecting to display :7999", log)

    def test_more_heads_than_the_per_head_tables_hold(self):
        words = [w for i in range(129) for w in ("screen", f"{self.xvfb.display}.{i}")]
        code, log = self.failed_start(words)
        self.assertEqual(code, 1, log)
        self.assertIn("Too many screens configured (129, at most 128)", log)
        self.assertNotIn("Connecting to display", log)

    def test_a_screen_configured_twice(self):
        a, b = self.screen_names()
        host = socket.gethostname()
        code, log = self.failed_start(["screen", a, "screen", b, "screen",
                                       f"{host}{a}"])
        self.assertEqual(code, 1, log)
        self.assertRegex(log, rf"Screen '\S+{re.escape(a)}' already configured - Make sure each "
                              r"screen is specified just once")

    def test_a_screen_the_server_lacks(self):
        a, b = self.screen_names()
        code, log = self.failed_start(["screen", a, "screen", b, "screen",
                                       f"{self.xvfb.display}.5"])
        self.assertEqual(code, 1, log)
        self.assertRegex(log, rf"No screen #5 on \S*{re.escape(self.xvfb.display)}")

    def test_the_proxys_own_display_is_refused(self):
        number = harness.claim_display()
        p = harness.Proxy(["logTypes", "steps", "screen", f":{number}.0"], display=number,
                          wait=False)
        self.proxies.append(p)
        self.assertEqual(p.process.wait(30), 1)
        self.assertIn(f"Can't connect to display ':{number}.0' (same port used by zelvo)",
                      p.log())

    def test_an_absent_server_fails_within_the_connect_time_out(self):
        number = harness.claim_display()
        code, log = self.failed_start(["connectTimeout", "2", "screen", f":{number}.0"])
        self.assertEqual(code, 1, log)
        self.assertIn(f"Connecting to display :{number}.0 for 2 sec...", log)
        self.assertNotIn("Connected to X server", log)


class RootProperties(HeadsTestCase):
    """What the proxy's root windows take over from the server roots."""

    def test_standard_colormaps_go_and_no_server_id_reaches_a_client(self):
        a, b = self.screen_names()
        server = xdisplay.Display(self.xvfb.display)
        root = server.screen(0).root
        default_map = server.intern_atom("RGB_DEFAULT_MAP")
        text, pixmap_id = server.intern_atom("E2E_ROOT_TEXT"), server.intern_atom("_XROOTPMAP_ID")
        window_id = server.intern_atom("E2E_ROOT_WINDOW")
        try:
            for name in (a, b):
                subprocess.run(["xstdcmap", "-default", "-display", name], check=True, timeout=30)
            for screen in (0, 1):
                self.assertIsNotNone(server.screen(screen).root.get_full_property(
                    default_map, Xatom.RGB_COLOR_MAP))
            pixmap = root.create_pixmap(1, 1, server.screen(0).root_depth)
            root.change_property(text, Xatom.STRING, 8, b"kept")
            root.change_property(pixmap_id, Xatom.PIXMAP, 32, [pixmap.id])
            root.change_property(window_id, Xatom.WINDOW, 32, [root.id])
            server.sync()
            p = self.start_proxy()
            for screen in (0, 1):
                self.assertIsNone(server.screen(screen).root.get_full_property(
                    default_map, X.AnyPropertyType), screen)
            client = xdisplay.Display(p.display)
            try:
                proot = client.screen(0).root
                self.assertIsNone(proot.get_full_property(default_map, X.AnyPropertyType))
                kept = proot.get_full_property(text, X.AnyPropertyType)
                self.assertEqual((kept.property_type, kept.value), (Xatom.STRING, b"kept"))
                for atom in (pixmap_id, window_id):
                    self.assertIsNone(proot.get_full_property(atom, X.AnyPropertyType))
            finally:
                client.close()
        finally:
            for atom in (text, pixmap_id, window_id):
                root.delete_property(atom)
            server.close()


class BrokenConnection(harness.ProxyTestCase):
    def test_the_proxy_exits_when_the_server_goes_away(self):
        xvfb = harness.Xvfb(screens=2)
        try:
            p = harness.Proxy(["logTypes", "steps", "screen", f"{xvfb.display}.0",
                               "screen", f"{xvfb.display}.1"])
            self.proxies.append(p)
            xvfb.process.kill()
            xvfb.process.wait()
            code = p.process.wait(30)
        finally:
            xvfb.stop()
        log = p.log()
        self.assertEqual(code, 0, log)
        self.assertRegex(log, rf"Broken connection to display \S*{re.escape(xvfb.display)} "
                              r"\(\d+ requests, \d+ processed, \S+:\d+\) - Maybe the X server "
                              r"has been stopped or is unavailable")


if __name__ == "__main__":
    harness.main()
