// GoogleTest first: the X headers define None as a macro.
#include <gtest/gtest.h>

#include "XToolkit/region.h"

#include "Base/logging.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// Boxes compare and print field by field in the expectations below.
bool operator==(const RegionBox &a, const RegionBox &b) { return memcmp(&a, &b, sizeof a) == 0; }
static std::string boxText(const RegionBox &b);
void PrintTo(const RegionBox &b, std::ostream *os) { *os << boxText(b); }

namespace {

// -32768 is the one int16 value outside the coordinate range.
bool outsideRange(const RegionBox &b) {
  return b.x1 == INT16_MIN || b.y1 == INT16_MIN || b.x2 == INT16_MIN || b.y2 == INT16_MIN;
}

} // namespace

static std::string boxText(const RegionBox &b) {
  std::ostringstream s;
  s << "[" << b.x1 << "," << b.y1 << " " << b.x2 << "," << b.y2 << ")";
  return s.str();
}

namespace {

std::string regionText(const Region *r) {
  std::ostringstream s;
  s << "extents " << boxText(r->extents) << (r->data ? "" : " one box");
  if (r->data)
    s << " count " << r->data->count << " capacity " << r->data->capacity;
  s << ":";
  for (int i = 0; i < regionBoxCount(r); i++)
    s << " " << boxText(regionBoxes(r)[i]);
  return s.str();
}

bool sameSpans(const RegionBox *a, int na, const RegionBox *b, int nb) {
  if (na != nb)
    return false;
  for (int i = 0; i < na; i++)
    if (a[i].x1 != b[i].x1 || a[i].x2 != b[i].x2)
      return false;
  return true;
}

// The one validity checker: every invariant of a banded region, plus the
// forms an operation leaves (empty extents collapsed, no box data for a
// single box).
testing::AssertionResult isValidRegion(const Region *r) {
  auto fail = [&](const std::string &why) {
    return testing::AssertionFailure() << why << " in " << regionText(r);
  };
  if (!r->data) {
    const RegionBox &e = r->extents;
    if (e.x1 >= e.x2 || e.y1 >= e.y2)
      return fail("one box without area");
    if (outsideRange(e))
      return fail("box outside the coordinate range");
    return testing::AssertionSuccess();
  }
  int n = r->data->count;
  if (n < 0 || n > r->data->capacity || (r->data->capacity == 0 && r->data != &miEmptyData))
    return fail("count beyond capacity");
  if (n == 0) {
    if (r->extents.x2 != r->extents.x1 || r->extents.y2 != r->extents.y1)
      return fail("empty region with extents of some size");
    return testing::AssertionSuccess();
  }
  if (n == 1)
    return fail("a single box kept in box data");
  const RegionBox *b = regionBoxes(r);
  RegionBox e = b[0];
  int bandStart = 0, previousBand = -1;
  for (int i = 0; i < n; i++) {
    if (b[i].x1 >= b[i].x2 || b[i].y1 >= b[i].y2)
      return fail("box " + std::to_string(i) + " without area");
    if (outsideRange(b[i]))
      return fail("box " + std::to_string(i) + " outside the coordinate range");
    e.x1 = std::min(e.x1, b[i].x1);
    e.y1 = std::min(e.y1, b[i].y1);
    e.x2 = std::max(e.x2, b[i].x2);
    e.y2 = std::max(e.y2, b[i].y2);
    if (i == 0)
      continue;
    if (b[i].y1 == b[bandStart].y1) {
      if (b[i].y2 != b[bandStart].y2)
        return fail("box " + std::to_string(i) + " of another height in its band");
      if (b[i].x1 <= b[i - 1].x2)
        return fail("box " + std::to_string(i) + " overlaps or touches its left neighbour");
      continue;
    }
    if (b[i].y1 < b[bandStart].y2)
      return fail("band at box " + std::to_string(i) + " overlaps or lies above the one before");
    if (previousBand >= 0 && b[bandStart].y1 == b[previousBand].y2 &&
        sameSpans(b + previousBand, bandStart - previousBand, b + bandStart, i - bandStart))
      return fail("touching bands with the same spans at box " + std::to_string(bandStart));
    previousBand = bandStart;
    bandStart = i;
  }
  if (previousBand >= 0 && b[bandStart].y1 == b[previousBand].y2 &&
      sameSpans(b + previousBand, bandStart - previousBand, b + bandStart, n - bandStart))
    return fail("touching bands with the same spans at box " + std::to_string(bandStart));
  if (memcmp(&e, &r->extents, sizeof e) != 0)
    return fail("extents are not the bounding box " + boxText(e));
  return testing::AssertionSuccess();
}

struct Rect {
  int x, y, width, height;
};

// The pixel-grid model: a window of pixels, each in or out.
struct Model {
  int x0 = -40, y0 = -40, width = 128, height = 128;
  std::vector<char> pixels = std::vector<char>(static_cast<size_t>(width * height), 0);

  bool inside(int x, int y) const {
    return x >= x0 && x < x0 + width && y >= y0 && y < y0 + height;
  }
  bool at(int x, int y) const { return inside(x, y) && pixels[(y - y0) * width + (x - x0)]; }
  void set(int x, int y, bool v) {
    ASSERT_TRUE(inside(x, y)) << x << "," << y << " outside the model";
    pixels[(y - y0) * width + (x - x0)] = v;
  }
  void add(const Rect &r) {
    for (int y = r.y; y < r.y + r.height; y++)
      for (int x = r.x; x < r.x + r.width; x++)
        set(x, y, true);
  }
  static Model of(const std::vector<Rect> &rects) {
    Model m;
    for (const Rect &r : rects)
      m.add(r);
    return m;
  }
  static Model of(const Region *r) {
    Model m;
    for (int i = 0; i < regionBoxCount(r); i++) {
      const RegionBox &b = regionBoxes(r)[i];
      for (int y = b.y1; y < b.y2; y++)
        for (int x = b.x1; x < b.x2; x++)
          m.set(x, y, true);
    }
    return m;
  }
  template <typename F> Model combine(const Model &o, F f) const {
    Model m;
    for (size_t i = 0; i < pixels.size(); i++)
      m.pixels[i] = f(pixels[i] != 0, o.pixels[i] != 0);
    return m;
  }
  Model moved(int dx, int dy) const {
    Model m;
    for (int y = y0; y < y0 + height; y++)
      for (int x = x0; x < x0 + width; x++)
        if (at(x, y))
          m.set(x + dx, y + dy, true);
    return m;
  }
  // The unique banded form: rows with the same maximal x-intervals, stacked
  // without a gap, form one band.
  std::vector<RegionBox> canonicalBoxes() const {
    std::vector<RegionBox> out;
    std::vector<std::pair<int, int>> previousSpans;
    size_t previousStart = 0;
    for (int y = y0; y < y0 + height; y++) {
      std::vector<std::pair<int, int>> spans;
      for (int x = x0; x < x0 + width;) {
        if (!at(x, y)) {
          x++;
          continue;
        }
        int start = x;
        while (at(x, y))
          x++;
        spans.push_back({start, x});
      }
      if (!spans.empty() && spans == previousSpans) {
        for (size_t i = previousStart; i < out.size(); i++)
          out[i].y2 = static_cast<int16_t>(y + 1);
        continue;
      }
      previousStart = out.size();
      for (auto [a, b] : spans)
        out.push_back({static_cast<int16_t>(a), static_cast<int16_t>(y), static_cast<int16_t>(b),
                       static_cast<int16_t>(y + 1)});
      previousSpans = spans;
    }
    return out;
  }
  size_t countIn(const Rect &r) const {
    size_t n = 0;
    for (int y = r.y; y < r.y + r.height; y++)
      for (int x = r.x; x < r.x + r.width; x++)
        n += at(x, y);
    return n;
  }
};

// Valid, and exactly the canonical boxes of the model's pixels.
testing::AssertionResult matches(const Region *r, const Model &m) {
  testing::AssertionResult valid = isValidRegion(r);
  if (!valid)
    return valid;
  std::vector<RegionBox> want = m.canonicalBoxes();
  int n = regionBoxCount(r);
  bool same = static_cast<size_t>(n) == want.size();
  for (int i = 0; same && i < n; i++)
    same = memcmp(&regionBoxes(r)[i], &want[i], sizeof(RegionBox)) == 0;
  if (same)
    return testing::AssertionSuccess();
  std::ostringstream s;
  for (const RegionBox &b : want)
    s << " " << boxText(b);
  return testing::AssertionFailure() << "got " << regionText(r) << "\nwant" << s.str();
}

struct RegionDeleter {
  void operator()(Region *r) const { endRegion(r); }
};
using RegionPtr = std::unique_ptr<Region, RegionDeleter>;

RegionPtr emptyRegion() { return RegionPtr(miRegionCreate(nullptr, 0)); }

RegionPtr regionByUnion(const std::vector<Rect> &rects) {
  RegionPtr r = emptyRegion();
  for (const Rect &q : rects)
    unionRegionWithRectangle(r.get(), r.get(), q.x, q.y, q.width, q.height);
  return r;
}

RegionPtr regionByAdding(const std::vector<Rect> &rects) {
  RegionPtr r = emptyRegion();
  clearRegion(r.get());
  for (const Rect &q : rects)
    addRectangleToRegion(r.get(), q.x, q.y, q.width, q.height);
  bool overlap;
  miRegionValidate(r.get(), &overlap);
  return r;
}

std::vector<xRectangle> xRectangles(const std::vector<Rect> &rects) {
  std::vector<xRectangle> out;
  for (const Rect &q : rects)
    out.push_back({static_cast<INT16>(q.x), static_cast<INT16>(q.y),
                   static_cast<CARD16>(q.width), static_cast<CARD16>(q.height)});
  return out;
}

RegionPtr regionByList(const std::vector<Rect> &rects, int ordering) {
  std::vector<xRectangle> list = xRectangles(rects);
  return RegionPtr(miRectsToRegion(static_cast<int>(list.size()), list.data(), ordering));
}

struct Random {
  std::mt19937 engine;
  explicit Random(unsigned seed) : engine(seed) {}
  int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(engine); }
  Rect rect() { return {between(-8, 36), between(-8, 36), between(0, 14), between(0, 14)}; }
  std::vector<Rect> rects() {
    std::vector<Rect> out(static_cast<size_t>(between(0, 7)));
    for (Rect &r : out)
      r = rect();
    return out;
  }
};

RegionBox box(int x1, int y1, int x2, int y2) {
  return {static_cast<int16_t>(x1), static_cast<int16_t>(y1), static_cast<int16_t>(x2),
          static_cast<int16_t>(y2)};
}

std::vector<RegionBox> boxesOf(const Region *r) {
  return std::vector<RegionBox>(regionBoxes(r), regionBoxes(r) + regionBoxCount(r));
}


// Lowers the box limit for one test.
struct BoxLimit {
  int32_t previous;
  explicit BoxLimit(int32_t limit) : previous(setRegionBoxLimit(limit)) {}
  ~BoxLimit() { setRegionBoxLimit(previous); }
};

constexpr int rounds = 300;

} // namespace

// ---- properties against the pixel model -----------------------------------------

TEST(RegionProperty, EveryWayOfBuildingGivesTheCanonicalRegionOfTheRectangles) {
  Random random(1);
  for (int round = 0; round < rounds; round++) {
    std::vector<Rect> rects = random.rects();
    Model m = Model::of(rects);
    SCOPED_TRACE(round);
    EXPECT_TRUE(matches(regionByUnion(rects).get(), m));
    EXPECT_TRUE(matches(regionByAdding(rects).get(), m));
    for (int ordering : {regionUnsorted, regionYSorted, regionYXSorted, regionYXBanded})
      EXPECT_TRUE(matches(regionByList(rects, ordering).get(), m)) << "ordering " << ordering;

    // Appending whole regions, then validating, gives their union.
    std::vector<Rect> more = random.rects();
    RegionPtr a = regionByUnion(rects), b = regionByUnion(more);
    RegionPtr appended = emptyRegion();
    appendRegion(appended.get(), a.get());
    appendRegion(appended.get(), b.get());
    miRegionValidate(appended.get(), nullptr);
    EXPECT_TRUE(matches(appended.get(), Model::of(rects).combine(Model::of(more),
                                                              [](bool p, bool q) { return p || q; })));
  }
}

TEST(RegionProperty, UnionIntersectionAndSubtractionMatchThePixelsWhateverTheDestination) {
  struct Op {
    const char *name;
    int (*f)(Region *, Region *, Region *);
    bool (*pixel)(bool, bool);
  } ops[] = {
      {"union", unionRegion, [](bool p, bool q) { return p || q; }},
      {"intersection", intersectRegion, [](bool p, bool q) { return p && q; }},
      {"subtraction", subtractRegion, [](bool p, bool q) { return p && !q; }},
  };
  Random random(2);
  for (int round = 0; round < rounds; round++) {
    std::vector<Rect> ra = random.rects(), rb = random.rects();
    Model ma = Model::of(ra), mb = Model::of(rb);
    for (const Op &op : ops) {
      SCOPED_TRACE(testing::Message() << op.name << " round " << round);
      Model want = ma.combine(mb, op.pixel);
      RegionPtr a = regionByUnion(ra), b = regionByUnion(rb), d = emptyRegion();
      EXPECT_EQ(op.f(d.get(), a.get(), b.get()), 1);
      EXPECT_TRUE(matches(d.get(), want));
      EXPECT_TRUE(matches(a.get(), ma)) << "an operand changed";
      EXPECT_TRUE(matches(b.get(), mb)) << "an operand changed";
      // Into a destination that already holds boxes.
      RegionPtr full = regionByUnion(random.rects());
      op.f(full.get(), a.get(), b.get());
      EXPECT_TRUE(matches(full.get(), want));
      // Destination is the first, then the second operand.
      op.f(a.get(), a.get(), b.get());
      EXPECT_TRUE(matches(a.get(), want));
      a = regionByUnion(ra);
      op.f(b.get(), a.get(), b.get());
      EXPECT_TRUE(matches(b.get(), want));
      // Same operand twice.
      b = regionByUnion(rb);
      op.f(d.get(), b.get(), b.get());
      EXPECT_TRUE(matches(d.get(), mb.combine(mb, op.pixel)));
    }
  }
}

TEST(RegionProperty, RectangleFormsMatchThePixels) {
  Random random(3);
  for (int round = 0; round < rounds; round++) {
    std::vector<Rect> ra = random.rects();
    Rect q = random.rect();
    Model ma = Model::of(ra), mq = Model::of(std::vector<Rect>{q});
    SCOPED_TRACE(round);
    RegionPtr a = regionByUnion(ra), d = emptyRegion();
    unionRegionWithRectangle(d.get(), a.get(), q.x, q.y, q.width, q.height);
    EXPECT_TRUE(matches(d.get(), ma.combine(mq, [](bool p, bool r) { return p || r; })));
    intersectRegionWithRectangle(d.get(), a.get(), q.x, q.y, q.width, q.height);
    EXPECT_TRUE(matches(d.get(), ma.combine(mq, [](bool p, bool r) { return p && r; })));
    subtractRectangleFromRegion(d.get(), a.get(), q.x, q.y, q.width, q.height);
    EXPECT_TRUE(matches(d.get(), ma.combine(mq, [](bool p, bool r) { return p && !r; })));
  }
}

TEST(RegionProperty, MovingMatchesThePixels) {
  Random random(4);
  for (int round = 0; round < rounds; round++) {
    std::vector<Rect> ra = random.rects();
    int dx = random.between(-30, 30), dy = random.between(-30, 30);
    SCOPED_TRACE(testing::Message() << round << " by " << dx << "," << dy);
    RegionPtr a = regionByUnion(ra);
    moveRegion(a.get(), dx, dy);
    EXPECT_TRUE(matches(a.get(), Model::of(ra).moved(dx, dy)));
  }
}

TEST(RegionProperty, PointAndRectangleTestsMatchThePixels) {
  Random random(5);
  for (int round = 0; round < rounds; round++) {
    std::vector<Rect> ra = random.rects();
    Model m = Model::of(ra);
    RegionPtr a = regionByUnion(ra);
    SCOPED_TRACE(round);
    for (int i = 0; i < 40; i++) {
      int x = random.between(-10, 50), y = random.between(-10, 50);
      EXPECT_EQ(pointInRegion(x, y, a.get()), m.at(x, y) ? 1 : 0) << x << "," << y;
    }
    for (int i = 0; i < 20; i++) {
      Rect q = random.rect();
      size_t in = m.countIn(q), area = static_cast<size_t>(q.width * q.height);
      int want = in == 0 ? regionOut : in == area ? regionIn : regionPart;
      EXPECT_EQ(isRectInRegion(q.x, q.y, q.width, q.height, a.get()), want)
          << q.x << "," << q.y << " " << q.width << "x" << q.height;
      RegionBox b = box(q.x, q.y, q.x + q.width, q.y + q.height);
      EXPECT_EQ(miRectIn(a.get(), &b), want);
    }
  }
}

TEST(RegionProperty, RectangleListsRoundTrip) {
  Random random(6);
  for (int round = 0; round < rounds; round++) {
    RegionPtr a = regionByUnion(random.rects());
    int count = -1;
    xRectangle *list = XRectanglesOfRegion(a.get(), &count);
    ASSERT_EQ(count, isRegionEmpty(a.get()) ? 0 : regionBoxCount(a.get()));
    ASSERT_EQ(list == nullptr, count == 0);
    for (int i = 0; i < count; i++) {
      const RegionBox &b = regionBoxes(a.get())[i];
      EXPECT_EQ(list[i].x, b.x1);
      EXPECT_EQ(list[i].y, b.y1);
      EXPECT_EQ(list[i].width, b.x2 - b.x1);
      EXPECT_EQ(list[i].height, b.y2 - b.y1);
    }
    // A truly banded list is kept as it is; shuffled, any ordering claim
    // still gives the same region.
    RegionPtr back(miRectsToRegion(count, list, regionYXBanded));
    EXPECT_TRUE(isValidRegion(back.get()));
    EXPECT_EQ(boxesOf(back.get()), boxesOf(a.get()));
    std::shuffle(list, list + count, random.engine);
    for (int ordering : {regionUnsorted, regionYSorted, regionYXSorted, regionYXBanded}) {
      RegionPtr shuffled(miRectsToRegion(count, list, ordering));
      EXPECT_TRUE(matches(shuffled.get(), Model::of(a.get()))) << "ordering " << ordering;
    }
    free(list);
  }
}

// Past the growth and trimming thresholds (50, 250 and 500 boxes).
TEST(RegionProperty, LargeRegionsGrowAndShrinkSoundly) {
  std::vector<Rect> squares;
  for (int y = 0; y < 30; y++)
    for (int x = 0; x < 40; x++)
      if ((x + y) % 2 == 0)
        squares.push_back({x * 2 - 40, y * 2 - 30, 2, 2});
  std::reverse(squares.begin(), squares.end());
  Model m = Model::of(squares);
  RegionPtr byAdding = regionByAdding(squares), byUnion = regionByUnion(squares);
  ASSERT_TRUE(matches(byAdding.get(), m));
  ASSERT_TRUE(matches(byUnion.get(), m));
  ASSERT_EQ(regionBoxCount(byAdding.get()), 600);

  // Keep a small corner: the box data shrinks to what is used.
  RegionPtr corner = emptyRegion();
  intersectRegionWithRectangle(corner.get(), byAdding.get(), -40, -30, 8, 8);
  EXPECT_TRUE(matches(corner.get(), m.combine(Model::of(std::vector<Rect>{{-40, -30, 8, 8}}),
                                              [](bool p, bool q) { return p && q; })));
  subtractRectangleFromRegion(byAdding.get(), byAdding.get(), -40, -30, 80, 56);
  EXPECT_TRUE(matches(byAdding.get(), m.combine(Model::of(std::vector<Rect>{{-40, -30, 80, 56}}),
                                                [](bool p, bool q) { return p && !q; })));
  ASSERT_TRUE(byAdding->data);
  EXPECT_LE(byAdding->data->capacity, 2 * byAdding->data->count);
  // Filling the holes collapses it all into one box without box data.
  unionRegionWithRectangle(byUnion.get(), byUnion.get(), -40, -30, 80, 60);
  EXPECT_EQ(byUnion->data, nullptr);
  EXPECT_EQ(byUnion->extents, box(-40, -30, 40, 30));
}

// ---- rectangle lists from clients ---------------------------------------------------

TEST(RegionRectangleList, FalseOrderingClaimsNeverGiveAnInvalidRegion) {
  struct Case {
    const char *name;
    std::vector<Rect> rects;
  } cases[] = {
      {"unsorted", {{10, 10, 5, 5}, {0, 0, 5, 5}}},
      {"x order broken in a band", {{10, 0, 5, 5}, {0, 0, 5, 5}}},
      {"overlapping in a band", {{0, 0, 10, 5}, {5, 0, 10, 5}}},
      {"touching in a band", {{0, 0, 5, 5}, {5, 0, 5, 5}}},
      {"different heights in a band", {{0, 0, 5, 5}, {10, 0, 5, 8}}},
      {"overlapping bands", {{0, 0, 5, 5}, {0, 3, 5, 5}}},
      {"touching bands with the same spans", {{0, 0, 5, 5}, {0, 5, 5, 5}}},
      {"same box twice", {{0, 0, 5, 5}, {0, 0, 5, 5}}},
      {"empty rectangles among them", {{0, 0, 0, 5}, {3, 3, 5, 0}, {0, 0, 4, 4}, {9, 9, 0, 0}}},
      {"a truly banded list", {{0, 0, 5, 5}, {10, 0, 5, 5}, {0, 5, 15, 5}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Model m = Model::of(c.rects);
    for (int xOrdering : {Unsorted, YSorted, YXSorted, YXBanded})
      EXPECT_TRUE(matches(regionByList(c.rects, regionOrderingOfXOrdering(xOrdering)).get(), m))
          << "claimed ordering " << xOrdering;
  }
}

TEST(RegionRectangleList, CoordinatesAreClampedToTheRange) {
  struct Case {
    xRectangle rect;
    RegionBox want; // x2 == x1: nothing
  } cases[] = {
      {{-32768, -32768, 65535, 65535}, box(-32767, -32767, 32767, 32767)},
      {{32000, 32000, 65535, 1000}, box(32000, 32000, 32767, 32767)},
      {{-32768, 0, 1, 10}, box(0, 0, 0, 0)},      // only the column -32768
      {{-32768, 0, 2, 10}, box(-32767, 0, -32766, 10)},
      {{32767, 0, 10, 10}, box(0, 0, 0, 0)},      // starts at the end of the range
      {{5, 5, 0, 10}, box(0, 0, 0, 0)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.rect.x << "," << c.rect.y << " " << c.rect.width << "x"
                                    << c.rect.height);
    RegionPtr r(miRectsToRegion(1, &c.rect, regionUnsorted));
    ASSERT_TRUE(r);
    EXPECT_TRUE(isValidRegion(r.get()));
    if (c.want.x2 == c.want.x1) {
      EXPECT_TRUE(isRegionEmpty(r.get()));
      EXPECT_EQ(regionBoxCount(r.get()), 0);
    } else {
      EXPECT_EQ(boxesOf(r.get()), std::vector<RegionBox>{c.want});
    }
  }
}

TEST(RegionRectangleList, HugeOrNegativeCountsFailCleanly) {
  xRectangle one = {0, 0, 10, 10};
  logProblem(nullptr); // sets up the log types
  uint32_t problems = logProblems->count;
  EXPECT_EQ(miRectsToRegion(INT_MAX, &one, regionUnsorted), nullptr);
  EXPECT_EQ(miRectsToRegion(maxRegionBoxes + 1, &one, regionYXBanded), nullptr);
  EXPECT_EQ(miRectsToRegion(-1, &one, regionUnsorted), nullptr);
  EXPECT_EQ(miRectsToRegion(INT_MIN, &one, regionUnsorted), nullptr);
  EXPECT_EQ(logProblems->count, problems + 4);

  RegionPtr none(miRectsToRegion(0, nullptr, regionYXBanded));
  ASSERT_TRUE(none);
  EXPECT_TRUE(isValidRegion(none.get()));
  EXPECT_EQ(regionBoxCount(none.get()), 0);
}

// ---- failing for want of box memory ---------------------------------------------------

TEST(RegionLimit, AnOperationBeyondTheBoxLimitLeavesAValidEmptyDestination) {
  std::vector<Rect> columns, rows;
  for (int i = 0; i < 12; i++) {
    columns.push_back({i * 3, 0, 1, 36});
    rows.push_back({0, i * 3, 36, 1});
  }
  RegionPtr a = regionByUnion(columns), b = regionByUnion(rows);
  RegionPtr d(newRegionByRect(0, 0, 5, 5));
  BoxLimit limit(40); // the union needs far more
  EXPECT_EQ(unionRegion(d.get(), a.get(), b.get()), 0);
  EXPECT_TRUE(isValidRegion(d.get()));
  EXPECT_TRUE(isRegionEmpty(d.get()));
  EXPECT_TRUE(matches(a.get(), Model::of(columns))) << "an operand changed";
  EXPECT_EQ(unionRegion(a.get(), a.get(), b.get()), 0);
  EXPECT_TRUE(isValidRegion(a.get()));
  EXPECT_TRUE(isRegionEmpty(a.get()));

  RegionPtr added = emptyRegion();
  int result = 1;
  for (int i = 0; i < 50 && result; i++)
    result = addRectangleToRegion(added.get(), i * 3, 0, 1, 1);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(isValidRegion(added.get()));

  std::vector<xRectangle> list = xRectangles(columns);
  setRegionBoxLimit(8);
  EXPECT_EQ(miRectsToRegion(static_cast<int>(list.size()), list.data(), regionUnsorted), nullptr);
}

// ---- edge cases -----------------------------------------------------------------------

TEST(RegionEdge, TouchingBoxesMergeAndTouchingExtentsDoNotIntersect) {
  struct Case {
    RegionBox a, b, unionBox;
  } cases[] = {
      {box(0, 0, 10, 10), box(10, 0, 20, 10), box(0, 0, 20, 10)},
      {box(0, 0, 10, 10), box(0, 10, 10, 20), box(0, 0, 10, 20)},
  };
  for (const Case &c : cases) {
    Region a = {c.a, nullptr}, b = {c.b, nullptr};
    RegionPtr d = emptyRegion();
    unionRegion(d.get(), &a, &b);
    EXPECT_EQ(boxesOf(d.get()), std::vector<RegionBox>{c.unionBox});
    EXPECT_EQ(d->data, nullptr);
    intersectRegion(d.get(), &a, &b);
    EXPECT_TRUE(isValidRegion(d.get()));
    EXPECT_EQ(regionBoxCount(d.get()), 0);
    EXPECT_EQ(d->data, &miEmptyData);
  }
}

TEST(RegionEdge, EmptyRegionsAndBoxesWithoutArea) {
  RegionPtr empty = emptyRegion(), shape = regionByUnion({{0, 0, 10, 10}, {20, 5, 5, 20}});
  RegionPtr d = emptyRegion();
  Model m = Model::of(shape.get());

  subtractRegion(d.get(), shape.get(), shape.get());
  EXPECT_TRUE(matches(d.get(), Model()));
  subtractRegion(d.get(), shape.get(), empty.get());
  EXPECT_TRUE(matches(d.get(), m));
  unionRegion(d.get(), empty.get(), empty.get());
  EXPECT_TRUE(matches(d.get(), Model()));
  intersectRegion(d.get(), shape.get(), empty.get());
  EXPECT_TRUE(matches(d.get(), Model()));

  int count = -1;
  EXPECT_EQ(XRectanglesOfRegion(empty.get(), &count), nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(pointInRegion(0, 0, empty.get()), 0);
  RegionBox any = box(-100, -100, 100, 100);
  EXPECT_EQ(miRectIn(empty.get(), &any), regionOut);
  moveRegion(empty.get(), 5, 5);
  EXPECT_TRUE(isValidRegion(empty.get()));

  // A one-box region without area: it exists, covers nothing and changes
  // nothing it is combined with.
  RegionPtr flat(newRegionByRect(3, 4, 0, 7));
  EXPECT_EQ(flat->data, nullptr);
  EXPECT_EQ(flat->extents, box(3, 4, 3, 11));
  EXPECT_TRUE(isRegionEmpty(flat.get()));
  xRectangle *list = XRectanglesOfRegion(flat.get(), &count);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(list[0].width, 0);
  EXPECT_EQ(list[0].height, 7);
  free(list);
  unionRegion(d.get(), shape.get(), flat.get());
  EXPECT_TRUE(matches(d.get(), m));
  unionRegion(d.get(), flat.get(), flat.get());
  EXPECT_TRUE(matches(d.get(), Model()));
  subtractRegion(d.get(), shape.get(), flat.get());
  EXPECT_TRUE(matches(d.get(), m));
  intersectRegion(d.get(), shape.get(), flat.get());
  EXPECT_TRUE(matches(d.get(), Model()));
  unionRegionWithRectangle(d.get(), shape.get(), 50, 50, 0, 10);
  EXPECT_TRUE(matches(d.get(), m));
  intersectRegionWithRectangle(d.get(), shape.get(), 0, 0, 10, 0);
  EXPECT_TRUE(matches(d.get(), Model()));
  EXPECT_EQ(isRectInRegion(1, 1, 0, 5, shape.get()), regionOut);

  RegionPtr added = regionByUnion({{0, 0, 10, 10}});
  addRectangleToRegion(added.get(), 20, 20, 0, 10);
  EXPECT_TRUE(matches(added.get(), Model::of(std::vector<Rect>{{0, 0, 10, 10}})));
}

TEST(RegionEdge, PointsAtTheCornersOfABox) {
  RegionPtr r(newRegionByRect(10, 20, 5, 7));
  EXPECT_EQ(pointInRegion(14, 26, r.get()), 1);
  EXPECT_EQ(pointInRegion(10, 20, r.get()), 1);
  EXPECT_EQ(pointInRegion(15, 27, r.get()), 0);
  EXPECT_EQ(pointInRegion(15, 26, r.get()), 0);
  RegionPtr edge(newRegionByRect(32760, 32760, 100, 100));
  EXPECT_EQ(edge->extents, box(32760, 32760, 32767, 32767));
  EXPECT_EQ(pointInRegion(32766, 32766, edge.get()), 1);
  EXPECT_EQ(pointInRegion(32767, 32766, edge.get()), 0);
}

TEST(RegionEdge, MovingAtTheCoordinateLimits) {
  std::vector<Rect> inside = {{0, 0, 500, 400}, {600, 450, 400, 550}};
  RegionPtr r = regionByUnion(inside);
  moveRegion(r.get(), 40000, 0);
  EXPECT_TRUE(isValidRegion(r.get()));
  EXPECT_EQ(regionBoxCount(r.get()), 0);

  r = regionByUnion(inside);
  moveRegion(r.get(), 32000, 32000);
  EXPECT_TRUE(isValidRegion(r.get()));
  EXPECT_EQ(boxesOf(r.get()), (std::vector<RegionBox>{box(32000, 32000, 32500, 32400),
                                                      box(32600, 32450, 32767, 32767)}));
  r = regionByUnion(inside);
  moveRegion(r.get(), -33400, 0); // the first box leaves, the second is cut
  EXPECT_EQ(boxesOf(r.get()), std::vector<RegionBox>{box(-32767, 450, -32400, 1000)});
  EXPECT_EQ(r->data, nullptr);

  // Bands that differ only beyond the edge become one band there.
  r = regionByUnion({{0, 0, 10, 5}, {0, 5, 20, 5}});
  moveRegion(r.get(), 32757, 0);
  EXPECT_EQ(boxesOf(r.get()), std::vector<RegionBox>{box(32757, 0, 32767, 10)});
  r = regionByUnion({{0, 0, 10, 5}, {0, 5, 10, 5}, {30, 5, 10, 5}});
  moveRegion(r.get(), 32757, 0); // the box at 30..40 leaves the range
  EXPECT_EQ(boxesOf(r.get()), std::vector<RegionBox>{box(32757, 0, 32767, 10)});
}

TEST(RegionEdge, RectanglesReachingBeyondTheRange) {
  RegionPtr r(newRegionByRect(32000, 0, 2000, 100));
  EXPECT_EQ(isRectInRegion(32100, 10, 5000, 10, r.get()), regionPart);
  EXPECT_EQ(isRectInRegion(32100, 10, 500, 10, r.get()), regionIn);
  EXPECT_EQ(isRectInRegion(40000, 10, 10, 10, r.get()), regionOut);
  RegionPtr left(newRegionByRect(-32767, 0, 100, 100));
  EXPECT_EQ(isRectInRegion(-40000, 10, 7300, 10, left.get()), regionPart);
  EXPECT_EQ(isRectInRegion(-32767, 10, 50, 10, left.get()), regionIn);
}

// The far corner comes from the given origin: raising an origin below the
// range never adds columns the rectangle did not cover.
TEST(RegionEdge, AddingRectanglesThatStartBelowTheRange) {
  struct Case {
    int x, width;
    std::vector<RegionBox> want;
  } cases[] = {
      {-40000, 10000, {box(-32767, 0, -30000, 10)}},
      {-50000, 10000, {}},
      {-32767, 10, {box(-32767, 0, -32757, 10)}},
      {32760, 100, {box(32760, 0, 32767, 10)}},
      {-40000, 100000, {box(-32767, 0, 32767, 10)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "+" << c.width);
    RegionPtr r = emptyRegion();
    clearRegion(r.get());
    addRectangleToRegion(r.get(), c.x, 0, c.width, 10);
    miRegionValidate(r.get(), nullptr);
    EXPECT_TRUE(isValidRegion(r.get()));
    EXPECT_EQ(boxesOf(r.get()).size(), c.want.size());
    if (!c.want.empty()) {
      EXPECT_EQ(boxesOf(r.get()), c.want);
    }
  }
}

TEST(RegionEdge, AppendingSideBySideStillGivesTheCanonicalForm) {
  // The source's first band continues the destination's last one; its next
  // band then has the same spans as the joined band.
  RegionPtr d = regionByUnion({{0, 0, 5, 10}});
  RegionPtr s = regionByUnion({{10, 0, 5, 10}, {0, 10, 5, 10}, {10, 10, 5, 10}});
  appendRegion(d.get(), s.get());
  miRegionValidate(d.get(), nullptr);
  EXPECT_TRUE(matches(d.get(), Model::of(std::vector<Rect>{{0, 0, 5, 20}, {10, 0, 5, 20}})));

  // The same from the front: the source's last band meets the destination's
  // first one.
  d = regionByUnion({{10, 0, 5, 10}, {0, 10, 5, 10}, {10, 10, 5, 10}});
  s = regionByUnion({{0, 0, 5, 10}});
  appendRegion(d.get(), s.get());
  miRegionValidate(d.get(), nullptr);
  EXPECT_TRUE(matches(d.get(), Model::of(std::vector<Rect>{{0, 0, 5, 20}, {10, 0, 5, 20}})));

  // Appending a region to itself keeps its pixels.
  RegionPtr self = regionByUnion({{0, 0, 5, 5}, {10, 10, 5, 5}});
  appendRegion(self.get(), self.get());
  miRegionValidate(self.get(), nullptr);
  EXPECT_TRUE(matches(self.get(), Model::of(std::vector<Rect>{{0, 0, 5, 5}, {10, 10, 5, 5}})));
}

TEST(RegionEdge, ValidationReportsOverlap) {
  struct Case {
    const char *name;
    std::vector<Rect> rects;
    bool overlap;
  } cases[] = {
      {"disjoint", {{0, 0, 5, 5}, {10, 2, 5, 5}}, false},
      {"touching", {{0, 0, 5, 5}, {5, 0, 5, 5}, {0, 5, 10, 5}}, false},
      {"overlapping in a band", {{0, 0, 6, 5}, {5, 0, 5, 5}}, true},
      {"overlapping across bands", {{0, 0, 10, 10}, {5, 5, 10, 10}}, true},
      {"one inside the other", {{0, 0, 20, 20}, {5, 5, 2, 2}}, true},
  };
  for (const Case &c : cases) {
    RegionPtr r = emptyRegion();
    clearRegion(r.get());
    for (const Rect &q : c.rects)
      addRectangleToRegion(r.get(), q.x, q.y, q.width, q.height);
    bool overlap = !c.overlap;
    miRegionValidate(r.get(), &overlap);
    EXPECT_EQ(overlap, c.overlap) << c.name;
    EXPECT_TRUE(matches(r.get(), Model::of(c.rects))) << c.name;
  }
}

TEST(RegionEdge, MakingCopyingAndReading) {
  RegionBox b = box(1, 2, 11, 22);
  RegionPtr one(miRegionCreate(&b, 0));
  EXPECT_EQ(one->data, nullptr);
  EXPECT_EQ(one->extents, b);
  RegionPtr hinted(miRegionCreate(nullptr, 20));
  ASSERT_TRUE(hinted->data);
  EXPECT_EQ(hinted->data->capacity, 20);
  EXPECT_TRUE(isValidRegion(hinted.get()));
  EXPECT_EQ(hinted->extents, miEmptyBox);

  RegionPtr shape = regionByUnion({{0, 0, 10, 10}, {20, 5, 5, 20}});
  EXPECT_EQ(miRegionCopy(hinted.get(), shape.get()), 1);
  EXPECT_EQ(boxesOf(hinted.get()), boxesOf(shape.get()));
  EXPECT_EQ(hinted->data->capacity, 20) << "big enough box data is reused";
  EXPECT_EQ(miRegionCopy(one.get(), shape.get()), 1);
  EXPECT_EQ(boxesOf(one.get()), boxesOf(shape.get()));

  int x, y, w, h;
  getRegionExtentRectangle(shape.get(), &x, &y, &w, &h);
  EXPECT_EQ(std::vector<int>({x, y, w, h}), std::vector<int>({0, 0, 25, 25}));
  EXPECT_EQ(miRegionExtents(shape.get()), box(0, 0, 25, 25));
  int n = regionBoxCount(shape.get());
  getRegionRectangle(shape.get(), n - 1, &x, &y, &w, &h);
  EXPECT_EQ(std::vector<int>({x, y, w, h}), std::vector<int>({20, 10, 5, 15}));
  getRegionRectangle(shape.get(), n, &x, &y, &w, &h); // beyond the boxes: refused
  EXPECT_EQ(std::vector<int>({x, y, w, h}), std::vector<int>({0, 0, 0, 0}));

  setRegionToRectangle(shape.get(), 5, 5, 40000, 3);
  EXPECT_EQ(boxesOf(shape.get()), std::vector<RegionBox>{box(5, 5, 32767, 8)});
  miRegionReset(shape.get(), &b);
  EXPECT_EQ(boxesOf(shape.get()), std::vector<RegionBox>{b});
  clearRegion(shape.get());
  EXPECT_TRUE(isValidRegion(shape.get()));
  EXPECT_EQ(shape->data, &miEmptyData);

  Region embedded;
  miRegionInit(&embedded, nullptr, 0);
  unionRegionWithRectangle(&embedded, &embedded, 0, 0, 5, 5);
  unionRegionWithRectangle(&embedded, &embedded, 10, 0, 5, 5);
  EXPECT_TRUE(isValidRegion(&embedded));
  endRegionStruct(&embedded);
  endRegion(nullptr);
}
