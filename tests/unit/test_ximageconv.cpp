// GoogleTest first: the X headers define None as a macro.
#include <gtest/gtest.h>

#include "XToolkit/ximage.h"
#include "XToolkit/ximageconv.h"

#include <X11/Xutil.h>

#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

XImageFormat z(uint32_t depth, uint32_t bpp, uint32_t order, uint32_t r = 0, uint32_t g = 0,
               uint32_t b = 0) {
  return XImageFormat{ZPixmap, depth, bpp, 32, order, order, 32, r, g, b};
}

struct Image {
  XImage *image;
  Image(const XImageFormat &f, uint32_t w, uint32_t h) : image(newXImage(&f, w, h)) {
    EXPECT_NE(image, nullptr);
  }
  ~Image() {
    if (image)
      XDestroyImage(image);
  }
  Image(const Image &) = delete;
};

// Channel value v of a mask, as the nearest 8-bit level.
uint8_t level(unsigned long pixel, unsigned long mask) {
  if (!mask)
    return 0;
  int shift = __builtin_ctzl(mask);
  double top = static_cast<double>(mask >> shift);
  return static_cast<uint8_t>(
      std::lround(static_cast<double>((pixel & mask) >> shift) / top * 255));
}

std::string readFile(const std::string &path) {
  std::string out;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f)
    return out;
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof b, f)) > 0)
    out.append(b, n);
  fclose(f);
  return out;
}

struct TempDir {
  std::string path;
  TempDir() {
    char name[] = "/tmp/ximageconv.XXXXXX";
    path = mkdtemp(name);
  }
  ~TempDir() {
    std::string command = "rm -rf '" + path + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }
};

// ---------------------------------------------------------------------------
// RGB24 and PPM

TEST(RGB24, TrueColourLayoutsScaleEachChannelToEightBits) {
  struct Layout {
    XImageFormat format;
    const char *name;
  } layouts[] = {
      {z(24, 32, LSBFirst, 0xff0000, 0xff00, 0xff), "8-8-8 in 32, LSB"},
      {z(24, 24, MSBFirst, 0xff0000, 0xff00, 0xff), "8-8-8 in 24, MSB"},
      {z(24, 32, MSBFirst, 0xff, 0xff00, 0xff0000), "8-8-8 blue first"},
      {z(16, 16, LSBFirst, 0xf800, 0x7e0, 0x1f), "5-6-5, LSB"},
      {z(16, 16, MSBFirst, 0xf800, 0x7e0, 0x1f), "5-6-5, MSB"},
      {z(15, 16, LSBFirst, 0x7c00, 0x3e0, 0x1f), "5-5-5"},
      {z(30, 32, LSBFirst, 0x3ff00000, 0xffc00, 0x3ff), "10-10-10"},
      {z(8, 8, LSBFirst, 0xe0, 0x1c, 0x3), "3-3-2"},
  };
  std::mt19937 random(2);
  for (const Layout &l : layouts) {
    SCOPED_TRACE(l.name);
    Image i(l.format, 7, 3);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 7; ++x)
        XPutPixel(i.image, x, y, random());
    // White and black are exact in every layout.
    XPutPixel(i.image, 0, 0, l.format.redMask | l.format.greenMask | l.format.blueMask);
    XPutPixel(i.image, 1, 0, 0);
    std::vector<uint8_t> rgb(7 * 3 * 3);
    convertXImageToRGB24(i.image, rgb.data(), 0, 0, 7, 3);
    EXPECT_EQ(std::vector<uint8_t>(rgb.begin(), rgb.begin() + 6),
              (std::vector<uint8_t>{255, 255, 255, 0, 0, 0}));
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 7; ++x) {
        unsigned long p = XGetPixel(i.image, x, y);
        const uint8_t *got = &rgb[(y * 7 + x) * 3];
        ASSERT_EQ(got[0], level(p, l.format.redMask)) << x << "," << y;
        ASSERT_EQ(got[1], level(p, l.format.greenMask)) << x << "," << y;
        ASSERT_EQ(got[2], level(p, l.format.blueMask)) << x << "," << y;
      }
  }
}

TEST(RGB24, ImagesWithoutMasksGoThroughThePaletteOrShowAsGrey) {
  Image grey(z(8, 8, LSBFirst), 3, 1);
  XPutPixel(grey.image, 0, 0, 0);
  XPutPixel(grey.image, 1, 0, 128);
  XPutPixel(grey.image, 2, 0, 255);
  std::vector<uint8_t> rgb(9);
  convertXImageToRGB24(grey.image, rgb.data(), 0, 0, 3, 1);
  EXPECT_EQ(rgb, (std::vector<uint8_t>{0, 0, 0, 128, 128, 128, 255, 255, 255}));

  uint8_t colours[] = {10, 20, 30, 40, 50, 60};
  RGB24Palette palette{colours, 2};
  XPutPixel(grey.image, 0, 0, 1);
  convertXImageToRGB24(grey.image, rgb.data(), 0, 0, 3, 1, &palette);
  EXPECT_EQ(rgb, (std::vector<uint8_t>{40, 50, 60, 128, 128, 128, 255, 255, 255}))
      << "cells past the palette show as grey";

  XImageFormat bits = getXBitmapImageFormat();
  Image bitmap(bits, 2, 1);
  XPutPixel(bitmap.image, 1, 0, 1);
  convertXImageToRGB24(bitmap.image, rgb.data(), 0, 0, 3, 1);
  EXPECT_EQ(std::vector<uint8_t>(rgb.begin(), rgb.begin() + 6),
            (std::vector<uint8_t>{0, 0, 0, 255, 255, 255}));
}

TEST(RGB24, TheBufferClipsTheImageOnEverySide) {
  Image i(z(24, 32, LSBFirst, 0xff0000, 0xff00, 0xff), 4, 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x)
      XPutPixel(i.image, x, y, static_cast<unsigned long>(0x10 * (y + 1) + x + 1) << 16);
  struct {
    int x, y;
    uint32_t bw, bh;
  } cases[] = {{-1, 1, 3, 2}, {2, -2, 3, 2},  {0, 0, 2, 2},
               {5, 0, 3, 3},  {-9, -9, 3, 3}, {1, 1, 9, 9}};
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " in " << c.bw << "x" << c.bh);
    std::vector<uint8_t> buffer(c.bw * c.bh * 3, 0xee); // exact size: overruns are caught
    convertXImageToRGB24(i.image, buffer.data(), c.x, c.y, c.bw, c.bh);
    for (int by = 0; by < static_cast<int>(c.bh); ++by)
      for (int bx = 0; bx < static_cast<int>(c.bw); ++bx) {
        int ix = bx - c.x, iy = by - c.y;
        bool covered = ix >= 0 && iy >= 0 && ix < 4 && iy < 3;
        uint8_t want = covered ? static_cast<uint8_t>(0x10 * (iy + 1) + ix + 1) : 0xee;
        ASSERT_EQ(buffer[(by * c.bw + bx) * 3], want) << bx << "," << by;
      }
  }
}

TEST(PPM, BlocksAndFiles) {
  Image i(z(24, 32, LSBFirst, 0xff0000, 0xff00, 0xff), 2, 1);
  XPutPixel(i.image, 0, 0, 0x010203);
  XPutPixel(i.image, 1, 0, 0xa0b0c0);
  size_t size = 0;
  uint8_t *block = convertXImageToPPM(i.image, &size);
  ASSERT_NE(block, nullptr);
  std::string want = std::string("P6 2 1 255\n") + "\x01\x02\x03\xa0\xb0\xc0";
  EXPECT_EQ(std::string(reinterpret_cast<char *>(block), size), want);

  TempDir dir;
  std::string file = dir.path + "/a.ppm";
  mode_t mask = umask(022);
  EXPECT_EQ(saveXImageAsPPM(i.image, file.c_str()), nullptr);
  umask(mask);
  EXPECT_EQ(readFile(file), want);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // An existing file is truncated.
  uint8_t one[3] = {9, 8, 7};
  EXPECT_EQ(saveRGB24ImageAsPPM(one, 1, 1, file.c_str()), nullptr);
  EXPECT_EQ(readFile(file), std::string("P6 1 1 255\n\x09\x08\x07"));

  // "-" is standard output.
  std::string out = dir.path + "/stdout";
  fflush(stdout);
  int saved = dup(1), fd = open(out.c_str(), O_WRONLY | O_CREAT, 0600);
  dup2(fd, 1);
  Error e = saveRGB24ImageAsPPM(block + 11, 2, 1, "-");
  dup2(saved, 1);
  close(fd);
  close(saved);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(readFile(out), want);
  freeConvertedImage(block);

  // Through a symbolic link: refused, and the target stays.
  std::string target = dir.path + "/target", link = dir.path + "/link";
  FILE *t = fopen(target.c_str(), "w");
  fputs("keep", t);
  fclose(t);
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  e = saveRGB24ImageAsPPM(one, 1, 1, link.c_str());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e).rfind("Can't create file '" + link + "': ", 0), 0u) << e;
  EXPECT_EQ(readFile(target), "keep");

  e = saveRGB24ImageAsPPM(one, 1, 1, "/nonexistent/dir/x.ppm");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e).rfind("Can't create file '/nonexistent/dir/x.ppm': ", 0), 0u) << e;
  std::string longName = dir.path + "/" + std::string(1100, 'n');
  e = saveRGB24ImageAsPPM(one, 1, 1, longName.c_str());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e).rfind("Can't create file '", 0), 0u) << e;
  e = saveRGB24ImageAsPPM(one, 1, 1, "/dev/full");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e).rfind("Can't write file '/dev/full': ", 0), 0u) << e;
}

TEST(RGB24, CopyClipsSourceAndDestinationOnEverySide) {
  std::mt19937 random(4);
  auto pick = [&](int lo, int hi) { return lo + static_cast<int>(random() % (hi - lo + 1)); };
  for (int k = 0; k < 400; ++k) {
    int sw = pick(1, 9), sh = pick(1, 7), dw = pick(1, 9), dh = pick(1, 7);
    int x = pick(-5, 10), y = pick(-5, 8), w = pick(-2, 12), h = pick(-2, 10);
    int dx = pick(-5, 10), dy = pick(-5, 8);
    std::vector<uint8_t> source(sw * sh * 3), destination(dw * dh * 3, 0);
    for (auto &b : source)
      b = static_cast<uint8_t>(random() | 1);
    std::vector<uint8_t> want = destination;
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) {
        int sx = x + c, sy = y + r, tx = dx + c, ty = dy + r;
        if (sx >= 0 && sy >= 0 && sx < sw && sy < sh && tx >= 0 && ty >= 0 && tx < dw && ty < dh)
          memcpy(&want[(ty * dw + tx) * 3], &source[(sy * sw + sx) * 3], 3);
      }
    copyRGB24Image(source.data(), sw, sh, destination.data(), dw, dh, x, y, w, h, dx, dy);
    ASSERT_EQ(destination, want) << "case " << k << ": " << w << "x" << h << "+" << x << "+" << y
                                 << " to +" << dx << "+" << dy;
  }
}

TEST(RGB24, ResizeKeepsTheTopLeftAndPadsWithBlack) {
  std::vector<uint8_t> b(3 * 2 * 3);
  for (size_t i = 0; i < b.size(); ++i)
    b[i] = static_cast<uint8_t>(i + 1);
  uint8_t *small = nullptr, *large = nullptr;
  ASSERT_EQ(resizeRGB24Image(b.data(), 3, 2, 2, 1, &small), nullptr);
  EXPECT_EQ(std::vector<uint8_t>(small, small + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  ASSERT_EQ(resizeRGB24Image(b.data(), 3, 2, 4, 3, &large), nullptr);
  std::vector<uint8_t> want(4 * 3 * 3, 0);
  for (int r = 0; r < 2; ++r)
    memcpy(&want[r * 12], &b[r * 9], 9);
  EXPECT_EQ(std::vector<uint8_t>(large, large + want.size()), want);
  free(small);
  free(large);
}

// ---------------------------------------------------------------------------
// Pixel lists

TEST(PixelLists, DistinctPixelsInScanOrder) {
  Image one(z(24, 32, LSBFirst), 9, 9);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 9; ++x)
      XPutPixel(one.image, x, y, 0x123456);
  uint32_t count = 0;
  unsigned long *list = getXImagePixels(one.image, &count);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(list[0], 0x123456u);
  free(list);

  // Against a list search, for a row order of each kind.
  std::mt19937 random(6);
  for (XImageFormat f : {z(8, 8, LSBFirst), z(16, 16, MSBFirst), getXBitmapImageFormat()})
    for (int k = 0; k < 10; ++k) {
      Image i(f, 1 + random() % 8, 1 + random() % 6);
      for (int y = 0; y < i.image->height; ++y)
        for (int x = 0; x < i.image->width; ++x)
          XPutPixel(i.image, x, y, random() % 6);
      std::vector<unsigned long> want{XGetPixel(i.image, 0, 0)};
      bool leftToRight = f.bitsPerPixel == 8;
      for (int y = i.image->height - 1; y >= 0; --y)
        for (int n = 0; n < i.image->width; ++n) {
          unsigned long p = XGetPixel(i.image, leftToRight ? n : i.image->width - 1 - n, y);
          if (std::find(want.begin(), want.end(), p) == want.end())
            want.push_back(p);
        }
      list = getXImagePixels(i.image, &count);
      ASSERT_NE(list, nullptr);
      EXPECT_EQ(std::vector<unsigned long>(list, list + count), want);
      free(list);
    }

  // A colourful image: every pixel distinct.
  Image many(z(24, 32, LSBFirst), 1024, 512);
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 1024; ++x)
      XPutPixel(many.image, x, y, static_cast<unsigned long>(y * 1024 + x) * 17);
  list = getXImagePixels(many.image, &count);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(count, 1024u * 512);
  EXPECT_EQ(list[0], 0u);
  EXPECT_EQ(list[1], (511ul * 1024 + 1023) * 17) << "the bottom row, from the right";
  free(list);
}

TEST(PixelLists, RemovingTheCellsOfAColourWithPlanes) {
  struct {
    unsigned long pixel, mask;
    std::vector<unsigned long> list, left;
  } cases[] = {
      {4, 3, {3, 4, 5, 8, 6, 7, 4, 9}, {3, 8, 9}},
      {4, 0, {3, 4, 5, 4}, {3, 5}},
      // Cells of pixel 1 with planes 2 and 8: 1, 3, 9 and 11.
      {1, 10, {0, 1, 2, 3, 8, 9, 10, 11, 12}, {0, 2, 8, 10, 12}},
      {7, 1, {}, {}},
  };
  for (auto &c : cases) {
    std::vector<unsigned long> list = c.list;
    uint32_t n = removeXPixels(c.pixel, c.mask, list.data(), static_cast<uint32_t>(list.size()));
    EXPECT_EQ(std::vector<unsigned long>(list.begin(), list.begin() + n), c.left)
        << c.pixel << " mask " << c.mask;
  }
}

// ---------------------------------------------------------------------------
// GL images

TEST(GLImages, RowSizesOfThePixelStorageRules) {
  struct {
    uint32_t width, bytesPerComponent, components, rowLength, alignment, bytesPerRow;
  } cases[] = {
      {10, 1, 3, 0, 1, 30}, {10, 1, 3, 0, 4, 32}, {10, 1, 3, 0, 8, 32},  {10, 1, 4, 0, 8, 40},
      {5, 2, 3, 0, 4, 32},  {5, 2, 3, 0, 2, 30},  {5, 4, 1, 0, 8, 24},   {5, 8, 1, 0, 8, 40},
      {3, 1, 1, 7, 4, 8},   {10, 0, 1, 0, 1, 2},  {10, 0, 1, 0, 4, 4},   {10, 0, 1, 0, 8, 8},
      {65, 0, 1, 0, 1, 9},  {65, 0, 1, 0, 2, 10}, {1, 0, 1, 100, 1, 13},
  };
  for (auto &c : cases) {
    GLImage image;
    uint8_t *data = initGLImage(&image, nullptr, c.width, 3, 0, 2, c.bytesPerComponent,
                                c.components, c.rowLength, 0, c.alignment);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(image.bytesPerRow, c.bytesPerRow)
        << c.width << " px of " << c.components << "x" << c.bytesPerComponent << " row "
        << c.rowLength << " align " << c.alignment;
    EXPECT_EQ(image.size, (3u + 2) * c.bytesPerRow);
    free(data);
  }
  GLImage image;
  EXPECT_EQ(initGLImage(&image, nullptr, 4, 4, 0, 0, 1, 1, 0, 0, 3), nullptr) << "alignment 3";
  EXPECT_EQ(initGLImage(&image, nullptr, 4, 4, 0, 0, 1, 5, 0, 0, 1), nullptr) << "5 components";
  EXPECT_EQ(initGLImage(&image, nullptr, 1u << 24, 200, 0, 0, 8, 4, 0, 0, 8), nullptr)
      << "past 32 bits";
}

TEST(GLImages, PixelsBitmapsAndTheUpsideDownCopy) {
  for (int lsb : {0, 1}) {
    GLImage bitmap;
    uint8_t *data = initGLImage(&bitmap, nullptr, 12, 2, 3, 1, 0, 1, 0, lsb, 1);
    ASSERT_NE(data, nullptr);
    uint8_t on = 1, off = 0, got = 0;
    ASSERT_TRUE(setGLImagePixel(&bitmap, 2, 0, &on)); // bit 5 of row 1
    EXPECT_EQ(data[2], lsb ? 0x20 : 0x04);
    ASSERT_TRUE(getGLImagePixel(&bitmap, 2, 0, &got));
    EXPECT_NE(got, 0);
    ASSERT_TRUE(setGLImagePixel(&bitmap, 2, 0, &off));
    EXPECT_EQ(data[2], 0);
    // Three skipped pixels push x = 14 past the row's two bytes.
    EXPECT_FALSE(setGLImagePixel(&bitmap, 14, 0, &on));
    EXPECT_FALSE(getGLImagePixel(&bitmap, 0, 2, &got)) << "past the last row";
    free(data);
  }

  // A 3x2 bitmap, (0,0) and (2,1) set: GL rows run the other way.
  XImageFormat bits = getXBitmapImageFormat();
  XImage *x = newXImage(&bits, 3, 2);
  XPutPixel(x, 0, 0, 1);
  XPutPixel(x, 2, 1, 1);
  GLImage gl;
  uint8_t *data = initGLImage(&gl, nullptr, 4, 3, 0, 0, 0, 1, 0, 0, 1);
  convertXBitmapImageToGLImage(x, -1, 0, 5, 2, &gl, 0, 0);
  uint8_t got = 0;
  auto at = [&](uint32_t px, uint32_t py) { return getGLImagePixel(&gl, px, py, &got) && got; };
  EXPECT_TRUE(at(3, 0)) << "(2,1) comes to the bottom GL row, one right";
  EXPECT_TRUE(at(1, 1));
  EXPECT_FALSE(at(1, 0));
  EXPECT_FALSE(at(0, 1)) << "the column left of the image is not written";
  free(data);
  XDestroyImage(x);

  // Deep pixels go least significant byte first.
  XImageFormat deep = z(32, 32, MSBFirst);
  XImage *d = newXImage(&deep, 1, 1);
  XPutPixel(d, 0, 0, 0x11223344);
  data = initGLImage(&gl, nullptr, 1, 1, 0, 0, 1, 4, 0, 0, 4);
  convertXBitmapImageToGLImage(d, 0, 0, 1, 1, &gl, 0, 0);
  EXPECT_EQ(std::vector<uint8_t>(data, data + 4), (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
  free(data);
  XDestroyImage(d);
}

// ---------------------------------------------------------------------------
// Labels

TEST(Labels, SizesGlyphsAndCodesOutsideTheFont) {
  XImageFormat f = z(24, 32, LSBFirst, 0xff0000, 0xff00, 0xff);
  Image base(f, 10, 10);
  XPutPixel(base.image, 9, 9, 0x445566);
  XImage *ab = labelXImage(base.image, 0, 0, "ab");
  ASSERT_NE(ab, nullptr);
  EXPECT_EQ(ab->width, 10);
  EXPECT_EQ(ab->height, 10);
  EXPECT_EQ(XGetPixel(ab, 9, 9), 0x445566u) << "the old pixels stay";
  XDestroyImage(ab);
  XImage *abc = labelXImage(base.image, 0, 0, "abc");
  ASSERT_NE(abc, nullptr);
  EXPECT_EQ(abc->width, 15);
  XDestroyImage(abc);

  // 'I' is a stem in the middle column with bars at its top and bottom;
  // the code 0xff before it takes no room.
  XImage *i = labelXImage(base.image, 2, 3, "\xffI");
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->height, 11);
  for (int r = 0; r < 7; ++r)
    EXPECT_EQ(XGetPixel(i, 2 + 2, 3 + r), 0xffffffu) << "stem row " << r;
  EXPECT_EQ(XGetPixel(i, 2 + 1, 3 + 3), 0u);
  EXPECT_EQ(XGetPixel(i, 2 + 1, 3), 0xffffffu) << "top bar";
  EXPECT_EQ(XGetPixel(i, 2 + 4, 3), 0u);
  XDestroyImage(i);

  XImage *off = labelXImage(base.image, -3, -5, "Hello");
  ASSERT_NE(off, nullptr) << "a label partly outside is cut";
  XDestroyImage(off);
  EXPECT_EQ(labelXImage(base.image, 70000, 0, "x"), nullptr);
}

} // namespace
