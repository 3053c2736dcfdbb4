// The request builders on a recording writer, PutImage bands and the
// keyboard-mapping rows of the composed reply.
#include <gtest/gtest.h>

#include "Base/base.h"
#include "Proxy/wire/xrequests.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include <deque>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Recorder {
  std::deque<Bytes> requests;
  int room = 1000; // requests the writer still takes
};

uint8_t *record(Word context, uint8_t major, uint8_t second, uint32_t length) {
  auto *r = fromWord<Recorder>(context);
  if (r->room-- <= 0)
    return nullptr;
  Bytes &b = r->requests.emplace_back(length, 0xEE); // the builder must clear what it leaves
  b[0] = major;
  b[1] = second;
  storeField<uint16_t>(b.data() + 2, static_cast<uint16_t>(length / 4));
  return b.data();
}

uint32_t u32(const Bytes &b, size_t at) { return loadField<uint32_t>(b.data() + at); }
uint16_t u16(const Bytes &b, size_t at) { return loadField<uint16_t>(b.data() + at); }

class Builders : public ::testing::Test {
protected:
  Recorder recorder;
  XRequestWriter writer{record, toWord(&recorder)};
  const Bytes &last() { return recorder.requests.back(); }
};

} // namespace

TEST_F(Builders, FixedRequestsCarryTheirFieldsAndZeroElsewhere) {
  ASSERT_TRUE(sendXFreeGC(writer, 0x123));
  EXPECT_EQ(last(), (Bytes{X_FreeGC, 0, 2, 0, 0x23, 0x01, 0, 0}));
  ASSERT_TRUE(xpUngrabServer(writer));
  EXPECT_EQ(last(), (Bytes{X_UngrabServer, 0, 1, 0}));
  ASSERT_TRUE(sendXResizeWindow(writer, 7, 640, 480));
  EXPECT_EQ(last().size(), 20u);
  EXPECT_EQ(u16(last(), 8), CWWidth | CWHeight); // never the position
  EXPECT_EQ(u16(last(), 10), 0);
  EXPECT_EQ(u32(last(), 12), 640u);
  EXPECT_EQ(u32(last(), 16), 480u);
  ASSERT_TRUE(sendXSelectInput(writer, 9, 0));
  EXPECT_EQ(last(), (Bytes{X_ChangeWindowAttributes, 0, 4, 0, 9, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(sendXCopyArea(writer, 1, 2, 3, -1, 4, 100, 50, 6, -7));
  const Bytes &copy = last();
  EXPECT_EQ(copy.size(), 28u);
  EXPECT_EQ(u16(copy, 16), 0xffff);
  EXPECT_EQ(u16(copy, 20), 6);                       // destination before size
  EXPECT_EQ(static_cast<int16_t>(u16(copy, 22)), -7);
  EXPECT_EQ(u16(copy, 24), 100);
  EXPECT_EQ(u16(copy, 26), 50);
  ASSERT_TRUE(sendXCreateCursor(writer, 5, 6, 7, 3, 4, 1, 2, 3, 4, 5, 6));
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(u16(last(), 16 + 2 * i), i + 1);
  EXPECT_EQ(u16(last(), 28), 3);
  EXPECT_EQ(u16(last(), 30), 4);
  ASSERT_TRUE(sendXCreatePixmap(writer, 1, 2, 30, 40, 24));
  EXPECT_EQ(last()[1], 24);
  EXPECT_EQ(last().size(), 16u);
  ASSERT_TRUE(sendXAllowEvents(writer, 3, 0));
  EXPECT_EQ(last(), (Bytes{X_AllowEvents, 3, 2, 0, 0, 0, 0, 0}));
}

TEST_F(Builders, ValueListsFollowTheMaskBitsInProtocolOrder) {
  XGCValueRecord gc{};
  gc.function = 3;
  gc.fillRule = 1;
  gc.arcMode = 0xA;
  gc.tile = 0x77;
  gc.dashes = -3;
  uint32_t mask = GCFunction | GCFillRule | GCTile | GCDashList | GCArcMode;
  ASSERT_TRUE(sendXCreateGC(writer, 0x10, 0x20, mask | 0x80000000u, &gc));
  const Bytes &r = last();
  ASSERT_EQ(r.size(), 16u + 4 * 5);
  EXPECT_EQ(u32(r, 12), mask); // bits beyond the GC values are not sent
  EXPECT_EQ(u32(r, 16), 3u);
  EXPECT_EQ(u32(r, 20), 1u);
  EXPECT_EQ(u32(r, 24), 0x77u);
  EXPECT_EQ(u32(r, 28), 0xfffffffdu); // the dashes byte sign-extended
  EXPECT_EQ(u32(r, 32), 0xAu);        // arc mode last

  XAttributeRecord a{};
  a.backgroundPixel = 0x11;
  a.saveUnder = 1;
  a.overrideRedirect = 2;
  a.cursor = 0x99;
  uint32_t attributes = CWBackPixel | CWSaveUnder | CWOverrideRedirect | CWCursor;
  ASSERT_TRUE(sendXChangeWindowAttributes(writer, 4, attributes, &a));
  const Bytes &w = last();
  ASSERT_EQ(w.size(), 12u + 16);
  EXPECT_EQ(u32(w, 12), 0x11u);
  EXPECT_EQ(u32(w, 16), 2u); // override-redirect before save-under
  EXPECT_EQ(u32(w, 20), 1u);
  EXPECT_EQ(u32(w, 24), 0x99u);
  ASSERT_TRUE(sendXCreateWindow(writer, 1, 2, -5, 6, 7, 8, 1, 24, 1, 0x21, CWCursor, &a));
  EXPECT_EQ(last().size(), 36u);
  EXPECT_EQ(static_cast<int16_t>(u16(last(), 12)), -5);
  EXPECT_EQ(u32(last(), 28), static_cast<uint32_t>(CWCursor));
  EXPECT_EQ(u32(last(), 32), 0x99u);
  const uint32_t values[2] = {10, 20};
  ASSERT_TRUE(sendXConfigureWindow(writer, 3, CWX | CWBorderWidth, values));
  EXPECT_EQ(last().size(), 20u);
  EXPECT_EQ(u16(last(), 10), 0);
  EXPECT_EQ(u32(last(), 16), 20u);
}

TEST_F(Builders, NoRoomWritesNothingAndSaysSo) {
  recorder.room = 0;
  XGCValueRecord gc{};
  EXPECT_FALSE(sendXFreeGC(writer, 1));
  EXPECT_FALSE(sendXCreateGC(writer, 1, 2, GCFunction, &gc));
  EXPECT_FALSE(xpUngrabServer(writer));
  EXPECT_TRUE(recorder.requests.empty());
}

TEST_F(Builders, PutImageGoesOutInBandsThatFitTheNormalForm) {
  const uint32_t lines = 1000, perLine = 1024;
  std::vector<char> data(lines * perLine);
  for (uint32_t row = 0; row < lines; ++row)
    data[row * perLine] = static_cast<char>(row & 0xff);
  XImage image{};
  image.width = 256;
  image.height = lines;
  image.format = ZPixmap;
  image.depth = 24;
  image.bytes_per_line = perLine;
  image.data = data.data();
  ASSERT_TRUE(sendXPutXImage(writer, 0x40, 0x41, &image, 5, 10));
  ASSERT_EQ(recorder.requests.size(), 4u);
  const uint16_t heights[4] = {255, 255, 255, 235};
  for (int i = 0; i < 4; ++i) {
    const Bytes &r = recorder.requests[i];
    EXPECT_EQ(r[1], ZPixmap);
    EXPECT_LE(r.size(), 0x3fffcu);
    EXPECT_EQ(r.size(), 24u + heights[i] * perLine);
    EXPECT_EQ(u16(r, 14), heights[i]);
    EXPECT_EQ(u16(r, 18), 10 + 255 * i);
    EXPECT_EQ(r[21], 24);
    EXPECT_EQ(r[24], static_cast<uint8_t>((255 * i) & 0xff)); // the band's first row
  }
  image.height = 0;
  EXPECT_TRUE(sendXPutXImage(writer, 0x40, 0x41, &image, 0, 0));
  EXPECT_EQ(recorder.requests.size(), 4u);

  // An XYPixmap band holds its rows of each plane, plane after plane, and
  // stays within the normal form with all of them.
  std::vector<char> planes(2 * 600 * 512);
  for (uint32_t plane = 0; plane < 2; ++plane)
    for (uint32_t row = 0; row < 600; ++row)
      planes[(plane * 600 + row) * 512] = static_cast<char>(plane * 100 + row % 100);
  XImage xy{};
  xy.width = 4096;
  xy.height = 600;
  xy.format = XYPixmap;
  xy.depth = 2;
  xy.bytes_per_line = 512;
  xy.data = planes.data();
  recorder.requests.clear();
  ASSERT_TRUE(sendXPutXImage(writer, 1, 2, &xy, 0, 0));
  uint32_t rows = 0;
  for (const Bytes &r : recorder.requests) {
    uint16_t band = u16(r, 14);
    EXPECT_LE(r.size(), 0x3fffcu);
    EXPECT_EQ(r.size(), 24u + 2u * band * 512);
    EXPECT_EQ(r[24], static_cast<uint8_t>(rows % 100));
    EXPECT_EQ(r[24 + band * 512], static_cast<uint8_t>(100 + rows % 100));
    rows += band;
  }
  EXPECT_EQ(rows, 600u);

  // A writer that runs out mid-way: failure, the bands before it stay.
  image.height = lines;
  recorder.requests.clear();
  recorder.room = 2;
  EXPECT_FALSE(sendXPutXImage(writer, 0x40, 0x41, &image, 5, 10));
  EXPECT_EQ(recorder.requests.size(), 2u);
}

