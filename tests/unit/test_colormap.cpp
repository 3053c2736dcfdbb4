// The proxy's copies of colormaps: the walk over a cell's pixels, and what
// a copy records apart from the heads.
#include <gtest/gtest.h>

#include "Proxy/model/colormap.h"
#include "Proxy/model/context.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/xvisual.h"
#include "Proxy/requests/requests.h"

#include <X11/X.h>
#include <X11/Xlib.h>

#include <cstring>
#include <vector>

namespace {

XVisual layoutVisual(uint8_t cls, uint8_t depth, uint32_t r = 0, uint32_t g = 0, uint32_t b = 0) {
  XVisual v{};
  v.visualClass = cls;
  v.depth = depth;
  v.colormapSize = static_cast<uint16_t>(cls <= PseudoColor ? 1u << depth : 256);
  setXVisualRGBMasks(&v, r, g, b);
  return v;
}

// The walk over a cell's set from its base: every value in the set, the
// end reported as base - 1.
std::vector<uint32_t> walk(const XVisual *v, uint32_t base, uint32_t mask) {
  std::vector<uint32_t> out{base};
  for (uint32_t p = base; out.size() < (1u << 20);) {
    p = nextXPixelInPlaneMask(p, v, base, mask);
    if (p == base - 1)
      break;
    out.push_back(p);
  }
  return out;
}

TEST(PixelSets, TheWalkStaysInTheSetAndEnds) {
  XVisual pseudo = layoutVisual(PseudoColor, 8);
  XVisual direct = layoutVisual(DirectColor, 24, 0xff0000, 0xff00, 0xff);
  struct Case {
    const XVisual *visual;
    uint32_t base, mask;
    std::vector<uint32_t> pixels;
  } cases[] = {
      {&pseudo, 4, 3, {4, 5, 6, 7}},
      {&pseudo, 0x1, 0x10, {0x1, 0x11}}, // a mask above the base's bits
      {&pseudo, 0x10, 0x0f, {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b,
                             0x1c, 0x1d, 0x1e, 0x1f}},
      {&pseudo, 0x20, 0x41, {0x20, 0x21, 0x60, 0x61}},
      {&pseudo, 9, 0, {9}},
      // Channels side by side: red's four entries, green's two, blue's one.
      {&direct, 0x040404, 0x030100, {0x040404, 0x050504, 0x060504, 0x070504}},
      // Channels without planes keep the base's entry.
      {&direct, 0x000002, 0x010001, {0x000002, 0x010003}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(walk(c.visual, c.base, c.mask), c.pixels) << std::hex << c.base << " " << c.mask;
  // The whole of a 24-bit map: each channel's 256 entries once, not 2^24 pixels.
  std::vector<uint32_t> whole = walk(&direct, 0, 0xffffff);
  ASSERT_EQ(whole.size(), 256u);
  for (uint32_t i = 0; i < 256; ++i)
    ASSERT_EQ(whole[i], i * 0x010101u) << i;
  // A start outside the set comes back into it.
  uint32_t next = nextXPixelInPlaneMask(0xff, &pseudo, 4, 3);
  EXPECT_EQ(next & ~3u, 4u);
}

// The proxy's own copies of colormaps on a screen without heads: what the
// copy records, apart from the heads.
class ColormapCopies : public ::testing::Test {
protected:
  void SetUp() override {
    setXProxyIdMask(0xfffff);
    ASSERT_TRUE(InitClientResources(1));
    ASSERT_TRUE(InitClientResources(2));
  }
  void TearDown() override { resetDisplayContext(); }
  uint32_t idOf(uint32_t low) const { return 1u << displayContext->clientIdShift | low; }
};

// A client's cells in the maps of others go with it, found from the
// client: a map that went first is not looked at, and the maps' own
// client's cells stay.
TEST_F(ColormapCopies, ADepartingClientsCellsGoFromTheMapsItHoldsCellsIn) {
  XVisual pseudo = layoutVisual(PseudoColor, 8);
  XColormap *kept = newXColormap(1, idOf(0x30), nullptr, &pseudo, AllocNone);
  XColormap *gone = newXColormap(1, idOf(0x31), nullptr, &pseudo, AllocNone);
  ASSERT_TRUE(kept && gone);
  const uint32_t mine[] = {3, 4}, theirs[] = {9}, masks[] = {0};
  for (XColormap *map : {kept, gone})
    ASSERT_TRUE(allocPrivateColors(2, map, mine, 2, masks, 0));
  ASSERT_TRUE(allocPrivateColors(1, kept, theirs, 1, masks, 0));
  FreeResource(idOf(0x31), 0);
  freeXClientColorCells(2);
  ASSERT_EQ(kept->cellCount, 1);
  EXPECT_EQ(kept->cells[0].owner, 1u);
  EXPECT_EQ(kept->cells[0].pixel, 9u);
  EXPECT_EQ(kept->uses, nullptr);
  EXPECT_EQ(getClientResources(2)->colormapUses, nullptr);
}

TEST_F(ColormapCopies, AnAllocAllMapMovesWithEveryEntrysColour) {
  XVisual pseudo = layoutVisual(PseudoColor, 8);
  XVisual direct = layoutVisual(DirectColor, 24, 0xff0000, 0xff00, 0xff);
  for (XVisual *v : {&pseudo, &direct}) {
    XColormap *source = newXColormap(1, idOf(0x10), nullptr, v, AllocAll);
    XColormap *copy = newXColormap(1, idOf(0x11), nullptr, v, AllocAll);
    ASSERT_NE(source, nullptr);
    ASSERT_NE(copy, nullptr);
    for (uint32_t i = 0; i < 256; ++i) {
      source->red[i] = static_cast<uint16_t>(i * 7);
      source->green[i] = static_cast<uint16_t>(i * 11);
      source->blue[i] = static_cast<uint16_t>(65535 - i);
    }
    ASSERT_TRUE(moveColorCells(1, source, copy));
    for (uint32_t i = 0; i < 256; ++i) {
      ASSERT_EQ(copy->red[i], i * 7) << v->visualClass << " " << i;
      ASSERT_EQ(copy->green[i], i * 11) << i;
      ASSERT_EQ(copy->blue[i], 65535 - i) << i;
    }
    // The copy's whole-map cell is the caller's; the source holds nothing
    // and takes cells as any map again.
    ASSERT_EQ(copy->cellCount, 1);
    EXPECT_EQ(copy->cells[0].owner, 1u);
    EXPECT_EQ(source->cellCount, 0);
    EXPECT_EQ(source->allocAll, 0);
    FreeResource(idOf(0x10), 0);
    FreeResource(idOf(0x11), 0);
  }
}

TEST_F(ColormapCopies, StoresOfOnePixelEndWithTheLastItem) {
  XVisual pseudo = layoutVisual(PseudoColor, 8);
  XColormap *map = newXColormap(1, idOf(0x20), nullptr, &pseudo, AllocNone);
  ASSERT_NE(map, nullptr);
  const uint32_t pixels[] = {6}, masks[] = {1};
  ASSERT_TRUE(allocPrivateColors(1, map, pixels, 1, masks, 1));
  auto item = [](uint32_t pixel, uint16_t red, uint8_t flags) {
    std::vector<uint8_t> out(12);
    memcpy(out.data(), &pixel, 4);
    memcpy(out.data() + 4, &red, 2);
    out[10] = flags;
    return out;
  };
  std::vector<uint8_t> items;
  for (auto one : {item(7, 0x1000, DoRed), item(7, 0x2000, DoRed), item(6, 0x3000, DoRed),
                   item(200, 0x4000, DoRed)}) // 200 is in no cell: the copy keeps it as it was
    items.insert(items.end(), one.begin(), one.end());
  ASSERT_TRUE(storePrivateColors(map, items.data(), 4));
  EXPECT_EQ(map->red[7], 0x2000);
  EXPECT_EQ(map->red[6], 0x3000);
  EXPECT_EQ(map->red[200], 0);
  FreeResource(idOf(0x20), 0);
}

} // namespace
