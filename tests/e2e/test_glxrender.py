"""GLX Render and RenderLarge through the proxy over two forwarding heads
(both screens of an Xvfb with indirect GLX, which draws nothing): what each
head received of a GL program's command stream, as the proxy logs it when
the program leaves; a raw client's command streams in both byte orders
and by both requests, which the server takes without a refusal as it does
from the same client directly; and the refusals of hostile RenderLarge
sequences."""

import os
import re
import subprocess
import time
import unittest

import harness
import rawclient

RENDER, RENDER_LARGE, CREATE_CONTEXT, MAKE_CURRENT, GET_FLOATV = 1, 2, 3, 5, 116
CLEAR_COLOR, CLEAR = 130, 127
COLOR_BUFFER_BIT, COLOR_CLEAR_VALUE = 0x4000, 0x0C22
BAD_CONTEXT_TAG, BAD_LARGE_REQUEST = 4, 7
TALLY = re.compile(r"GLX commands of (\S+) to head (\S+): (\d+) requests, (.+), digest (\w+)")


def tallies(log, program):
    """What each head received of a program's commands: {head: (requests,
    bytes, digest)}."""
    return {m.group(2): m.group(3, 4, 5) for m in TALLY.finditer(log) if m.group(1) == program}


class GLContext:
    """A raw client with a GL context current on a mapped window."""

    def __init__(self, number, big_endian, place=(0, 0, 64, 64)):
        self.c = rawclient.Raw(number, big_endian)
        _, self.major, _, self.first_error = self.c.query_extension("GLX")
        window = self.window = self.c.create_window(*place)
        self.c.map_window(window)
        context = self.context_id = self.c.new_id()
        self.c.send(self.major, CREATE_CONTEXT,
                    self.c.pack("IIIIBxxx", context, self.c.root_visual, 0, 0, 0))
        r = self.c.request(self.major, MAKE_CURRENT, self.c.pack("III", window, context, 0))
        assert r is not None, self.c.errors
        self.tag = self.c.unpack("I", r[8:12])[0]

    def clear_color_command(self, large, rgba):
        fmt = "II4f" if large else "HH4f"
        return self.c.pack(fmt, 24 if large else 20, CLEAR_COLOR, *rgba)

    def render(self, rgba):
        commands = self.clear_color_command(False, rgba) + self.c.pack("HHI", 8, CLEAR,
                                                                     COLOR_BUFFER_BIT)
        return self.c.send(self.major, RENDER, self.c.pack("I", self.tag) + commands)

    def render_large(self, data, number, count, tag=None):
        body = self.c.pack("IHHI", self.tag if tag is None else tag, number, count, len(data))
        return self.c.send(self.major, RENDER_LARGE, body + data + b"\0" * (-len(data) % 4))

    def clear_color(self):
        r = self.c.request(self.major, GET_FLOATV, self.c.pack("II", self.tag, COLOR_CLEAR_VALUE))
        assert r is not None, self.c.errors
        n = self.c.unpack("I", r[12:16])[0]
        return self.c.unpack(f"{n}f", r[32:32 + 4 * n])

    def refusal(self, send):
        sequence = send()
        self.c.sync()
        error = self.c.error_of(sequence)
        return error and (error[0] - self.first_error, error[1], error[2])


class GLXRenderThroughTheProxy(harness.WideProxyTestCase):
    def test_glxgears_across_the_seam_sends_each_head_the_same_stream(self):
        p = self.start_proxy(["logTypes", "steps"])
        env = dict(os.environ, LIBGL_ALWAYS_INDIRECT="1", DISPLAY=p.display)
        gears = subprocess.Popen(["glxgears", "-geometry", "400x300+824+100"], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        time.sleep(10)
        self.assertIsNone(gears.poll(), "glxgears ended before its 10 seconds")
        gears.terminate()
        out, err = gears.communicate(timeout=20)
        self.assertEqual(err.decode(), "")
        self.assertIn(b"frames in", out)
        log = harness.wait_until(lambda: TALLY.search(p.log()) and p.log(), timeout=10)
        self.assertTrue(log, "no head's tally in the log")
        heads = tallies(log, "glxgears")
        self.assertEqual(sorted(heads), [f"{self.xvfb.display}.0", f"{self.xvfb.display}.1"])
        for head, (requests, size, digest) in heads.items():
            self.assertGreater(int(requests), 100, head)
        self.assertEqual(len(set(heads.values())), 1, heads)
        self.assertNotIn("gets no GL commands", log)
        self.assertNotIn("X error", log)

    def test_render_streams_reach_the_server_well_formed_in_both_byte_orders(self):
        # Xvfb's indirect GL keeps no state to read back, but it refuses a
        # malformed command stream (a small command's length beyond its
        # request, a large command's pieces out of step), and a GL request
        # after an unfinished large command: a following GetFloatv
        # answered, and no error, say the stream arrived whole and converted.
        p = self.start_proxy()
        for big_endian in (False, True):
            for large in (False, True):
                with self.subTest(big_endian=big_endian, large=large):
                    answers = []
                    for number in (int(p.display[1:]), int(self.wide.display[1:])):
                        g = GLContext(number, big_endian)
                        for rgba in ((0.25, 0.5, 0.75, 1.0), (0.125, 0.375, 0.625, 0.875)):
                            if large:
                                # One command in three pieces, cut inside its fields.
                                data = g.clear_color_command(True, rgba)
                                for k, piece in enumerate((data[:12], data[12:16], data[16:]), 1):
                                    g.render_large(piece, k, 3)
                            else:
                                g.render(rgba)
                            answers.append(len(g.clear_color()))
                        self.assertEqual(g.c.errors, [])
                        g.c.close()
                    self.assertEqual(answers, [4] * 4)

    def test_hostile_render_large_sequences_are_refused_as_the_server_refuses_them(self):
        p = self.start_proxy()
        cases = [
            ("a number beyond the count", [(3, 2)]),
            ("number 0", [(0, 2)]),
            ("a number skipped", [(1, 3), (3, 3)]),
            ("a count that changes", [(1, 3), (2, 4)]),
            ("a later piece without a first", [(2, 2)]),
        ]
        for big_endian in (False, True):
            for name, pieces in cases:
                with self.subTest(big_endian=big_endian, case=name):
                    answers = []
                    for number in (int(p.display[1:]), int(self.wide.display[1:])):
                        g = GLContext(number, big_endian)
                        piece = g.c.pack("II", 24, CLEAR_COLOR)
                        for n, count in pieces[:-1]:
                            self.assertIsNone(g.refusal(lambda: g.render_large(piece, n, count)))
                        n, count = pieces[-1]
                        answers.append(g.refusal(lambda: g.render_large(piece, n, count)))
                        g.c.close()
                    self.assertEqual(answers[0], (BAD_LARGE_REQUEST, 0, RENDER_LARGE))
                    self.assertEqual(answers[0][0], answers[1][0])
            with self.subTest(big_endian=big_endian, case="a tag not the client's"):
                g = GLContext(int(p.display[1:]), big_endian)
                piece = g.c.pack("II", 24, CLEAR_COLOR)
                for send in (lambda: g.render_large(piece, 1, 1, tag=g.tag + 1000),
                             lambda: g.c.send(g.major, RENDER, g.c.pack("I", g.tag + 1000))):
                    self.assertEqual(g.refusal(send)[:2], (BAD_CONTEXT_TAG, g.tag + 1000))
                g.c.close()


if __name__ == "__main__":
    harness.main()
