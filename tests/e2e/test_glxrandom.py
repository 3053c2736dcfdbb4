"""Seeded random GLX requests against heads that render GL in the proxy
(`vitrum on`), under the sanitizers of the tests' build: Render and
RenderLarge command streams, VendorPrivate and VendorPrivateWithReply
commands and GL single requests, their fields, counts and lengths drawn
from a seeded generator, sent by two raw clients of both byte orders with
contexts current. Every request that the protocol answers with a reply
gets a reply or an error, the proxy stays up and answers, and no
sanitizer report is logged (checked by the harness after each test).

The number of requests and the seed come from ZELVO_GLX_RANDOM_REQUESTS
and ZELVO_GLX_RANDOM_SEED; scripts/fuzz runs it long with a new seed."""

import os
import random
import socket
import unittest
import xml.etree.ElementTree as ET

import harness
from test_glxrender import GLContext

REQUESTS = int(os.environ.get("ZELVO_GLX_RANDOM_REQUESTS", "4000"))
SEED = int(os.environ.get("ZELVO_GLX_RANDOM_SEED", "4961"))
BATCH = 24  # requests between two round trips

RENDER, RENDER_LARGE, VENDOR_PRIVATE, VENDOR_PRIVATE_WITH_REPLY = 1, 2, 16, 17
GL_END = 23  # its render command


SIZES = {"CARD8": 1, "BYTE": 1, "BOOL": 1, "INT8": 1, "CARD16": 2, "INT16": 2, "FLOAT64": 8}


def glx_protocol():
    """The GLX minor opcodes whose requests the protocol answers, and the
    fixed size of every request (a field of a type not named is 4 bytes)."""
    root = ET.parse("/usr/share/xcb/glx.xml").getroot()
    replies, sizes = set(), {}
    for r in root.iter("request"):
        minor = int(r.get("opcode"))
        if r.find("reply") is not None:
            replies.add(minor)
        size = 4
        for f in r:
            if f.tag == "field":
                size += SIZES.get(f.get("type"), 4)
            elif f.tag == "pad" and f.get("bytes"):
                size += int(f.get("bytes"))
        sizes[minor] = size
    return replies, sizes


# The GL single requests, and the vendor codes the renderer serves with a
# few around and between them.
SINGLES = range(101, 167)
VENDOR_CODES = ([*range(1290, 1335), *range(1420, 1430), 65536, 65535, 65537, *range(89998, 90082),
                 0, 11, 12, 13, 14, 1416, 2053])


class Generator:
    def __init__(self, seed):
        self.r = random.Random(seed)

    def value(self):
        """A field: mostly small, often an enum, now and then anything."""
        roll = self.r.random()
        if roll < 0.55:
            return self.r.randrange(0, 17)
        if roll < 0.85:
            return self.r.randrange(0x0100, 0x9200)
        if roll < 0.92:
            return self.r.choice([0x7fffffff, 0x80000000, 0xffffffff, 0x10000, 0xfffffff0])
        return self.r.getrandbits(32)

    def words(self, pack, n):
        return b"".join(pack("I", self.value()) for _ in range(n))

    def text(self, n):
        return bytes(self.r.choice(b"abcdefgh \n;(){}\0") for _ in range(n))

    def payload(self, pack):
        """A command's payload: words, a string or bytes, in any mix."""
        out = self.words(pack, self.r.randrange(0, 10))
        if self.r.random() < 0.3:
            out += self.text(self.r.randrange(0, 40))
        return out


class Client:
    def __init__(self, display, big_endian, gen, protocol):
        self.g = GLContext(display, big_endian)
        self.c = self.g.c
        self.c.s.settimeout(60)  # an unanswered request fails the test, never hangs it
        self.gen = gen
        self.replies, self.sizes = protocol
        self.expecting = []  # (sequence, what) of requests the protocol answers

    def tag(self):
        roll = self.gen.r.random()
        return self.g.tag if roll < 0.9 else (0 if roll < 0.95 else self.gen.value())

    def send(self, minor, body, what):
        sequence = self.c.send(self.g.major, minor, body + b"\0" * (-len(body) % 4))
        if minor in self.replies:
            self.expecting.append((sequence, what))

    def render(self):
        pack, r = self.c.pack, self.gen.r
        commands = b""
        for _ in range(r.randrange(1, 6)):
            opcode = r.choice([r.randrange(1, 260), r.randrange(4096, 4340), r.randrange(0, 65536)])
            payload = self.gen.payload(pack)
            payload += b"\0" * (-len(payload) % 4)
            length = len(payload) + 4
            if r.random() < 0.1:  # a length that lies
                length = r.choice([0, 2, 3, length + 4, length + 400, 0xffff])
            commands += pack("HH", length & 0xffff, opcode) + payload
        self.send(RENDER, pack("I", self.tag()) + commands, "Render")

    def render_large(self):
        pack, r = self.c.pack, self.gen.r
        payload = self.gen.payload(pack) + self.gen.words(pack, r.randrange(0, 300))
        payload += b"\0" * (-len(payload) % 4)
        opcode = r.choice([r.randrange(1, 260), r.randrange(4096, 4340)])
        command = pack("II", len(payload) + 8, opcode) + payload
        if r.random() < 0.1:
            command = pack("II", self.gen.value(), opcode) + payload
        count = r.randrange(1, 4)
        step = -(-len(command) // count)
        tag = self.tag()
        for number in range(1, count + 1):
            piece = command[(number - 1) * step:number * step]
            n, total = number, count
            if r.random() < 0.08:  # out of order, or a count that changes
                n, total = r.randrange(0, 5), r.randrange(0, 5)
            self.send(RENDER_LARGE, pack("IHHI", tag, n, total, len(piece)) + piece, "RenderLarge")

    def well_formed(self, pack):
        """A command whose counts and lengths agree with what follows, so
        that it reaches GL: sources, buffer data, names, id lists."""
        r, gen = self.gen.r, self.gen
        small = lambda: r.randrange(0, 8)
        texts = [gen.text(r.randrange(0, 30)) for _ in range(r.randrange(0, 4))]
        data = gen.text(r.randrange(0, 64))
        name = gen.text(r.randrange(0, 12)).replace(b"\0", b"") + b"\0"
        return r.choice([
            (90001, pack("II", small(), len(texts)) + b"".join(pack("I", len(t)) for t in texts)
             + b"".join(texts)),
            (90056, pack("IIII", r.choice([0x8892, 0x8893, 0x88EB]), len(data), 0x88E4,
                         r.choice([0, len(data)])) + data),
            (90057, pack("III", 0x8892, small(), len(data)) + data),
            (r.choice([90005, 90012, 90014]), pack("II", small(), small())[:4 if r.random() < 0.5 else 8]
             + pack("I", len(name)) + name),
            (r.choice([1293, 1294, 90058]), pack("I", 3) + pack("3I", small(), small(), small())),
            (r.choice([1295, 1423, 1426, 90059]), pack("I", r.randrange(0, 40))),
            (r.choice([90000, 90006]), pack("II", small(), r.choice([0x8B30, 0x8B31, 0]))),
            (r.choice([90062, 90064, 90078]), pack("IIII", 0x8892, small(), r.randrange(0, 80), small())),
            (r.choice([90011, 90013, 90015, 90016, 90034, 90035]), pack("III", small(), small(),
                                                                         r.randrange(0, 300))),
        ])

    def vendor(self):
        pack, r = self.c.pack, self.gen.r
        if r.random() < 0.4:
            code, payload = self.well_formed(pack)
        else:
            code, payload = r.choice(VENDOR_CODES), self.gen.payload(pack)
        minor = r.choice([VENDOR_PRIVATE, VENDOR_PRIVATE_WITH_REPLY])
        self.send(minor, pack("II", code, self.tag()) + payload, f"vendor {minor} code {code}")

    def single(self):
        pack, r = self.c.pack, self.gen.r
        minor = r.choice(SINGLES)
        # Mostly the length the protocol gives, now and then another.
        words = (self.sizes[minor] - 8) // 4 if r.random() < 0.85 else r.randrange(0, 7)
        self.send(minor, pack("I", self.tag()) + self.gen.words(pack, words), f"single {minor}")

    def one(self):
        r = self.gen.r.random()
        (self.render if r < 0.3 else self.render_large if r < 0.45 else
         self.vendor if r < 0.8 else self.single)()

    def end_primitive(self):
        """A glEnd: a client whose request ended inside glBegin holds the
        server until one of its requests ends outside the pair."""
        self.c.send(self.g.major, RENDER, self.c.pack("IHH", self.g.tag, 4, GL_END))

    def settle(self, test):
        """A round trip; every request the protocol answers has been answered."""
        self.c.sync()
        for sequence, what in self.expecting:
            key = sequence & 0xffff
            answered = key in self.c.replies or self.c.error_of(sequence)
            test.assertTrue(answered, f"{what} (request {sequence}) got no answer, seed {SEED}")
            self.c.replies.pop(key, None)
        self.expecting.clear()
        self.c.errors.clear()
        self.c.events.clear()


class RandomGLXRequests(harness.WideProxyTestCase):

    def test_seeded_random_requests_leave_the_renderer_sound(self):
        words = []
        for i in range(self.screens):
            words += ["screen", f"{self.xvfb.display}.{i}", "vitrum", "on"]
        p = harness.Proxy(words)
        self.proxies.append(p)
        gen = Generator(SEED)
        protocol = glx_protocol()
        number = int(p.display[1:])
        clients = [Client(number, False, gen, protocol), Client(number, True, gen, protocol)]
        sent = 0
        try:
            while sent < REQUESTS:
                for _ in range(BATCH):
                    gen.r.choice(clients).one()
                    sent += 1
                for c in clients:
                    c.end_primitive()
                for c in clients:
                    c.settle(self)
                self.assertIsNone(p.process.poll(), f"the proxy ended after {sent} requests, seed {SEED}")
        except (socket.timeout, ConnectionError) as e:
            self.fail(f"{e!r} after {sent} requests, seed {SEED}\n{p.log()[-4000:]}")
        # A new client still gets a context and its answers.
        fresh = GLContext(number, False)
        self.assertIsNotNone(fresh.c.request(fresh.major, 115, fresh.c.pack("I", fresh.tag)))
        for c in clients:
            c.c.close()
        fresh.c.close()
        self.assertIsNone(p.process.poll())


if __name__ == "__main__":
    unittest.main()
