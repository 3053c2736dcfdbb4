#include "Base/rect.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <set>
#include <utility>

// Global, so that the test library's printers and comparisons find them.
bool operator==(const Rect &a, const Rect &b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

std::ostream &operator<<(std::ostream &os, const Rect &r) {
  return os << "{" << r.x << "," << r.y << "," << r.width << "," << r.height << "}";
}

namespace {

using Pixels = std::set<std::pair<int64_t, int64_t>>;

Pixels pixelsOf(const Rect &r) {
  Pixels p;
  for (int64_t y = r.y; y < int64_t{r.y} + r.height; ++y)
    for (int64_t x = r.x; x < int64_t{r.x} + r.width; ++x)
      p.insert({x, y});
  return p;
}

} // namespace

TEST(Rect, IntersectionAndSubtractionExamples) {
  Rect a{0, 0, 10, 10}, out{1, 1, 1, 1};
  Rect beside{10, 0, 5, 5};
  intersectRectangle(&out, &a, &beside);
  EXPECT_EQ(out.width, 0u);
  Rect overlap{5, 5, 10, 10};
  intersectRectangle(&out, &a, &overlap);
  EXPECT_EQ(out, (Rect{5, 5, 5, 5}));

  Rect pieces[4];
  Rect hole{2, 2, 4, 4};
  ASSERT_EQ(subtractRectangle(pieces, &a, &hole), 4);
  EXPECT_EQ(pieces[0], (Rect{0, 0, 10, 2}));
  EXPECT_EQ(pieces[1], (Rect{0, 2, 2, 4}));
  EXPECT_EQ(pieces[2], (Rect{6, 2, 4, 4}));
  EXPECT_EQ(pieces[3], (Rect{0, 6, 10, 4}));
  Rect cover{-1, -1, 20, 20};
  EXPECT_EQ(subtractRectangle(pieces, &a, &cover), 0);
  Rect empty{3, 3, 0, 5};
  ASSERT_EQ(subtractRectangle(pieces, &a, &empty), 1);
  EXPECT_EQ(pieces[0], a);
  EXPECT_EQ(subtractRectangle(pieces, &empty, &a), 0);
}

// On a small grid every pair of rectangles, overlapping or not: the pieces
// of A - B are disjoint, lie in A, miss B, and with A ∩ B make up A.
TEST(Rect, SubtractAndIntersectAgreeWithPixelSets) {
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> pos(-4, 8), size(0, 7);
  for (int round = 0; round < 4000; ++round) {
    Rect a{pos(random), pos(random), static_cast<uint32_t>(size(random)),
           static_cast<uint32_t>(size(random))};
    Rect b{pos(random), pos(random), static_cast<uint32_t>(size(random)),
           static_cast<uint32_t>(size(random))};
    SCOPED_TRACE(testing::Message() << a << " - " << b);
    Pixels pa = pixelsOf(a), pb = pixelsOf(b), common;
    for (const auto &p : pa)
      if (pb.count(p))
        common.insert(p);

    Rect inter{};
    intersectRectangle(&inter, &a, &b);
    if (common.empty())
      EXPECT_TRUE(inter.width == 0 || inter.height == 0);
    else
      EXPECT_EQ(pixelsOf(inter), common);

    Rect pieces[4];
    int n = subtractRectangle(pieces, &a, &b);
    ASSERT_GE(n, 0);
    ASSERT_LE(n, 4);
    Pixels covered;
    size_t total = 0;
    for (int i = 0; i < n; ++i) {
      ASSERT_FALSE(pieces[i].width == 0 || pieces[i].height == 0) << "empty piece " << i;
      Pixels pp = pixelsOf(pieces[i]);
      total += pp.size();
      covered.insert(pp.begin(), pp.end());
    }
    EXPECT_EQ(total, covered.size()) << "pieces overlap";
    Pixels expected;
    for (const auto &p : pa)
      if (!pb.count(p))
        expected.insert(p);
    EXPECT_EQ(covered, expected);
  }
}

TEST(Rect, PointClipping) {
  Rect r{0, 0, 10, 10};
  struct Case {
    void (*clip)(int32_t *, int32_t *, const Rect *);
    int32_t x, y, ex, ey;
  } cases[] = {
      {clipPointToRectangle, -5, 20, 0, 9},
      {clipPointToRectangle, 4, 4, 4, 4},
      {clipPointToEdgeOfRectangle, 1, 1, 0, 0}, // left and top tie: the corner
      {clipPointToEdgeOfRectangle, 8, 4, 9, 4},
      {clipPointToEdgeOfRectangle, 4, 7, 4, 9},
      {clipPointToEdgeOfRectangle, 0, 5, 0, 5}, // on an edge already
      {clipPointToEdgeOfRectangle, 15, -3, 9, 0},
      {clipPointToOutsideOfRectangle, 2, 5, -1, 5},
      {clipPointToOutsideOfRectangle, 5, 5, 10, 10}, // right and bottom tie
      {clipPointToOutsideOfRectangle, 20, 5, 10, 5},
  };
  for (const Case &c : cases) {
    int32_t x = c.x, y = c.y;
    c.clip(&x, &y, &r);
    EXPECT_EQ(x, c.ex) << c.x << "," << c.y;
    EXPECT_EQ(y, c.ey) << c.x << "," << c.y;
  }
  // Edges near the ends of the coordinate range compare as signed numbers.
  Rect far{INT32_MAX - 9, -5, 10, 10};
  int32_t x = INT32_MIN, y = 0;
  clipPointToRectangle(&x, &y, &far);
  EXPECT_EQ(x, INT32_MAX - 9);
  x = INT32_MAX;
  clipPointToRectangle(&x, &y, &far);
  EXPECT_EQ(x, INT32_MAX);
}

TEST(Rect, ContainmentPlacementUnionAndDistance) {
  Rect outer{0, 0, 100, 50}, inner{10, 10, 90, 40}, past{10, 10, 91, 40}, neg{-1, 0, 5, 5};
  EXPECT_EQ(rectangleInRectangle(&inner, &outer), 1);
  EXPECT_EQ(rectangleInRectangle(&past, &outer), 0);
  EXPECT_EQ(rectangleInRectangle(&neg, &outer), 0);

  Rect out;
  Rect big{90, 40, 30, 200};
  clipRectangle(&out, &outer, &big);
  EXPECT_EQ(out, (Rect{70, 0, 30, 50}));
  Rect window{-20, 45, 40, 10};
  moveAndClipRect(&out, &window, &outer);
  EXPECT_EQ(out, (Rect{0, 40, 40, 10}));
  Rect wide{30, 5, 200, 10};
  moveAndClipRect(&out, &wide, &outer);
  EXPECT_EQ(out, (Rect{0, 5, 100, 10}));

  Rect u{0, 0, 0, 0};
  unionRectangleWithXYWH(&u, 5, 5, 2, 2);
  EXPECT_EQ(u, (Rect{5, 5, 2, 2}));
  unionRectangleWithXYWH(&u, -3, 8, 1, 1);
  EXPECT_EQ(u, (Rect{-3, 5, 10, 4}));
  unionRectangleWithXYWH(&u, 100, 100, 0, 9);
  EXPECT_EQ(u, (Rect{-3, 5, 10, 4}));
  unionRectangleWithPoint(&out, &u, 10, 0);
  EXPECT_EQ(out, (Rect{-3, 0, 14, 9}));
  Rect none{4, 4, 0, 3};
  unionRectangleWithPoint(&out, &none, 1, 2);
  EXPECT_EQ(out, (Rect{1, 2, 1, 1}));

  EXPECT_EQ(getDistanceOfRectangleToPoint(&outer, 50, 20), 0);
  EXPECT_EQ(getDistanceOfRectangleToPoint(&outer, 103, -2), 4 + 2);
  int32_t ox, oy;
  getOffsetOfRectangleToPoint(&outer, -7, 60, &ox, &oy);
  EXPECT_EQ(ox, -7);
  EXPECT_EQ(oy, 11);

  int32_t x1, y1, x2, y2;
  getRectBox(&inner, &x1, &y1, &x2, &y2);
  EXPECT_EQ(x2, 99);
  EXPECT_EQ(y2, 49);
  getRectOffset(&inner, &neg, &ox, &oy);
  EXPECT_EQ(ox, -11);
  EXPECT_EQ(oy, -10);

  Rect head{0, 0, 1280, 1024}, second{1280, 0, 1280, 1024}, left{-5, -7, 3, 4};
  EXPECT_STREQ(describeRect(&head), "1280x1024");
  EXPECT_STREQ(describeRect(&second), "1280x1024+1280+0");
  EXPECT_STREQ(describeRect(&left), "3x4+-5+-7");
}

TEST(Bits, CountsMasksAndIndexes) {
  EXPECT_EQ(getOneBits(0), 0);
  EXPECT_EQ(getOneBits(0xffffffff), 32);
  EXPECT_EQ(getHighestOneBit(0), 0u);
  EXPECT_EQ(getHighestOneBit(0x00f0f000), 0x00800000u);
  EXPECT_EQ(getTrailingZeroBits(0xff00), 8);
  EXPECT_EQ(getTrailingZeroBits(0), 32);
  struct {
    uint32_t n;
    int bits;
  } necessary[] = {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {256, 8}, {257, 9}};
  for (auto c : necessary)
    EXPECT_EQ(getNecessaryBits(c.n), c.bits) << c.n;
  EXPECT_EQ(bitMaskIndex(0b1011, 0b1000), 2);
  EXPECT_EQ(bitMaskIndex(0b1011, 1), 0);
  EXPECT_EQ(bitMaskIndex(0b1011, 0), 0);
  EXPECT_EQ(isBitMaskContiguous(0xff00), 1);
  EXPECT_EQ(isBitMaskContiguous(0xf0f0), 0);
  EXPECT_EQ(isBitMaskContiguous(0xffffffff), 1);
  EXPECT_EQ(isBitMaskContiguous(0), 0);
}

TEST(Bits, ShiftBitFieldMovesWithinTheField) {
  auto bitsOf = [](const uint8_t *f, uint32_t n) {
    std::string s;
    for (uint32_t i = 0; i < n; ++i)
      s += (f[i / 8] >> (i % 8) & 1) ? '1' : '0';
    return s;
  };
  struct Case {
    int32_t shift;
    const char *after; // bit 0 first, 12 bits
  } cases[] = {
      {0, "110100000011"}, {1, "011010000001"}, {3, "000110100000"},
      {-2, "010000001100"}, {12, "000000000000"}, {-40, "000000000000"},
  };
  for (const Case &c : cases) {
    // Bits 12 to 15 lie outside the field and must stay as they are.
    uint8_t field[2] = {0x0b, 0xfc}; // bits 0,1,3 and 10,11 set; 12-15 set
    shiftBitField(field, 12, c.shift);
    EXPECT_EQ(bitsOf(field, 12), c.after) << c.shift;
    EXPECT_EQ(field[1] & 0xf0, 0xf0) << c.shift;
  }
}

TEST(Arithmetic, DivisorsRoundingAndTables) {
  EXPECT_EQ(biggestCommonDenominator(12, 18), 6u);
  EXPECT_EQ(biggestCommonDenominator(0, 7), 7u);
  EXPECT_EQ(biggestCommonDenominator(7, 0), 7u);
  uint64_t num, den;
  getAverageFraction(1, 2, 1, 3, &num, &den); // (1/2 + 1/3) / 2 = 5/12
  EXPECT_EQ(num, 5u);
  EXPECT_EQ(den, 12u);
  getAverageFraction(4000000000u, 3000000000u, 4000000000u, 3000000000u, &num, &den);
  EXPECT_EQ(num, 4u); // no overflow in the intermediate products
  EXPECT_EQ(den, 3u);

  EXPECT_EQ(scaleAndRoundInt(3, 0.5), 2);
  EXPECT_EQ(scaleAndRoundInt(-3, 0.5), -2);
  EXPECT_EQ(scaleAndRoundInt(INT32_MAX, 4.0), INT32_MAX);
  EXPECT_EQ(rescaleAndRoundupInt(5, 2.0), 3);
  EXPECT_EQ(rescaleAndRoundupInt(-5, 2.0), -3);

  int32_t table[4];
  setScaleTableAscending(table, 4, 1, 2, 0, 1);
  EXPECT_EQ(std::vector<int32_t>(table, table + 4), (std::vector<int32_t>{0, 1, 1, 1}));
  setScaleTableAscending(table, 4, 3, 2, 10, 100);
  EXPECT_EQ(std::vector<int32_t>(table, table + 4), (std::vector<int32_t>{10, 12, 13, 15}));
  setScaleTableDescending(table, 4, 3, 2, 10, 100);
  EXPECT_EQ(std::vector<int32_t>(table, table + 4), (std::vector<int32_t>{15, 13, 12, 10}));

  struct {
    int32_t v, step, result;
  } multiples[] = {{5, 4, 8}, {8, 4, 8}, {-5, 4, -8}, {5, 0, 0}, {0, 3, 0}, {INT32_MAX, 16, INT32_MAX}};
  for (auto c : multiples)
    EXPECT_EQ(roundupToMultiple(c.v, c.step), c.result) << c.v << "/" << c.step;
  struct {
    int32_t a, b, result;
  } quotients[] = {{7, 2, 4}, {8, 2, 4}, {-7, 2, -3}, {7, -2, -3}, {-7, -2, 4}, {0, 5, 0},
                   {INT32_MIN, -1, INT32_MAX}};
  for (auto c : quotients)
    EXPECT_EQ(divideAndRoundup(c.a, c.b), c.result) << c.a << "/" << c.b;
  struct {
    int32_t v, log;
  } logs[] = {{-4, 0}, {1, 0}, {2, 1}, {3, 1}, {1024, 10}, {INT32_MAX, 30}};
  for (auto c : logs)
    EXPECT_EQ(logarithm2(c.v), c.log) << c.v;
}
