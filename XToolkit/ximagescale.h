// Image copy between layouts, nearest-pixel scaling, rotation by quarter
// turns and the shrinking and smooth doubling of bitmaps.
//
// Every copy clips: the source rectangle to the source image and the
// destination rectangle to the destination image, on all four sides; a
// scaled copy keeps the scale of the rectangles it was given and writes only
// the destination pixels whose mapped source pixel exists. Rectangles are
// origin and size; ends, where named, are exclusive.
//
// Ownership: images made here (scaleXImage) are the caller's, released with
// XDestroyImage. Main thread only.
#pragma once

#include "XToolkit/ximage.h"

// Index maps of the scaled paths hold one entry per column or row; a scaled
// rectangle with a longer side is refused.
constexpr int32_t maxXImageMapEntries = 32768;
// Sides of the images scaleXImage makes.
constexpr uint32_t maxScaledXImageSide = 32767;

// Quarter turns, counter-clockwise as seen on the screen: mode 1 turns the
// source's top edge into the destination's left edge.
enum XImageRotation { rotateNone = 0, rotate90 = 1, rotate180 = 2, rotate270 = 3 };

// The copies return false only when refused (a rotation mode out of range,
// a map too long, no memory); a rectangle clipped away copies nothing and
// succeeds. Pixels move between true-colour layouts channel by channel,
// each channel scaled to the destination's width; other layouts keep their
// pixel values (cut to the destination's depth).
bool copyXImage(XImage *source, int32_t x, int32_t y, int32_t width, int32_t height,
                XImage *destination, int32_t dx, int32_t dy);
bool copyFullXImage(XImage *source, XImage *destination, int32_t x, int32_t y);
bool copyAndScaleXImage(XImage *source, int32_t x, int32_t y, int32_t width, int32_t height,
                        XImage *destination, int32_t dx, int32_t dy, int32_t dwidth,
                        int32_t dheight, int rotation);
// Shrinks the bitmap rectangle x0,y0..x1,y1 into a0,b0..a1,b1 by OR-ing
// every source pixel into the destination pixel it maps to.
bool copyXBitmapImageScaledDown(XImage *source, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                                XImage *destination, int32_t a0, int32_t b0, int32_t a1,
                                int32_t b1);
// A new image of the image's layout scaled by the two factors (each side at
// least 1 and at most maxScaledXImageSide); bitmaps are doubled with
// smoothing while both factors are 2 or more. Factors 1 and 1 give a copy.
// None when a factor is not a positive number or memory is short.
XImage *scaleXImage(XImage *image, double xFactor, double yFactor);
// A bitmap of twice the size, each pixel the majority of its 3x3
// neighbourhood in the plain doubling (ties keep the pixel).
XImage *doubleXBitmapImageSmoothed(XImage *image);
int degrees2rotationMode(int degrees, int *mode);

// The mapping the scaled copies use, for tests and callers that need to know
// where a pixel lands: entry i of n spread over a span of len starting at s,
// round(i x len / n) with halves up, at most len - 1; descending counts i
// from the far end.
int32_t getXImageMapEntry(int32_t s, int32_t len, int32_t n, int32_t i, bool descending);
