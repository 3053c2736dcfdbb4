"""Client listeners and clients: the display's transports, client numbers and
log lines, clean removal, and the refusal that answers a set-up message
the proxy does not take."""

import os
import signal
import socket
import struct
import subprocess
import time

import harness

# Set-up messages of a protocol version the proxy refuses.
SETUP_LSB = b"l\0" + struct.pack("<HHHH", 11, 1, 0, 0) + b"\0\0"
SETUP_MSB = b"B\0" + struct.pack(">HHHH", 11, 1, 0, 0) + b"\0\0"
REFUSAL = b"X protocol version mismatch"


def read_all(s, timeout=5):
    s.settimeout(timeout)
    data = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            return data
        data += chunk


def check_refusal(test, data, big_endian=False):
    test.assertGreaterEqual(len(data), 8)
    fmt = ">HHH" if big_endian else "<HHH"
    major, minor, units = struct.unpack(fmt, data[2:8])
    test.assertEqual(data[0], 0)  # Failed
    test.assertEqual((major, minor), (11, 0))
    test.assertEqual(len(data), 8 + 4 * units)
    test.assertEqual(data[8:8 + data[1]], REFUSAL)


def unix_socket(number, abstract=False):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    path = f"/tmp/.X11-unix/X{number}"
    s.connect("\0" + path if abstract else path)
    return s


class Clients(harness.ProxyTestCase):
    def test_path_and_abstract_socket_accept_and_refuse_the_setup_cleanly(self):
        p = self.start_proxy(["logTypes", "XClients"])
        for abstract, setup, big in ((False, SETUP_LSB, False), (True, SETUP_MSB, True)):
            with unix_socket(p.number, abstract) as s:
                s.sendall(setup)
                check_refusal(self, read_all(s), big)
        self.assertTrue(p.wait_for_log("Client #1 stopped (client 1 DestroyAll "
                                       "reason=X protocol version mismatch reqs=0)"))
        self.assertIn("Client #1 started", p.log())
        self.assertIn("No named pipe listener for display", p.log())

    def test_lowest_free_number_and_broken_connection(self):
        p = self.start_proxy(["logTypes", "Clients"])
        a = unix_socket(p.number)
        self.assertTrue(p.wait_for_log("Client #1 started"))
        b = unix_socket(p.number)
        self.assertTrue(p.wait_for_log("Client #2 started"))
        a.close()
        self.assertTrue(p.wait_for_log("Client #1 stopped (client 1 DestroyAll "
                                       "reason=Broken connection reqs=0)"))
        c = unix_socket(p.number)
        deadline = time.time() + 10
        while p.log().count("Client #1 started") < 2 and time.time() < deadline:
            time.sleep(0.02)
        self.assertEqual(p.log().count("Client #1 started"), 2)
        b.close()
        c.close()

    def test_clients_are_logged_only_when_asked(self):
        p = self.start_proxy()
        with unix_socket(p.number) as s:
            s.sendall(SETUP_LSB)
            read_all(s)
        time.sleep(0.2)
        self.assertNotIn("Client #", p.log())

    def test_200_connections_leave_no_descriptor_behind(self):
        p = self.start_proxy(["logTypes", "XClients"])
        pid = p.process.pid
        with unix_socket(p.number) as s:  # the first one settles lazily opened files
            s.sendall(SETUP_LSB)
            read_all(s)
        self.assertTrue(p.wait_for_log("Client #1 stopped"))
        # The stop line is logged before the connection closes.
        before = harness.settled_descriptors(pid)
        for i in range(200):
            s = unix_socket(p.number, abstract=bool(i % 2))
            if i % 3 == 0:
                s.sendall(SETUP_LSB)
                read_all(s)
            elif i % 3 == 1:
                s.sendall(SETUP_LSB[:5])  # half a set-up message, then gone
            s.close()
        deadline = time.time() + 20
        while p.log().count(" stopped (") < 201 and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual(p.log().count(" stopped ("), 201)
        self.assertEqual(harness.settled_descriptors(pid), before)

    def test_display_of_a_running_proxy_is_refused_and_its_socket_kept(self):
        p = self.start_proxy()
        q = harness.Proxy(self.head_args(), display=p.number, wait=False)
        self.proxies.append(q)
        self.assertEqual(q.process.wait(15), 1)
        self.assertIn(f"Can't establish listening port", q.log())
        self.assertIn(f":{p.number} - Make sure the display number is not used", q.log())
        # The first proxy still answers on its path.
        with unix_socket(p.number) as s:
            s.sendall(SETUP_LSB)
            check_refusal(self, read_all(s))


def namespaces_work():
    try:
        return subprocess.run(["unshare", "-n", "sh", "-c", "ip link set lo up"],
                              capture_output=True, timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


class TcpListener(harness.ProxyTestCase):
    """TCP 6000 + N, in a network namespace of its own so that nothing else
    on the machine sees the port."""

    def test_tcp_port_accepts_on_v4_and_v6_loopback(self):
        if not namespaces_work():
            self.skipTest("no network namespaces here")
        number = harness.claim_display()
        wrapper_args = [harness.WRAPPER, f":{number}", "log", "stderr", *self.head_args()]
        script = "ip link set lo up && exec " + " ".join(wrapper_args)
        p = harness.Proxy.__new__(harness.Proxy)
        p.number, p.display = number, f":{number}"
        import tempfile
        p.dir = tempfile.mkdtemp(prefix="zelvo-e2e-")
        os.makedirs(os.path.join(p.dir, "etc"))
        os.makedirs(os.path.join(p.dir, "var", "logs"))
        p.log_path = os.path.join(p.dir, "stderr.log")
        p.stdout_path = os.path.join(p.dir, "stdout.log")
        env = dict(os.environ, ZELVO_ETC=os.path.join(p.dir, "etc"),
                   ZELVO_VAR=os.path.join(p.dir, "var"))
        env.pop("ZELVO_HOME", None)
        # The shell and the wrapper exec, so the proxy is our child and its
        # ready signal says the start-up is over, not only the listeners.
        p._got_ready = False
        signal.signal(signal.SIGUSR1, p._on_ready)
        with open(p.log_path, "wb") as err, open(p.stdout_path, "wb") as out:
            p.process = subprocess.Popen(
                ["unshare", "-n", "sh", "-c", script], env=env, stdout=out, stderr=err,
                preexec_fn=lambda: signal.signal(signal.SIGUSR1, signal.SIG_IGN))
        self.proxies.append(p)
        p.wait_ready(use_signal=True)
        # A loopback client of either family is admitted: it gets a
        # successful set-up reply.
        # Both stay open till both are answered: the end of the last
        # client resets the proxy.
        probe = (
            "import socket,struct,sys\n"
            "held=[]\n"
            "for fam,host in ((socket.AF_INET,'127.0.0.1'),(socket.AF_INET6,'::1')):\n"
            "    s=socket.socket(fam); s.settimeout(5); s.connect((host,%d)); held.append(s)\n"
            "    s.sendall(b'l\\0'+struct.pack('<HHHH',11,0,0,0)+b'\\0\\0')\n"
            "    d=b''\n"
            "    while len(d)<8 or len(d)<8+4*struct.unpack('<H',d[6:8])[0]:\n"
            "        c=s.recv(4096)\n"
            "        if not c: break\n"
            "        d+=c\n"
            "    sys.stdout.write('%%d %%d\\n'%%(d[0],len(d)==8+4*struct.unpack('<H',d[6:8])[0]))\n"
            % (6000 + number))
        r = subprocess.run(["nsenter", "-t", str(p.process.pid), "-n", "/usr/bin/python3", "-c",
                            probe], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.split("\n")[:2], ["1 1"] * 2)

if __name__ == "__main__":
    harness.main()
