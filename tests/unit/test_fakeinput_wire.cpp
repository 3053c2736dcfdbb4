// The fake-input and power extension clients on the wire, against a
// scripted server that offers the extensions no real server here has: the
// bytes of each request, the replies read back, the acknowledgement waits
// of XTestExtension1, and the remote-control library's method choice.
#include "scripted_xserver.h"

#include "Base/logging.h"
#include "XToolkit/fbpm.h"
#include "XToolkit/jixinput.h"
#include "XToolkit/xcontrol.h"
#include "XToolkit/xtestext1.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xext.h>

namespace {

using Bytes = ScriptedXServer::Bytes;

constexpr uint8_t controlMajor = 140, ext1Major = 141, fbpmMajor = 142, inputMajor = 131;
constexpr uint8_t ext1Event = 90, inputEvent = 70;

int quietErrors(Display *, XErrorEvent *) { return 0; }
int quietExtensionErrors(Display *, const char *, const char *) { return 0; }

class ScriptedServer : public ::testing::Test {
protected:
  void open(std::vector<ScriptedXServer::Extension> extensions) {
    server = std::make_unique<ScriptedXServer>(std::move(extensions));
    ASSERT_TRUE(server->start());
    // The version query of XTestExtension1's capacity, and its
    // acknowledgements: scripted per test through `capacity` and `acks`.
    server->answer(ext1Major, [this](const Bytes &r, uint16_t sequence) -> Bytes {
      if (r[1] == xtestExt1QueryInputSize) {
        Bytes reply = ScriptedXServer::reply(sequence);
        storeField<uint32_t>(reply.data() + 8, capacity);
        return reply;
      }
      if (r[1] == xtestExt1FakeInput && loadField<uint32_t>(r.data() + 4) == 1 && acks)
        return ScriptedXServer::event(ext1Event + 1, sequence);
      if (r[1] == xtestExt1GetInput) {
        Bytes e = ScriptedXServer::event(ext1Event, sequence);
        for (int i = 0; i < 28; ++i)
          e[4 + i] = static_cast<uint8_t>(i + 1);
        return e;
      }
      return {};
    });
    server->answer(controlMajor, [](const Bytes &r, uint16_t sequence) -> Bytes {
      if (r[1] != xcontrolQueryVersion)
        return {};
      Bytes reply = ScriptedXServer::reply(sequence);
      reply[1] = 3;
      storeField<uint16_t>(reply.data() + 8, 7);
      return reply;
    });
    server->answer(fbpmMajor, [](const Bytes &r, uint16_t sequence) -> Bytes {
      Bytes reply = ScriptedXServer::reply(sequence);
      switch (r[1]) {
      case 0:
        storeField<uint16_t>(reply.data() + 8, 1);
        storeField<uint16_t>(reply.data() + 10, 2);
        return reply;
      case 1:
        reply[8] = 1;
        return reply;
      case 7:
        storeField<uint16_t>(reply.data() + 8, 3);
        reply[10] = 1;
        return reply;
      default:
        return {};
      }
    });
    // XInput 1.3 with no devices, for the library's start.
    server->answer(inputMajor, [](const Bytes &r, uint16_t sequence) -> Bytes {
      Bytes reply = ScriptedXServer::reply(sequence);
      if (r[1] == 1) { // GetExtensionVersion
        storeField<uint16_t>(reply.data() + 8, 1);
        storeField<uint16_t>(reply.data() + 10, 3);
        reply[12] = 1;
      }
      return reply; // ListInputDevices: none
    });
    XSetErrorHandler(quietErrors);
    XSetExtensionErrorHandler(quietExtensionErrors);
    display = XOpenDisplay(server->name.c_str());
    ASSERT_NE(display, nullptr);
  }
  void TearDown() override {
    if (display)
      XCloseDisplay(display);
  }
  // The extension's requests sent so far, after a round trip.
  std::vector<ScriptedXServer::Request> sent(uint8_t major) {
    XSync(display, False);
    return server->requests(major);
  }

  std::unique_ptr<ScriptedXServer> server;
  Display *display = nullptr;
  uint32_t capacity = 10;
  bool acks = true;
};

const std::vector<ScriptedXServer::Extension> allExtensions = {
    {controlExtensionName, controlMajor, 0, 0},
    {xtestExt1ExtensionName, ext1Major, ext1Event, 0},
    {fbpmExtensionName, fbpmMajor, 0, 0},
    {"XInputExtension", inputMajor, inputEvent, 150},
};

} // namespace

TEST_F(ScriptedServer, ControlRequestsCarryTheirFieldsWhereTheWireHasThem) {
  open(allExtensions);
  int event, error, major, minor;
  ASSERT_EQ(XControlQueryExtension(display, &event, &error, &major, &minor), 1);
  EXPECT_EQ(major, 3);
  EXPECT_EQ(minor, 7);
  EXPECT_EQ(xcontrolEventBase(display), inputEvent);
  int eight[8] = {1, -2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char *what;
    std::function<int()> call;
    uint8_t type, detail;
    uint32_t delay, root;
    int16_t x, y;
    uint8_t device;
    size_t length;
  } cases[] = {
      {"key press", [&] { return XControlFakeKeyEvent(display, 38, True, 5); }, 2, 38, 5, 0, 0, 0, 0, 36},
      {"key release", [&] { return XControlFakeKeyEvent(display, 38, False, 0); }, 3, 38, 0, 0, 0, 0, 0, 36},
      {"button press", [&] { return XControlFakeButtonEvent(display, 1, True, 0); }, 4, 1, 0, 0, 0, 0, 0, 36},
      {"button release", [&] { return XControlFakeButtonEvent(display, 3, False, 9); }, 5, 3, 9, 0, 0, 0, 0, 36},
      {"motion, current screen", [&] { return XControlFakeMotionEvent(display, -1, 10, 20, 0); }, 6, 0, 0, 0, 10, 20, 0, 36},
      {"motion, screen 0", [&] { return XControlFakeMotionEvent(display, 0, 1000, 700, 0); }, 6, 0, 0, ScriptedXServer::rootWindow, 1000, 700, 0, 36},
      {"relative motion", [&] { return XControlFakeRelativeMotionEvent(display, -5, 7, 0); }, 6, 1, 0, 0, -5, 7, 0, 36},
      {"device key", [&] { return XControlFakeDeviceKeyEvent(display, 4, 50, True, nullptr, 0, 0); }, inputEvent + 1, 50, 0, 0, 0, 0, 4, 36},
      {"device button release", [&] { return XControlFakeDeviceButtonEvent(display, 4, 2, False, eight, 3, 0); }, inputEvent + 4, 2, 0, 0, 0, 0, 0x84, 68},
      {"proximity out", [&] { return XControlFakeProximityEvent(display, 5, False, nullptr, 0, 0); }, inputEvent + 9, 0, 0, 0, 0, 0, 5, 36},
      {"device motion, 8 axes", [&] { return XControlFakeDeviceMotionEvent(display, 6, True, 2, eight, 8, 0); }, inputEvent + 5, 1, 0, 0, 0, 0, 0x86, 100},
  };
  for (const Case &c : cases) {
    server->clear();
    ASSERT_EQ(c.call(), 1) << c.what;
    auto requests = sent(controlMajor);
    ASSERT_EQ(requests.size(), 1u) << c.what;
    const Bytes &r = requests[0].bytes;
    ASSERT_EQ(r.size(), c.length) << c.what;
    EXPECT_EQ(r[1], xcontrolFakeInput) << c.what;
    EXPECT_EQ(loadField<uint16_t>(r.data() + 2), c.length / 4) << c.what;
    EXPECT_EQ(r[4], c.type) << c.what;
    EXPECT_EQ(r[5], c.detail) << c.what;
    EXPECT_EQ(loadField<uint32_t>(r.data() + 8), c.delay) << c.what;
    EXPECT_EQ(loadField<uint32_t>(r.data() + 12), c.root) << c.what;
    EXPECT_EQ(loadField<int16_t>(r.data() + 24), c.x) << c.what;
    EXPECT_EQ(loadField<int16_t>(r.data() + 26), c.y) << c.what;
    EXPECT_EQ(r[35], c.device) << c.what;
  }
  // The eight axes of the last case: two valuator events of six and two.
  auto requests = server->requests(controlMajor);
  const uint8_t *first = requests[0].bytes.data() + 36, *second = first + 32;
  EXPECT_EQ(first[0], inputEvent);
  EXPECT_EQ(first[1], 6);
  EXPECT_EQ(first[6], 8);
  EXPECT_EQ(first[7], 2);
  EXPECT_EQ(second[7], 8);
  EXPECT_EQ(loadField<int32_t>(first + 12), -2);
  EXPECT_EQ(loadField<int32_t>(second + 8), 7);
  EXPECT_EQ(loadField<int32_t>(second + 16), 0); // no seventh value in the second event
}

TEST_F(ScriptedServer, ControlRefusesWhatTheWireCannotCarry) {
  open(allExtensions);
  int one = 1;
  EXPECT_EQ(XControlFakeKeyEvent(display, 256, True, 0), 0);
  EXPECT_EQ(XControlFakeMotionEvent(display, 1, 0, 0, 0), 0); // one screen only
  EXPECT_EQ(XControlFakeDeviceKeyEvent(display, 128, 9, True, nullptr, 0, 0), 0);
  EXPECT_EQ(XControlFakeDeviceMotionEvent(display, 2, False, 0, nullptr, 1, 0), 0);
  EXPECT_EQ(XControlFakeDeviceMotionEvent(display, 2, False, -1, &one, 1, 0), 0);
  EXPECT_TRUE(sent(controlMajor).empty());
}

TEST_F(ScriptedServer, ControlWithoutTheExtensionOrWithoutXInputSendsNothing) {
  open({{controlExtensionName, controlMajor, 0, 0}});
  EXPECT_EQ(xcontrolEventBase(display), 0);
  EXPECT_EQ(XControlFakeDeviceButtonEvent(display, 2, 1, True, nullptr, 0, 0), 0);
  EXPECT_EQ(XControlFakeKeyEvent(display, 30, True, 0), 1);
  EXPECT_EQ(sent(controlMajor).size(), 1u);
  XCloseDisplay(display);
  display = nullptr;
  open({});
  int e, f, ma, mi;
  EXPECT_EQ(XControlQueryExtension(display, &e, &f, &ma, &mi), 0);
  EXPECT_EQ(XControlFakeKeyEvent(display, 30, True, 0), 0);
  EXPECT_EQ(xcontrolEventBase(display), -1);
}

TEST_F(ScriptedServer, DiscardDropsOnlyUnsentRequestsAndKeepsSequenceNumbersInStep) {
  open(allExtensions);
  ASSERT_EQ(xcontrolEventBase(display), inputEvent); // the record first: it asks the server
  XSync(display, False);
  unsigned long before = XNextRequest(display);
  ASSERT_EQ(XControlFakeKeyEvent(display, 38, True, 0), 1);
  ASSERT_EQ(XControlFakeKeyEvent(display, 38, False, 0), 1);
  EXPECT_EQ(XControlDiscard(display), 1);
  EXPECT_EQ(XNextRequest(display), before);
  EXPECT_EQ(XControlDiscard(display), 0);
  // A round trip after the discard is still answered as its own.
  int e, f, major, minor;
  ASSERT_EQ(XControlQueryExtension(display, &e, &f, &major, &minor), 1);
  EXPECT_EQ(major, 3);
  auto requests = sent(controlMajor);
  ASSERT_EQ(requests.size(), 1u); // the version query, no fake input
  EXPECT_EQ(requests[0].bytes[1], xcontrolQueryVersion);
}

TEST_F(ScriptedServer, XTestExt1PacksActionsAsTheWireLaysThemOut) {
  open(allExtensions);
  struct Case {
    const char *what;
    std::function<int()> call;
    Bytes actions;
  } cases[] = {
      {"key press", [&] { return XTestPressKey(display, 0, 5, 38, xtestExt1Press); }, {0x01, 0x26, 5, 0}},
      {"key release", [&] { return XTestPressKey(display, 0, 5, 38, xtestExt1Release); }, {0x05, 0x26, 5, 0}},
      {"button stroke, device 2", [&] { return XTestPressButton(display, 2, 0, 3, xtestExt1Stroke); },
       {0x21, 3, 0, 0, 0x25, 3, 10, 0}},
      {"small move", [&] {
         unsigned long d = 0; int x = 3, y = -2;
         return XTestMovePointer(display, 0, &d, &x, &y, 1); }, {0x0A, 0x23, 0, 0}},
      {"jump", [&] {
         unsigned long d = 7; int x = 23, y = -2;
         return XTestMovePointer(display, 0, &d, &x, &y, 1); }, {0x03, 0, 23, 0, 0xfe, 0xff, 7, 0}},
      {"long delay first", [&] { return XTestPressKey(display, 1, 70000, 9, xtestExt1Press); },
       {0xF0, 0, 0, 0, 0x70, 0x11, 0x01, 0x00, 0x11, 9, 0, 0}},
  };
  for (const Case &c : cases) {
    server->clear();
    ASSERT_EQ(c.call(), 0) << c.what;
    ASSERT_EQ(XTestFlush(display), 0) << c.what;
    std::vector<ScriptedXServer::Request> requests;
    for (auto &r : sent(ext1Major))
      if (r.bytes[1] == xtestExt1FakeInput)
        requests.push_back(r);
    ASSERT_EQ(requests.size(), 1u) << c.what;
    const Bytes &r = requests[0].bytes;
    ASSERT_EQ(r.size(), xtestExt1FakeInputSize) << c.what;
    EXPECT_EQ(loadField<uint16_t>(r.data() + 2), 18) << c.what;
    EXPECT_EQ(loadField<uint32_t>(r.data() + 4), 1u) << c.what; // the flush asks for the ack
    EXPECT_EQ(Bytes(r.begin() + 8, r.begin() + 8 + static_cast<long>(c.actions.size())), c.actions)
        << c.what;
    EXPECT_EQ(Bytes(r.begin() + 8 + static_cast<long>(c.actions.size()), r.end()),
              Bytes(64 - c.actions.size(), 0))
        << c.what;
  }
}

TEST_F(ScriptedServer, XTestExt1RefusesArgumentsOutOfRangeAndSendsNothing) {
  open(allExtensions);
  unsigned long d = 0;
  int x = 40000, y = 0;
  EXPECT_EQ(XTestPressKey(display, 0, 0, 7, xtestExt1Press), -1);
  EXPECT_EQ(XTestPressKey(display, 16, 0, 38, xtestExt1Press), -1);
  EXPECT_EQ(XTestPressKey(display, 0, 0, 38, 3), -1);
  EXPECT_EQ(XTestPressButton(display, 0, 0, 8, xtestExt1Press), -1);
  EXPECT_EQ(XTestPressButton(display, 0, 0, 0, xtestExt1Press), -1);
  EXPECT_EQ(XTestMovePointer(display, 0, &d, &x, &y, 1), -1);
  EXPECT_EQ(XTestFakeInput(display, nullptr, 65, 0), -1);
  EXPECT_EQ(XTestFlush(display), 0); // nothing buffered: nothing to wait for
  for (const auto &r : sent(ext1Major))
    EXPECT_NE(r.bytes[1], xtestExt1FakeInput);
}

TEST_F(ScriptedServer, XTestExt1NeverLeavesMoreActionsUnacknowledgedThanTheServerHolds) {
  struct Case {
    uint32_t capacity;
    int actions;
    std::vector<std::pair<size_t, uint32_t>> requests; // actions, ack flag
  } cases[] = {
      {1, 3, {{1, 1}, {1, 1}, {1, 1}}},
      {2, 3, {{2, 1}, {1, 1}}},
      {10, 3, {{3, 1}}},
      {100, 17, {{16, 0}, {1, 1}}}, // the 64-byte buffer fills first
      {20, 21, {{16, 0}, {4, 1}, {1, 1}}},
  };
  for (const Case &c : cases) {
    capacity = c.capacity;
    open(allExtensions);
    for (int i = 0; i < c.actions; ++i)
      ASSERT_EQ(XTestPressKey(display, 0, 0, 38, i % 2 ? xtestExt1Release : xtestExt1Press), 0)
          << c.capacity;
    ASSERT_EQ(XTestFlush(display), 0);
    std::vector<std::pair<size_t, uint32_t>> seen;
    for (const auto &r : sent(ext1Major)) {
      if (r.bytes[1] != xtestExt1FakeInput)
        continue;
      size_t n = 0;
      while (n < 16 && r.bytes[8 + 4 * n] != 0)
        ++n;
      seen.push_back({n, loadField<uint32_t>(r.bytes.data() + 4)});
    }
    EXPECT_EQ(seen, c.requests) << "capacity " << c.capacity;
    XCloseDisplay(display);
    display = nullptr;
  }
}

TEST_F(ScriptedServer, XTestExt1WithNoCapacityOrNoAcknowledgementFails) {
  capacity = 0;
  open(allExtensions);
  EXPECT_EQ(XTestPressKey(display, 0, 0, 38, xtestExt1Press), -1);
  XCloseDisplay(display);
  display = nullptr;

  capacity = 1;
  acks = false;
  uint64_t saved = xtestExt1AckTimeout;
  xtestExt1AckTimeout = 200;
  open(allExtensions);
  ASSERT_EQ(XTestPressKey(display, 0, 0, 38, xtestExt1Press), 0);
  EXPECT_EQ(XTestFlush(display), -1);
  // The display stays usable after the wait gave up.
  int e, f, major, minor;
  EXPECT_EQ(XControlQueryExtension(display, &e, &f, &major, &minor), 1);
  xtestExt1AckTimeout = saved;
}

TEST_F(ScriptedServer, XTestExt1EventsReachTheQueueWithTheirActions) {
  open(allExtensions);
  ASSERT_EQ(XTestGetInput(display, 3), 0);
  ASSERT_EQ(XTestStopInput(display), 0);
  ASSERT_EQ(XTestReset(display), 0);
  auto requests = sent(ext1Major);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].bytes, (Bytes{ext1Major, 2, 2, 0, 3, 0, 0, 0}));
  EXPECT_EQ(requests[1].bytes, (Bytes{ext1Major, 3, 1, 0}));
  EXPECT_EQ(requests[2].bytes, (Bytes{ext1Major, 4, 1, 0}));
  XEvent event;
  ASSERT_TRUE(XCheckTypedEvent(display, ext1Event, &event));
  auto *converted = reinterpret_cast<XTestExt1Event *>(&event);
  EXPECT_EQ(converted->display, display);
  EXPECT_EQ(converted->actions[0], 1);
  EXPECT_EQ(converted->actions[27], 28);
  unsigned long size = 0;
  capacity = 77;
  EXPECT_EQ(XTestQueryInputSize(display, &size), 0);
  EXPECT_EQ(size, 77u);
}

TEST_F(ScriptedServer, FbpmRequestsAndReplies) {
  open(allExtensions);
  int event = -1, error = -1, major = 0, minor = 0;
  ASSERT_EQ(FBPMQueryExtension(display, &event, &error), 1);
  ASSERT_EQ(FBPMGetVersion(display, &major, &minor), 1);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 2);
  EXPECT_EQ(FBPMCapable(display), 1);
  uint16_t level = 0;
  uint8_t state = 0;
  ASSERT_EQ(FBPMInfo(display, &level, &state), 1);
  EXPECT_EQ(level, 3);
  EXPECT_EQ(state, 1);
  EXPECT_EQ(FBPMEnable(display, 2), 1);
  EXPECT_EQ(FBPMDisable(display), 1);
  auto requests = sent(fbpmMajor);
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].bytes, (Bytes{fbpmMajor, 0, 2, 0, 1, 0, 0, 0}));
  EXPECT_EQ(requests[1].bytes, (Bytes{fbpmMajor, 1, 1, 0}));
  EXPECT_EQ(requests[2].bytes, (Bytes{fbpmMajor, 7, 1, 0}));
  EXPECT_EQ(requests[3].bytes, (Bytes{fbpmMajor, 4, 2, 0, 2, 0, 0, 0}));
  EXPECT_EQ(requests[4].bytes, (Bytes{fbpmMajor, 5, 1, 0}));
}

TEST_F(ScriptedServer, StartPrefersTheControlExtensionAndFakesThroughIt) {
  open(allExtensions);
  ASSERT_EQ(jixStart(display, jixFakeInputCapability), nullptr);
  JixDisplay *record = findJixDisplay(display);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->method, jixMethodControl);
  EXPECT_EQ(record->xiVersion, 1u * 64 + 3);
  EXPECT_EQ(record->parameters[jixParamHighestButton], ScriptedXServer::buttonCount);
  server->clear();
  ASSERT_EQ(jixStart(display, jixFakeInputCapability), nullptr);
  XSync(display, False);
  EXPECT_EQ(server->requests(98).size() + server->requests(16).size(), 0u); // nothing asked again
  ASSERT_EQ(jixPressKey(display, jixKeyboardDevice, 38), nullptr);
  ASSERT_EQ(jixPressButton(display, jixMouseDevice, 2), nullptr);
  auto requests = sent(controlMajor);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].bytes[4], 2);
  EXPECT_EQ(requests[0].bytes[5], 38);
  EXPECT_EQ(requests[1].bytes[4], 4);
  EXPECT_EQ(requests[1].bytes[5], 2);
  // Stopping releases exactly what was pressed.
  server->clear();
  ASSERT_EQ(jixStop(display), nullptr);
  requests = sent(controlMajor);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].bytes[4], 5);
  EXPECT_EQ(requests[0].bytes[5], 2);
  EXPECT_EQ(requests[1].bytes[4], 3);
  EXPECT_EQ(requests[1].bytes[5], 38);
}

TEST_F(ScriptedServer, StartFallsBackToXTestExt1AndWaitsForItsAcknowledgement) {
  open({{xtestExt1ExtensionName, ext1Major, ext1Event, 0}});
  ASSERT_EQ(jixStart(display, jixFakeInputCapability), nullptr);
  JixDisplay *record = findJixDisplay(display);
  EXPECT_EQ(record->method, jixMethodXTestExt1);
  EXPECT_EQ(record->xiVersion, 0u);
  // Without XInput there is no master device for the method to fake on.
  EXPECT_NE(jixPressKey(display, jixKeyboardDevice, 38), nullptr);
  record->masterKeyboard = 1;
  ASSERT_EQ(jixPressKey(display, jixKeyboardDevice, 38), nullptr);
  auto requests = sent(ext1Major);
  ASSERT_FALSE(requests.empty());
  const Bytes &last = requests.back().bytes;
  EXPECT_EQ(loadField<uint32_t>(last.data() + 4), 1u);
  EXPECT_EQ(Bytes(last.begin() + 8, last.begin() + 12), (Bytes{0x11, 38, 0, 0}));
}

TEST_F(ScriptedServer, StartWithoutAnyMethodFailsOnTheDisplay) {
  open({});
  Error e = jixStart(display, jixFakeInputCapability);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e), "Unsupported extension XTEST (version 2.2 or higher), XTestExtension1 or "
                            "XTRAP on display " + server->name);
  // The record was made all the same; fake input stays off.
  ASSERT_NE(findJixDisplay(display), nullptr);
  EXPECT_EQ(findJixDisplay(display)->capabilities, 0);
  EXPECT_NE(jixPressKey(display, jixKeyboardDevice, 38), nullptr);
  e = jixStart(display, jixKeyboardDevicesCapability);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e), "No XInputExtension on display " + server->name);
}
