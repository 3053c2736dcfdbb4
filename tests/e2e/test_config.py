"""The configuration language as the program sees it: the same words from a
file and from the command line, and start-up errors with their positions."""

import os

import harness


def settings_lines(log):
    return [line.split("Settings: ", 1)[1] for line in log.splitlines() if "Settings: " in line]


class Configuration(harness.ProxyTestCase):
    WORDS = ["connectTimeout", "5s", "noReset", "on", "xdmcpPort", "(100+77)",
             "extensions", "-XKEYBOARD", "+RENDER", "workarounds", "ForgetBitGravity",
             "metaScreen", "main", "width", "(2*1024)"]

    def test_a_file_and_the_command_line_give_the_same_settings(self):
        heads = self.head_args()
        direct = self.start_proxy(["logTypes", "steps", *self.WORDS])
        path = os.path.join(direct.dir, "words.conf")
        with open(path, "w") as f:
            f.write("# the same words, spread over lines\n")
            for i in range(0, len(self.WORDS), 2):
                f.write(" ".join(self.WORDS[i:i + 2]) + "\n")
        # The heads come after the file, as they do after the words above.
        from_file = harness.Proxy(["logTypes", "steps", path, *heads])
        self.proxies.append(from_file)
        a = settings_lines(direct.log())
        b = settings_lines(from_file.log())
        self.assertTrue(a, direct.log())
        # The connection differs: each proxy serves its own display.
        strip = lambda lines: [l.split(" ", 1)[1] if l.startswith("connection=") else l for l in lines]
        self.assertEqual(strip(a), strip(b))
        self.assertIn("noReset=1", a[0])
        self.assertIn("connectTimeout=5000", a[0])
        self.assertIn("xdmcpPort=177", a[0])

    def test_secret_values_never_reach_the_log(self):
        p = self.start_proxy(["logTypes", "steps", "xdmcpAuthorizationCookie", "s3cretcookie"])
        self.assertNotIn("s3cretcookie", p.log())
        self.assertIn("xdmcpAuthorizationCookie=***", p.log())

    def test_start_up_errors_name_the_place_and_exit_1(self):
        cases = [
            (["nosuchkeyword-or-file"],
             "Syntax error or no configuration file 'nosuchkeyword-or-file' in command-line "
             "parameter, line 1"),
            (["accessControl", "maybe"],
             "Invalid value 'maybe' for statement accessControl in command-line parameter, line 1"),
            (["nice", "(1+"], "in command-line parameter, line 1"),
        ]
        # Errors in a file name the file and the line.
        path = os.path.join(harness.tempfile.mkdtemp(prefix="zelvo-conf-"), "bad.conf")
        with open(path, "w") as f:
            f.write("noReset on\nnice\n")
        cases.append(([path], f"Invalid value '' for statement nice in {path}, line 2"))
        for words, text in cases:
            with self.subTest(words=words):
                p = harness.Proxy([*self.head_args(), *words], wait=False)
                self.proxies.append(p)
                self.assertEqual(p.process.wait(15), 1)
                self.assertIn(text, p.log())


class SettingsWithoutEffect(harness.ProxyTestCase):
    """A setting whose feature is not built yet is named at start-up, never
    taken silently."""

    # The words given and the setting the warning names.
    CASES = [
        (["logTypes", "ExtensionDetails"], "logTypes ExtensionDetails"),
        (["workarounds", "GLX13"], "workarounds GLX13"),
        (["workarounds", "RefreshBitGravity"], "workarounds RefreshBitGravity"),
    ]

    @staticmethod
    def warnings(log):
        return [line.split("Setting '", 1)[1].split("'", 1)[0]
                for line in log.splitlines() if "' has no effect yet" in line]

    def start_all(self, word_lists):
        # Started together, waited for together: each start-up is independent.
        proxies = [harness.Proxy([*self.head_args(), *words], ready_signal=False, wait=False)
                   for words in word_lists]
        self.proxies.extend(proxies)
        for p in proxies:
            p.wait_ready(use_signal=False)
        return proxies

    def test_each_unbuilt_setting_is_named_in_one_warning(self):
        proxies = self.start_all([words for words, _ in self.CASES])
        for (words, name), p in zip(self.CASES, proxies):
            with self.subTest(words=words):
                self.assertEqual(self.warnings(p.log()), [name], p.log())
                # A workaround nothing reads is not announced as enabled.
                self.assertNotIn("Enabling workarounds", p.log())

    def test_defaults_and_built_settings_give_no_such_warning(self):
        plain, read, renderer_off = self.start_all(
            [[], ["workarounds", "ExposeAfterGraphicsExpose"], ["vitrum", "off"]])
        self.assertEqual(self.warnings(plain.log()), [], plain.log())
        self.assertEqual(self.warnings(renderer_off.log()), [], renderer_off.log())
        self.assertNotIn("Enabling workarounds", plain.log())
        self.assertEqual(self.warnings(read.log()), [], read.log())
        self.assertIn("Enabling workarounds ExposeAfterGraphicsExpose", read.log())


if __name__ == "__main__":
    harness.main()
