"""GLX through the proxy over two forwarding heads (both screens of an Xvfb
with indirect GLX): what GL clients see of it against the same client on one
Xvfb screen directly, the questions the proxy answers itself in both byte
orders, the servers' errors in the client's view, and the vendor setting."""

import os
import re
import subprocess
import time
import unittest

import harness
import rawclient

QUERY_VERSION, IS_DIRECT, GET_VISUAL_CONFIGS = 7, 6, 14
QUERY_SERVER_STRING, GET_FB_CONFIGS = 19, 21
# The proxy does not announce these: a context made with their attributes
# would not be made alike on every head.
NOT_ANNOUNCED = {"GLX_ARB_create_context", "GLX_ARB_create_context_profile"}
FBCONFIG_ID, VISUAL_ID, SRGB_CAPABLE = 0x8013, 0x800B, 0x20B2


def glxinfo(display, *args):
    env = dict(os.environ, LIBGL_ALWAYS_INDIRECT="1")
    p = subprocess.run(["glxinfo", "-display", display, *args], env=env, capture_output=True,
                       text=True, timeout=120)
    return p.returncode, p.stdout, p.stderr


def sections(text):
    """glxinfo's output as {heading: lines}: a line ending in ':' (or a
    'NNN GLX Visuals' / 'NNN GLXFBConfigs:' line) starts a block of the
    indented or tabular lines after it; other lines stand alone."""
    out, key = {}, None
    for line in text.splitlines():
        table = re.match(r"(\d+) (GLX Visuals|GLXFBConfigs:)", line)
        if table:
            key = table.group(2)
            out[key] = [f"count {table.group(1)}"]
        elif line.endswith(":") and not line.startswith(" "):
            key = line
            out[key] = []
        elif key and (line.startswith(" ") or line.startswith("0x") or line.startswith("-")):
            out[key].append(line)
        elif line.strip():
            key = None
            out[line.split(":", 1)[0]] = [line.split(":", 1)[-1].strip()]
    return out


def comparable_error(client, error):
    """An error as two servers give it alike: code less the extension's
    first error for GLX's, the client's ids without their base."""
    code, value, minor, major = rawclient.comparable(client, client.parse_error(error))
    return code, value, minor


def names(lines):
    return {n.strip() for line in lines for n in line.split(",") if n.strip()}


def rows(lines):
    """Table rows without their id column, as a sorted list."""
    return sorted(line.split(None, 1)[1] for line in lines if line.startswith("0x"))


def glx_string(client, major, screen, name):
    r = client.request(major, QUERY_SERVER_STRING, client.pack("II", screen, name))
    n = client.unpack("I", r[12:16])[0]
    return r[32:32 + n].rstrip(b"\0").decode()


def configs(client, major, minor):
    """A config reply as (count, width, the configs as lists of values)."""
    r = client.request(major, minor, client.pack("I", 0))
    count, width = client.unpack("II", r[8:16])
    per = width if minor == GET_VISUAL_CONFIGS else 2 * width
    values = client.unpack(f"{count * per}I", r[32:32 + 4 * count * per])
    return count, width, [list(values[i * per:(i + 1) * per]) for i in range(count)]


def visual_config_key(values):
    """A visual config without its id: the fixed properties, then its pairs
    in any order."""
    pairs = dict(zip(values[18::2], values[19::2]))
    pairs.pop(0, None)
    pairs.setdefault(SRGB_CAPABLE, 0)  # a server leaves it out where it is 0
    return tuple(values[1:18]), tuple(sorted(pairs.items()))


def fb_config_key(values):
    pairs = dict(zip(values[0::2], values[1::2]))
    for attribute in (FBCONFIG_ID, VISUAL_ID, 0):
        pairs.pop(attribute, None)
    pairs.setdefault(SRGB_CAPABLE, 0)
    return tuple(sorted(pairs.items()))


class GLXThroughTheProxy(harness.WideProxyTestCase):
    def test_glxinfo_prints_what_one_screen_prints(self):
        p = self.start_proxy(["glxVendorString", "same"])
        for args in ((), ("-l",)):
            with self.subTest(args=args):
                rc, out, err = glxinfo(p.display, *args)
                wide_rc, wide_out, _ = glxinfo(self.wide.display, *args)
                self.assertEqual(rc, wide_rc, err)
                self.assertEqual(rc, 0, err)
                self.assertNotIn("Error", err)
                ours, theirs = sections(out), sections(wide_out)
                # The agreed GLX extensions: the server's, less what the
                # proxy does not announce; the client's own list is the
                # same client library's.
                for key in ("server glx extensions:", "GLX extensions:"):
                    self.assertEqual(names(ours[key]), names(theirs[key]) - NOT_ANNOUNCED, key)
                for key in ("server glx vendor string", "server glx version string",
                            "GLX version", "direct rendering", "OpenGL vendor string",
                            "OpenGL renderer string", "OpenGL version string"):
                    self.assertEqual(ours.get(key), theirs.get(key), key)
                # The visuals with the proxy's ids; every fbconfig the proxy
                # offers is one of its visuals, as the server has it.
                self.assertEqual(ours["GLX Visuals"][0], theirs["GLX Visuals"][0])
                self.assertEqual(rows(ours["GLX Visuals"]), rows(theirs["GLX Visuals"]))
                self.assertEqual(ours["GLXFBConfigs:"][0], ours["GLX Visuals"][0])
                server_configs = rows(theirs["GLXFBConfigs:"])
                for row in rows(ours["GLXFBConfigs:"]):
                    self.assertIn(row, server_configs)

    def test_queries_answered_alike_in_both_byte_orders(self):
        p = self.start_proxy(["glxVendorString", "same"])
        number = int(p.display[1:])
        answers = []
        for big_endian in (False, True):
            with self.subTest(big_endian=big_endian):
                ours = rawclient.Raw(number, big_endian)
                direct = rawclient.Raw(int(self.wide.display[1:]), big_endian)
                major, their_major = ours.query_extension("GLX")[1], direct.query_extension("GLX")[1]
                # The proxy's version, whatever the client asks.
                r = ours.request(major, QUERY_VERSION, ours.pack("II", 1, 2))
                self.assertEqual(ours.unpack("II", r[8:16]), (1, 4))
                strings = [glx_string(c, m, 0, n) for c, m in ((ours, major), (direct, their_major))
                           for n in (1, 2, 3)]
                self.assertEqual(strings[0:2], strings[3:5])
                self.assertEqual(set(strings[2].split()), set(strings[5].split()) - NOT_ANNOUNCED)
                vc, vw, visual = configs(ours, major, GET_VISUAL_CONFIGS)
                dvc, dvw, direct_visual = configs(direct, their_major, GET_VISUAL_CONFIGS)
                self.assertEqual((vc, vw), (dvc, dvw))
                self.assertEqual(sorted(map(visual_config_key, visual)),
                                 sorted(map(visual_config_key, direct_visual)))
                fc, fw, fb = configs(ours, major, GET_FB_CONFIGS)
                _, dfw, direct_fb = configs(direct, their_major, GET_FB_CONFIGS)
                self.assertEqual((fc, fw), (vc, dfw))
                server_keys = set(map(fb_config_key, direct_fb))
                for config in fb:
                    self.assertIn(fb_config_key(config), server_keys)
                # Each fbconfig is one of the visuals, under the visual's id.
                self.assertEqual(sorted(c[1] for c in fb), sorted(v[0] for v in visual))
                answers.append((strings, visual, fb))
        self.assertEqual(answers[0], answers[1])

    def test_refusals_name_the_clients_own_values(self):
        p = self.start_proxy()
        for big_endian in (False, True):
            with self.subTest(big_endian=big_endian):
                c = rawclient.Raw(int(p.display[1:]), big_endian)
                _, major, _, first_error = c.query_extension("GLX")
                # A context the client never made: the server's
                # GLXBadContext, with the client's own id and sequence.
                context = c.new_id()
                sequence = c.send(major, IS_DIRECT, c.pack("I", context))
                c.sync()
                self.assertEqual(c.error_of(sequence), (first_error, context, IS_DIRECT, major))
                # A screen that does not exist.
                for minor in (GET_VISUAL_CONFIGS, GET_FB_CONFIGS, QUERY_SERVER_STRING):
                    body = c.pack("II", 5, 1) if minor == QUERY_SERVER_STRING else c.pack("I", 5)
                    sequence = c.send(major, minor, body)
                    c.sync()
                    self.assertEqual(c.error_of(sequence), (2, 5, minor, major), minor)
                # A minor that no GLX version has.
                sequence = c.send(major, 176, c.pack("I", 0))
                c.sync()
                self.assertEqual(c.error_of(sequence)[0], 1)

    def test_server_errors_reach_the_client_as_a_direct_client_gets_them(self):
        p = self.start_proxy()
        for big_endian in (False, True):
            with self.subTest(big_endian=big_endian):
                ours = rawclient.Raw(int(p.display[1:]), big_endian)
                direct = rawclient.Raw(int(self.wide.display[1:]), big_endian)
                (_, major, _, first), (_, their_major, _, their_first) = (
                    ours.query_extension("GLX"), direct.query_extension("GLX"))
                # Requests each server refuses with one GLX error: (minor,
                # body from the client's own ids, the error's index).
                cases = [
                    (4, lambda c: c.pack("I", c.base | 0x51), 0),          # DestroyContext: BadContext
                    (2 + 6, lambda c: c.pack("I", 12345), 4),              # WaitGL: BadContextTag
                    (15, lambda c: c.pack("I", c.base | 0x52), 3),         # DestroyGLXPixmap: BadPixmap
                    (24, lambda c: c.pack("IIIIIBxxx", c.base | 0x53, 0x7777, 0, 0x8014, 0, 0),
                     9),                                                   # CreateNewContext: BadFBConfig
                    (28, lambda c: c.pack("I", c.base | 0x54), 10),        # DestroyPbuffer: BadPbuffer
                    (32, lambda c: c.pack("I", c.base | 0x55), 12),        # DestroyWindow: BadWindow
                ]
                for minor, body, index in cases:
                    with self.subTest(minor=minor):
                        got = ours.refusal(major, minor, body(ours))
                        want = direct.refusal(their_major, minor, body(direct))
                        self.assertEqual(want[0], their_first + index, want)
                        self.assertEqual(got, (first + index, *want[1:3], major))

    @staticmethod
    def bind_and_release(c):
        """A context made current on a window, released, made current on a
        GLX pixmap and on a pbuffer, then everything destroyed and made
        again: what the client was answered, in order."""
        seen = []
        major = c.query_extension("GLX")[1]
        visual = configs(c, major, GET_VISUAL_CONFIGS)[2]
        # A double-buffered RGBA visual of the root's depth.
        config = next(v for v in visual if v[2] == 1 and v[11] == 1 and v[13] == 32)
        # The fbconfig of that visual.
        fbconfig = next(d[FBCONFIG_ID] for d in (dict(zip(f[0::2], f[1::2]))
                                                  for f in configs(c, major, GET_FB_CONFIGS)[2])
                        if d.get(VISUAL_ID) == config[0])
        colormap, window, context = c.new_id(), c.new_id(), c.new_id()
        c.send(78, 0, c.pack("III", colormap, c.root, config[0]))
        # Across the seam of the heads when through the proxy.
        c.send(1, 24, c.pack("IIhhHHHHI", window, c.root, 900, 100, 300, 200, 0, 1, config[0]) +
               c.pack("I", 0x2000 | 0x8) + c.pack("II", 0, colormap))
        c.map_window(window)
        c.send(major, 3, c.pack("IIIIBxxx", context, config[0], 0, 0, 1))

        def tag_of(reply):
            seen.append(None if reply is None else c.unpack("I", reply[8:12])[0])
            return seen[-1]

        tag = tag_of(c.request(major, 5, c.pack("III", window, context, 0)))
        seen.append(c.request(major, IS_DIRECT, c.pack("I", context))[8])
        tag_of(c.request(major, 5, c.pack("III", 0, 0, tag)))
        pixmap, glx_pixmap, pbuffer = c.create_pixmap(24, 64, 64), c.new_id(), c.new_id()
        c.send(major, 13, c.pack("IIII", 0, config[0], pixmap, glx_pixmap))
        tag = tag_of(c.request(major, 5, c.pack("III", glx_pixmap, context, 0)))
        c.send(major, 27, c.pack("IIII", 0, fbconfig, pbuffer, 2) + c.pack("IIII", 0x8041, 32, 0x8040, 32))
        tag_of(c.request(major, 26, c.pack("IIII", tag, pbuffer, pbuffer, context)))
        tag_of(c.request(major, 26, c.pack("IIII", tag, 0, 0, 0)))
        for minor, id in ((28, pbuffer), (15, glx_pixmap), (4, context)):
            c.send(major, minor, c.pack("I", id))
        c.sync()
        # The ids are free again, on the proxy and on every head.
        c.send(major, 3, c.pack("IIIIBxxx", context, config[0], 0, 0, 0))
        c.send(major, 13, c.pack("IIII", 0, config[0], pixmap, glx_pixmap))
        c.sync()
        seen.append([comparable_error(c, e) for e in c.errors])
        # Every request answered once: no second reply from a head.
        seen.append(sorted(c.replies))
        return seen, major, fbconfig

    def test_contexts_and_drawables_across_the_seam(self):
        """The same answers as one Xvfb screen gives, in both byte orders:
        one tag and one reply per MakeCurrent, never direct, no error."""
        p = self.start_proxy()
        for big_endian in (False, True):
            with self.subTest(big_endian=big_endian):
                c = rawclient.Raw(int(p.display[1:]), big_endian)
                ours, major, fbconfig = self.bind_and_release(c)
                theirs, _, _ = self.bind_and_release(rawclient.Raw(int(self.wide.display[1:]), big_endian))
                # Never direct, whatever was asked (the server may say so).
                self.assertEqual(ours[1], 0)
                self.assertEqual(ours[:1] + ours[2:], theirs[:1] + theirs[2:])
                self.assertEqual(ours[0], 1)
                self.assertEqual(ours[-2:], [[], []])
                # An attribute the proxy does not know is named in the log by
                # its GL name, and goes to the heads as it is.
                c.send(major, 27, c.pack("IIII", 0, fbconfig, c.new_id(), 1) + c.pack("II", 0x8B8C, 1))
                c.sync()
                self.assertIn("Unknown attribute: SHADING_LANGUAGE_VERSION", p.log())
                # A visual without GL support (no visual at all here): BadValue.
                self.assertEqual(c.refusal(major, 3, c.pack("IIIIBxxx", c.new_id(), 0x12345, 0, 0, 0)),
                                 (2, 0x12345, 3, major))

    def test_a_glx_window_one_head_refuses_is_undone_on_the_other(self):
        """A client straight on Xvfb destroys the second head's copy of a
        window, so that head refuses the proxy client's GLX window on it:
        the client hears the refusal, and the first head's GLX window goes
        again (the server's GLX drawables, counted by X-Resource, are as
        before)."""
        from Xlib import display as xdisplay

        def drawables():
            x = xdisplay.Display(self.xvfb.display)
            try:
                kind = x.intern_atom("GLXDrawable")
                return sum(t.count for client in x.res_query_clients().clients
                           for t in x.res_query_client_resources(client.resource_base).types
                           if t.resource_type == kind)
            finally:
                x.close()

        p = self.start_proxy()
        c = rawclient.Raw(int(p.display[1:]))
        major = c.query_extension("GLX")[1]
        visual = next(v for v in configs(c, major, GET_VISUAL_CONFIGS)[2] if v[2] == 1)
        fbconfig = next(d[FBCONFIG_ID] for d in (dict(zip(f[0::2], f[1::2]))
                                                  for f in configs(c, major, GET_FB_CONFIGS)[2])
                        if d.get(VISUAL_ID) == visual[0])
        colormap, window, glx_window = c.new_id(), c.new_id(), c.new_id()
        c.send(78, 0, c.pack("III", colormap, c.root, visual[0]))
        c.send(1, 24, c.pack("IIhhHHHHI", window, c.root, 900, 100, 300, 200, 0, 1, visual[0]) +
               c.pack("I", 0x2000 | 0x8) + c.pack("II", 0, colormap))
        c.sync()
        # The second head's copy, as a client of the real server sees it.
        x = xdisplay.Display(f"{self.xvfb.display}.1")

        def tree(w):
            for child in w.query_tree().children:
                yield child
                yield from tree(child)
        copies = [w for w in tree(x.screen(1).root)
                  if (lambda g: (g.width, g.height) == (300, 200))(w.get_geometry())]
        self.assertEqual(len(copies), 1)
        copies[0].destroy()
        x.sync()
        x.close()
        before = drawables()
        refused = c.refusal(major, 31, c.pack("IIIII", 0, fbconfig, window, glx_window, 0))
        self.assertIsNotNone(refused)
        self.assertEqual(refused[0], 3)  # BadWindow, from the second head
        self.assertEqual(harness.wait_until(lambda: drawables() == before, timeout=5), True)

    def test_a_gl_client_binds_contexts_to_every_kind_of_drawable(self):
        program = os.path.join(harness.BUILD, "tests", "glx_objects")
        p = self.start_proxy()
        runs = {}
        for display in (p.display, self.wide.display):
            env = dict(os.environ, LIBGL_ALWAYS_INDIRECT="1", DISPLAY=display)
            r = subprocess.run([program], env=env, capture_output=True, text=True, timeout=60)
            runs[display] = (r.returncode, r.stdout, r.stderr)
        self.assertEqual(runs[p.display], runs[self.wide.display])
        self.assertEqual(runs[p.display][0], 0, runs[p.display])
        self.assertIn("destroyed ok", runs[p.display][1])

    def test_a_client_leaving_with_live_contexts_leaves_nothing_behind(self):
        # No reset between the clients: the proxy itself must let go.
        p = self.start_proxy(["noReset", "on"])
        for round in range(2):
            with self.subTest(round=round):
                c = rawclient.Raw(int(p.display[1:]))
                major = c.query_extension("GLX")[1]
                visual = next(v for v in configs(c, major, GET_VISUAL_CONFIGS)[2] if v[2] == 1)
                colormap, window, context = c.new_id(), c.new_id(), c.new_id()
                c.send(78, 0, c.pack("III", colormap, c.root, visual[0]))
                c.send(1, 24, c.pack("IIhhHHHHI", window, c.root, 1000, 0, 64, 64, 0, 1, visual[0]) +
                       c.pack("I", 0x2000 | 0x8) + c.pack("II", 0, colormap))
                c.send(major, 3, c.pack("IIIIBxxx", context, visual[0], 0, 0, 0))
                r = c.request(major, 5, c.pack("III", window, context, 0))
                self.assertIsNotNone(r, c.errors)
                # The same ids and the same tag in the next client: the
                # first one's objects and tag went with it.
                self.assertEqual(c.unpack("I", r[8:12])[0], 1)
                self.assertEqual(c.errors, [])
                c.close()
                time.sleep(0.5)  # its departure handled before the next one comes

    def test_vendor_setting_and_the_heads_gl_in_the_log(self):
        for words, vendor in (((), "Vorlane"), (("glxVendorString", "Mine"), "Mine")):
            with self.subTest(words=words):
                p = self.start_proxy(list(words))
                c = rawclient.Raw(int(p.display[1:]))
                major = c.query_extension("GLX")[1]
                self.assertEqual(glx_string(c, major, 0, 1), vendor)
                log = p.log()
                self.assertNotIn("has no effect yet", log)
                # Xvfb's indirect GL names nothing: each head is named once.
                for head in (0, 1):
                    named = re.findall(rf"GLX: {re.escape(self.xvfb.display)}\.{head} names no GL "
                                       r"version, vendor or renderer", log)
                    self.assertEqual(len(named), 1, log[-3000:])
                self.assertNotIn("GL '' by ''", log)


if __name__ == "__main__":
    harness.main()
