"""One meta screen whose first head renders GL in the proxy (`vitrum on`)
and whose second forwards GL to the real server (an Xvfb with indirect GLX,
which keeps GL state but draws nothing): GL programs run to their end
through it, the renderer head shows what they drew (read back from Xvfb's
own screen), and a raw client's requests are answered exactly once,
whichever kind of head is the GLX head; beside it, a client's tags on a
meta screen that renders and on one that forwards never share a number."""

import os
import subprocess
import time

import harness
import rawclient
from test_glx import FBCONFIG_ID, GET_FB_CONFIGS, VISUAL_ID, configs
from test_glxrender import BAD_CONTEXT_TAG, CLEAR, CLEAR_COLOR, COLOR_BUFFER_BIT, COLOR_CLEAR_VALUE, GET_FLOATV
from test_glxsingle import (ARE_TEXTURES_RESIDENT_EXT, DELETE_TEXTURES_EXT, FINISH, GEN_LISTS,
                            GEN_TEXTURES_EXT, GET_ERROR, IS_TEXTURE_EXT, SWAP_INTERVAL_EXT,
                            VENDOR_PRIVATE, VENDOR_PRIVATE_WITH_REPLY)

CLIENT = os.path.join(harness.BUILD, "tests", "glx_renderer_client")
RENDER, CREATE_CONTEXT, DESTROY_CONTEXT, MAKE_CURRENT, SWAP_BUFFERS = 1, 3, 4, 5, 11
CREATE_GLX_PIXMAP, MAKE_CONTEXT_CURRENT, CREATE_PBUFFER, CREATE_GLX_WINDOW = 13, 26, 27, 31
GLX_PBUFFER_WIDTH, GLX_PBUFFER_HEIGHT = 0x8041, 0x8040
RED = 0xff0000


class Counting(rawclient.Raw):
    """A raw client that counts the replies each sequence number got."""

    def __init__(self, number, big_endian):
        self.counts = {}
        super().__init__(number, big_endian)

    def read_one(self):
        unit = harness.recv_exactly(self.s, 32)
        if unit[0] == 1:
            unit += harness.recv_exactly(self.s, 4 * self.unpack("I", unit[4:8])[0])
            sequence = self.unpack("H", unit[2:4])[0]
            self.replies[sequence] = unit
            self.counts[sequence] = self.counts.get(sequence, 0) + 1
        elif unit[0] == 0:
            self.errors.append(unit)
        else:
            self.events.append(unit)


class MixedMetaScreen(harness.WideProxyTestCase):

    def start_mixed_proxy(self, glx_head=0):
        """Head 0 renders in the proxy, head 1 forwards; `glx_head` is the
        head tagged glx."""
        words = ["screen", f"{self.xvfb.display}.0", "vitrum", "on"]
        if glx_head == 0:
            words += ["tags", "glx"]
        words += ["screen", f"{self.xvfb.display}.1"]
        if glx_head == 1:
            words += ["tags", "glx"]
        p = harness.Proxy(words)
        self.proxies.append(p)
        return p

    def gl_env(self, p):
        return {"PATH": "/usr/bin:/bin", "DISPLAY": p.display, "LIBGL_ALWAYS_INDIRECT": "1"}

    def assert_clean_log(self, p):
        """Nothing refused, skipped or left unbuilt on either side."""
        log = p.log()
        for text in ("not built", "refused", "PROBLEM", "UNE", "made no context",
                     "no tag left", "draw nothing", "holds no context", "Vitrum: Unsupported",
                     "interval stays",
                     "Invalid tag", "skipped"):
            self.assertNotIn(text, log)

    def test_glxinfo_with_limits_runs_to_its_end(self):
        for glx_head in (0, 1):
            with self.subTest(glx_head=glx_head):
                p = self.start_mixed_proxy(glx_head)
                info = subprocess.run(["glxinfo", "-l"], capture_output=True, text=True,
                                      timeout=60, env=self.gl_env(p))
                self.assertEqual(info.returncode, 0, info.stderr + p.log())
                self.assertIn("GL_MAX_TEXTURE_SIZE", info.stdout)
                self.assertNotIn("X Error", info.stderr)
                self.assert_clean_log(p)

    def test_a_clear_across_the_seam_shows_on_the_renderer_head_only(self):
        # 100 x 80 from x 974: its left 50 columns on head 0, the rest on
        # head 1. X fills it blue, GL clears it red and finishes, X puts a
        # green square in the middle (across the seam).
        p = self.start_mixed_proxy()
        run = subprocess.run([CLIENT, "974", "100", "100", "80", "order"], capture_output=True,
                             text=True, timeout=60, env=self.gl_env(p))
        self.assertEqual(run.returncode, 0, run.stderr + p.log())
        pixels = {(int(x), int(y)): int(v, 16) for _, x, y, v in
                  (line.split() for line in run.stdout.splitlines() if line.startswith("pixel"))}
        self.assertEqual(pixels[(2, 2)], RED)      # the renderer's clear, on head 0
        self.assertEqual(pixels[(2, 77)], RED)
        self.assertEqual(pixels[(97, 2)], 0x0000ff)  # head 1's server drew nothing over X
        self.assertEqual(pixels[(45, 40)], 0x00ff00)  # X after GL, on both heads
        self.assertEqual(pixels[(55, 40)], 0x00ff00)
        self.assert_clean_log(p)

    def test_programs_on_the_renderer_head_draw_as_on_one_wide_screen(self):
        # A window wholly on head 0: what the renderer draws (large texture
        # uploads, client arrays, pixel images, reads back) is what the same
        # program draws on one wide Xvfb directly, while head 1's server
        # takes every command too.
        p = self.start_mixed_proxy()
        cases = {"pattern": (100, 100, 256, 256), "arrays": (100, 100, 200, 150),
                 "drawpixels": (100, 100, 100, 80), "triangles": (100, 100, 120, 90),
                 "readback": (100, 100, 100, 80)}
        for mode, place in cases.items():
            with self.subTest(mode=mode):
                through = subprocess.run([CLIENT, *map(str, place), mode], capture_output=True,
                                         text=True, timeout=60, env=self.gl_env(p))
                self.assertEqual(through.returncode, 0, through.stderr + p.log())
                direct = subprocess.run([CLIENT, *map(str, place), mode], capture_output=True,
                                        text=True, timeout=60,
                                        env={"PATH": "/usr/bin:/bin", "DISPLAY": self.wide.display})
                self.assertEqual(direct.returncode, 0, direct.stderr)
                self.assertEqual(through.stdout, direct.stdout, p.log())
                self.assertNotIn(" 0 pixels drawn", through.stdout)
        self.assert_clean_log(p)

    def test_glxgears_across_the_seam_draws_on_the_renderer_head(self):
        p = self.start_mixed_proxy()
        gears = subprocess.Popen(["glxgears", "-geometry", "300x300+874+100"],
                                 env=self.gl_env(p), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        try:
            # Gear pixels: neither the black of the cleared window nor the
            # background in head 0's part of the window on Xvfb's screen 0.
            def drawn():
                rows = harness.xwd_rows(f"{self.xvfb.display}.0")[2]
                colours = {rows[y][3 * x:3 * x + 3] for y in range(120, 380, 7)
                           for x in range(880, 1020, 7)}
                return len(colours) > 3
            self.assertTrue(harness.wait_until(drawn, timeout=20), p.log())
            time.sleep(2)
            self.assertIsNone(gears.poll(), "glxgears ended early")
        finally:
            gears.terminate()
            out, err = gears.communicate(timeout=20)
        self.assertNotIn(b"X Error", err)
        self.assertNotIn(b"GLX", err)
        self.assert_clean_log(p)

    def test_a_raw_client_gets_one_answer_per_request(self):
        for glx_head in (0, 1):
            for big_endian in (False, True):
                with self.subTest(glx_head=glx_head, big_endian=big_endian):
                    p = self.start_mixed_proxy(glx_head)
                    ours = self.one_answer_each(int(p.display[1:]), big_endian,
                                                renderer_answers=glx_head == 0)
                    self.assert_clean_log(p)
                    # The errors the real server gives the same client
                    # (SwapIntervalEXT, which Xvfb's indirect GLX refuses).
                    theirs = self.one_answer_each(self.wide.number, big_endian)
                    self.assertEqual(ours, theirs)

    def test_tags_of_a_rendered_and_a_forwarded_meta_screen_never_share_a_number(self):
        # Two meta screens: one whose head renders, one whose head forwards.
        # A client's tag names one binding, whichever kind made it.
        from Xlib import display as xlib_display
        p = harness.Proxy(["metaScreen", "rendered", "screen", f"{self.xvfb.display}.0", "vitrum",
                           "on", "metaScreen", "forwarded", "screen", f"{self.xvfb.display}.1"])
        self.proxies.append(p)
        d = xlib_display.Display(p.display)
        screens = [(i, d.screen(i).root.id, d.screen(i).root_visual) for i in (0, 1)]
        d.close()
        for order in ((0, 1), (1, 0)):
            with self.subTest(first_screen=order[0]):
                c = Counting(int(p.display[1:]), False)
                major = c.query_extension("GLX")[1]
                tags = {}
                for screen, root, visual in (screens[k] for k in order):
                    window = c.create_window(10, 10, 64, 64, parent=root)
                    c.map_window(window)
                    context = c.new_id()
                    c.send(major, CREATE_CONTEXT, c.pack("IIIIBxxx", context, visual, screen, 0, 0))
                    r = c.request(major, MAKE_CURRENT, c.pack("III", window, context, 0))
                    self.assertIsNotNone(r, [c.parse_error(e) for e in c.errors])
                    tags[screen] = c.unpack("I", r[8:12])[0]
                self.assertNotEqual(tags[0], tags[1])
                clear = c.pack("HH4f", 20, CLEAR_COLOR, 1, 0, 0, 1)
                c.send(major, RENDER, c.pack("I", tags[0]) + clear)
                c.counts = {}
                asked = {k: c.send(major, GET_FLOATV, c.pack("II", tag, COLOR_CLEAR_VALUE))
                         for k, tag in tags.items()}
                c.sync()
                self.assertEqual(c.errors, [])
                self.assertEqual([c.counts.get(s & 0xffff) for s in asked.values()], [1, 1])
                # The renderer's context has the colour its Render set.
                self.assertEqual(c.unpack("4f", c.replies[asked[0] & 0xffff][32:48]),
                                 (1.0, 0.0, 0.0, 1.0))
                c.close()
        self.assert_clean_log(p)

    def test_texture_vendor_requests_are_answered_once(self):
        # The EXT texture requests come as vendor requests; each gets one
        # reply (or none for the deletion), whichever kind the GLX head is,
        # and the errors are those the real server gives.
        for glx_head in (0, 1):
            with self.subTest(glx_head=glx_head):
                p = self.start_mixed_proxy(glx_head)
                ours = self.texture_answers(int(p.display[1:]))
                self.assert_clean_log(p)
                self.assertEqual(ours, self.texture_answers(self.wide.number))

    def texture_answers(self, number):
        """(errors, reply lengths by request name) after every answer was
        counted once."""
        c = Counting(number, False)
        _, major, _, first_error = c.query_extension("GLX")
        window = c.create_window(974, 0, 100, 64)
        c.map_window(window)
        context = c.new_id()
        c.send(major, CREATE_CONTEXT, c.pack("IIIIBxxx", context, c.root_visual, 0, 0, 0))
        tag = c.unpack("I", c.request(major, MAKE_CURRENT, c.pack("III", window, context, 0))[8:12])[0]
        c.counts = {}
        asked = {"GenTexturesEXT": c.send(major, VENDOR_PRIVATE_WITH_REPLY,
                                          c.pack("III", GEN_TEXTURES_EXT, tag, 2))}
        c.sync()
        r = c.replies.get(asked["GenTexturesEXT"] & 0xffff)
        self.assertIsNotNone(r, [c.parse_error(e) for e in c.errors])
        names = c.unpack("2I", r[32:40])
        asked["IsTextureEXT"] = c.send(major, VENDOR_PRIVATE_WITH_REPLY,
                                       c.pack("III", IS_TEXTURE_EXT, tag, names[0]))
        asked["AreTexturesResidentEXT"] = c.send(
            major, VENDOR_PRIVATE_WITH_REPLY,
            c.pack("III", ARE_TEXTURES_RESIDENT_EXT, tag, 2) + c.pack("2I", *names))
        deleted = c.send(major, VENDOR_PRIVATE, c.pack("IIII", DELETE_TEXTURES_EXT, tag, 1, names[0]))
        asked["IsTextureEXT after DeleteTexturesEXT"] = c.send(
            major, VENDOR_PRIVATE_WITH_REPLY, c.pack("III", IS_TEXTURE_EXT, tag, names[0]))
        c.sync()
        time.sleep(0.3)  # a second answer would come right behind the first
        c.sync()
        self.assertEqual(c.errors, [], [c.parse_error(e) for e in c.errors])
        self.assertNotIn(deleted & 0xffff, c.counts)
        lengths = {}
        for name, sequence in asked.items():
            self.assertEqual(c.counts.get(sequence & 0xffff), 1, name)
            lengths[name] = len(c.replies[sequence & 0xffff])
        c.close()
        return lengths

    def test_drawables_of_the_forwarding_side_are_answered_once(self):
        # GLX windows, pixmaps and pbuffers: the renderer GLX head keeps no
        # binding for them, and the forwarding side answers what the real
        # server answers, once each.
        p = self.start_mixed_proxy(0)
        for kind in ("GLX window", "GLX pixmap", "pbuffer"):
            with self.subTest(kind=kind):
                ours = self.drawable_answers(int(p.display[1:]), kind)
                self.assertEqual(ours, self.drawable_answers(self.wide.number, kind), p.log())
        # The renderer heads draw nothing there, and say so.
        for text in ("PROBLEM", "UNE", "Invalid tag", "refused"):
            self.assertNotIn(text, p.log())

    def drawable_answers(self, number, kind):
        """The errors as (code, minor) by request name, every answered
        request answered once."""
        c = Counting(number, False)
        _, major, _, first_error = c.query_extension("GLX")
        fbconfig = next(d[FBCONFIG_ID] for d in (dict(zip(f[0::2], f[1::2]))
                                                  for f in configs(c, major, GET_FB_CONFIGS)[2])
                        if d.get(VISUAL_ID) == c.root_visual)
        drawable, context = c.new_id(), c.new_id()
        if kind == "GLX window":
            window = c.create_window(974, 0, 100, 64)
            c.map_window(window)
            c.send(major, CREATE_GLX_WINDOW, c.pack("IIIII", 0, fbconfig, window, drawable, 0))
        elif kind == "GLX pixmap":
            pixmap = c.create_pixmap(c.root_depth, 64, 64)
            c.send(major, CREATE_GLX_PIXMAP, c.pack("IIII", 0, c.root_visual, pixmap, drawable))
        else:
            c.send(major, CREATE_PBUFFER, c.pack("IIII", 0, fbconfig, drawable, 2) +
                   c.pack("IIII", GLX_PBUFFER_WIDTH, 32, GLX_PBUFFER_HEIGHT, 32))
        c.send(major, CREATE_CONTEXT, c.pack("IIIIBxxx", context, c.root_visual, 0, 0, 0))
        c.counts = {}
        sent, with_reply = {}, {}
        first = c.send(major, MAKE_CONTEXT_CURRENT, c.pack("IIII", 0, drawable, drawable, context))
        with_reply["MakeContextCurrent"] = first
        c.sync()
        r = c.replies.get(first & 0xffff)
        self.assertIsNotNone(r, [c.parse_error(e) for e in c.errors])
        tag = c.unpack("I", r[8:12])[0]
        c.send(major, RENDER, c.pack("I", tag) + c.pack("HH4f", 20, CLEAR_COLOR, 1, 0, 0, 1))
        with_reply["GetFloatv"] = c.send(major, GET_FLOATV, c.pack("II", tag, COLOR_CLEAR_VALUE))
        with_reply["GenTexturesEXT"] = c.send(major, VENDOR_PRIVATE_WITH_REPLY,
                                              c.pack("III", GEN_TEXTURES_EXT, tag, 1))
        with_reply["Finish"] = c.send(major, FINISH, c.pack("I", tag))
        sent["SwapBuffers"] = c.send(major, SWAP_BUFFERS, c.pack("II", tag, drawable))
        with_reply["GetError"] = c.send(major, GET_ERROR, c.pack("I", tag))
        with_reply["release"] = c.send(major, MAKE_CONTEXT_CURRENT, c.pack("IIII", tag, 0, 0, 0))
        errors = self.errors_answered_once(c, first_error, sent, with_reply)
        if "GetFloatv" not in errors:
            self.assertEqual(c.unpack("I", c.replies[with_reply["GetFloatv"] & 0xffff][12:16])[0], 4)
        c.close()
        return errors

    def test_a_context_of_another_client_is_answered_once(self):
        # Client B makes client A's context current: the renderer keeps no
        # binding for B, the forwarding side serves and answers it, once.
        for glx_head in (0, 1):
            with self.subTest(glx_head=glx_head):
                p = self.start_mixed_proxy(glx_head)
                ours = self.borrowed_context_answers(int(p.display[1:]))
                self.assertEqual(ours, self.borrowed_context_answers(self.wide.number), p.log())
                for text in ("PROBLEM", "UNE", "Invalid tag"):
                    self.assertNotIn(text, p.log())

    def borrowed_context_answers(self, number):
        """The errors as (code, minor) by request name, every answered
        request answered once."""
        a, c = Counting(number, False), Counting(number, False)
        major = a.query_extension("GLX")[1]
        first_error = c.query_extension("GLX")[3]
        context = a.new_id()
        a.send(major, CREATE_CONTEXT, a.pack("IIIIBxxx", context, a.root_visual, 0, 0, 0))
        a.sync()
        window = c.create_window(974, 0, 100, 64)
        c.map_window(window)
        c.counts = {}
        sent, with_reply = {}, {}
        first = with_reply["MakeCurrent"] = c.send(major, MAKE_CURRENT,
                                                   c.pack("III", window, context, 0))
        c.sync()
        r = c.replies.get(first & 0xffff)
        self.assertIsNotNone(r, [c.parse_error(e) for e in c.errors])
        tag = c.unpack("I", r[8:12])[0]
        c.send(major, RENDER, c.pack("I", tag) + c.pack("HH4f", 20, CLEAR_COLOR, 1, 0, 0, 1))
        with_reply["GetFloatv"] = c.send(major, GET_FLOATV, c.pack("II", tag, COLOR_CLEAR_VALUE))
        with_reply["GenLists"] = c.send(major, GEN_LISTS, c.pack("II", tag, 2))
        with_reply["GenTexturesEXT"] = c.send(major, VENDOR_PRIVATE_WITH_REPLY,
                                              c.pack("III", GEN_TEXTURES_EXT, tag, 1))
        with_reply["Finish"] = c.send(major, FINISH, c.pack("I", tag))
        with_reply["GetError"] = c.send(major, GET_ERROR, c.pack("I", tag))
        with_reply["release"] = c.send(major, MAKE_CURRENT, c.pack("III", 0, 0, tag))
        errors = self.errors_answered_once(c, first_error, sent, with_reply)
        c.close()
        a.close()
        return errors

    def errors_answered_once(self, c, first_error, sent, with_reply, every=False):
        """The errors of the requests `sent` and `with_reply` as (code,
        minor) by name, once every answer came; each of `with_reply` that
        no error answered (with `every`: each of them) has one answer."""
        sent = {**sent, **with_reply}
        c.sync()
        time.sleep(0.3)  # a second answer would come right behind the first
        c.sync()
        errors = {}
        for name, sequence in sent.items():
            error = c.error_of(sequence)
            if error:
                code = error[0] - first_error if error[0] >= first_error else error[0]
                errors[name] = (code, error[2])
        self.assertEqual(len(c.errors), len(errors), [c.parse_error(e) for e in c.errors])
        for name, sequence in with_reply.items():
            if every or name not in errors:
                self.assertEqual(c.counts.get(sequence & 0xffff), 1, name)
        return errors

    def one_answer_each(self, number, big_endian, renderer_answers=False):
        """Every answered request answered once, with what the requests
        before it set; the errors as (code, minor) by request name."""
        c = Counting(number, big_endian)
        _, major, _, first_error = c.query_extension("GLX")
        window = c.create_window(974, 0, 100, 64)
        c.map_window(window)
        context = c.new_id()
        c.counts = {}
        with_reply = {}
        c.send(major, CREATE_CONTEXT, c.pack("IIIIBxxx", context, c.root_visual, 0, 0, 0))
        first = c.send(major, MAKE_CURRENT, c.pack("III", window, context, 0))
        tag = c.unpack("I", c.reply(first)[8:12])[0]
        self.assertNotEqual(tag, 0)
        with_reply["MakeCurrent"] = first
        clear = (c.pack("HH4f", 20, CLEAR_COLOR, 1, 0, 0, 1) +
                 c.pack("HHI", 8, CLEAR, COLOR_BUFFER_BIT))
        c.send(major, RENDER, c.pack("I", tag) + clear)
        with_reply["GetFloatv"] = c.send(major, GET_FLOATV, c.pack("II", tag, COLOR_CLEAR_VALUE))
        with_reply["GenLists"] = c.send(major, GEN_LISTS, c.pack("II", tag, 2))
        with_reply["GetError"] = c.send(major, GET_ERROR, c.pack("I", tag))
        with_reply["Finish"] = c.send(major, FINISH, c.pack("I", tag))
        sent = {"SwapIntervalEXT": c.send(major, VENDOR_PRIVATE,
                                          c.pack("IIII", SWAP_INTERVAL_EXT, tag, window, 1))}
        again = with_reply["MakeCurrent again"] = c.send(major, MAKE_CURRENT,
                                                          c.pack("III", window, context, tag))
        sent["DestroyContext"] = c.send(major, DESTROY_CONTEXT, c.pack("I", context))
        # The context stays current until it is released: its tag still
        # answers, once.
        with_reply["GenLists after DestroyContext"] = c.send(major, GEN_LISTS,
                                                             c.pack("II", tag, 1))
        with_reply["GetError after DestroyContext"] = c.send(major, GET_ERROR, c.pack("I", tag))
        with_reply["release"] = c.send(major, MAKE_CURRENT, c.pack("III", 0, 0, tag))
        errors = self.errors_answered_once(c, first_error, sent, with_reply, every=True)
        # Four values of the clear colour; the renderer's are those the
        # Render set (Xvfb's indirect GL answers with values it never set).
        r = c.replies[with_reply["GetFloatv"] & 0xffff]
        self.assertEqual(c.unpack("I", r[12:16])[0], 4)
        if renderer_answers:
            self.assertEqual(c.unpack("4f", r[32:48]), (1.0, 0.0, 0.0, 1.0))
        self.assertEqual(c.unpack("I", c.replies[again & 0xffff][8:12])[0], tag)
        self.assertEqual(c.unpack("I", c.replies[with_reply["GetError"] & 0xffff][8:12])[0], 0)
        self.assertEqual(c.unpack("I", c.replies[with_reply["release"] & 0xffff][8:12])[0], 0)
        c.close()
        return errors



class RenderedAndMixedMetaScreens(harness.ProxyTestCase):
    """A meta screen whose one head renders beside a mixed one (a renderer
    head and a forwarding head)."""
    screens = 3

    def test_a_binding_moves_between_them_with_its_old_tag(self):
        from Xlib import display as xlib_display
        x = self.xvfb.display
        p = harness.Proxy(["metaScreen", "rendered", "screen", f"{x}.0", "vitrum", "on",
                           "metaScreen", "mixed", "screen", f"{x}.1", "vitrum", "on",
                           "screen", f"{x}.2"])
        self.proxies.append(p)
        d = xlib_display.Display(p.display)
        screens = [(d.screen(i).root.id, d.screen(i).root_visual) for i in (0, 1)]
        d.close()
        c = Counting(int(p.display[1:]), False)
        _, major, _, first_error = c.query_extension("GLX")
        windows, contexts = [], []
        for number, (root, visual) in enumerate(screens):
            windows.append(c.create_window(974 if number else 10, 10, 100, 64, parent=root))
            c.map_window(windows[-1])
            contexts.append(c.new_id())
            c.send(major, CREATE_CONTEXT, c.pack("IIIIBxxx", contexts[-1], visual, number, 0, 0))

        def make_current(screen, old):
            r = c.request(major, MAKE_CURRENT, c.pack("III", windows[screen], contexts[screen], old))
            self.assertIsNotNone(r, (screen, old, [c.parse_error(e) for e in c.errors], p.log()))
            return c.unpack("I", r[8:12])[0]

        def answered_once(tag):
            c.counts = {}
            sequence = c.send(major, GET_FLOATV, c.pack("II", tag, COLOR_CLEAR_VALUE))
            c.sync()
            self.assertEqual(c.errors, [])
            self.assertEqual(c.counts.get(sequence & 0xffff), 1)

        def released(tag):
            sequence = c.send(major, GET_ERROR, c.pack("I", tag))
            c.sync()
            error = c.error_of(sequence)
            self.assertIsNotNone(error, f"tag {tag} still answers")
            self.assertEqual((error[0] - first_error, error[1]), (BAD_CONTEXT_TAG, tag))
            c.errors = []

        rendered = make_current(0, 0)
        answered_once(rendered)
        mixed = make_current(1, rendered)  # from the renderer's alone to both sides
        answered_once(mixed)
        if mixed != rendered:
            released(rendered)
        again = make_current(0, mixed)  # and back: the forwarding heads let go
        answered_once(again)
        if again != mixed:
            released(mixed)
        # The mixed screen's context is free to be bound again.
        answered_once(make_current(1, again))
        c.close()
        for text in ("PROBLEM", "UNE", "Invalid tag", "refused"):
            self.assertNotIn(text, p.log())

if __name__ == "__main__":
    harness.main()
