"""The proxy as the display of a display manager over XDMCP on loopback: a
small manager of the test's own on a port of its own, and a real xdm."""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

QUERY, WILLING, UNWILLING, REQUEST, ACCEPT, MANAGE, KEEPALIVE, ALIVE = 2, 5, 6, 7, 8, 10, 13, 14


def des(name, data, key):
    """libXdmcp's DES in the XDMCP block chaining: XdmcpWrap or XdmcpUnwrap."""
    import ctypes
    lib = ctypes.CDLL("libXdmcp.so.6")
    out = ctypes.create_string_buffer(len(data))
    getattr(lib, name)(ctypes.c_char_p(bytes(data)), ctypes.c_char_p(bytes(key)), out,
                       len(data))
    return out.raw


def plus_one(block):
    return ((int.from_bytes(block, "big") + 1) % (1 << 64)).to_bytes(8, "big")


def read_array8(data, at):
    n = struct.unpack(">H", data[at:at + 2])[0]
    return data[at + 2:at + 2 + n], at + 2 + n


def request_authentication(body):
    """The authentication name and data of a Request's body."""
    at = 2
    n = body[at]
    at += 1 + 2 * n
    m = body[at]
    at += 1
    for _ in range(m):
        _, at = read_array8(body, at)
    name, at = read_array8(body, at)
    data, at = read_array8(body, at)
    return name, data


def array8(b):
    return struct.pack(">H", len(b)) + b


def packet(opcode, body):
    return struct.pack(">HHH", 1, opcode, len(body)) + body


class FakeManager:
    """Answers Query with Willing, Request with Accept (handing over an
    MIT-MAGIC-COOKIE-1) and KeepAlive with Alive, on 127.0.0.1 at a port
    the system picks. Before its first Willing, a stranger's socket sends
    the display an Unwilling, which the display must not believe."""

    SESSION = 0x5e551011

    def __init__(self, key=None, unwilling=False):
        """With `key` (8 bytes) the manager authenticates itself with
        XDM-AUTHENTICATION-1 and hands over an XDM-AUTHORIZATION-1 key."""
        self.key = key
        self.unwilling = unwilling
        self.rho = None
        self.session_key = b"\0" + os.urandom(7)
        self.cookie = os.urandom(16)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.stranger.bind(("127.0.0.1", 0))
        self.received = []  # opcodes, in order
        self.stopping = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        deadline = time.time() + 120
        while not self.stopping and time.time() < deadline:
            try:
                data, peer = self.sock.recvfrom(8192)
            except socket.timeout:
                continue
            version, opcode, length = struct.unpack(">HHH", data[:6])
            self.received.append(opcode)
            authentication = b"XDM-AUTHENTICATION-1" if self.key else b""
            if opcode == QUERY and self.unwilling:
                self.sock.sendto(packet(UNWILLING, array8(b"fakedm") +
                                        array8(b"Not today")), peer)
            elif opcode == QUERY:
                self.stranger.sendto(packet(UNWILLING, array8(b"spoofer") +
                                            array8(b"Host unwilling")), peer)
                self.sock.sendto(packet(WILLING, array8(authentication) + array8(b"fakedm") +
                                        array8(b"Willing")), peer)
            elif opcode == REQUEST and self.key:
                name, data = request_authentication(data[6:])
                if name != authentication or len(data) != 8:
                    continue
                self.rho = des("XdmcpUnwrap", data, self.key)
                proof = des("XdmcpWrap", plus_one(self.rho), self.key)
                handed = des("XdmcpWrap", self.session_key + b"\0" * 8, self.key)
                body = (struct.pack(">I", self.SESSION) + array8(authentication) +
                        array8(proof) + array8(b"XDM-AUTHORIZATION-1") + array8(handed))
                self.sock.sendto(packet(ACCEPT, body), peer)
            elif opcode == REQUEST:
                body = (struct.pack(">I", self.SESSION) + array8(b"") + array8(b"") +
                        array8(b"MIT-MAGIC-COOKIE-1") + array8(self.cookie))
                self.sock.sendto(packet(ACCEPT, body), peer)
            elif opcode == KEEPALIVE:
                self.sock.sendto(packet(ALIVE, struct.pack(">BI", 1, self.SESSION)), peer)

    def wait_for(self, opcode, count=1, timeout=20):
        return harness.wait_until(lambda: self.received.count(opcode) >= count, timeout)

    def stop(self):
        self.stopping = True
        self.thread.join(5)
        self.sock.close()
        self.stranger.close()


def x_setup(number, name=b"", data=b""):
    """A connection set-up on the proxy's local socket with the credentials
    given: the socket and whether the proxy accepted it."""
    pad = lambda b: b + b"\0" * (-len(b) % 4)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(f"\0/tmp/.X11-unix/X{number}")
    s.sendall(b"l\0" + struct.pack("<HHHH", 11, 0, len(name), len(data)) + b"\0\0" +
              pad(name) + pad(data))
    head = harness.recv_exactly(s, 8)
    return s, head[0] == 1


class FakeManagerSession(harness.ProxyTestCase):

    def start_display(self, manager, *extra):
        return self.start_proxy(["xdmcpMode", "query", *extra, "xdmcpHost", "127.0.0.1",
                                 "xdmcpPort", str(manager.port)])

    def test_session_client_leaving_ends_the_proxy_under_once(self):
        manager = FakeManager()
        try:
            p = self.start_display(manager, "once")
            self.assertTrue(manager.wait_for(MANAGE), (manager.received, p.log()))
            self.assertEqual(manager.received[:3], [QUERY, REQUEST, MANAGE])
            self.assertIsNone(p.process.poll(), "a stranger's Unwilling ended the proxy")
            # The manager's cookie admits its client; nobody else gets in.
            stranger, admitted = x_setup(p.number)
            stranger.close()
            self.assertFalse(admitted)
            session, admitted = x_setup(p.number, b"MIT-MAGIC-COOKIE-1", manager.cookie)
            self.assertTrue(admitted)
            other, admitted = x_setup(p.number, b"MIT-MAGIC-COOKIE-1", manager.cookie)
            self.assertTrue(admitted)
            # The second client's leaving ends nothing; the session's ends the proxy.
            other.close()
            time.sleep(0.3)
            self.assertIsNone(p.process.poll())
            session.close()
            self.assertEqual(p.process.wait(15), 0, p.log())
            self.assertIn("XDMCP close display", p.log())
        finally:
            manager.stop()

    def test_session_client_leaving_resets_and_asks_again(self):
        manager = FakeManager()
        try:
            p = self.start_display(manager)
            self.assertTrue(manager.wait_for(MANAGE), (manager.received, p.log()))
            session, admitted = x_setup(p.number, b"MIT-MAGIC-COOKIE-1", manager.cookie)
            self.assertTrue(admitted)
            session.close()
            # After the reset the protocol starts again from its Query.
            self.assertTrue(manager.wait_for(MANAGE, 2), (manager.received, p.log()))
            self.assertEqual(manager.received[3:6], [QUERY, REQUEST, MANAGE])
            self.assertIsNone(p.process.poll())
            session, admitted = x_setup(p.number, b"MIT-MAGIC-COOKIE-1", manager.cookie)
            self.assertTrue(admitted)
            session.close()
        finally:
            manager.stop()

    def test_unwilling_manager_ends_the_proxy(self):
        manager = FakeManager(unwilling=True)
        try:
            p = self.start_proxy(["xdmcpMode", "query", "xdmcpHost", "127.0.0.1",
                                  "xdmcpPort", str(manager.port)], wait=False)
            self.assertEqual(p.process.wait(15), 1, p.log())
            self.assertIn("XDMCP: Manager unwilling Not today", p.log())
        finally:
            manager.stop()

    def test_without_resets_an_ended_session_is_asked_for_again(self):
        manager = FakeManager()
        try:
            p = self.start_display(manager, "noReset", "on")
            self.assertTrue(manager.wait_for(MANAGE), (manager.received, p.log()))
            session, admitted = x_setup(p.number, b"MIT-MAGIC-COOKIE-1", manager.cookie)
            self.assertTrue(admitted)
            session.close()
            self.assertTrue(manager.wait_for(MANAGE, 2), (manager.received, p.log()))
            self.assertIsNone(p.process.poll())
        finally:
            manager.stop()

    def test_session_authenticated_with_the_key(self):
        key = bytes.fromhex("00a1b2c3d4e5f607")
        manager = FakeManager(key)
        # The key in a configuration file: not seen in the process list.
        path = os.path.join(tempfile.mkdtemp(prefix="zelvo-xdmcp-"), "key.conf")
        with open(path, "w") as f:
            f.write("xdmcpAuthorizationCookie 0x00a1b2c3d4e5f607\n")
        os.chmod(path, 0o600)
        try:
            p = self.start_display(manager, path)
            self.assertTrue(manager.wait_for(MANAGE), (manager.received, p.log()))
            self.assertIsNone(p.process.poll(), p.log())

            def block(session_key, when):
                # rho, no Internet address (a local client), the time, zeros.
                plain = manager.rho + b"\0" * 6 + struct.pack(">I", when) + b"\0" * 6
                return des("XdmcpWrap", plain, session_key)
            now = int(time.time())
            stranger, admitted = x_setup(p.number, b"XDM-AUTHORIZATION-1",
                                         block(b"\0" + os.urandom(7), now))
            stranger.close()
            self.assertFalse(admitted)
            session, admitted = x_setup(p.number, b"XDM-AUTHORIZATION-1",
                                        block(manager.session_key, now))
            self.assertTrue(admitted, p.log())
            # The same block again is a replay.
            again, admitted = x_setup(p.number, b"XDM-AUTHORIZATION-1",
                                      block(manager.session_key, now))
            again.close()
            self.assertFalse(admitted)
            session.close()
            self.assertNotIn("The XDMCP key was given on the command line", p.log())
            self.assertNotIn("a1b2c3d4e5f607", p.log())
        finally:
            manager.stop()
            shutil.rmtree(os.path.dirname(path), ignore_errors=True)

    def test_key_on_the_command_line_is_warned_about_and_never_logged(self):
        manager = FakeManager()
        try:
            # The manager does not authenticate: with a key, it is refused.
            p = self.start_display(manager, "xdmcpAuthorizationCookie", "0x00a1b2c3d4e5f607")
            self.assertTrue(p.wait_for_log("does not authenticate itself"), p.log())
            self.assertIn("The XDMCP key was given on the command line", p.log())
            self.assertNotIn("a1b2c3d4e5f607", p.log())
            time.sleep(0.5)
            self.assertNotIn(REQUEST, manager.received)
            self.assertIsNone(p.process.poll())
        finally:
            manager.stop()


XDM_PORT = 7177
DISPLAY_ADDRESS = "127.0.0.5"


def namespaces_work():
    try:
        return subprocess.run(["unshare", "-n", "sh", "-c", "ip link set lo up"],
                              capture_output=True, timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


class RealXdm(harness.ProxyTestCase):
    """xdm, configured in a folder of the test's own for port 7177 with an
    Xaccess of `*`, in a network namespace of the test's own (xdm listens on
    every address, and a display it manages must have an address that is not
    the loopback one). Its greeter through the proxy on two 1024x768 heads
    must look as on one 2048x768 Xvfb it manages directly."""

    def setUp(self):
        super().setUp()
        if not shutil.which("xdm"):
            self.skipTest("xdm is not installed")
        if not namespaces_work():
            self.skipTest("no network namespaces here")
        self.dir = tempfile.mkdtemp(prefix="zelvo-xdm-")
        os.makedirs(os.path.join(self.dir, "auth"))
        self.children = []
        self.write_config()
        # A namespace held by a sleeping process; the others enter it.
        script = ("ip link set lo up && ip link add xd0 type bridge && ip link set xd0 up && "
                  f"ip addr add {DISPLAY_ADDRESS}/32 dev xd0 && exec sleep 600")
        self.holder = subprocess.Popen(["unshare", "-n", "sh", "-c", script])
        self.children.append(self.holder)
        self.enter = ["nsenter", "-t", str(self.holder.pid), "-n"]
        harness.wait_until(lambda: self.in_namespace(["ip", "addr", "show", "xd0"]).stdout.find(
            DISPLAY_ADDRESS) >= 0, 10)
        self.xdm_log = open(os.path.join(self.dir, "xdm.stderr"), "wb")
        self.xdm = subprocess.Popen([*self.enter, "xdm", "-config",
                                     os.path.join(self.dir, "xdm-config"), "-nodaemon"],
                                    stdout=self.xdm_log, stderr=subprocess.STDOUT)
        self.children.append(self.xdm)
        self.assertTrue(harness.wait_until(lambda: f":{XDM_PORT}" in self.in_namespace(
            ["ss", "-uln"]).stdout, 10), "xdm does not listen")

    def tearDown(self):
        for c in reversed(self.children):
            if c.poll() is None:
                c.terminate()
                try:
                    c.wait(10)
                except subprocess.TimeoutExpired:
                    c.kill()
                    c.wait()
        self.xdm_log.close()
        super().tearDown()
        shutil.rmtree(self.dir, ignore_errors=True)

    def write_config(self):
        d = self.dir
        files = {
            "xdm-config": "\n".join([
                f"DisplayManager.servers: {d}/Xservers",
                f"DisplayManager.accessFile: {d}/Xaccess",
                f"DisplayManager.errorLogFile: {d}/xdm.log",
                f"DisplayManager.pidFile: {d}/xdm.pid",
                f"DisplayManager.authDir: {d}/auth",
                f"DisplayManager.keyFile: {d}/xdm-keys",
                f"DisplayManager.requestPort: {XDM_PORT}",
                "DisplayManager.daemonMode: false",
                f"DisplayManager*resources: {d}/Xresources",
                f"DisplayManager*setup: {d}/Xsetup",
                f"DisplayManager*startup: {d}/Xstartup",
                f"DisplayManager*session: {d}/Xsession",
                f"DisplayManager*reset: {d}/Xreset",
                "DisplayManager*authorize: true",
                "DisplayManager*authComplain: true", ""]),
            "Xservers": "",
            "Xaccess": "*\n",
            "xdm-keys": "",
            "Xresources": "xlogin*greeting: Welcome to the test\nxlogin*login.translations: #override\n",
            "Xsetup": "#!/bin/sh\nxsetroot -solid '#305070'\nexit 0\n",
            "Xstartup": "#!/bin/sh\nexit 0\n",
            "Xreset": "#!/bin/sh\nexit 0\n",
            "Xsession": "#!/bin/sh\nexec xterm -geometry 80x24+0+0\n",
        }
        for name, text in files.items():
            path = os.path.join(d, name)
            with open(path, "w") as f:
                f.write(text)
            if text.startswith("#!"):
                os.chmod(path, 0o755)

    def xdm_text(self):
        text = ""
        for name in ("xdm.log", "xdm.stderr"):
            try:
                with open(os.path.join(self.dir, name), errors="replace") as f:
                    text += f.read()
            except FileNotFoundError:
                pass
        return text

    def in_namespace(self, args, env=None):
        return subprocess.run([*self.enter, *args], capture_output=True, text=True, timeout=30,
                              env=env)

    def authority(self, number):
        folder = os.path.join(self.dir, "auth", "authdir", "authfiles")
        if not os.path.isdir(folder):
            return None
        found = [f for f in os.listdir(folder) if f.startswith(f"A{DISPLAY_ADDRESS}:{number}-")]
        return os.path.join(folder, found[0]) if found else None

    def greeter_geometry(self, number):
        """The geometry xwininfo gives xlogin's window on the display xdm
        manages (asked with xdm's own authorization for it), or None."""
        auth = self.authority(number)
        if not auth:
            return None
        r = self.in_namespace(["xwininfo", "-root", "-tree", "-display",
                               f"{DISPLAY_ADDRESS}:{number}"], env=dict(os.environ,
                                                                       XAUTHORITY=auth))
        for line in r.stdout.splitlines():
            if '"xlogin"' in line:
                return line.split(")", 1)[1].split()[0]
        return None

    def greeter_shown(self, number):
        return self.greeter_geometry(number) is not None

    @staticmethod
    def rows(name):
        return harness.xwd_rows(name)[2]

    def compare_greeter(self, proxy_words, reference_screens):
        """xdm's greeter through the proxy (both heads side by side) and on
        an Xvfb of `reference_screens` that xdm manages directly: the same
        geometry, and with one reference screen the same pixels; the
        greeter's columns in the middle of its box through the proxy."""
        p = self.start_proxy(["xdmcpMode", "query", "xdmcpHost", "127.0.0.1",
                              "xdmcpPort", str(XDM_PORT), *proxy_words], prefix=self.enter)
        self.assertTrue(harness.wait_until(lambda: self.greeter_shown(p.number), 40),
                        p.log() + self.xdm_text())
        time.sleep(1.5)  # the greeter draws after it maps
        geometry = self.greeter_geometry(p.number)
        heads = [self.rows(f"{self.xvfb.display}.{i}") for i in range(2)]
        through = [a + b for a, b in zip(*heads)]
        # Leaving the greeter alone, the proxy is stopped; xdm is then given
        # an Xvfb of its own.
        p.stop()
        number = harness.claim_display()
        # Xvfb takes the port for the addresses named after it.
        reference = subprocess.Popen([*self.enter, "Xvfb", f":{number}", *reference_screens,
                                      "-port", str(XDM_PORT), "-query", "127.0.0.1", "-once"],
                                     stdout=self.xdm_log, stderr=subprocess.STDOUT)
        self.children.append(reference)
        self.assertTrue(harness.wait_until(lambda: self.greeter_shown(number), 40),
                        self.xdm_text())
        time.sleep(1.5)
        self.assertEqual(geometry, self.greeter_geometry(number))
        background = through[0][:3]
        box = [y for y, row in enumerate(through) if row != background * 2048]
        self.assertTrue(box, "no greeter")
        middle = box[len(box) // 2]
        columns = [x for x in range(2048) if through[middle][3 * x:3 * x + 3] != background]
        if reference_screens.count("-screen") > 1:
            return columns
        old = os.environ.get("XAUTHORITY")
        os.environ["XAUTHORITY"] = self.authority(number)
        try:
            direct = self.rows(f":{number}")
        finally:
            if old is None:
                del os.environ["XAUTHORITY"]
            else:
                os.environ["XAUTHORITY"] = old
        if os.environ.get("ZELVO_KEEP_IMAGES"):
            for name, image in (("direct", direct), ("through", through)):
                with open(os.path.join(os.environ["ZELVO_KEEP_IMAGES"], name + ".ppm"), "wb") as f:
                    f.write(b"P6 2048 768 255\n")
                    for row in image:
                        f.write(b"".join(row[i + 2:i - 1 if i else None:-1]
                                         for i in range(0, len(row), 3)))
        self.assertEqual((len(direct[0]) // 3, len(direct)), (2048, 768))
        differing = [y for y in range(768) if direct[y] != through[y]]
        self.assertEqual(differing, [], f"{len(differing)} rows differ, first {differing[:5]}")
        return columns

    def test_greeter_through_the_proxy_looks_as_on_one_wide_screen(self):
        # Without XINERAMA the greeter centres itself on the whole meta
        # screen: the login box crosses from one head onto the other.
        columns = self.compare_greeter(["extensions", "-XINERAMA"],
                                       ["-screen", "0", "2048x768x24"])
        self.assertLess(columns[0], 1024)
        self.assertGreater(columns[-1], 1024)

    def test_greeter_through_the_proxy_with_xinerama_is_on_the_first_head(self):
        # As on a server of two Xinerama screens: centred on the first.
        columns = self.compare_greeter([], ["+xinerama", "-screen", "0", "1024x768x24",
                                            "-screen", "1", "1024x768x24"])
        self.assertLess(columns[-1], 1024)


BROADCAST_MANAGER = r"""
import socket, struct, sys
def array8(b):
    return struct.pack(">H", len(b)) + b
heard = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
heard.bind(("10.77.0.255", %d))
reply = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
reply.bind(("10.77.0.1", %d))
heard.settimeout(20)
reply.settimeout(20)
data, peer = heard.recvfrom(8192)
print("heard", struct.unpack(">HHH", data[:6])[1], flush=True)
body = array8(b"") + array8(b"bdm") + array8(b"Willing")
reply.sendto(struct.pack(">HHH", 1, 5, len(body)) + body, peer)
data, peer = reply.recvfrom(8192)
print("then", struct.unpack(">HHH", data[:6])[1], flush=True)
"""


class BroadcastQuery(harness.ProxyTestCase):
    """A broadcast on an interface of a network namespace of the test's own:
    the BroadcastQuery reaches the interface's broadcast address at the
    configured port, and the Request goes to the manager that answered."""

    def test_broadcast_reaches_the_interface_and_the_answerer_gets_the_request(self):
        if not namespaces_work():
            self.skipTest("no network namespaces here")
        script = ("ip link set lo up && ip link add xb0 type bridge && ip link set xb0 up && "
                  "ip addr add 10.77.0.1/24 brd 10.77.0.255 dev xb0 && exec sleep 120")
        holder = subprocess.Popen(["unshare", "-n", "sh", "-c", script])
        enter = ["nsenter", "-t", str(holder.pid), "-n"]
        try:
            harness.wait_until(lambda: "10.77.0.1" in subprocess.run(
                [*enter, "ip", "addr", "show", "xb0"], capture_output=True,
                text=True).stdout, 10)
            manager = subprocess.Popen(
                [*enter, "/usr/bin/python3", "-c", BROADCAST_MANAGER % (XDM_PORT, XDM_PORT)],
                stdout=subprocess.PIPE, text=True)
            time.sleep(0.3)
            p = self.start_proxy(["xdmcpMode", "broadcast", "xdmcpPort", str(XDM_PORT)],
                                 prefix=enter)
            out, _ = manager.communicate(timeout=30)
            self.assertEqual(out.split("\n")[:2], ["heard 1", f"then {REQUEST}"], p.log())
        finally:
            holder.terminate()
            holder.wait(10)


if __name__ == "__main__":
    harness.main()
