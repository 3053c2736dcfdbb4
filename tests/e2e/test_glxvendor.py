"""The system's own vendor-private GL commands on heads that render GL in the
proxy (`vitrum on`): a raw client, in both byte orders, makes shaders and a
program by ids it chose, compiles and links them and reads their logs,
and fills a buffer object and reads it back, as the GL library answers;
a command the renderer does not know is refused with an error when the
client waits for a reply and named in the log when it does not; client
hints are logged by kind."""

import struct
import unittest

import harness
from test_glxrender import GLContext

VENDOR_PRIVATE, VENDOR_PRIVATE_WITH_REPLY = 16, 17
BAD_LENGTH, BAD_VALUE = 16, 2
UNSUPPORTED_PRIVATE_REQUEST, BAD_CONTEXT_TAG = 8, 4

# The own codes, as a client of them sends them.
CREATE_SHADER, SHADER_SOURCE, COMPILE_SHADER, GET_SHADERIV = 90000, 90001, 90002, 90003
LINK_PROGRAM, BIND_ATTRIB_LOCATION, CREATE_PROGRAM, GET_PROGRAMIV = 90004, 90005, 90006, 90007
ATTACH_SHADER, USE_PROGRAM, GET_ACTIVE_UNIFORM, GET_UNIFORM_LOCATION = 90009, 90010, 90011, 90012
GET_ATTRIB_LOCATION, GET_SHADER_INFO_LOG, GET_PROGRAM_INFO_LOG = 90014, 90015, 90016
GET_ATTACHED_SHADERS, GET_SHADER_SOURCE, GET_UNIFORMFV = 90034, 90035, 90036
IS_PROGRAM, IS_SHADER, UNIFORM4F = 90042, 90043, 90047
BIND_BUFFER, BUFFER_DATA, BUFFER_SUB_DATA, GEN_BUFFERS = 90055, 90056, 90057, 90059
GET_BUFFER_PARAMETERIV, GET_BUFFER_POINTERV, GET_BUFFER_SUB_DATA = 90060, 90061, 90062
IS_BUFFER, MAP_BUFFER, UNMAP_BUFFER, CLIENT_HINT, MAP_BUFFER_RANGE = 90063, 90064, 90065, 90066, 90078

GEN_PROGRAMS_ARB, GET_PROGRAMIV_NV, GET_VERTEX_ATTRIB_DV_ARB = 1295, 1298, 1301
IS_RENDERBUFFER, GEN_RENDERBUFFERS, CHECK_FRAMEBUFFER_STATUS = 1422, 1423, 1427
GET_VERTEX_ATTRIBFV = 90039
ARE_TEXTURES_RESIDENT_EXT, DELETE_TEXTURES_EXT, GEN_TEXTURES_EXT, IS_TEXTURE_EXT = 11, 12, 13, 14

# GL's enums.
VERTEX_SHADER, FRAGMENT_SHADER = 0x8B31, 0x8B30
COMPILE_STATUS, LINK_STATUS, INFO_LOG_LENGTH = 0x8B81, 0x8B82, 0x8B84
FLOAT_VEC4 = 0x8B52
ARRAY_BUFFER, STATIC_DRAW, BUFFER_SIZE, BUFFER_MAP_POINTER = 0x8892, 0x88E4, 0x8764, 0x88BD
ELEMENT_ARRAY_BUFFER = 0x8893
READ_ONLY, WRITE_ONLY, MAP_READ_BIT = 0x88B8, 0x88B9, 0x0001
FRAMEBUFFER, FRAMEBUFFER_COMPLETE, CURRENT_VERTEX_ATTRIB = 0x8D40, 0x8CD5, 0x8626
TEXTURE_2D = 0x0DE1
BIND_TEXTURE = 4117  # its render command
RENDER_COMPILE_SHADER, RENDER_ATTACH_SHADER, RENDER_LINK_PROGRAM, RENDER_USE_PROGRAM = 240, 241, 242, 243
RENDER_SHADER_SOURCE, RENDER_BIND_ATTRIB_LOCATION = 253, 265
RENDER_ENABLE, RENDER_DRAW_ARRAYS, FINISH = 139, 193, 108
ENABLE_VERTEX_ATTRIB_ARRAY = 90033
NORMAL_ARRAY, COLOR_ARRAY, TEXTURE_COORD_ARRAY, VERTEX_ARRAY = 0x8075, 0x8076, 0x8078, 0x8074
TRIANGLES, FLOAT = 0x0004, 0x1406

# What the tests read in the proxy's log.
LOGGED = ("logTypes", "XErrors", "XHints")

VERTEX = b"attribute vec4 pos;\nvoid main() { gl_Position = pos; }\n"
FRAGMENT = b"uniform vec4 tint;\nvoid main() { gl_FragColor = tint; }\n"
BROKEN = b"void main() { this is not a shader }\n"


class Vendor(GLContext):
    """A raw client's GL context and the own codes on it."""

    def words(self, *values):
        return b"".join(self.c.pack("I" if v >= 0 else "i", v) for v in values)

    def body(self, code, payload):
        return self.c.pack("II", code, self.tag) + payload + b"\0" * (-len(payload) % 4)

    def command(self, code, payload=b""):
        return self.c.send(self.major, VENDOR_PRIVATE, self.body(code, payload))

    def query(self, code, payload=b""):
        r = self.c.request(self.major, VENDOR_PRIVATE_WITH_REPLY, self.body(code, payload))
        assert r is not None, [self.c.parse_error(e) for e in self.c.errors]
        return r

    def item(self, code, *values):
        """The one 32-bit value a query answers in its header."""
        r = self.query(code, self.words(*values))
        self.assert_count(r, 1)
        return self.c.unpack("i", r[16:20])[0]

    def byte(self, code, *values):
        r = self.query(code, self.words(*values))
        self.assert_count(r, 1)
        return r[16]

    def array(self, code, *values):
        """The bytes of a query that answers an array."""
        r = self.query(code, self.words(*values))
        n = self.c.unpack("I", r[12:16])[0]
        return r[32:], n

    def text(self, code, *values):
        """A log's length and its text."""
        r = self.query(code, self.words(*values))
        n = self.c.unpack("I", r[8:12])[0]
        return n, r[32:32 + n]

    @staticmethod
    def assert_count(r, n):
        assert struct.unpack("<I", r[12:16])[0] in (n, n << 24), r[:32]

    def render(self, commands):
        """One Render request of (opcode, payload) commands."""
        body = b"".join(self.c.pack("HH", 4 + len(p) + (-len(p) % 4), op) + p + b"\0" * (-len(p) % 4)
                        for op, p in commands)
        self.c.send(self.major, 1, self.c.pack("I", self.tag) + body)

    def source(self, shader, *texts):
        self.command(SHADER_SOURCE, self.words(shader, len(texts), *map(len, texts)) + b"".join(texts))

    def name(self, text):
        return self.words(len(text)) + text.encode() + b"\0"

    def refusal(self, send):
        sequence = send()
        self.c.sync()
        error = self.c.error_of(sequence)
        return error and error[0]


class OwnVendorCommands(harness.WideProxyTestCase):

    def in_both_byte_orders(self, check):
        p = self.start_renderer_proxy(*LOGGED)
        for big_endian in (False, True):
            with self.subTest(big_endian=big_endian):
                g = Vendor(int(p.display[1:]), big_endian)
                check(g)
                # Each query answered once (by one head of the two), each
                # command without an answer.
                g.c.sync()
                self.assertEqual((g.c.replies, g.c.errors), ({}, []))
                g.c.close()
        self.assertIsNone(p.process.poll())

    def test_a_shader_and_a_program_round_trip(self):
        self.in_both_byte_orders(self.shader_and_program)

    def shader_and_program(self, g):
        if True:
            g.command(CREATE_SHADER, g.words(0x100, VERTEX_SHADER))
            g.command(CREATE_SHADER, g.words(0x101, FRAGMENT_SHADER))
            g.command(CREATE_SHADER, g.words(0x102, FRAGMENT_SHADER))
            # The vertex shader in two strings, split inside a line.
            g.source(0x100, VERTEX[:10], VERTEX[10:])
            g.source(0x101, FRAGMENT)
            g.source(0x102, BROKEN)
            for shader in (0x100, 0x101, 0x102):
                g.command(COMPILE_SHADER, g.words(shader))
            self.assertEqual([g.item(GET_SHADERIV, s, COMPILE_STATUS) for s in (0x100, 0x101, 0x102)],
                             [1, 1, 0])
            self.assertEqual(g.byte(IS_SHADER, 0x101), 1)
            source, n = g.array(GET_SHADER_SOURCE, 0x100, 1000)
            self.assertEqual(source[:n], VERTEX)
            # The broken shader's log, whole and in a room too small for it.
            log_length = g.item(GET_SHADERIV, 0x102, INFO_LOG_LENGTH)
            self.assertGreater(log_length, 1)
            n, log = g.text(GET_SHADER_INFO_LOG, 0x102, 4096)
            self.assertEqual(n, log_length - 1)
            self.assertNotIn(b"\0", log)
            self.assertEqual(g.text(GET_SHADER_INFO_LOG, 0x102, 5), (4, log[:4]))
            self.assertEqual(g.text(GET_SHADER_INFO_LOG, 0x102, 0), (0, b""))

            g.command(CREATE_PROGRAM, g.words(0x200))
            g.command(ATTACH_SHADER, g.words(0x200, 0x100))
            g.command(ATTACH_SHADER, g.words(0x200, 0x101))
            g.command(BIND_ATTRIB_LOCATION, g.words(0x200, 3) + g.name("pos"))
            g.command(LINK_PROGRAM, g.words(0x200))
            self.assertEqual(g.item(GET_PROGRAMIV, 0x200, LINK_STATUS), 1)
            self.assertEqual(g.byte(IS_PROGRAM, 0x200), 1)
            n, _ = g.text(GET_PROGRAM_INFO_LOG, 0x200, 4096)
            self.assertEqual(n, max(0, g.item(GET_PROGRAMIV, 0x200, INFO_LOG_LENGTH) - 1))
            self.assertEqual(self.attrib_location(g, 0x200, "pos"), 3)
            # The shaders by the ids the client chose.
            shaders, n = g.array(GET_ATTACHED_SHADERS, 0x200, 8)
            self.assertEqual(sorted(g.c.unpack(f"{n}I", shaders[:4 * n])), [0x100, 0x101])
            # The one uniform: its name, size and type; its value once set.
            r = g.query(GET_ACTIVE_UNIFORM, g.words(0x200, 0, 64))
            length, size, kind = g.c.unpack("III", r[8:20])
            self.assertEqual((r[32:32 + length], size, kind), (b"tint", 1, FLOAT_VEC4))
            location = self.uniform_location(g, 0x200, "tint")
            self.assertGreaterEqual(location, 0)
            g.command(USE_PROGRAM, g.words(0x200))
            g.command(UNIFORM4F, g.words(location) + g.c.pack("4f", 0.25, 0.5, 0.75, 1.0))
            values, n = g.array(GET_UNIFORMFV, 0x200, location)
            self.assertEqual(g.c.unpack(f"{n}f", values[:4 * n]), (0.25, 0.5, 0.75, 1.0))
            # A location no uniform has answers no values.
            self.assertEqual(g.array(GET_UNIFORMFV, 0x200, location + 7)[1], 0)

    @staticmethod
    def attrib_location(g, program, name):
        r = g.query(GET_ATTRIB_LOCATION, g.words(program) + g.name(name))
        return g.c.unpack("i", r[16:20])[0]

    @staticmethod
    def uniform_location(g, program, name):
        r = g.query(GET_UNIFORM_LOCATION, g.words(program) + g.name(name))
        return g.c.unpack("i", r[16:20])[0]

    def test_a_buffer_round_trips_without_a_client_mapping(self):
        self.in_both_byte_orders(self.buffer)

    def buffer(self, g):
        if True:
            names, n = g.array(GEN_BUFFERS, 1)
            self.assertEqual(n, 1)
            buffer = g.c.unpack("I", names[:4])[0]
            g.command(BIND_BUFFER, g.words(ARRAY_BUFFER, buffer))
            self.assertEqual(g.byte(IS_BUFFER, buffer), 1)
            data = bytes(range(16))
            g.command(BUFFER_DATA, g.words(ARRAY_BUFFER, 16, STATIC_DRAW, 16) + data)
            g.command(BUFFER_SUB_DATA, g.words(ARRAY_BUFFER, 4, 4) + b"WXYZ")
            expected = data[:4] + b"WXYZ" + data[8:]
            got, n = g.array(GET_BUFFER_SUB_DATA, ARRAY_BUFFER, 0, 16)
            self.assertEqual(got[:n], expected)
            got, n = g.array(GET_BUFFER_SUB_DATA, ARRAY_BUFFER, 2, 10)
            self.assertEqual((n, got[:n]), (10, expected[2:12]))
            sizes, n = g.array(GET_BUFFER_PARAMETERIV, ARRAY_BUFFER, BUFFER_SIZE)
            self.assertEqual(g.c.unpack("i", sizes[:4]), (16,))
            # The store's bytes through a whole mapping and through part of one.
            got, n = g.array(MAP_BUFFER, ARRAY_BUFFER, READ_ONLY)
            self.assertEqual(got[:n], expected)
            self.assertEqual(g.byte(UNMAP_BUFFER, ARRAY_BUFFER), 1)
            got, n = g.array(MAP_BUFFER_RANGE, ARRAY_BUFFER, 4, 8, MAP_READ_BIT)
            self.assertEqual(got[:n], expected[4:12])
            got, n = g.array(GET_BUFFER_POINTERV, ARRAY_BUFFER, BUFFER_MAP_POINTER)
            self.assertEqual(got[:n], expected[4:12])
            self.assertEqual(g.byte(UNMAP_BUFFER, ARRAY_BUFFER), 1)
            # A target without a buffer maps nothing.
            self.assertEqual(g.array(MAP_BUFFER, ELEMENT_ARRAY_BUFFER, READ_ONLY)[1], 0)
            # A mapping the client may only write shows nothing of the store.
            self.assertEqual(g.array(MAP_BUFFER, ARRAY_BUFFER, WRITE_ONLY)[1], 0)
            self.assertEqual(g.byte(UNMAP_BUFFER, ARRAY_BUFFER), 1)
            self.assertEqual(g.array(GET_BUFFER_POINTERV, ARRAY_BUFFER, BUFFER_MAP_POINTER)[1], 0)
            # A new store of 32 bytes without contents.
            g.command(BUFFER_DATA, g.words(ARRAY_BUFFER, 32, STATIC_DRAW, 0))
            sizes, n = g.array(GET_BUFFER_PARAMETERIV, ARRAY_BUFFER, BUFFER_SIZE)
            self.assertEqual(g.c.unpack("i", sizes[:4]), (32,))

    def test_published_codes_answer_what_the_library_gives(self):
        self.in_both_byte_orders(self.published)

    def published(self, g):
        # Names generated in one request, and asked about.
        names, n = g.array(GEN_PROGRAMS_ARB, 2)
        programs = g.c.unpack(f"{n}I", names[:4 * n])
        self.assertEqual((n, len(set(programs)), 0 in programs), (2, 2, False))
        names, n = g.array(GEN_RENDERBUFFERS, 3)
        self.assertEqual(n, 3)
        # Generated but never bound: not yet a renderbuffer.
        self.assertEqual(g.byte(IS_RENDERBUFFER, g.c.unpack("I", names[:4])[0]), 0)
        self.assertEqual(g.item(CHECK_FRAMEBUFFER_STATUS, FRAMEBUFFER), FRAMEBUFFER_COMPLETE)
        # The current attribute's four values, as doubles and as floats (of
        # attribute 1: the 0th is the vertex, which has no current value).
        r = g.query(GET_VERTEX_ATTRIB_DV_ARB, g.words(1, CURRENT_VERTEX_ATTRIB))
        self.assertEqual(g.c.unpack("I", r[12:16])[0], 4)
        self.assertEqual(g.c.unpack("4d", r[32:64]), (0.0, 0.0, 0.0, 1.0))
        values, n = g.array(GET_VERTEX_ATTRIBFV, 1, CURRENT_VERTEX_ATTRIB)
        self.assertEqual(g.c.unpack(f"{n}f", values[:4 * n]), (0.0, 0.0, 0.0, 1.0))
        # A parameter the NV query does not list: no values.
        r = g.query(GET_PROGRAMIV_NV, g.words(programs[0], 0x8648))
        self.assertEqual(g.c.unpack("I", r[12:16])[0], 0)

    def test_a_client_reaches_no_other_clients_shaders(self):
        p = self.start_renderer_proxy(*LOGGED)
        a = Vendor(int(p.display[1:]), False)
        b = Vendor(int(p.display[1:]), False)
        a.command(CREATE_SHADER, a.words(0x100, VERTEX_SHADER))
        a.command(CREATE_PROGRAM, a.words(0x200))
        self.assertEqual((a.byte(IS_SHADER, 0x100), a.byte(IS_PROGRAM, 0x200)), (1, 1))
        # B's own context knows no such objects, by A's ids or by the
        # library's first ones.
        for shader in (0x100, 1, 2):
            self.assertEqual(b.byte(IS_SHADER, shader), 0, shader)
        self.assertEqual(b.byte(IS_PROGRAM, 0x200), 0)
        # A tag B does not hold (A's own, or none) is refused.
        own = b.tag
        for b.tag in {a.tag, own + 1} - {own}:
            answer = b.c.send(b.major, VENDOR_PRIVATE_WITH_REPLY, b.body(IS_SHADER, b.words(0x100)))
            b.c.sync()
            self.assertEqual(b.c.error_of(answer)[0], b.first_error + BAD_CONTEXT_TAG, b.tag)
            self.assertNotIn(answer & 0xffff, b.c.replies)
        b.tag = own
        # Nor does B delete A's shader.
        b.command(90030, b.words(0x100))
        self.assertEqual(a.byte(IS_SHADER, 0x100), 1)

    def test_objects_made_by_single_requests_serve_the_vendor_commands(self):
        # The own single requests (CreateProgramObject 169, CreateShaderObject
        # 168, DeleteShader 195) and the vendor commands name one set of
        # objects: a shader made by the one and attached by the other is the
        # program's, and its deletion waits for the program.
        p = self.start_renderer_proxy(*LOGGED)
        g = Vendor(int(p.display[1:]), False)

        def single(minor, *values):
            r = g.c.request(g.major, minor, g.c.pack("I" * (1 + len(values)), g.tag, *values))
            return g.c.unpack("I", r[8:12])[0]

        program = single(169)
        shader = single(168, VERTEX_SHADER)
        self.assertTrue(program and shader)
        g.source(shader, VERTEX)
        g.command(COMPILE_SHADER, g.words(shader))
        g.command(ATTACH_SHADER, g.words(program, shader))
        g.command(LINK_PROGRAM, g.words(program))
        self.assertEqual(g.item(GET_PROGRAMIV, program, LINK_STATUS), 1)
        g.c.send(g.major, 195, g.c.pack("II", g.tag, shader))
        shaders, n = g.array(GET_ATTACHED_SHADERS, program, 8)
        self.assertEqual(g.c.unpack(f"{n}I", shaders[:4 * n]), (shader,))
        g.c.sync()
        self.assertEqual(g.c.errors, [])
        self.assertNotIn("UNE (", p.log())
        g.c.close()

    def test_texture_object_codes_serve_as_their_single_requests(self):
        self.in_both_byte_orders(self.texture_objects)

    def texture_objects(self, g):
        # GenTexturesEXT, IsTextureEXT, AreTexturesResidentEXT and
        # DeleteTexturesEXT answer as GenTextures and its kin do.
        names, n = g.array(GEN_TEXTURES_EXT, 2)
        self.assertEqual(n, 2)
        textures = g.c.unpack("2I", names[:8])
        self.assertNotIn(0, textures)

        def is_texture(texture):
            return g.c.unpack("I", g.query(IS_TEXTURE_EXT, g.words(texture))[8:12])[0]

        # A generated name is a texture once bound.
        g.c.send(g.major, 1, g.c.pack("I", g.tag) + g.c.pack("HHII", 12, BIND_TEXTURE, TEXTURE_2D,
                                                             textures[0]))
        self.assertEqual([is_texture(t) for t in textures], [1, 0])
        resident = g.query(ARE_TEXTURES_RESIDENT_EXT, g.words(1, textures[0]))
        self.assertEqual(g.c.unpack("I", resident[12:16])[0], 1)
        g.command(DELETE_TEXTURES_EXT, g.words(2, *textures))
        self.assertEqual(is_texture(textures[0]), 0)
        # A count beyond the ids sent is refused.
        self.assertEqual(g.refusal(lambda: g.command(DELETE_TEXTURES_EXT, g.words(3, 1))), BAD_LENGTH)
        g.c.errors.clear()

    def test_render_commands_name_shaders_and_programs_by_the_clients_ids(self):
        self.in_both_byte_orders(self.rendered_objects)

    def rendered_objects(self, g):
        # Objects made under ids of the client's own, then sourced, compiled,
        # attached, linked and used by render commands: each command reaches
        # the library's object.
        g.command(CREATE_SHADER, g.words(0x300, VERTEX_SHADER))
        g.command(CREATE_PROGRAM, g.words(0x400))
        texts = (VERTEX[:7], VERTEX[7:])
        source = g.words(0x300, len(texts), *map(len, texts)) + b"".join(texts)
        g.render([(RENDER_SHADER_SOURCE, source),
                  (RENDER_COMPILE_SHADER, g.words(0x300)),
                  (RENDER_ATTACH_SHADER, g.words(0x400, 0x300)),
                  (RENDER_BIND_ATTRIB_LOCATION, g.words(0x400, 5) + b"pos\0"),
                  (RENDER_LINK_PROGRAM, g.words(0x400)),
                  (RENDER_USE_PROGRAM, g.words(0x400))])
        self.assertEqual(g.item(GET_SHADERIV, 0x300, COMPILE_STATUS), 1)
        self.assertEqual(g.item(GET_PROGRAMIV, 0x400, LINK_STATUS), 1)
        self.assertEqual(self.attrib_location(g, 0x400, "pos"), 5)
        shaders, n = g.array(GET_ATTACHED_SHADERS, 0x400, 8)
        self.assertEqual(g.c.unpack(f"{n}I", shaders[:4 * n]), (0x300,))
        # A name without its end, and strings running past the command, are
        # skipped: the program keeps its binding, the shader its source.
        g.render([(RENDER_BIND_ATTRIB_LOCATION, g.words(0x400, 6) + b"pos!"),
                  (RENDER_SHADER_SOURCE, g.words(0x300, 1, 4000) + b"void")])
        source, n = g.array(GET_SHADER_SOURCE, 0x300, 1000)
        self.assertEqual(source[:n], VERTEX)

    def test_a_draw_reads_only_the_arrays_its_request_carries(self):
        # Arrays switched on with no memory behind them (a generic attribute
        # by its vendor command, the normal and colour arrays and the texture
        # coordinates by Enable) are not read by a GLX DrawArrays.
        p = self.start_renderer_proxy(*LOGGED)
        g = Vendor(int(p.display[1:]), False)
        g.command(ENABLE_VERTEX_ATTRIB_ARRAY, g.words(1))
        g.render([(RENDER_ENABLE, g.words(NORMAL_ARRAY)),
                  (RENDER_ENABLE, g.words(COLOR_ARRAY)),
                  (RENDER_ENABLE, g.words(TEXTURE_COORD_ARRAY))])
        triangle = g.c.pack("6f", -1, -1, 1, -1, 0, 1)
        draw = g.words(3, 1, TRIANGLES) + g.words(FLOAT, 2, VERTEX_ARRAY) + triangle
        g.render([(RENDER_DRAW_ARRAYS, draw)])
        r = g.c.request(g.major, FINISH, g.c.pack("I", g.tag))
        self.assertIsNotNone(r, p.log())
        self.assertIsNone(p.process.poll(), p.log())

    def test_refused_commands_are_answered_and_named(self):
        p = self.start_renderer_proxy(*LOGGED)
        g = Vendor(int(p.display[1:]), False)
        # A code the renderer does not know: an error for the request that
        # waits for a reply; the other is named in the log.
        self.assertEqual(g.refusal(lambda: g.c.send(g.major, VENDOR_PRIVATE_WITH_REPLY,
                                                    g.body(90070, g.words(1, 2)))),
                         g.first_error + UNSUPPORTED_PRIVATE_REQUEST)
        self.assertIsNone(g.refusal(lambda: g.command(90070, g.words(1, 2))))
        self.assertTrue(p.wait_for_log("Vitrum: Unsupported vendor command #90070 (8 bytes) by"),
                        p.log())
        # A source whose lengths run past the request, a name without its
        # end, a count of names beyond what the renderer gives.
        self.assertEqual(g.refusal(lambda: g.command(SHADER_SOURCE, g.words(0x100, 1, 400) + b"abcd")),
                         BAD_LENGTH)
        self.assertEqual(g.refusal(lambda: g.c.send(g.major, VENDOR_PRIVATE_WITH_REPLY,
                                                    g.body(GET_UNIFORM_LOCATION,
                                                           g.words(0x200, 4) + b"tint"))),
                         BAD_LENGTH)
        self.assertEqual(g.refusal(lambda: g.c.send(g.major, VENDOR_PRIVATE_WITH_REPLY,
                                                    g.body(GEN_BUFFERS, g.words(0x7fffffff)))),
                         BAD_VALUE)
        # A command without a reply sent as one that waits for it is
        # answered with no values; the connection goes on.
        r = g.query(COMPILE_SHADER, g.words(0x100))
        self.assertEqual(g.c.unpack("I", r[12:16])[0], 0)
        self.assertEqual(g.byte(IS_BUFFER, 12345), 0)
        self.assertIsNone(p.process.poll())

    def test_client_hints_are_logged_by_kind(self):
        p = self.start_renderer_proxy(*LOGGED)
        g = Vendor(int(p.display[1:]), False)
        for kind, text in enumerate(["glFoo", "feature bar", "oops", "3.1"]):
            g.command(CLIENT_HINT, g.words(kind) + g.name(text))
        g.command(CLIENT_HINT, g.words(7) + g.name("what"))
        g.c.sync()
        log = harness.wait_until(lambda: "Unsupported hint type" in p.log() and p.log())
        for line in ["Vitrum: Unimplemented function: glFoo", "Vitrum: Missing feature: feature bar",
                     "Vitrum: error oops", "Vitrum: version 3.1", "Vitrum: Unsupported hint type QUADS"]:
            self.assertIn(line, log)


if __name__ == "__main__":
    unittest.main()
