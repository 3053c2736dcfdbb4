// The test library first: the X headers define None and friends.
#include <gtest/gtest.h>

#include "Proxy/model/xvisual.h"

#include "Base/base.h"
#include "Proxy/config/settings.h"
#include "Proxy/model/emulation.h"
#include "Proxy/process/xproxy.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xsetupdisplay.h"
#include "xserver_fixture.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace {

XVisual trueColor(uint32_t id, uint8_t depth = 24) {
  XVisual v{};
  v.id = id;
  v.visualClass = TrueColor;
  v.depth = depth;
  v.colormapSize = 256;
  v.bitsPerRGB = 8;
  v.multiBuffersMono = v.multiBuffersStereo = -1;
  setXVisualRGBMasks(&v, 0xff0000, 0xff00, 0xff);
  return v;
}

XVisual withGL(XVisual v, uint8_t depthSize) {
  v.glxVersion = 68;
  v.gl.rgba = 1;
  v.gl.red = v.gl.green = v.gl.blue = 8;
  v.gl.depthSize = depthSize;
  return v;
}

// A visual array on the heap, as the proxy keeps them.
struct Visuals {
  XVisual *v;
  uint32_t n;
  explicit Visuals(std::vector<XVisual> list) : n(static_cast<uint32_t>(list.size())) {
    v = static_cast<XVisual *>(calloc(n, sizeof(XVisual)));
    memcpy(v, list.data(), n * sizeof(XVisual));
  }
  ~Visuals() { freeXVisuals(v, n); }
};

} // namespace

TEST(Visuals, CompareScoresTheDifferencesThatMatter) {
  struct Case {
    const char *what;
    void (*change)(XVisual &a, XVisual &b);
    uint32_t score;
  } cases[] = {
      {"identical", [](XVisual &, XVisual &) {}, 0},
      {"ids only", [](XVisual &, XVisual &b) { b.id = 99; }, 1},
      {"class", [](XVisual &, XVisual &b) { b.visualClass = PseudoColor; }, unusableVisualScore},
      {"smaller colormap", [](XVisual &, XVisual &b) { b.colormapSize = 64; }, 512},
      {"larger colormap", [](XVisual &, XVisual &b) { b.colormapSize = 1024; }, 2},
      {"masks", [](XVisual &, XVisual &b) { setXVisualRGBMasks(&b, 0xff, 0xff00, 0xff0000); }, 16},
      {"transparent pixel only on b", [](XVisual &, XVisual &b) { b.transparentType = 1; }, 128},
      {"transparency only on a", [](XVisual &a, XVisual &) { a.transparentType = 1; }, 256},
      {"other transparent value",
       [](XVisual &a, XVisual &b) { a.transparentType = b.transparentType = 1, b.transparentValue = 3; },
       unusableVisualScore},
      {"other layer", [](XVisual &, XVisual &b) { b.layer = 1; }, unusableVisualScore},
      {"double-buffer only on a", [](XVisual &a, XVisual &) { a.doubleBufferCapable = 1; }, 4096},
      {"double-buffer only on b", [](XVisual &, XVisual &b) { b.doubleBufferCapable = 1; }, 2},
      {"RENDER only on a", [](XVisual &a, XVisual &) { a.renderFormat = 7; }, 2048},
      {"emulated candidate", [](XVisual &, XVisual &b) { b.baseVisualId = 5; }, 1024},
  };
  for (const Case &c : cases) {
    XVisual a = trueColor(1), b = trueColor(1);
    c.change(a, b);
    EXPECT_EQ(compareXVisuals(&a, &b, 5), c.score) << c.what;
  }
  // With one screen visual another layer is only a small difference.
  XVisual a = trueColor(1), b = trueColor(1);
  b.layer = 1;
  EXPECT_EQ(compareXVisuals(&a, &b, 1), 2u);
}

TEST(Visuals, FindUsesTheContiguousRangeAndNothingOutsideIt) {
  Visuals list({trueColor(0x40), trueColor(0x41), trueColor(0x42)});
  XScreen screen{};
  screen.visuals = list.v;
  screen.visualCount = list.n;
  screen.visualIdsContiguous = areXVisualIDsContiguous(list.v, list.n);
  ASSERT_TRUE(screen.visualIdsContiguous);
  EXPECT_EQ(findXVisual(&screen, 0x3f), nullptr);
  EXPECT_EQ(findXVisual(&screen, 0x41), &list.v[1]);
  EXPECT_EQ(findXVisual(&screen, 0x43), nullptr);
  list.v[2].id = 0x50;
  screen.visualIdsContiguous = areXVisualIDsContiguous(list.v, list.n);
  EXPECT_FALSE(screen.visualIdsContiguous);
  EXPECT_EQ(findXVisual(&screen, 0x50), &list.v[2]);
  EXPECT_FALSE(areXVisualIDsContiguous(nullptr, 0));
}

TEST(Visuals, OverlayEntriesAtFormat16MatchTheLowHalfOfTheIds) {
  Visuals list({trueColor(0x10021), trueColor(0x10022)});
  // The second entry names no visual; the short tail is ignored.
  std::vector<uint32_t> items = {0x0022, 1, 5, 2, 0x0099, 1, 1, 1, 0x0021, 1};
  applyXOverlayVisuals(list.v, list.n, items.data(), items.size(), 16);
  EXPECT_EQ(list.v[1].overlayFormat, 16);
  EXPECT_EQ(list.v[1].transparentType, 1);
  EXPECT_EQ(list.v[1].transparentValue, 5u);
  EXPECT_EQ(list.v[1].layer, 2);
  EXPECT_EQ(list.v[0].overlayFormat, 0);
}

namespace {

// One correction entry at format 16: id, type, one table.
void entry16(std::vector<uint32_t> &out, uint32_t id, uint32_t type,
             std::vector<std::pair<uint32_t, uint32_t>> points) {
  out.insert(out.end(), {id >> 16, id & 0xffff, type, 1, static_cast<uint32_t>(points.size() - 1)});
  for (auto [value, intensity] : points) {
    if (type == 0)
      out.push_back(value);
    out.push_back(intensity);
  }
}

} // namespace

TEST(Visuals, CorrectionForEveryVisualThenOneGivesThatOneItsOwnTable) {
  Visuals list({trueColor(0x21), trueColor(0x22)});
  std::vector<uint32_t> items;
  entry16(items, 0, 0, {{0, 0}, {65535, 65535}});
  entry16(items, 0x22, 1, {{0, 0}, {0, 32768}, {0, 65535}});
  applyXColorCorrection(list.v, list.n, items.data(), items.size(), 16);
  ASSERT_EQ(list.v[0].red.count, 2u);
  EXPECT_EQ(list.v[0].green.entries, list.v[0].red.entries); // one table for all channels
  ASSERT_EQ(list.v[1].red.count, 3u);
  EXPECT_EQ(list.v[1].correctionType, 1);
  EXPECT_EQ(list.v[1].red.entries[1].value, 32767);
  EXPECT_NEAR(list.v[1].red.entries[1].intensity, 0.5, 0.001);
  EXPECT_NE(list.v[0].red.entries, list.v[1].red.entries);
}

TEST(Visuals, CorrectionReadingStopsAtWhatItCannotRead) {
  struct Case {
    const char *what;
    int format;
    std::vector<uint32_t> items;
    uint32_t redCount; // of visual 0x21
  } cases[] = {
      // id as four bytes, type 0, one table of two entries; values times 257.
      {"format 8", 8, {0, 0, 0, 0x21, 0, 1, 1, 0, 0, 255, 255}, 2},
      {"format 32", 32, {0x21, 0, 1, 1, 0, 0, 65535, 0xffffffff}, 2},
      {"unknown type", 16, {0, 0x21, 2, 1, 1, 0, 0, 1, 1}, 0},
      {"table longer than the rest", 16, {0, 0x21, 0, 1, 40, 0, 0, 1, 1}, 0},
      {"type 1 with one entry", 16, {0, 0x21, 1, 1, 0, 0, 0}, 0},
      {"other format", 24, {0x21, 0, 1, 1, 0, 0, 1, 1}, 0},
  };
  for (const Case &c : cases) {
    Visuals list({trueColor(0x21)});
    applyXColorCorrection(list.v, list.n, c.items.data(), c.items.size(), c.format);
    EXPECT_EQ(list.v[0].red.count, c.redCount) << c.what;
    if (c.redCount && c.format == 8) {
      EXPECT_EQ(list.v[0].red.entries[1].value, 65535) << c.what;
      EXPECT_DOUBLE_EQ(list.v[0].red.entries[1].intensity, 1.0) << c.what;
    }
  }
}

TEST(Visuals, CopiesOwnTheirTablesAndKeepTheSharing) {
  Visuals list({trueColor(0x21), trueColor(0x22)});
  std::vector<uint32_t> items = {0, 0x21, 0, 3, 1, 0, 0, 1, 1, 2, 0, 0, 1, 1, 2, 3, 0, 0, 1, 1, 2, 2, 3, 3};
  applyXColorCorrection(list.v, list.n, items.data(), 8, 16);          // visual 0x21: a short rest
  EXPECT_EQ(list.v[0].red.count, 0u);
  items = {0, 0x21, 0, 3, 1, 0, 0, 1, 1, 2, 0, 0, 1, 1, 2, 2, 3, 0, 0, 1, 1, 2, 2, 3, 3};
  applyXColorCorrection(list.v, list.n, items.data(), items.size(), 16);
  ASSERT_EQ(list.v[0].correctionTableCount, 3);
  XVisual copy{};
  ASSERT_EQ(copyXVisual(&list.v[0], &copy), nullptr);
  EXPECT_EQ(copy.red.count, 2u);
  EXPECT_EQ(copy.green.count, 3u);
  EXPECT_EQ(copy.blue.count, 4u);
  EXPECT_NE(copy.green.entries, list.v[0].green.entries);
  EXPECT_TRUE(sameXVisualColorCorrection(&copy, &list.v[0]));
  removeXVisualColorCorrection(&copy); // frees each table once (checked by the sanitizer)
  EXPECT_FALSE(hasXVisualColorCorrection(&copy));
}

TEST(Visuals, WrittenCorrectionLeavesOutOnlyTheVisualsItCannotWrite) {
  Visuals list({trueColor(0x21), trueColor(0x22)});
  std::vector<uint32_t> items;
  entry16(items, 0x21, 0, {{0, 0}, {65535, 65535}});
  entry16(items, 0x22, 0, {{0, 0}, {65535, 65535}});
  applyXColorCorrection(list.v, list.n, items.data(), items.size(), 16);
  uint16_t *out = nullptr;
  size_t n = 0;
  EXPECT_TRUE(buildXColorCorrection(list.v, list.n, &out, &n));
  ASSERT_EQ(n, items.size());
  for (size_t i = 0; i < n; ++i)
    EXPECT_EQ(out[i], items[i]) << i;
  free(out);
  // A table of one entry on the first visual: the second is still written.
  list.v[0].red.count = 1;
  EXPECT_TRUE(buildXColorCorrection(list.v, list.n, &out, &n));
  EXPECT_EQ(n, items.size() / 2);
  EXPECT_EQ(out[1], 0x22);
  free(out);
  list.v[0].red.count = 2;
  Visuals none({trueColor(0x21)});
  EXPECT_FALSE(buildXColorCorrection(none.v, none.n, &out, &n));
  EXPECT_EQ(n, 0u);
}

TEST(Visuals, GLXConfigsFillTheAttributesAndFBConfigsOnlyMatchingOnes) {
  Visuals list({trueColor(0x21), trueColor(0x22)});
  // Two configs of 18 values and two pairs; the second names no visual.
  std::vector<uint32_t> configs = {0x21, TrueColor, 1, 8, 8, 8, 0, 0, 0, 0, 0, 1, 0, 24, 24, 8, 0, 0,
                                   100001, 4, 0, 0,
                                   0x77, TrueColor, 1, 8, 8, 8, 0, 0, 0, 0, 0, 1, 0, 24, 24, 8, 0, 0,
                                   0, 0, 0, 0};
  applyGLXVisualConfigs(list.v, list.n, 68, configs.data(), 2, 22);
  const XVisualGL &g = list.v[0].gl;
  EXPECT_EQ(list.v[0].glxVersion, 68);
  EXPECT_EQ(g.depthSize, 24);
  EXPECT_EQ(g.stencilSize, 8);
  EXPECT_EQ(g.doubleBuffer, 1u);
  EXPECT_EQ(g.renderType, 1u);
  EXPECT_EQ(g.drawableType, 3u);
  EXPECT_EQ(g.samples, 4u);
  EXPECT_EQ(list.v[1].glxVersion, 0);

  uint32_t matching[] = {0x800B, 0x21, 0x22, 0x8002, 11, 0, 5, 1, 13, 8, 12, 24, 0x8010, 7};
  uint32_t other[] = {0x800B, 0x21, 0x22, 0x8002, 11, 0, 5, 1, 13, 8, 12, 16, 0x8010, 5};
  applyGLXFBConfigs(list.v, list.n, other, 1, 7);
  EXPECT_EQ(g.drawableType, 3u);
  applyGLXFBConfigs(list.v, list.n, matching, 1, 7);
  EXPECT_EQ(g.drawableType, 7u);

  uint32_t count = 0, values = 0;
  uint32_t *block = convertXVisualsToGLConfigs(list.v, list.n, true, &count, &values);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(values, 11u);
  EXPECT_EQ(block[0], 0x21u);
  EXPECT_EQ(block[14], 24u);
  EXPECT_EQ(block[36], 0x20B2u); // sRGB capability
  EXPECT_EQ(block[38], 0x8028u); // the visual select group
  freeGLConfigs(block);
  block = convertXVisualsToGLConfigs(list.v, list.n, false, &count, &values);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(values, 44u);
  EXPECT_EQ(block[0], 0x8013u);
  EXPECT_EQ(block[85], 0u);         // visual select group
  EXPECT_EQ(block[84], 0x8028u);
  EXPECT_EQ(block[86], 0x20B2u);    // sRGB capability
  freeGLConfigs(block);
}

TEST(Visuals, PictureFormatRepliesAreReadWithinTheirLength) {
  std::vector<uint8_t> reply(32 + 28 + 8 + 8 + 8, 0);
  storeField<uint32_t>(&reply[8], 1);  // formats
  storeField<uint32_t>(&reply[12], 1); // screens
  uint8_t *f = &reply[32];
  storeField<uint32_t>(f, 0x2a);
  f[4] = 1;
  f[5] = 32;
  storeField<uint16_t>(f + 20, 24);
  storeField<uint16_t>(f + 22, 0xff); // alpha mask: 8 bits
  uint8_t *s = &reply[60];
  storeField<uint32_t>(s, 1);          // one depth
  storeField<uint16_t>(s + 10, 1);     // with one visual
  storeField<uint32_t>(s + 16, 0x21);  // visual
  storeField<uint32_t>(s + 20, 0x2a);  // its format
  uint32_t count = 0;
  XPictureFormat *formats = parseXPictureFormats(reply.data(), reply.size(), &count);
  ASSERT_NE(formats, nullptr);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(formats[0].alphaBits, 8);
  EXPECT_EQ(formats[0].visuals[0], 0x21u);
  EXPECT_EQ(formats[0].visuals[1], 0u);
  freeXPictureFormats(formats);
  // A visual count beyond the data is not followed.
  storeField<uint16_t>(s + 10, 5000);
  formats = parseXPictureFormats(reply.data(), reply.size(), &count);
  ASSERT_NE(formats, nullptr);
  EXPECT_EQ(formats[0].visuals[0], 0u);
  freeXPictureFormats(formats);
  // More formats than bytes: refused.
  storeField<uint32_t>(&reply[8], 1000000);
  EXPECT_EQ(parseXPictureFormats(reply.data(), reply.size(), &count), nullptr);
}

TEST(Visuals, ExtensionListsAreCutAtABlank) {
  struct Case {
    const char *text;
    size_t size;
    const char *cut;
  } cases[] = {
      {"GL_a GL_bb GL_ccc", 64, "GL_a GL_bb GL_ccc"},
      {"GL_a GL_bb GL_ccc", 14, "GL_a GL_bb"},
      {"GL_a GL_bb GL_ccc", 11, "GL_a GL_bb"},
      {"GL_a GL_bb GL_ccc", 10, "GL_a"},
      {"GL_verylongname", 5, "GL_v"}, // no blank: cut at the limit
  };
  for (const Case &c : cases) {
    char out[64];
    copyCutAtBlank(out, c.size, c.text, strlen(c.text));
    EXPECT_STREQ(out, c.cut) << c.size;
  }
}

TEST(Visuals, MatchingAGLVisualScoresAndNarrowsTheDepthBuffer) {
  XHead head{};
  Visuals heads({withGL(trueColor(0x30), 16), trueColor(0x31, 16)});
  XVisual wanted = withGL(trueColor(0x21), 24);
  EXPECT_EQ(scoreXVisualMatch(&wanted, &heads.v[0], &head, 2), 1u + 100u);
  EXPECT_EQ(scoreXVisualMatch(&wanted, &heads.v[1], &head, 2), unusableVisualScore); // depth
  XVisual exact = withGL(trueColor(0x21), 24);
  EXPECT_EQ(scoreXVisualMatch(&wanted, &exact, &head, 2), 0u);
  XVisual *best = findBestXVisualMatch(&wanted, heads.v, heads.n, &head, 2, true);
  EXPECT_EQ(best, &heads.v[0]);
  EXPECT_EQ(wanted.gl.depthSize, 16);
  // A colour size the head lacks rules the visual out.
  XVisual more = withGL(trueColor(0x21), 16);
  more.gl.alpha = 8;
  EXPECT_EQ(scoreXVisualMatch(&more, &heads.v[0], &head, 2), unusableVisualScore);
}

TEST(Visuals, CommonVisualsOfA24And16BitHeadAreNone) {
  Visuals deep({trueColor(0x21), trueColor(0x22, 32)});
  Visuals shallow({trueColor(0x41, 16)});
  XHead head{};
  for (uint32_t i = 0; i < deep.n; ++i)
    EXPECT_EQ(findBestXVisualMatch(&deep.v[i], shallow.v, shallow.n, &head, deep.n, false), nullptr);
}

TEST(Visuals, LogTextNamesWhatTheVisualHas) {
  XVisual v = withGL(trueColor(0x21), 24);
  v.doubleBufferCapable = 1;
  v.gl.doubleBuffer = 1;
  v.renderFormat = 3;
  v.alphaBits = 8;
  EXPECT_STREQ(describeXVisual(&v), "TrueColor 24 bit (#33, double-buf, GL double alpha=0 Z=24 "
                                     "stencil=0 aux=0, 8 bit alpha)");
  XVisual p{};
  p.visualClass = PseudoColor;
  p.depth = 8;
  p.bitsPerRGB = 6;
  p.id = 2;
  p.multiBuffersMono = 0;
  p.multiBuffersStereo = -1;
  EXPECT_STREQ(describeXVisual(&p), "PseudoColor 8 bit (#2, 6 bit prec., mono)");
}

TEST(SetupDisplay, ProxyIdMaskKeepsRoomForClients) {
  struct Case {
    std::vector<uint32_t> masks, heads;
    uint32_t proxyMask;
  } cases[] = {
      {{0x1fffff}, {1}, 0x1fffff},     // one head: the server's own width
      {{0x1fffff}, {2}, 0xfffff},      // one head-index bit
      {{0x1fffff}, {3}, 0x7ffff},      // two head-index bits
      {{0x1fffff, 0x3fffff}, {2, 1}, 0xfffff}, // the narrowest server wins
      {{0x1fffffff}, {1}, (1u << maxXProxyIdShift) - 1}, // never so wide that no client fits
  };
  for (const Case &c : cases) {
    uint32_t mask = 0;
    ASSERT_EQ(computeXProxyIdMask(c.masks.data(), c.heads.data(),
                                  static_cast<uint32_t>(c.masks.size()), &mask),
              nullptr);
    EXPECT_EQ(mask, c.proxyMask);
    // Every id of the highest client the cap allows keeps its top three bits clear.
    uint32_t shift = static_cast<uint32_t>(std::popcount(mask));
    ASSERT_LE(shift, 28u);
    uint64_t highest = (uint64_t{1} << (29 - shift)) - 1;
    EXPECT_EQ((highest << shift | mask) & 0xe0000000, 0u);
  }
  uint32_t mask = 0;
  uint32_t bad = 0xe0000fff, one = 1;
  EXPECT_NE(computeXProxyIdMask(&bad, &one, 1, &mask), nullptr);
}

TEST(SetupDisplay, KeycodesNeverPass255) {
  EXPECT_EQ(computeXMaxKeycode(8, 248), 255u);
  EXPECT_EQ(computeXMaxKeycode(20, 248), 255u);
  EXPECT_EQ(computeXMaxKeycode(8, 100), 107u);
  EXPECT_EQ(computeXMaxKeycode(8, 0), 8u);
}

TEST(SetupDisplay, BackingStoreIsWhatEveryHeadCanDo) {
  uint8_t backing = 2, saveUnders = 1;
  combineXBackingStore(&backing, &saveUnders, Always, true);
  EXPECT_EQ(backing, 2);
  combineXBackingStore(&backing, &saveUnders, WhenMapped, true);
  EXPECT_EQ(backing, 1);
  combineXBackingStore(&backing, &saveUnders, Always, false);
  EXPECT_EQ(backing, 1);
  EXPECT_EQ(saveUnders, 0);
  combineXBackingStore(&backing, &saveUnders, NotUseful, true);
  EXPECT_EQ(backing, 0);
}

TEST(SetupDisplay, ScaledBitmapsKeepTheirShape) {
  uint8_t bits[32];
  for (int row = 0; row < 16; ++row) {
    bits[2 * row] = static_cast<uint8_t>(xHeadCursorSource[row]);
    bits[2 * row + 1] = static_cast<uint8_t>(xHeadCursorSource[row] >> 8);
  }
  uint32_t w = 0, h = 0;
  uint8_t *big = scaleXBitmap(bits, 16, 16, 2.0, 2.0, &w, &h);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(w, 32u);
  EXPECT_EQ(h, 32u);
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 32; ++x) {
      bool in = bits[(y / 2) * 2 + (x / 2) / 8] & (1u << ((x / 2) % 8));
      bool out = big[y * 4 + x / 8] & (1u << (x % 8));
      ASSERT_EQ(in, out) << x << "," << y;
    }
  free(big);
}

// The visuals a head offers from its server's visuals and its emulation
// kinds: "only" leaves the real ones out, but only where an emulated visual
// could be made.
TEST(HeadEmulation, OnlyDropsTheRealVisualsWhereAnEmulationStandsOnThem) {
  TestXvfb xvfb;
  ASSERT_TRUE(xvfb.start());
  Display *display = XOpenDisplay(xvfb.name.c_str());
  ASSERT_NE(display, nullptr);
  using Kind = std::pair<int, int>; // class, depth
  const Kind tc24{TrueColor, 24}, dc24{DirectColor, 24}, tc16{TrueColor, 16}, dc16{DirectColor, 16};
  const Kind pc4{PseudoColor, 4}, pc8{PseudoColor, 8};
  const struct {
    std::vector<Kind> server;
    uint32_t flags;
    std::vector<Kind> offered;
  } cases[] = {
      {{tc24, dc24}, emulatePseudoColor8 | emulateOnly, {pc8}},
      {{tc24, dc24}, emulatePseudoColor8, {tc24, dc24, pc8}},
      {{tc24, dc24}, emulatePseudoColor4 | emulatePseudoColor8 | emulateOnly, {pc4, pc8}},
      {{tc24}, emulatePseudoColor8 | emulateOnly, {tc24}},                // no base
      {{tc16, dc16}, emulatePseudoColor8 | emulateOnly, {tc16, dc16}},    // too shallow for 8
      {{tc16, dc16}, emulatePseudoColor4 | emulatePseudoColor8 | emulateOnly, {pc4}},
      {{tc24, dc24}, emulateOnly, {tc24, dc24}},                          // no kind asked for
  };
  for (const auto &c : cases) {
    XHead head{};
    head.display = display;
    head.emulatedVisuals = static_cast<uint16_t>(c.flags);
    head.serverVisualCount = static_cast<uint32_t>(c.server.size());
    head.serverVisuals = static_cast<XVisual *>(calloc(c.server.size(), sizeof(XVisual)));
    for (size_t i = 0; i < c.server.size(); ++i) {
      XVisual &v = head.serverVisuals[i];
      v.id = static_cast<uint32_t>(0x21 + i);
      v.visualClass = static_cast<uint8_t>(c.server[i].first);
      v.depth = static_cast<uint8_t>(c.server[i].second);
      v.colormapSize = 256;
      v.bitsPerRGB = 8;
      uint32_t bits = v.depth / 3;
      setXVisualRGBMasks(&v, ((1u << bits) - 1) << (2 * bits), ((1u << bits) - 1) << bits,
                         (1u << bits) - 1);
    }
    ASSERT_EQ(addXHeadEmulatedVisuals(&head), nullptr);
    std::vector<Kind> offered;
    for (uint32_t i = 0; i < head.serverVisualCount; ++i) {
      const XVisual &v = head.serverVisuals[i];
      offered.push_back({v.visualClass, v.depth});
      if (v.visualClass == PseudoColor) {
        // Carried on the server's DirectColor visual, with at most its cells.
        EXPECT_EQ(v.baseVisualId, 0x22u) << c.flags;
        EXPECT_EQ(v.colormapSize, 1u << v.depth) << c.flags;
      }
    }
    EXPECT_EQ(offered, c.offered) << "flags 0x" << std::hex << c.flags;
    freeXVisuals(head.serverVisuals, head.serverVisualCount);
  }
  XCloseDisplay(display);
}
