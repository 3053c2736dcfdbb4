"""A client on a raw socket of an X display, in either byte order, for tests
that send what the client libraries would not (hostile requests) or read
answers byte for byte. Everything the server sends is kept in order:
replies by the sequence they answer, errors and events as they came."""

import struct

import harness

GET_INPUT_FOCUS = 43
QUERY_EXTENSION = 98
CREATE_WINDOW = 1
MAP_WINDOW = 8
CREATE_PIXMAP = 53


# The core errors whose bad value the protocol defines (Value, the ids, Atom).
VALUED_ERRORS = {2, 3, 4, 5, 6, 7, 9, 12, 13, 14}


def comparable(client, error, others=()):
    """An error (code, bad value, minor, major) as two servers answer it
    alike: an id of the client's or of the others' without its base (the
    others' as (their place among them, the id)), and no value where the
    protocol defines none (the server leaves there what it had); the root
    window by its name."""
    code, value, minor, major = error
    if code < 128 and code not in VALUED_ERRORS:
        value = 0
    if value == client.root and value:
        return code, "root", minor, major
    for n, other in enumerate(others):
        if value & ~other.mask == other.base:
            return code, (n, other.client_part(value)), minor, major
    return code, client.client_part(value), minor, major


class Raw:
    def __init__(self, number, big_endian=False):
        self.order = ">" if big_endian else "<"
        self.s, body = harness.raw_x11_connect(number, big_endian)
        self.base, self.mask = self.unpack("II", body[4:12])
        vendor, formats = self.unpack("H", body[16:18])[0], body[21]
        screen = 32 + (vendor + 3) // 4 * 4 + 8 * formats
        self.root = self.unpack("I", body[screen:screen + 4])[0]
        self.root_visual = self.unpack("I", body[screen + 32:screen + 36])[0]
        self.root_depth = body[screen + 38]
        self.sequence = 0
        self.ids = 0
        self.replies = {}
        self.errors = []
        self.events = []

    def pack(self, fmt, *values):
        return struct.pack(self.order + fmt, *values)

    def unpack(self, fmt, data):
        return struct.unpack(self.order + fmt, data)

    def new_id(self):
        self.ids += 1
        return self.base | self.ids

    def client_part(self, id):
        """An id as the client made it, without its base: the same number
        through the proxy and directly."""
        return id - self.base if id & ~self.mask == self.base else id

    def send(self, major, second, body=b"", length=None):
        """Sends a request (the length field given, or the body's own) and
        answers its sequence number."""
        units = 1 + len(body) // 4 if length is None else length
        self.s.sendall(self.pack("BBH", major, second, units) + body)
        self.sequence += 1
        return self.sequence

    def read_one(self):
        unit = harness.recv_exactly(self.s, 32)
        if unit[0] == 1:
            unit += harness.recv_exactly(self.s, 4 * self.unpack("I", unit[4:8])[0])
            self.replies[self.unpack("H", unit[2:4])[0]] = unit
        elif unit[0] == 0:
            self.errors.append(unit)
        else:
            self.events.append(unit)

    def reply(self, sequence):
        """The reply to a request, or None when an error answered it."""
        key = sequence & 0xffff
        while key not in self.replies:
            if any(self.unpack("H", e[2:4])[0] == key for e in self.errors):
                return None
            self.read_one()
        return self.replies.pop(key)

    def request(self, major, second, body=b""):
        return self.reply(self.send(major, second, body))

    def sync(self):
        """A round trip: everything sent before has been answered."""
        self.request(GET_INPUT_FOCUS, 0)

    def parse_error(self, e):
        """(code, bad value, minor, major) of an error."""
        return (e[1], *self.unpack("IHB", e[4:11]))

    def error_of(self, sequence):
        """The error for a request, parsed, or None."""
        key = sequence & 0xffff
        for e in self.errors:
            if self.unpack("H", e[2:4])[0] == key:
                return self.parse_error(e)
        return None

    def refusal(self, major, second, body, others=()):
        """What a request alone is answered: its error as two servers
        answer it alike (comparable), or None."""
        sequence = self.send(major, second, body)
        self.sync()
        error = self.error_of(sequence)
        return error and comparable(self, error, others)

    def query_extension(self, name):
        n = name.encode()
        r = self.request(QUERY_EXTENSION, 0, self.pack("HH", len(n), 0) + n + b"\0" * (-len(n) % 4))
        return r[8], r[9], r[10], r[11]  # present, major, first event, first error

    def create_window(self, x, y, width, height, border=0, parent=None, mask=0, values=()):
        wid = self.new_id()
        self.send(CREATE_WINDOW, 0, self.pack("IIhhHHHHI", wid, parent or self.root, x, y, width, height,
                                             border, 1, 0) + self.pack("I", mask) +
                  b"".join(self.pack("I", v) for v in values))
        return wid

    def map_window(self, window):
        self.send(MAP_WINDOW, 0, self.pack("I", window))

    def create_pixmap(self, depth, width, height):
        pid = self.new_id()
        self.send(CREATE_PIXMAP, depth, self.pack("IIHH", pid, self.root, width, height))
        return pid

    def close(self):
        self.s.close()
