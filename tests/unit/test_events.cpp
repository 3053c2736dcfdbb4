// Server events and errors through the proxy's handlers: one client, one
// server with two heads side by side on one meta screen, the server a
// scripted fake; each head holds its own copy of the client's window.
#include "heads_fixture.h"
#include "serverconn_fixture.h"

#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/grab.h"
#include "Proxy/model/windowinfo.h"
#include "Proxy/model/eventselections.h"
#include "Proxy/model/window.h"
#include "Proxy/requests/events.h"
#include "Proxy/requests/requests.h"
#include "Proxy/wire/byteswap.h"

#include <X11/X.h>
#include <X11/Xproto.h>

#include <memory>
#include <vector>

namespace {

namespace ev = xproto;

class ServerEvents : public ServerConnectionTest {
protected:
  std::unique_ptr<Heads> heads;
  std::vector<uint64_t> masterDisplay = std::vector<uint64_t>(1024, 0);
  XWindow *root = nullptr, *window = nullptr;
  size_t answered = 0;

  void SetUp() override {
    ServerConnectionTest::SetUp();
    heads = std::make_unique<Heads>(0x1fffff, 2);
    XScreen &screen = heads->screen;
    screen.rect = {0, 0, 2048, 768};
    // The first head shows its server screen from (16, 8): positions of
    // top-level windows differ between the two views.
    heads->heads[0].logicalRect = {0, 0, 1024, 768};
    heads->heads[0].serverRect = {16, 8, 1024, 768};
    heads->heads[1].logicalRect = {1024, 0, 1024, 768};
    heads->heads[1].serverRect = {0, 0, 1024, 768};
    connect(1);
    for (XHead &h : heads->heads)
      resourceTransSet(client->number, &h, 0x400000);
    heads->serverRecord.masterDisplay = reinterpret_cast<struct _XDisplay *>(masterDisplay.data());
    servers[0].connection->server = heads->server;
    root = createRootWindowRecord(&screen, screen.rootWindow);
    ASSERT_NE(root, nullptr);
    // Across the seam: x 1000 to 1200.
    window = CreateWindow(id(5), root, 1000, 100, 200, 100, 0, InputOutput, 0, client);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(AddResource(id(5), resourceWindow, window));
  }
  void TearDown() override {
    servers[0].connection->server = nullptr;
    heads->serverRecord.masterDisplay = nullptr;
    ServerConnectionTest::TearDown();
  }
  uint32_t id(uint32_t low) const { return client->number << displayContext->clientIdShift | low; }
  uint32_t onHead(uint32_t clientId, uint32_t type, int head) {
    return xid2server(clientId, type, &heads->heads[static_cast<size_t>(head)]);
  }
  uint32_t serverRoot(int head) const { return heads->heads[static_cast<size_t>(head)].serverRoot; }
  // One client request, copied to both heads: the server sequences of the
  // copies.
  std::vector<uint16_t> requestOnBothHeads(uint8_t major) {
    client->requestCount++;
    uint8_t r[8] = {major, 0, 2, 0};
    std::vector<uint16_t> sequences;
    for (int k = 0; k < 2; ++k) {
      EXPECT_TRUE(forwardRequestToXServer(r, 8, servers[0].connection));
      sequences.push_back(static_cast<uint16_t>(servers[0].connection->requestCount));
    }
    pump(servers[0]);
    return sequences;
  }
  void send(const Bytes &unit) {
    servers[0].pendingOut.insert(servers[0].pendingOut.end(), unit.begin(), unit.end());
    servers[0].deliver();
  }
  // Answers the round trips of the response packets not yet answered.
  void answerNoOps() {
    ScriptedServer &s = servers[0];
    pump(s);
    for (; answered < s.requests.size(); ++answered)
      if (s.requests[answered].bytes[0] == X_GetInputFocus)
        s.reply(static_cast<uint16_t>(s.requests[answered].sequence));
    s.deliver();
  }
  std::vector<Bytes> received() {
    Bytes all = clientReceived();
    std::vector<Bytes> units;
    for (size_t at = 0; at + 32 <= all.size(); at += 32)
      units.emplace_back(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + 32));
    return units;
  }
};

Bytes unit(uint8_t type, uint16_t sequence) {
  Bytes e(32, 0);
  e[0] = type;
  storeField<uint16_t>(e.data() + 2, sequence);
  return e;
}
void put32(Bytes &e, uint16_t at, uint32_t v) { storeField<uint32_t>(e.data() + at, v); }
void put16(Bytes &e, uint16_t at, int32_t v) { storeField<int16_t>(e.data() + at, static_cast<int16_t>(v)); }
uint32_t get32(const Bytes &e, uint16_t at) { return loadField<uint32_t>(e.data() + at); }
int32_t getS16(const Bytes &e, uint16_t at) { return loadField<int16_t>(e.data() + at); }

} // namespace

// Every head reports the change of its copy; the client hears it once, with
// its own ids, its own sequence, and top-level positions on the meta screen.
TEST_F(ServerEvents, StructureEventsComeOnceWithTheClientsIds) {
  struct Case {
    uint8_t type;
    std::vector<uint16_t> windows; // fields naming the window (or the event window)
    uint16_t parent;               // a field naming the root, 0 for none
    uint16_t x, y;                 // a top-level position, 0 for none
  } cases[] = {
      {MapNotify, {ev::MapNotifyEvent::event, ev::MapNotifyEvent::window}, 0, 0, 0},
      {UnmapNotify, {ev::UnmapNotifyEvent::event, ev::UnmapNotifyEvent::window}, 0, 0, 0},
      {DestroyNotify, {ev::DestroyNotifyEvent::event, ev::DestroyNotifyEvent::window}, 0, 0, 0},
      {CreateNotify, {ev::CreateNotifyEvent::window}, ev::CreateNotifyEvent::parent, ev::CreateNotifyEvent::x,
       ev::CreateNotifyEvent::y},
      {MapRequest, {ev::MapRequestEvent::window}, ev::MapRequestEvent::parent, 0, 0},
      {ReparentNotify, {ev::ReparentNotifyEvent::event, ev::ReparentNotifyEvent::window},
       ev::ReparentNotifyEvent::parent, ev::ReparentNotifyEvent::x, ev::ReparentNotifyEvent::y},
      {ConfigureNotify, {ev::ConfigureNotifyEvent::event, ev::ConfigureNotifyEvent::window}, 0,
       ev::ConfigureNotifyEvent::x, ev::ConfigureNotifyEvent::y},
      {ConfigureRequest, {ev::ConfigureRequestEvent::window}, ev::ConfigureRequestEvent::parent,
       ev::ConfigureRequestEvent::x, ev::ConfigureRequestEvent::y},
      {GravityNotify, {ev::GravityNotifyEvent::event, ev::GravityNotifyEvent::window}, 0,
       ev::GravityNotifyEvent::x, ev::GravityNotifyEvent::y},
      {ResizeRequest, {ev::ResizeRequestEvent::window}, 0, 0, 0},
      {CirculateNotify, {ev::CirculateNotifyEvent::event, ev::CirculateNotifyEvent::window}, 0, 0, 0},
      {PropertyNotify, {ev::PropertyNotifyEvent::window}, 0, 0, 0},
  };
  for (bool swapped : {false, true}) {
    client->decoder.swapped = swapped;
    for (const Case &c : cases) {
      std::vector<uint16_t> copies = requestOnBothHeads(X_ConfigureWindow);
      for (int k = 0; k < 2; ++k) {
        Bytes e = unit(c.type, copies[static_cast<size_t>(k)]);
        for (uint16_t at : c.windows)
          put32(e, at, onHead(id(5), resourceWindow, k));
        if (c.parent)
          put32(e, c.parent, serverRoot(k));
        if (c.x) {
          // Where the copy lies in its head's server root.
          put16(e, c.x, 1000 - heads->heads[k].logicalRect.x + heads->heads[k].serverRect.x);
          put16(e, c.y, 100 - heads->heads[k].logicalRect.y + heads->heads[k].serverRect.y);
        }
        send(e);
      }
      std::vector<Bytes> got = received();
      ASSERT_EQ(got.size(), 1u) << int(c.type);
      Bytes e = got[0];
      if (swapped)
        swapf(getXCoreEventSwapFormat(c.type), e.data(), e.data() + 32);
      EXPECT_EQ(e[0], c.type);
      EXPECT_EQ(loadField<uint16_t>(e.data() + 2), static_cast<uint16_t>(client->requestCount));
      for (uint16_t at : c.windows)
        EXPECT_EQ(get32(e, at), id(5)) << int(c.type) << " at " << at;
      if (c.parent) {
        EXPECT_EQ(get32(e, c.parent), heads->screen.rootWindow) << int(c.type);
      }
      if (c.x) {
        EXPECT_EQ(getS16(e, c.x), 1000) << int(c.type);
        EXPECT_EQ(getS16(e, c.y), 100) << int(c.type);
      }
    }
  }
}

// Mapping the window exposes both copies; the client gets one series for
// the window whose rectangles cover the union exactly once, counting down.
TEST_F(ServerEvents, ExposuresOfTwoHeadsBecomeOneCountedSeries) {
  std::vector<uint16_t> copies = requestOnBothHeads(X_MapWindow);
  struct Rect16 {
    int head, x, y, w, h, count;
  } exposed[] = {{0, 0, 0, 24, 100, 0}, {1, 24, 0, 176, 100, 1}, {1, 0, 0, 24, 50, 0}};
  for (const Rect16 &r : exposed) {
    Bytes e = unit(Expose, copies[static_cast<size_t>(r.head)]);
    put32(e, ev::ExposeEvent::window, onHead(id(5), resourceWindow, r.head));
    put16(e, ev::ExposeEvent::x, r.x);
    put16(e, ev::ExposeEvent::y, r.y);
    put16(e, ev::ExposeEvent::width, r.w);
    put16(e, ev::ExposeEvent::height, r.h);
    put16(e, ev::ExposeEvent::count, r.count);
    send(e);
  }
  EXPECT_TRUE(received().empty()); // until the server has said all
  answerNoOps();
  std::vector<Bytes> got = received();
  ASSERT_FALSE(got.empty());
  std::vector<bool> covered(200 * 100, false);
  for (size_t i = 0; i < got.size(); ++i) {
    const Bytes &e = got[i];
    ASSERT_EQ(e[0], Expose);
    EXPECT_EQ(get32(e, ev::ExposeEvent::window), id(5));
    EXPECT_EQ(loadField<uint16_t>(e.data() + ev::ExposeEvent::count), got.size() - 1 - i);
    int x0 = getS16(e, ev::ExposeEvent::x), y0 = getS16(e, ev::ExposeEvent::y);
    int x1 = x0 + getS16(e, ev::ExposeEvent::width), y1 = y0 + getS16(e, ev::ExposeEvent::height);
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        ASSERT_FALSE(covered[static_cast<size_t>(y * 200 + x)]) << x << "," << y;
        covered[static_cast<size_t>(y * 200 + x)] = true;
      }
    }
  }
  EXPECT_EQ(std::count(covered.begin(), covered.end(), true), 200 * 100);
}

// The pointer on the second head over the window's right part: meta-screen
// coordinates, the client's ids; a copy reporting for the other head's
// screen is dropped for motion and corrected for a button.
TEST_F(ServerEvents, PointerEventsOnTheMetaScreen) {
  std::vector<uint16_t> copies = requestOnBothHeads(X_NoOperation);
  auto pointerEvent = [&](uint8_t type, int rootHead, int windowHead, int x, bool sameScreen) {
    Bytes e = unit(type, copies[0]);
    put32(e, ev::KeyPressEvent::time, 1234);
    put32(e, ev::KeyPressEvent::root, serverRoot(rootHead));
    put32(e, ev::KeyPressEvent::event, onHead(id(5), resourceWindow, windowHead));
    put16(e, ev::KeyPressEvent::rootX, x);
    put16(e, ev::KeyPressEvent::rootY, 150);
    put16(e, ev::KeyPressEvent::eventX, sameScreen ? 34 : 0);
    put16(e, ev::KeyPressEvent::eventY, sameScreen ? 50 : 0);
    e[ev::KeyPressEvent::sameScreen] = sameScreen;
    return e;
  };
  send(pointerEvent(MotionNotify, 1, 1, 10, true));
  send(pointerEvent(MotionNotify, 1, 0, 10, false)); // the first head's copy: dropped
  send(pointerEvent(ButtonPress, 1, 0, 10, false));  // a grab on the first copy: corrected
  std::vector<Bytes> got = received();
  ASSERT_EQ(got.size(), 2u);
  for (const Bytes &e : got) {
    EXPECT_EQ(get32(e, ev::KeyPressEvent::root), heads->screen.rootWindow);
    EXPECT_EQ(get32(e, ev::KeyPressEvent::event), id(5));
    EXPECT_EQ(getS16(e, ev::KeyPressEvent::rootX), 1034);
    EXPECT_EQ(getS16(e, ev::KeyPressEvent::rootY), 150);
    EXPECT_EQ(getS16(e, ev::KeyPressEvent::eventX), 34);
    EXPECT_EQ(getS16(e, ev::KeyPressEvent::eventY), 50);
    EXPECT_EQ(e[ev::KeyPressEvent::sameScreen], 1);
    EXPECT_EQ(loadField<uint16_t>(e.data() + 2), static_cast<uint16_t>(client->requestCount));
  }
  EXPECT_EQ(got[0][0], MotionNotify);
  EXPECT_EQ(got[1][0], ButtonPress);
}

// Leaving the first head's copy for the second's is no crossing for the
// client; entering the window from outside is.
TEST_F(ServerEvents, CrossingBetweenCopiesCancels) {
  setXWindowEventsOnResponseSide(findResponseWindowInfo(id(5)), client, EnterWindowMask | LeaveWindowMask);
  std::vector<uint16_t> copies = requestOnBothHeads(X_NoOperation);
  auto crossing = [&](uint8_t type, int head, int x) {
    Bytes e = unit(type, copies[0]);
    put32(e, ev::EnterNotifyEvent::root, serverRoot(head));
    put32(e, ev::EnterNotifyEvent::event, onHead(id(5), resourceWindow, head));
    put16(e, ev::EnterNotifyEvent::rootX, x);
    put16(e, ev::EnterNotifyEvent::rootY, 150);
    e[ev::EnterNotifyEvent::mode] = NotifyNormal;
    e[ev::EnterNotifyEvent::sameScreenFocus] = 0x2;
    return e;
  };
  send(crossing(LeaveNotify, 0, 16 + 1023));
  send(crossing(EnterNotify, 1, 0));
  answerNoOps();
  EXPECT_TRUE(received().empty());

  copies = requestOnBothHeads(X_NoOperation);
  send(crossing(EnterNotify, 0, 16 + 1000));
  answerNoOps();
  std::vector<Bytes> got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][0], EnterNotify);
  EXPECT_EQ(get32(got[0], ev::EnterNotifyEvent::event), id(5));
  EXPECT_EQ(getS16(got[0], ev::EnterNotifyEvent::rootX), 1000);

  // The server moves the pointer to the other head's screen and tells the
  // copy left behind nothing: the other copy's EnterNotify alone, in later
  // packets, is no crossing either. Leaving the window from there is, once.
  // Each in a packet of its own request.
  auto alone = [&](uint8_t type, int head, int x) {
    copies = requestOnBothHeads(X_NoOperation);
    send(crossing(type, head, x));
    answerNoOps();
  };
  alone(EnterNotify, 1, 60);
  alone(EnterNotify, 0, 16 + 1000);
  alone(EnterNotify, 1, 60);
  EXPECT_TRUE(received().empty());
  alone(LeaveNotify, 1, 500);
  got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][0], LeaveNotify);
  EXPECT_EQ(getS16(got[0], ev::EnterNotifyEvent::rootX), 1524);
  // Entering again from outside is a crossing again.
  alone(EnterNotify, 1, 60);
  got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][0], EnterNotify);

  // Not selected: not delivered.
  setXWindowEventsOnResponseSide(findResponseWindowInfo(id(5)), client, 0);
  copies = requestOnBothHeads(X_NoOperation);
  send(crossing(EnterNotify, 0, 16 + 1000));
  answerNoOps();
  EXPECT_TRUE(received().empty());
}

TEST_F(ServerEvents, VisibilityFromServersNeverReachesTheClient) {
  std::vector<uint16_t> copies = requestOnBothHeads(X_MapWindow);
  Bytes e = unit(VisibilityNotify, copies[0]);
  put32(e, ev::VisibilityNotifyEvent::window, onHead(id(5), resourceWindow, 0));
  send(e);
  EXPECT_TRUE(received().empty());
}

// The error's bad value as the client gave it, its major opcode and its
// sequence; one error however many heads refuse, even when the first
// refusal has been delivered before the second arrives.
TEST_F(ServerEvents, ErrorsCarryTheClientsIdsOncePerRequest) {
  struct Case {
    uint8_t code, major;
    uint32_t type; // 0: the value is no id
    uint32_t value;
  } cases[] = {
      {BadWindow, X_MapWindow, resourceWindow, 7},       {BadPixmap, X_FreePixmap, resourcePixmap, 8},
      {BadGC, X_FreeGC, resourceGC, 9},                  {BadDrawable, X_CopyArea, resourceDrawable, 10},
      {BadColor, X_FreeColormap, resourceColormap, 11},  {BadFont, X_CloseFont, resourceFont, 12},
      {BadCursor, X_FreeCursor, resourceCursor, 13},     {BadIDChoice, X_CreatePixmap, resourcePixmap, 14},
      {BadValue, X_KillClient, resourceWindow, 15},      {BadAtom, X_GetProperty, 0, 0x1234},
      {BadValue, X_CreateWindow, 0, 0x7777},
  };
  for (bool swapped : {false, true}) {
    client->decoder.swapped = swapped;
    for (const Case &c : cases) {
      std::vector<uint16_t> copies = requestOnBothHeads(c.major);
      for (int k = 0; k < 2; ++k) {
        Bytes e = unit(X_Error, copies[static_cast<size_t>(k)]);
        e[1] = c.code;
        put32(e, 4, c.type ? onHead(id(c.value), c.type, k) : c.value);
        e[10] = c.major;
        send(e);
      }
      answerNoOps(); // the server answers in order: both errors, then the round trip
      std::vector<Bytes> got = received();
      ASSERT_EQ(got.size(), 1u) << int(c.code);
      Bytes e = got[0];
      if (swapped)
        swapf(xErrorSwapFormat, e.data(), e.data() + 32);
      EXPECT_EQ(e[1], c.code);
      EXPECT_EQ(loadField<uint16_t>(e.data() + 2), static_cast<uint16_t>(client->requestCount));
      EXPECT_EQ(get32(e, 4), c.type ? id(c.value) : c.value) << int(c.code);
      EXPECT_EQ(e[10], c.major);
    }
  }
}

TEST_F(ServerEvents, TheProxysOwnGrabPointerRefusalIsDropped) {
  std::vector<uint16_t> copies = requestOnBothHeads(X_GrabPointer);
  Bytes e = unit(X_Error, copies[0]);
  e[1] = BadWindow;
  e[10] = X_GrabPointer;
  send(e);
  answerNoOps();
  EXPECT_TRUE(received().empty());
}
