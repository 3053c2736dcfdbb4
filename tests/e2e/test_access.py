"""Who gets in: cookies from the client authority file, host access from
the proxy's own host list, and the proxy's own credentials towards a real
server started with -auth."""

import glob
import grp
import os
import pwd
import signal
import socket
import stat
import struct
import subprocess
import tempfile
import time

import harness

COOKIE = "0123456789abcdef0123456789abcdef"
OTHER = "fedcba9876543210fedcba9876543210"
MIT = b"MIT-MAGIC-COOKIE-1"


def xauth(path, *args):
    return subprocess.run(["xauth", "-f", path, *args], capture_output=True, text=True,
                          check=True)


def xdpyinfo(display, authority):
    env = dict(os.environ, XAUTHORITY=authority)
    return subprocess.run(["xdpyinfo", "-display", display], env=env, capture_output=True,
                          text=True, timeout=30)


def pad(n):
    return (n + 3) & ~3


def setup_message(name=b"", data=b""):
    return (b"l\0" + struct.pack("<HHHH", 11, 0, len(name), len(data)) + b"\0\0" +
            name + b"\0" * (pad(len(name)) - len(name)) + data + b"\0" * (pad(len(data)) - len(data)))


def read_setup_answer(s):
    data = b""
    while len(data) < 8 or len(data) < 8 + 4 * struct.unpack("<H", data[6:8])[0]:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def unix_setup(number, name=b"", data=b""):
    """A set-up on the path socket; the socket and the answer."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(15)
    s.connect(f"/tmp/.X11-unix/X{number}")
    s.sendall(setup_message(name, data))
    return s, read_setup_answer(s)


def tcp_setup(number, source="127.0.0.2"):
    """A set-up without credentials over TCP from the given local address."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(15)
    s.bind((source, 0))
    s.connect(("127.0.0.1", 6000 + number))
    s.sendall(setup_message())
    return s, read_setup_answer(s)


def list_hosts(number, order):
    """ListHosts on a new connection of either byte order: the mode and the
    (family, address) entries as the reply gives them."""
    fmt = "<" if order == b"l" else ">"
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(15)
    s.connect(f"/tmp/.X11-unix/X{number}")
    s.sendall(order + b"\0" + struct.pack(fmt + "HHHH", 11, 0, 0, 0) + b"\0\0")
    data = b""
    while len(data) < 8 or len(data) < 8 + 4 * struct.unpack(fmt + "H", data[6:8])[0]:
        data += s.recv(65536)
    s.sendall(struct.pack(fmt + "BBH", 110, 0, 1))
    reply = b""
    while len(reply) < 32 or len(reply) < 32 + 4 * struct.unpack(fmt + "I", reply[4:8])[0]:
        reply += s.recv(65536)
    s.close()
    entries, at = [], 32
    for _ in range(struct.unpack(fmt + "H", reply[8:10])[0]):
        n = struct.unpack(fmt + "H", reply[at + 2:at + 4])[0]
        entries.append((reply[at], reply[at + 4:at + 4 + n]))
        at += 4 + pad(n)
    return reply[1], entries


def reason_of(answer):
    return answer[8:8 + answer[1]].decode(errors="replace") if answer and answer[0] == 0 else ""


def request_error(s, request):
    """Sends one request on an established raw connection; the error code
    that answers it, or None when nothing comes (the request was taken)."""
    s.sendall(request)
    # A GetInputFocus behind it shows that everything before was handled.
    s.sendall(struct.pack("<BBH", 43, 0, 1))
    data = b""
    while len(data) < 32:
        chunk = s.recv(32 - len(data))
        if not chunk:
            return "closed"
        data += chunk
    if data[0] == 0:
        rest = s.recv(32)  # the GetInputFocus reply
        del rest
        return data[1]
    return None


def change_hosts(mode, family, address):
    body = address + b"\0" * (pad(len(address)) - len(address))
    return struct.pack("<BBHBBH", 109, mode, 2 + len(body) // 4, family, 0, len(address)) + body


class Cookies(harness.ProxyTestCase):
    """`authorization FILE` made with xauth for the proxy's display."""

    def start_with_cookie(self, *extra):
        number = harness.claim_display()
        self.authority = os.path.join(tempfile.mkdtemp(prefix="zelvo-auth-"), "clients")
        xauth(self.authority, "add", f":{number}", ".", COOKIE)
        self.wrong = self.authority + ".wrong"
        xauth(self.wrong, "add", f":{number}", ".", OTHER)
        return self.start_proxy(["authorization", self.authority, *extra], display=number)

    def test_the_cookie_admits_and_others_are_refused_with_their_reason(self):
        p = self.start_with_cookie()
        ok = xdpyinfo(p.display, self.authority)
        self.assertEqual(ok.returncode, 0, ok.stderr)
        self.assertIn(f"name of display:    {p.display}", ok.stdout)
        wrong = xdpyinfo(p.display, self.wrong)
        self.assertNotEqual(wrong.returncode, 0)
        self.assertIn("Invalid MIT-MAGIC-COOKIE-1 key", wrong.stderr)
        none = xdpyinfo(p.display, "/dev/null")
        self.assertNotEqual(none.returncode, 0)
        self.assertIn("No protocol specified", none.stderr)
        # An unknown protocol is named as such.
        s, answer = unix_setup(p.number, b"NO-SUCH-PROTOCOL", b"x" * 8)
        s.close()
        self.assertEqual(reason_of(answer), "Protocol not supported by server\n")
        self.assertTrue(p.wait_for_log("Access denied from"), p.log())
        log = p.log()
        self.assertIn("auth 'MIT-MAGIC-COOKIE-1': Invalid MIT-MAGIC-COOKIE-1 key", log)
        for secret in (COOKIE, OTHER):
            self.assertNotIn(secret, log.lower())
            with open(p.stdout_path) as out:
                self.assertNotIn(secret, out.read().lower())
        # Refusals end no session: the proxy neither resets nor exits.
        self.assertNotIn("End of last", log)
        self.assertIsNone(p.process.poll())

    def test_a_hundred_refusals_leave_no_descriptor_behind(self):
        p = self.start_with_cookie()
        before = harness.settled_descriptors(p.process.pid)
        for i in range(100):
            s, answer = unix_setup(p.number, MIT, bytes.fromhex(OTHER))
            s.close()
            self.assertEqual(reason_of(answer), "Invalid MIT-MAGIC-COOKIE-1 key", i)
        self.assertEqual(harness.settled_descriptors(p.process.pid), before)
        self.assertIsNone(p.process.poll())
        self.assertNotIn("End of last", p.log())

    def test_a_reload_replaces_the_cookies_of_the_file(self):
        p = self.start_with_cookie()
        self.assertEqual(xdpyinfo(p.display, self.authority).returncode, 0)
        # The file now holds only the other cookie: the first stops working.
        xauth(self.authority, "add", p.display, ".", OTHER)
        self.assertEqual(xdpyinfo(p.display, self.wrong).returncode, 0)
        old = self.authority + ".old"
        xauth(old, "add", p.display, ".", COOKIE)
        refused = xdpyinfo(p.display, old)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("Invalid MIT-MAGIC-COOKIE-1 key", refused.stderr)
        # An entry added later is taken at the next check.
        xauth(self.authority, "add", "otherhost/unix:7", ".", COOKIE)
        self.assertEqual(xdpyinfo(p.display, old).returncode, 0)

    def test_xdm_authorization_from_the_x_library_is_admitted(self):
        # rho, then a 56-bit DES key (its first byte 0).
        key = "00112233445566770011223344556677"
        number = harness.claim_display()
        authority = os.path.join(tempfile.mkdtemp(prefix="zelvo-auth-"), "xdm")
        xauth(authority, "add", f":{number}", "XDM-AUTHORIZATION-1", key)
        p = self.start_proxy(["authorization", authority], display=number)
        ok = xdpyinfo(p.display, authority)
        self.assertEqual(ok.returncode, 0, ok.stderr + p.log())
        self.assertEqual(xdpyinfo(p.display, authority).returncode, 0)
        # The same key through a new block each time; a wrong one is refused.
        wrong = authority + ".wrong"
        xauth(wrong, "add", f":{number}", "XDM-AUTHORIZATION-1",
              "00112233445566770099887766554433")
        refused = xdpyinfo(p.display, wrong)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("Invalid XDM-AUTHORIZATION-1 key (failed key comparison)", refused.stderr)
        self.assertNotIn(key, p.log())


class HostAccess(harness.ProxyTestCase):
    """The proxy's own host list over TCP from 127.0.0.2 (not one of this
    machine's interface addresses)."""

    def start_with_hosts(self, lines=None, *extra):
        number = harness.claim_display()
        self.hosts_dir = tempfile.mkdtemp(prefix="zelvo-hosts-")
        if lines is not None:
            with open(os.path.join(self.hosts_dir, f"X{number}.hosts"), "w") as f:
                f.write("".join(line + "\n" for line in lines))
        return self.start_proxy(list(extra), display=number,
                                env={"ZELVO_HOSTS_DIR": self.hosts_dir})

    def xhost(self, p, *args):
        env = dict(os.environ, DISPLAY=p.display)
        return subprocess.run(["xhost", *args], env=env, capture_output=True, text=True,
                              timeout=30)

    def test_xhost_adds_a_host_to_the_proxys_own_list(self):
        p = self.start_with_hosts()
        # A client held open keeps the last-client reset away.
        keeper, answer = unix_setup(p.number)
        self.assertEqual(answer[0], 1)
        s, answer = tcp_setup(p.number)
        s.close()
        self.assertEqual(reason_of(answer), "No protocol specified\n")
        listed = self.xhost(p)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertIn("access control enabled", listed.stdout)
        self.assertNotIn("INET:127.0.0.2", listed.stdout)
        self.assertEqual(self.xhost(p, "+127.0.0.2").returncode, 0)
        listed = self.xhost(p)
        self.assertIn("INET:127.0.0.2", listed.stdout)
        # Both byte orders read the same list, newest first.
        little, big = list_hosts(p.number, b"l"), list_hosts(p.number, b"B")
        self.assertEqual(little, big)
        self.assertEqual(little[0], 1)
        self.assertEqual(little[1][0], (0, bytes([127, 0, 0, 2])))
        # The real server's own list is not what the client sees.
        direct = subprocess.run(["xhost"], env=dict(os.environ, DISPLAY=self.xvfb.display),
                                capture_output=True, text=True, timeout=30)
        self.assertNotIn("INET:127.0.0.2", direct.stdout)
        remote, answer = tcp_setup(p.number)
        self.assertEqual(answer[0], 1, reason_of(answer))
        # A client that is not local may not change the list.
        self.assertEqual(request_error(remote, change_hosts(0, 0, bytes([10, 1, 2, 3]))), 10)
        self.assertEqual(request_error(remote, struct.pack("<BBH", 111, 0, 1)), 10)
        self.assertNotIn("INET:10.1.2.3", self.xhost(p).stdout)
        # The local client of the same user may: a malformed one is BadValue.
        self.assertEqual(request_error(keeper, change_hosts(0, 0, b"\1\2\3\4\5")), 2)
        self.assertEqual(request_error(keeper, change_hosts(0, 6, b"\0" * 16)), 2)
        self.assertEqual(request_error(keeper, change_hosts(2, 0, b"\1\2\3\4")), 2)
        self.assertIsNone(request_error(keeper, change_hosts(1, 0, bytes([127, 0, 0, 2]))))
        remote.close()
        s, answer = tcp_setup(p.number)
        s.close()
        self.assertEqual(answer[0], 0)
        keeper.close()

    def test_xhost_si_localuser_as_on_the_server_and_it_admits_that_user_alone(self):
        me = pwd.getpwuid(os.getuid()).pw_name
        number = harness.claim_display()
        authority = os.path.join(tempfile.mkdtemp(prefix="zelvo-auth-"), "clients")
        xauth(authority, "add", f":{number}", ".", COOKIE)
        # With cookies in the file, a local client without one needs a host entry.
        p = self.start_proxy(["authorization", authority], display=number)
        keeper, answer = unix_setup(number, MIT, bytes.fromhex(COOKIE))
        self.assertEqual(answer[0], 1, reason_of(answer))

        def xhost(display, *args):
            return subprocess.run(["xhost", *args], capture_output=True, text=True, timeout=30,
                                  env=dict(os.environ, DISPLAY=display, XAUTHORITY=authority))

        def admitted():
            s, answer = unix_setup(number)
            s.close()
            return answer[0] == 1
        self.assertFalse(admitted())
        # Each change and the list after it, on the proxy and on the real server.
        group = grp.getgrgid(os.getgid()).gr_name
        for args in ([f"+si:localuser:{me}"], [], ["+si:localuser:nosuchuser-zelvo"], [],
                     [f"-si:localuser:{me}"], [], ["+si:localuser:#0"], [],
                     ["-si:localuser:#0"], [f"+si:localgroup:{group}"], [],
                     [f"-si:localgroup:{group}"], []):
            with self.subTest(args=args):
                proxied, direct = xhost(p.display, *args), xhost(self.xvfb.display, *args)
                self.assertEqual((proxied.returncode, proxied.stdout.replace(p.display, "D")),
                                 (direct.returncode, direct.stdout.replace(self.xvfb.display, "D")),
                                 proxied.stderr + direct.stderr)
                if args == [f"+si:localuser:{me}"]:
                    self.assertIn(f"SI:localuser:{me}", xhost(p.display).stdout)
                    # The user on the other end of a local connection is
                    # its peer's: this test's own.
                    self.assertTrue(admitted())
                if args == [f"+si:localgroup:{group}"]:
                    self.assertTrue(admitted())
                if args in ([f"-si:localuser:{me}"], [f"-si:localgroup:{group}"]):
                    self.assertFalse(admitted())
        keeper.close()

    def test_the_host_file_is_read_at_start_and_at_every_reset(self):
        p = self.start_with_hosts(["# a comment", "inet:127.0.0.2"], "logTypes", "steps")
        keeper, answer = unix_setup(p.number)
        s, answer = tcp_setup(p.number)
        self.assertEqual(answer[0], 1, reason_of(answer))
        s.close()
        with open(os.path.join(self.hosts_dir, f"X{p.number}.hosts"), "w") as f:
            f.write("# nobody\n")
        p.signal(signal.SIGHUP)
        self.assertTrue(p.wait_for_log("Received reset signal SIGHUP"), p.log())
        deadline = time.time() + 20
        while time.time() < deadline:
            s, answer = tcp_setup(p.number)
            s.close()
            if answer and answer[0] == 0:
                break
            time.sleep(0.2)
        self.assertEqual(reason_of(answer), "No protocol specified\n")
        keeper.close()

    def test_access_control_off_admits_every_host(self):
        p = self.start_with_hosts(None, "accessControl", "off")
        self.assertIn("accessControl is off", p.log())
        s, answer = tcp_setup(p.number)
        self.assertEqual(answer[0], 1, reason_of(answer))
        s.close()

    def test_with_cookies_a_local_client_needs_one_unless_the_host_file_says_local(self):
        for lines, admitted in ((None, False), (["local:"], True)):
            with self.subTest(lines=lines):
                number = harness.claim_display()
                authority = os.path.join(tempfile.mkdtemp(prefix="zelvo-auth-"), "clients")
                xauth(authority, "add", f":{number}", ".", COOKIE)
                hosts_dir = tempfile.mkdtemp(prefix="zelvo-hosts-")
                if lines:
                    with open(os.path.join(hosts_dir, f"X{number}.hosts"), "w") as f:
                        f.write("".join(line + "\n" for line in lines))
                p = self.start_proxy(["authorization", authority], display=number,
                                     env={"ZELVO_HOSTS_DIR": hosts_dir})
                s, answer = unix_setup(number)
                s.close()
                self.assertEqual(answer[0] == 1, admitted, reason_of(answer))
                p.stop()


class ServerCredentials(harness.ProxyTestCase):
    """The real server checks cookies itself (-auth)."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="zelvo-server-auth-")
        cls.server_file = os.path.join(cls.dir, "server")
        open(cls.server_file, "wb").close()
        cls.xvfb = harness.Xvfb(screens=cls.screens, extra=("-auth", cls.server_file))
        xauth(cls.server_file, "add", cls.xvfb.display, ".", COOKIE)

    def test_the_proxy_uses_its_server_authorization_file(self):
        p = self.start_proxy(["serverAuthorization", self.server_file],
                             env={"XAUTHORITY": "/dev/null"})
        # A client with a cookie of its own gets in by host access; the
        # server sees the proxy's cookie, never the client's.
        wrong = os.path.join(self.dir, "client")
        xauth(wrong, "add", p.display, ".", OTHER)
        ok = xdpyinfo(p.display, wrong)
        self.assertEqual(ok.returncode, 0, ok.stderr + p.log())
        self.assertIn("number of screens:    1", ok.stdout)
        self.assertNotIn(COOKIE, p.log().lower())

    def test_own_generates_a_private_file_for_the_server_it_starts(self):
        number = harness.claim_display()
        server = harness.claim_display()
        heads = [w for i in range(2) for w in ("screen", f":{server}.{i}")]
        p = harness.Proxy([*heads, "serverAuthorization", "own", "serverCommand", "Xvfb",
                           f":{server}", "-noreset", "+iglx", "-nolisten", "tcp", "-screen", "0",
                           "640x480x24", "-screen", "1", "640x480x24"],
                          display=number, env={"XAUTHORITY": "/dev/null"})
        self.proxies.append(p)
        files = glob.glob(os.path.join(p.var, "**", "serverauth*"), recursive=True)
        self.assertEqual(len(files), 1, files)
        mode = stat.S_IMODE(os.stat(files[0]).st_mode)
        self.assertEqual(mode, 0o600)
        entries = xauth(files[0], "list").stdout.strip().splitlines()
        self.assertEqual(len(entries), 1, entries)
        self.assertRegex(entries[0], rf"/unix:{server}\s+MIT-MAGIC-COOKIE-1\s+[0-9a-f]{{32}}$")
        cookie = entries[0].split()[-1]
        self.assertNotIn(cookie, p.log())
        # The server admits only that cookie; the proxy holds it.
        self.assertNotEqual(xdpyinfo(f":{server}", "/dev/null").returncode, 0)
        self.assertEqual(xdpyinfo(f":{server}", files[0]).returncode, 0)
        ok = xdpyinfo(p.display, "/dev/null")
        self.assertEqual(ok.returncode, 0, ok.stderr + p.log())
        # The environment children inherit keeps the caller's XAUTHORITY.
        with open(f"/proc/{p.process.pid}/environ", "rb") as f:
            environment = f.read().split(b"\0")
        self.assertIn(b"XAUTHORITY=/dev/null", environment)
        self.assertEqual(p.stop(), 0)
        self.assertFalse(os.path.exists(files[0]))

    def test_a_killed_proxy_takes_its_server_along_and_the_next_removes_its_file(self):
        number = harness.claim_display()
        server = harness.claim_display()
        var = tempfile.mkdtemp(prefix="zelvo-var-", dir=self.dir)
        heads = [w for i in range(2) for w in ("screen", f":{server}.{i}")]
        args = [*heads, "serverAuthorization", "own", "serverCommand", "Xvfb", f":{server}",
                "-noreset", "-nolisten", "tcp", "-screen", "0", "640x480x24", "-screen", "1",
                "640x480x24"]
        env = {"XAUTHORITY": "/dev/null", "ZELVO_VAR": var}

        def start():
            p = harness.Proxy(args, display=number, env=env)
            self.proxies.append(p)
            return p

        def children(pid):
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                return [int(c) for c in f.read().split()]

        def gone(pid):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    return f.read().rsplit(")", 1)[1].split()[0] == "Z"
            except FileNotFoundError:
                return True

        first = start()
        servers = children(first.process.pid)
        self.assertEqual(len(servers), 1, servers)
        stale = glob.glob(os.path.join(var, "serverauth*"))
        self.assertEqual(len(stale), 1, stale)
        first.process.kill()
        first.process.wait(10)
        # The server hears of its parent's end, although the proxy had no
        # time to stop it.
        self.assertTrue(harness.wait_until(lambda: gone(servers[0]), 10))
        self.assertTrue(os.path.exists(stale[0]))
        # The next proxy of the display removes the file the killed one left.
        second = start()
        self.assertFalse(os.path.exists(stale[0]))
        files = glob.glob(os.path.join(var, "serverauth*"))
        self.assertEqual(len(files), 1, files)
        ok = xdpyinfo(second.display, "/dev/null")
        self.assertEqual(ok.returncode, 0, ok.stderr + second.log())
        self.assertEqual(second.stop(), 0)
        self.assertEqual(glob.glob(os.path.join(var, "serverauth*")), [])


if __name__ == "__main__":
    harness.main()
