// Image conversions: packed RGB (three bytes a pixel, no gaps, top row
// first) and the binary PPM form, RGB buffers copied and resized, the
// distinct pixels of an image, pixel lists of colour cells, images in the
// OpenGL pixel-storage layout, and text labels stamped into images.
//
// Ownership: blocks returned here are the caller's: PPM blocks are freed
// with freeConvertedImage, pixel lists, resized buffers and the data that
// initGLImage allocates with free(), labelled images with XDestroyImage.
// Main thread only (saveXImageAsPPM borrows the scratch block).
#pragma once

#include "Base/error.h"

#include <X11/Xlib.h>

// Colours for images without channel masks: entry p is pixel p's red,
// green and blue. Pixels past its end, or all of them without one, are
// shown as grey levels of the image's depth.
struct RGB24Palette {
  const uint8_t *rgb;
  uint32_t count;
};

// Writes pixel (c, r) of the image at (x + c, y + r) of a buffer of the
// given size; what falls outside the buffer is left out. Channels are taken
// with their masks and scaled to 8 bits.
void convertXImageToRGB24(XImage *image, uint8_t *buffer, int32_t x, int32_t y,
                          uint32_t bufferWidth, uint32_t bufferHeight,
                          const RGB24Palette *palette = nullptr);
// "P6 w h 255\n" and the pixels in one block; none when memory is short.
uint8_t *convertXImageToPPM(XImage *image, size_t *size, const RGB24Palette *palette = nullptr);
void freeConvertedImage(uint8_t *block);
// "-" is standard output. The file is made with mode 0644 and never through
// a symbolic link.
Error saveXImageAsPPM(XImage *image, const char *fileName);
Error saveRGB24ImageAsPPM(const uint8_t *buffer, uint32_t width, uint32_t height,
                          const char *fileName);
// Copies the source rectangle to the destination position, cut to both
// buffers on all four sides.
void copyRGB24Image(const uint8_t *source, int32_t sourceWidth, int32_t sourceHeight,
                    uint8_t *destination, int32_t destinationWidth, int32_t destinationHeight,
                    int32_t x, int32_t y, int32_t width, int32_t height, int32_t dx, int32_t dy);
// The top-left part of the old buffer in a new one, filled up with black.
Error resizeRGB24Image(const uint8_t *buffer, uint32_t width, uint32_t height, uint32_t newWidth,
                       uint32_t newHeight, uint8_t **newBuffer);

// The distinct pixel values: the one at 0,0 first, then the others as a
// scan from the bottom row up meets them (left to right in 8-bit ZPixmaps,
// right to left otherwise). None when memory is short (logged).
unsigned long *getXImagePixels(XImage *image, uint32_t *count);
// Removes the pixel and, with a plane mask, every greater pixel that differs
// from it only in bits of the mask (the cells of a colour with planes); the
// rest keep their order. Returns the new count.
uint32_t removeXPixels(unsigned long pixel, unsigned long planeMask, unsigned long *pixels,
                       uint32_t count);

// Pixel data laid out by the OpenGL pixel-storage rules.
struct GLImage {
  uint8_t *data;
  uint32_t size; // (height + skip rows) x bytes per row
  uint32_t skipPixels;
  uint32_t skipRows;
  uint32_t bytesPerRow;
  int32_t bitmap; // one bit a pixel
  int32_t lsbFirst;
  uint32_t bytesPerPixel; // not for bitmaps
};

constexpr uint32_t maxGLImageBytesPerPixel = 32;

// A bytes-per-component of 0 makes a bitmap; a row length of 0 is the
// width. Returns the data: the block given, which must hold `size` bytes,
// or a new zeroed one. None when the layout is refused (components 1..4,
// component sizes 0, 1, 2, 4 or 8, alignment 1, 2, 4 or 8, a size past 32
// bits) or memory is short.
uint8_t *initGLImage(GLImage *image, uint8_t *data, uint32_t width, uint32_t height,
                     uint32_t skipPixels, uint32_t skipRows, uint32_t bytesPerComponent,
                     uint32_t components, uint32_t rowLength, int lsbFirst, uint32_t alignment);
// False for a pixel outside the data. A bitmap pixel reads as its masked
// byte (non-zero when set) and is set by a non-zero first byte.
bool getGLImagePixel(const GLImage *image, uint32_t x, uint32_t y, uint8_t *bytes);
bool setGLImagePixel(GLImage *image, uint32_t x, uint32_t y, const uint8_t *bytes);
// Rows turned upside down, as GL rows run bottom-up; pixel values go least
// significant byte first. Pixels outside either image are left out.
void convertXBitmapImageToGLImage(XImage *image, int32_t x, int32_t y, int32_t width,
                                  int32_t height, GLImage *gl, int32_t gx, int32_t gy);

// A new image of the image's layout, grown to hold the text at x, y, with
// each character code below 127 drawn as a 5x8 glyph (set pixels all ones
// in the image's depth, the rest 0); other codes are skipped.
XImage *labelXImage(XImage *image, int32_t x, int32_t y, const char *text);
