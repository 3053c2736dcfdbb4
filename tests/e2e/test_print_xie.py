"""XpExtension and XIE over a real server that has neither: the proxy lists
neither, QueryExtension finds neither, and a request on a major opcode that
no offered extension holds is refused as the server itself refuses it, in
either byte order."""

import unittest

import harness
import rawclient


def story(number, big_endian):
    """What a raw client hears of the two extensions and of a free opcode."""
    c = rawclient.Raw(number, big_endian)
    answers = {name: c.query_extension(name) for name in ("XpExtension", "XIE")}
    # The first major opcode from the top that the display gives no
    # extension: where an extension the server lacks would stand.
    taken = set()
    for name in ("BIG-REQUESTS", "XC-MISC", "SHAPE", "SYNC", "MIT-SHM", "RENDER", "XInputExtension", "XTEST",
                 "XINERAMA", "DOUBLE-BUFFER", "MIT-SCREEN-SAVER", "XVideo", "Generic Event Extension",
                 "XKEYBOARD", "XFIXES", "DAMAGE", "Composite", "RANDR", "GLX", "DRI3", "Present",
                 "X-Resource", "XFree86-VidModeExtension", "XFree86-BigFonts", "DPMS", "SECURITY",
                 "RECORD", "XVideo-MotionCompensation", "XFree86-DGA", "XFree86-DRI", "DRI2",
                 "SELinux", "VORLANE MULTIMEDIA", "MIT-SUNDRY-NONSTANDARD", "XC-APPGROUP", "XEVIE",
                 "XpExtension", "XIE"):
        present, major, _, _ = c.query_extension(name)
        if present:
            taken.add(major)
    free = max(m for m in range(128, 256) if m not in taken)
    answers["free opcode"] = c.refusal(free, 1, c.pack("I", 0))
    c.close()
    return answers


class Unoffered(harness.WideProxyTestCase):
    def test_neither_is_listed_and_their_opcodes_are_bad_requests(self):
        p = self.start_proxy()
        for big_endian in (False, True):
            with self.subTest(big_endian=big_endian):
                through = story(p.number, big_endian)
                direct = story(self.wide.number, big_endian)
                self.assertEqual(through["XpExtension"], (0, 0, 0, 0))
                self.assertEqual(through["XIE"], (0, 0, 0, 0))
                self.assertEqual(through["free opcode"][0], 1)  # BadRequest
                self.assertEqual(through, direct)


if __name__ == "__main__":
    unittest.main()
