// The test library first: the X headers behind the server record define None.
#include <gtest/gtest.h>

#include "Proxy/model/upcalls.h"
#include "Proxy/model/windowinfo.h"
#include "Proxy/model/eventselections.h"
#include "Proxy/model/savesets.h"
#include "Proxy/model/keepvisible.h"

#include "Base/base.h"
#include "Base/datapack.h"
#include "Base/orders.h"
#include "Proxy/model/context.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xclient.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/requests/requests.h"
#include "XToolkit/region.h"

#include <X11/X.h>

#include <cstdlib>
#include <vector>

namespace {

// One meta screen with two heads side by side, the windows of clients 1
// and 2, and the moves keep-visible asks for.
class WindowBookkeeping : public ::testing::Test {
protected:
  XScreen screen{};
  XHead heads[2]{};
  XClient clients[2]{};
  XWindow *root = nullptr;
  uint32_t nextId = 1;
  struct Move {
    uint32_t window;
    int32_t x, y;
  };
  static inline std::vector<Move> moves;

  static void recordMove(XClient *, XWindow *window, int32_t x, int32_t y) {
    moves.push_back({window->id, x, y});
    int32_t bw = static_cast<int32_t>(window->borderWidth);
    miMoveWindow(window, x - bw - window->parent->x, y - bw - window->parent->y, window->nextSib, nullptr);
  }

  void SetUp() override {
    initOrders();
    displayContext->screens = &screen;
    displayContext->screenCount = 1;
    screen.rootWindow = 0x20;
    reset();
    for (int i = 0; i < 2; ++i) {
      clients[i].number = static_cast<uint32_t>(i + 1);
      List<XClient>::append(proxy.clients, &clients[i]);
    }
    moves.clear();
    upcalls.moveWindow = recordMove;
  }
  void reset() {
    FreeAllResources();
    ASSERT_TRUE(InitClientResources(0));
    ASSERT_TRUE(InitClientResources(1));
    ASSERT_TRUE(InitClientResources(2));
  }
  void TearDown() override {
    upcalls.moveWindow = nullptr;
    FreeAllResources();
    screen.rootWindowRecord = nullptr;
    for (auto &c : clients) {
      List<XClient>::unlink(proxy.clients, &c);
      free(c.saveSet);
    }
    if (screen.keepVisibleUncovered)
      endRegion(screen.keepVisibleUncovered);
    resetDisplayContext();
    freeOrders();
  }
  // Heads of w x h side by side on a meta screen of the given size.
  void place(uint32_t width, uint32_t height, uint32_t w, uint32_t h, int32_t distance) {
    screen.rect = {0, 0, width, height};
    screen.heads = &heads[0];
    heads[0].next = &heads[1];
    heads[0].logicalRect = {0, 0, w, h};
    heads[1].logicalRect = {static_cast<int32_t>(w), 0, w, h};
    screen.keepVisibleDistance = distance;
    root = screen.rootWindowRecord = createRootWindowRecord(&screen, screen.rootWindow);
    ASSERT_NE(root, nullptr);
    recalcXKeepWindowsVisible(&screen);
  }
  XWindow *make(XWindow *parent, int32_t x, int32_t y, uint32_t w, uint32_t h, XClient *creator) {
    uint32_t id = creator->number << 20 | nextId++;
    XWindow *window = CreateWindow(id, parent, x, y, w, h, 0, InputOutput, 0, creator);
    EXPECT_NE(window, nullptr);
    EXPECT_TRUE(AddResource(id, resourceWindow, window));
    return window;
  }
};

// The distance rule: a positive distance keeps that many pixels inside the
// heads' union in each direction; a negative one lets that much stay out.
TEST_F(WindowBookkeeping, KeepVisibleMovesWhatLiesWhereNoHeadShows) {
  struct Case {
    int32_t distance;
    Rect window;
    int32_t x, y; // where it ends
  } cases[] = {
      {50, {100, 1200, 300, 100}, 100, 974},  // up until 50 pixels are on the heads
      {50, {2500, 1100, 300, 100}, 2500, 974}, // only the part below the heads counts
      {50, {100, 100, 300, 100}, 100, 100},   // on the heads: stays
      {-20, {100, 1014, 20, 20}, 100, 1014},  // 20 by 20 uncovered: stays
      {-20, {100, 1014, 40, 40}, 100, 1004},  // more: into the union grown by 20
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.distance << " " << describeRect(&c.window));
    reset();
    place(2560, 1280, 1280, 1024, c.distance);
    ASSERT_TRUE(screen.keepVisibleActive);
    Rect r = c.window;
    keepRectangleVisible(&r, &screen);
    EXPECT_EQ(r.x, c.x);
    EXPECT_EQ(r.y, c.y);
  }
}

// Mapping a top-level window into the uncovered band moves it on the heads
// and in the tree; a window of an exempt tree stays.
TEST_F(WindowBookkeeping, RealizedTopLevelWindowsAreKeptVisibleUnlessExempt) {
  place(2560, 1280, 1280, 1024, 50);
  XWindow *w = make(root, 100, 1200, 300, 100, &clients[0]);
  MapWindow(w, &clients[0]);
  keepRealizedXWindowVisible(w, &clients[0]);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].y, 974);
  EXPECT_EQ(w->y, 974);
  XWindow *exempt = make(root, 100, 1200, 300, 100, &clients[0]);
  exempt->keepVisibleExempt = 1;
  MapWindow(exempt, &clients[0]);
  keepRealizedXWindowVisible(exempt, &clients[0]);
  EXPECT_EQ(moves.size(), 1u);
  // Heads that cover the whole meta screen leave nothing to do.
  reset();
  place(2560, 1024, 1280, 1024, 50);
  EXPECT_FALSE(screen.keepVisibleActive);
}

// Only one client may redirect a window's children; the hint, not the
// model, records the second.
TEST_F(WindowBookkeeping, ExclusiveSelectionsAndTheRedirectTest) {
  place(2048, 768, 1024, 768, 0);
  uint32_t previous = 7;
  EXPECT_TRUE(setXWindowEventsOfClient(root, &clients[0], SubstructureRedirectMask, &previous));
  EXPECT_EQ(previous, 0u);
  EXPECT_FALSE(setXWindowEventsOfClient(root, &clients[1], SubstructureRedirectMask | ExposureMask,
                                        &previous));
  EXPECT_EQ(getXWindowEventsOfClient(root, &clients[1]), 0u);
  EXPECT_TRUE(setXWindowEventsOfClient(root, &clients[1], ExposureMask, &previous));
  EXPECT_EQ(getXWindowAllEvents(root), static_cast<uint32_t>(SubstructureRedirectMask | ExposureMask));
  EXPECT_TRUE(isRedirectedByOtherClient(root, &clients[1]));
  EXPECT_FALSE(isRedirectedByOtherClient(root, &clients[0]));
  removeXClientWindowEvents(&clients[0], nullptr, nullptr);
  EXPECT_FALSE(isRedirectedByOtherClient(root, &clients[1]));
}

// The response side changes when the round trip's answer comes, and an
// info outlives its window until its time-out.
TEST_F(WindowBookkeeping, ResponseSideAndKeptInfos) {
  place(2048, 768, 1024, 768, 0);
  XWindow *w = make(root, 700, 100, 600, 300, &clients[0]);
  initXWindowEvents(w, &clients[0], ButtonPressMask | ExposureMask);
  EXPECT_EQ(getXWindowEventsOfClientOnResponseSide(w->id, &clients[0]),
            static_cast<uint32_t>(ButtonPressMask | ExposureMask));
  uint32_t previous;
  ASSERT_TRUE(setXWindowEventsOfClient(w, &clients[0], ExposureMask, &previous));
  // Not yet answered: the old mask still judges events.
  EXPECT_NE(getXWindowEventsOfClientOnResponseSide(w->id, &clients[0]) & ButtonPressMask, 0u);
  setResponseWindowEvents(&clients[0], w->id, ExposureMask);
  EXPECT_EQ(getXWindowEventsOfClientOnResponseSide(w->id, &clients[0]),
            static_cast<uint32_t>(ExposureMask));
  uint32_t id = w->id;
  int32_t x = 0, y = 0;
  FreeResource(id, 0);
  EXPECT_EQ(countKeptResponseInfos(), 1u);
  ASSERT_TRUE(getWinXYOnResponseSide(id, &x, &y));
  EXPECT_EQ(x, 700);
  EXPECT_EQ(y, 100);
  responseWindowInfoFreeClient(&clients[0]);
  EXPECT_EQ(getXWindowEventsOfClientOnResponseSide(id, &clients[0]), 0u);
  freeKeptResponseInfos();
  EXPECT_EQ(findResponseWindowInfo(id), nullptr);
}

// A departing client's selections are found from the client: its nodes on
// both sides go, on live and kept infos alike, and no other client's.
TEST_F(WindowBookkeeping, AClientsSelectionsGoWithItAndNobodyElses) {
  place(2048, 768, 1024, 768, 0);
  XWindow *kept = make(root, 10, 10, 50, 50, &clients[1]);
  XWindow *live = make(root, 100, 10, 50, 50, &clients[1]);
  for (XWindow *w : {kept, live})
    for (XClient &c : clients)
      initXWindowEvents(w, &c, ButtonPressMask | ExposureMask);
  uint32_t keptId = kept->id;
  FreeResource(keptId, 0);
  ASSERT_NE(findResponseWindowInfo(keptId), nullptr);
  removeXClientWindowEvents(&clients[0], nullptr, nullptr);
  responseWindowInfoFreeClient(&clients[0]);
  EXPECT_EQ(clients[0].requestSelections, nullptr);
  EXPECT_EQ(clients[0].responseSelections, nullptr);
  for (uint32_t id : {keptId, live->id}) {
    EXPECT_EQ(getXWindowEventsOfClientOnResponseSide(id, &clients[0]), 0u) << id;
    EXPECT_NE(getXWindowEventsOfClientOnResponseSide(id, &clients[1]), 0u) << id;
  }
  EXPECT_EQ(getXWindowEventsOfClient(live, &clients[0]), 0u);
  EXPECT_EQ(getXWindowAllEvents(live), static_cast<uint32_t>(ButtonPressMask | ExposureMask));
  // The window's own going takes the other client's nodes from its list.
  FreeResource(live->id, 0);
  freeKeptResponseInfos();
  EXPECT_EQ(clients[1].requestSelections, nullptr);
  EXPECT_EQ(clients[1].responseSelections, nullptr);
}

// An id made again within the keep time: the newest kept info answers for
// it, and the older one answers again once the newest goes.
TEST_F(WindowBookkeeping, KeptInfosOfAnIdUsedAgainAnswerNewestFirst) {
  place(2048, 768, 1024, 768, 0);
  uint32_t id = clients[0].number << 20 | 77;
  std::vector<ResponseWindowInfo *> infos;
  for (int32_t x : {10, 20, 30}) {
    XWindow *w = CreateWindow(id, root, x, 0, 5, 5, 0, InputOutput, 0, &clients[0]);
    ASSERT_TRUE(w && AddResource(id, resourceWindow, w));
    infos.push_back(w->responseInfo);
    FreeResource(id, 0);
  }
  EXPECT_EQ(countKeptResponseInfos(), 3u);
  EXPECT_EQ(findResponseWindowInfo(id), infos[2]);
  freeResponseInfo(infos[1]); // from the middle
  EXPECT_EQ(findResponseWindowInfo(id), infos[2]);
  freeResponseInfo(infos[2]);
  int32_t x = 0, y = 0;
  ASSERT_TRUE(getWinXYOnResponseSide(id, &x, &y));
  EXPECT_EQ(x, 10);
  freeResponseInfo(infos[0]);
  EXPECT_EQ(findResponseWindowInfo(id), nullptr);
  EXPECT_EQ(countKeptResponseInfos(), 0u);
}

// A save set holds a window once; destroying the window takes it out of
// every save set; a departing manager's framed window returns under the
// root at its place, mapped.
TEST_F(WindowBookkeeping, SaveSets) {
  place(2048, 768, 1024, 768, 0);
  XWindow *frame = make(root, 950, 150, 400, 300, &clients[0]);
  XWindow *app = make(root, 900, 200, 300, 100, &clients[1]);
  MapWindow(frame, &clients[0]);
  ASSERT_EQ(ReparentWindow(app, frame, 10, 20, &clients[0]), 0);
  MapWindow(app, &clients[0]);
  EXPECT_EQ(AlterSaveSetForClient(&clients[0], app, SetModeInsert), 0);
  EXPECT_EQ(AlterSaveSetForClient(&clients[0], app, SetModeInsert), 0);
  EXPECT_EQ(clients[0].saveSetCount, 1u);
  XWindow *other = make(root, 0, 0, 10, 10, &clients[1]);
  AlterSaveSetForClient(&clients[0], other, SetModeInsert);
  FreeResource(other->id, 0);
  EXPECT_EQ(clients[0].saveSetCount, 1u);
  FreeClientResources(1);
  EXPECT_EQ(clients[0].saveSetCount, 0u);
  EXPECT_EQ(app->parent, root);
  EXPECT_EQ(app->x, 960);
  EXPECT_EQ(app->y, 170);
  EXPECT_TRUE(app->viewable);
}

} // namespace
