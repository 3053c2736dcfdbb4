"""GL single requests on heads that render GL inside the proxy (`vitrum on`):
glxinfo's limits are the library's, the state queries answer as many values
as GL defines for each parameter, GetError hands back and logs the error a
bad enum raised, selection and feedback hand back what the library wrote,
and raw clients in both byte orders cannot reach one another's contexts,
textures or selection results, nor make the proxy allocate what they ask."""

import re
import struct
import subprocess

import harness
import rawclient
from test_glxrender import GLContext
from test_renderer import glxinfo

RENDER, CREATE_CONTEXT, DESTROY_CONTEXT, MAKE_CURRENT, COPY_CONTEXT = 1, 3, 4, 5, 10
FEEDBACK_BUFFER, SELECT_BUFFER, RENDER_MODE = 105, 106, 107
PIXEL_STOREI = 110
GET_BOOLEANV, GET_CLIP_PLANE, GET_DOUBLEV, GET_ERROR, GET_FLOATV, GET_INTEGERV = (
    112, 113, 114, 115, 116, 117)
GET_LIGHTFV, GET_MAPFV, GET_MAPIV, GET_MATERIALFV, GET_PIXEL_MAPFV = 118, 121, 122, 123, 125
GET_TEX_ENVFV, GET_TEX_GENIV, GET_TEX_PARAMETERFV, GET_TEX_LEVEL_PARAMETERIV = 130, 134, 136, 139
IS_ENABLED, IS_LIST, ARE_TEXTURES_RESIDENT, DELETE_TEXTURES, GEN_TEXTURES, IS_TEXTURE = (
    140, 141, 143, 144, 145, 146)
GEN_QUERIES, IS_QUERY = 162, 163

# GL render commands and their opcodes.
ENABLE, CLEAR_COLOR, INIT_NAMES, PUSH_NAME, PASS_THROUGH, RECTFV, BIND_TEXTURE = (
    139, 130, 121, 125, 123, 46, 4117)

GL_RENDER, GL_FEEDBACK, GL_SELECT = 0x1C00, 0x1C01, 0x1C02
GL_2D, GL_PASS_THROUGH_TOKEN = 0x0600, 0x0700
GL_NO_ERROR, GL_INVALID_ENUM, GL_INVALID_VALUE = 0, 0x0500, 0x0501
GL_TEXTURE_2D, GL_LIGHT0, GL_FRONT, GL_S, GL_CLIP_PLANE0 = 0x0DE1, 0x4000, 0x0404, 0x2000, 0x3000
GL_MODELVIEW_MATRIX, GL_VIEWPORT, GL_COLOR_CLEAR_VALUE, GL_DEPTH_RANGE = (
    0x0BA6, 0x0BA2, 0x0C22, 0x0B70)
GL_MAX_TEXTURE_SIZE, GL_DITHER, GL_LIGHTING = 0x0D33, 0x0BD0, 0x0B50
GL_SPOT_DIRECTION, GL_SHININESS, GL_AMBIENT = 0x1204, 0x1601, 0x1200
GL_TEXTURE_ENV, GL_TEXTURE_ENV_COLOR, GL_TEXTURE_ENV_MODE, GL_MODULATE = (
    0x2300, 0x2201, 0x2200, 0x2100)
GL_TEXTURE_GEN_MODE, GL_EYE_LINEAR = 0x2500, 0x2400
GL_TEXTURE_BORDER_COLOR, GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_LINEAR = 0x1004, 0x2801, 0x2702
GL_TEXTURE_WIDTH = 0x1000
GL_PIXEL_MAP_I_TO_R, GL_PIXEL_MAP_I_TO_R_SIZE = 0x0C72, 0x0CB2
GL_MAP2_VERTEX_3, GL_MAP1_COLOR_4, GL_COEFF, GL_ORDER, GL_DOMAIN = (
    0x0DB7, 0x0D90, 0x0A00, 0x0A01, 0x0A02)
GL_PACK_ALIGNMENT = 0x0D05
GL_NUM_COMPRESSED_TEXTURE_FORMATS, GL_COMPRESSED_TEXTURE_FORMATS = 0x86A2, 0x86A3
DESTROY_WINDOW = 4
GET_COLOR_TABLE_PARAMETERFV, GET_CONVOLUTION_PARAMETERFV, GET_HISTOGRAM_PARAMETERIV = 148, 151, 156
GL_COLOR_TABLE, GL_COLOR_TABLE_SCALE, GL_CONVOLUTION_2D, GL_CONVOLUTION_BORDER_COLOR = (
    0x80D0, 0x80D6, 0x8011, 0x8154)
GL_HISTOGRAM, GL_HISTOGRAM_WIDTH = 0x8024, 0x8026
BAD_VALUE, BAD_ACCESS, BAD_LENGTH, BAD_ALLOC = 2, 10, 16, 11
GLX_BAD_CONTEXT, GLX_BAD_CONTEXT_TAG = 0, 4
IDENTITY = tuple(1.0 if i % 5 == 0 else 0.0 for i in range(16))


def renderer_words(xvfb, screens):
    words = []
    for i in range(screens):
        words += ["screen", f"{xvfb.display}.{i}", "vitrum", "on"]
    return words


def limits(text):
    """glxinfo -l's "NAME = values" lines: {name: values}."""
    return dict(re.findall(r"^\s+(GL_[A-Z0-9_]+) = (.+)$", text, re.M))


class GL(GLContext):
    """A raw client's context on a renderer head and its single requests."""

    def single(self, minor, fmt="", *args, tag=None):
        return self.c.request(self.major, minor,
                              self.c.pack("I" + fmt, self.tag if tag is None else tag, *args))

    def state(self, minor, fmt="", *args):
        """A single request without a reply."""
        self.c.send(self.major, minor, self.c.pack("I" + fmt, self.tag, *args))

    def values(self, minor, kind, *args):
        """The values of a generic single reply: n at 12, one in the
        header at 16, more after the header."""
        r = self.single(minor, "I" * len(args), *args)
        assert r is not None, self.c.errors
        n = self.c.unpack("I", r[12:16])[0]
        size = struct.calcsize(kind)
        data = r[16:16 + size] if n == 1 else r[32:32 + n * size]
        return self.c.unpack(f"{n}{kind}", data)

    def retval(self, minor, *args):
        r = self.single(minor, "I" * len(args), *args)
        assert r is not None, self.c.errors
        return self.c.unpack("i", r[8:12])[0]

    def error(self):
        return self.retval(GET_ERROR)

    def commands(self, *commands):
        """A Render request of (opcode, format, values) commands."""
        body = b"".join(self.c.pack("HH" + fmt, 4 + struct.calcsize("<" + fmt), opcode, *values)
                        for opcode, fmt, values in commands)
        self.c.send(self.major, RENDER, self.c.pack("I", self.tag) + body)

    def render_mode(self, mode):
        """(return value, new mode, data words) of RenderMode."""
        r = self.single(RENDER_MODE, "I", mode)
        assert r is not None, self.c.errors
        result, n, new_mode = self.c.unpack("iII", r[8:20])
        return result, new_mode, r[32:32 + 4 * n]

    def refusal_of(self, minor, body):
        """(code, bad value) of the error a single request is refused with,
        GLX errors as their index; None when none."""
        sequence = self.c.send(self.major, minor, body)
        self.c.sync()
        error = self.c.error_of(sequence)
        if not error:
            return None
        code = error[0] - self.first_error if error[0] >= self.first_error else error[0]
        return code, error[1]


class RendererSingles(harness.WideProxyTestCase):

    def start_renderer_proxy(self, *args):
        p = harness.Proxy([*renderer_words(self.xvfb, self.screens), *args])
        self.proxies.append(p)
        return p

    def context(self, p, big_endian=False):
        return GL(p.number, big_endian)

    def test_glxinfo_reports_the_renderers_limits(self):
        p = self.start_renderer_proxy()
        env = {"PATH": "/usr/bin:/bin", "LIBGL_ALWAYS_INDIRECT": "1"}
        through = subprocess.run(["glxinfo", "-display", p.display, "-l"], capture_output=True,
                                 text=True, timeout=60, env=env)
        self.assertEqual(through.returncode, 0, through.stderr + p.log())
        direct = glxinfo(f"{self.xvfb.display}.0", "-l")
        ours, theirs = limits(through.stdout), limits(direct.stdout)
        self.assertTrue(ours, through.stdout)
        # The same library answers both: a limit glxinfo prints both ways is
        # the same, and the ones every GL has are among them. Left out: the
        # program limits, asked by vendor-private requests, and the element
        # limits, which the client library answers itself on an indirect
        # context; a raw query of those gets the library's.
        client_side = {"GL_MAX_ELEMENTS_VERTICES": 0x80E8, "GL_MAX_ELEMENTS_INDICES": 0x80E9}
        common = {name for name in set(ours) & set(theirs)
                  if "_PROGRAM_" not in name and name not in client_side}
        for name in ("GL_MAX_TEXTURE_SIZE", "GL_MAX_LIGHTS", "GL_MAX_VIEWPORT_DIMS",
                     "GL_MAX_CLIP_PLANES", "GL_MAX_EVAL_ORDER", "GL_MAX_PIXEL_MAP_TABLE",
                     "GL_NUM_COMPRESSED_TEXTURE_FORMATS"):
            self.assertIn(name, common)
        for name in sorted(common):
            with self.subTest(limit=name):
                self.assertEqual(ours[name], theirs[name])
        g = GL(p.number, False)
        for name, value in client_side.items():
            with self.subTest(limit=name):
                self.assertEqual(str(g.values(GET_INTEGERV, "i", value)[0]), theirs[name])
        g.c.close()
        # Single requests are all served; only vendor-private ones may be
        # named as not built.
        self.assertNotRegex(p.log(), r"GLX: GLX(?!VendorPrivate)\w+ .* not built yet")

    def test_state_queries_answer_the_values_gl_defines(self):
        p = self.start_renderer_proxy()
        for big_endian in (False, True):
            g = self.context(p, big_endian)
            max_texture = g.values(GET_INTEGERV, "i", GL_MAX_TEXTURE_SIZE)
            pixel_map_size = g.values(GET_INTEGERV, "i", GL_PIXEL_MAP_I_TO_R_SIZE)[0]
            g.commands((CLEAR_COLOR, "4f", (0.25, 0.5, 0.75, 1.0)))
            # (request, item format, arguments, what GL's initial state holds)
            cases = [
                (GET_DOUBLEV, "d", (GL_MODELVIEW_MATRIX,), IDENTITY),
                (GET_FLOATV, "f", (GL_MODELVIEW_MATRIX,), IDENTITY),
                (GET_INTEGERV, "i", (GL_VIEWPORT,), (0, 0, 64, 64)),
                (GET_FLOATV, "f", (GL_COLOR_CLEAR_VALUE,), (0.25, 0.5, 0.75, 1.0)),
                (GET_DOUBLEV, "d", (GL_DEPTH_RANGE,), (0.0, 1.0)),
                (GET_BOOLEANV, "B", (GL_DITHER,), (1,)),
                (GET_CLIP_PLANE, None, (GL_CLIP_PLANE0,), (0.0,) * 4),
                (GET_LIGHTFV, "f", (GL_LIGHT0, GL_SPOT_DIRECTION), (0.0, 0.0, -1.0)),
                (GET_LIGHTFV, "f", (GL_LIGHT0, GL_AMBIENT), (0.0, 0.0, 0.0, 1.0)),
                (GET_MATERIALFV, "f", (GL_FRONT, GL_SHININESS), (0.0,)),
                (GET_MATERIALFV, "f", (GL_FRONT, GL_AMBIENT), (0.2, 0.2, 0.2, 1.0)),
                (GET_TEX_ENVFV, "f", (GL_TEXTURE_ENV, GL_TEXTURE_ENV_COLOR), (0.0,) * 4),
                (GET_TEX_ENVFV, "f", (GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE), (float(GL_MODULATE),)),
                (GET_TEX_GENIV, "i", (GL_S, GL_TEXTURE_GEN_MODE), (GL_EYE_LINEAR,)),
                (GET_TEX_PARAMETERFV, "f", (GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR), (0.0,) * 4),
                (GET_TEX_PARAMETERFV, "f", (GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER),
                 (float(GL_NEAREST_MIPMAP_LINEAR),)),
                (GET_TEX_LEVEL_PARAMETERIV, "i", (GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH), (0,)),
                (GET_MAPIV, "i", (GL_MAP1_COLOR_4, GL_ORDER), (1,)),
                (GET_MAPIV, "i", (GL_MAP2_VERTEX_3, GL_ORDER), (1, 1)),
                (GET_MAPIV, "i", (GL_MAP2_VERTEX_3, GL_DOMAIN), (0, 1, 0, 1)),
                (GET_MAPFV, "f", (GL_MAP1_COLOR_4, GL_COEFF), (1.0,) * 4),
                (GET_MAPFV, "f", (GL_MAP2_VERTEX_3, GL_COEFF), (0.0,) * 3),
                (GET_PIXEL_MAPFV, "f", (GL_PIXEL_MAP_I_TO_R,), (0.0,) * pixel_map_size),
            ]
            for minor, kind, args, expected in cases:
                with self.subTest(big_endian=big_endian, minor=minor, args=args):
                    if kind is None:
                        r = g.single(minor, "I" * len(args), *args)
                        self.assertIsNotNone(r, g.c.errors)
                        got = g.c.unpack("4d", r[32:64])
                    else:
                        got = g.values(minor, kind, *args)
                    self.assertEqual(len(got), len(expected))
                    for value, want in zip(got, expected):
                        self.assertAlmostEqual(value, want, places=5)
            with self.subTest(big_endian=big_endian, query="compressed formats"):
                count = g.values(GET_INTEGERV, "i", GL_NUM_COMPRESSED_TEXTURE_FORMATS)[0]
                formats = g.values(GET_INTEGERV, "i", GL_COMPRESSED_TEXTURE_FORMATS)
                self.assertEqual(len(formats), count)
                self.assertEqual(len(set(formats)), count)
            with self.subTest(big_endian=big_endian, query="imaging parameters"):
                # Four values for colours, scales and biases, whether or not
                # the library has the imaging subset (zeros and an error
                # when it has not).
                for minor, target, name, count in (
                        (GET_COLOR_TABLE_PARAMETERFV, GL_COLOR_TABLE, GL_COLOR_TABLE_SCALE, 4),
                        (GET_CONVOLUTION_PARAMETERFV, GL_CONVOLUTION_2D,
                         GL_CONVOLUTION_BORDER_COLOR, 4),
                        (GET_HISTOGRAM_PARAMETERIV, GL_HISTOGRAM, GL_HISTOGRAM_WIDTH, 1)):
                    self.assertEqual(len(g.values(minor, "f", target, name)), count)
                g.error()
            with self.subTest(big_endian=big_endian, query="tests"):
                self.assertEqual(g.retval(IS_ENABLED, GL_DITHER), 1)
                self.assertEqual(g.retval(IS_ENABLED, GL_LIGHTING), 0)
                self.assertEqual(g.retval(IS_LIST, 1), 0)
                self.assertGreaterEqual(max_texture[0], 64)
                self.assertEqual(g.error(), GL_NO_ERROR)
            g.c.close()
        self.assertIsNone(p.process.poll())

    def test_a_parameter_gl_does_not_know_is_asked_all_the_same(self):
        p = self.start_renderer_proxy()
        g = self.context(p)
        bad = 0x1234
        # (request, arguments, values answered, the warning naming it)
        cases = [
            (GET_TEX_GENIV, (GL_S, bad), 0, "Unsupported tex gen 0x1234"),
            (GET_MAPIV, (GL_MAP1_COLOR_4, bad), 0, "Unsupported map query 0x1234"),
            (GET_PIXEL_MAPFV, (bad,), 0, "Unsupported pixel map 0x1234"),
            (GET_LIGHTFV, (GL_LIGHT0, bad), 1, "Unsupported light value 0x1234"),
            (GET_MATERIALFV, (GL_FRONT, bad), 4, "Unsupported material 0x1234"),
            (GET_INTEGERV, (bad,), 1, None),
        ]
        for minor, args, count, warning in cases:
            with self.subTest(minor=minor, args=args):
                self.assertEqual(g.values(minor, "i", *args), (0,) * count)
                # The library was asked: its refusal is the client's error.
                self.assertEqual(g.error(), GL_INVALID_ENUM)
                if warning:
                    self.assertIn(warning, p.log())

    def test_get_error_hands_back_and_logs_a_bad_enum(self):
        p = self.start_renderer_proxy("logTypes", "Xerrors")
        g = self.context(p)
        self.assertEqual(g.error(), GL_NO_ERROR)
        g.commands((ENABLE, "I", (0x1234,)))
        self.assertEqual(g.error(), GL_INVALID_ENUM)
        # Taken on every head: the next query finds none.
        self.assertEqual(g.error(), GL_NO_ERROR)
        self.assertTrue(p.wait_for_log(f"<= GL error INVALID_ENUM using tag {g.tag} from display "),
                        p.log())
        self.assertEqual(p.log().count("<= GL error "), 1, p.log())

    def test_selection_and_feedback_hand_back_what_the_library_wrote(self):
        p = self.start_renderer_proxy()
        for big_endian in (False, True):
            with self.subTest(big_endian=big_endian):
                g = self.context(p, big_endian)
                g.state(SELECT_BUFFER, "I", 64)
                self.assertEqual(g.render_mode(GL_SELECT), (0, GL_SELECT, b""))
                g.commands((INIT_NAMES, "", ()), (PUSH_NAME, "I", (7,)),
                           (RECTFV, "4f", (-0.5, -0.5, 0.5, 0.5)))
                hits, mode, data = g.render_mode(GL_RENDER)
                self.assertEqual((hits, mode), (1, GL_RENDER))
                # One record: one name, the depth range, the name.
                self.assertEqual(len(data), 16)
                names, _, _, name = g.c.unpack("4I", data)
                self.assertEqual((names, name), (1, 7))

                # A buffer too small: the overflow, and the entries it has.
                g.state(SELECT_BUFFER, "I", 2)
                g.render_mode(GL_SELECT)
                g.commands((INIT_NAMES, "", ()), (PUSH_NAME, "I", (7,)),
                           (RECTFV, "4f", (-0.5, -0.5, 0.5, 0.5)))
                hits, mode, data = g.render_mode(GL_RENDER)
                self.assertEqual((hits, mode, len(data)), (-1, GL_RENDER, 8))

                g.state(FEEDBACK_BUFFER, "II", 16, GL_2D)
                self.assertEqual(g.render_mode(GL_FEEDBACK), (0, GL_FEEDBACK, b""))
                g.commands((PASS_THROUGH, "f", (5.0,)))
                count, mode, data = g.render_mode(GL_RENDER)
                self.assertEqual((count, mode), (2, GL_RENDER))
                self.assertEqual(g.c.unpack("2f", data), (float(GL_PASS_THROUGH_TOKEN), 5.0))
                self.assertEqual(g.error(), GL_NO_ERROR)
                g.c.close()

    def test_a_buffer_offered_in_its_own_mode_keeps_the_old_one(self):
        p = self.start_renderer_proxy()
        g = self.context(p)
        g.state(SELECT_BUFFER, "I", 8)
        g.render_mode(GL_SELECT)
        # Refused by GL while selecting: the library keeps filling the first
        # buffer, which must still be there.
        g.state(SELECT_BUFFER, "I", 32)
        g.commands((INIT_NAMES, "", ()), (PUSH_NAME, "I", (3,)),
                   (RECTFV, "4f", (-0.5, -0.5, 0.5, 0.5)))
        hits, _, data = g.render_mode(GL_RENDER)
        self.assertEqual(hits, 1)
        self.assertEqual(g.c.unpack("I", data[12:16])[0], 3)
        self.assertNotEqual(g.error(), GL_NO_ERROR)
        self.assertIsNone(p.process.poll())

    def test_client_chosen_sizes_have_limits(self):
        p = self.start_renderer_proxy()
        g = self.context(p)
        pack = g.c.pack
        cases = [
            ("selection buffer", SELECT_BUFFER, pack("II", g.tag, 0x7fffffff), BAD_ALLOC),
            ("feedback buffer", FEEDBACK_BUFFER, pack("III", g.tag, 0x7fffffff, GL_2D), BAD_ALLOC),
            ("texture names", GEN_TEXTURES, pack("II", g.tag, 0x7fffffff), BAD_ALLOC),
            ("query names", GEN_QUERIES, pack("II", g.tag, 0x40000000), BAD_ALLOC),
            ("ids beyond the request", DELETE_TEXTURES, pack("III", g.tag, 3, 1), BAD_LENGTH),
            ("residence of ids not sent", ARE_TEXTURES_RESIDENT, pack("II", g.tag, 0x40000000),
             BAD_LENGTH),
            ("a word short", GET_INTEGERV, pack("I", g.tag), BAD_LENGTH),
        ]
        for what, minor, body, code in cases:
            with self.subTest(what):
                self.assertEqual(g.refusal_of(minor, body)[0], code)
        # GL's own refusal of a negative size; the context goes on.
        self.assertIsNone(g.refusal_of(SELECT_BUFFER, pack("Ii", g.tag, -1)))
        self.assertEqual(g.error(), GL_INVALID_VALUE)
        self.assertEqual(g.values(GET_INTEGERV, "i", GL_VIEWPORT), (0, 0, 64, 64))
        self.assertIsNone(p.process.poll())

    def test_texture_and_query_objects(self):
        p = self.start_renderer_proxy()
        for big_endian in (False, True):
            with self.subTest(big_endian=big_endian):
                g = self.context(p, big_endian)
                r = g.single(GEN_TEXTURES, "I", 3)
                names = g.c.unpack("3I", r[32:44])
                self.assertEqual(len(set(names)), 3)
                self.assertNotIn(0, names)
                g.commands((BIND_TEXTURE, "II", (GL_TEXTURE_2D, names[0])))
                self.assertEqual(g.retval(IS_TEXTURE, names[0]), 1)
                self.assertEqual(g.retval(IS_TEXTURE, names[1]), 0)  # named, never bound
                r = g.single(ARE_TEXTURES_RESIDENT, "I3I", 3, *names)
                self.assertIsNotNone(r, g.c.errors)
                # The ids as the client sent them, in its byte order.
                g.state(DELETE_TEXTURES, "I2I", 2, names[1], names[0])
                self.assertEqual(g.retval(IS_TEXTURE, names[0]), 0)
                r = g.single(GEN_QUERIES, "I", 2)
                queries = g.c.unpack("2I", r[32:40])
                self.assertEqual(len(set(queries)), 2)
                self.assertEqual(g.retval(IS_QUERY, queries[0]), 0)  # named, never begun
                g.state(PIXEL_STOREI, "II", GL_PACK_ALIGNMENT, 1)
                self.assertEqual(g.values(GET_INTEGERV, "i", GL_PACK_ALIGNMENT), (1,))
                self.assertEqual(g.error(), GL_NO_ERROR)
                g.c.close()

    def test_copy_context_between_the_clients_own_contexts(self):
        p = self.start_renderer_proxy()
        g = self.context(p)
        second = g.c.new_id()
        g.c.send(g.major, CREATE_CONTEXT, g.c.pack("IIIIBxxx", second, g.c.root_visual, 0, 0, 0))
        g.commands((CLEAR_COLOR, "4f", (0.25, 0.25, 0.25, 0.25)))
        pack = g.c.pack
        all_bits = 0x000FFFFF
        cases = [
            ("from the current context, its tag named", (g.context_id, second, all_bits, g.tag),
             None),
            ("between two contexts, no tag", (second, g.context_id + 1000, all_bits, 0),
             (GLX_BAD_CONTEXT, g.context_id + 1000)),
            ("into the current context", (second, g.context_id, all_bits, 0),
             (BAD_ACCESS, g.context_id)),
            ("with the tag of another context", (second, g.context_id, all_bits, g.tag),
             (BAD_ACCESS, g.context_id)),
        ]
        for what, fields, refusal in cases:
            with self.subTest(what):
                self.assertEqual(g.refusal_of(COPY_CONTEXT, pack("IIII", *fields)), refusal)
        # The copy's tag must be the source's.
        third = g.c.new_id()
        g.c.send(g.major, CREATE_CONTEXT, g.c.pack("IIIIBxxx", third, g.c.root_visual, 0, 0, 0))
        self.assertEqual(g.refusal_of(COPY_CONTEXT, pack("IIII", second, third, all_bits, g.tag)),
                         (GLX_BAD_CONTEXT_TAG, g.tag))
        self.assertEqual(g.error(), GL_NO_ERROR)
        # What the library does not copy between its direct contexts is said.
        self.assertEqual(p.log().count("copies between direct contexts of "), 1, p.log())
        self.assertIsNone(p.process.poll())


class RendererIsolation(harness.WideProxyTestCase):
    """Two raw clients of one proxy whose heads render GL in it."""

    def setUp(self):
        super().setUp()
        self.p = harness.Proxy(renderer_words(self.xvfb, self.screens))
        self.proxies.append(self.p)
        self.a = GL(self.p.number, False)

    def tearDown(self):
        self.a.c.close()
        super().tearDown()

    def test_another_clients_tag_or_a_released_one_reaches_no_context(self):
        # B holds no context: A's tag number is nothing to it.
        b = rawclient_of(self.p)
        major = self.a.major
        body = b.pack("II", self.a.tag, GL_VIEWPORT)
        self.assertEqual(refusal(b, major, GET_INTEGERV, body, self.a.first_error),
                         (GLX_BAD_CONTEXT_TAG, self.a.tag))
        self.assertEqual(refusal(b, major, GET_ERROR, b.pack("I", 0), self.a.first_error),
                         (GLX_BAD_CONTEXT_TAG, 0))
        # A guessed context id: no share list, no binding, no copy.
        window = b.create_window(0, 0, 16, 16)
        b.map_window(window)
        context = b.new_id()
        create = b.pack("IIIIBxxx", context, b.root_visual, 0, self.a.context_id, 0)
        self.assertEqual(refusal(b, major, CREATE_CONTEXT, create, self.a.first_error),
                         (GLX_BAD_CONTEXT, self.a.context_id))
        bind = b.pack("III", window, self.a.context_id, 0)
        self.assertEqual(refusal(b, major, MAKE_CURRENT, bind, self.a.first_error)[0],
                         GLX_BAD_CONTEXT)
        # After the failed binding B still has no tag.
        self.assertEqual(refusal(b, major, GET_INTEGERV, body, self.a.first_error),
                         (GLX_BAD_CONTEXT_TAG, self.a.tag))
        b.close()
        # A's own tag after A released it.
        old = self.a.tag
        r = self.a.c.request(major, MAKE_CURRENT, self.a.c.pack("III", 0, 0, old))
        self.assertIsNotNone(r, self.a.c.errors)
        self.assertEqual(self.a.refusal_of(GET_INTEGERV, self.a.c.pack("II", old, GL_VIEWPORT)),
                         (GLX_BAD_CONTEXT_TAG, old))

    def test_another_clients_textures_and_contexts_stay_out_of_reach(self):
        b = GL(self.p.number, True)
        r = self.a.single(GEN_TEXTURES, "I", 1)
        name = self.a.c.unpack("I", r[32:36])[0]
        self.a.commands((BIND_TEXTURE, "II", (GL_TEXTURE_2D, name)))
        self.assertEqual(self.a.retval(IS_TEXTURE, name), 1)
        # B's own tag names B's own context, whose textures are its own.
        self.assertEqual(b.retval(IS_TEXTURE, name), 0)
        b.state(DELETE_TEXTURES, "I1I", 1, name)
        self.assertEqual(self.a.retval(IS_TEXTURE, name), 1)
        # CopyContext from A's context into B's, A's context destroyed by B,
        # B's context bound in place of A's tag.
        copy = b.c.pack("IIII", self.a.context_id, b.context_id, 0xffffffff, 0)
        self.assertEqual(b.refusal_of(COPY_CONTEXT, copy), (GLX_BAD_CONTEXT, self.a.context_id))
        destroy = b.c.pack("I", self.a.context_id)
        self.assertEqual(b.refusal_of(DESTROY_CONTEXT, destroy)[0], GLX_BAD_CONTEXT)
        rebind = b.c.pack("III", b.window, b.context_id, self.a.tag + 1)
        self.assertEqual(b.refusal_of(MAKE_CURRENT, rebind), (GLX_BAD_CONTEXT_TAG, self.a.tag + 1))
        # A's context and texture are as they were.
        self.assertEqual(self.a.retval(IS_TEXTURE, name), 1)
        self.assertEqual(self.a.values(GET_INTEGERV, "i", GL_VIEWPORT), (0, 0, 64, 64))
        b.c.close()

    def test_a_tag_whose_window_is_gone_never_runs_on_another_clients_context(self):
        b = GL(self.p.number, False)
        b.commands((CLEAR_COLOR, "4f", (0.5, 0.5, 0.5, 0.5)))
        self.assertEqual(b.values(GET_FLOATV, "f", GL_COLOR_CLEAR_VALUE), (0.5,) * 4)
        # A's drawable goes while its tag stays: the library may no longer
        # make A's context current, and B's is the one it had current.
        self.a.c.send(DESTROY_WINDOW, 0, self.a.c.pack("I", self.a.window))
        sequence = self.a.c.send(self.a.major, GET_FLOATV,
                                 self.a.c.pack("II", self.a.tag, GL_COLOR_CLEAR_VALUE))
        r = self.a.c.reply(sequence)
        if r is not None:
            self.assertEqual(self.a.c.unpack("4f", r[32:48]), (0.0,) * 4)
        else:
            code = self.a.c.error_of(sequence)[0] - self.a.first_error
            self.assertEqual(code, GLX_BAD_CONTEXT_TAG)
        self.assertEqual(b.values(GET_FLOATV, "f", GL_COLOR_CLEAR_VALUE), (0.5,) * 4)
        b.c.close()

    def test_selection_results_belong_to_the_context_that_selected(self):
        b = GL(self.p.number, False)
        self.a.state(SELECT_BUFFER, "I", 64)
        self.a.render_mode(GL_SELECT)
        self.a.commands((INIT_NAMES, "", ()), (PUSH_NAME, "I", (9,)),
                        (RECTFV, "4f", (-0.5, -0.5, 0.5, 0.5)))
        self.a.c.sync()
        # B, rendering all along, has nothing handed back.
        self.assertEqual(b.render_mode(GL_RENDER), (0, GL_RENDER, b""))
        b.state(SELECT_BUFFER, "I", 64)
        self.assertEqual(b.render_mode(GL_SELECT), (0, GL_SELECT, b""))
        self.assertEqual(b.render_mode(GL_RENDER), (0, GL_RENDER, b""))
        hits, mode, data = self.a.render_mode(GL_RENDER)
        self.assertEqual((hits, mode), (1, GL_RENDER))
        self.assertEqual(self.a.c.unpack("I", data[12:16])[0], 9)
        b.c.close()


def rawclient_of(p):
    return rawclient.Raw(p.number)


def refusal(c, major, minor, body, first_error):
    sequence = c.send(major, minor, body)
    c.sync()
    error = c.error_of(sequence)
    if not error:
        return None
    code = error[0] - first_error if error[0] >= first_error else error[0]
    return code, error[1]


if __name__ == "__main__":
    harness.main()
