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
        recorder = self.script("recorder", 'cat > "$1"; env > "$1.env"')
        stubborn = self.script("stubborn", 'trap "" TERM; echo $$ > "$1"; cat > /dev/null; '
                                           'while :; do sleep 0.05; done')
        with open(self.profiles, "w") as f:
            f.write(f"Name=fileA VLNwritePath={self.files['a']}\n"
                    f"Name=fileB VLNwritePath={self.files['b']}\n"
                    f"Name=both VLNpath={self.files['both']}\n"
                    f"Name=gone VLNpath={self.missing}\n"
                    f"Name=pipe VLNwritePath={self.fifo}\n"
                    f"Name=recorder VLNwriteCmd={recorder}"
                    f" VLNencoder=plain\n"
                    f"Name=missing VLNwriteCmd=no_such_program_zz\n"
                    f"Name=never VLNwriteCmd=\"sleep 60\" VLNwritePipes=2\n"
                    f"Name=stubborn VLNwriteCmd={stubborn}\n")

    def script(self, name, body):
        """An executable script that gets a file of the test directory named
        after it as its argument; the profile's command."""
        path = os.path.join(self.dir, name + ".sh")
        with open(path, "w") as f:
            f.write(f"#!/bin/sh\n{body}\n")
        os.chmod(path, 0o700)
        return f"\"{path} {os.path.join(self.dir, name + '.out')}\""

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

    def leftovers(self, p):
        return sorted(n for n in os.listdir(p.var) if n.startswith("mm"))

    def wait_for(self, condition, seconds=10):
        deadline = time.monotonic() + seconds
        while not condition() and time.monotonic() < deadline:
            time.sleep(0.02)
        return condition()

    def test_a_command_gets_the_data_and_leaves_nothing_behind(self):
        p = self.proxy()
        out = os.path.join(self.dir, "recorder.out")
        for leave in ("close", "disconnect"):
            with self.subTest(leave=leave):
                for name in (out, out + ".env"):
                    if os.path.exists(name):
                        os.unlink(name)
                c = Client(p.number)
                c.open_stream(4, WRITE, "recorder")
                c.write_stream(4, b"hello ")
                c.write_stream(4, b"world")
                if leave == "close":
                    c.close_stream(4)
                    c.sync()
                    self.assertEqual(c.error_texts(), [])
                    self.assertEqual(self.leftovers(p), [])
                else:
                    c.sync()
                    c.close()
                # By the answer after CloseStream the child has ended; after a
                # disconnect it ends soon after.
                self.assertTrue(self.wait_for(lambda: os.path.exists(out + ".env")))
                self.assertTrue(self.wait_for(lambda: self.leftovers(p) == []), self.leftovers(p))
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), b"hello world")
                with open(out + ".env") as f:
                    env = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
                pid = int(env["VLNwritePid"])
                self.assertTrue(self.wait_for(lambda: not os.path.exists(f"/proc/{pid}")))
                self.assertTrue(env["VLNwritePipe"].startswith(os.path.join(p.var, "mmW1")))
                self.assertEqual(env["VLNencoder"], "plain")
                self.assertIn("VLNlogTarget", env)
                # The display of a head on the real server, not the proxy's.
                xvfb = self.xvfb.display.split(":")[1]
                self.assertRegex(env["DISPLAY"], rf":{xvfb}\.[01]$")
                if leave == "close":
                    c.close()

    def probe_while(self, p, busy):
        """The worst round trip of another client while busy() holds."""
        probe = rawclient.Raw(p.number)
        worst, rounds = 0, 0
        while busy():
            start = time.monotonic()
            probe.sync()
            worst = max(worst, time.monotonic() - start)
            rounds += 1
            time.sleep(0.01)
        probe.close()
        return worst, rounds

    def test_failing_commands_are_told_and_freeze_nobody(self):
        p = self.proxy()
        for name, want, least in (
                ("missing", "missing exited with code 127: ", 0),
                ("never", "Timeout reached when executing: sleep 60 (", 12)):
            with self.subTest(profile=name):
                c = Client(p.number)
                done = []

                def client():
                    c.open_stream(2, WRITE, name)
                    c.write_stream(2, b"data")
                    c.close_stream(2)
                    c.sync()
                    done.append(time.monotonic())

                start = time.monotonic()
                t = threading.Thread(target=client, daemon=True)
                t.start()
                worst, rounds = self.probe_while(p, lambda: not done and time.monotonic() - start < 30)
                t.join(5)
                self.assertTrue(done)
                self.assertGreaterEqual(done[0] - start, least)
                self.assertLess(worst, 0.5)
                self.assertGreater(rounds, 0)
                texts = c.error_texts()
                self.assertEqual(len(texts), 1, texts)
                self.assertTrue(texts[0][0].startswith(want), texts[0][0])
                if name == "missing":
                    # The command's own output (the shell says it) and the hint.
                    self.assertIn("not found", texts[0][0])
                    self.assertTrue(texts[0][0].endswith(" - make sure the external program is installed"))
                self.assertEqual(self.leftovers(p), [])
                c.close()

    def test_a_command_ignoring_sigterm_is_killed(self):
        p = self.proxy()
        out = os.path.join(self.dir, "stubborn.out")
        c = Client(p.number)
        c.open_stream(1, WRITE, "stubborn")
        c.write_stream(1, b"x")
        c.sync()
        self.assertTrue(self.wait_for(lambda: os.path.exists(out) and os.path.getsize(out) > 0))
        with open(out) as f:
            pid = int(f.read())
        done = []

        def close():
            c.close_stream(1)
            c.sync()
            done.append(True)

        start = time.monotonic()
        t = threading.Thread(target=close, daemon=True)
        t.start()
        worst, _ = self.probe_while(p, lambda: not done and time.monotonic() - start < 30)
        t.join(5)
        self.assertTrue(done)
        self.assertLess(worst, 0.5)
        self.assertFalse(os.path.exists(f"/proc/{pid}"))
        self.assertEqual(c.error_texts(), [])
        self.assertEqual(self.leftovers(p), [])
        c.close()


if __name__ == "__main__":
    harness.main()
