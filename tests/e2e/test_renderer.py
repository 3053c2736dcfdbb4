"""Heads that render GL inside the proxy (`vitrum on`): the proxy loads the
system's GL library for each such head at start-up and after every reset,
and ends when a head's library cannot start."""

import re
import signal
import subprocess
import time

import harness


def gl_strings(display):
    """The GL renderer and version a direct GL client sees on `display`."""
    out = subprocess.run(["glxinfo", "-B", "-display", display], capture_output=True, text=True,
                         timeout=60, env={"PATH": "/usr/bin:/bin"}).stdout
    found = dict(re.findall(r"^OpenGL (renderer|version) string: (.*)$", out, re.M))
    return found.get("renderer"), found.get("version")


def xdpyinfo(display):
    return subprocess.run(["xdpyinfo", "-display", display], capture_output=True, timeout=60)


class RendererHeads(harness.ProxyTestCase):

    def renderer_args(self, libraries=None):
        """Both heads with the renderer on; `libraries` for the second head."""
        words = []
        for i in range(self.screens):
            words += ["screen", f"{self.xvfb.display}.{i}", "vitrum", "on"]
        if libraries:
            words += ["libraryPath", libraries]
        return words

    def start_renderer_proxy(self, libraries=None, wait=True):
        p = harness.Proxy([*self.renderer_args(libraries), "logTypes", "steps"], wait=wait)
        self.proxies.append(p)
        return p

    def enabled_lines(self, p):
        return [line.split("Vitrum enabled at ", 1)[1] for line in p.log().splitlines()
                if "Vitrum enabled at " in line]

    def test_each_head_starts_its_renderer_with_the_system_library(self):
        p = self.start_renderer_proxy()
        lines = self.enabled_lines(p)
        self.assertEqual(len(lines), self.screens, p.log())
        for i, line in enumerate(lines):
            with self.subTest(head=i):
                # What a direct GL client on that screen of the server is given.
                renderer, version = gl_strings(f"{self.xvfb.display}.{i}")
                self.assertTrue(renderer and version)
                self.assertTrue(line.startswith(f"{self.xvfb.display}.{i} using libGL.so.1: "
                                                f"OpenGL {version} by "), line)
                self.assertIn(f", {renderer}, shader ", line)
                self.assertIn("direct rendering", line)
        self.assertNotIn("has no effect yet", p.log())
        self.assertTrue(p.accepts())

    def test_a_library_that_cannot_load_ends_the_proxy(self):
        p = self.start_renderer_proxy("nosuchgl:/nonexistent/libGL.so.1", wait=False)
        self.assertEqual(p.process.wait(30), 1, p.log())
        self.assertIn(f"No Vitrum on display {self.xvfb.display}.1: Can't open library "
                      "'/nonexistent/libGL.so.1': ", p.log())
        # The first head's renderer had started; the proxy never listened.
        self.assertEqual(len(self.enabled_lines(p)), 1, p.log())
        self.assertFalse(p.accepts())

    def test_a_reset_starts_the_renderers_again(self):
        p = self.start_renderer_proxy()
        self.assertEqual(xdpyinfo(p.display).returncode, 0)
        for resets in (1, 2):
            p.signal(signal.SIGHUP)
            self.assertTrue(harness.wait_until(
                lambda: len(self.enabled_lines(p)) == self.screens * (resets + 1), timeout=30),
                p.log())
            # Served again once the heads are rebuilt.
            self.assertTrue(harness.wait_until(p.accepts, timeout=10))
            time.sleep(0.5)
            self.assertEqual(xdpyinfo(p.display).returncode, 0, p.log())
        self.assertIsNone(p.process.poll())


if __name__ == "__main__":
    harness.main()
