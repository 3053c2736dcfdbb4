// The test library first: the X headers behind the server record define None.
#include <gtest/gtest.h>

#include "Proxy/model/upcalls.h"
#include "Proxy/model/grab.h"

#include "Base/logging.h"

#include "Proxy/model/context.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xclient.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/requests/requests.h"
#include "Proxy/wire/xprotocol.h"

#include <X11/X.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

namespace ev = xproto::KeyPressEvent;

// One realized window of client 1 on a meta screen, and the grab state
// the events leave behind.
class GrabEvents : public ::testing::Test {
public:
  XScreen screen{};
  XClient client{};
  XWindow *window = nullptr, *other = nullptr;

  void SetUp() override {
    screen.rect = {0, 0, 2048, 768};
    screen.rootWindow = 0x20;
    displayContext->screens = &screen;
    displayContext->screenCount = 1;
    // Event times are server times already seen by the time they arrive.
    proxy.lastServerTime = 1000;
    ASSERT_TRUE(InitClientResources(1));
    XWindow *root = createRootWindowRecord(&screen, screen.rootWindow);
    ASSERT_NE(root, nullptr);
    window = make(root, 1, 10, 10);
    other = make(root, 2, 1500, 100);
  }
  void TearDown() override {
    freeXClientPassiveGrabs(&client, nullptr);
    pointerUngrabbed(xPointerDevice, nullptr, CurrentTime);
    keyboardUngrabbed(xKeyboardDevice, nullptr, CurrentTime);
    resetDisplayContext();
  }
  XWindow *make(XWindow *parent, uint32_t n, int32_t x, int32_t y) {
    uint32_t id = 1u << 20 | n;
    XWindow *w = CreateWindow(id, parent, x, y, 100, 100, 0, InputOutput, 0, nullptr);
    EXPECT_TRUE(w && AddResource(id, resourceWindow, w));
    MapWindow(w, nullptr);
    return w;
  }
  XGrabActivation send(uint8_t type, uint8_t detail, uint16_t state, uint32_t time = 100,
                       int16_t x = 20, int16_t y = 20) {
    uint8_t e[32] = {};
    e[0] = type;
    e[ev::detail] = detail;
    storeField<uint32_t>(e + ev::time, time);
    storeField<uint32_t>(e + ev::event, window->id);
    storeField<int16_t>(e + ev::rootX, x);
    storeField<int16_t>(e + ev::rootY, y);
    storeField<uint16_t>(e + ev::state, state);
    return activateXGrabs(e, &client);
  }
  void passive(bool key, uint8_t detail, uint16_t modifiers, uint8_t pointerMode = GrabModeAsync,
               uint32_t confineTo = 0) {
    PassiveGrab g{};
    g.window = window->id;
    g.confineTo = confineTo;
    g.detail = detail;
    g.modifiers = modifiers;
    g.key = key;
    g.pointerMode = pointerMode;
    g.keyboardMode = GrabModeAsync;
    ASSERT_TRUE(addXPassiveGrab(&client, g));
  }
};

// Each step: an event, then whether the pointer and keyboard are grabbed
// by the client and the pointer's freeze mode.
struct Step {
  uint8_t type, detail;
  uint16_t state;
  bool pointer, keyboard;
  uint8_t pointerFreeze;
};

TEST_F(GrabEvents, PressesAndReleasesAsOneStateMachine) {
  struct Case {
    const char *name;
    void (*setUp)(GrabEvents *);
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"implicit: press starts, last release ends",
       [](GrabEvents *) {},
       {{ButtonPress, 1, 0, true, false, 0},
        {ButtonPress, 3, Button1Mask, true, false, 0},
        {ButtonRelease, 1, Button1Mask | Button3Mask, true, false, 0},
        {ButtonRelease, 3, Button3Mask, false, false, 0}}},
      {"AnyModifier matches every state",
       [](GrabEvents *t) { t->passive(false, 1, passiveAnyModifier, GrabModeSync); },
       {{ButtonPress, 1, ShiftMask | LockMask, true, false, xFreezePassive},
        {ButtonRelease, 1, Button1Mask | ShiftMask | LockMask, false, false, 0}}},
      {"modifiers Shift do not match Shift and Lock: implicit instead",
       [](GrabEvents *t) { t->passive(false, 1, ShiftMask, GrabModeSync); },
       {{ButtonPress, 1, ShiftMask | LockMask, true, false, 0}}},
      {"a button beyond 5 ends its grab on release",
       [](GrabEvents *) {},
       {{ButtonPress, 6, 0, true, false, 0}, {ButtonRelease, 6, 0, false, false, 0}}},
      {"a passive key grab ends only on its key",
       [](GrabEvents *t) { t->passive(true, 38, 0); },
       {{KeyPress, 38, 0, false, true, 0},
        {KeyRelease, 40, 0, false, true, 0},
        {KeyRelease, 38, 0, false, false, 0}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    c.setUp(this);
    for (const Step &s : c.steps) {
      SCOPED_TRACE(static_cast<int>(s.type) * 1000 + s.detail);
      send(s.type, s.detail, s.state);
      EXPECT_EQ(displayContext->pointerGrab.client == &client, s.pointer);
      EXPECT_EQ(displayContext->keyboardGrab.client == &client, s.keyboard);
      EXPECT_EQ(displayContext->pointerGrab.freezeMode, s.pointerFreeze);
    }
    TearDown();
    SetUp();
  }
}

TEST_F(GrabEvents, AnOldTimeLeavesTheGrab) {
  send(ButtonPress, 1, 0, 500);
  ASSERT_EQ(displayContext->pointerGrab.client, &client);
  EXPECT_FALSE(pointerUngrabbed(xPointerDevice, &client, 400));
  EXPECT_EQ(displayContext->pointerGrab.client, &client);
  EXPECT_TRUE(pointerUngrabbed(xPointerDevice, &client, CurrentTime));
}

TEST_F(GrabEvents, SyncPointerThenAPressFreezesAgain) {
  ASSERT_TRUE(pointerGrabbed(xPointerDevice, &client, window->id, 0, false, 0, GrabModeAsync,
                             GrabModeAsync, nullptr, 0, false));
  pointerFrozen(xPointerDevice, &client, xFreezeThawedSync); // AllowEvents SyncPointer
  send(ButtonPress, 1, 0);
  EXPECT_EQ(displayContext->pointerGrab.freezeMode, xFreezePassive);
  // SyncBoth freezes both devices at the next event.
  pointerFrozen(xPointerDevice, &client, xFreezeThawedSyncBoth);
  send(ButtonRelease, 1, Button1Mask);
  EXPECT_EQ(displayContext->pointerGrab.freezeMode, xFreezePassive);
  EXPECT_EQ(displayContext->keyboardGrab.freezeMode, xFreezePassive);
}

TEST_F(GrabEvents, FreezesEndWithTheGrabThatMadeThem) {
  // A passive pointer grab with a synchronous keyboard freezes the keyboard
  // in the passive mode; its end thaws it.
  PassiveGrab g{};
  g.window = window->id;
  g.detail = 1;
  g.pointerMode = GrabModeAsync;
  g.keyboardMode = GrabModeSync;
  ASSERT_TRUE(addXPassiveGrab(&client, g));
  send(ButtonPress, 1, 0);
  EXPECT_EQ(displayContext->keyboardGrab.freezeMode, xFreezePassive);
  send(ButtonRelease, 1, Button1Mask);
  EXPECT_EQ(displayContext->pointerGrab.client, nullptr);
  EXPECT_EQ(displayContext->keyboardGrab.freezeMode, xFreezeNone);
}

TEST_F(GrabEvents, ConfinedGrabsAndTheirFailures) {
  // Confined to a window elsewhere: the press is clipped into it.
  passive(false, 1, 0, GrabModeAsync, other->id);
  XGrabActivation a = send(ButtonPress, 1, 0, 100, 20, 20);
  EXPECT_TRUE(a.grabPointerOnServer);
  EXPECT_FALSE(a.drop);
  EXPECT_EQ(a.confineX, 1500);
  EXPECT_EQ(a.confineY, 100);
  send(ButtonRelease, 1, Button1Mask);
  // A confine-to window that is not viewable: the server's grab is undone
  // and the press dropped.
  UnmapWindow(other, nullptr, false);
  passive(false, 1, 0, GrabModeAsync, other->id);
  a = send(ButtonPress, 1, 0);
  EXPECT_TRUE(a.drop);
  EXPECT_TRUE(a.ungrabPointerOnServer);
  EXPECT_EQ(displayContext->pointerGrab.client, nullptr);
}

TEST_F(GrabEvents, PassiveGrabsGoWithTheirWindowAndReplaceTheirLikes) {
  passive(false, 1, 0);
  passive(false, 1, 0);
  passive(false, 2, 0);
  int count = 0;
  freeXClientPassiveGrabs(&client, [](XClient *, const PassiveGrab *) {});
  for (auto *g = static_cast<PassiveGrab *>(client.passiveGrabs); g; g = g->next)
    ++count;
  EXPECT_EQ(count, 0);
  passive(false, 1, 0);
  EXPECT_NE(findPassiveButtonGrab(&client, window->id, 1, 0), nullptr);
  // The window finds the grabs on it itself: the client is in no list.
  dropXPassiveGrabsOfWindow(window);
  EXPECT_EQ(findPassiveButtonGrab(&client, window->id, 1, 0), nullptr);
}

// Destroying a window takes the passive grabs on it and those confined to
// it, with its inferiors; only a grab whose own window stays is undone on
// the servers, where its copy (sent without the confine-to) would live on.
TEST_F(GrabEvents, DestroyedWindowsTakeTheirPassiveGrabs) {
  static std::vector<uint32_t> undone;
  auto savedHook = upcalls.passiveGrabDropped;
  upcalls.passiveGrabDropped = [](XClient *, const PassiveGrab *g) { undone.push_back(g->window); };
  struct Case {
    const char *name;
    bool confineToOther; // else confined to an inferior of the grab window
    bool destroyGrabWindow;
    bool undoneOnServers;
  } cases[] = {
      {"the grab window goes", true, true, false},
      {"the confine-to window goes, the grab window stays", true, false, true},
      {"the grab window goes and takes its confining inferior", false, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    undone.clear();
    XWindow *inner = make(window, 3, 10, 10);
    uint32_t confine = c.confineToOther ? other->id : inner->id;
    passive(false, 1, passiveAnyModifier, GrabModeSync, confine);
    uint32_t gone = c.destroyGrabWindow ? window->id : confine;
    FreeResource(gone, 0);
    EXPECT_EQ(client.passiveGrabs, nullptr);
    EXPECT_EQ(undone, c.undoneOnServers ? std::vector<uint32_t>{window->id} : std::vector<uint32_t>{});
    // A window made again under the id starts no grab the old one had: a
    // press there is an implicit grab, asynchronous, and reaches the client.
    if (c.destroyGrabWindow) {
      window = make(findXWindow(screen.rootWindow), 1, 10, 10);
      XGrabActivation a = send(ButtonPress, 1, 0);
      EXPECT_FALSE(a.drop);
      EXPECT_FALSE(a.grabPointerOnServer);
      EXPECT_EQ(displayContext->pointerGrab.confineTo, nullptr);
      EXPECT_EQ(displayContext->pointerGrab.freezeMode, xFreezeNone);
    } else {
      for (int press = 0; press < 2; ++press) {
        XGrabActivation a = send(ButtonPress, 1, 0);
        EXPECT_FALSE(a.drop) << press;
        EXPECT_EQ(displayContext->pointerGrab.client, &client);
        send(ButtonRelease, 1, Button1Mask);
      }
    }
    TearDown();
    SetUp();
  }
  upcalls.passiveGrabDropped = savedHook;
}

// The hints of refused ungrabs name the request by the client's number of
// it and the client by the name the grab state is given.
TEST_F(GrabEvents, RefusedUngrabsNameTheRequestAndTheClient) {
  static std::vector<std::string> hints;
  hints.clear();
  LogType *type = findLogType("xHints"); // made on the log's first use
  ASSERT_EQ(type, logXHints);
  auto savedLog = logHook;
  logHook = [](LogType *type, const char *, int, const char *text) {
    if (type == logXHints)
      hints.push_back(text);
  };
  bool hintsWereOn = isLogTypeOn(type);
  enableLogType(type);
  auto savedName = upcalls.clientName;
  upcalls.clientName = [](XClient *c) { return c->number == 7 ? "other" : "holder"; };
  XClient stranger{};
  stranger.number = 7;
  stranger.requestCount = 42;
  send(ButtonPress, 1, 0);
  EXPECT_FALSE(pointerUngrabbed(xPointerDevice, &stranger, CurrentTime));
  // Without any keyboard grab the keyboard's refusal is still told.
  EXPECT_FALSE(keyboardUngrabbed(xKeyboardDevice, &stranger, CurrentTime));
  logHook = savedLog;
  if (!hintsWereOn)
    disableLogType(type);
  upcalls.clientName = savedName;
  EXPECT_EQ(hints, (std::vector<std::string>{"Not grab client in UngrabPointer #42 by other",
                                             "Not grab client in UngrabKeyboard #42 by other"}));
}

} // namespace
