// Image layouts, image records and fast pixel access. Images are the X
// library's XImage records; the toolkit describes their layouts as
// XImageFormat values and puts its own pixel functions and destroy
// functions into them.
//
// Ownership: layouts are plain values. An image from newXImage or
// duplicateXImage is one heap block (record and data) owned by the caller
// and released with XDestroyImage, which calls its own destroy function. A
// record set up with initXImage belongs to its caller, and so does data
// that initXImage allocated (malloc; the caller frees it). Nothing here
// keeps state; main thread only as the X library's images are unlocked.
#pragma once

#include "Base/base.h"

#include <X11/Xlib.h>

// The ten words of an image layout, compared whole.
struct XImageFormat {
  uint32_t format; // XYBitmap, XYPixmap or ZPixmap
  uint32_t depth;
  uint32_t bitsPerPixel; // 1 for the XY formats
  uint32_t bitmapUnit;   // 8, 16 or 32
  uint32_t byteOrder;    // LSBFirst or MSBFirst
  uint32_t bitmapBitOrder;
  uint32_t scanlinePad; // 8, 16 or 32; never 0
  uint32_t redMask, greenMask, blueMask;
};

// The protocol's sizes are 16-bit, and the X library computes offsets into
// image data in int; images beyond either are refused.
constexpr uint32_t maxXImageSide = 65535;
constexpr size_t maxXImageBytes = 0x7fffffff;

XImageFormat getXBitmapImageFormat();
// Packed pixels: depth bits each, least significant byte and bit first, pad 8.
XImageFormat getXPixmapImageFormat(uint32_t depth);
// The display's layout for images of this format and depth; the masks are
// the visual's for depths of 2 or more when a visual is given.
XImageFormat getXDisplayImageFormat(Display *display, int format, uint32_t depth,
                                    const Visual *visual);
XImageFormat getXImageFormat(const XImage *image);
bool sameXImageFormat(const XImageFormat *a, const XImageFormat *b);
// True when a layout can describe an image: known format, depth 1..32 that
// fits the pixel size, unit and pad of 8, 16 or 32, orders 0 or 1.
bool isXImageFormatSound(const XImageFormat *format);

int hasSameXImageFormat(Display *a, Display *b, int format, int depth);
int isXImageSupported(const XImage *image, Display *display);
// Templates without data: a 1x1 XYBitmap of the display's layout, and an
// XYPixmap of screen 0's root depth and visual (0 when the library refuses).
void getXBitmapImage(Display *display, XImage *out);
int getXServerImage(Display *display, XImage *out);

// Bytes per line ((x offset + width) x bits per pixel rounded up to the pad)
// and the size of all data (every plane of an XYPixmap); false when the
// layout is unsound or a side or the size passes the limits above.
bool getXImageDataSize(const XImageFormat *format, uint32_t width, uint32_t height,
                       uint32_t xOffset, uint32_t *bytesPerLine, size_t *size);
// The size of an existing image's data.
size_t getXImageDataBytes(const XImage *image);

// Fills a caller-held record; takes the data given or allocates it (zeroed).
// False, with the data left none, when the layout or size is refused or
// memory is short.
bool initXImage(XImage *image, uint32_t width, uint32_t height, uint32_t xOffset, char *data,
                const XImageFormat *format);
// One zeroed block holding the record and its data; none when refused.
XImage *newXImage(const XImageFormat *format, uint32_t width, uint32_t height);
XImage *duplicateXImage(const XImage *image);
// A plausibility check for assertions on images the caller knows to be
// images; it reads the record, so it is no guard against stale pointers.
bool isXImageValid(const XImage *image);

// Moves and shortens one axis of a copy (source start, destination start,
// length) so that both lie inside sizes; false when nothing is left.
bool clipCopySpan(int64_t &source, int64_t &destination, int64_t &length, int64_t sourceSize,
                  int64_t destinationSize);

// Puts the toolkit's pixel functions for the common layouts (1 bit per pixel
// with equal byte and bit order; ZPixmaps of 8, 16, 24 and 32 bits per
// pixel) into the image; others keep the library's. Like the library's,
// they check no bounds and a get returns only the depth's bits.
void fasterXInitImage(XImage *image);
