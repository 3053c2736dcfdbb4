// Colour cells: the emulated colormaps' cell tables, the pixel sets of
// plane masks, and forcing wanted pixels into an 8-bit server colormap.
#include <gtest/gtest.h>

#include "Base/logging.h"
#include "Proxy/model/emulation.h"
#include "Proxy/model/servercolormap.h"
#include "Proxy/model/xdisplay.h"
#include "Proxy/model/xvisual.h"
#include "XToolkit/xtarget.h"
#include "xserver_fixture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <array>
#include <bit>
#include <set>
#include <string>
#include <vector>

namespace {

XVisual emulated8() {
  XVisual v{};
  v.visualClass = PseudoColor;
  v.depth = 8;
  v.colormapSize = 256;
  v.bitsPerRGB = 8;
  v.precisionMask = 0xff00;
  v.baseVisualId = 0x22;
  return v;
}

class EmulatedCells : public ::testing::Test {
protected:
  XVisual visual = emulated8();
  XEmulatedColormap state{};
  void SetUp() override { ASSERT_EQ(emulateXCreateColormap(nullptr, 0, &visual, &state), nullptr); }
};

TEST_F(EmulatedCells, SharedColoursMatchAtThePrecisionAndFreeWithTheirLastOwner) {
  XColorItem a{0, 0x1234, 0x5678, 0x9abc, 7}, b{0, 0x12ff, 0x5600, 0x9a00, 7};
  ASSERT_TRUE(emulateXAllocColor(&state, 5, &a));
  ASSERT_TRUE(emulateXAllocColor(&state, 900, &b)); // a high client number owns cells too
  EXPECT_EQ(a.pixel, b.pixel);
  // The client is told what the cell holds, as a server at 8 bits reports it.
  EXPECT_EQ(a.red, 0x1212);
  EXPECT_EQ(a.blue, 0x9a9a);
  EXPECT_EQ(state.cells[a.pixel].red, 0x1200);
  uint32_t bad = 0;
  EXPECT_EQ(emulateXFreeColors(&state, 5, &a.pixel, 1, 0, &bad), 0);
  EXPECT_EQ(state.cells[a.pixel].type, emulatedCellShared);
  EXPECT_EQ(emulateXFreeColors(&state, 5, &a.pixel, 1, 0, &bad), BadAccess); // no longer its own
  EXPECT_EQ(emulateXFreeColors(&state, 900, &a.pixel, 1, 0, &bad), 0);
  EXPECT_EQ(state.cells[a.pixel].type, emulatedCellFree);
  uint32_t outside = 256;
  EXPECT_EQ(emulateXFreeColors(&state, 900, &outside, 1, 0, &bad), BadValue);
  EXPECT_EQ(bad, 256u);
}

TEST_F(EmulatedCells, PrivateCellsAndPlanes) {
  uint32_t masks[8], pixels[256];
  // Two contiguous planes for one pixel on an empty map.
  ASSERT_TRUE(emulateXAllocColorCells(&state, 3, true, masks, 2, pixels, 1));
  EXPECT_EQ(pixels[0], 0u);
  EXPECT_EQ(masks[0], 1u);
  EXPECT_EQ(masks[1], 2u);
  for (uint32_t p = 0; p < 4; ++p)
    EXPECT_EQ(state.cells[p].type, emulatedCellPrivate) << p;
  // Another client can neither store into nor free them.
  uint32_t bad = 0, two = 2;
  EXPECT_FALSE(mayStoreEmulatedColors(&state, 4, &two, 1, &bad));
  EXPECT_EQ(emulateXFreeColors(&state, 4, pixels, 1, 3, &bad), BadAccess);
  EXPECT_EQ(state.cells[3].type, emulatedCellPrivate);
  EXPECT_TRUE(mayStoreEmulatedColors(&state, 3, &two, 1, &bad));
  EXPECT_EQ(emulateXFreeColors(&state, 3, pixels, 1, 3, &bad), 0);
  for (uint32_t p = 0; p < 4; ++p)
    EXPECT_EQ(state.cells[p].type, emulatedCellFree) << p;
  // Planes up to the depth fail cleanly; more cells than remain too.
  EXPECT_FALSE(emulateXAllocColorCells(&state, 3, false, masks, 8, pixels, 2));
  EXPECT_FALSE(emulateXAllocColorCells(&state, 3, false, masks, 7, pixels, 3));
  EXPECT_FALSE(emulateXAllocColorCells(&state, 3, false, masks, 9, pixels, 1));
  ASSERT_TRUE(emulateXAllocColorCells(&state, 3, false, masks, 0, pixels, 250));
  EXPECT_FALSE(emulateXAllocColorCells(&state, 3, false, masks, 0, pixels, 7));
  XColorItem c{0, 1, 2, 3, 7};
  EXPECT_TRUE(emulateXAllocColor(&state, 3, &c));
}

TEST_F(EmulatedCells, PlanesAvoidTakenCells) {
  uint32_t masks[8], pixels[256];
  // Every pixel with bit 1 set is taken: the planes found leave it out.
  XEmulatedColormap fresh{};
  ASSERT_EQ(emulateXCreateColormap(nullptr, 0, &visual, &fresh), nullptr);
  for (uint32_t p = 0; p < 256; ++p)
    fresh.cells[p].type = (p & 2) ? emulatedCellPrivate : emulatedCellFree;
  ASSERT_TRUE(emulateXAllocColorCells(&fresh, 2, false, masks, 2, pixels, 1));
  uint32_t mask = masks[0] | masks[1];
  EXPECT_EQ(mask & 2, 0u);
  EXPECT_EQ(__builtin_popcount(mask), 2);
  std::vector<uint32_t> set(4);
  ASSERT_EQ(listXPixelSet(pixels[0], mask, set.data()), 4u);
  for (uint32_t p : set)
    EXPECT_EQ(fresh.cells[p].type, emulatedCellPrivate) << p;
}

TEST_F(EmulatedCells, CopyAndFreeMovesOnlyTheCallersCells) {
  XColorItem mine{0, 0x1000, 0, 0, 7}, theirs{0, 0x2000, 0, 0, 7};
  ASSERT_TRUE(emulateXAllocColor(&state, 7, &mine));
  ASSERT_TRUE(emulateXAllocColor(&state, 8, &theirs));
  XEmulatedColormap copy{};
  emulateXCopyColormapAndFree(&state, &copy, 7);
  EXPECT_EQ(copy.cells[mine.pixel].type, emulatedCellShared);
  EXPECT_EQ(copy.cells[mine.pixel].red, 0x1000);
  EXPECT_EQ(copy.cells[theirs.pixel].type, emulatedCellFree);
  EXPECT_EQ(state.cells[mine.pixel].type, emulatedCellFree);
  EXPECT_EQ(state.cells[theirs.pixel].type, emulatedCellShared);
  emulateXClientCloseDown(&state, 8);
  EXPECT_EQ(state.cells[theirs.pixel].type, emulatedCellFree);
}

TEST(PixelSets, BaseOrSubsetsOfTheMask) {
  uint32_t out[16];
  ASSERT_EQ(listXPixelSet(0x1, 0x10, out), 2u);
  EXPECT_EQ(out[0], 0x1u);
  EXPECT_EQ(out[1], 0x11u);
  ASSERT_EQ(listXPixelSet(4, 3, out), 4u);
  EXPECT_EQ(std::vector<uint32_t>(out, out + 4), (std::vector<uint32_t>{4, 5, 6, 7}));
  // A DirectColor cell: one plane in each channel.
  ASSERT_EQ(listXPixelSet(0x010203, 0x100000 | 0x1000 | 0x10, out), 8u);
  EXPECT_EQ(out[7], 0x111213u);
  EXPECT_EQ(listXPixelSet(0, 0x1ffff, out), 0u); // beyond what anyone may ask
}

class ForcedPixels : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    xvfb = new TestXvfb;
    ASSERT_TRUE(xvfb->start({"-screen", "0", "320x240x8"}));
    display = XOpenDisplay(xvfb->name.c_str());
    other = XOpenDisplay(xvfb->name.c_str());
    ASSERT_NE(display, nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(DefaultVisual(display, 0)->c_class, PseudoColor);
  }
  static void TearDownTestSuite() {
    XCloseDisplay(display);
    XCloseDisplay(other);
    delete xvfb;
  }
  void SetUp() override {
    colormap = XCreateColormap(display, RootWindow(display, 0), DefaultVisual(display, 0), AllocNone);
  }
  void TearDown() override { XFreeColormap(display, colormap); }
  static inline TestXvfb *xvfb;
  static inline Display *display, *other;
  Colormap colormap = 0;
};

TEST_F(ForcedPixels, AWantedPixelTakesTheColourAndTheOthersStayFree) {
  // The server would put a first colour in pixel 0.
  XColorItem wanted{5, 0x4000, 0x8000, 0xc000, 7};
  ASSERT_TRUE(xAllocColorPixel(display, static_cast<uint32_t>(colormap), &wanted, true));
  XColor check{};
  check.pixel = 5;
  XQueryColor(display, colormap, &check);
  EXPECT_NEAR(check.red, 0x4000, 0x200);
  EXPECT_NEAR(check.blue, 0xc000, 0x200);
  uint32_t count = 0;
  XColorItem *held = xListAllocedColors(display, static_cast<uint32_t>(colormap), 256, &count);
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(held[0].pixel, 5u);
  free(held);
}

TEST_F(ForcedPixels, APixelHeldByAnotherClient) {
  Colormap shared = DefaultColormap(display, 0);
  XColor theirs{};
  theirs.red = 0x1100, theirs.green = 0x2200, theirs.blue = 0x3300;
  ASSERT_TRUE(XAllocColor(other, shared, &theirs));
  XSync(other, False);
  // With another colour: not to be had.
  XColorItem different{static_cast<uint32_t>(theirs.pixel), 0xffff, 0, 0x7777, 7};
  EXPECT_FALSE(xAllocColorPixel(display, static_cast<uint32_t>(shared), &different, true));
  // With its own colour: shared.
  XColorItem same{static_cast<uint32_t>(theirs.pixel), theirs.red, theirs.green, theirs.blue, 7};
  EXPECT_TRUE(xAllocColorPixel(display, static_cast<uint32_t>(shared), &same, true));
  EXPECT_EQ(same.red, theirs.red);
  unsigned long p = theirs.pixel;
  XFreeColors(display, shared, &p, 1, 0);
  XFreeColors(other, shared, &p, 1, 0);
  XSync(other, False);
}

TEST_F(ForcedPixels, PrivateCellsAndAFullMap) {
  const uint32_t pixels[] = {8};
  const uint32_t masks[] = {1, 2};
  uint32_t missing = 1;
  ASSERT_TRUE(xAllocColorCellPixels(display, static_cast<uint32_t>(colormap), pixels, 1, masks, 2,
                                    &missing));
  EXPECT_EQ(missing, 0u);
  XColor c{};
  c.flags = DoRed | DoGreen | DoBlue;
  for (unsigned long p : {8ul, 9ul, 10ul, 11ul}) {
    c.pixel = p;
    c.red = static_cast<unsigned short>(p * 1000);
    XStoreColor(display, colormap, &c); // writable: no error ends the test
  }
  EXPECT_EQ(xInitColormap(display, static_cast<uint32_t>(colormap), 0, 0, 0), 252);
  unsigned long *all = nullptr;
  int n = 0;
  ASSERT_EQ(allocAllXColorCells(display, colormap, &all, &n), nullptr);
  EXPECT_EQ(n, 252); // every cell but the four private ones
  uint32_t count = 0;
  XColorItem *held = xListAllocedColors(display, static_cast<uint32_t>(colormap), 256, &count);
  EXPECT_EQ(count, 256u);
  free(held);
  free(all);
}

TEST_F(ForcedPixels, AListOfPixelsSharesAHeldOneAfterForcingAnother) {
  // Another client holds pixel 0 with the second item's colour; the first
  // item's pixel is free but not what the server would give.
  XSync(display, False); // the map exists for the other client
  XColor theirs{};
  theirs.red = 0x1100, theirs.green = 0x2200, theirs.blue = 0x3300;
  ASSERT_TRUE(XAllocColor(other, colormap, &theirs));
  XSync(other, False);
  ASSERT_EQ(theirs.pixel, 0u);
  XColorItem items[] = {{5, 0x4000, 0x8000, 0xc000, 7},
                        {0, theirs.red, theirs.green, theirs.blue, 7}};
  ASSERT_TRUE(xAllocColorPixels(display, static_cast<uint32_t>(colormap), items, 2));
  // Once the other client lets go, pixel 0 is still held: shared by us.
  unsigned long p = 0;
  XFreeColors(other, colormap, &p, 1, 0);
  XSync(other, False);
  uint32_t count = 0;
  XColorItem *held = xListAllocedColors(display, static_cast<uint32_t>(colormap), 256, &count);
  ASSERT_NE(held, nullptr);
  std::vector<uint32_t> pixels;
  for (uint32_t i = 0; i < count; ++i)
    pixels.push_back(held[i].pixel);
  free(held);
  EXPECT_EQ(pixels, (std::vector<uint32_t>{0, 5}));
  EXPECT_EQ(items[1].red, theirs.red);
}

// The 24-bit DirectColor visual of a 24-bit Xvfb (XFree it).
XVisualInfo *directColorVisual(Display *display) {
  XVisualInfo wanted{};
  wanted.c_class = DirectColor;
  wanted.depth = 24;
  int found = 0;
  return XGetVisualInfo(display, VisualClassMask | VisualDepthMask, &wanted, &found);
}

// A 24-bit Xvfb with the proxy's error handler, three connections to it
// (the forcing one, another client, a probe) and its DirectColor visual.
struct DirectXvfb {
  TestXvfb xvfb;
  Display *display = nullptr, *other = nullptr, *probe = nullptr;
  XVisualInfo *info = nullptr;
  uint32_t channels[3] = {};

  bool start() {
    if (!xvfb.start({"-screen", "0", "320x240x24"}))
      return false;
    XSetErrorHandler(onXCoreError); // the proxy's, which the forcing relies on
    display = XOpenDisplay(xvfb.name.c_str());
    other = XOpenDisplay(xvfb.name.c_str());
    probe = XOpenDisplay(xvfb.name.c_str());
    info = display ? directColorVisual(display) : nullptr;
    if (!other || !probe || !info)
      return false;
    channels[0] = static_cast<uint32_t>(info->red_mask);
    channels[1] = static_cast<uint32_t>(info->green_mask);
    channels[2] = static_cast<uint32_t>(info->blue_mask);
    return channels[1] == 0xff00u;
  }
  ~DirectXvfb() {
    if (info)
      XFree(info);
    for (Display *d : {probe, other, display})
      if (d)
        XCloseDisplay(d);
  }
};

// The free entries of each channel of a DirectColor map, counted on a
// connection of its own: a first colour, every free cell, then in each
// channel shared colours that keep the other channels at the first colour's
// entries until the server refuses. Entries in `busy` are held by others
// (a value that matches theirs shares them); everything is given back.
std::array<int, 3> freeEntries(Display *probe, Colormap colormap, const uint32_t channels[3],
                               const std::set<unsigned long> busy[3]) {
  std::array<int, 3> count{};
  std::vector<unsigned long> held;
  std::set<unsigned long> seen[3];
  auto take = [&](unsigned long pixel) {
    held.push_back(pixel);
    for (int c = 0; c < 3; ++c) {
      unsigned long entry = pixel & channels[c];
      if (!busy[c].count(entry) && seen[c].insert(entry).second)
        ++count[c];
    }
  };
  ignoreXErrors(probe);
  XColor first{};
  first.red = first.green = first.blue = 0x7777;
  first.flags = DoRed | DoGreen | DoBlue;
  if (XAllocColor(probe, colormap, &first)) {
    take(first.pixel);
    unsigned long *all = nullptr;
    int n = 0;
    if (allocAllXColorCells(probe, colormap, &all, &n) == nullptr)
      for (int i = 0; i < n; ++i)
        take(all[i]);
    free(all);
    unsigned short XColor::*const fields[3] = {&XColor::red, &XColor::green, &XColor::blue};
    for (int c = 0; c < 3; ++c)
      for (int level = 0; level < 256; ++level) {
        XColor more = first;
        more.*fields[c] = static_cast<unsigned short>(level * 257);
        if (!XAllocColor(probe, colormap, &more))
          break;
        take(more.pixel);
      }
  }
  if (!held.empty())
    XFreeColors(probe, colormap, held.data(), static_cast<int>(held.size()), 0);
  XSync(probe, False);
  unignoreXErrors();
  return count;
}

// Forcing a shared colour's pixel into a DirectColor map: its red, green
// and blue entries are obtained each in its channel, and every entry taken
// on the way is free again afterwards, in every channel.
TEST(ForcedDirectPixels, ASharedColourTakesItsEntriesChannelByChannel) {
  DirectXvfb x;
  ASSERT_TRUE(x.start());
  Display *display = x.display, *other = x.other, *probe = x.probe;
  const uint32_t *channels = x.channels;
  XVisualInfo *info = x.info;
  enum Held { nothing, planes, sharedColour };
  struct Case {
    const char *name;
    Held theirs;  // what another client holds first
    uint32_t pixel;
    uint16_t red, green, blue;
    bool obtained;
  };
  // On an empty map the server starts at entry 0 of every channel. The
  // other client's planes take red 0, green 0 and 1 and blue 0 privately,
  // so red and blue have one free entry more than green: taking every free
  // cell leaves red 0xff and blue 0xff free. Its shared colour holds entry
  // 0 of every channel at 0x1000, 0x2000, 0x3000.
  const Case cases[] = {
      {"every channel moved", nothing, 0x050709, 0x4000, 0x8000, 0xc000, true},
      {"red and blue given at once", nothing, 0x000300, 0x4000, 0x8000, 0xc000, true},
      {"entries the free cells leave over", planes, 0xff03ff, 0x4000, 0x8000, 0xc000, true},
      {"a green entry another client holds privately", planes, 0x050105, 0x4000, 0x8000, 0xc000, false},
      {"a red entry another client shares at another value", sharedColour, 0x000505, 0x9000, 0x9000,
       0x9000, false},
  };
  for (const Case &t : cases) {
    SCOPED_TRACE(t.name);
    Colormap colormap = XCreateColormap(display, RootWindow(display, 0), info->visual, AllocNone);
    XSync(display, False);
    std::set<unsigned long> busy[3];
    if (t.theirs == planes) {
      unsigned long base = 0, r = 0, g = 0, b = 0;
      ASSERT_TRUE(XAllocColorPlanes(other, colormap, False, &base, 1, 0, 1, 0, &r, &g, &b));
    } else if (t.theirs == sharedColour) {
      XColor theirs{};
      theirs.red = 0x1000, theirs.green = 0x2000, theirs.blue = 0x3000;
      ASSERT_TRUE(XAllocColor(other, colormap, &theirs));
      for (int c = 0; c < 3; ++c)
        busy[c].insert(theirs.pixel & channels[c]);
    }
    XSync(other, False);
    std::array<int, 3> before = freeEntries(probe, colormap, channels, busy);
    XColorItem colour{t.pixel, t.red, t.green, t.blue, 7};
    ASSERT_EQ(xAllocColorPixel(display, static_cast<uint32_t>(colormap), &colour, true, channels), t.obtained);
    std::array<int, 3> expected = before;
    if (t.obtained) {
      XColor check{};
      check.pixel = t.pixel;
      XQueryColor(display, colormap, &check);
      // The colour the caller is told is the one the pixel holds, near the one asked.
      EXPECT_EQ(check.red, colour.red);
      EXPECT_EQ(check.green, colour.green);
      EXPECT_EQ(check.blue, colour.blue);
      EXPECT_NEAR(check.red, t.red, 0x800);
      EXPECT_NEAR(check.green, t.green, 0x800);
      EXPECT_NEAR(check.blue, t.blue, 0x800);
      for (int c = 0; c < 3; ++c) {
        busy[c].insert(t.pixel & channels[c]);
        --expected[c];
      }
    }
    EXPECT_EQ(freeEntries(probe, colormap, channels, busy), expected);
    if (t.obtained) {
      // One reference held per entry: freeing the pixel once frees them all.
      unsigned long p = t.pixel;
      XFreeColors(display, colormap, &p, 1, 0);
      XSync(display, False);
      for (auto &entries : busy)
        entries.clear();
      if (t.theirs == sharedColour)
        continue;
      EXPECT_EQ(freeEntries(probe, colormap, channels, busy), before);
    }
    XFreeColormap(display, colormap);
  }
}

// Another client's planes hold nearly every green entry, so taking every
// free cell leaves most red and blue entries free. Forcing a pixel whose red
// and blue move does not probe for each of those: it is refused by name,
// with fewer requests than entries left over, and gives back what it took.
TEST(ForcedDirectPixels, ManyLeftOverEntriesAreRefusedWithoutAProbeEach) {
  DirectXvfb x;
  ASSERT_TRUE(x.start());
  Display *display = x.display, *other = x.other, *probe = x.probe;
  const uint32_t *channels = x.channels;
  Colormap colormap = XCreateColormap(display, RootWindow(display, 0), x.info->visual, AllocNone);
  XSync(display, False);
  std::set<unsigned long> theirs[3];
  for (int greens = 7; greens >= 1; --greens) {
    unsigned long base = 0, r = 0, g = 0, b = 0;
    ASSERT_TRUE(XAllocColorPlanes(other, colormap, False, &base, 1, 0, greens, 0, &r, &g, &b));
    std::vector<uint32_t> set(size_t{1} << greens);
    uint32_t n = listXPixelSet(static_cast<uint32_t>(base), static_cast<uint32_t>(g), set.data());
    for (uint32_t i = 0; i < n; ++i)
      for (int c = 0; c < 3; ++c)
        theirs[c].insert(set[i] & channels[c]);
  }
  XSync(other, False);
  ASSERT_EQ(theirs[1].size(), 254u);
  // The highest entry of each channel that is free.
  uint32_t pixel = 0;
  for (int c = 0; c < 3; ++c) {
    int shift = std::countr_zero(channels[c]);
    unsigned long entry = channels[c];
    while (theirs[c].count(entry))
      entry -= 1ul << shift;
    pixel |= static_cast<uint32_t>(entry);
  }
  const std::set<unsigned long> none[3];
  std::array<int, 3> before = freeEntries(probe, colormap, channels, none);
  ASSERT_GT(before[0], 200);
  static std::vector<std::string> warnings;
  warnings.clear();
  auto savedLog = logHook;
  logHook = [](LogType *type, const char *, int, const char *text) {
    if (type == logWarnings)
      warnings.emplace_back(text);
  };
  unsigned long first = NextRequest(display);
  XColorItem colour{pixel, 0x4000, 0x8000, 0xc000, 7};
  bool obtained = xAllocColorPixel(display, static_cast<uint32_t>(colormap), &colour, true, channels);
  unsigned long sent = NextRequest(display) - first;
  logHook = savedLog;
  EXPECT_FALSE(obtained);
  EXPECT_LT(sent, static_cast<unsigned long>(before[0] - before[1]));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("Can't force pixel"), std::string::npos) << warnings[0];
  EXPECT_EQ(freeEntries(probe, colormap, channels, none), before);
  XFreeColormap(display, colormap);
}

// A DirectColor map holds its entries per channel: wanted planes are kept
// channel by channel, and every other entry taken on the way is given back.
TEST(ForcedDirectPixels, PlanesOfChannelsOfDifferentWidths) {
  TestXvfb xvfb;
  ASSERT_TRUE(xvfb.start({"-screen", "0", "320x240x24"}));
  XSetErrorHandler(onXCoreError); // the proxy's, which the forcing relies on
  Display *display = XOpenDisplay(xvfb.name.c_str());
  ASSERT_NE(display, nullptr);
  XVisualInfo *info = directColorVisual(display);
  ASSERT_NE(info, nullptr);
  Colormap colormap = XCreateColormap(display, RootWindow(display, 0), info->visual, AllocNone);
  const uint32_t channels[3] = {static_cast<uint32_t>(info->red_mask),
                                static_cast<uint32_t>(info->green_mask),
                                static_cast<uint32_t>(info->blue_mask)};
  XFree(info);
  ASSERT_EQ(channels[0], 0xff0000u);
  // The server would start at entry 0 in every channel.
  const uint32_t pixels[] = {0x040404};
  uint32_t missing = 1;
  ASSERT_TRUE(xAllocColorPlanePixels(display, static_cast<uint32_t>(colormap), 0x030000, 0x000100, 0,
                                     pixels, 1, &missing, channels));
  EXPECT_EQ(missing, 0u);
  XColor c{};
  c.flags = DoRed | DoGreen | DoBlue;
  for (unsigned long p : {0x040404ul, 0x050404ul, 0x060504ul, 0x070504ul}) {
    c.pixel = p;
    XStoreColor(display, colormap, &c); // writable: no error ends the test
  }
  // Red holds four entries, green two, blue one: the rest are free again.
  unsigned long *all = nullptr;
  int n = 0;
  ASSERT_EQ(allocAllXColorCells(display, colormap, &all, &n), nullptr);
  EXPECT_EQ(n, 252);
  std::vector<int> greens(256), blues(256);
  for (int i = 0; i < n; ++i) {
    EXPECT_FALSE((all[i] >> 16) >= 4 && (all[i] >> 16) <= 7) << std::hex << all[i];
    ++greens[(all[i] >> 8) & 0xff];
    ++blues[all[i] & 0xff];
  }
  EXPECT_EQ(greens[4] + greens[5] + blues[4], 0);
  XFreeColors(display, colormap, all, n, 0);
  free(all);
  XFreeColormap(display, colormap);
  XCloseDisplay(display);
}

// A list of shared colours forced into a DirectColor map: each item's
// entries are obtained channel by channel, the colours are the ones asked
// (near), and freeing the items leaves every channel as it was.
TEST(ForcedDirectPixels, AListOfSharedColoursIsForcedPerChannel) {
  TestXvfb xvfb;
  ASSERT_TRUE(xvfb.start({"-screen", "0", "320x240x24"}));
  XSetErrorHandler(onXCoreError);
  Display *display = XOpenDisplay(xvfb.name.c_str()), *probe = XOpenDisplay(xvfb.name.c_str());
  ASSERT_TRUE(display && probe);
  XVisualInfo *info = directColorVisual(display);
  ASSERT_NE(info, nullptr);
  const uint32_t channels[3] = {static_cast<uint32_t>(info->red_mask),
                                static_cast<uint32_t>(info->green_mask),
                                static_cast<uint32_t>(info->blue_mask)};
  Colormap colormap = XCreateColormap(display, RootWindow(display, 0), info->visual, AllocNone);
  XFree(info);
  XSync(display, False);
  const std::set<unsigned long> none[3];
  std::array<int, 3> before = freeEntries(probe, colormap, channels, none);
  // Black and white where the emulated table puts them, then a colour
  // whose channels share no entry.
  XColorItem items[] = {{0x000000, 0, 0, 0, 7}, {0x010101, 0xffff, 0xffff, 0xffff, 7},
                        {0x050709, 0x4000, 0x8000, 0xc000, 7}};
  ASSERT_TRUE(xAllocColorPixels(display, static_cast<uint32_t>(colormap), items, 3, channels));
  std::set<unsigned long> held[3];
  for (const XColorItem &item : items) {
    SCOPED_TRACE(item.pixel);
    XColor check{};
    check.pixel = item.pixel;
    XQueryColor(display, colormap, &check);
    EXPECT_NEAR(check.red, item.red, 0x800);
    EXPECT_NEAR(check.green, item.green, 0x800);
    EXPECT_NEAR(check.blue, item.blue, 0x800);
    for (int c = 0; c < 3; ++c)
      held[c].insert(item.pixel & channels[c]);
  }
  std::array<int, 3> expected = before;
  for (int c = 0; c < 3; ++c)
    expected[c] -= static_cast<int>(held[c].size());
  EXPECT_EQ(freeEntries(probe, colormap, channels, held), expected);
  unsigned long pixels[] = {0x000000, 0x010101, 0x050709};
  XFreeColors(display, colormap, pixels, 3, 0);
  XSync(display, False);
  EXPECT_EQ(freeEntries(probe, colormap, channels, none), before);
  XFreeColormap(display, colormap);
  XCloseDisplay(probe);
  XCloseDisplay(display);
}

} // namespace
