"""SYNC through the proxy against one wide Xvfb directly: the extension's
codes and system counters, counters and alarms with the client's ids and
the server's times, waits that another client ends, the window manager's
sync-request protocol between two clients, errors with the client's ids,
objects that go with their client, both byte orders and refused requests."""

import select
import subprocess
import time

import harness
import rawclient

SEAM = 1024
# The SYNC protocol's numbers (syncproto): requests, value-mask bits, test
# types, value types, alarm states.
INITIALIZE, LIST_COUNTERS, CREATE_COUNTER, SET_COUNTER, CHANGE_COUNTER = 0, 1, 2, 3, 4
QUERY_COUNTER, DESTROY_COUNTER, AWAIT, CREATE_ALARM, CHANGE_ALARM = 5, 6, 7, 8, 9
QUERY_ALARM, DESTROY_ALARM, SET_PRIORITY, GET_PRIORITY = 10, 11, 12, 13
CREATE_FENCE, TRIGGER_FENCE, RESET_FENCE, DESTROY_FENCE, QUERY_FENCE, AWAIT_FENCE = 14, 15, 16, 17, 18, 19
CA_COUNTER, CA_VALUE_TYPE, CA_VALUE, CA_TEST_TYPE, CA_DELTA, CA_EVENTS = 1, 2, 4, 8, 16, 32
POSITIVE_TRANSITION, POSITIVE_COMPARISON = 0, 2
ABSOLUTE, RELATIVE = 0, 1


def xdpyinfo(display, *args):
    return subprocess.run(["xdpyinfo", "-display", display, *args], capture_output=True, text=True,
                          timeout=30).stdout


class Sync(rawclient.Raw):
    """A raw client with SYNC's requests."""

    def __init__(self, number, big_endian=False):
        super().__init__(number, big_endian)
        _, self.major, self.first_event, self.first_error = self.query_extension("SYNC")

    def value(self, v):
        return self.pack("iI", v >> 32, v & 0xffffffff)

    def sync_request(self, minor, body=b""):
        return self.send(self.major, minor, body)

    def create_counter(self, initial):
        counter = self.new_id()
        self.sync_request(CREATE_COUNTER, self.pack("I", counter) + self.value(initial))
        return counter

    def query_counter(self, counter):
        r = self.reply(self.sync_request(QUERY_COUNTER, self.pack("I", counter)))
        return r and self.unpack("iI", r[8:16])

    def create_alarm(self, counter, value, test=POSITIVE_COMPARISON, delta=0):
        alarm = self.new_id()
        mask = CA_COUNTER | CA_VALUE_TYPE | CA_VALUE | CA_TEST_TYPE | CA_DELTA | CA_EVENTS
        self.sync_request(CREATE_ALARM, self.pack("II", alarm, mask) + self.pack("II", counter, ABSOLUTE) +
                          self.value(value) + self.pack("I", test) + self.value(delta) + self.pack("I", 1))
        return alarm

    def await_condition(self, counter, value, test=POSITIVE_COMPARISON, threshold=0):
        return self.pack("II", counter, ABSOLUTE) + self.value(value) + self.pack("I", test) + \
            self.value(threshold)

    def sync_events(self):
        """SYNC's events so far, their object as the client made it and their
        time aside: (bytes, time)."""
        found = []
        for e in self.events:
            if e[0] & 0x7f in (self.first_event, self.first_event + 1):
                e = bytearray(e)
                e[4:8] = self.pack("I", self.client_part(self.unpack("I", e[4:8])[0]))
                moment = self.unpack("I", e[24:28])[0]
                e[24:28] = b"\0" * 4
                # The server leaves the padding at the end unset.
                pad = 29 if e[0] & 0x7f == self.first_event + 1 else 31
                e[pad:32] = b"\0" * (32 - pad)
                found.append((bytes(e), moment))
        self.events = []
        return found

    def server_time(self):
        """The SERVERTIME counter's value, from the system counters."""
        r = self.reply(self.sync_request(LIST_COUNTERS))
        count, at = self.unpack("I", r[8:12])[0], 32
        for _ in range(count):
            counter, length = self.unpack("I", r[at:at + 4])[0], self.unpack("H", r[at + 12:at + 14])[0]
            if r[at + 14:at + 14 + length] == b"SERVERTIME":
                return self.query_counter(counter)[1]
            at += (14 + length + 3) // 4 * 4
        raise AssertionError("no SERVERTIME counter")


def counter_story(number, big_endian):
    """Counters and an alarm of one client: every reply and event as it came
    (the client's ids as it made them, the times aside), and whether each
    event's time lies between the server times read around it."""
    c = Sync(number, big_endian)
    answers = [c.reply(c.sync_request(INITIALIZE, c.pack("BBxx", 3, 1)))]
    before = c.server_time()
    counter = c.create_counter(5)
    answers.append(c.query_counter(counter))
    c.sync_request(SET_COUNTER, c.pack("I", counter) + c.value(10))
    c.sync_request(CHANGE_COUNTER, c.pack("I", counter) + c.value(-3))
    answers.append(c.query_counter(counter))
    alarm = c.create_alarm(counter, 20, delta=5)
    r = c.reply(c.sync_request(QUERY_ALARM, c.pack("I", alarm)))
    r = bytearray(r)
    r[8:12] = c.pack("I", c.client_part(c.unpack("I", r[8:12])[0]))  # the trigger's counter
    answers.append(bytes(r))
    c.sync_request(CHANGE_COUNTER, c.pack("I", counter) + c.value(1 << 33))  # past 20: the alarm fires
    c.sync_request(CHANGE_ALARM, c.pack("II", alarm, CA_VALUE) + c.value(1 << 40))
    c.sync_request(DESTROY_ALARM, c.pack("I", alarm))
    c.sync_request(DESTROY_COUNTER, c.pack("I", counter))
    c.sync()
    after = c.server_time()
    events = c.sync_events()
    answers.append(c.query_counter(counter))  # gone
    c.sync()
    errors = [(code - c.first_error, c.client_part(value), minor)
              for code, value, minor, _ in map(c.parse_error, c.errors)]
    c.close()
    return answers, [e for e, _ in events], [before <= t <= after for _, t in events], errors


class SyncProtocol(harness.WideProxyTestCase):
    def test_extension_codes_versions_and_system_counters_are_the_servers(self):
        p = self.start_proxy()
        lines = lambda out: [line for line in out.splitlines() if "SYNC" in line or "SHAPE" in line]
        self.assertEqual(lines(xdpyinfo(p.display, "-queryExtensions")),
                         lines(xdpyinfo(self.xvfb.display, "-queryExtensions")))
        through = xdpyinfo(p.display, "-ext", "SYNC", "-ext", "SHAPE")
        direct = xdpyinfo(self.xvfb.display, "-ext", "SYNC", "-ext", "SHAPE")
        tail = lambda out: out[out.index("SHAPE version"):]
        self.assertIn("SERVERTIME", tail(direct))
        self.assertEqual(tail(through), tail(direct))

    def test_counters_and_alarms_as_the_server_answers_both_byte_orders(self):
        p = self.start_proxy()
        for big_endian in (False, True):
            with self.subTest(big_endian=big_endian):
                through = counter_story(p.number, big_endian)
                direct = counter_story(self.wide.number, big_endian)
                self.assertEqual(through[:3], direct[:3])
                # The alarm fired and was destroyed; each time is the
                # server's own.
                self.assertEqual(len(direct[1]), 2)
                self.assertTrue(all(through[2]))
                # The counter that went is named by its id, the client's.
                self.assert_sync_errors(through[3], direct[3], [(0, 1, QUERY_COUNTER)])

    def wait_story(self, number):
        """A waits on its own counter; B, another client, changes it. What A
        gets, and whether A's connection answered nothing while it waited
        and B was served meanwhile."""
        a, b = Sync(number), Sync(number)
        counter = a.create_counter(0)
        a.sync()
        a.sync_request(AWAIT, a.await_condition(counter, 3, threshold=2))
        pending = a.send(rawclient.GET_INPUT_FOCUS, 0)
        held = not select.select([a.s], [], [], 0.5)[0]
        b.sync()  # the others go on meanwhile
        b.sync_request(SET_COUNTER, b.pack("I", counter) + b.value(10))
        b.sync()
        a.reply(pending)
        events = [e for e, _ in a.sync_events()]
        a.close()
        b.close()
        return held, events

    def test_a_wait_on_ones_own_counter_ends_when_another_client_changes_it(self):
        p = self.start_proxy()
        through, direct = self.wait_story(p.number), self.wait_story(self.wide.number)
        self.assertEqual(through, direct)
        self.assertTrue(direct[0])
        self.assertEqual(len(direct[1]), 1)  # CounterNotify: the value passed the threshold

    def test_a_waiting_clients_cursor_holds_nobody(self):
        """A client waits, then asks for a glyph cursor, whose glyphs the
        proxy reads once its connection has caught up: while the wait lasts
        the others are served, and when another client ends it the cursor
        is there, as on the server."""
        p = self.start_proxy()
        for number in (p.number, self.wide.number):
            with self.subTest(direct=number != p.number):
                a, b = Sync(number), Sync(number)
                font, cursor = a.new_id(), a.new_id()
                name = b"cursor"
                a.send(45, 0, a.pack("IHxx", font, len(name)) + name + b"\0\0")  # OpenFont
                counter = a.create_counter(0)
                a.sync()
                a.sync_request(AWAIT, a.await_condition(counter, 1))
                a.send(94, 0, a.pack("IIIHHHHHHHH", cursor, font, font, 68, 69, 0, 0, 0, 65535, 65535, 65535))
                window = a.create_window(10, 10, 20, 20, mask=0x4000, values=(cursor,))  # CWCursor
                pending = a.send(rawclient.GET_INPUT_FOCUS, 0)
                # The others are served while it waits.
                b.s.settimeout(10)
                b.sync()
                self.assertFalse(select.select([a.s], [], [], 0.3)[0])
                b.sync_request(SET_COUNTER, b.pack("I", counter) + b.value(1))
                b.sync()
                a.reply(pending)
                self.assertEqual(a.errors, [])
                self.assertIsNotNone(window)
                a.close()
                b.close()

    def sync_request_story(self, number):
        """The window manager's sync-request protocol: the application makes
        a counter and tells it (here directly); the window manager makes an
        alarm on that counter of another client and asks; the application
        answers by setting its counter; the window manager hears of it."""
        app, wm = Sync(number), Sync(number)
        counter = app.create_counter(0)
        app.sync()
        alarm = wm.create_alarm(counter, 1, test=POSITIVE_COMPARISON)
        r = bytearray(wm.reply(wm.sync_request(QUERY_ALARM, wm.pack("I", alarm))))
        named = wm.unpack("I", r[8:12])[0]
        r[8:12] = b"\0" * 4
        for value in (1, 2):
            wm.sync_request(CHANGE_ALARM, wm.pack("II", alarm, CA_VALUE) + wm.value(value))
            wm.sync()
            app.sync_request(SET_COUNTER, app.pack("I", counter) + app.value(value))
            app.sync()
            wm.sync()
        events = [e for e, _ in wm.sync_events()]
        wm.close()
        app.close()
        return named - app.base, bytes(r), events

    def test_a_window_manager_hears_the_applications_sync_counter(self):
        p = self.start_proxy()
        through, direct = self.sync_request_story(p.number), self.sync_request_story(self.wide.number)
        self.assertEqual(through, direct)
        self.assertEqual(direct[0], 1)  # the application's counter, as the application made it
        self.assertEqual(len(direct[2]), 2)

    def departure_story(self, number):
        """A client's objects go with it: another client finds them gone."""
        a, b = Sync(number), Sync(number)
        window = a.create_window(10, 10, 10, 10)
        counter, alarm = a.create_counter(1), a.new_id()
        a.sync_request(CREATE_ALARM, a.pack("III", alarm, CA_COUNTER, counter))
        fence = a.new_id()
        a.sync_request(CREATE_FENCE, a.pack("IIBxxx", window, fence, 0))
        a.sync()
        alive = [b.query_counter(counter) is not None]
        a.close()
        time.sleep(0.3)
        b.sync()
        errors = []
        for minor, id in ((QUERY_COUNTER, counter), (QUERY_ALARM, alarm), (QUERY_FENCE, fence)):
            sequence = b.sync_request(minor, b.pack("I", id))
            b.sync()
            error = b.error_of(sequence)
            errors.append(error and (error[0] - b.first_error, error[1] - a.base, *error[2:3]))
        b.close()
        return alive, errors

    def test_a_clients_counters_alarms_and_fences_go_with_it(self):
        p = self.start_proxy()
        holder = Sync(p.number)  # keeps the proxy from resetting
        try:
            through, direct = self.departure_story(p.number), self.departure_story(self.wide.number)
        finally:
            holder.close()
        self.assertEqual(through[0], [True])
        self.assert_sync_errors(through[1], direct[1],
                                [(0, 2, QUERY_COUNTER), (1, 3, QUERY_ALARM), (2, 4, QUERY_FENCE)])

    def assert_sync_errors(self, through, direct, expected):
        """SYNC's errors (index, bad value, minor) through the proxy carry
        the ids the requests named, as the client made them; the server's
        own give the same errors for the same requests, but a value only
        where it sets one (the server leaves some of its refusals with a
        value left from before)."""
        self.assertEqual(through, expected)
        self.assertEqual([(e[0], e[2]) for e in direct], [(e[0], e[2]) for e in expected])

    def refusals(self, number):
        """Hostile and odd SYNC requests, and what each is answered: the
        error as two servers answer it alike (its code from the first error
        of the extension for SYNC's own), or None."""
        c, other = Sync(number), Sync(number)
        others_window = other.create_window(0, 0, 5, 5)
        other.sync()
        counter, unknown = c.create_counter(0), c.new_id()
        alarm = c.create_alarm(counter, 5)
        window = c.create_window(SEAM - 5, 10, 10, 10)
        fence = c.new_id()
        c.sync_request(CREATE_FENCE, c.pack("IIBxxx", window, fence, 0))
        c.sync()
        server_time = c.unpack("I", c.reply(c.sync_request(LIST_COUNTERS))[32 + 0:32 + 4])[0]
        condition = c.await_condition(counter, 0)
        cases = {
            "set an unknown counter": (SET_COUNTER, c.pack("I", unknown) + c.value(1)),
            "query None": (QUERY_COUNTER, c.pack("I", 0)),
            "destroy a system counter": (DESTROY_COUNTER, c.pack("I", server_time)),
            "set a system counter": (SET_COUNTER, c.pack("I", server_time) + c.value(1)),
            "create with another client's id": (CREATE_COUNTER, c.pack("I", other.base | 7) + c.value(0)),
            "create over an alarm": (CREATE_COUNTER, c.pack("I", alarm) + c.value(0)),
            "create counter too short": (CREATE_COUNTER, c.pack("I", c.new_id())),
            "await, no condition": (AWAIT, b""),
            "await, half a condition": (AWAIT, condition[:12]),
            "await, an unknown counter": (AWAIT, c.await_condition(unknown, 0)),
            "await, an alarm for a counter": (AWAIT, c.await_condition(alarm, 0)),
            "await, None": (AWAIT, c.await_condition(0, 0)),
            "await, bad test": (AWAIT, c.await_condition(counter, 0, test=9)),
            "alarm, unknown bits": (CREATE_ALARM, c.pack("III", c.new_id(), 64, 0)),
            "alarm, short list": (CREATE_ALARM, c.pack("III", c.new_id(), CA_VALUE, 0)),
            "alarm, long list": (CREATE_ALARM, c.pack("IIII", c.new_id(), CA_EVENTS, 1, 0)),
            "alarm, unknown counter": (CREATE_ALARM, c.pack("III", c.new_id(), CA_COUNTER, unknown)),
            "alarm, bad value type": (CREATE_ALARM, c.pack("III", c.new_id(), CA_VALUE_TYPE, 7)),
            "alarm, bad events": (CREATE_ALARM, c.pack("III", c.new_id(), CA_EVENTS, 2)),
            "change an unknown alarm": (CHANGE_ALARM, c.pack("II", unknown, 0)),
            "change to an unknown counter": (CHANGE_ALARM, c.pack("III", alarm, CA_COUNTER, unknown)),
            "query a counter for an alarm": (QUERY_ALARM, c.pack("I", counter)),
            "destroy an unknown alarm": (DESTROY_ALARM, c.pack("I", unknown)),
            "priority of an unknown resource": (SET_PRIORITY, c.pack("Ii", unknown, 3)),
            "priority of the root": (GET_PRIORITY, c.pack("I", c.root)),
            "priority of the other client": (GET_PRIORITY, c.pack("I", others_window)),
            "priority of the other client, set": (SET_PRIORITY, c.pack("Ii", others_window, 5)),
            "the other client's priority": (GET_PRIORITY, c.pack("I", others_window)),
            "fence on an unknown drawable": (CREATE_FENCE, c.pack("IIBxxx", unknown, c.new_id(), 0)),
            "fence over a counter": (CREATE_FENCE, c.pack("IIBxxx", window, counter, 0)),
            "trigger an unknown fence": (TRIGGER_FENCE, c.pack("I", unknown)),
            "trigger a counter": (TRIGGER_FENCE, c.pack("I", counter)),
            "await an unknown fence": (AWAIT_FENCE, c.pack("I", unknown)),
            "await no fence": (AWAIT_FENCE, b""),
            "query the fence": (QUERY_FENCE, c.pack("I", fence)),
            "initialize too long": (INITIALIZE, c.pack("BBxxI", 3, 1, 0)),
        }
        answers = {}
        for label, (minor, body) in cases.items():
            error = c.refusal(c.major, minor, body, (other,))
            if error and error[0] >= c.first_error:
                error = (f"sync+{error[0] - c.first_error}", *error[1:])
            answers[label] = error
        # The priority set on the other client is the one it gets.
        answers["other's own priority"] = other.unpack("i", other.reply(other.sync_request(
            GET_PRIORITY, other.pack("I", 0)))[8:12])[0]
        c.close()
        other.close()
        return answers

    def test_refused_requests_get_the_servers_errors_with_the_clients_ids(self):
        p = self.start_proxy()
        through, direct = self.refusals(p.number), self.refusals(self.wide.number)
        for label in direct:
            self.assertEqual(through[label], direct[label], label)
        self.assertEqual(direct["set an unknown counter"][:2], ("sync+0", 2))  # BadCounter, the client's id
        self.assertEqual(direct["change an unknown alarm"][0], "sync+1")
        self.assertEqual(direct["trigger an unknown fence"][0], "sync+2")




if __name__ == "__main__":
    harness.main()
