// Rating the heads the pointer can cross to.
#include <gtest/gtest.h>

#include "Proxy/model/xpointer.h"


namespace {

XCrossing rect(int32_t x, int32_t y, uint32_t w, uint32_t h, bool wrapX = false, bool wrapY = false) {
  XCrossing c{};
  c.x = x;
  c.y = y;
  c.width = w;
  c.height = h;
  c.wrapX = wrapX;
  c.wrapY = wrapY;
  return c;
}

} // namespace

TEST(Crossing, NeighboursAreRatedByDistance) {
  struct Case {
    const char *name;
    XCrossing to;
    int32_t sourceX, sourceY;
    uint32_t penalty;
    int32_t destX, destY;
  } cases[] = {
      {"source already on the neighbour", rect(100, 0, 100, 100), 101, 50, 0, 101, 50},
      {"right border band reaches the head east", rect(100, 0, 100, 100), 99, 50, 1, 100, 50},
      {"a gap before the east head adds to it", rect(130, 0, 100, 100), 99, 50, 2 + 30, 130, 50},
      {"an east head must cover the row", rect(100, 60, 100, 100), 99, 10, crossingImpossible, 0, 0},
      {"a head west is not reached through the right side", rect(-100, 0, 100, 100), 99, 50,
       crossingImpossible, 0, 0},
      {"diagonal head through its corner", rect(150, -300, 100, 100), 100, -1, 2 + 50 + 200, 150, -201},
      {"diagonal head not through a side", rect(100, -100, 100, 100), 99, 50, crossingImpossible, 0, 0},
  };
  const XCrossing a = rect(0, 0, 100, 100);
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    XCrossing from = a;
    from.sourceX = c.sourceX;
    from.sourceY = c.sourceY;
    EXPECT_EQ(getXScreenCrossingPenalty(&from, &c.to), c.penalty);
    if (c.penalty != crossingImpossible) {
      EXPECT_EQ(c.to.destX, c.destX);
      EXPECT_EQ(c.to.destY, c.destY);
    }
  }
}

TEST(Crossing, WrappingRatesTheFarSideInSixtyFourBits) {
  // Alone, a wrapping head is its own neighbour: the pointer reappears at
  // its right edge.
  XCrossing a = rect(0, 0, 100, 100, true);
  a.sourceX = 0;
  a.sourceY = 40;
  EXPECT_EQ(getXScreenCrossingPenalty(&a, &a), 0x7ffffffeu - 99 + 2);
  EXPECT_EQ(a.destX, 99);
  EXPECT_EQ(a.destY, 40);

  // The rightmost head covering the row is nearer to the far point than the
  // head itself.
  XCrossing far = rect(1000, 0, 100, 100);
  EXPECT_EQ(getXScreenCrossingPenalty(&a, &far), 0x7ffffffeu - 1099 + 2);
  EXPECT_EQ(far.destX, 1099);

  // Far to the left the distance passes what 32 bits hold; it is still a
  // reachable rating, below the impossible ones.
  XCrossing west = rect(-2000000000, 0, 100, 100, true);
  west.sourceX = -2000000000;
  west.sourceY = 10;
  uint32_t penalty = getXScreenCrossingPenalty(&west, &west);
  EXPECT_EQ(penalty, static_cast<uint32_t>(0x7ffffffeLL - (-2000000000LL + 99) + 2));
  EXPECT_LT(penalty, crossingImpossibleSelf);

  XCrossing up = rect(0, 0, 100, 100, false, true);
  up.sourceX = 30;
  up.sourceY = 99;
  EXPECT_EQ(getXScreenCrossingPenalty(&up, &up), 0x7fffffffu + 0 + 2);
  EXPECT_EQ(up.destY, 0);
}

TEST(Crossing, AHeadWithoutWrappingIsNoNeighbourOfItself) {
  XCrossing a = rect(0, 0, 100, 100);
  a.sourceX = 0;
  a.sourceY = 50;
  EXPECT_EQ(getXScreenCrossingPenalty(&a, &a), crossingImpossibleSelf);
  a.sourceX = -5;
  a.sourceY = -5; // a corner
  EXPECT_EQ(getXScreenCrossingPenalty(&a, &a), crossingImpossibleSelf);
}
