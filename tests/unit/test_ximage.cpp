// GoogleTest first: the X headers define None as a macro.
#include <gtest/gtest.h>

#include "XToolkit/ximage.h"
#include "XToolkit/ximagescale.h"

#include <X11/Xutil.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

std::string layoutText(const XImageFormat &f) {
  char text[160];
  snprintf(text, sizeof text,
           "format %u depth %u bpp %u unit %u byte %u bit %u pad %u masks %x/%x/%x", f.format,
           f.depth, f.bitsPerPixel, f.bitmapUnit, f.byteOrder, f.bitmapBitOrder, f.scanlinePad,
           f.redMask, f.greenMask, f.blueMask);
  return text;
}

uint32_t depthMask(uint32_t depth) { return depth >= 32 ? 0xffffffffu : (1u << depth) - 1; }

// An image whose data is a separate exact-size heap block, so that the
// sanitizer sees a stray access on either side of it.
struct TestImage {
  XImage image{};
  std::vector<uint8_t> unused;
  TestImage(const XImageFormat &f, uint32_t width, uint32_t height, uint32_t xOffset,
            std::mt19937 *random) {
    uint32_t bpl = 0;
    size_t size = 0;
    EXPECT_TRUE(getXImageDataSize(&f, width, height, xOffset, &bpl, &size)) << layoutText(f);
    char *data = static_cast<char *>(malloc(size ? size : 1));
    for (size_t i = 0; i < size; ++i)
      data[i] = random ? static_cast<char>((*random)()) : 0;
    EXPECT_TRUE(initXImage(&image, width, height, xOffset, data, &f)) << layoutText(f);
  }
  ~TestImage() { free(image.data); }
  TestImage(const TestImage &) = delete;
  // The library's own pixel functions on the same data: the oracle.
  XImage library() const {
    XImage copy = image;
    EXPECT_TRUE(XInitImage(&copy));
    return copy;
  }
  unsigned long get(int x, int y) const {
    XImage lib = library();
    return XGetPixel(&lib, x, y);
  }
};

XImageFormat z(uint32_t depth, uint32_t bpp, uint32_t byteOrder, uint32_t pad = 32, uint32_t r = 0,
               uint32_t g = 0, uint32_t b = 0) {
  return XImageFormat{ZPixmap, depth, bpp, 32, byteOrder, byteOrder, pad, r, g, b};
}

XImageFormat xy(uint32_t format, uint32_t depth, uint32_t unit, uint32_t byteOrder,
                uint32_t bitOrder, uint32_t pad) {
  return XImageFormat{format, depth, 1, unit, byteOrder, bitOrder, pad, 0, 0, 0};
}

// ---------------------------------------------------------------------------
// Layouts and records

TEST(XImageLayout, BytesPerLineAndTheProcessLayouts) {
  XImageFormat bitmap32 = xy(XYBitmap, 1, 32, LSBFirst, LSBFirst, 32);
  uint32_t bpl = 0;
  size_t size = 0;
  ASSERT_TRUE(getXImageDataSize(&bitmap32, 10, 2, 3, &bpl, &size));
  EXPECT_EQ(bpl, 4u);
  EXPECT_EQ(size, 8u);
  ASSERT_TRUE(getXImageDataSize(&bitmap32, 33, 1, 0, &bpl, &size));
  EXPECT_EQ(bpl, 8u);

  XImageFormat packed = getXPixmapImageFormat(24);
  EXPECT_EQ(packed.bitsPerPixel, 24u);
  EXPECT_EQ(packed.scanlinePad, 8u);
  ASSERT_TRUE(getXImageDataSize(&packed, 5, 3, 0, &bpl, &size));
  EXPECT_EQ(bpl, 15u);
  EXPECT_EQ(size, 45u);

  XImageFormat planes = xy(XYPixmap, 4, 8, MSBFirst, MSBFirst, 16);
  ASSERT_TRUE(getXImageDataSize(&planes, 9, 3, 0, &bpl, &size));
  EXPECT_EQ(bpl, 2u);
  EXPECT_EQ(size, 2u * 3 * 4) << "one block per plane";

  XImageFormat bitmap = getXBitmapImageFormat();
  EXPECT_EQ(bitmap.format, unsigned{XYBitmap});
  EXPECT_EQ(bitmap.scanlinePad, 8u);
  // Layouts are values: two pixmap layouts of different depths differ.
  XImageFormat one = getXPixmapImageFormat(1), deep = getXPixmapImageFormat(24);
  EXPECT_FALSE(sameXImageFormat(&one, &deep));
  XImageFormat again = getXPixmapImageFormat(24);
  EXPECT_TRUE(sameXImageFormat(&deep, &again));
}

TEST(XImageLayout, UnsoundLayoutsAndOversizedImagesAreRefused) {
  uint32_t bpl = 0;
  size_t size = 0;
  struct Case {
    XImageFormat format;
    uint32_t width, height;
  } refused[] = {
      {z(24, 16, LSBFirst), 1, 1},                              // depth past the pixel
      {z(8, 12, LSBFirst), 1, 1},                               // no such pixel size
      {xy(XYBitmap, 2, 8, 0, 0, 8), 1, 1},                      // bitmaps are depth 1
      {XImageFormat{ZPixmap, 8, 8, 8, 0, 0, 0, 0, 0, 0}, 1, 1}, // pad 0
      {XImageFormat{3, 8, 8, 8, 0, 0, 8, 0, 0, 0}, 1, 1},       // no such format
      {z(8, 8, 2), 1, 1},                                       // no such byte order
      {z(8, 8, LSBFirst), 65536, 1},                            // side past 16 bits
      {z(32, 32, LSBFirst), 65535, 65535},                      // 17 GB: past 31 bits
      {z(32, 32, LSBFirst), 32768, 16384},                      // exactly 2^31 bytes
  };
  for (const Case &c : refused) {
    EXPECT_FALSE(getXImageDataSize(&c.format, c.width, c.height, 0, &bpl, &size))
        << layoutText(c.format) << " " << c.width << "x" << c.height;
    EXPECT_EQ(newXImage(&c.format, c.width, c.height), nullptr);
    XImage record;
    EXPECT_FALSE(initXImage(&record, c.width, c.height, 0, nullptr, &c.format));
    EXPECT_EQ(record.data, nullptr);
  }
  XImageFormat deep = z(32, 32, LSBFirst);
  EXPECT_TRUE(getXImageDataSize(&deep, 32767, 16384, 0, &bpl, &size));
}

TEST(XImageRecord, NewAndDuplicateAreOneBlockWithTheirOwnDestroy) {
  std::mt19937 random(7);
  XImageFormat f = z(16, 16, MSBFirst, 32, 0xf800, 0x7e0, 0x1f);
  XImage *image = newXImage(&f, 7, 5);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->data, reinterpret_cast<char *>(image + 1));
  EXPECT_EQ(image->bytes_per_line, 16);
  EXPECT_TRUE(isXImageValid(image));
  for (int i = 0; i < 16 * 5; ++i)
    EXPECT_EQ(image->data[i], 0) << "a new image is blank";
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x)
      XPutPixel(image, x, y, random());
  XImage *copy = duplicateXImage(image);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->data, reinterpret_cast<char *>(copy + 1));
  EXPECT_EQ(memcmp(copy->data, image->data, 16 * 5), 0);
  XPutPixel(copy, 0, 0, 0x1234);
  EXPECT_NE(XGetPixel(image, 0, 0), XGetPixel(copy, 0, 0)) << "the copy has its own data";
  XImageFormat a = getXImageFormat(image), b = getXImageFormat(copy);
  EXPECT_TRUE(sameXImageFormat(&a, &b));
  EXPECT_TRUE(sameXImageFormat(&a, &f));
  // Under the sanitizer a second free or a separate free of the data fails.
  XDestroyImage(copy);
  XDestroyImage(image);

  EXPECT_FALSE(isXImageValid(reinterpret_cast<XImage *>(uintptr_t{4096})));
  EXPECT_FALSE(isXImageValid(reinterpret_cast<XImage *>(uintptr_t{8193})));
}

TEST(XImagePixels, ThirtyTwoBitOrdersAndOneBitLayoutsThatKeepTheLibrary) {
  uint8_t bytes[4] = {1, 2, 3, 4};
  for (uint32_t order : {LSBFirst, MSBFirst}) {
    XImageFormat f = z(32, 32, order);
    XImage image;
    ASSERT_TRUE(initXImage(&image, 1, 1, 0, reinterpret_cast<char *>(bytes), &f));
    EXPECT_EQ(XGetPixel(&image, 0, 0), order == MSBFirst ? 0x01020304u : 0x04030201u);
  }
  // Byte order and bit order differing: the library's functions stay.
  uint8_t data[8] = {};
  XImageFormat mixed = xy(XYBitmap, 1, 32, MSBFirst, LSBFirst, 32);
  XImage image;
  ASSERT_TRUE(initXImage(&image, 9, 2, 0, reinterpret_cast<char *>(data), &mixed));
  XImage lib = image;
  ASSERT_TRUE(XInitImage(&lib));
  EXPECT_EQ(image.f.get_pixel, lib.f.get_pixel);
  EXPECT_EQ(image.f.put_pixel, lib.f.put_pixel);
}

// Every layout the proxy meets, with odd widths, every pad and both x
// offsets: the toolkit's get and put give exactly the library's.
TEST(XImagePixels, FastAccessEqualsTheLibraryOverEveryLayout) {
  std::vector<XImageFormat> layouts;
  for (uint32_t byteOrder : {LSBFirst, MSBFirst})
    for (uint32_t pad : {8u, 16u, 32u}) {
      for (uint32_t bitOrder : {LSBFirst, MSBFirst})
        for (uint32_t unit : {8u, 16u, 32u}) {
          if (unit > pad)
            continue;
          layouts.push_back(xy(XYBitmap, 1, unit, byteOrder, bitOrder, pad));
          for (uint32_t depth : {1u, 4u, 8u})
            layouts.push_back(xy(XYPixmap, depth, unit, byteOrder, bitOrder, pad));
          XImageFormat z1 = z(1, 1, byteOrder, pad);
          z1.bitmapUnit = unit, z1.bitmapBitOrder = bitOrder;
          layouts.push_back(z1);
        }
      uint32_t pairs[][2] = {{4, 4},   {4, 8},   {8, 8},   {15, 16}, {16, 16},
                             {24, 24}, {24, 32}, {32, 32}, {1, 8},   {12, 16}};
      for (auto &p : pairs)
        layouts.push_back(z(p[0], p[1], byteOrder, pad));
    }
  std::mt19937 random(1);
  int compared = 0;
  for (const XImageFormat &f : layouts)
    for (uint32_t width : {1u, 7u, 13u, 33u})
      for (uint32_t xOffset : {0u, 3u}) {
        SCOPED_TRACE(layoutText(f) + " width " + std::to_string(width) + " offset " +
                     std::to_string(xOffset));
        const uint32_t height = 3;
        TestImage ours(f, width, height, xOffset, &random);
        TestImage theirs(f, width, height, xOffset, nullptr);
        size_t size = getXImageDataBytes(&ours.image);
        memcpy(theirs.image.data, ours.image.data, size);
        XImage lib = theirs.library();
        for (uint32_t y = 0; y < height; ++y)
          for (uint32_t x = 0; x < width; ++x) {
            ASSERT_EQ(XGetPixel(&ours.image, x, y), XGetPixel(&lib, x, y)) << x << "," << y;
            ++compared;
          }
        for (int i = 0; i < 40; ++i) {
          int x = static_cast<int>(random() % width), y = static_cast<int>(random() % height);
          unsigned long pixel = random();
          XPutPixel(&ours.image, x, y, pixel);
          XPutPixel(&lib, x, y, pixel);
          ASSERT_EQ(memcmp(ours.image.data, lib.data, size), 0) << "put " << x << "," << y;
          ASSERT_EQ(XGetPixel(&ours.image, x, y), pixel & depthMask(f.depth));
        }
      }
  EXPECT_GT(compared, 10000);
}

// ---------------------------------------------------------------------------
// Copy, scale and rotate against a reference

// What one source pixel becomes in the destination: channel by channel
// between true-colour layouts of different masks, else the value itself.
unsigned long referenceMove(const XImage &s, const XImage &d, unsigned long p) {
  bool channels =
      s.red_mask && d.red_mask &&
      (s.red_mask != d.red_mask || s.green_mask != d.green_mask || s.blue_mask != d.blue_mask);
  if (!channels)
    return p & depthMask(d.depth);
  unsigned long out = 0;
  unsigned long sm[3] = {s.red_mask, s.green_mask, s.blue_mask};
  unsigned long dm[3] = {d.red_mask, d.green_mask, d.blue_mask};
  for (int i = 0; i < 3; ++i) {
    int ss = __builtin_ctzl(sm[i]), ds = __builtin_ctzl(dm[i]);
    double sMax = static_cast<double>(sm[i] >> ss), dMax = static_cast<double>(dm[i] >> ds);
    double v = static_cast<double>((p & sm[i]) >> ss) / sMax;
    out |= static_cast<unsigned long>(std::lround(v * dMax)) << ds;
  }
  return out & depthMask(d.depth);
}

int64_t nearest(int64_t i, int64_t len, int64_t n, bool descending) {
  if (descending)
    i = n - 1 - i;
  return std::min<int64_t>(std::lround(static_cast<double>(i * len) / static_cast<double>(n)),
                           len - 1);
}

using Pixels = std::vector<unsigned long>;

Pixels pixelsOf(const TestImage &t) {
  Pixels out;
  XImage lib = t.library();
  for (int y = 0; y < lib.height; ++y)
    for (int x = 0; x < lib.width; ++x)
      out.push_back(XGetPixel(&lib, x, y));
  return out;
}

bool inside(const XImage &i, int64_t x, int64_t y) {
  return x >= 0 && y >= 0 && x < i.width && y < i.height;
}

// The destination pixels copyAndScaleXImage must leave, worked out pixel by
// pixel from the description of each path.
Pixels referenceScale(const TestImage &src, int x, int y, int w, int h, const TestImage &dst,
                      int dx, int dy, int dw, int dh, int mode) {
  const XImage &s = src.image, &d = dst.image;
  Pixels out = pixelsOf(dst);
  auto set = [&](int64_t px, int64_t py, unsigned long v) {
    if (inside(d, px, py))
      out[static_cast<size_t>(py * d.width + px)] = v;
  };
  if (w <= 0 || h <= 0 || dw <= 0 || dh <= 0)
    return out;
  if (mode == 0 && s.depth == 1 && d.depth == 1 && dw <= w && dh <= h && (dw < w || dh < h)) {
    for (int r = 0; r < dh; ++r)
      for (int c = 0; c < dw; ++c)
        set(dx + c, dy + r, 0);
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c)
        if (inside(s, x + c, y + r) && src.get(x + c, y + r))
          set(dx + nearest(c, dw, w, false), dy + nearest(r, dh, h, false), 1);
    return out;
  }
  bool whole = mode == 0 && dw % w == 0 && dh % h == 0;
  for (int r = 0; r < dh; ++r)
    for (int c = 0; c < dw; ++c) {
      int64_t sx, sy;
      switch (mode) {
      case 0:
        sx = whole ? c / (dw / w) : nearest(c, w, dw, false);
        sy = whole ? r / (dh / h) : nearest(r, h, dh, false);
        break;
      case 1: // the right edge comes to the top
        sx = nearest(r, w, dh, true), sy = nearest(c, h, dw, false);
        break;
      case 2:
        sx = nearest(c, w, dw, true), sy = nearest(r, h, dh, true);
        break;
      default: // the left edge comes to the top
        sx = nearest(r, w, dh, false), sy = nearest(c, h, dw, true);
        break;
      }
      if (inside(s, x + sx, y + sy))
        set(dx + c, dy + r,
            referenceMove(s, d, src.get(static_cast<int>(x + sx), static_cast<int>(y + sy))));
    }
  return out;
}

std::vector<XImageFormat> copyLayouts() {
  return {
      xy(XYBitmap, 1, 8, MSBFirst, MSBFirst, 8),
      xy(XYBitmap, 1, 32, LSBFirst, LSBFirst, 32),
      xy(XYBitmap, 1, 16, MSBFirst, LSBFirst, 16),
      z(1, 1, LSBFirst, 32),
      xy(XYPixmap, 4, 8, MSBFirst, MSBFirst, 8),
      z(8, 8, LSBFirst, 32),
      z(4, 8, MSBFirst, 16),
      z(16, 16, LSBFirst, 32, 0xf800, 0x7e0, 0x1f),
      z(16, 16, MSBFirst, 16, 0xf800, 0x7e0, 0x1f),
      z(15, 16, LSBFirst, 8, 0x7c00, 0x3e0, 0x1f),
      z(24, 24, LSBFirst, 8, 0xff0000, 0xff00, 0xff),
      z(24, 24, MSBFirst, 32, 0xff0000, 0xff00, 0xff),
      z(24, 32, LSBFirst, 32, 0xff0000, 0xff00, 0xff),
      z(24, 32, MSBFirst, 32, 0xff0000, 0xff00, 0xff),
      z(24, 32, MSBFirst, 32, 0xff, 0xff00, 0xff0000),
      z(24, 32, MSBFirst, 32),
      z(32, 32, LSBFirst, 32),
  };
}

std::string pixelsText(const Pixels &p, int width) {
  std::string s;
  for (size_t i = 0; i < p.size(); ++i) {
    s += i % static_cast<size_t>(width) ? ' ' : '\n';
    s += std::to_string(p[i]);
  }
  return s;
}

TEST(XImageCopy, CopyAndScaleEqualTheReferenceAcrossLayoutPairsSizesAndRotations) {
  std::mt19937 random(3);
  auto pick = [&](int lo, int hi) { return lo + static_cast<int>(random() % (hi - lo + 1)); };
  std::vector<XImageFormat> layouts = copyLayouts();
  int cases = 0;
  for (const XImageFormat &fs : layouts)
    for (const XImageFormat &fd : layouts)
      for (int k = 0; k < 24; ++k) {
        int sw = pick(1, 13), sh = pick(1, 11), dwImg = pick(1, 17), dhImg = pick(1, 15);
        TestImage src(fs, sw, sh, fs.format == ZPixmap ? 0 : pick(0, 5), &random);
        TestImage dst(fd, dwImg, dhImg, 0, &random);
        // Rectangles at and past every edge, negative origins included.
        int x = pick(-4, sw), y = pick(-4, sh), w = pick(0, sw + 6), h = pick(0, sh + 6);
        int dx = pick(-6, dwImg), dy = pick(-6, dhImg);
        int mode = k % 4, dw, dh;
        switch (k % 6) {
        case 0:
          dw = w, dh = h;
          break; // equal sizes
        case 1:
          dw = w * pick(1, 3), dh = h * pick(1, 3);
          break; // whole factors
        case 2:
          dw = pick(0, w), dh = pick(0, h);
          break; // shrinking
        default:
          dw = pick(0, 20), dh = pick(0, 20);
          break;
        }
        if (mode % 2 == 1 && k % 6 == 0)
          dw = h, dh = w;
        SCOPED_TRACE(layoutText(fs) + " -> " + layoutText(fd));
        SCOPED_TRACE(testing::Message()
                     << "src " << sw << "x" << sh << " rect " << w << "x" << h << "+" << x << "+"
                     << y << " dst " << dwImg << "x" << dhImg << " rect " << dw << "x" << dh << "+"
                     << dx << "+" << dy << " mode " << mode);
        Pixels expected = referenceScale(src, x, y, w, h, dst, dx, dy, dw, dh, mode);
        ASSERT_TRUE(copyAndScaleXImage(&src.image, x, y, w, h, &dst.image, dx, dy, dw, dh, mode));
        Pixels got = pixelsOf(dst);
        ASSERT_EQ(got, expected) << "got" << pixelsText(got, dwImg) << "\nexpected"
                                 << pixelsText(expected, dwImg);
        ++cases;
      }
  EXPECT_EQ(cases, 17 * 17 * 24);
}

TEST(XImageCopy, TheDescribedCasesOfScalingAndRotation) {
  XImageFormat byte = z(8, 8, LSBFirst, 8);
  // A source whose pixel value is its column (or row) tells which one was
  // taken.
  auto columnsTaken = [&](int from, int to) {
    TestImage s(byte, from, 1, 0, nullptr), d(byte, to, 1, 0, nullptr);
    for (int x = 0; x < from; ++x)
      XPutPixel(&s.image, x, 0, x);
    EXPECT_TRUE(copyAndScaleXImage(&s.image, 0, 0, from, 1, &d.image, 0, 0, to, 1, 0));
    return pixelsOf(d);
  };
  EXPECT_EQ(columnsTaken(10, 5), (Pixels{0, 2, 4, 6, 8}));
  EXPECT_EQ(columnsTaken(5, 8), (Pixels{0, 1, 1, 2, 3, 3, 4, 4}));
  EXPECT_EQ(columnsTaken(4, 12), (Pixels{0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3}));

  // Mode 1 and 3 of a 2x1 bitmap whose left pixel is set.
  XImageFormat bits = getXBitmapImageFormat();
  for (int mode : {1, 3}) {
    TestImage s(bits, 2, 1, 0, nullptr), d(bits, 1, 2, 0, nullptr);
    XPutPixel(&s.image, 0, 0, 1);
    ASSERT_TRUE(copyAndScaleXImage(&s.image, 0, 0, 2, 1, &d.image, 0, 0, 1, 2, mode));
    EXPECT_EQ(pixelsOf(d), mode == 1 ? (Pixels{0, 1}) : (Pixels{1, 0})) << "mode " << mode;
  }
  // A single set pixel survives shrinking by half.
  TestImage s(bits, 8, 8, 0, nullptr), d(bits, 4, 4, 0, nullptr);
  XPutPixel(&s.image, 5, 3, 1);
  ASSERT_TRUE(copyAndScaleXImage(&s.image, 0, 0, 8, 8, &d.image, 0, 0, 4, 4, 0));
  Pixels p = pixelsOf(d);
  EXPECT_EQ(std::count(p.begin(), p.end(), 1ul), 1);

  // Refused: a rotation out of range, a map too long, one image for both.
  TestImage big(byte, 4, 4, 0, nullptr);
  EXPECT_FALSE(copyAndScaleXImage(&s.image, 0, 0, 8, 8, &d.image, 0, 0, 4, 4, 4));
  EXPECT_FALSE(copyAndScaleXImage(&big.image, 0, 0, 4, 4, &d.image, -40000, 0, 40000, 4, 0));
  EXPECT_FALSE(copyAndScaleXImage(&big.image, 0, 0, 4, 4, &big.image, 0, 0, 2, 2, 0));
  // A far-away or huge rectangle on the unscaled path is clipped, not refused.
  EXPECT_TRUE(copyXImage(&big.image, -2000000000, 0, 2100000000, 4, &d.image, 0, 0));
  EXPECT_TRUE(copyXImage(&big.image, 0, 0, 4, 4, &d.image, 2000000000, 2000000000));
}

TEST(XImageCopy, ByteOrdersAndChannelWidthsBetweenTrueColourLayouts) {
  // 24-bit pixels of the other byte order keep their value (red stays red).
  XImageFormat lsb = z(24, 24, LSBFirst, 8, 0xff0000, 0xff00, 0xff);
  XImageFormat msb = z(24, 24, MSBFirst, 8, 0xff0000, 0xff00, 0xff);
  TestImage a(lsb, 3, 1, 0, nullptr), b(msb, 3, 1, 0, nullptr);
  XPutPixel(&a.image, 0, 0, 0xff0000);
  XPutPixel(&a.image, 1, 0, 0x123456);
  ASSERT_TRUE(copyFullXImage(&a.image, &b.image, 0, 0));
  EXPECT_EQ(pixelsOf(b), (Pixels{0xff0000, 0x123456, 0}));
  EXPECT_EQ(static_cast<uint8_t>(b.image.data[0]), 0xff) << "MSB first: red is the first byte";

  // 5-6-5 white and mid-grey into 8-8-8 are white and mid-grey, not dark.
  XImageFormat f565 = z(16, 16, LSBFirst, 8, 0xf800, 0x7e0, 0x1f);
  TestImage c(f565, 2, 1, 0, nullptr), e(lsb, 2, 1, 0, nullptr);
  XPutPixel(&c.image, 0, 0, 0xffff);
  XPutPixel(&c.image, 1, 0, (16u << 11) | (32u << 5) | 16u);
  ASSERT_TRUE(copyFullXImage(&c.image, &e.image, 0, 0));
  EXPECT_EQ(pixelsOf(e), (Pixels{0xffffff, 0x848284}));
  // And the scaled path converts the same way.
  TestImage f(lsb, 4, 2, 0, nullptr);
  ASSERT_TRUE(copyAndScaleXImage(&c.image, 0, 0, 2, 1, &f.image, 0, 0, 4, 2, 0));
  EXPECT_EQ(pixelsOf(f)[3], 0x848284u);
}

TEST(XImageCopy, OverlappingCopiesWithinOneImage) {
  std::mt19937 random(5);
  for (XImageFormat f : {z(8, 8, LSBFirst, 8), getXBitmapImageFormat()}) {
    TestImage t(f, 9, 9, 0, &random);
    Pixels before = pixelsOf(t);
    ASSERT_TRUE(copyXImage(&t.image, 0, 0, 6, 6, &t.image, 2, 3));
    Pixels after = pixelsOf(t);
    for (int y = 0; y < 9; ++y)
      for (int x = 0; x < 9; ++x) {
        bool moved = x >= 2 && x < 8 && y >= 3 && y < 9;
        unsigned long want = moved ? before[(y - 3) * 9 + (x - 2)] : before[y * 9 + x];
        ASSERT_EQ(after[y * 9 + x], want) << x << "," << y;
      }
  }
}

// ---------------------------------------------------------------------------
// Whole-image scaling

TEST(XImageScale, FactorsSizesAndTheIdentity) {
  std::mt19937 random(9);
  XImageFormat byte = z(8, 8, LSBFirst, 32);
  TestImage t(byte, 10, 6, 0, &random);
  XImage *half = scaleXImage(&t.image, 0.5, 0.5);
  ASSERT_NE(half, nullptr);
  EXPECT_EQ(half->width, 5);
  EXPECT_EQ(half->height, 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x)
      EXPECT_EQ(XGetPixel(half, x, y), t.get(2 * x, 2 * y));
  XDestroyImage(half);

  XImage *same = scaleXImage(&t.image, 1.0, 1.0);
  ASSERT_NE(same, nullptr) << "the identity is a copy, not a failure";
  EXPECT_NE(same, &t.image);
  EXPECT_EQ(memcmp(same->data, t.image.data, getXImageDataBytes(&t.image)), 0);
  XDestroyImage(same);

  XImage *tiny = scaleXImage(&t.image, 0.01, 0.01);
  ASSERT_NE(tiny, nullptr);
  EXPECT_EQ(tiny->width, 1) << "at least one pixel";
  XDestroyImage(tiny);

  XImage *wide = scaleXImage(&t.image, 1e9, 1.0);
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(wide->width, int{maxScaledXImageSide});
  XDestroyImage(wide);

  for (double bad : {0.0, -2.0, double{NAN}, double{INFINITY}})
    EXPECT_EQ(scaleXImage(&t.image, bad, 1.0), nullptr) << bad;
}

TEST(XImageScale, BitmapsDoubleWithSmoothing) {
  XImageFormat bits = xy(XYBitmap, 1, 8, MSBFirst, MSBFirst, 8);
  // A solid bitmap stays solid, corners included.
  TestImage solid(bits, 1, 1, 0, nullptr);
  XPutPixel(&solid.image, 0, 0, 1);
  XImage *twice = doubleXBitmapImageSmoothed(&solid.image);
  ASSERT_NE(twice, nullptr);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x)
      EXPECT_EQ(XGetPixel(twice, x, y), 1u) << x << "," << y;
  XDestroyImage(twice);

  // Against a 3x3 majority of the plain doubling, ties keeping the pixel.
  std::mt19937 random(11);
  for (int k = 0; k < 20; ++k) {
    int w = 1 + static_cast<int>(random() % 9), h = 1 + static_cast<int>(random() % 7);
    TestImage t(bits, w, h, 0, &random);
    XImage *d = doubleXBitmapImageSmoothed(&t.image);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->width, 2 * w);
    for (int y = 0; y < 2 * h; ++y)
      for (int x = 0; x < 2 * w; ++x) {
        int sum = 0, cells = 0;
        for (int v = y - 1; v <= y + 1; ++v)
          for (int u = x - 1; u <= x + 1; ++u)
            if (u >= 0 && v >= 0 && u < 2 * w && v < 2 * h)
              sum += static_cast<int>(t.get(u / 2, v / 2)), ++cells;
        unsigned long want = 2 * sum > cells || (2 * sum == cells && t.get(x / 2, y / 2));
        ASSERT_EQ(XGetPixel(d, x, y), want) << x << "," << y;
      }
    XDestroyImage(d);
  }

  TestImage t(bits, 5, 3, 0, &random);
  XImage *four = scaleXImage(&t.image, 4.0, 4.0);
  ASSERT_NE(four, nullptr);
  EXPECT_EQ(four->width, 20);
  XImage *first = doubleXBitmapImageSmoothed(&t.image);
  XImage *second = doubleXBitmapImageSmoothed(first);
  EXPECT_EQ(memcmp(four->data, second->data, getXImageDataBytes(second)), 0)
      << "x4 is two doublings";
  XImage *three = scaleXImage(&t.image, 3.0, 3.0);
  ASSERT_NE(three, nullptr);
  EXPECT_EQ(three->width, 15) << "one doubling, then 1.5";
  EXPECT_EQ(three->height, 9);
  for (XImage *i : {four, first, second, three})
    XDestroyImage(i);
}

TEST(XImageScale, DegreesToRotationModes) {
  struct {
    int degrees, answer, mode;
  } cases[] = {{0, 1, 0},   {90, 1, 1},   {180, 1, 2}, {270, 1, 3}, {450, 1, 1},
               {-90, 1, 3}, {-360, 1, 0}, {45, 0, 7},  {-45, 0, 7}, {359, 0, 7}};
  for (auto &c : cases) {
    int mode = 7;
    EXPECT_EQ(degrees2rotationMode(c.degrees, &mode), c.answer) << c.degrees;
    EXPECT_EQ(mode, c.mode) << c.degrees;
  }
}

} // namespace
