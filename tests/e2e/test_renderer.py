"""Heads that render GL inside the proxy (`vitrum on`): the proxy loads the
system's GL library for each such head at start-up and after every reset,
ends when a head's library cannot start, and serves its GL clients'
contexts with the library's own."""

import os
import re
import signal
import subprocess
import time

import harness
import rawclient
from test_glx import FBCONFIG_ID, GET_FB_CONFIGS, VISUAL_ID, configs
from test_glxrender import GLContext


CLIENT = os.path.join(harness.BUILD, "tests", "glx_renderer_client")
GL_VERTEX_SHADER, GL_SHADER_TYPE, GL_ARRAY_BUFFER, GL_READ_ONLY = 0x8B31, 0x8B4F, 0x8892, 0x88B8
BAD_ALLOC, BAD_LENGTH, BAD_IMPLEMENTATION = 11, 16, 17
MAKE_CURRENT_READ_SGI, CREATE_CONTEXT_WITH_CONFIG_SGIX, GLX_RGBA_TYPE = 0x10001, 0x10005, 0x8014
GET_STRING, GL_VENDOR = 129, 0x1F00


def glxinfo(display, *args, indirect=False):
    env = {"PATH": "/usr/bin:/bin", **({"LIBGL_ALWAYS_INDIRECT": "1"} if indirect else {})}
    return subprocess.run(["glxinfo", "-display", display, *args], capture_output=True,
                          text=True, timeout=60, env=env)


def gl_strings(display, indirect=False):
    """The GL strings a GL client sees on `display`."""
    out = glxinfo(display, "-B", indirect=indirect).stdout
    return dict(re.findall(r"^OpenGL (vendor|renderer|version) string: (.*)$", out, re.M))


def run_client(display, *place, indirect=False):
    env = {"DISPLAY": display, **({"LIBGL_ALWAYS_INDIRECT": "1"} if indirect else {})}
    return subprocess.run([CLIENT, *map(str, place)], capture_output=True, text=True,
                          timeout=60, env=env)


def xdpyinfo(display):
    return subprocess.run(["xdpyinfo", "-display", display], capture_output=True, timeout=60)


class RendererHeads(harness.WideProxyTestCase):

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
                strings = gl_strings(f"{self.xvfb.display}.{i}")
                renderer, version = strings.get("renderer"), strings.get("version")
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
            # GL clients are served again.
            client = run_client(p.display, 10, 10, 40, 40, indirect=True)
            self.assertEqual(client.returncode, 0, client.stderr + p.log())
            self.assertEqual(client.stdout.count("round"), 2, client.stdout)
        self.assertIsNone(p.process.poll())

    def test_a_client_leaving_with_its_context_current_lets_the_renderer_go(self):
        p = self.start_renderer_proxy()
        gone = run_client(p.display, 10, 10, 40, 40, "leave", indirect=True)
        self.assertEqual(gone.returncode, 0, gone.stderr + p.log())
        self.assertTrue(p.wait_for_log("Vitrum: Last resource at "), p.log())
        client = run_client(p.display, 10, 10, 40, 40, indirect=True)
        self.assertEqual(client.returncode, 0, client.stderr + p.log())
        self.assertIn("viewport 0 0 40 40", client.stdout)


    def test_glxinfo_through_the_proxy_names_the_renderer(self):
        p = self.start_renderer_proxy()
        full = glxinfo(p.display, indirect=True)
        self.assertEqual(full.returncode, 0, full.stderr + p.log())
        server_extensions = full.stdout.split("server glx extensions:", 1)[1].split(
            "client glx", 1)[0]
        self.assertIn("GLX_VLN_Vitrum", server_extensions)
        # The strings a direct client of the same server gets from the same
        # library.
        direct = gl_strings(f"{self.xvfb.display}.0")
        through = gl_strings(p.display, indirect=True)
        self.assertEqual(through["renderer"], direct["renderer"])
        self.assertEqual(through["vendor"], direct["vendor"])

    def test_a_context_on_a_window_across_the_seam(self):
        p = self.start_renderer_proxy()
        # 100 x 80 from x 974: across the seam of the two 1024-wide heads.
        # The context a client makes current is the library's own, on the
        # window as the server has it: the same strings and the viewport of
        # the window's size, in both rounds, the second after the proxy's
        # renderer let go of the first round's contexts.
        through = self.same_as_on_one_wide_screen(p, 974, 100, 100, 80)
        self.assertEqual(through.stdout.count("viewport 0 0 100 80"), 2, through.stdout)
        self.assertEqual(p.log().count("Vitrum: Last resource at "), 2, p.log())
        self.assertIsNone(p.process.poll())

    @staticmethod
    def object_answers(number, big_endian):
        """A raw client's shader, program and buffer objects through the
        proxy's own single requests, each answer by the fields that carry
        its meaning."""
        g = GLContext(number, big_endian)
        c = g.c
        out = []

        def ask(minor, fmt, *values, name=b""):
            sequence = c.send(g.major, minor, c.pack("I" + fmt, g.tag, *values) + name)
            c.sync()
            r = c.replies.pop(sequence, None)
            error = c.error_of(sequence)
            c.errors.clear()
            if r is None:
                return None, error and error[0]
            words = c.unpack("7I", r[4:32])
            return words, r[32:]

        def retval(answer):
            return answer[0] and answer[0][1]

        program = retval(ask(169, ""))
        shader = retval(ask(168, "I", GL_VERTEX_SHADER))
        out.append(("ids", bool(program), bool(shader)))
        out.append(("IsProgram", retval(ask(197, "I", program))))
        out.append(("shader type", ask(198, "II", shader, GL_SHADER_TYPE)[0][3]))
        # An empty log: no items; an empty source: length 0.
        out.append(("info log", ask(172, "II", program, 64)))
        out.append(("source", ask(178, "II", shader, 64)))
        out.append(("program log", ask(201, "II", program, 64)))
        out.append(("no uniform", retval(ask(174, "I", program, name=b"abc\0"))))
        out.append(("name past the end", ask(174, "I", program, name=b"abcd")))
        names = ask(187, "I", 3)
        out.append(("GenBuffers", names[0][2], len(set(c.unpack("3I", names[1][:12])) - {0})))
        out.append(("nothing mapped", ask(193, "II", GL_ARRAY_BUFFER, GL_READ_ONLY)[0][2]))
        out.append(("GetElementRange", ask(191, "QII", 0, 0, 0)))
        # Counts and sizes no reply could carry: refused, not tried; a
        # negative length is GL's empty answer.
        out.append(("all the names", ask(187, "I", 0x7FFFFFFF)))
        out.append(("all the data", ask(189, "QQI", 0, 0x80000000, GL_ARRAY_BUFFER)))
        out.append(("every attached object", ask(173, "II", program, 0x7FFFFFFF)))
        out.append(("negative log length", ask(172, "II", program, 0xFFFFFFFF)[0][2]))
        c.send(g.major, 186, c.pack("II3I", g.tag, 3, *c.unpack("3I", names[1][:12])))
        c.send(g.major, 195, c.pack("II", g.tag, shader))
        out.append(("DeleteProgram", retval(ask(202, "I", program))))
        out.append(("IsProgram after", retval(ask(197, "I", program))))
        c.sync()
        out.append(("left over", c.replies, c.errors))
        c.close()
        return out

    def test_object_requests_answered_once_by_the_glx_head(self):
        p = self.start_renderer_proxy()
        little, big = (self.object_answers(int(p.display[1:]), order) for order in (False, True))
        self.assertEqual(little, big)
        answers = dict((a[0], a[1:]) for a in little)
        self.assertEqual(answers["ids"], (True, True))
        self.assertEqual(answers["IsProgram"], (1,))
        self.assertEqual(answers["shader type"], (GL_VERTEX_SHADER,))
        self.assertEqual(answers["info log"][0][0][2], 0)  # n = 0, no data
        self.assertEqual(answers["source"][0][0][2], 0)
        self.assertEqual(answers["no uniform"], (0xFFFFFFFF,))
        self.assertEqual(answers["name past the end"], ((None, BAD_LENGTH),))
        self.assertEqual(answers["GenBuffers"], (3, 3))
        self.assertEqual(answers["nothing mapped"], (0,))
        self.assertEqual(answers["GetElementRange"], ((None, BAD_IMPLEMENTATION),))
        for what in ("all the names", "all the data", "every attached object"):
            self.assertEqual(answers[what], ((None, BAD_ALLOC),), what)
        self.assertEqual(answers["negative log length"], (0,))
        self.assertEqual(answers["DeleteProgram"], (1,))
        self.assertEqual(answers["IsProgram after"], (0,))
        self.assertEqual(answers["left over"], ({}, []))
        self.assertIn("GetElementRange", p.log())

    def test_sgix_context_made_current_for_reading_on_renderer_heads(self):
        p = self.start_renderer_proxy()
        for big_endian in (False, True):
            with self.subTest(big_endian=big_endian):
                g = GLContext(int(p.display[1:]), big_endian)
                c = g.c
                fbconfig = next(d[FBCONFIG_ID] for d in (dict(zip(f[0::2], f[1::2]))
                                                          for f in configs(c, g.major, GET_FB_CONFIGS)[2])
                                if d.get(VISUAL_ID) == c.root_visual)
                context = c.new_id()
                c.send(g.major, 16, c.pack("IIIIIIIBxxx", CREATE_CONTEXT_WITH_CONFIG_SGIX, 0, context,
                                           fbconfig, 0, GLX_RGBA_TYPE, 0, 0))
                # From the client's current tag to the new context.
                r = c.request(g.major, 17, c.pack("IIIII", MAKE_CURRENT_READ_SGI, g.tag, g.window,
                                                  g.window, context))
                self.assertIsNotNone(r, c.errors)
                tag = c.unpack("I", r[8:12])[0]
                s = c.request(g.major, GET_STRING, c.pack("II", tag, GL_VENDOR))
                self.assertIsNotNone(s, c.errors)
                self.assertGreater(c.unpack("I", s[12:16])[0], 0)
                c.sync()
                self.assertEqual((c.replies, c.errors), ({}, []))
                c.close()

    def same_as_on_one_wide_screen(self, p, *place):
        """The test client's output through the proxy, which must equal its
        output on the wide Xvfb directly."""
        through = run_client(p.display, *place, indirect=True)
        self.assertEqual(through.returncode, 0, through.stderr + p.log())
        direct = run_client(self.wide.display, *place)
        self.assertEqual(direct.returncode, 0, direct.stderr)
        self.assertEqual(through.stdout, direct.stdout)
        return through

    def test_x_and_gl_drawing_land_in_the_order_the_client_sent_them(self):
        p = self.start_renderer_proxy()
        # Blue by X, red by GL (finished), a green square by X across the
        # seam: read back through the proxy as on one wide screen directly.
        through = self.same_as_on_one_wide_screen(p, 974, 100, 100, 80, "order")
        self.assertIn("ff0000", through.stdout)
        self.assertIn("00ff00", through.stdout)

    def test_shaded_triangles_across_the_seam_match_one_wide_screen(self):
        p = self.start_renderer_proxy()
        # The same library renders each head's part of the window as it
        # renders the whole window on one wide screen.
        through = self.same_as_on_one_wide_screen(p, 924, 100, 200, 150, "triangles")
        self.assertNotIn(" 0 pixels", through.stdout)

    def test_glxgears_across_the_seam_draws_gears_on_both_heads(self):
        p = self.start_renderer_proxy()
        env = {"DISPLAY": p.display, "LIBGL_ALWAYS_INDIRECT": "1", "PATH": "/usr/bin:/bin"}
        # 300 x 300 from x 874: 150 columns on each head.
        gears = subprocess.Popen(["glxgears", "-geometry", "300x300+874+100"], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            def coloured(screen, x0, x1):
                return gear_pixels(f"{self.xvfb.display}.{screen}", x0, x1, 100, 400)
            # Each head's part of the window has gear colours (glxgears clears
            # to black), read from that head's own server.
            self.assertTrue(harness.wait_until(lambda: coloured(0, 874, 1024) > 50, 20),
                            p.log())
            self.assertTrue(harness.wait_until(lambda: coloured(1, 0, 150) > 50, 20), p.log())
            self.assertIsNone(gears.poll(), gears.stderr.read() if gears.poll() else "")
        finally:
            gears.terminate()
            gears.wait(timeout=20)
        self.assertIsNone(p.process.poll())


def gear_pixels(display, x0, x1, y0, y1):
    """How many of the sampled pixels in [x0, x1) x [y0, y1) of a screen are
    clearly red, green or blue."""
    h, _, data = harness.xwd_dump(display)
    bits, stride, msb = h[11], h[12], h[7] == 1
    masks = h[13:16]
    size = bits // 8
    count = 0
    for y in range(y0, y1, 4):
        for x in range(x0, x1, 4):
            at = y * stride + x * size
            v = int.from_bytes(data[at:at + size], "big" if msb else "little")
            channels = [(v & m) * 255 // m for m in masks if m]
            if max(channels) > 0x60 and min(channels) < 0x40:
                count += 1
    return count


if __name__ == "__main__":
    harness.main()
