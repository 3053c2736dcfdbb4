"""End-to-end harness: a private Xvfb with several screens as the real
server, the proxy in front of it through its wrapper, and clean-up of only
what the harness started. Run with Debian's /usr/bin/python3."""

import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

BUILD = os.environ.get("ZELVO_BUILD") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "build")
WRAPPER = os.path.join(BUILD, "zelvo")
PROGRAM = os.path.join(BUILD, "home", "bin", "zelvo")

_claimed = []


def _display_in_use(n):
    return os.path.exists(f"/tmp/.X{n}-lock") or os.path.exists(f"/tmp/.X11-unix/X{n}")


def claim_display(start=None):
    """A display number nobody uses, claimed against parallel tests."""
    n = start if start is not None else 40 + os.getpid() % 300
    for _ in range(2000):
        n = 40 + (n - 40) % 900
        if not _display_in_use(n):
            marker = f"/tmp/.zelvo-harness-{n}"
            try:
                fd = os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY)
                os.write(fd, str(os.getpid()).encode())
                os.close(fd)
                _claimed.append(marker)
                return n
            except FileExistsError:
                try:  # a marker left by a dead run is taken over
                    with open(marker) as f:
                        pid = int(f.read() or "0")
                    os.kill(pid, 0)
                except (ValueError, ProcessLookupError):
                    os.unlink(marker)
                    continue
                except PermissionError:
                    pass
        n += 1
    raise RuntimeError("no free display number")


def release_displays():
    while _claimed:
        try:
            os.unlink(_claimed.pop())
        except FileNotFoundError:
            pass


class Xvfb:
    """Xvfb on a display it chooses itself (-displayfd)."""

    def __init__(self, screens=2, size="1024x768x24", extra=(), resets=False):
        """With `resets`, the server resets whenever its last client leaves."""
        r, w = os.pipe()
        args = ["Xvfb", "-displayfd", str(w), *(() if resets else ("-noreset",)), "+iglx",
                "-nolisten", "tcp"]
        for i in range(screens):
            args += ["-screen", str(i), size if isinstance(size, str) else size[i]]
        args += list(extra)
        self.log = tempfile.TemporaryFile()
        self.process = subprocess.Popen(args, pass_fds=(w,), stdout=self.log,
                                        stderr=subprocess.STDOUT)
        os.close(w)
        data = b""
        deadline = time.time() + 20
        while not data.endswith(b"\n") and time.time() < deadline:
            chunk = os.read(r, 16)
            if not chunk:
                break
            data += chunk
        os.close(r)
        if not data.strip():
            self.stop()
            raise RuntimeError("Xvfb did not start")
        self.number = int(data)
        self.display = f":{self.number}"

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


SANITIZER_MARKS = ("AddressSanitizer", "LeakSanitizer", "runtime error:")


class Proxy:
    """The proxy started through its wrapper on a free display."""

    def __init__(self, args=(), display=None, ready_signal=True, env=None, wait=True,
                 log_target="stderr", logs_folder=True, prefix=()):
        """`prefix`: words run before the wrapper that exec it in the end
        (nsenter into a network namespace, for example)."""
        self.number = display if display is not None else claim_display()
        self.display = f":{self.number}"
        self.dir = tempfile.mkdtemp(prefix="zelvo-e2e-")
        self.etc = os.path.join(self.dir, "etc")
        self.var = os.path.join(self.dir, "var")
        os.makedirs(self.etc)
        os.makedirs(os.path.join(self.var, "logs") if logs_folder else self.var)
        self.log_path = os.path.join(self.dir, "stderr.log")
        environment = dict(os.environ, ZELVO_ETC=self.etc, ZELVO_VAR=self.var)
        environment.pop("ZELVO_HOME", None)
        if env:
            environment.update(env)
        self.ready = False
        self._got_ready = False
        signal.signal(signal.SIGUSR1, self._on_ready)

        def child_setup():
            # A parent that ignores SIGUSR1 for the proxy asks for the ready signal.
            signal.signal(signal.SIGUSR1, signal.SIG_IGN if ready_signal else signal.SIG_DFL)

        self.stdout_path = os.path.join(self.dir, "stdout.log")
        attempts = 5 if display is None and wait else 1
        for attempt in range(attempts):
            with open(self.log_path, "wb") as err, open(self.stdout_path, "wb") as out:
                self.process = subprocess.Popen(
                    [*prefix, WRAPPER, self.display,
                     *(("log", log_target) if log_target else ()),
                     *args], env=environment,
                    stdout=out, stderr=err, preexec_fn=child_setup)
            if not wait:
                return
            try:
                self.wait_ready(use_signal=ready_signal)
                return
            except RuntimeError:
                # An X server of another test (Xvfb chooses its own number)
                # took the claimed number before the proxy listened on it.
                if attempt + 1 == attempts or "Can't establish listening port" not in self.log():
                    raise
                self.number = claim_display()
                self.display = f":{self.number}"

    def _on_ready(self, signum, frame):
        self._got_ready = True

    def got_ready_signal(self):
        return self._got_ready

    def wait_ready(self, timeout=30, use_signal=True):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"proxy exited with {self.process.returncode}:\n{self.log()}")
            if use_signal and self._got_ready:
                self.ready = True
                return
            if not use_signal and self.accepts():
                self.ready = True
                return
            time.sleep(0.02)
        raise RuntimeError(f"proxy not ready after {timeout}s:\n{self.log()}\n{self.backtrace()}")

    def backtrace(self):
        """Where a proxy that does not answer is stuck, for the failure report."""
        if self.process.poll() is not None or not shutil.which("gdb"):
            return ""
        r = subprocess.run(["gdb", "-p", str(self.process.pid), "-batch", "-ex",
                            "thread apply all bt 30"], capture_output=True, text=True, timeout=60)
        return r.stdout[-6000:]

    def accepts(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(f"/tmp/.X11-unix/X{self.number}")
            return True
        except OSError:
            return False
        finally:
            s.close()

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return ""

    def wait_for_log(self, text, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text in self.log():
                return True
            time.sleep(0.02)
        return False

    def signal(self, signum):
        self.process.send_signal(signum)

    def cpu_ticks(self):
        # The wrapper execs the program, so the pid is the proxy's own.
        fields = open(f"/proc/{self.process.pid}/stat").read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])

    def stop(self, timeout=15):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode

    def cleanup(self, keep_log=False):
        self.stop()
        if keep_log:
            sys.stdout.write(f"--- proxy log ({self.log_path}) ---\n{self.log()}\n")
        else:
            shutil.rmtree(self.dir, ignore_errors=True)


class ProxyTestCase(unittest.TestCase):
    """A two-screen Xvfb for the whole class; proxies made by start_proxy are
    stopped after each test, and their logs shown when the test failed."""

    screens = 2
    xvfb_extra = ()  # further arguments of the heads' Xvfb

    @classmethod
    def setUpClass(cls):
        cls.xvfb = Xvfb(screens=cls.screens, extra=cls.xvfb_extra)

    @classmethod
    def tearDownClass(cls):
        cls.xvfb.stop()
        release_displays()

    def setUp(self):
        self.proxies = []

    def tearDown(self):
        failed = not getattr(self._outcome, "success", True)
        reports = []
        for p in self.proxies:
            p.stop()
            if any(mark in p.log() for mark in SANITIZER_MARKS):
                reports.append(p.log())
            p.cleanup(keep_log=failed or bool(reports))
        # The proxy runs under the sanitizers: a report is a failure of any test.
        self.assertEqual(reports, [])

    def head_args(self):
        return [w for i in range(self.screens) for w in ("screen", f"{self.xvfb.display}.{i}")]

    def start_proxy(self, args=(), **kw):
        p = Proxy([*self.head_args(), *args], **kw)
        self.proxies.append(p)
        return p

    def start_renderer_proxy(self, *args, **kw):
        """The proxy with every head rendering GL in the proxy (`vitrum on`)."""
        words = [w for i in range(self.screens)
                 for w in ("screen", f"{self.xvfb.display}.{i}", "vitrum", "on")]
        p = Proxy([*words, *args], **kw)
        self.proxies.append(p)
        return p


class WideProxyTestCase(ProxyTestCase):
    """Beside the two heads, one Xvfb screen as wide as both (self.wide), for
    the same client to run on directly and be compared against."""

    wide_size = "2048x768x24"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.wide = Xvfb(screens=1, size=cls.wide_size)

    @classmethod
    def tearDownClass(cls):
        cls.wide.stop()
        super().tearDownClass()


def wait_until(check, timeout=10, step=0.05):
    """The first true value of check(), or its last value once the time is up."""
    end = time.time() + timeout
    while True:
        value = check()
        if value or time.time() > end:
            return value
        time.sleep(step)


def xdotool(display, *args):
    """Runs xdotool on `display`; a failure fails the test."""
    subprocess.run(["xdotool", *map(str, args)], env={**os.environ, "DISPLAY": display},
                   check=True, timeout=20)


def push(display, screen, x, y):
    """Moves the pointer of an X server to (x, y) of one of its screens."""
    xdotool(display, "mousemove", "--screen", screen, x, y)


def real_location(display):
    """Where the pointer of an X server is: screen, x, y."""
    # xdotool also asks about the window under the pointer, and fails when
    # that window goes meanwhile (a proxy tearing down its head windows at a
    # reset): it is asked again.
    for attempt in range(3):
        run = subprocess.run(["xdotool", "getmouselocation", "--shell"], capture_output=True,
                             text=True, env={**os.environ, "DISPLAY": display}, timeout=20)
        if run.returncode == 0 or attempt == 2:
            break
        time.sleep(0.1)
    run.check_returncode()
    out = run.stdout
    v = dict(line.split("=", 1) for line in out.split())
    return int(v["SCREEN"]), int(v["X"]), int(v["Y"])


def xwd_dump(name, window=None):
    """`xwd` of a screen's root (or one window): its 25 header words, its
    colormap entries (pixel, red, green, blue of 16 bits) and its pixel data."""
    where = ["-id", str(window)] if window else ["-root"]
    data = subprocess.run(["xwd", *where, "-silent", "-display", name], check=True,
                          capture_output=True, timeout=30).stdout
    h = struct.unpack(">25I", data[:100])
    header, ncolors = h[0], h[19]
    colours = [struct.unpack(">IHHH", data[header + 12 * i:header + 12 * i + 10])
               for i in range(ncolors)]
    return h, colours, data[header + 12 * ncolors:]



def _channel(mask):
    """(shift, bits) of a colour mask."""
    shift = (mask & -mask).bit_length() - 1 if mask else 0
    return shift, bin(mask).count("1")


def xwd_pixel_rows(header, colours, pixels):
    """The pixels of an xwd dump as rows of 3 bytes a pixel (blue, green,
    red), read by the dump's own header: its bits per pixel, byte order,
    line length and colour masks, or its colormap for a visual without
    masks. `xwd -root` writes 32 bits a pixel, but 24 where a window of
    another visual shows."""
    width, height, order, bpp, bpl = header[4], header[5], header[7], header[11], header[12]
    masks = header[14:17]
    assert bpp in (8, 16, 24, 32), f"{bpp} bits per pixel"
    step = bpp // 8
    channels = [_channel(m) for m in (masks[2], masks[1], masks[0])]  # blue, green, red
    rows = [pixels[y * bpl:y * bpl + step * width] for y in range(height)]
    if all(m and bits == 8 and shift % 8 == 0 for m, (shift, bits) in zip(masks, channels[::-1])):
        # Whole bytes a channel: each is one byte of the pixel, taken by slices.
        at = [shift // 8 if order == 0 else step - 1 - shift // 8 for shift, _ in channels]
        if step == 3 and at == [0, 1, 2]:
            return rows
        out = []
        for row in rows:
            line = bytearray(3 * width)
            for k in range(3):
                line[k::3] = row[at[k]::step]
            out.append(bytes(line))
        return out
    # Any other layout, a pixel at a time.
    endian = "little" if order == 0 else "big"
    lookup = {c[0]: bytes((c[3] >> 8, c[2] >> 8, c[1] >> 8)) for c in colours}
    out = []
    for row in rows:
        line = bytearray()
        for x in range(width):
            value = int.from_bytes(row[step * x:step * (x + 1)], endian)
            if not any(masks):
                line += lookup.get(value, bytes(3))
                continue
            for shift, bits in channels:
                level = (value >> shift) & ((1 << bits) - 1)
                line.append(level * 255 // ((1 << bits) - 1) if bits else 0)
        out.append(bytes(line))
    return out


def xwd_rows(name, window=None):
    """(width, height, rows) of `xwd` of a screen's root (or one window),
    each row 3 bytes a pixel: blue, green, red."""
    header, colours, pixels = xwd_dump(name, window)
    return header[4], header[5], xwd_pixel_rows(header, colours, pixels)


def xwd_stitched(name, heads):
    """The rows of `xwd -root` of the screens `heads` of `name`, side by side."""
    shots = [xwd_rows(f"{name}.{h}")[2] for h in heads]
    return [b"".join(rows) for rows in zip(*shots)]

def sync(d):
    """A round trip of python3-xlib display `d` that the proxy serves:
    GetInputFocus, where the library's own sync asks for the pointer control."""
    d.get_input_focus()


def descriptors(pid):
    return sorted(os.listdir(f"/proc/{pid}/fd"))


def settled_descriptors(pid, timeout=5):
    """The descriptor list once it has stopped changing for 100 ms."""
    last = descriptors(pid)
    deadline = time.time() + timeout
    while time.time() < deadline:
        time.sleep(0.1)
        now = descriptors(pid)
        if now == last:
            return now
        last = now
    return last


def run_program(args, env=None, timeout=30):
    """Runs the program directly (not through the wrapper)."""
    return subprocess.run([PROGRAM, *args], env=env, capture_output=True, text=True,
                          timeout=timeout)


def recv_exactly(s, n, timeout=20):
    s.settimeout(timeout)
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise EOFError("connection closed")
        data += chunk
    return data


def raw_x11_connect(number, big_endian):
    """A set-up on the abstract local socket of display `number` in either
    byte order: the socket and the set-up reply's body."""
    order = ">" if big_endian else "<"
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(f"\0/tmp/.X11-unix/X{number}")
    s.sendall((b"B" if big_endian else b"l") + b"\0" + struct.pack(order + "HHHH", 11, 0, 0, 0) +
              b"\0\0")
    head = recv_exactly(s, 8)
    assert head[0] == 1, "set-up refused"
    return s, recv_exactly(s, 4 * struct.unpack(order + "H", head[6:8])[0])


def wait_for_named_window(name, title, timeout=30):
    """The id of a viewable window whose WM_NAME is `title` on display
    `name`, searched with QueryTree and GetProperty (requests the proxy
    serves), once it appears; None when none does in time."""
    from Xlib import X, display, error
    d = display.Display(name)
    try:
        deadline = time.time() + timeout
        while time.time() < deadline:
            pending = [d.screen().root]
            while pending:
                w = pending.pop()
                try:
                    if (w.get_wm_name() == title and
                            w.get_attributes().map_state == X.IsViewable):
                        return w.id
                    pending.extend(w.query_tree().children)
                except error.BadWindow:  # gone while we looked
                    pass
            time.sleep(0.1)
        return None
    finally:
        d.close()


def main():
    unittest.main(verbosity=2)
