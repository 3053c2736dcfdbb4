#include "XToolkit/ximage.h"

#include <X11/Xutil.h>

#include <algorithm>
#include <cstdlib>

namespace {

bool isPad(uint32_t v) { return v == 8 || v == 16 || v == 32; }

uint32_t depthMask(int depth) { return depth >= 32 ? 0xffffffffu : (1u << depth) - 1; }

// The bits per pixel and scanline pad the display lists for a ZPixmap of
// this depth; the last entry wins when several share it.
bool findXPixmapFormat(Display *display, uint32_t depth, uint32_t *bitsPerPixel, uint32_t *pad) {
  int count = 0;
  XPixmapFormatValues *formats = XListPixmapFormats(display, &count);
  bool found = false;
  for (int i = 0; formats && i < count; ++i)
    if (static_cast<uint32_t>(formats[i].depth) == depth) {
      *bitsPerPixel = static_cast<uint32_t>(formats[i].bits_per_pixel);
      *pad = static_cast<uint32_t>(formats[i].scanline_pad);
      found = true;
    }
  if (formats)
    XFree(formats);
  return found;
}

int destroyOneBlock(XImage *image) {
  free(image);
  return 1;
}

uint8_t *pixelAt(XImage *image, int x, int y, int bytesPerPixel) {
  return reinterpret_cast<uint8_t *>(image->data) + static_cast<size_t>(y) * image->bytes_per_line +
         static_cast<size_t>(x) * bytesPerPixel;
}

uint8_t *bitByte(XImage *image, int x, int y) {
  return reinterpret_cast<uint8_t *>(image->data) + static_cast<size_t>(y) * image->bytes_per_line +
         static_cast<size_t>(x + image->xoffset) / 8;
}

unsigned long getPixel1Msb(XImage *image, int x, int y) {
  return (*bitByte(image, x, y) >> (7 - ((x + image->xoffset) & 7))) & 1;
}
int putPixel1Msb(XImage *image, int x, int y, unsigned long pixel) {
  uint8_t bit = static_cast<uint8_t>(0x80 >> ((x + image->xoffset) & 7));
  uint8_t *b = bitByte(image, x, y);
  *b = (pixel & 1) ? (*b | bit) : (*b & ~bit);
  return 1;
}
unsigned long getPixel1Lsb(XImage *image, int x, int y) {
  return (*bitByte(image, x, y) >> ((x + image->xoffset) & 7)) & 1;
}
int putPixel1Lsb(XImage *image, int x, int y, unsigned long pixel) {
  uint8_t bit = static_cast<uint8_t>(1 << ((x + image->xoffset) & 7));
  uint8_t *b = bitByte(image, x, y);
  *b = (pixel & 1) ? (*b | bit) : (*b & ~bit);
  return 1;
}

unsigned long getPixel8(XImage *image, int x, int y) {
  return *pixelAt(image, x, y, 1) & depthMask(image->depth);
}
int putPixel8(XImage *image, int x, int y, unsigned long pixel) {
  *pixelAt(image, x, y, 1) = static_cast<uint8_t>(pixel);
  return 1;
}

// Multi-byte pixels: n bytes, least or most significant first.
template <int n, bool msb> unsigned long getPixelN(XImage *image, int x, int y) {
  const uint8_t *p = pixelAt(image, x, y, n);
  uint32_t v = 0;
  for (int i = 0; i < n; ++i)
    v |= uint32_t{p[msb ? i : n - 1 - i]} << (8 * (n - 1 - i));
  return v & depthMask(image->depth);
}
template <int n, bool msb> int putPixelN(XImage *image, int x, int y, unsigned long pixel) {
  uint8_t *p = pixelAt(image, x, y, n);
  for (int i = 0; i < n; ++i)
    p[msb ? n - 1 - i : i] = static_cast<uint8_t>(pixel >> (8 * i));
  return 1;
}

} // namespace

XImageFormat getXBitmapImageFormat() {
  return XImageFormat{XYBitmap, 1, 1, 8, LSBFirst, LSBFirst, 8, 0, 0, 0};
}

XImageFormat getXPixmapImageFormat(uint32_t depth) {
  return XImageFormat{ZPixmap, depth, depth, 8, LSBFirst, LSBFirst, 8, 0, 0, 0};
}

XImageFormat getXDisplayImageFormat(Display *display, int format, uint32_t depth,
                                    const Visual *visual) {
  XImageFormat f{};
  f.format = static_cast<uint32_t>(format);
  f.depth = depth;
  f.bitmapUnit = static_cast<uint32_t>(BitmapUnit(display));
  f.byteOrder = static_cast<uint32_t>(ImageByteOrder(display));
  f.bitmapBitOrder = static_cast<uint32_t>(BitmapBitOrder(display));
  f.bitsPerPixel = 1;
  f.scanlinePad = static_cast<uint32_t>(BitmapPad(display));
  if (format == ZPixmap)
    findXPixmapFormat(display, depth, &f.bitsPerPixel, &f.scanlinePad);
  if (depth >= 2 && visual) {
    f.redMask = static_cast<uint32_t>(visual->red_mask);
    f.greenMask = static_cast<uint32_t>(visual->green_mask);
    f.blueMask = static_cast<uint32_t>(visual->blue_mask);
  }
  return f;
}

XImageFormat getXImageFormat(const XImage *image) {
  return XImageFormat{
      static_cast<uint32_t>(image->format),         static_cast<uint32_t>(image->depth),
      static_cast<uint32_t>(image->bits_per_pixel), static_cast<uint32_t>(image->bitmap_unit),
      static_cast<uint32_t>(image->byte_order),     static_cast<uint32_t>(image->bitmap_bit_order),
      static_cast<uint32_t>(image->bitmap_pad),     static_cast<uint32_t>(image->red_mask),
      static_cast<uint32_t>(image->green_mask),     static_cast<uint32_t>(image->blue_mask)};
}

bool sameXImageFormat(const XImageFormat *a, const XImageFormat *b) {
  return memcmp(a, b, sizeof *a) == 0;
}

bool isXImageFormatSound(const XImageFormat *f) {
  if (f->format > ZPixmap || f->depth < 1 || f->depth > 32 || !isPad(f->bitmapUnit) ||
      !isPad(f->scanlinePad) || f->byteOrder > 1 || f->bitmapBitOrder > 1)
    return false;
  if (f->format == XYBitmap && f->depth != 1)
    return false;
  if (f->format != ZPixmap)
    return f->bitsPerPixel == 1;
  switch (f->bitsPerPixel) {
  case 1:
  case 4:
  case 8:
  case 16:
  case 24:
  case 32:
    return f->depth <= f->bitsPerPixel;
  default:
    return false;
  }
}

int hasSameXImageFormat(Display *a, Display *b, int format, int depth) {
  if (a == b)
    return 1;
  XImageFormat fa = getXDisplayImageFormat(a, format, static_cast<uint32_t>(depth), nullptr);
  XImageFormat fb = getXDisplayImageFormat(b, format, static_cast<uint32_t>(depth), nullptr);
  return sameXImageFormat(&fa, &fb);
}

int isXImageSupported(const XImage *image, Display *display) {
  if (image->byte_order != ImageByteOrder(display) || image->bitmap_unit != BitmapUnit(display) ||
      image->bitmap_bit_order != BitmapBitOrder(display))
    return 0;
  XImageFormat f =
      getXDisplayImageFormat(display, image->format, static_cast<uint32_t>(image->depth), nullptr);
  return static_cast<uint32_t>(image->bitmap_pad) == f.scanlinePad;
}

void getXBitmapImage(Display *display, XImage *out) {
  XImage *made = XCreateImage(display, DefaultVisual(display, 0), 1, XYBitmap, 0, nullptr, 1, 1,
                              BitmapPad(display), 0);
  *out = XImage{};
  if (made) {
    *out = *made;
    XFree(made); // the record only: it holds no data
  }
}

int getXServerImage(Display *display, XImage *out) {
  XImage *made = XCreateImage(display, DefaultVisual(display, 0),
                              static_cast<unsigned>(DefaultDepth(display, 0)), XYPixmap, 0, nullptr,
                              1, 1, BitmapPad(display), 0);
  if (!made)
    return 0;
  *out = *made;
  XFree(made);
  return 1;
}

bool getXImageDataSize(const XImageFormat *f, uint32_t width, uint32_t height, uint32_t xOffset,
                       uint32_t *bytesPerLine, size_t *size) {
  if (!isXImageFormatSound(f) || width > maxXImageSide || height > maxXImageSide ||
      xOffset > maxXImageSide)
    return false;
  uint64_t bits = (uint64_t{xOffset} + width) * f->bitsPerPixel;
  uint64_t line = (bits + f->scanlinePad - 1) / f->scanlinePad * (f->scanlinePad / 8);
  uint64_t planes = f->format == XYPixmap ? f->depth : 1;
  uint64_t total = line * height * planes;
  if (total > maxXImageBytes)
    return false;
  *bytesPerLine = static_cast<uint32_t>(line);
  *size = static_cast<size_t>(total);
  return true;
}

size_t getXImageDataBytes(const XImage *image) {
  if (image->bytes_per_line < 0 || image->height < 0)
    return 0;
  size_t planes = image->format == XYPixmap ? static_cast<size_t>(image->depth) : 1;
  return static_cast<size_t>(image->bytes_per_line) * static_cast<size_t>(image->height) * planes;
}

namespace {

// Every field from the layout; the library's functions, then ours.
bool fillXImage(XImage *image, uint32_t width, uint32_t height, uint32_t xOffset, char *data,
                const XImageFormat *f, uint32_t bytesPerLine) {
  *image = XImage{};
  image->width = static_cast<int>(width);
  image->height = static_cast<int>(height);
  image->xoffset = static_cast<int>(xOffset);
  image->format = static_cast<int>(f->format);
  image->data = data;
  image->byte_order = static_cast<int>(f->byteOrder);
  image->bitmap_unit = static_cast<int>(f->bitmapUnit);
  image->bitmap_bit_order = static_cast<int>(f->bitmapBitOrder);
  image->bitmap_pad = static_cast<int>(f->scanlinePad);
  image->depth = static_cast<int>(f->depth);
  image->bytes_per_line = static_cast<int>(bytesPerLine);
  image->bits_per_pixel = static_cast<int>(f->bitsPerPixel);
  image->red_mask = f->redMask;
  image->green_mask = f->greenMask;
  image->blue_mask = f->blueMask;
  if (!XInitImage(image))
    return false;
  fasterXInitImage(image);
  return true;
}

} // namespace

bool initXImage(XImage *image, uint32_t width, uint32_t height, uint32_t xOffset, char *data,
                const XImageFormat *format) {
  uint32_t bytesPerLine = 0;
  size_t size = 0;
  if (!getXImageDataSize(format, width, height, xOffset, &bytesPerLine, &size)) {
    *image = XImage{};
    return false;
  }
  char *own = data ? nullptr : static_cast<char *>(calloc(size ? size : 1, 1));
  if (!data && !own) {
    *image = XImage{};
    return false;
  }
  if (!fillXImage(image, width, height, xOffset, data ? data : own, format, bytesPerLine)) {
    free(own);
    image->data = nullptr;
    return false;
  }
  return true;
}

XImage *newXImage(const XImageFormat *format, uint32_t width, uint32_t height) {
  uint32_t bytesPerLine = 0;
  size_t size = 0;
  if (!getXImageDataSize(format, width, height, 0, &bytesPerLine, &size))
    return nullptr;
  static_assert(sizeof(XImage) % alignof(uint64_t) == 0);
  auto *image = static_cast<XImage *>(calloc(1, sizeof(XImage) + size));
  if (!image)
    return nullptr;
  if (!fillXImage(image, width, height, 0, reinterpret_cast<char *>(image + 1), format,
                  bytesPerLine)) {
    free(image);
    return nullptr;
  }
  image->f.destroy_image = destroyOneBlock;
  return image;
}

XImage *duplicateXImage(const XImage *image) {
  if (!image->data)
    return nullptr;
  size_t size = getXImageDataBytes(image);
  auto *copy = static_cast<XImage *>(malloc(sizeof(XImage) + (size ? size : 1)));
  if (!copy)
    return nullptr;
  *copy = *image;
  copy->data = reinterpret_cast<char *>(copy + 1);
  memcpy(copy->data, image->data, size);
  copy->obdata = nullptr;
  copy->f.destroy_image = destroyOneBlock;
  return copy;
}

bool isXImageValid(const XImage *image) {
  auto value = reinterpret_cast<uintptr_t>(image);
  return value > 4096 && value % 4 == 0 && image->format >= 0 && image->format <= ZPixmap &&
         image->width >= 0 && image->width < 65536 && image->height >= 0 && image->height < 65536;
}

bool clipCopySpan(int64_t &s, int64_t &d, int64_t &len, int64_t sourceSize, int64_t destSize) {
  if (s < 0)
    d -= s, len += s, s = 0;
  if (d < 0)
    s -= d, len += d, d = 0;
  len = std::min({len, sourceSize - s, destSize - d});
  return len > 0;
}

void fasterXInitImage(XImage *image) {
  bool msb = image->byte_order == MSBFirst;
  if (image->depth == 1 && image->bits_per_pixel == 1 &&
      image->byte_order == image->bitmap_bit_order) {
    image->f.get_pixel = msb ? getPixel1Msb : getPixel1Lsb;
    image->f.put_pixel = msb ? putPixel1Msb : putPixel1Lsb;
    return;
  }
  if (image->format != ZPixmap || image->depth < 1 || image->depth > image->bits_per_pixel)
    return;
  switch (image->bits_per_pixel) {
  case 8:
    image->f.get_pixel = getPixel8;
    image->f.put_pixel = putPixel8;
    break;
  case 16:
    image->f.get_pixel = msb ? getPixelN<2, true> : getPixelN<2, false>;
    image->f.put_pixel = msb ? putPixelN<2, true> : putPixelN<2, false>;
    break;
  case 24:
    image->f.get_pixel = msb ? getPixelN<3, true> : getPixelN<3, false>;
    image->f.put_pixel = msb ? putPixelN<3, true> : putPixelN<3, false>;
    break;
  case 32:
    image->f.get_pixel = msb ? getPixelN<4, true> : getPixelN<4, false>;
    image->f.put_pixel = msb ? putPixelN<4, true> : putPixelN<4, false>;
    break;
  default:
    break;
  }
}
