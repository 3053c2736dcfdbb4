// Images against a real Xvfb with screens of depth 24 and 16: layouts read
// from the server, pixmaps scaled, cloned and shown, and PPMs of windows.
#include "xserver_fixture.h"

#include "XToolkit/ximage.h"
#include "XToolkit/ximageconv.h"
#include "XToolkit/ximagescale.h"
#include "XToolkit/xpixmap.h"
#include "XToolkit/xtarget.h"

#include <X11/Xutil.h>

#include <cmath>
#include <random>

namespace {

class XImageServer : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    xvfb = new TestXvfb;
    ASSERT_TRUE(xvfb->start({"-screen", "2", "320x240x16"}));
    XSetErrorHandler(onXCoreError);
    display = XOpenDisplay(xvfb->name.c_str());
    second = XOpenDisplay(xvfb->name.c_str());
    ASSERT_NE(display, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(ScreenCount(display), 3);
    ASSERT_EQ(DefaultDepth(display, 2), 16);
  }
  static void TearDownTestSuite() {
    XCloseDisplay(display);
    XCloseDisplay(second);
    delete xvfb;
  }
  void SetUp() override { ASSERT_NE(display, nullptr); }

  // An image of the server's own layout, filled with random values.
  static XImage *randomImage(int screen, unsigned depth, int w, int h, std::mt19937 &random) {
    XImage *image = XCreateImage(display, DefaultVisual(display, screen), depth, ZPixmap, 0,
                                 nullptr, w, h, 32, 0);
    image->data = static_cast<char *>(calloc(image->bytes_per_line, h));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        XPutPixel(image, x, y, random());
    return image;
  }
  static Pixmap pixmapOf(int screen, XImage *image) {
    Pixmap p = XCreatePixmap(display, RootWindow(display, screen), image->width, image->height,
                             image->depth);
    GC gc = XCreateGC(display, p, 0, nullptr);
    XPutImage(display, p, gc, image, 0, 0, 0, 0, image->width, image->height);
    XFreeGC(display, gc);
    return p;
  }
  static XImage *readBack(Display *d, Drawable drawable) {
    Window root;
    int x, y;
    unsigned w, h, border, depth;
    if (!XGetGeometry(d, drawable, &root, &x, &y, &w, &h, &border, &depth))
      return nullptr;
    return XGetImage(d, drawable, 0, 0, w, h, AllPlanes, ZPixmap);
  }

  static inline TestXvfb *xvfb;
  static inline Display *display, *second;
};

TEST_F(XImageServer, LayoutsOfTheServer) {
  Visual *visual = DefaultVisual(display, 0);
  XImageFormat deep = getXDisplayImageFormat(display, ZPixmap, 24, visual);
  EXPECT_EQ(deep.bitsPerPixel, 32u);
  EXPECT_EQ(deep.scanlinePad, 32u);
  EXPECT_EQ(deep.byteOrder, static_cast<uint32_t>(ImageByteOrder(display)));
  EXPECT_EQ(deep.redMask, 0xff0000u);
  XImageFormat sixteen = getXDisplayImageFormat(display, ZPixmap, 16, DefaultVisual(display, 2));
  EXPECT_EQ(sixteen.bitsPerPixel, 16u);
  EXPECT_EQ(sixteen.redMask, 0xf800u);
  XImageFormat unlisted = getXDisplayImageFormat(display, ZPixmap, 7, nullptr);
  EXPECT_EQ(unlisted.bitsPerPixel, 1u);
  EXPECT_EQ(unlisted.scanlinePad, static_cast<uint32_t>(BitmapPad(display)));
  XImageFormat bitmap = getXDisplayImageFormat(display, XYBitmap, 1, visual);
  EXPECT_EQ(bitmap.redMask, 0u) << "no masks below depth 2";

  EXPECT_EQ(hasSameXImageFormat(display, second, ZPixmap, 24), 1);
  EXPECT_EQ(isXPixmapDepthSupported(display, 24), 1);
  EXPECT_EQ(isXPixmapDepthSupported(display, 7), 0);

  std::mt19937 random(1);
  XImage *image = randomImage(0, 24, 5, 3, random);
  Pixmap p = pixmapOf(0, image);
  XImage *back = readBack(display, p);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(isXImageSupported(back, display), 1);
  XImageFormat packed = getXPixmapImageFormat(24);
  XImage *client = newXImage(&packed, 5, 3);
  EXPECT_EQ(isXImageSupported(client, display), 0);

  XImage templ;
  getXBitmapImage(display, &templ);
  EXPECT_EQ(templ.format, XYBitmap);
  EXPECT_EQ(templ.bitmap_pad, BitmapPad(display));
  ASSERT_EQ(getXServerImage(display, &templ), 1);
  EXPECT_EQ(templ.format, XYPixmap);
  EXPECT_EQ(templ.depth, 24);
  for (XImage *i : {image, back, client})
    XDestroyImage(i);
  XFreePixmap(display, p);
}

TEST_F(XImageServer, ScaledPixmapsReadBackAsTheScaledImage) {
  std::mt19937 random(2);
  struct Case {
    int screen;
    unsigned depth;
    double fx, fy;
  } cases[] = {{0, 24, 2, 2}, {2, 16, 2, 3}, {0, 24, 1.5, 0.5}, {0, 24, 1, 1}, {0, 1, 2, 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "depth " << c.depth << " by " << c.fx << "x" << c.fy);
    XImage *image = randomImage(c.screen, c.depth, 16, 12, random);
    Pixmap p = pixmapOf(c.screen, image);
    XImage *truth = readBack(display, p);
    Display *to = c.depth == 24 && c.fx == 2 ? second : display; // across displays once
    Pixmap scaled = scaleXPixmap(display, p, to, RootWindow(to, c.screen), c.fx, c.fy);
    ASSERT_NE(scaled, 0u);
    XImage *got = readBack(to, scaled);
    ASSERT_NE(got, nullptr);
    int w = static_cast<int>(16 * c.fx), h = static_cast<int>(12 * c.fy);
    ASSERT_EQ(got->width, w);
    ASSERT_EQ(got->height, h);
    EXPECT_EQ(got->depth, static_cast<int>(c.depth));
    if (c.depth == 1) {
      XImage *doubled = doubleXBitmapImageSmoothed(truth);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          ASSERT_EQ(XGetPixel(got, x, y), XGetPixel(doubled, x, y)) << x << "," << y;
      XDestroyImage(doubled);
    } else {
      bool whole = std::floor(c.fx) == c.fx && std::floor(c.fy) == c.fy;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          int sx = whole ? x / static_cast<int>(c.fx) : getXImageMapEntry(0, 16, w, x, false);
          int sy = whole ? y / static_cast<int>(c.fy) : getXImageMapEntry(0, 12, h, y, false);
          ASSERT_EQ(XGetPixel(got, x, y), XGetPixel(truth, sx, sy)) << x << "," << y;
        }
    }
    for (XImage *i : {image, truth, got})
      XDestroyImage(i);
    XFreePixmap(display, p);
    XFreePixmap(to, scaled);
  }
  EXPECT_EQ(scaleXPixmap(display, 0x7654321, display, RootWindow(display, 0), 2, 2), 0u)
      << "a pixmap that does not exist";
}

// The PPM of a window equals its pixels read with XGetImage, each channel
// taken with the visual's masks and scaled to 8 bits.
TEST_F(XImageServer, PPMOfAWindowEqualsItsPixels) {
  std::mt19937 random(3);
  for (int screen : {0, 2}) {
    SCOPED_TRACE(testing::Message() << "screen " << screen);
    Window w = XCreateSimpleWindow(display, RootWindow(display, screen), 5, 5, 37, 11, 0, 0, 0);
    XMapWindow(display, w);
    XImage *image = randomImage(screen, DefaultDepth(display, screen), 37, 11, random);
    GC gc = XCreateGC(display, w, 0, nullptr);
    XPutImage(display, w, gc, image, 0, 0, 0, 0, 37, 11);
    XFreeGC(display, gc);
    XSync(display, False);
    XImage *back = XGetImage(display, w, 0, 0, 37, 11, AllPlanes, ZPixmap);
    ASSERT_NE(back, nullptr);
    size_t size = 0;
    uint8_t *ppm = convertXImageToPPM(back, &size);
    ASSERT_NE(ppm, nullptr);
    const char header[] = "P6 37 11 255\n";
    ASSERT_EQ(size, sizeof header - 1 + 37 * 11 * 3);
    ASSERT_EQ(memcmp(ppm, header, sizeof header - 1), 0);
    Visual *v = DefaultVisual(display, screen);
    unsigned long masks[3] = {v->red_mask, v->green_mask, v->blue_mask};
    const uint8_t *rgb = ppm + sizeof header - 1;
    for (int y = 0; y < 11; ++y)
      for (int x = 0; x < 37; ++x) {
        unsigned long p = XGetPixel(back, x, y);
        ASSERT_EQ(p, XGetPixel(image, x, y) & (screen ? 0xffff : 0xffffff));
        for (int i = 0; i < 3; ++i) {
          int shift = __builtin_ctzl(masks[i]);
          double top = static_cast<double>(masks[i] >> shift);
          long want = std::lround(static_cast<double>((p & masks[i]) >> shift) / top * 255);
          ASSERT_EQ(rgb[(y * 37 + x) * 3 + i], want) << x << "," << y << " channel " << i;
        }
      }
    freeConvertedImage(ppm);
    XDestroyImage(image);
    XDestroyImage(back);
    XDestroyWindow(display, w);
  }
}

TEST_F(XImageServer, ImagesToPixmapsClonesAndColours) {
  std::mt19937 random(4);
  XImage *image = randomImage(0, 24, 21, 9, random);
  Pixmap p = xImage2pixmap(image, display, 0);
  ASSERT_NE(p, 0u);
  Pixmap clone = cloneXPixmap(display, p, 0, 0, 0);
  ASSERT_NE(clone, 0u);
  Pixmap part = cloneXPixmap(display, p, 4, 3, 24);
  ASSERT_NE(part, 0u);
  XImage *a = readBack(display, p), *b = readBack(display, clone), *c = readBack(display, part);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 21; ++x) {
      ASSERT_EQ(XGetPixel(a, x, y), XGetPixel(image, x, y) & 0xffffff) << x << "," << y;
      ASSERT_EQ(XGetPixel(b, x, y), XGetPixel(a, x, y)) << x << "," << y;
    }
  EXPECT_EQ(c->width, 4);
  EXPECT_EQ(XGetPixel(c, 3, 2), XGetPixel(a, 3, 2));
  EXPECT_EQ(cloneXPixmap(display, 0x7654321, 0, 0, 0), 0u);
  EXPECT_EQ(xImage2pixmap(image, display, 9), 0u);

  uint8_t palette[256 * 3];
  ASSERT_EQ(getXColormapRGB24(display, DefaultColormap(display, 0), 256, palette), nullptr);
  EXPECT_EQ(palette[0xff * 3 + 2], 255);
  EXPECT_EQ(palette[0xff * 3], 0);
  EXPECT_NE(getXColormapRGB24(display, 0x7654321, 4, palette), nullptr);

  for (XImage *i : {image, a, b, c})
    XDestroyImage(i);
  for (Pixmap q : {p, clone, part})
    XFreePixmap(display, q);
}

TEST_F(XImageServer, ShownPixmapsAndPictures) {
  std::mt19937 random(5);
  XImage *image = randomImage(0, 24, 30, 20, random);
  Pixmap deep = pixmapOf(0, image);
  Window first = printXPixmap(display, deep);
  ASSERT_NE(first, 0u);
  XImage *shown = readBack(display, first);
  XImage *truth = readBack(display, deep);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 30; ++x)
      ASSERT_EQ(XGetPixel(shown, x, y), XGetPixel(truth, x, y)) << x << "," << y;

  // A bitmap shows black on white; a pixmap of depth 8 shows its top plane
  // without an X error.
  Pixmap bits = XCreatePixmap(display, RootWindow(display, 0), 8, 8, 1);
  GC gc = XCreateGC(display, bits, 0, nullptr);
  XSetForeground(display, gc, 0);
  XFillRectangle(display, bits, gc, 0, 0, 8, 8);
  XSetForeground(display, gc, 1);
  XFillRectangle(display, bits, gc, 0, 0, 3, 8);
  XFreeGC(display, gc);
  Window second = printXPixmap(display, bits);
  ASSERT_NE(second, 0u);
  XImage *b = readBack(display, second);
  EXPECT_EQ(XGetPixel(b, 1, 1), BlackPixel(display, 0));
  EXPECT_EQ(XGetPixel(b, 6, 1), WhitePixel(display, 0));
  Window root, child;
  int x1, y1, x2, y2;
  XTranslateCoordinates(display, first, RootWindow(display, 0), 0, 0, &x1, &y1, &child);
  XTranslateCoordinates(display, second, RootWindow(display, 0), 0, 0, &x2, &y2, &child);
  EXPECT_EQ(x2 - x1, 10);
  EXPECT_EQ(y2 - y1, 10);
  Pixmap eight = XCreatePixmap(display, RootWindow(display, 0), 4, 4, 8);
  EXPECT_NE(printXPixmap(display, eight), 0u);
  EXPECT_EQ(printXPixmap(display, 0x7654321), 0u);
  (void)root;

  // The stop sign: clear corners and bar, set above the bar, mirrored.
  Pixmap canvas = XCreatePixmap(display, RootWindow(display, 0), 64, 64, 24);
  XGCValues values{};
  values.foreground = 0xffffff;
  values.background = 0;
  GC draw = XCreateGC(display, canvas, GCForeground | GCBackground, &values);
  ignoreXErrors(display);
  drawXStopSign(display, canvas, draw, 0, 0);
  XSync(display, False);
  EXPECT_EQ(unignoreXErrors(), 0);
  XImage *sign = readBack(display, canvas);
  EXPECT_EQ(XGetPixel(sign, 0, 0), 0u);
  EXPECT_EQ(XGetPixel(sign, 32, 32), 0u);
  EXPECT_EQ(XGetPixel(sign, 32, 10), 0xffffffu);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x)
      ASSERT_EQ(XGetPixel(sign, x, y), XGetPixel(sign, 63 - x, y)) << x << "," << y;
  ignoreXErrors(display);
  drawLogo64(display, canvas, draw, 0, 0);
  drawLogo32(display, canvas, draw, 0, 0);
  drawLogo24(display, canvas, draw, 0, 0);
  XSync(display, False);
  EXPECT_EQ(unignoreXErrors(), 0);
  XFreeGC(display, draw);
  for (XImage *i : {image, shown, truth, b, sign})
    XDestroyImage(i);
  for (Pixmap q : {deep, bits, eight, canvas})
    XFreePixmap(display, q);
}

} // namespace
