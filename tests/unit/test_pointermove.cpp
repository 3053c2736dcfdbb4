// Moving the logical pointer for a client: what goes to the server on the
// client's connection (a scripted fake server) for a warp on the pointer
// head, a warp to the other head while the client grabs the keyboard, and a
// warp to the other head that stays in one window, which warps once more
// so that the server reports the motion, and a grabbed pointer that the
// server itself moved onto the other head, which gets its grab there but no
// warp, while one the server's own crossing put in the head's border band
// is brought back to the crossing of the proxy's heads.
#include "logged_steps.h"
#include "serverconn_fixture.h"
#include "scripted_xserver.h"

#include "Base/logging.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/model/context.h"
#include "Proxy/model/grab.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xserver.h"
#include "Proxy/model/xpointer.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xserver.h"
#include "Proxy/requests/pointer.h"
#include "Proxy/wire/xprotocol.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {

namespace warp = xproto::WarpPointer;

// Where the test puts the real pointer: a root and a position on it.
uint32_t realRoot;
int32_t realX, realY;

bool scriptedRealPointer(XHead *, uint32_t *root, int32_t *x, int32_t *y) {
  *root = realRoot;
  *x = realX;
  *y = realY;
  return true;
}


// Two heads side by side on one meta screen of 2048x768, each a screen of
// the scripted server: head 0 at 0..1023, head 1 at 1024..2047. A window of
// the client lies across the seam (824..1223) with a child on head 1
// (1100..1149). The pointer is on head 0.
class PointerMove : public ServerConnectionTest {
protected:
  std::unique_ptr<ScriptedXServer> display;
  Display *master = nullptr;
  XScreen screen{};
  XServer server{};
  XHead heads[2]{};
  XWindow *window = nullptr, *child = nullptr;
  LoggedSteps log;
  std::vector<std::string> &logged = log.lines;
  bool (*savedRealPointer)(XHead *, uint32_t *, int32_t *, int32_t *) = nullptr;
  std::atomic<bool> stop{false};
  std::thread answerer;

  static constexpr uint32_t serverRoots[2] = {0x100, 0x200};
  static constexpr uint32_t headRoots[2] = {0x300, 0x301};

  void SetUp() override {
    ServerConnectionTest::SetUp();
    // XTEST, for the proxy's own warps through the master display.
    display = std::make_unique<ScriptedXServer>(std::vector<ScriptedXServer::Extension>{{"XTEST", 132, 0, 0}});
    ASSERT_TRUE(display->start());
    master = XOpenDisplay(display->name.c_str());
    ASSERT_NE(master, nullptr);
    connect(1);
    client->established = 1;
    servers[0].connection->established = 1;

    screen.rect = {0, 0, 2048, 768};
    screen.rootWindow = 0x20;
    // The client's ids reach the heads' server as its own.
    uint32_t proxyMask = xidMaskForServer(0x1fffff, 2);
    setXProxyIdMask(proxyMask);
    XServerIdLayout layout{};
    ASSERT_EQ(initXServerIdLayout(&layout, 0x1fffff, proxyMask), nullptr);
    setXServerIdLayout(&server, &layout);
    for (int i = 0; i < 2; ++i) {
      XHead &h = heads[i];
      h.server = &server;
      h.number = static_cast<uint32_t>(i);
      h.index = static_cast<uint32_t>(i);
      h.display = master;
      h.screen = &screen;
      h.serverScreen = static_cast<uint32_t>(i);
      h.serverRoot = serverRoots[i];
      h.rootWindow = headRoots[i];
      h.width = 1024;
      h.height = 768;
      h.serverRect = {0, 0, 1024, 768};
      h.logicalRect = {1024 * i, 0, 1024, 768};
      snprintf(h.name, sizeof h.name, "head%d", i);
    }
    heads[0].next = &heads[1];
    heads[0].previous = &heads[1];
    heads[1].previous = &heads[0];
    screen.heads = &heads[0];
    displayContext->screens = &screen;
    displayContext->screenCount = 1;
    for (XHead &h : heads)
      resourceTransSet(client->number, &h, 0x400000);
    screen.rootWindowRecord = createRootWindowRecord(&screen, screen.rootWindow);
    ASSERT_NE(screen.rootWindowRecord, nullptr);
    window = make(screen.rootWindowRecord, 1, 824, 100, 400, 200);
    child = make(window, 2, 276, 50, 50, 50);

    displayContext->pointerHead = &heads[0];
    displayContext->pointerX = 900;
    displayContext->pointerY = 150;
    displayContext->focusHead = &heads[0];
    displayContext->focusWindow = PointerRoot;
    displayContext->focusRevertTo = RevertToPointerRoot;
    savedRealPointer = upcalls.realPointerOf;
    upcalls.realPointerOf = scriptedRealPointer;
    pointAt(0, 900 - 0, 150);

    log.start();
  }
  void TearDown() override {
    log.stop();
    upcalls.realPointerOf = savedRealPointer;
    pointerUngrabbed(xPointerDevice, nullptr, CurrentTime);
    keyboardUngrabbed(xKeyboardDevice, nullptr, CurrentTime);
    // Frees the windows with every resource, and stops the tracking.
    ServerConnectionTest::TearDown();
    if (master)
      XCloseDisplay(master);
  }
  XWindow *make(XWindow *parent, uint32_t n, int32_t x, int32_t y, uint32_t width, uint32_t height) {
    uint32_t id = 1u << 20 | n;
    XWindow *w = CreateWindow(id, parent, x, y, width, height, 0, InputOutput, 0, nullptr);
    EXPECT_TRUE(w && AddResource(id, resourceWindow, w));
    MapWindow(w, nullptr);
    return w;
  }
  // The real pointer on a head's screen, in that screen's pixels.
  void pointAt(int head, int32_t x, int32_t y) {
    realRoot = serverRoots[head];
    realX = x;
    realY = y;
  }

  void move(int32_t x, int32_t y, bool noSimulation = false) {
    answering([&] { movePointer(client, &screen, x, y, noSimulation); });
  }
  // The server answers the round trips the proxy makes while `step` runs.
  void answering(const std::function<void()> &step) {
    ScriptedServer &s = servers[0];
    s.take();
    size_t from = s.requests.size();
    stop = false;
    answerer = std::thread([this, &s, from] {
      size_t answered = from;
      while (!stop) {
        s.take();
        for (; answered < s.requests.size(); ++answered) {
          const ScriptedServer::Request &r = s.requests[answered];
          if (isSync(r.bytes))
            s.writeSyncReply(static_cast<uint16_t>(r.sequence));
          else if (ScriptedServer::isNoOp(r.bytes))
            s.writeNoOpReply(static_cast<uint16_t>(r.sequence));
        }
        std::this_thread::yield();
      }
    });
    step();
    stop = true;
    answerer.join();
    pump(s);
  }
  static bool isSync(const Bytes &r) { return r == Bytes{X_GetAtomName, 0, 2, 0, 3, 0, 0, 0}; }
  // The requests the move sent, round trips left out.
  std::vector<Bytes> sent() {
    std::vector<Bytes> all;
    for (auto &r : servers[0].requests)
      if (!isSync(r.bytes))
        all.push_back(r.bytes);
    return all;
  }
  std::vector<Bytes> sent(uint8_t major) {
    std::vector<Bytes> some;
    for (auto &r : sent())
      if (r[0] == major)
        some.push_back(r);
    return some;
  }
  bool loggedStep(const std::string &start) { return log.has(start); }
  void grabBoth() {
    ASSERT_TRUE(pointerGrabbed(xPointerDevice, client, screen.rootWindow, 0, false, PointerMotionMask,
                               GrabModeAsync, GrabModeAsync, nullptr, CurrentTime, false));
    ASSERT_TRUE(keyboardGrabbed(xKeyboardDevice, client, screen.rootWindow, false, GrabModeAsync,
                                GrabModeAsync, 0, CurrentTime, false));
  }
};

TEST_F(PointerMove, AWarpOnThePointerHeadOnlyWarpsEvenWithGrabsHeld) {
  grabBoth();
  pump(servers[0]);
  servers[0].requests.clear();
  move(1000, 300);
  std::vector<Bytes> requests = sent();
  ASSERT_EQ(requests.size(), 1u) << "no grab, focus or round trip for a warp on one head";
  EXPECT_EQ(requests[0][0], warp::opcode);
  EXPECT_EQ(loadField<uint32_t>(requests[0].data() + warp::dstWindow), serverRoots[0]);
  EXPECT_EQ(loadField<int16_t>(requests[0].data() + warp::dstX), 1000);
  EXPECT_EQ(loadField<int16_t>(requests[0].data() + warp::dstY), 300);
  EXPECT_EQ(displayContext->pointerHead, &heads[0]);
  EXPECT_FALSE(loggedStep("Pointer warped to"));
}

TEST_F(PointerMove, AWarpToTheOtherHeadTakesTheKeyboardGrabAndTheFocusThere) {
  ASSERT_TRUE(keyboardGrabbed(xKeyboardDevice, client, screen.rootWindow, true, GrabModeAsync,
                              GrabModeAsync, 0, CurrentTime, false));
  move(1500, 300);
  std::vector<Bytes> grabs = sent(xproto::GrabKeyboard::opcode);
  ASSERT_EQ(grabs.size(), 1u);
  EXPECT_EQ(loadField<uint32_t>(grabs[0].data() + xproto::GrabKeyboard::grabWindow), headRoots[1]);
  EXPECT_EQ(grabs[0][xproto::GrabKeyboard::ownerEvents], 1);
  EXPECT_TRUE(loggedStep("Warp with active keyboard grab"));
  std::vector<Bytes> focus = sent(xproto::SetInputFocus::opcode);
  ASSERT_EQ(focus.size(), 1u);
  EXPECT_EQ(loadField<uint32_t>(focus[0].data() + xproto::SetInputFocus::focus),
            static_cast<uint32_t>(PointerRoot));
  EXPECT_EQ(displayContext->focusHead, &heads[1]);
  // The grab is there before the pointer is.
  std::vector<Bytes> all = sent();
  size_t grabAt = 0, warpAt = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i][0] == xproto::GrabKeyboard::opcode)
      grabAt = i;
    if (all[i][0] == warp::opcode)
      warpAt = i;
  }
  EXPECT_LT(grabAt, warpAt);
  std::vector<Bytes> warps = sent(warp::opcode);
  ASSERT_EQ(warps.size(), 1u);
  EXPECT_EQ(loadField<uint32_t>(warps[0].data() + warp::dstWindow), serverRoots[1]);
  EXPECT_EQ(loadField<int16_t>(warps[0].data() + warp::dstX), 1500 - 1024);
  EXPECT_EQ(displayContext->pointerHead, &heads[1]);
  EXPECT_EQ(displayContext->pointerX, 1500);
  // The pointer grab stays where none is.
  EXPECT_TRUE(sent(xproto::GrabPointer::opcode).empty());
}

// Whether the move from the real pointer's place to the target stays in one
// window of the tree decides whether the server is shown the motion.
TEST_F(PointerMove, AWarpAcrossTheSeamWithinOneWindowWarpsTwice) {
  struct Case {
    const char *name;
    int realHead;
    int32_t realX, realY; // on that head's screen
    int32_t x, y;         // the target on the meta screen
    bool noSimulation;
    bool simulated;
  } cases[] = {
      {"the window on both sides", 0, 900, 150, 1050, 160, false, true},
      {"the caller refuses it", 0, 900, 150, 1050, 160, true, false},
      {"the pointer on the root", 0, 500, 150, 1050, 160, false, false},
      {"the target in the window's child", 0, 900, 150, 1120, 160, false, false},
      {"the target beside the window", 0, 900, 150, 1300, 160, false, false},
      {"the real pointer moved onto head 1 inside", 1, 10, 150, 1050, 160, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    displayContext->pointerHead = &heads[0];
    displayContext->focusHead = &heads[0];
    logged.clear();
    servers[0].requests.clear();
    pointAt(c.realHead, c.realX, c.realY);
    move(c.x, c.y, c.noSimulation);
    std::vector<Bytes> warps = sent(warp::opcode);
    ASSERT_EQ(warps.size(), c.simulated ? 2u : 1u);
    EXPECT_EQ(loggedStep("Simulate mouse pointer motion ..."), c.simulated);
    ASSERT_TRUE(loggedStep("Pointer warped to head1 at "));
    bool suffix = false;
    for (auto &l : logged)
      suffix = suffix || (l.rfind("Pointer warped to", 0) == 0 && l.find(", simulate motion") != l.npos);
    EXPECT_EQ(suffix, c.simulated);
    for (auto &w : warps)
      EXPECT_EQ(loadField<uint32_t>(w.data() + warp::dstWindow), serverRoots[1]);
    // The real warp comes last and lands on the target; the one before it
    // is one pixel short, on the side the pointer comes from.
    EXPECT_EQ(loadField<int16_t>(warps.back().data() + warp::dstX), c.x - 1024);
    EXPECT_EQ(loadField<int16_t>(warps.back().data() + warp::dstY), c.y);
    if (c.simulated) {
      EXPECT_EQ(loadField<int16_t>(warps[0].data() + warp::dstX), c.x - 1024 - 1);
      EXPECT_EQ(loadField<int16_t>(warps[0].data() + warp::dstY), c.y);
    }
    // The server has taken the warp before the view windows report again,
    // else they would report it as the pointer leaving.
    auto &all = servers[0].requests;
    auto lastWarp = std::find_if(all.rbegin(), all.rend(),
                                 [](auto &r) { return r.bytes[0] == warp::opcode; });
    EXPECT_TRUE(std::any_of(all.rbegin(), lastWarp, [](auto &r) { return isSync(r.bytes); }));
  }
}

// The server itself moved a grabbed pointer onto head 1 (a warp by another
// program): the grab goes there, but a warp to where the pointer already is
// would be reported to the grabber as one more motion.
TEST_F(PointerMove, APointerTheServerMovedIsTakenThereWithoutAWarp) {
  ASSERT_TRUE(pointerGrabbed(xPointerDevice, client, screen.rootWindow, 0, false, PointerMotionMask,
                             GrabModeAsync, GrabModeAsync, nullptr, CurrentTime, false));
  heads[1].serverScreen = 0; // the master display's warps name the scripted server's one screen
  display->clear();
  answering([&] { EXPECT_TRUE(followXServerScreenMove(&heads[1], &heads[0], 150, 200)); });
  XSync(master, False);
  EXPECT_TRUE(display->requests(warp::opcode).empty());
  EXPECT_TRUE(sent(warp::opcode).empty());
  std::vector<Bytes> grabs = sent(xproto::GrabPointer::opcode);
  ASSERT_FALSE(grabs.empty());
  for (auto &g : grabs)
    EXPECT_EQ(loadField<uint32_t>(g.data() + xproto::GrabPointer::grabWindow), headRoots[1]);
  EXPECT_EQ(displayContext->pointerHead, &heads[1]);
  EXPECT_EQ(displayContext->pointerX, 1024 + 150);
  EXPECT_EQ(displayContext->pointerY, 200);

  // A crossing the proxy makes itself warps.
  display->clear();
  answering([&] { movePointer(nullptr, &screen, 500, 300, true); });
  XSync(master, False);
  std::vector<ScriptedXServer::Request> warps = display->requests(warp::opcode);
  ASSERT_FALSE(warps.empty());
  EXPECT_EQ(loadField<uint32_t>(warps.back().bytes.data() + warp::dstWindow), serverRoots[0]);
  EXPECT_EQ(loadField<int16_t>(warps.back().bytes.data() + warp::dstX), 500);
}

// A tracking reply that finds a grabbed pointer on head 1's screen while
// the record still says head 0: X servers report no crossing on the old
// screen when another program warps the pointer onto another screen, so a
// pointer inside head 1 is taken where it is, not rebuilt as a crossing
// from head 0's edge (which would put it on the seam, away from where the
// press happened). In head 1's border band it is the server's own crossing
// and is undone: the proxy's neighbour of head 0's edge takes it.
TEST_F(PointerMove, AGrabbedPointerTheServerMovedIsTakenThereOnlyWhenInsideTheOtherHead) {
  struct Case {
    const char *name;
    int32_t x, y; // on head 1's server screen
    int32_t metaX, metaY;
    bool undone;
  } cases[] = {
      {"inside head 1", 150, 200, 1024 + 150 - 8, 200 - 8, false},
      {"in head 1's border band", 3, 200, 1024, 200, true},
  };
  for (int i = 0; i < 2; ++i) {
    XHead &h = heads[i];
    h.widthMM = 260;
    h.heightMM = 195;
    h.crossing = XCrossing{0, 0, 2600000 * i, 0, 2600000, 1950000, 0, 0, 0, 0};
  }
  heads[1].serverRect = {8, 8, 1008, 752};
  ASSERT_TRUE(pointerGrabbed(xPointerDevice, client, screen.rootWindow, 0, false, PointerMotionMask,
                             GrabModeAsync, GrabModeAsync, nullptr, CurrentTime, false));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    displayContext->pointerHead = &heads[0];
    displayContext->pointerX = 512;
    displayContext->pointerY = 384;
    logged.clear();
    answering([&] {
      onPointerTrackingReply(&server, serverRoots[1], c.x, c.y, c.x, c.y, true, 0,
                             xTrackingQueryWhileGrabbed);
    });
    EXPECT_EQ(displayContext->pointerHead, &heads[1]);
    EXPECT_EQ(displayContext->pointerX, c.metaX);
    EXPECT_EQ(displayContext->pointerY, c.metaY);
    EXPECT_EQ(loggedStep("Undo screen crossing"), c.undone);
    EXPECT_FALSE(sent(xproto::GrabPointer::opcode).empty()) << "the grab goes with the pointer";
  }
}

// What the master display selected on the heads' view windows, oldest
// first; the record is cleared.
std::vector<uint32_t> viewSelections(Display *master, ScriptedXServer &display, const XHead *heads) {
  namespace f = xproto::ChangeWindowAttributes;
  XSync(master, False);
  std::vector<uint32_t> masks;
  for (const ScriptedXServer::Request &r : display.requests(f::opcode)) {
    uint32_t window = loadField<uint32_t>(r.bytes.data() + f::window);
    if ((window == heads[0].viewWindow || window == heads[1].viewWindow) &&
        loadField<uint32_t>(r.bytes.data() + f::valueMask) == CWEventMask)
      masks.push_back(loadField<uint32_t>(r.bytes.data() + f::size));
  }
  display.clear();
  return masks;
}

// A request of the client, run as the decoder runs it.
void runRequest(XClient *client, Bytes request) {
  storeField<uint16_t>(request.data() + 2, static_cast<uint16_t>(request.size() / 4));
  dispatchXRequest(client, request.data(), static_cast<uint32_t>(request.size()));
}

// Every request on one window alone has the one layout of DestroyWindow.
Bytes windowRequest(uint8_t major, uint32_t window) {
  namespace f = xproto::DestroyWindow;
  Bytes r(f::size, 0);
  r[0] = major;
  storeField<uint32_t>(r.data() + f::window, window);
  return r;
}

Bytes moveRequest(uint32_t window, int32_t x) {
  namespace f = xproto::ConfigureWindow;
  Bytes r(f::size + 4, 0);
  r[0] = f::opcode;
  storeField<uint32_t>(r.data() + f::window, window);
  storeField<uint16_t>(r.data() + f::valueMask, CWX);
  storeField<int32_t>(r.data() + f::size, x);
  return r;
}

// While a grab holds a device frozen, a request that can take the window
// under the pointer away is sent with the view windows selecting nothing,
// and their crossing selection comes back after it.
TEST_F(PointerMove, WindowsGoingFromUnderAFrozenPointerAreChangedWithTheViewWindowsSilent) {
  heads[0].viewWindow = 0x500;
  heads[1].viewWindow = 0x501;
  struct Case {
    const char *name;
    uint8_t major;
    bool frozen, mapped, silenced;
  } cases[] = {
      {"DestroyWindow, frozen", X_DestroyWindow, true, true, true},
      {"DestroySubwindows, frozen", X_DestroySubwindows, true, true, true},
      {"UnmapWindow, frozen", X_UnmapWindow, true, true, true},
      {"UnmapSubwindows, frozen", X_UnmapSubwindows, true, true, true},
      {"DestroyWindow, grabbed but not frozen", X_DestroyWindow, false, true, false},
      {"UnmapWindow, grabbed but not frozen", X_UnmapWindow, false, true, false},
      {"DestroyWindow of a window not shown, frozen", X_DestroyWindow, true, false, false},
      {"MapWindow, frozen", X_MapWindow, true, false, false},
  };
  uint32_t n = 10;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    XWindow *w = make(screen.rootWindowRecord, n++, 700, 50, 200, 200);
    make(w, n++, 10, 10, 50, 50);
    if (!c.mapped)
      UnmapWindow(w, nullptr, false);
    ASSERT_TRUE(pointerGrabbed(xPointerDevice, client, screen.rootWindow, 0, false, PointerMotionMask,
                               c.frozen ? GrabModeSync : GrabModeAsync, GrabModeAsync, nullptr,
                               CurrentTime, false));
    viewSelections(master, *display, heads);
    servers[0].requests.clear();
    uint32_t id = w->id;
    answering([&] {
      runRequest(client, windowRequest(c.major, id));
      // Under a frozen grab, the request waits for the server first.
      runUntilResumed(client);
    });
    std::vector<uint32_t> expected;
    if (c.silenced)
      expected = {0, 0, xViewWindowEvents, xViewWindowEvents};
    EXPECT_EQ(viewSelections(master, *display, heads), expected);
    EXPECT_EQ(sent(c.major).size(), 2u) << "one request per head";
    pointerUngrabbed(xPointerDevice, nullptr, CurrentTime);
    pointerThawed();
  }
}

// A ConfigureWindow that takes the confine-to window of the pointer grab
// off the pointer's head brings the pointer into it, onto the head that
// shows it, as a server moves a pointer confined to a window that moved.
TEST_F(PointerMove, AConfineToWindowLeavingThePointersHeadTakesThePointerAlong) {
  ASSERT_TRUE(pointerGrabbed(xPointerDevice, client, screen.rootWindowRecord->id, window->id, false,
                             PointerMotionMask, GrabModeAsync, GrabModeAsync, nullptr, CurrentTime,
                             false));
  struct Case {
    const char *name;
    int32_t x; // the window's new left edge; it is 400 wide
    bool moved;
    int head;
    int32_t pointerX;
  } cases[] = {
      {"within the pointer's head", 100, false, 0, 900},
      {"across the seam again", 900, false, 0, 900},
      {"onto the other head alone", 1300, true, 1, 1300},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    servers[0].requests.clear();
    answering([&] {
      runRequest(client, moveRequest(window->id, c.x));
      // With a confine-to window, the move waits for the server first.
      runUntilResumed(client);
    });
    std::vector<Bytes> configures = sent(xproto::ConfigureWindow::opcode);
    ASSERT_EQ(configures.size(), 2u);
    EXPECT_EQ(window->x, c.x);
    std::vector<Bytes> warps = sent(warp::opcode);
    ASSERT_EQ(warps.size(), c.moved ? 1u : 0u);
    EXPECT_EQ(displayContext->pointerHead, &heads[c.head]);
    EXPECT_EQ(displayContext->pointerX, c.pointerX);
    EXPECT_EQ(displayContext->pointerY, 150);
    if (!c.moved)
      continue;
    EXPECT_EQ(loadField<uint32_t>(warps[0].data() + warp::dstWindow), serverRoots[1]);
    EXPECT_EQ(loadField<int16_t>(warps[0].data() + warp::dstX), c.pointerX - 1024);
    std::vector<Bytes> grabs = sent(xproto::GrabPointer::opcode);
    ASSERT_FALSE(grabs.empty()) << "the grab goes with the pointer";
    EXPECT_EQ(loadField<uint32_t>(grabs.back().data() + xproto::GrabPointer::grabWindow), headRoots[1]);
  }
}

TEST_F(PointerMove, OneWindowNeedsAClientAndOneMetaScreen) {
  EXPECT_TRUE(isPointerInSameWindow(client, &heads[0], &heads[1], 1050, 160));
  EXPECT_FALSE(isPointerInSameWindow(nullptr, &heads[0], &heads[1], 1050, 160));
  XScreen other{};
  heads[1].screen = &other;
  EXPECT_FALSE(isPointerInSameWindow(client, &heads[0], &heads[1], 1050, 160));
  heads[1].screen = &screen;
  // A real pointer on a root that is no head's tells nothing.
  pointAt(0, 900, 150);
  realRoot = 0x999;
  EXPECT_FALSE(isPointerInSameWindow(client, &heads[0], &heads[1], 1050, 160));
}

} // namespace
