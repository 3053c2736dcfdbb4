// Rectangles, bit functions and integer arithmetic for the meta screens,
// their heads, visuals and image scaling.
//
// Ownership: plain values; describeRect returns a TempString.
#pragma once

#include "Base/base.h"

// Empty when width or height is 0. Edges are inclusive: the right edge is
// x + width - 1, the bottom edge y + height - 1; edges compare signed.
struct Rect {
  int32_t x;
  int32_t y;
  uint32_t width;
  uint32_t height;
};

inline bool isRectEmpty(const Rect *r) { return r->width == 0 || r->height == 0; }
inline bool isPointInRect(const Rect *r, int64_t px, int64_t py) {
  return px >= r->x && py >= r->y && px < int64_t{r->x} + r->width && py < int64_t{r->y} + r->height;
}

void getRectBox(const Rect *r, int32_t *x1, int32_t *y1, int32_t *x2, int32_t *y2);
void getRectOffset(const Rect *a, const Rect *b, int32_t *dx, int32_t *dy);
void clipPointToRectangle(int32_t *px, int32_t *py, const Rect *r);
void clipPointToEdgeOfRectangle(int32_t *px, int32_t *py, const Rect *r);
void clipPointToOutsideOfRectangle(int32_t *px, int32_t *py, const Rect *r);
int rectangleInRectangle(const Rect *a, const Rect *b);
void clipRectangle(Rect *out, const Rect *a, const Rect *b);
void intersectRectangle(Rect *out, const Rect *a, const Rect *b);
void unionRectangleWithXYWH(Rect *r, int32_t x, int32_t y, uint32_t width, uint32_t height);
void unionRectangleWithPoint(Rect *out, const Rect *r, int32_t px, int32_t py);
// A minus B as at most four disjoint rectangles: above, left, right, below.
int subtractRectangle(Rect out[4], const Rect *a, const Rect *b);
void moveAndClipRect(Rect *out, const Rect *r, const Rect *bounds);
int64_t getDistanceOfRectangleToPoint(const Rect *r, int32_t px, int32_t py);
void getOffsetOfRectangleToPoint(const Rect *r, int32_t px, int32_t py, int32_t *ox, int32_t *oy);
const char *describeRect(const Rect *r);

int getOneBits(uint32_t value);
uint32_t getHighestOneBit(uint32_t value);
int getTrailingZeroBits(uint32_t value);
int getNecessaryBits(uint32_t n);
int bitMaskIndex(uint32_t mask, uint32_t flag);
int isBitMaskContiguous(uint32_t value);
// Bit i of the field is bit i % 8 of byte i / 8.
void shiftBitField(uint8_t *field, uint32_t n, int32_t shift);

uint32_t biggestCommonDenominator(uint32_t a, uint32_t b);
void getAverageFraction(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint64_t *numerator,
                        uint64_t *denominator);
int32_t scaleAndRoundInt(int32_t value, double factor);
int32_t rescaleAndRoundupInt(int32_t value, double factor);
void setScaleTableAscending(int32_t *table, uint32_t n, int32_t num, int32_t den, int32_t offset,
                            int32_t maximum);
void setScaleTableDescending(int32_t *table, uint32_t n, int32_t num, int32_t den, int32_t offset,
                             int32_t maximum);
int32_t roundupToMultiple(int32_t value, int32_t step);
int32_t divideAndRoundup(int32_t a, int32_t b);
int logarithm2(int32_t value);
