// Following the pointer while a grab holds it: the interval stack, one
// step at each start, and one stop for each grab however often its holder
// changed it.
#include <gtest/gtest.h>

#include "Base/orders.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/model/context.h"
#include "Proxy/model/grab.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xclient.h"
#include "Proxy/model/xpointer.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/requests/requests.h"

#include <X11/X.h>

namespace {

int steps;
void countStep() { ++steps; }

class Tracking : public ::testing::Test {
public:
  XHead head{};
  XScreen screen{};
  XClient client{};
  XWindow *window = nullptr;
  void (*savedStep)() = nullptr;

  void SetUp() override {
    initOrders();
    steps = 0;
    savedStep = upcalls.trackPointer;
    upcalls.trackPointer = countStep;
    displayContext->pointerHead = &head;
    screen.rect = {0, 0, 1024, 768};
    screen.rootWindow = 0x20;
    displayContext->screens = &screen;
    displayContext->screenCount = 1;
    ASSERT_TRUE(InitClientResources(1));
    XWindow *root = createRootWindowRecord(&screen, screen.rootWindow);
    ASSERT_NE(root, nullptr);
    uint32_t id = 1u << 20 | 1;
    window = CreateWindow(id, root, 10, 10, 100, 100, 0, InputOutput, 0, nullptr);
    ASSERT_TRUE(window && AddResource(id, resourceWindow, window));
    MapWindow(window, nullptr);
  }
  void TearDown() override {
    pointerUngrabbed(xPointerDevice, nullptr, CurrentTime);
    while (isPointerTracking())
      stopPointerTracking();
    upcalls.trackPointer = savedStep;
    resetDisplayContext(); // the windows' kept infos hold orders
    freeOrders();
  }
  bool grab() {
    return pointerGrabbed(xPointerDevice, &client, window->id, 0, false, 0, GrabModeAsync,
                          GrabModeAsync, nullptr, CurrentTime, false);
  }
};

TEST_F(Tracking, NestedStartsKeepTheSmallestIntervalAndStopsUndoThemInTurn) {
  startPointerTracking(60);
  EXPECT_EQ(steps, 1); // a start asks at once
  EXPECT_EQ(getXPointerTracking().interval, 60u);
  EXPECT_NE(getXPointerTracking().timer, nullptr);
  startPointerTracking(100); // a slower one keeps the faster interval
  EXPECT_EQ(getXPointerTracking().interval, 60u);
  startPointerTracking(20);
  EXPECT_EQ(getXPointerTracking().interval, 20u);
  EXPECT_EQ(steps, 3);
  stopPointerTracking(); // the 20 ms one goes
  EXPECT_EQ(getXPointerTracking().interval, 60u);
  stopPointerTracking();
  stopPointerTracking();
  EXPECT_FALSE(isPointerTracking());
  EXPECT_EQ(getXPointerTracking().timer, nullptr);
  stopPointerTracking(); // one stop too many changes nothing
  EXPECT_FALSE(isPointerTracking());
}

TEST_F(Tracking, StartsBeyondTheStackDepthAreNotRecorded) {
  for (uint32_t i = 0; i < xPointerTrackingDepth + 3; ++i)
    startPointerTracking(60);
  EXPECT_EQ(getXPointerTracking().count, xPointerTrackingDepth);
  for (uint32_t i = 0; i < xPointerTrackingDepth; ++i)
    stopPointerTracking();
  EXPECT_FALSE(isPointerTracking());
}

TEST_F(Tracking, APointerGrabIsTrackedUntilItEndsHoweverOftenItsHolderChangesIt) {
  ASSERT_TRUE(grab());
  EXPECT_TRUE(isPointerTracking());
  EXPECT_EQ(getXPointerTracking().interval, xGrabTrackingInterval);
  ASSERT_TRUE(grab()); // GrabPointer again by the holder: still one grab
  ASSERT_TRUE(grab());
  EXPECT_EQ(getXPointerTracking().count, 1u);
  ASSERT_TRUE(pointerUngrabbed(xPointerDevice, &client, CurrentTime));
  EXPECT_FALSE(isPointerTracking());
  // An ungrab without a grab stops nothing.
  startPointerTracking(60);
  pointerUngrabbed(xPointerDevice, nullptr, CurrentTime);
  EXPECT_TRUE(isPointerTracking());
}

} // namespace
