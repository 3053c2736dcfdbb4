"""GLX single requests through the proxy over two forwarding heads against
the same raw client on one Xvfb: those every head carries out while the
client gets one answer, GetString answered from what the heads agreed, the
object requests answered once by one head, short requests refused, and
glxinfo's limits and fbconfigs."""

import re
import unittest

import harness
import rawclient
from test_glx import (FBCONFIG_ID, GET_FB_CONFIGS, GET_VISUAL_CONFIGS, VISUAL_ID, configs,
                      glxinfo, sections)
from test_glxrender import GLContext

GEN_LISTS, FINISH, READ_PIXELS, GET_ERROR, GET_STRING, GET_TEX_IMAGE = 104, 108, 111, 115, 129, 135
ARE_TEXTURES_RESIDENT, DELETE_TEXTURES, GEN_TEXTURES = 143, 144, 145
GET_COMPRESSED_TEX_IMAGE, GEN_QUERIES, IS_QUERY, GET_QUERYIV = 160, 162, 163, 164
GL_VENDOR, GL_VERSION = 0x1F00, 0x1F02
GL_TEXTURE_2D, GL_RGBA, GL_UNSIGNED_BYTE = 0x0DE1, 0x1908, 0x1401
GL_SAMPLES_PASSED, GL_QUERY_COUNTER_BITS = 0x8914, 0x8864
BAD_VALUE, BAD_WINDOW, BAD_LENGTH = 2, 3, 16
CREATE_CONTEXT, VENDOR_PRIVATE, VENDOR_PRIVATE_WITH_REPLY, HEAD_WINDOWS = 3, 16, 17, 2053
ARE_TEXTURES_RESIDENT_EXT, DELETE_TEXTURES_EXT, GEN_TEXTURES_EXT, IS_TEXTURE_EXT = 11, 12, 13, 14
GET_FB_CONFIGS_SGIX = 0x10004
MAKE_CURRENT_READ_SGI, CREATE_CONTEXT_WITH_CONFIG_SGIX = 0x10001, 0x10005
CREATE_GLX_PIXMAP_WITH_CONFIG_SGIX, CREATE_GLX_PBUFFER_SGIX, DESTROY_GLX_PBUFFER_SGIX = (
    0x10006, 0x10007, 0x10008)
SWAP_INTERVAL_EXT = 1416
GEN_PROGRAMS_ARB, IS_PROGRAM_ARB, GET_PROGRAMIV_ARB = 1295, 1304, 1307
IS_RENDERBUFFER, GEN_RENDERBUFFERS = 1422, 1423
GL_VERTEX_PROGRAM_ARB, GL_PROGRAM_LENGTH_ARB = 0x8620, 0x8627
GLX_RGBA_TYPE, GLX_BAD_PBUFFER = 0x8014, 10
BAD_REQUEST = 1
CLIENT_INFO, CREATE_PBUFFER, GET_DRAWABLE_ATTRIBUTES, CHANGE_DRAWABLE_ATTRIBUTES = 20, 27, 29, 30
GLX_PBUFFER_WIDTH, GLX_PBUFFER_HEIGHT, GLX_EVENT_MASK, GLX_PBUFFER_CLOBBER_MASK = (
    0x8041, 0x8040, 0x801F, 0x08000000)


def shape(c, reply):
    """What two servers answer alike of a reply whose ids or pixels they
    may hand out differently: its length, in bytes and as it says."""
    return len(reply), c.unpack("I", reply[4:8])[0]


def object_requests(g, names):
    """The object requests of a client with three texture names, by name:
    (minor, body)."""
    c = g.c
    return {
        "AreTexturesResident": (ARE_TEXTURES_RESIDENT, c.pack("II3I", g.tag, 3, *names)),
        "GetTexImage": (GET_TEX_IMAGE,
                        c.pack("IIIIIBxxx", g.tag, GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, 0)),
        "ReadPixels": (READ_PIXELS,
                       c.pack("IiiIIIIBBxx", g.tag, 0, 0, 4, 2, GL_RGBA, GL_UNSIGNED_BYTE, 0, 0)),
        "GenQueries": (GEN_QUERIES, c.pack("II", g.tag, 2)),
        "GetError": (GET_ERROR, c.pack("I", g.tag)),
        "IsQuery": (IS_QUERY, c.pack("II", g.tag, 1)),
        "GetQueryiv": (GET_QUERYIV, c.pack("III", g.tag, GL_SAMPLES_PASSED, GL_QUERY_COUNTER_BITS)),
        "GenTexturesEXT": (VENDOR_PRIVATE_WITH_REPLY, c.pack("III", GEN_TEXTURES_EXT, g.tag, 3)),
        "AreTexturesResidentEXT": (VENDOR_PRIVATE_WITH_REPLY,
                                   c.pack("III3I", ARE_TEXTURES_RESIDENT_EXT, g.tag, 3, *names)),
        "IsTextureEXT": (VENDOR_PRIVATE_WITH_REPLY, c.pack("III", IS_TEXTURE_EXT, g.tag, names[0])),
    }


# Requests one word short of their layout, or whose count names more ids
# than they carry.
def short_requests(g):
    c = g.c
    return {
        "GetTexImage": (GET_TEX_IMAGE, c.pack("IIIII", g.tag, GL_TEXTURE_2D, 0, GL_RGBA,
                                              GL_UNSIGNED_BYTE)),
        "ReadPixels": (READ_PIXELS, c.pack("IiiIIII", g.tag, 0, 0, 4, 2, GL_RGBA, GL_UNSIGNED_BYTE)),
        "GenTextures": (GEN_TEXTURES, c.pack("I", g.tag)),
        "GenQueries": (GEN_QUERIES, c.pack("I", g.tag)),
        "GetCompressedTexImage": (GET_COMPRESSED_TEX_IMAGE, c.pack("I", g.tag)),
        "AreTexturesResident n=3 of 2": (ARE_TEXTURES_RESIDENT, c.pack("IIII", g.tag, 3, 1, 2)),
        "DeleteTextures n=3 of 2": (DELETE_TEXTURES, c.pack("IIII", g.tag, 3, 1, 2)),
        "AreTexturesResident without n": (ARE_TEXTURES_RESIDENT, c.pack("I", g.tag)),
        "AreTexturesResidentEXT n=3 of 2": (VENDOR_PRIVATE_WITH_REPLY,
                                            c.pack("IIIII", ARE_TEXTURES_RESIDENT_EXT, g.tag, 3, 1, 2)),
        "DeleteTexturesEXT n=3 of 2": (VENDOR_PRIVATE,
                                       c.pack("IIIII", DELETE_TEXTURES_EXT, g.tag, 3, 1, 2)),
        "GenTexturesEXT without n": (VENDOR_PRIVATE_WITH_REPLY, c.pack("II", GEN_TEXTURES_EXT, g.tag)),
        "GetFBConfigsSGIX without screen": (VENDOR_PRIVATE_WITH_REPLY,
                                            c.pack("II", GET_FB_CONFIGS_SGIX, 0)),
    }


def own_object_requests(c, tag):
    """The system's own single requests for shader, program and buffer
    objects, one of each (minor, body); a real server knows none of them."""
    program, shader, target, pname = 1, 2, 0x8892, 0x8764  # ARRAY_BUFFER, BUFFER_SIZE
    fields = {
        167: ("I", 0x8B40), 168: ("I", 0x8B31), 169: ("",), 170: ("II", program, 0x8B4F),
        171: ("II", program, 0x8B4F), 172: ("II", program, 64), 173: ("II", program, 4),
        174: ("4s", b"abc\0"), 175: ("III", program, 0, 16), 178: ("II", shader, 64),
        179: ("III", program, 0, 16), 180: ("4s", b"abc\0"), 186: ("III", 2, 1, 2),
        187: ("I", 2), 188: ("I", 1), 189: ("QQI", 0, 8, target), 190: ("II", target, pname),
        191: ("QII", 0, 0, 0), 192: ("II", target, 0x88BD), 193: ("II", target, 0x88B8),
        194: ("I", target), 195: ("I", shader), 197: ("I", program), 198: ("II", shader, 0x8B4F),
        199: ("II", program, 0x8B82), 200: ("II", shader, 64), 201: ("II", program, 64),
        202: ("I", program),
    }
    for minor, (fmt, *values) in fields.items():
        if fmt == "4s":
            yield minor, c.pack("II", tag, program) + values[0]
        else:
            yield minor, c.pack("I" + fmt, tag, *values)


def fbconfigs(text):
    """glxinfo -v's fbconfigs, each its lines without its id."""
    blocks = []
    for line in text.split("GLXFBConfigs:", 1)[1].splitlines():
        if line.startswith("FBConfig ID:"):
            blocks.append([re.sub(r"FBConfig ID: \S+\s+Visual ID=\S+\s+", "", line)])
        elif blocks and line.startswith(" "):
            blocks[-1].append(line)
    return {tuple(block) for block in blocks}


class GLXSinglesThroughTheProxy(harness.WideProxyTestCase):
    def answers(self, number, big_endian, short):
        """What a raw client is answered, one round of requests, and
        with `short` the errors of the short requests."""
        g = GLContext(number, big_endian)
        c = g.c
        out = {}
        r = c.request(g.major, GEN_TEXTURES, c.pack("II", g.tag, 3))
        n = c.unpack("I", r[4:8])[0]  # the names follow the header
        names = c.unpack(f"{n}I", r[32:32 + 4 * n])
        out["GenTextures"] = (len(names), shape(c, r))
        self.assertIsNotNone(c.request(g.major, GEN_LISTS, c.pack("II", g.tag, 2)))
        out["Finish"] = c.request(g.major, FINISH, c.pack("I", g.tag)) is not None
        for name in (GL_VENDOR, GL_VERSION):
            s = c.request(g.major, GET_STRING, c.pack("II", g.tag, name))
            length = c.unpack("I", s[12:16])[0]
            out[f"GetString {name:#x}"] = s[32:32 + length]
        for what, (minor, body) in object_requests(g, names).items():
            r = c.request(g.major, minor, body)
            out[what] = r and shape(c, r)
        c.send(g.major, VENDOR_PRIVATE, c.pack("III3I", DELETE_TEXTURES_EXT, g.tag, 3, *names))
        # GetFBConfigsSGIX answered as GetFBConfigs.
        sgix = c.request(g.major, VENDOR_PRIVATE_WITH_REPLY, c.pack("III", GET_FB_CONFIGS_SGIX, 0, 0))
        plain = c.request(g.major, GET_FB_CONFIGS, c.pack("I", 0))
        out["GetFBConfigsSGIX"] = sgix is not None and sgix[4:] == plain[4:]
        c.sync()
        # Nothing more came: no second reply of another head.
        self.assertEqual(c.replies, {})
        self.assertEqual(c.errors, [])
        # Xvfb reads past the end of some short requests and answers them:
        # they are sent to the proxy alone.
        for what, (minor, body) in short_requests(g).items() if short else ():
            sequence = c.send(g.major, minor, body)
            c.sync()
            error = c.error_of(sequence)
            self.assertEqual(error and error[0:3], (BAD_LENGTH, len(body) + 4, minor), what)
            c.errors.clear()
        self.assertEqual(c.replies, {})
        c.close()
        return out

    def test_one_answer_per_request_from_one_head(self):
        p = self.start_proxy(["logTypes", "steps"])
        for big_endian in (False, True):
            with self.subTest(big_endian=big_endian):
                ours = self.answers(int(p.display[1:]), big_endian, True)
                theirs = self.answers(int(self.wide.display[1:]), big_endian, False)
                self.assertEqual(ours["GenTextures"][0], 3)
                self.assertTrue(ours["Finish"])
                self.assertEqual(ours, theirs)

    @staticmethod
    def drawables_and_client_info(c):
        """A pbuffer's attributes after a change, by the client's fbconfig;
        ClientInfo without its terminating 0; the errors of both."""
        major = c.query_extension("GLX")[1]
        visual = next(v for v in configs(c, major, GET_VISUAL_CONFIGS)[2] if v[2] == 1)
        fbconfig = next(d[FBCONFIG_ID] for d in (dict(zip(f[0::2], f[1::2]))
                                                  for f in configs(c, major, GET_FB_CONFIGS)[2])
                        if d.get(VISUAL_ID) == visual[0])
        pbuffer = c.new_id()
        c.send(major, CREATE_PBUFFER, c.pack("IIII", 0, fbconfig, pbuffer, 2) +
               c.pack("IIII", GLX_PBUFFER_WIDTH, 32, GLX_PBUFFER_HEIGHT, 16))
        c.send(major, CHANGE_DRAWABLE_ATTRIBUTES,
               c.pack("IIII", pbuffer, 1, GLX_EVENT_MASK, GLX_PBUFFER_CLOBBER_MASK))
        r = c.request(major, GET_DRAWABLE_ATTRIBUTES, c.pack("I", pbuffer))
        n = c.unpack("I", r[8:12])[0]
        values = c.unpack(f"{2 * n}I", r[32:32 + 8 * n])
        pairs = dict(zip(values[0::2], values[1::2]))
        # The fbconfig as the client named it, whatever the server's id.
        pairs[FBCONFIG_ID] = pairs.get(FBCONFIG_ID) == fbconfig
        c.send(major, CLIENT_INFO, c.pack("III", 1, 4, 3) + b"abc\0")
        c.sync()
        return sorted(pairs.items()), [rawclient.comparable(c, c.parse_error(e)) for e in c.errors]

    def test_drawable_attributes_client_info_and_fbconfigs(self):
        p = self.start_proxy(["logTypes", "steps"])
        for big_endian in (False, True):
            with self.subTest(big_endian=big_endian):
                c = rawclient.Raw(int(p.display[1:]), big_endian)
                ours = self.drawables_and_client_info(c)
                theirs = self.drawables_and_client_info(rawclient.Raw(int(self.wide.display[1:]),
                                                                      big_endian))
                self.assertEqual(ours, theirs)
                self.assertEqual(ours[1], [])
                self.assertIn((FBCONFIG_ID, True), ours[0])
                self.assertIn("Workaround GLXClientInfo", p.log())
                # GetFBConfigs with a word beyond its screen is answered as
                # without it.
                major = c.query_extension("GLX")[1]
                answers = [c.request(major, GET_FB_CONFIGS, c.pack(fmt, 0, 0)[:size])
                           for fmt, size in (("II", 4), ("II", 8))]
                self.assertIsNotNone(answers[0])
                self.assertEqual(answers[0][4:], answers[1][4:])  # sequence numbers aside
                c.sync()
                self.assertEqual(c.errors, [])
                c.close()

    def test_head_windows_turn_screen_numbers_into_xinerama_heads(self):
        p = self.start_proxy()
        for big_endian in (False, True):
            with self.subTest(big_endian=big_endian):
                c = rawclient.Raw(int(p.display[1:]), big_endian)
                major = c.query_extension("GLX")[1]

                def create_context(screen):
                    return c.refusal(major, CREATE_CONTEXT, c.pack("IIIIBxxx", c.new_id(),
                                                                   c.root_visual, screen, 0, 0))
                # One meta screen: screen 1 is none.
                self.assertEqual(create_context(1)[0], BAD_VALUE)
                window = c.create_window(0, 0, 64, 64)
                self.assertEqual(c.refusal(major, VENDOR_PRIVATE_WITH_REPLY,
                                           c.pack("II", HEAD_WINDOWS, 0))[0], BAD_LENGTH)
                self.assertEqual(create_context(1)[0], BAD_VALUE)
                # A window that does not exist: refused, the numbering taken all the same.
                self.assertEqual(c.refusal(major, VENDOR_PRIVATE_WITH_REPLY,
                                           c.pack("III", HEAD_WINDOWS, 0, window + 1))[0:2],
                                 (BAD_WINDOW, c.client_part(window + 1)))
                r = c.request(major, VENDOR_PRIVATE_WITH_REPLY, c.pack("III", HEAD_WINDOWS, 0, window))
                self.assertEqual(len(r), 76)
                self.assertEqual(c.unpack("I", r[4:8])[0], (76 - 32) // 4)
                n = c.unpack("I", r[8:12])[0]
                self.assertEqual(n, 2)
                self.assertEqual(c.unpack("16I", r[12:76]), (window,) * n + (0,) * (16 - n))
                # Xinerama head 1 is on meta screen 0.
                self.assertIsNone(create_context(1))
                self.assertEqual(create_context(2)[0], BAD_VALUE)
                c.close()

    @staticmethod
    def vendor_answers(number, big_endian):
        """What a raw client is answered for the vendor-private requests
        the proxy tells apart by their code, and for the system's own
        object requests, as two servers answer them alike."""
        g = GLContext(number, big_endian)
        c = g.c
        out = {}

        def answer(what, minor, body, fields=None):
            sequence = c.send(g.major, minor, body)
            c.sync()
            r = c.replies.pop(sequence, None)
            error = c.error_of(sequence)
            # Code (a GLX error by its index), minor; ids and majors differ.
            out[what] = (r if fields is None or r is None else fields(r),
                         error and (error[0] - g.first_error if error[0] >= g.first_error
                                    else error[0], error[2]))
            c.errors.clear()
            return r

        # Replies of codes passed on, by their fields that carry meaning (the
        # server leaves stack bytes in the rest): length, return value, n.
        head = lambda r: (len(r), *c.unpack("III", r[4:16]))
        answer("GenProgramsARB", VENDOR_PRIVATE_WITH_REPLY, c.pack("III", GEN_PROGRAMS_ARB, g.tag, 2), head)
        answer("IsProgramARB", VENDOR_PRIVATE_WITH_REPLY, c.pack("III", IS_PROGRAM_ARB, g.tag, 1), head)
        answer("GetProgramivARB", VENDOR_PRIVATE_WITH_REPLY,
               c.pack("IIII", GET_PROGRAMIV_ARB, g.tag, GL_VERTEX_PROGRAM_ARB, GL_PROGRAM_LENGTH_ARB), head)
        answer("GenRenderbuffers", VENDOR_PRIVATE_WITH_REPLY, c.pack("III", GEN_RENDERBUFFERS, g.tag, 3), head)
        answer("IsRenderbuffer", VENDOR_PRIVATE_WITH_REPLY, c.pack("III", IS_RENDERBUFFER, g.tag, 1), head)
        # GenTexturesEXT, whose copies are single requests for a server of
        # GLX 1.2, answered as the vendor request.
        answer("GenTexturesEXT", VENDOR_PRIVATE_WITH_REPLY, c.pack("III", GEN_TEXTURES_EXT, g.tag, 3), head)
        answer("AreTexturesResidentEXT", VENDOR_PRIVATE_WITH_REPLY,
               c.pack("III3I", ARE_TEXTURES_RESIDENT_EXT, g.tag, 3, 1, 2, 3), head)
        answer("IsTextureEXT", VENDOR_PRIVATE_WITH_REPLY, c.pack("III", IS_TEXTURE_EXT, g.tag, 1), head)
        # A code passed on: with a reply it needs a tag; without one it goes
        # to the first screen's heads.
        answer("GenProgramsARB without a tag", VENDOR_PRIVATE_WITH_REPLY,
               c.pack("III", GEN_PROGRAMS_ARB, 0, 2), head)
        answer("SwapIntervalEXT", VENDOR_PRIVATE, c.pack("IIII", SWAP_INTERVAL_EXT, g.tag, g.window, 1))
        # A context by its fbconfig, made current for reading and drawing.
        fbconfig = next(d[FBCONFIG_ID] for d in (dict(zip(f[0::2], f[1::2]))
                                                  for f in configs(c, g.major, GET_FB_CONFIGS)[2])
                        if d.get(VISUAL_ID) == c.root_visual)
        context = c.new_id()
        answer("CreateContextWithConfigSGIX", VENDOR_PRIVATE,
               c.pack("IIIIIIIBxxx", CREATE_CONTEXT_WITH_CONFIG_SGIX, 0, context, fbconfig, 0,
                      GLX_RGBA_TYPE, 0, 0))
        r = answer("MakeCurrentReadSGI", VENDOR_PRIVATE_WITH_REPLY,
                   c.pack("IIIII", MAKE_CURRENT_READ_SGI, 0, g.window, g.window, context),
                   lambda r: len(r))
        tag = r and c.unpack("I", r[8:12])[0]
        answer("Finish under its tag", FINISH, c.pack("I", tag or 0), lambda r: len(r))
        # A GLX pixmap and a pbuffer by fbconfig; only the pbuffer is
        # destroyed as one.
        pixmap, glx_pixmap, pbuffer = c.create_pixmap(c.root_depth, 8, 8), c.new_id(), c.new_id()
        answer("CreateGLXPixmapWithConfigSGIX", VENDOR_PRIVATE,
               c.pack("IIIIII", CREATE_GLX_PIXMAP_WITH_CONFIG_SGIX, 0, 0, fbconfig, pixmap, glx_pixmap))
        answer("DestroyGLXPbufferSGIX of a GLX pixmap", VENDOR_PRIVATE,
               c.pack("III", DESTROY_GLX_PBUFFER_SGIX, 0, glx_pixmap))
        answer("CreateGLXPbufferSGIX", VENDOR_PRIVATE,
               c.pack("IIIIIII", CREATE_GLX_PBUFFER_SGIX, 0, 0, fbconfig, pbuffer, 32, 16))
        answer("pbuffer's attributes", GET_DRAWABLE_ATTRIBUTES, c.pack("I", pbuffer),
               lambda r: sorted((k, v) for k, v in zip(*[iter(c.unpack(f"{2 * c.unpack('I', r[8:12])[0]}I",
                                                                   r[32:]))] * 2)
                                if k in (GLX_PBUFFER_WIDTH, GLX_PBUFFER_HEIGHT)))
        for time in ("first", "again"):
            answer(f"DestroyGLXPbufferSGIX {time}", VENDOR_PRIVATE,
                   c.pack("III", DESTROY_GLX_PBUFFER_SGIX, 0, pbuffer))
        # The own object requests: unknown to a real server, refused once.
        for minor, body in own_object_requests(c, g.tag):
            answer(f"own single {minor}", minor, body, lambda r: len(r))
        c.sync()
        out["left over"] = (c.replies, c.errors)
        c.close()
        return out

    def test_vendor_codes_and_own_object_requests_in_both_byte_orders(self):
        p = self.start_proxy()
        for big_endian in (False, True):
            with self.subTest(big_endian=big_endian):
                ours = self.vendor_answers(int(p.display[1:]), big_endian)
                theirs = self.vendor_answers(int(self.wide.display[1:]), big_endian)
                # A pbuffer destroyed before names none: GLXBadPbuffer, where
                # Xvfb answers GLXBadDrawable.
                self.assertEqual(ours.pop("DestroyGLXPbufferSGIX again")[1], (GLX_BAD_PBUFFER, VENDOR_PRIVATE))
                theirs.pop("DestroyGLXPbufferSGIX again")
                self.assertEqual(ours["GenTexturesEXT"][0][3], 3)
                self.assertEqual(ours["MakeCurrentReadSGI"], (32, None))
                self.assertEqual(ours, theirs)

    def test_short_vendor_requests_are_refused(self):
        p = self.start_proxy()
        c = rawclient.Raw(int(p.display[1:]))
        major = c.query_extension("GLX")[1]
        cases = {
            "MakeCurrentReadSGI": (VENDOR_PRIVATE_WITH_REPLY, c.pack("IIII", MAKE_CURRENT_READ_SGI, 0, 0, 0)),
            "SwapIntervalEXT": (VENDOR_PRIVATE, c.pack("III", SWAP_INTERVAL_EXT, 0, 0)),
            "CreateContextWithConfigSGIX": (VENDOR_PRIVATE, c.pack("IIIIII", CREATE_CONTEXT_WITH_CONFIG_SGIX,
                                                                   0, 1, 2, 3, 4)),
            "CreateGLXPixmapWithConfigSGIX": (VENDOR_PRIVATE, c.pack("IIIII", CREATE_GLX_PIXMAP_WITH_CONFIG_SGIX,
                                                                     0, 0, 1, 2)),
            "CreateGLXPbufferSGIX without height": (VENDOR_PRIVATE, c.pack("IIIIII", CREATE_GLX_PBUFFER_SGIX,
                                                                          0, 0, 1, 2, 3)),
            "CreateGLXPbufferSGIX half a pair": (VENDOR_PRIVATE, c.pack("IIIIIIII", CREATE_GLX_PBUFFER_SGIX,
                                                                       0, 0, 1, 2, 3, 4, 5)),
            "DestroyGLXPbufferSGIX": (VENDOR_PRIVATE, c.pack("II", DESTROY_GLX_PBUFFER_SGIX, 0)),
            "DeleteBuffers n=2 of 1": (186, c.pack("III", 0, 2, 1)),
        }
        for what, (minor, body) in cases.items():
            with self.subTest(what):
                self.assertEqual(c.refusal(major, minor, body)[0:3:2], (BAD_LENGTH, minor), what)
        c.close()

    def test_glxinfo_limits_and_fbconfigs(self):
        p = self.start_proxy(["glxVendorString", "same"])
        rc, out, err = glxinfo(p.display, "-l", "-v")
        wide_rc, wide_out, _ = glxinfo(self.wide.display, "-l", "-v")
        self.assertEqual((rc, wide_rc), (0, 0), err)
        self.assertNotIn("Error", err)
        ours, theirs = sections(out), sections(wide_out)
        # Xvfb's indirect GL has no state to query, and glxinfo prints what
        # its variables held: the limits are compared by name.
        limits = [[line.split("=")[0] for line in s["OpenGL limits:"]] for s in (ours, theirs)]
        self.assertTrue(limits[0])
        self.assertEqual(limits[0], limits[1])
        # Every fbconfig the proxy offers, all its attributes as glxinfo
        # prints them, is one of the server's, under the proxy's id.
        configs, server_configs = fbconfigs(out), fbconfigs(wide_out)
        self.assertTrue(configs)
        for config in configs:
            self.assertIn(config, server_configs)


if __name__ == "__main__":
    harness.main()
