#include "XToolkit/jixpointer.h"

#include "Base/logging.h"
#include "XToolkit/jixdisplay.h"

#include <X11/cursorfont.h>

#include <cstdlib>
#include <cstring>
#include <vector>

void *(*jixPointerImageAllocate)(size_t size) = malloc;

namespace {

unsigned bitsPerPixel(unsigned depth) {
  if (depth <= 1)
    return 1;
  if (depth <= 8)
    return 8;
  if (depth <= 16)
    return 16;
  return 32;
}

uint8_t *copyBlock(const uint8_t *block, size_t size) {
  auto *copy = static_cast<uint8_t *>(jixPointerImageAllocate(size ? size : 1));
  if (copy && size)
    memcpy(copy, block, size);
  return copy;
}

void copyFields(const PointerImage *source, PointerImage *destination) {
  destination->width = source->width;
  destination->height = source->height;
  destination->depth = source->depth;
  destination->hotX = source->hotX;
  destination->hotY = source->hotY;
  destination->foreground = source->foreground;
  destination->background = source->background;
  destination->pictureFormat = source->pictureFormat;
  destination->delay = source->delay;
  destination->image = destination->mask = nullptr;
}

// The copies of the blocks; with shareMask a mask that was the image block
// becomes the copy's image block again.
int copyBlocks(const PointerImage *source, PointerImage *destination, bool shareMask) {
  copyFields(source, destination);
  if (source->image && !(destination->image = copyBlock(source->image,
                                                        jixGetPointerImageBlockSize(source))))
    return 0;
  if (source->mask) {
    if (shareMask && source->mask == source->image)
      destination->mask = destination->image;
    else if (!(destination->mask = copyBlock(source->mask, jixGetPointerMaskSize(source)))) {
      free(destination->image);
      destination->image = nullptr;
      return 0;
    }
  }
  return 1;
}

// A depth-1 bitmap as XCreateBitmapFromData reads it: pixel (x, y) is bit
// x mod 8 (least significant first) of byte y * ((width + 7) / 8) + x / 8.
struct Bitmap {
  unsigned width, height;
  std::vector<uint8_t> bits;
  Bitmap(unsigned w, unsigned h) : width(w), height(h), bits(static_cast<size_t>((w + 7) / 8) * h) {}
  size_t stride() const { return (width + 7) / 8; }
  void set(int x, int y) {
    if (x < 0 || y < 0 || static_cast<unsigned>(x) >= width || static_cast<unsigned>(y) >= height)
      return;
    bits[static_cast<size_t>(y) * stride() + static_cast<size_t>(x) / 8] |=
        static_cast<uint8_t>(1u << (x % 8));
  }
  template <typename Inside> void fill(Inside inside) {
    for (unsigned y = 0; y < height; ++y)
      for (unsigned x = 0; x < width; ++x)
        if (inside(static_cast<int>(x), static_cast<int>(y)))
          set(static_cast<int>(x), static_cast<int>(y));
  }
};

XColor cursorColour(uint16_t red, uint16_t green, uint16_t blue) {
  XColor colour = {};
  colour.red = red;
  colour.green = green;
  colour.blue = blue;
  colour.flags = DoRed | DoGreen | DoBlue;
  return colour;
}
const XColor black = cursorColour(0, 0, 0);
const XColor white = cursorColour(0xFFFF, 0xFFFF, 0xFFFF);
const XColor red = cursorColour(0xFFFF, 0, 0);

bool isScreen(Display *display, int screen) { return screen >= 0 && screen < ScreenCount(display); }

// A cursor from a source and a mask bitmap (the same bitmap when mask is
// null); the pixmaps go once the cursor is made.
Cursor bitmapCursor(Display *display, int screen, const Bitmap &source, const Bitmap *mask,
                    XColor foreground, XColor background, unsigned hotX, unsigned hotY) {
  if (!isScreen(display, screen))
    return 0;
  Window root = RootWindow(display, screen);
  Pixmap s = XCreateBitmapFromData(display, root, reinterpret_cast<const char *>(source.bits.data()),
                                   source.width, source.height);
  Pixmap m = mask ? XCreateBitmapFromData(display, root,
                                          reinterpret_cast<const char *>(mask->bits.data()),
                                          mask->width, mask->height)
                  : s;
  Cursor cursor = 0;
  if (s && m)
    cursor = XCreatePixmapCursor(display, s, m, &foreground, &background, hotX, hotY);
  if (m && m != s)
    XFreePixmap(display, m);
  if (s)
    XFreePixmap(display, s);
  return cursor;
}

Cursor fontCursor(Display *display, int screen, unsigned glyph) {
  return isScreen(display, screen) ? XCreateFontCursor(display, glyph) : 0;
}

bool insideCircle(int x, int y, double cx, double cy, double r) {
  double dx = x - cx, dy = y - cy;
  return dx * dx + dy * dy <= r * r;
}

// A regular octagon around (cx, cy): |dx| and |dy| within the half size,
// their sum within the half size plus the cut-off corner's leg.
bool insideOctagon(int x, int y, double cx, double cy, double half, double cut) {
  double dx = std::abs(x - cx), dy = std::abs(y - cy);
  return dx <= half && dy <= half && dx + dy <= 2 * half - cut;
}

JixDisplay *recordOf(Display *display) {
  if (JixDisplay *record = findJixDisplay(display))
    return record;
  return jixStart(display, 0) ? nullptr : findJixDisplay(display);
}

void flushIfWanted(Display *display) {
  if (JixDisplay *record = recordOf(display))
    jixFlushIfWanted(record);
}

// Makes a cursor with `make` only for a device that can show it, sets it
// and drops the library's own reference.
template <typename Make> void setMade(Display *display, Window window, unsigned device, Make make) {
  if (device != jixMouseDevice) {
    logWIP();
    return;
  }
  Cursor cursor = make();
  jixSetWindowPointer(display, window, device, cursor);
  if (cursor)
    XFreeCursor(display, cursor); // the window or grab keeps its own reference
  flushIfWanted(display);
}

} // namespace

size_t jixGetPointerImageSize(const PointerImage *image) {
  return static_cast<size_t>((static_cast<unsigned>(image->width) * image->depth + 7) / 8) *
         image->height;
}

size_t jixGetPointerImageBlockSize(const PointerImage *image) {
  return static_cast<size_t>((static_cast<unsigned>(image->width) * bitsPerPixel(image->depth) +
                              7) /
                             8) *
         image->height;
}

size_t jixGetPointerMaskSize(const PointerImage *image) {
  return static_cast<size_t>((image->width + 7u) / 8) * image->height;
}

int jixCopyPointerImage(const PointerImage *source, PointerImage *destination) {
  if (source == destination)
    return 1;
  return copyBlocks(source, destination, false);
}

int jixReplacePointerImage(const PointerImage *source, PointerImage *destination) {
  if (source == destination)
    return 1;
  jixFreePointerImage(destination);
  return copyBlocks(source, destination, true);
}

PointerImage *jixDuplicatePointerImages(const PointerImage *images, unsigned count) {
  if (!images || count == 0)
    return nullptr;
  auto *copies = static_cast<PointerImage *>(calloc(count, sizeof(PointerImage)));
  if (!copies)
    return nullptr;
  for (unsigned i = 0; i < count; ++i) {
    if (!jixCopyPointerImage(&images[i], &copies[i])) {
      jixFreePointerImages(copies, i);
      return nullptr;
    }
  }
  return copies;
}

void jixFreePointerImage(PointerImage *image) {
  if (!image)
    return;
  if (image->mask && image->mask != image->image)
    free(image->mask);
  free(image->image);
  image->image = image->mask = nullptr;
}

void jixFreePointerImages(PointerImage *images, unsigned count) {
  if (!images)
    return;
  for (unsigned i = count; i-- > 0;)
    jixFreePointerImage(&images[i]);
  free(images);
}

Cursor jixCreateX11Pointer(Display *display, int screen) {
  return fontCursor(display, screen, XC_X_cursor);
}
Cursor jixCreateNormalPointer(Display *display, int screen) {
  return fontCursor(display, screen, XC_left_ptr);
}
Cursor jixCreateBusyPointer(Display *display, int screen) {
  return fontCursor(display, screen, XC_watch);
}
Cursor jixCreateMovePointer(Display *display, int screen) {
  return fontCursor(display, screen, XC_fleur);
}
Cursor jixCreateClickMePointer(Display *display, int screen) {
  return fontCursor(display, screen, XC_hand2);
}
Cursor jixCreateLeftButtonPointer(Display *display, int screen) {
  return fontCursor(display, screen, XC_leftbutton);
}
Cursor jixCreateMiddleButtonPointer(Display *display, int screen) {
  return fontCursor(display, screen, XC_middlebutton);
}
Cursor jixCreateRightButtonPointer(Display *display, int screen) {
  return fontCursor(display, screen, XC_rightbutton);
}

Cursor jixCreateInvisiblePointer(Display *display, int screen) {
  Bitmap empty(1, 1);
  return bitmapCursor(display, screen, empty, nullptr, black, white, 0, 0);
}

Cursor jixCreateDotPointer(Display *display, int screen) {
  Bitmap dot(2, 2);
  dot.set(0, 0);
  dot.set(1, 0);
  return bitmapCursor(display, screen, dot, nullptr, black, white, 1, 1);
}

Cursor jixCreateScreenshotPointer(Display *display, int screen) {
  // A still camera: body, viewfinder and a ring for the lens.
  Bitmap camera(32, 32);
  camera.fill([](int x, int y) {
    bool body = x >= 2 && x <= 29 && y >= 9 && y <= 26 &&
                (x <= 3 || x >= 28 || y <= 10 || y >= 25);
    bool finder = x >= 11 && x <= 20 && y >= 5 && y <= 8;
    bool lens = insideCircle(x, y, 16, 17.5, 6) && !insideCircle(x, y, 16, 17.5, 4);
    return body || finder || lens;
  });
  return bitmapCursor(display, screen, camera, nullptr, black, white, 16, 16);
}

Cursor jixCreatePlaybackPointer(Display *display, int screen) {
  Bitmap triangle(16, 16), mask(16, 16);
  triangle.fill([](int x, int y) { return x >= 4 && x <= 12 && std::abs(y - 8) <= (x - 4) / 2 + 0 &&
                                          std::abs(y - 8) <= (12 - x) / 2 + 2; });
  mask.fill([](int x, int y) { return x >= 3 && x <= 13 && std::abs(y - 8) <= (x - 3) / 2 + 1 &&
                                      std::abs(y - 8) <= (13 - x) / 2 + 3; });
  return bitmapCursor(display, screen, triangle, &mask, white, black, 8, 8);
}

Cursor jixCreatePausePointer(Display *display, int screen) {
  Bitmap bars(16, 16), mask(16, 16);
  bars.fill([](int x, int y) { return y >= 3 && y <= 12 && ((x >= 4 && x <= 6) || (x >= 9 && x <= 11)); });
  mask.fill([](int x, int y) { return y >= 2 && y <= 13 && ((x >= 3 && x <= 7) || (x >= 8 && x <= 12)); });
  return bitmapCursor(display, screen, bars, &mask, black, white, 8, 8);
}

Cursor jixCreateStopPointer(Display *display, int screen) {
  // An octagon's outline with a bar of lettering across it; the mask is
  // the filled octagon.
  Bitmap sign(20, 16), mask(20, 16);
  sign.fill([](int x, int y) {
    bool outline = insideOctagon(x, y, 9.5, 7.5, 7.5, 3) && !insideOctagon(x, y, 9.5, 7.5, 6.5, 3);
    bool letters = y >= 6 && y <= 9 && x >= 4 && x <= 15 && (x % 3 != 0 || y == 6 || y == 9);
    return outline || letters;
  });
  mask.fill([](int x, int y) { return insideOctagon(x, y, 9.5, 7.5, 7.5, 3); });
  return bitmapCursor(display, screen, sign, &mask, red, white, 10, 8);
}

Cursor jixCreateNoWayPointer(Display *display, int screen) {
  Bitmap sign(16, 16);
  sign.fill([](int x, int y) {
    bool ring = insideCircle(x, y, 7, 7, 7) && !insideCircle(x, y, 7, 7, 5);
    bool bar = insideCircle(x, y, 7, 7, 6) && std::abs(x - y) <= 1;
    return ring || bar;
  });
  return bitmapCursor(display, screen, sign, nullptr, red, white, 7, 7);
}

Cursor jixCreateRecordPointer(Display *display, int screen) {
  // A film camera: two reels over a body with a lens in front.
  Bitmap camera(32, 32), mask(32, 32);
  auto shape = [](int x, int y, int grow) {
    bool reels = insideCircle(x, y, 9, 8, 5 + grow) || insideCircle(x, y, 20, 8, 5 + grow);
    bool body = x >= 3 - grow && x <= 24 + grow && y >= 14 - grow && y <= 25 + grow;
    bool lens = x >= 25 - grow && x <= 30 + grow && std::abs(y - 19) <= (x - 25) / 2 + 2 + grow;
    return reels || body || lens;
  };
  camera.fill([&](int x, int y) {
    bool inner = x >= 5 && x <= 22 && y >= 16 && y <= 23;
    return shape(x, y, 0) && !inner && !insideCircle(x, y, 9, 8, 2) &&
           !insideCircle(x, y, 20, 8, 2);
  });
  mask.fill([&](int x, int y) { return shape(x, y, 1); });
  return bitmapCursor(display, screen, camera, &mask, black, white, 16, 16);
}

Cursor jixCreateCrosshairPointer(Display *display, int screen, unsigned width, unsigned height) {
  if (width < 3 || height < 3 || width > 0xFFFF || height > 0xFFFF)
    return 0;
  Bitmap cross(width, height);
  for (unsigned x = 0; x < width; ++x)
    cross.set(static_cast<int>(x), static_cast<int>(height / 2));
  for (unsigned y = 0; y < height; ++y)
    cross.set(static_cast<int>(width / 2), static_cast<int>(y));
  return bitmapCursor(display, screen, cross, nullptr, black, white, width / 2, height / 2);
}

Cursor jixCreateSquarePointer(Display *display, int screen, unsigned width, unsigned height) {
  if (width == 0 || height == 0 || width > 0xFFFF || height > 0xFFFF)
    return 0;
  Bitmap source(width, height), frame(width, height);
  source.fill([](int, int) { return true; });
  frame.fill([&](int x, int y) {
    return x == 0 || y == 0 || x == static_cast<int>(width) - 1 || y == static_cast<int>(height) - 1;
  });
  return bitmapCursor(display, screen, source, &frame, white, black, width / 2, height / 2);
}

void jixFreePointer(Display *display, Cursor cursor) { XFreeCursor(display, cursor); }

void jixSetWindowPointer(Display *display, Window window, unsigned device, Cursor cursor) {
  if (device != jixMouseDevice) {
    logWIP();
    return;
  }
  if (window)
    XDefineCursor(display, window, cursor);
  else
    XChangeActivePointerGrab(display, 0, cursor, CurrentTime);
  flushIfWanted(display);
}

int jixChangePointer(Display *display, unsigned device, Cursor cursor) {
  if (device != jixMouseDevice) {
    logWIP();
    return GrabSuccess;
  }
  if (!cursor) {
    XUngrabPointer(display, CurrentTime);
    flushIfWanted(display);
    return GrabSuccess;
  }
  return XGrabPointer(display, DefaultRootWindow(display), False, 0, GrabModeAsync, GrabModeAsync,
                      None, cursor, CurrentTime);
}

void jixSetX11Pointer(Display *d, int s, Window w, unsigned device) {
  setMade(d, w, device, [&] { return jixCreateX11Pointer(d, s); });
}
void jixSetNormalPointer(Display *d, int s, Window w, unsigned device) {
  setMade(d, w, device, [&] { return jixCreateNormalPointer(d, s); });
}
void jixSetBusyPointer(Display *d, int s, Window w, unsigned device) {
  setMade(d, w, device, [&] { return jixCreateBusyPointer(d, s); });
}
void jixSetInvisiblePointer(Display *d, int s, Window w, unsigned device) {
  setMade(d, w, device, [&] { return jixCreateInvisiblePointer(d, s); });
}
void jixSetClickMePointer(Display *d, int s, Window w, unsigned device) {
  setMade(d, w, device, [&] { return jixCreateClickMePointer(d, s); });
}
void jixSetPlaybackPointer(Display *d, int s, Window w, unsigned device) {
  setMade(d, w, device, [&] { return jixCreatePlaybackPointer(d, s); });
}
void jixSetPausePointer(Display *d, int s, Window w, unsigned device) {
  setMade(d, w, device, [&] { return jixCreatePausePointer(d, s); });
}
void jixSetStopPointer(Display *d, int s, Window w, unsigned device) {
  setMade(d, w, device, [&] { return jixCreateStopPointer(d, s); });
}
void jixSetNoWayPointer(Display *d, int s, Window w, unsigned device) {
  setMade(d, w, device, [&] { return jixCreateNoWayPointer(d, s); });
}
void jixSetDotPointer(Display *d, int s, Window w, unsigned device) {
  setMade(d, w, device, [&] { return jixCreateDotPointer(d, s); });
}
void jixSetLeftButtonPointer(Display *d, int s, Window w, unsigned device) {
  setMade(d, w, device, [&] { return jixCreateLeftButtonPointer(d, s); });
}
void jixSetMiddleButtonPointer(Display *d, int s, Window w, unsigned device) {
  setMade(d, w, device, [&] { return jixCreateMiddleButtonPointer(d, s); });
}
void jixSetRightButtonPointer(Display *d, int s, Window w, unsigned device) {
  setMade(d, w, device, [&] { return jixCreateRightButtonPointer(d, s); });
}

void jixSetCrosshairPointer(Display *display, int screen, Window window, unsigned device,
                            unsigned width, unsigned height) {
  setMade(display, window, device,
          [&] { return jixCreateCrosshairPointer(display, screen, width, height); });
}

void jixSetSquarePointer(Display *display, int screen, Window window, unsigned device,
                         unsigned width, unsigned height) {
  setMade(display, window, device,
          [&] { return jixCreateSquarePointer(display, screen, width, height); });
}
