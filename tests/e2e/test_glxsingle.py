"""GLX single requests through the proxy over two forwarding heads that every
head carries out while the client gets one answer, and GetString answered
from what the heads agreed, against the same raw client on one Xvfb."""

import unittest

import harness
from test_glxrender import GLContext

GEN_LISTS, FINISH, GET_STRING, GEN_TEXTURES = 104, 108, 129, 145
GL_VENDOR, GL_VERSION = 0x1F00, 0x1F02


class GLXSinglesThroughTheProxy(harness.WideProxyTestCase):
    def test_one_answer_per_request_from_every_head(self):
        p = self.start_proxy(["logTypes", "steps"])
        for big_endian in (False, True):
            with self.subTest(big_endian=big_endian):
                answers = []
                for number in (int(p.display[1:]), int(self.wide.display[1:])):
                    g = GLContext(number, big_endian)
                    c = g.c
                    r = c.request(g.major, GEN_TEXTURES, c.pack("II", g.tag, 3))
                    n = c.unpack("I", r[4:8])[0]  # the names follow the header
                    names = c.unpack(f"{n}I", r[32:32 + 4 * n])
                    self.assertIsNotNone(c.request(g.major, GEN_LISTS, c.pack("II", g.tag, 2)))
                    finish = c.request(g.major, FINISH, c.pack("I", g.tag))
                    strings = []
                    for name in (GL_VENDOR, GL_VERSION):
                        s = c.request(g.major, GET_STRING, c.pack("II", g.tag, name))
                        length = c.unpack("I", s[12:16])[0]
                        strings.append(s[32:32 + length])
                    c.sync()
                    # Nothing more came: no second reply of another head.
                    self.assertEqual(c.replies, {})
                    self.assertEqual(c.errors, [])
                    # Xvfb's indirect GL hands out names it does not keep
                    # apart, so only their count is compared.
                    answers.append((n, len(names), finish is not None, strings))
                    c.close()
                self.assertEqual(answers[0][0:2], (3, 3))
                self.assertTrue(answers[0][2])
                self.assertEqual(answers[0], answers[1])


if __name__ == "__main__":
    harness.main()
