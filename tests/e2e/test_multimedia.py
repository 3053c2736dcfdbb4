"""The proxy's own multimedia extension, on a raw socket in both byte
orders: offered only with a profiles file, streams opened by profile,
written and closed, the length checks, error texts as a series of events in
order with the client's other answers, and CloseStream 0 closing only the
caller's streams."""

import os
import socket
import subprocess
import tempfile
import threading
import time

import harness
import rawclient

NAME = "VORLANE MULTIMEDIA"
GET_VERSION, OPEN_STREAM, WRITE_STREAM, CLOSE_STREAM = 0, 1, 2, 3
READ, WRITE = 1, 2
BAD_VALUE, BAD_LENGTH = 2, 16
PIECE = 26


class Client(rawclient.Raw):
    def __init__(self, number, big_endian=False):
        super().__init__(number, big_endian)
        present, self.major, self.event, _ = self.query_extension(NAME)
        assert present, NAME

    def open_stream(self, number, flags, specification):
        text = specification.encode() + b"\0"
        text += b"\0" * (-len(text) % 4)
        return self.send(self.major, OPEN_STREAM, self.pack("BBH", number, 0, flags) + text)

    def write_stream(self, number, data, pad=None, length=None):
        pad = -len(data) % 4 if pad is None else pad
        body = self.pack("BBH", number, pad, 0) + data + b"\0" * pad
        return self.send(self.major, WRITE_STREAM, body, length)

    def close_stream(self, number):
        return self.send(self.major, CLOSE_STREAM, self.pack("BBH", number, 0, 0))

    def error_texts(self):
        """The texts of the error events so far, each with its stream number,
        the sequence its events carry and how many events made it."""
        texts, text, count = [], b"", 0
        for e in self.events:
            if e[0] & 0x7f != self.event:
                continue
            text += e[5:31].split(b"\0", 1)[0]
            count += 1
            if e[1]:
                texts.append((text.decode(), e[4], self.unpack("H", e[2:4])[0], count))
                text, count = b"", 0
        return texts


class Multimedia(harness.ProxyTestCase):
    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="zelvo-mm-")
        self.files = {n: os.path.join(self.dir, n) for n in ("a", "b", "both")}
        for path in self.files.values():
            open(path, "w").close()
        self.missing = os.path.join(self.dir, "missing")
        self.fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(self.fifo)
        self.profiles = os.path.join(self.dir, "profiles")
        with open(self.profiles, "w") as f:
            f.write(f"Name=fileA VLNwritePath={self.files['a']}\n"
                    f"Name=fileB VLNwritePath={self.files['b']}\n"
                    f"Name=both VLNpath={self.files['both']}\n"
                    f"Name=gone VLNpath={self.missing}\n"
                    f"Name=pipe VLNwritePath={self.fifo}\n")

    def tearDown(self):
        super().tearDown()
        for name in os.listdir(self.dir):
            os.unlink(os.path.join(self.dir, name))
        os.rmdir(self.dir)

    def proxy(self):
        return self.start_proxy(env={"FENVOX_PROFILES": self.profiles})

    def read(self, name):
        with open(self.files[name], "rb") as f:
            return f.read()

    def test_offered_only_with_profiles(self):
        os.environ.pop("FENVOX_PROFILES", None)
        p = self.start_proxy()
        c = rawclient.Raw(p.number)
        self.assertEqual(c.query_extension(NAME)[0], 0)
        c.close()
        self.assertIn("Environment variable FENVOX_PROFILES not set", p.log())
        q = self.proxy()
        c = rawclient.Raw(q.number)
        self.assertEqual(c.query_extension(NAME)[0], 1)
        c.close()
        # The program information names the file, its version and its count.
        with open(self.profiles, "a") as f:
            f.write("Name=VLNdefaultSettings VLNprofilesVersion=7\n")
        r = subprocess.run([harness.PROGRAM, "-info"], capture_output=True, text=True, timeout=30,
                           env=dict(os.environ, ZELVO_HOME=harness.BUILD + "/home",
                                    FENVOX_PROFILES=self.profiles))
        with open(self.profiles) as f:
            count = f.read().count("Name=")
        self.assertIn(f"  Multimedia: {self.profiles} (7-{count})\n", r.stdout)

    def test_streams_in_both_byte_orders(self):
        p = self.proxy()
        for big in (False, True):
            with self.subTest(big_endian=big):
                open(self.files["a"], "w").close()
                c = Client(p.number, big)
                # GetVersion has no answer but counts: the next reply carries
                # its own sequence.
                c.send(c.major, GET_VERSION)
                focus = c.send(rawclient.GET_INPUT_FOCUS, 0)
                self.assertIsNotNone(c.reply(focus))
                c.open_stream(1, WRITE, "fileA")
                # 5 bytes: length 16 with pad count 3.
                c.write_stream(1, b"hello", pad=3)
                # 8 bytes with a pad count: nothing to pad.
                short = c.send(c.major, WRITE_STREAM, c.pack("BBH", 1, 2, 0))
                wide = c.write_stream(1, b"abcd", pad=4)
                c.close_stream(1)
                c.sync()
                self.assertEqual(c.error_of(short)[0], BAD_LENGTH)
                self.assertEqual(c.error_of(wide)[:2], (BAD_VALUE, 4))
                self.assertEqual(c.error_texts(), [])
                self.assertEqual(self.read("a"), b"hello")
                c.close()

    def test_error_texts_come_as_events_in_order(self):
        p = self.proxy()
        for big in (False, True):
            with self.subTest(big_endian=big):
                c = Client(p.number, big)
                spec = "nosuch_" + "x" * 40
                before = c.send(rawclient.GET_INPUT_FOCUS, 0)
                opened = c.open_stream(7, WRITE, spec)
                c.sync()
                texts = c.error_texts()
                self.assertEqual(len(texts), 1)
                text, number, sequence, count = texts[0]
                self.assertEqual(text, f"No multimedia sink '{spec}' in {socket.gethostname()}:{self.profiles}")
                self.assertEqual((number, sequence), (7, opened & 0xffff))
                self.assertEqual(count, (len(text) + PIECE - 1) // PIECE)
                # Only the last event says it is the last.
                flags = [e[1] for e in c.events if e[0] & 0x7f == c.event]
                self.assertEqual(flags, [0] * (count - 1) + [1])
                self.assertIsNotNone(c.reply(before))
                # A specification without its NUL.
                body = c.pack("BBH", 3, 0, WRITE) + b"abcd"
                c.events.clear()
                c.send(c.major, OPEN_STREAM, body)
                c.sync()
                self.assertEqual([t[:2] for t in c.error_texts()], [("Invalid name in FenvoxOpenStream", 3)])
                c.close()

    def test_open_flags_and_close_of_all(self):
        p = self.proxy()
        c = Client(p.number)
        # Selected only: the missing path is not opened.
        c.open_stream(1, READ, "gone")
        c.sync()
        self.assertEqual(c.error_texts(), [])
        # Opened, both sides.
        c.open_stream(2, READ | WRITE, "gone")
        c.open_stream(3, READ | WRITE, "both")
        c.sync()
        self.assertEqual([(t[1], t[0].split(":")[0]) for t in c.error_texts()],
                         [(2, f"Can't open '{self.missing}' for gone")])
        # Two clients, the same stream number: CloseStream 0 closes only the
        # caller's.
        d = Client(p.number)
        c.open_stream(5, WRITE, "fileA")
        d.open_stream(5, WRITE, "fileB")
        d.sync()
        c.close_stream(0)
        c.write_stream(5, b"late")  # no stream any more: dropped silently
        c.sync()
        d.write_stream(5, b"still open")
        d.close_stream(5)
        d.sync()
        self.assertEqual(self.read("a"), b"")
        self.assertEqual(self.read("b"), b"still open")
        d.close()
        c.close()
        # The proxy lives on and serves a new client.
        time.sleep(0.1)
        e = Client(p.number)
        e.sync()
        e.close()

    def test_a_stalled_sink_holds_its_writer_and_nobody_else(self):
        p = self.proxy()
        reader = os.open(self.fifo, os.O_RDONLY | os.O_NONBLOCK)
        try:
            c = Client(p.number)
            c.open_stream(1, WRITE, "pipe")
            c.sync()
            self.assertEqual(c.error_texts(), [])
            records = [bytes([i % 251]) * 60000 for i in range(400)]
            done = []

            def writer():
                for r in records:
                    c.write_stream(1, r)
                c.sync()
                done.append(True)

            t = threading.Thread(target=writer, daemon=True)
            t.start()
            # The writer is held once its sink is full; another client's
            # round trips stay quick meanwhile.
            probe = rawclient.Raw(p.number)
            time.sleep(1)
            self.assertEqual(done, [])
            worst = 0
            for _ in range(20):
                start = time.monotonic()
                probe.sync()
                worst = max(worst, time.monotonic() - start)
            self.assertLess(worst, 0.5)
            # Reading the pipe lets everything through, in order.
            got = bytearray()
            want = sum(len(r) for r in records)
            deadline = time.monotonic() + 60
            while len(got) < want and time.monotonic() < deadline:
                try:
                    chunk = os.read(reader, 1 << 20)
                except BlockingIOError:
                    time.sleep(0.005)
                    continue
                got += chunk
            t.join(30)
            self.assertEqual(done, [True])
            self.assertEqual(bytes(got), b"".join(records))
            self.assertEqual(c.error_texts(), [])
            c.close_stream(1)
            c.sync()
            probe.close()
            c.close()
        finally:
            os.close(reader)


if __name__ == "__main__":
    harness.main()
