#include "XToolkit/xpixmap.h"

#include "XToolkit/ximage.h"
#include "XToolkit/ximagescale.h"
#include "XToolkit/xtarget.h"

#include <X11/Xutil.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

struct Geometry {
  Window root;
  int x, y;
  unsigned width, height, border, depth;
};

bool readGeometry(Display *display, Drawable drawable, Geometry *g) {
  ignoreXErrors(display);
  Status ok = XGetGeometry(display, drawable, &g->root, &g->x, &g->y, &g->width, &g->height,
                           &g->border, &g->depth);
  return unignoreXErrors() == 0 && ok;
}

int screenOfRoot(Display *display, Window root) {
  for (int i = 0; i < ScreenCount(display); ++i)
    if (RootWindow(display, i) == root)
      return i;
  return 0;
}

// Ends the stretch of swallowed errors in which the pixmap was made and
// filled: the pixmap, or 0 (and the pixmap freed) when the server refused.
Pixmap pixmapUnlessRefused(Display *display, Pixmap pixmap) {
  XSync(display, False);
  if (unignoreXErrors()) {
    XFreePixmap(display, pixmap);
    return 0;
  }
  return pixmap;
}

// A pixmap of the image on the drawable's screen through a GC of its own;
// 0 when the server refused any of it.
Pixmap putIntoNewPixmap(Display *display, Drawable drawable, XImage *image) {
  if (image->width <= 0 || image->height <= 0)
    return 0;
  ignoreXErrors(display);
  Pixmap pixmap =
      XCreatePixmap(display, drawable, static_cast<unsigned>(image->width),
                    static_cast<unsigned>(image->height), static_cast<unsigned>(image->depth));
  GC gc = XCreateGC(display, pixmap, 0, nullptr);
  XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, static_cast<unsigned>(image->width),
            static_cast<unsigned>(image->height));
  XFreeGC(display, gc);
  return pixmapUnlessRefused(display, pixmap);
}

// ---------------------------------------------------------------------------
// Pictures, made as bitmap data (rows of bytes, least significant bit first)

using Inside = bool (*)(double x, double y, double size);

std::vector<char> pictureBits(int width, int height, Inside inside) {
  int stride = (width + 7) / 8;
  std::vector<char> bits(static_cast<size_t>(stride * height));
  double size = std::min(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if (inside(x + 0.5 - width / 2.0, y + 0.5 - height / 2.0, size))
        bits[static_cast<size_t>(y * stride + x / 8)] |= static_cast<char>(1 << (x % 8));
  return bits;
}

// An octagon with a bar across it left clear.
bool stopSign(double x, double y, double size) {
  double r = size / 2, ax = std::fabs(x), ay = std::fabs(y);
  bool octagon = ax <= r && ay <= r && ax + ay <= r * 1.41;
  bool bar = ay <= size / 10 && ax <= r * 0.7;
  return octagon && !bar;
}

// A ring crossed by a stroke from bottom left to top right.
bool logo(double x, double y, double size) {
  double r = std::hypot(x, y), outer = size / 2, inner = size / 2 - size / 8;
  bool ring = r <= outer && r >= inner;
  bool stroke = std::fabs(x + y) <= size / 12 && r <= inner;
  return ring || stroke;
}

void drawPicture(Display *display, Drawable drawable, GC gc, int x, int y, int width, int height,
                 Inside inside) {
  std::vector<char> bits = pictureBits(width, height, inside);
  Pixmap bitmap = XCreateBitmapFromData(
      display, drawable, bits.data(), static_cast<unsigned>(width), static_cast<unsigned>(height));
  if (!bitmap)
    return;
  XCopyPlane(display, bitmap, drawable, gc, 0, 0, static_cast<unsigned>(width),
             static_cast<unsigned>(height), x, y, 1);
  XFreePixmap(display, bitmap);
}

} // namespace

Pixmap scaleXPixmap(Display *from, Pixmap pixmap, Display *to, Drawable drawable, double xFactor,
                    double yFactor) {
  Geometry g;
  if (!readGeometry(from, pixmap, &g))
    return 0;
  ignoreXErrors(from);
  XImage *image = XGetImage(from, pixmap, 0, 0, g.width, g.height, AllPlanes, ZPixmap);
  if (unignoreXErrors() || !image) {
    if (image)
      XDestroyImage(image);
    return 0;
  }
  XImage *scaled = scaleXImage(image, xFactor, yFactor);
  XDestroyImage(image);
  if (!scaled)
    return 0;
  Pixmap result = putIntoNewPixmap(to, drawable, scaled);
  XDestroyImage(scaled);
  return result;
}

Pixmap xImage2pixmap(XImage *image, Display *display, int screen) {
  if (!image || !image->data || screen < 0 || screen >= ScreenCount(display))
    return 0;
  return putIntoNewPixmap(display, RootWindow(display, screen), image);
}

Pixmap cloneXPixmap(Display *display, Pixmap pixmap, unsigned width, unsigned height,
                    unsigned depth) {
  if (!width) {
    Geometry g;
    if (!readGeometry(display, pixmap, &g))
      return 0;
    width = g.width, height = g.height, depth = g.depth;
  }
  if (!width || !height)
    return 0;
  ignoreXErrors(display);
  Pixmap clone = XCreatePixmap(display, pixmap, width, height, depth);
  XGCValues values{};
  values.graphics_exposures = False;
  GC gc = XCreateGC(display, clone, GCGraphicsExposures, &values);
  XCopyArea(display, pixmap, clone, gc, 0, 0, width, height, 0, 0);
  XFreeGC(display, gc);
  return pixmapUnlessRefused(display, clone);
}

int isXPixmapDepthSupported(Display *display, int depth) {
  int count = 0;
  XPixmapFormatValues *formats = XListPixmapFormats(display, &count);
  int found = 0;
  for (int i = 0; formats && i < count && !found; ++i)
    found = formats[i].depth == depth;
  if (formats)
    XFree(formats);
  return found;
}

Error getXColormapRGB24(Display *display, Colormap colormap, uint32_t count, uint8_t *palette) {
  if (count > 65536)
    return newError("Can't read %u colours of colormap 0x%lx: at most 65536", count, colormap);
  std::vector<XColor> colours(count);
  for (uint32_t i = 0; i < count; ++i)
    colours[i].pixel = i;
  ignoreXErrors(display);
  if (count)
    XQueryColors(display, colormap, colours.data(), static_cast<int>(count));
  if (unignoreXErrors())
    return newError("Can't read the colours of colormap 0x%lx", colormap);
  for (uint32_t i = 0; i < count; ++i) {
    palette[3 * i] = static_cast<uint8_t>(colours[i].red >> 8);
    palette[3 * i + 1] = static_cast<uint8_t>(colours[i].green >> 8);
    palette[3 * i + 2] = static_cast<uint8_t>(colours[i].blue >> 8);
  }
  return nullptr;
}

Window printXPixmap(Display *display, Pixmap pixmap) {
  static int nextX = 10, nextY = 350;
  Geometry g;
  if (!readGeometry(display, pixmap, &g) || !g.width || !g.height)
    return 0;
  int screen = screenOfRoot(display, g.root);
  if (nextX + static_cast<int>(g.width) + 2 > DisplayWidth(display, screen) ||
      nextY + static_cast<int>(g.height) + 2 > DisplayHeight(display, screen))
    nextX = 10, nextY = 350;
  int x = nextX, y = nextY;
  nextX += 10, nextY += 10;
  ignoreXErrors(display);
  // The picture becomes the window's background, so the server repaints it
  // on every exposure; a pixmap of another depth shows its top plane.
  Pixmap shown = pixmap;
  int rootDepth = DefaultDepth(display, screen);
  if (static_cast<int>(g.depth) != rootDepth) {
    shown = XCreatePixmap(display, g.root, g.width, g.height, static_cast<unsigned>(rootDepth));
    XGCValues values{};
    values.foreground = BlackPixel(display, 0);
    values.background = WhitePixel(display, 0);
    values.graphics_exposures = False;
    GC gc = XCreateGC(display, shown, GCForeground | GCBackground | GCGraphicsExposures, &values);
    XCopyPlane(display, pixmap, shown, gc, 0, 0, g.width, g.height, 0, 0, 1UL << (g.depth - 1));
    XFreeGC(display, gc);
  }
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.border_pixel = BlackPixel(display, 0);
  attributes.background_pixmap = shown;
  Window window =
      XCreateWindow(display, g.root, x, y, g.width, g.height, 1, CopyFromParent, InputOutput,
                    CopyFromParent, CWOverrideRedirect | CWBorderPixel | CWBackPixmap, &attributes);
  if (shown != pixmap)
    XFreePixmap(display, shown);
  XMapRaised(display, window);
  XSync(display, False);
  if (unignoreXErrors()) {
    XDestroyWindow(display, window);
    XSync(display, False);
    return 0;
  }
  return window;
}

void drawXStopSign(Display *display, Drawable drawable, GC gc, int x, int y) {
  drawPicture(display, drawable, gc, x, y, 64, 64, stopSign);
}

void drawLogo64(Display *display, Drawable drawable, GC gc, int x, int y) {
  drawPicture(display, drawable, gc, x, y, 65, 64, logo);
}

void drawLogo32(Display *display, Drawable drawable, GC gc, int x, int y) {
  drawPicture(display, drawable, gc, x, y, 32, 32, logo);
}

void drawLogo24(Display *display, Drawable drawable, GC gc, int x, int y) {
  drawPicture(display, drawable, gc, x, y, 24, 24, logo);
}
