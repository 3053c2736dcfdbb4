"""The process life cycle: program information, the directory variables,
the ready signal, reset and exit signals, an idle loop."""

import os
import signal
import socket
import subprocess
import time

import harness

INFO_WORDS = ["-info", "--info", "-version", "--version", "-VERSION", "--Info"]
MISSING = "Environment variable %s not set - Be sure to start the wrapper script"


class ProgramInformation(harness.ProxyTestCase):
    def test_info_words_print_the_information_and_exit_0(self):
        for env in ({"PATH": os.environ["PATH"]},
                    {"PATH": os.environ["PATH"], "ZELVO_HOME": harness.BUILD + "/home"}):
            for word in INFO_WORDS:
                with self.subTest(word=word, home="ZELVO_HOME" in env):
                    r = harness.run_program([word], env=env)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertIn("     Version: zelvo 8.1.", r.stdout)
                    self.assertIn("    Platform: Linux ", r.stdout)

    def test_info_lines_come_in_order_with_their_values(self):
        import pwd
        import re
        import resource
        # Blanks in a long value let it wrap; the program only names the directory.
        var = "/nonexistent/zelvo info/with a directory name/long enough to be wrapped/var"
        home = harness.BUILD + "/home"
        env = {"PATH": os.environ["PATH"], "ZELVO_HOME": home, "ZELVO_VAR": var}
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]

        def lower_soft_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(256, hard), hard))

        r = subprocess.run([harness.PROGRAM, "-info"], env=env, capture_output=True, text=True,
                           timeout=30, preexec_fn=lower_soft_limit)
        self.assertEqual(r.returncode, 0, r.stderr)
        # Continuation lines of a wrapped value are indented under the values.
        lines = []
        physical = r.stdout.split("\n")[:-1]
        self.assertTrue(all(len(line) <= 14 + 66 for line in physical), r.stdout)
        self.assertGreater(len(physical), 9, "the log destination was not wrapped")
        for line in physical:
            if line.startswith(" " * 14) and lines:
                lines[-1] += line[13:]
            else:
                lines.append(line)
        labels = [line[:14] for line in lines]
        self.assertEqual(labels, [" ", "     Version: ", "    Revision: ", "      Manual: ",
                                  "  Multimedia: ", "   Log dest.: ", "    Platform: ",
                                  "      Limits: ", " "], r.stdout)
        version = re.fullmatch(r"     Version: zelvo 8\.1\.(\d{4})(\d\d)(\d\d) for Linux \(x86_64\)",
                               lines[1])
        self.assertIsNotNone(version, lines[1])
        self.assertTrue(2000 <= int(version[1]) < 2100 and 1 <= int(version[2]) <= 12
                        and 1 <= int(version[3]) <= 31, lines[1])
        self.assertEqual(lines[3], f"      Manual: {home}/share/manual/index.html")
        self.assert_manual_is_the_readme(f"{home}/share/manual/index.html")
        self.assertGreater(len(lines[4]), len("  Multimedia: "))  # the extension's own answer
        user = pwd.getpwuid(os.getuid()).pw_name
        self.assertEqual(lines[5], f"   Log dest.: {var}/logs/zelvo-{user}-0.log")
        u = os.uname()
        self.assertEqual(lines[6], f"    Platform: {u.sysname} ({u.machine}) {u.release}")
        limits = lines[7][14:].split(", ")
        self.assertRegex(limits[0], r"^[1-9]\d* co$")
        # The soft limit, started lower, was raised to the hard one before it was listed.
        if hard != resource.RLIM_INFINITY:
            self.assertIn(f"{hard} fds", limits)
        self.assertFalse(lines[7].endswith(","))

    def assert_manual_is_the_readme(self, path):
        """The manual the information names is there, a well-formed XHTML
        page with the README's headings and its text."""
        import re
        import xml.etree.ElementTree as ET
        readme_path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                   "README.md")
        with open(readme_path) as f:
            readme = f.read()
        page = ET.parse(path).getroot()  # raises unless well-formed
        ns = "{http://www.w3.org/1999/xhtml}"
        self.assertEqual(page.tag, ns + "html")
        headings = ["".join(h.itertext()) for h in page.iter()
                    if re.fullmatch(re.escape(ns) + r"h[1-6]", h.tag)]
        expected = [re.sub(r"`", "", m) for m in re.findall(r"^#+ +(.*)$", readme, re.M)]
        self.assertEqual(headings, expected)
        # Every word of the README's text is in the page, in order.
        text = " ".join("".join(page.find(ns + "body").itertext()).split())
        words = " ".join(re.sub(r"^#+ |^ *[-*] |`|\*\*", "", readme, flags=re.M).split())
        self.assertEqual(text.replace("```", ""), words.replace("```", ""))

    def test_info_without_directories_logs_to_stderr(self):
        r = harness.run_program(["-info"], env={"PATH": os.environ["PATH"]})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("   Log dest.: stderr\n", r.stdout)
        self.assertIn("      Manual: https://", r.stdout)

    def test_info_word_with_a_second_argument_is_no_info_request(self):
        r = harness.run_program(["-info", "x"], env={"PATH": os.environ["PATH"]})
        self.assertEqual(r.returncode, 1)
        self.assertNotIn("Version:", r.stdout)

    def test_missing_directory_variables_end_start_up_with_code_1(self):
        base = {"PATH": os.environ["PATH"]}
        cases = [({}, "*_HOME"), ({"ZELVO_ETC": "/tmp"}, "*_HOME"),
                 ({"ZELVO_HOME": "/tmp"}, "*_ETC")]
        for extra, which in cases:
            with self.subTest(extra=extra):
                r = harness.run_program([":1", "log", "stderr"], env=dict(base, **extra))
                self.assertEqual(r.returncode, 1)
                self.assertIn(MISSING % which, r.stderr)


class ReadySignal(harness.ProxyTestCase):
    def test_parent_ignoring_sigusr1_gets_it_once_ready(self):
        p = self.start_proxy(ready_signal=True)
        self.assertTrue(p.got_ready_signal())
        self.assertTrue(p.accepts())

    def test_no_ready_signal_otherwise(self):
        p = self.start_proxy(ready_signal=False)
        self.assertTrue(p.accepts())
        time.sleep(0.5)
        self.assertFalse(p.got_ready_signal())


class Signals(harness.ProxyTestCase):
    def test_sighup_resets_and_the_proxy_keeps_running(self):
        p = self.start_proxy(["logTypes", "steps", "XHints"])
        p.signal(signal.SIGHUP)
        self.assertTrue(p.wait_for_log("Received reset signal SIGHUP..."), p.log())
        self.assertTrue(p.wait_for_log(
            "Resetting zelvo (#1, Received reset signal SIGHUP, noReset=0, delay=2s)..."), p.log())
        self.assertTrue(p.wait_for_log("Sleeping 2 seconds..."), p.log())
        # After the reset delay the listeners serve again.
        deadline = time.time() + 10
        while time.time() < deadline and "Resetting X proxy" not in p.log():
            time.sleep(0.05)
        time.sleep(2.5)
        self.assertIsNone(p.process.poll())
        self.assertTrue(p.accepts())
        p.signal(signal.SIGHUP)
        self.assertTrue(p.wait_for_log("(#2, Received reset signal SIGHUP"), p.log())
        self.assertIsNone(p.process.poll())

    def test_sigterm_exits_0_with_its_reason(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig):
                p = self.start_proxy(["logTypes", "steps"])
                p.signal(sig)
                self.assertEqual(p.process.wait(15), 0)
                self.assertIn(f"Received exit signal {int(sig)}", p.log())
                self.assertFalse(os.path.exists(f"/tmp/.X11-unix/X{p.number}"))

    def test_sigterm_during_the_reset_delay_exits_without_rebuilding(self):
        p = self.start_proxy(["logTypes", "steps"])
        p.signal(signal.SIGHUP)
        self.assertTrue(p.wait_for_log("Sleeping 2 seconds..."), p.log())
        p.signal(signal.SIGTERM)
        self.assertEqual(p.process.wait(5), 0)
        self.assertIn("Received exit signal 15", p.log())

    def test_exit_signal_while_the_master_display_opens_ends_the_proxy(self):
        # A display nobody serves (the open retries) and one whose socket
        # accepts but never answers the set-up (the open waits for bytes).
        for silent in (False, True):
            with self.subTest(silent=silent):
                number = harness.claim_display()
                listener = None
                if silent:
                    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    listener.bind(f"\0/tmp/.X11-unix/X{number}")
                    listener.listen(4)
                try:
                    p = harness.Proxy(["screen", f":{number}.0", "connectTimeout", "120",
                                       "logTypes", "steps"], wait=False)
                    self.proxies.append(p)
                    self.assertTrue(p.wait_for_log(f"Connecting to display :{number}"), p.log())
                    time.sleep(0.3)
                    p.signal(signal.SIGTERM)
                    # Far below the 120 s time-out of the open.
                    self.assertEqual(p.process.wait(20), 0, p.log())
                    self.assertIn("Received exit signal 15", p.log())
                finally:
                    if listener:
                        listener.close()

    def test_idle_proxy_uses_no_cpu(self):
        p = self.start_proxy()
        time.sleep(0.3)
        before = p.cpu_ticks()
        time.sleep(2)
        # The loop blocks in poll: a spinning loop would use about 200 ticks.
        self.assertLessEqual(p.cpu_ticks() - before, 3)


class DefaultLogTarget(harness.ProxyTestCase):
    def test_the_exit_line_names_where_the_log_went(self):
        import pwd
        user = pwd.getpwuid(os.getuid()).pw_name
        for folder in (True, False):
            with self.subTest(logs_folder=folder):
                p = self.start_proxy(log_target=None, logs_folder=folder)
                p.signal(signal.SIGTERM)
                self.assertEqual(p.process.wait(15), 0)
                file = os.path.join(p.var, "logs", f"zelvo-{user}-{p.number}.log")
                if folder:
                    with open(file) as f:
                        log = f.read()
                    self.assertNotIn("EXITED", p.log())
                else:
                    self.assertFalse(os.path.exists(os.path.dirname(file)))
                    log = p.log()
                exit_line = [line for line in log.split("\n") if "EXITED: " in line]
                self.assertEqual(len(exit_line), 1, log)
                self.assertIn("Received exit signal 15 (", exit_line[0])
                self.assertIn(f" logged to {file if folder else 'stderr'}, pid ", exit_line[0])


class Listeners(harness.ProxyTestCase):
    def test_a_display_in_use_is_refused(self):
        p = harness.Proxy(self.head_args(), display=self.xvfb.number, wait=False)
        self.proxies.append(p)
        self.assertEqual(p.process.wait(15), 1)
        self.assertIn(f":{self.xvfb.number} - Make sure the display number is not used by another "
                      "X server or X proxy", p.log())
        self.assertIn("Can't establish listening port", p.log())


if __name__ == "__main__":
    harness.main()
