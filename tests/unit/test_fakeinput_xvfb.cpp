// The remote-control library against a real Xvfb: the method it picks,
// fake input seen by another client, pointer moves checked with xdotool,
// cursors read back through XFixes pixel by pixel, and its parameters.
#include "python_client.h"
#include "xserver_fixture.h"

#include "Base/logging.h"
#include "XToolkit/jixinput.h"
#include "XToolkit/jixpointer.h"
#include "XToolkit/xtarget.h"

#include <X11/Xlib.h>


namespace {

// Owns a focused window on screen 0 and prints each key and button event.
const char *receiverScript = R"(
import sys
from Xlib import X, display
d = display.Display(sys.argv[1])
s = d.screen()
w = s.root.create_window(0, 0, 400, 300, 0, s.root_depth, override_redirect=True,
    event_mask=X.KeyPressMask | X.KeyReleaseMask | X.ButtonPressMask | X.ButtonReleaseMask | X.ExposureMask)
w.map()
while d.next_event().type != X.Expose:
    pass
w.set_input_focus(X.RevertToParent, X.CurrentTime)
w.warp_pointer(100, 100)
d.sync()
print('ready', flush=True)
names = {X.KeyPress: 'KeyPress', X.KeyRelease: 'KeyRelease', X.ButtonPress: 'ButtonPress', X.ButtonRelease: 'ButtonRelease'}
while True:
    e = d.next_event()
    if e.type in names:
        print(names[e.type], e.detail, flush=True)
)";

std::string run(const std::string &command) {
  std::string out;
  if (FILE *p = popen(command.c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, p))
      out += buffer;
    pclose(p);
  }
  return out;
}

std::vector<std::string> logged;
void captureLog(LogType *, const char *, int, const char *text) { logged.push_back(text); }

class JixOnXvfb : public XvfbSuite {
protected:
  void SetUp() override {
    display = XOpenDisplay(xvfb->name.c_str());
    ASSERT_NE(display, nullptr);
  }
  void TearDown() override {
    if (display)
      XCloseDisplay(display);
    logHook = logLineAt;
  }
  unsigned pointerButtons() {
    Window root, child;
    int x, y, wx, wy;
    unsigned mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &wx, &wy, &mask);
    return mask & 0x1F00;
  }
  // A mapped window on screen 0 with the pointer in it, for cursor tests.
  Window pointerWindow() {
    XSetWindowAttributes a = {};
    a.override_redirect = True;
    Window w = XCreateWindow(display, RootWindow(display, 0), 0, 0, 200, 200, 0, CopyFromParent,
                             InputOutput, CopyFromParent, CWOverrideRedirect, &a);
    XMapRaised(display, w);
    XWarpPointer(display, None, w, 0, 0, 0, 0, 50, 50);
    XSync(display, False);
    return w;
  }
  std::string cursorOnScreen(int screen) {
    PythonClient reader;
    EXPECT_TRUE(reader.start(cursorImageScript, {xvfb->name + "." + std::to_string(screen)}));
    return reader.line();
  }
  Display *display = nullptr;
};

} // namespace

TEST_F(JixOnXvfb, StartPicksXTestOnceAndCountsTheStart) {
  EXPECT_STREQ(jixGetLibStatus(), "0e");
  ASSERT_EQ(jixStart(display, jixFakeInputCapability), nullptr);
  JixDisplay *record = findJixDisplay(display);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->method, jixMethodXTest);
  EXPECT_EQ(record->parameters[jixParamHighestButton], jixGetButtonCount(display, jixMouseDevice));
  EXPECT_STREQ(jixGetLibStatus(), "0e1d");
  unsigned long before = XNextRequest(display);
  ASSERT_EQ(jixStart(display, jixFakeInputCapability), nullptr);
  EXPECT_EQ(XNextRequest(display), before);
  EXPECT_GE(jixGetXIVersion(display), 2u * 64); // Xvfb has XInput 2
  EXPECT_EQ(isXDisplayImpervious(display), 0);
  ASSERT_EQ(jixStart(display, jixExclusiveControlCapability), nullptr);
  EXPECT_EQ(isXDisplayImpervious(display), 1);
  EXPECT_STREQ(jixGetLibName(), "JIXLib");
  EXPECT_EQ(std::string(jixGetLibVersion()).rfind("1.0.20", 0), 0u);
}

TEST_F(JixOnXvfb, FakedKeysAndButtonsReachAnotherClient) {
  PythonClient receiver;
  ASSERT_TRUE(receiver.start(receiverScript, {xvfb->name}));
  ASSERT_EQ(receiver.line(), "ready");
  ASSERT_EQ(jixPressKey(display, jixKeyboardDevice, 38), nullptr);
  ASSERT_EQ(jixReleaseKey(display, jixKeyboardDevice, 38), nullptr);
  ASSERT_EQ(jixPressButton(display, jixMouseDevice, 1), nullptr);
  ASSERT_EQ(jixReleaseButton(display, jixMouseDevice, 1), nullptr);
  EXPECT_EQ(receiver.line(), "KeyPress 38");
  EXPECT_EQ(receiver.line(), "KeyRelease 38");
  EXPECT_EQ(receiver.line(), "ButtonPress 1");
  EXPECT_EQ(receiver.line(), "ButtonRelease 1");
}

TEST_F(JixOnXvfb, ButtonsOutsideTheServersCountAndOtherDevicesAreRefusedOrNamed) {
  int count = jixGetButtonCount(display, jixMouseDevice);
  ASSERT_GT(count, 3);
  for (int button : {0, count + 1}) {
    Error e = jixPressButton(display, jixMouseDevice, static_cast<unsigned>(button));
    ASSERT_NE(e, nullptr) << button;
    EXPECT_EQ(std::string(e),
              "No mouse button #" + std::to_string(button) + " on display " + xvfb->name);
  }
  logged.clear();
  logHook = captureLog;
  unsigned long before = XNextRequest(display);
  EXPECT_EQ(jixPressKey(display, 3, 38), nullptr);
  EXPECT_EQ(XNextRequest(display), before);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("WIP"), std::string::npos);
  logHook = logLineAt;
  Error e = jixPressKey(display, jixKeyboardDevice, 300);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e), "No keyboard key #300 on display " + xvfb->name);
  // The key counts as xmodmap shows them.
  std::string keys = run("xmodmap -display " + xvfb->name + " -pk | grep -c '^ *[0-9]'");
  EXPECT_EQ(jixGetKeyCount(display, jixKeyboardDevice), atoi(keys.c_str()));
  EXPECT_EQ(jixGetMinKey(display, jixKeyboardDevice), 8);
  EXPECT_EQ(jixGetMaxKey(display, jixKeyboardDevice), 255);
}

TEST_F(JixOnXvfb, PressingAllButtonsStopsAtTheServersCountAndStopReleasesThem) {
  int count = jixGetButtonCount(display, jixMouseDevice);
  ASSERT_EQ(jixPressAllButtons(display, jixMouseDevice), nullptr);
  EXPECT_EQ(pointerButtons(), 0x1F00u);
  JixDisplay *record = findJixDisplay(display);
  EXPECT_EQ(record->pressedButtons, (1u << count) - 1);
  // A second call finds everything down and sends nothing.
  unsigned long before = XNextRequest(display);
  ASSERT_EQ(jixPressAllButtons(display, jixMouseDevice), nullptr);
  EXPECT_EQ(XNextRequest(display) - before, 1u); // the pointer query only
  ASSERT_EQ(jixPressKey(display, jixKeyboardDevice, 50), nullptr);
  ASSERT_EQ(jixStop(display), nullptr);
  EXPECT_EQ(pointerButtons(), 0u);
  EXPECT_EQ(record->pressedButtons, 0u);
  char keys[32];
  XQueryKeymap(display, keys);
  EXPECT_EQ(keys[50 / 8] & (1 << (50 % 8)), 0);
}

TEST_F(JixOnXvfb, MovePointerLandsWhereAskedOnEitherScreen) {
  struct Case {
    int screen, x, y, step;
  } cases[] = {{1, 10, 20, 0}, {0, 500, 400, 0}, {1, 1023, 767, 0}, {1, 3, 1, 1}};
  for (const Case &c : cases) {
    if (c.step) {
      ASSERT_EQ(jixMovePointer(display, jixMouseDevice, c.screen, 0, 0), nullptr);
      ASSERT_EQ(jixSetInt(display, jixParamPointerStepDelay, c.step), nullptr);
    }
    ASSERT_EQ(jixMovePointer(display, jixMouseDevice, c.screen, c.x, c.y), nullptr);
    XSync(display, False);
    std::string shown = run("DISPLAY=" + xvfb->name + " xdotool getmouselocation --shell");
    EXPECT_NE(shown.find("X=" + std::to_string(c.x) + "\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Y=" + std::to_string(c.y) + "\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("SCREEN=" + std::to_string(c.screen) + "\n"), std::string::npos) << shown;
  }
  EXPECT_NE(jixMovePointer(display, jixMouseDevice, 2, 0, 0), nullptr);
}

TEST_F(JixOnXvfb, ParametersRefuseIndicesOutsideTheTableAndDelaysStayBounded) {
  EXPECT_EQ(jixGetInt(display, jixParamSpeed), 100); // starts the record
  for (int index : {-1, jixParameterCount}) {
    Error e = jixSetInt(display, index, 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e),
              "No parameter #" + std::to_string(index) + " on display " + xvfb->name);
  }
  struct Case {
    int speed;
    uint32_t ms;
    uint64_t wait;
  } cases[] = {
      {50, 75, 37}, {100, 0, 0}, {100, 250, 250}, {200, 0xFFFFFFFF, jixMaxDelay}, {-50, 1000, 0},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(jixSetInt(display, jixParamSpeed, c.speed), nullptr);
    EXPECT_EQ(jixGetDelayMilliseconds(display, c.ms), c.wait) << c.speed << " " << c.ms;
  }
  jixResetParameters(display);
  int defaults[jixParameterCount] = {1, 100, 0, 0, 0, jixGetButtonCount(display, jixMouseDevice),
                                     100, 100, 100, 0, 75, 75, 0, 1, 200};
  for (int i = 0; i < jixParameterCount; ++i)
    EXPECT_EQ(jixGetInt(display, i), defaults[i]) << i;
}

TEST_F(JixOnXvfb, UndoScreenCrossingPutsThePointerOnTheNearestEdge) {
  struct Case {
    int fromX0, fromY0, x, y, toX0, toY0, outX, outY;
  } cases[] = {
      {0, 0, -5, 900, 1024, 0, 0, 767},   // left of the to screen: x 0, y clipped
      {1024, 0, 10, 10, 0, 0, 1023, 10},  // right of it
      {0, 0, 500, 300, 0, 0, 500, 0},     // inside: onto the nearest edge
      {0, 768, 20, -10, 0, 0, 20, 767},   // below it
  };
  for (const Case &c : cases) {
    int x = -1, y = -1;
    jixUndoScreenCrossingOfPointer(display, 1, c.fromX0, c.fromY0, c.x, c.y, 0, c.toX0, c.toY0,
                                   &x, &y);
    EXPECT_EQ(x, c.outX) << c.x << "," << c.y;
    EXPECT_EQ(y, c.outY) << c.x << "," << c.y;
  }
}

TEST_F(JixOnXvfb, CursorsReadBackPixelByPixel) {
  Window window = pointerWindow();
  struct Case {
    const char *what;
    std::function<void()> set;
    std::string image;
  } cases[] = {
      {"invisible", [&] { jixSetInvisiblePointer(display, 0, window, jixMouseDevice); },
       "1 1 0 0 00000000"},
      // Black on white, source and mask the cross.
      {"crosshair 5x5", [&] { jixSetCrosshairPointer(display, 0, window, jixMouseDevice, 5, 5); },
       "5 5 2 2 00000000 00000000 ff000000 00000000 00000000 "
       "00000000 00000000 ff000000 00000000 00000000 "
       "ff000000 ff000000 ff000000 ff000000 ff000000 "
       "00000000 00000000 ff000000 00000000 00000000 "
       "00000000 00000000 ff000000 00000000 00000000"},
      // White on black, source all set, mask the frame.
      {"square 4x3", [&] { jixSetSquarePointer(display, 0, window, jixMouseDevice, 4, 3); },
       "4 3 2 1 ffffffff ffffffff ffffffff ffffffff ffffffff 00000000 00000000 ffffffff "
       "ffffffff ffffffff ffffffff ffffffff"},
      {"dot", [&] { jixSetDotPointer(display, 0, window, jixMouseDevice); },
       "2 2 1 1 ff000000 ff000000 00000000 00000000"},
  };
  for (const Case &c : cases) {
    c.set();
    XSync(display, False);
    EXPECT_EQ(cursorOnScreen(0), c.image) << c.what;
  }
  EXPECT_EQ(jixCreateCrosshairPointer(display, 0, 2, 5), 0u);
  EXPECT_EQ(jixCreateSquarePointer(display, 0, 0, 5), 0u);
  // Too small a shape leaves the window with its parent's cursor.
  jixSetCrosshairPointer(display, 0, window, jixMouseDevice, 2, 2);
  XSync(display, False);
  std::string rootCursor = cursorOnScreen(0);
  XUnmapWindow(display, window);
  XSync(display, False);
  EXPECT_EQ(cursorOnScreen(0), rootCursor);
}

TEST_F(JixOnXvfb, EveryShapeIsMadeWithinItsSizeAndHotSpot) {
  Window window = pointerWindow();
  struct Case {
    const char *what;
    void (*set)(Display *, int, Window, unsigned);
    const char *head;
  } cases[] = {
      {"busy", jixSetBusyPointer, nullptr},
      {"playback", jixSetPlaybackPointer, "16 16 8 8 "},
      {"pause", jixSetPausePointer, "16 16 8 8 "},
      {"stop", jixSetStopPointer, "20 16 10 8 "},
      {"no way", jixSetNoWayPointer, "16 16 7 7 "},
      {"normal", jixSetNormalPointer, nullptr},
  };
  for (const Case &c : cases) {
    c.set(display, 0, window, jixMouseDevice);
    XSync(display, False);
    std::string image = cursorOnScreen(0);
    if (c.head) {
      EXPECT_EQ(image.rfind(c.head, 0), 0u) << c.what << ": " << image.substr(0, 20);
    }
    EXPECT_NE(image.find("ff"), std::string::npos) << c.what; // something is drawn
  }
  for (auto make : {jixCreateScreenshotPointer, jixCreateRecordPointer}) {
    Cursor cursor = make(display, 0);
    ASSERT_NE(cursor, 0u);
    XDefineCursor(display, window, cursor);
    jixFreePointer(display, cursor);
    XSync(display, False);
    EXPECT_EQ(cursorOnScreen(0).rfind("32 32 16 16 ", 0), 0u);
  }
  // Another device changes nothing and says so.
  std::string before = cursorOnScreen(0);
  logged.clear();
  logHook = captureLog;
  jixSetStopPointer(display, 0, window, 3);
  logHook = logLineAt;
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("WIP"), std::string::npos);
  XSync(display, False);
  EXPECT_EQ(cursorOnScreen(0), before);
}

TEST_F(JixOnXvfb, WindowZeroChangesTheCursorOfTheActivePointerGrab) {
  pointerWindow();
  Cursor busy = jixCreateBusyPointer(display, 0);
  ASSERT_EQ(jixChangePointer(display, jixMouseDevice, busy), GrabSuccess);
  XSync(display, False);
  EXPECT_EQ(cursorOnScreen(0).rfind("1 1 ", 0), std::string::npos);
  jixSetInvisiblePointer(display, 0, 0, jixMouseDevice);
  XSync(display, False);
  EXPECT_EQ(cursorOnScreen(0), "1 1 0 0 00000000");
  ASSERT_EQ(jixChangePointer(display, jixMouseDevice, 0), GrabSuccess);
  jixFreePointer(display, busy);
}

// An Xvfb without XTEST offers no method: the start says which ones it
// looked for, and nothing is faked.
class JixWithoutXTest : public ::testing::Test {};

TEST_F(JixWithoutXTest, StartFailsWithTheMethodsItLookedFor) {
  TestXvfb bare;
  ASSERT_TRUE(bare.start({"-extension", "XTEST"}));
  Display *display = XOpenDisplay(bare.name.c_str());
  ASSERT_NE(display, nullptr);
  Error e = jixStart(display, jixFakeInputCapability);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e), "Unsupported extension XTEST (version 2.2 or higher), "
                            "XTestExtension1 or XTRAP on display " + bare.name);
  e = jixMovePointer(display, jixMouseDevice, 0, 5, 5);
  EXPECT_NE(e, nullptr);
  XCloseDisplay(display);
}
