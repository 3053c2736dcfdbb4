// gtest first: the X headers define macros (None, Bool) that clash with it.
#include <gtest/gtest.h>

#include "Base/logging.h"
#include "Base/orders.h"
#include "XToolkit/xconnect.h"
#include "XToolkit/xtarget.h"
#include "XToolkit/misc.h"
#include "xserver_fixture.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <chrono>
#include <list>
#include <fstream>
#include <future>
#include <sstream>

namespace {

TEST(XConnectionPrefix, MarkerAndLengths) {
  struct Case {
    bool marker;
    uint16_t name, data;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {true, 18, 16, {0x6C, 0x2A, 0x0B, 0, 0, 0, 0x12, 0, 0x10, 0, 0xFF, 0xFF}},
      {false, 18, 16, {0x6C, 0, 0x0B, 0, 0, 0, 0x12, 0, 0x10, 0, 0, 0}},
      {false, 0, 0, {0x6C, 0, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    uint8_t prefix[xConnectionPrefixSize];
    buildXConnectionPrefix(prefix, c.marker, c.name, c.data);
    EXPECT_EQ(std::vector<uint8_t>(prefix, prefix + 12), c.bytes);
  }
}

class XTarget : public XvfbSuite {
protected:
  XDisplayTarget targetFor(const std::string &name, uint64_t timeout = 5000) {
    XDisplayTarget t;
    initXDisplayTarget(&t);
    names.push_back(name);
    t.displayName = names.back().c_str();
    t.connectTimeout = timeout;
    return t;
  }
  std::list<std::string> names;
};

TEST_F(XTarget, OpensXvfbAndClosesWithoutErrors) {
  XDisplayTarget t = targetFor(xvfb->name);
  Display *d = nullptr;
  ASSERT_EQ(XfsOpenDisplay(&t, "xtarget-test", &d), nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(ScreenCount(d), 2);
  // The connection is fully usable: a round trip answers.
  XSync(d, False);
  EXPECT_GT(XNextRequest(d), 1u);
  EXPECT_EQ(XfsCloseDisplay(d), 0);
}

TEST_F(XTarget, MarkerOnlyForTheOpenThatAsksForIt) {
  FakeXServer relay;
  ASSERT_TRUE(relay.start(FakeXServer::Mode::relay, xvfb->number));
  XDisplayTarget t = targetFor(relay.name);
  t.impervious = 1;
  Display *marked = nullptr;
  ASSERT_EQ(XfsOpenDisplay(&t, nullptr, &marked), nullptr);
  EXPECT_EQ(imperviousXOpenDisplay, 0);
  t.impervious = 0;
  Display *plain = nullptr;
  ASSERT_EQ(XfsOpenDisplay(&t, nullptr, &plain), nullptr);
  // An open of the library's own, after the marked one.
  Display *library = XOpenDisplay(relay.name.c_str());
  ASSERT_NE(library, nullptr);
  auto prefixes = relay.prefixes();
  ASSERT_EQ(prefixes.size(), 3u);
  EXPECT_EQ(prefixes[0][0], 0x6C);
  EXPECT_EQ(prefixes[0][1], 0x2A);
  EXPECT_EQ(prefixes[0][10], 0xFF);
  EXPECT_EQ(prefixes[0][11], 0xFF);
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(prefixes[i][1], 0) << i;
    EXPECT_EQ(prefixes[i][10], 0) << i;
    EXPECT_EQ(prefixes[i][11], 0) << i;
  }
  EXPECT_EQ(ScreenCount(marked), 2);
  XSync(marked, False);
  XCloseDisplay(library);
  EXPECT_EQ(XfsCloseDisplay(plain), 0);
  EXPECT_EQ(XfsCloseDisplay(marked), 0);
}

TEST_F(XTarget, SilentServerFailsAtTheDeadline) {
  FakeXServer silent;
  ASSERT_TRUE(silent.start(FakeXServer::Mode::silent));
  XDisplayTarget t = targetFor(silent.name, 1500);
  Display *d = nullptr;
  uint64_t start = getMonotonicMilliseconds();
  Error e = XfsOpenDisplay(&t, nullptr, &d);
  uint64_t took = getMonotonicMilliseconds() - start;
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(std::string(e), "Can't connect to display '" + silent.name +
                                "' for 1 seconds - Make sure the X Window server is available "
                                "and access is granted");
  // Given up at the deadline: not before it, and not long after it.
  EXPECT_GE(took, 1500u);
  EXPECT_LT(took, 4000u);
  EXPECT_GE(silent.prefixes().size(), 1u);
}

TEST_F(XTarget, ZeroTimeoutMakesNoAttempt) {
  FakeXServer silent;
  ASSERT_TRUE(silent.start(FakeXServer::Mode::silent));
  XDisplayTarget t = targetFor(silent.name, 0);
  Display *d = nullptr;
  Error e = XfsOpenDisplay(&t, nullptr, &d);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(strstr(e, "for 0 seconds"), nullptr);
  usleep(100000);
  EXPECT_TRUE(silent.prefixes().empty());
}

TEST_F(XTarget, NoServerRetriesUntilTheDeadline) {
  XDisplayTarget t = targetFor(":999", 1200);
  Display *d = nullptr;
  uint64_t start = getMonotonicMilliseconds();
  Error e = XfsOpenDisplay(&t, nullptr, &d);
  ASSERT_NE(e, nullptr);
  EXPECT_GE(getMonotonicMilliseconds() - start, 1200u);
}

TEST_F(XTarget, CloseDoesNotWaitForTheServer) {
  TestXvfb own;
  ASSERT_TRUE(own.start());
  XDisplayTarget t = targetFor(own.name);
  t.synchronize = 1;
  Display *d = nullptr;
  ASSERT_EQ(XfsOpenDisplay(&t, nullptr, &d), nullptr);
  XCreateFontCursor(d, 68); // loads the cursor font, unloaded at close
  kill(own.pid, SIGSTOP);
  auto closing = std::async(std::launch::async, [d] { return XfsCloseDisplay(d); });
  bool done = closing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  kill(own.pid, SIGCONT); // lets a blocked close finish, so the test ends either way
  EXPECT_TRUE(done);
  closing.get();
}

// Errors come from mapping a window that does not exist.
void provokeError(Display *d) {
  XMapWindow(d, 0x1234567);
  XSync(d, False);
}

class XErrors : public XTarget {
protected:
  void SetUp() override {
    XDisplayTarget t = targetFor(xvfb->name);
    ASSERT_EQ(XfsOpenDisplay(&t, nullptr, &a), nullptr);
    ASSERT_EQ(XfsOpenDisplay(&t, nullptr, &b), nullptr);
    char dir[] = "/tmp/xerrorsXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    logPath = std::string(dir) + "/log";
    setLogTarget(logPath.c_str());
    enableLogType(logX11Errors);
  }
  void TearDown() override {
    setLogTarget("stderr");
    unlink(logPath.c_str());
    rmdir(logPath.substr(0, logPath.size() - 4).c_str());
    XfsCloseDisplay(a);
    XfsCloseDisplay(b);
  }
  std::string logged() {
    std::ifstream f(logPath);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  Display *a = nullptr, *b = nullptr;
  std::string logPath;
};

TEST_F(XErrors, SwallowedDisplayReportsItsError) {
  uint32_t before = logX11Errors->count;
  ignoreXErrors(a);
  provokeError(a);
  EXPECT_EQ(unignoreXErrors(), 1);
  ignoreXErrors(a);
  XSync(a, False);
  EXPECT_EQ(unignoreXErrors(), 0);
  EXPECT_EQ(logX11Errors->count, before);
}

TEST_F(XErrors, OtherDisplaysErrorIsLoggedWithItsText) {
  uint32_t before = logX11Errors->count;
  ignoreXErrors(a);
  provokeError(b);
  EXPECT_EQ(unignoreXErrors(), 0);
  EXPECT_EQ(logX11Errors->count, before + 1);
  EXPECT_NE(logged().find("X error BadWindow 0x1234567 in X_MapWindow"), std::string::npos)
      << logged();
}

TEST_F(XErrors, NestedSwallowingKeepsTheOuterResult) {
  // The outer caller has its error before the inner stretch starts.
  ignoreXErrors(a);
  provokeError(a);
  ignoreXErrors(a);
  XSync(a, False);
  EXPECT_EQ(unignoreXErrors(), 0);
  EXPECT_EQ(unignoreXErrors(), 1);
  // An error inside the inner stretch counts for the outer one too.
  ignoreXErrors(a);
  ignoreXErrors(a);
  provokeError(a);
  EXPECT_EQ(unignoreXErrors(), 1);
  EXPECT_EQ(unignoreXErrors(), 1);
  // Nested on another display: each stretch sees its own display's errors.
  uint32_t before = logX11Errors->count;
  ignoreXErrors(a);
  ignoreXErrors(b);
  provokeError(a);
  EXPECT_EQ(unignoreXErrors(), 0);
  EXPECT_EQ(unignoreXErrors(), 1);
  EXPECT_EQ(logX11Errors->count, before);
}

TEST_F(XErrors, AnErrorOfARequestFlushedBeforeTheStretchIsReported) {
  uint32_t before = logX11Errors->count;
  XMapWindow(a, 0x1234567);
  XFlush(a);
  ignoreXErrors(a);
  XSync(a, False); // the earlier request's error arrives here
  EXPECT_EQ(unignoreXErrors(), 0);
  EXPECT_EQ(logX11Errors->count, before + 1);
  // Within an outer stretch it is the outer one's.
  ignoreXErrors(a);
  XMapWindow(a, 0x1234567);
  XFlush(a);
  ignoreXErrors(a);
  XSync(a, False);
  EXPECT_EQ(unignoreXErrors(), 0);
  EXPECT_EQ(unignoreXErrors(), 1);
  EXPECT_EQ(logX11Errors->count, before + 1);
}

TEST_F(XErrors, ErrorTexts) {
  char libraryText[80];
  XGetErrorText(a, 200, libraryText, sizeof libraryText);
  struct Case {
    unsigned char code;
    XID id;
    std::string name, idText;
  } cases[] = {
      {BadWindow, 999, "BadWindow", "999"},
      {BadWindow, 1000, "BadWindow", "0x3e8"},
      {BadImplementation, 0, "BadImplementation", "0"},
      {200, 0x400001, libraryText, "0x400001"},
  };
  for (const Case &c : cases) {
    XErrorEvent event{};
    event.display = a;
    event.serial = 42;
    event.resourceid = c.id;
    event.request_code = 8;
    event.error_code = c.code;
    EXPECT_EQ(describeXError(&event), "X error " + c.name + " " + c.idText +
                                           " in X_MapWindow #42 from " + xvfb->name);
  }
}

TEST_F(XTarget, ImperviousOnlyWithGrabControl) {
  XDisplayTarget t = targetFor(xvfb->name);
  Display *d = nullptr;
  ASSERT_EQ(XfsOpenDisplay(&t, nullptr, &d), nullptr);
  EXPECT_EQ(isXDisplayImpervious(d), 0);
  XTestGrabControl(d, True);
  EXPECT_EQ(isXDisplayImpervious(d), 1);
  XfsCloseDisplay(d);
}

} // namespace
