// Grab times are judged by signed 32-bit differences, so the comparisons
// hold across the wrap of the server's millisecond clock.
#include <gtest/gtest.h>

#include "Proxy/model/context.h"
#include "Proxy/model/grab.h"
#include "Proxy/model/xclient.h"

#include <X11/X.h>

namespace {

struct TimeCase {
  uint32_t time, lastServerTime, grabTime;
  bool accepted;
};

TEST(GrabTime, AllowEventsTimesAcrossTheWrap) {
  XClient record{}; // named in the hints
  record.fd = -1;
  XClient *client = &record;
  const TimeCase cases[] = {
      {CurrentTime, 5, 0, true},
      {100, 200, 50, true},          // between grab and now
      {300, 200, 50, false},         // later than the last server time
      {40, 200, 50, false},          // earlier than the grab
      {0x00000010, 0x00000020, 0xfffffff0, true},  // the clock wrapped after the grab
      {0xfffffff8, 0x00000020, 0xfffffff0, true},  // before the wrap, after the grab
      {0xffffffe0, 0x00000020, 0xfffffff0, false}, // before the grab, across the wrap
      {0x00000030, 0x00000020, 0xfffffff0, false}, // later than now, across the wrap
      {0x80000000, 0x00000001, 0x00000000, false}, // half the clock away counts as earlier
  };
  uint32_t savedTime = proxy.lastServerTime;
  for (const TimeCase &c : cases) {
    displayContext->pointerGrab.client = client;
    displayContext->pointerGrab.time = c.grabTime;
    proxy.lastServerTime = c.lastServerTime;
    EXPECT_EQ(checkXAllowEventsTime(client, c.time, 1), c.accepted)
        << std::hex << c.time << " now " << c.lastServerTime << " grab " << c.grabTime;
    // A client without the grab is not held to its time.
    EXPECT_EQ(checkXAllowEventsTime(nullptr, c.time, 1),
              c.time == CurrentTime || xTimeDifference(c.time, c.lastServerTime) <= 0);
  }
  proxy.lastServerTime = savedTime;
}

TEST(GrabTime, DifferenceIsSigned) {
  EXPECT_GT(xTimeDifference(1, 0xffffffff), 0);
  EXPECT_LT(xTimeDifference(0xffffffff, 1), 0);
  EXPECT_EQ(xTimeDifference(7, 7), 0);
}

} // namespace
