"""Every core request, well formed, through the proxy: none is answered
with BadRequest. Each major from 1 to 119 is sent at its fixed size as
Debian's xcb-proto describes it, with its fields zero (so most name no
object and the server answers with its own error), on a raw client of
either byte order, followed by a round trip that shows what came back."""

import struct
import xml.etree.ElementTree as ET

import harness

BAD_REQUEST = 1
GET_INPUT_FOCUS = 43
XPROTO = "/usr/share/xcb/xproto.xml"

def fixed_sizes():
    """Request name and fixed size (header included, padded to 4) by major."""
    root = ET.parse(XPROTO).getroot()
    sizes = {"CARD8": 1, "INT8": 1, "BYTE": 1, "BOOL": 1, "char": 1, "CARD16": 2, "INT16": 2,
             "CARD32": 4, "INT32": 4, "float": 4}
    for e in root:
        if e.tag in ("xidtype", "xidunion"):
            sizes[e.get("name")] = 4
    for e in root:
        if e.tag == "typedef":
            sizes[e.get("newname")] = sizes.get(e.get("oldname"))
    table = {}
    for e in root:
        if e.tag != "request":
            continue
        size, first = 4, True
        for f in e:
            if f.tag == "field":
                n = sizes[f.get("type")]
            elif f.tag == "pad" and f.get("bytes"):
                n = int(f.get("bytes"))
            else:
                continue
            # A one-byte first field lies in the header's second byte.
            if first and n == 1:
                first = False
                continue
            first = False
            size += n
        table[int(e.get("opcode"))] = (e.get("name"), (size + 3) // 4 * 4)
    return table


class CoreTable(harness.ProxyTestCase):

    def answers(self, big):
        """The majors answered with BadRequest, and those whose round trip
        never came back."""
        o = ">" if big else "<"
        s, _ = harness.raw_x11_connect(self.proxy.number, big)
        refused, lost = [], []
        sequence = 0
        for major, (name, size) in sorted(fixed_sizes().items()):
            if major > 119:
                continue
            body = b"\0" * (size - 4)
            if name == "SendEvent":
                body += b"\0" * 32
            s.sendall(struct.pack(o + "BBH", major, 0, 1 + len(body) // 4) + body +
                      struct.pack(o + "BBH", GET_INPUT_FOCUS, 0, 1))
            sequence += 2
            try:
                while True:
                    unit = harness.recv_exactly(s, 32, timeout=10)
                    if unit[0] == 1:
                        harness.recv_exactly(s, 4 * struct.unpack(o + "I", unit[4:8])[0])
                    got = struct.unpack(o + "H", unit[2:4])[0]
                    if unit[0] == 0 and unit[1] == BAD_REQUEST and got == sequence - 1:
                        refused.append(f"{major} {name}")
                    if unit[0] == 1 and got == sequence:
                        break
            except (EOFError, OSError):
                lost.append(f"{major} {name}")
                s.close()
                s, _ = harness.raw_x11_connect(self.proxy.number, big)
                sequence = 0
        s.close()
        return refused, lost

    def test_no_core_request_is_refused(self):
        self.proxy = self.start_proxy()
        for big in (False, True):
            refused, lost = self.answers(big)
            self.assertEqual(lost, [], "connections lost")
            self.assertEqual(sorted(refused), [], "BadRequest for well-formed requests")


if __name__ == "__main__":
    harness.main()
