#include "Base/rect.h"

#include "Base/error.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdio>

namespace {

// Edges are computed in 64 bits: x + width mixes a signed and an unsigned
// 32-bit value, and the edge comparisons must stay signed.
int64_t left(const Rect *r) { return r->x; }
int64_t top(const Rect *r) { return r->y; }
int64_t right(const Rect *r) { return int64_t{r->x} + r->width - 1; }
int64_t bottom(const Rect *r) { return int64_t{r->y} + r->height - 1; }

int32_t toInt32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }
uint32_t toUint32(int64_t v) { return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, UINT32_MAX)); }

Rect fromEdges(int64_t x1, int64_t y1, int64_t x2, int64_t y2) {
  return Rect{toInt32(x1), toInt32(y1), toUint32(x2 - x1 + 1), toUint32(y2 - y1 + 1)};
}

void clipToEdges(int32_t *px, int32_t *py, int64_t x1, int64_t y1, int64_t x2, int64_t y2) {
  int64_t x = *px, y = *py;
  // Strictly inside: move to the nearest edge; a tie between the axes
  // moves both coordinates (to the corner), left before right, top before
  // bottom.
  if (x > x1 && x < x2 && y > y1 && y < y2) {
    int64_t dl = x - x1, dr = x2 - x, dt = y - y1, db = y2 - y;
    int64_t m = std::min({dl, dr, dt, db});
    if (m == dl)
      x = x1;
    else if (m == dr)
      x = x2;
    if (m == dt)
      y = y1;
    else if (m == db)
      y = y2;
  } else {
    x = x < x1 ? x1 : x > x2 ? x2 : x;
    y = y < y1 ? y1 : y > y2 ? y2 : y;
  }
  *px = toInt32(x);
  *py = toInt32(y);
}

} // namespace

void getRectBox(const Rect *r, int32_t *x1, int32_t *y1, int32_t *x2, int32_t *y2) {
  *x1 = r->x;
  *y1 = r->y;
  *x2 = toInt32(right(r));
  *y2 = toInt32(bottom(r));
}

void getRectOffset(const Rect *a, const Rect *b, int32_t *dx, int32_t *dy) {
  *dx = toInt32(left(b) - left(a));
  *dy = toInt32(top(b) - top(a));
}

void clipPointToRectangle(int32_t *px, int32_t *py, const Rect *r) {
  // Checked in this order, so an empty rectangle leaves the point on its
  // left and top edge.
  int64_t x = *px, y = *py;
  if (x > right(r))
    x = right(r);
  if (x < left(r))
    x = left(r);
  if (y > bottom(r))
    y = bottom(r);
  if (y < top(r))
    y = top(r);
  *px = toInt32(x);
  *py = toInt32(y);
}

void clipPointToEdgeOfRectangle(int32_t *px, int32_t *py, const Rect *r) {
  clipToEdges(px, py, left(r), top(r), right(r), bottom(r));
}

void clipPointToOutsideOfRectangle(int32_t *px, int32_t *py, const Rect *r) {
  clipToEdges(px, py, left(r) - 1, top(r) - 1, right(r) + 1, bottom(r) + 1);
}

int rectangleInRectangle(const Rect *a, const Rect *b) {
  return left(a) >= left(b) && top(a) >= top(b) && right(a) <= right(b) && bottom(a) <= bottom(b);
}

void clipRectangle(Rect *out, const Rect *a, const Rect *b) {
  uint32_t width = std::min(a->width, b->width), height = std::min(a->height, b->height);
  int64_t x = std::min(std::max(left(a), left(b)), left(a) + a->width - width);
  int64_t y = std::min(std::max(top(a), top(b)), top(a) + a->height - height);
  *out = Rect{toInt32(x), toInt32(y), width, height};
}

void intersectRectangle(Rect *out, const Rect *a, const Rect *b) {
  int64_t x1 = std::max(left(a), left(b)), x2 = std::min(right(a), right(b));
  int64_t y1 = std::max(top(a), top(b)), y2 = std::min(bottom(a), bottom(b));
  if (isRectEmpty(a) || isRectEmpty(b) || x1 > x2 || y1 > y2) {
    out->width = 0;
    return;
  }
  *out = fromEdges(x1, y1, x2, y2);
}

void unionRectangleWithXYWH(Rect *r, int32_t x, int32_t y, uint32_t width, uint32_t height) {
  Rect given{x, y, width, height};
  if (isRectEmpty(&given))
    return;
  if (isRectEmpty(r)) {
    *r = given;
    return;
  }
  *r = fromEdges(std::min(left(r), left(&given)), std::min(top(r), top(&given)),
                 std::max(right(r), right(&given)), std::max(bottom(r), bottom(&given)));
}

void unionRectangleWithPoint(Rect *out, const Rect *r, int32_t px, int32_t py) {
  Rect result = *r;
  unionRectangleWithXYWH(&result, px, py, 1, 1);
  *out = result;
}

int subtractRectangle(Rect out[4], const Rect *a, const Rect *b) {
  if (isRectEmpty(a))
    return 0;
  // Only the part of B inside A is taken away: a B beside or above A would
  // otherwise give pieces outside A or of negative height.
  Rect cut;
  intersectRectangle(&cut, a, b);
  if (cut.width == 0) {
    out[0] = *a;
    return 1;
  }
  int n = 0;
  int64_t y = top(a);
  if (top(&cut) > top(a)) {
    out[n++] = fromEdges(left(a), top(a), right(a), top(&cut) - 1);
    y = top(&cut);
  }
  int64_t bandBottom = std::min(bottom(&cut), bottom(a));
  if (left(&cut) > left(a))
    out[n++] = fromEdges(left(a), y, left(&cut) - 1, bandBottom);
  if (right(&cut) < right(a))
    out[n++] = fromEdges(right(&cut) + 1, y, right(a), bandBottom);
  y = bandBottom + 1;
  if (bottom(&cut) < bottom(a))
    out[n++] = fromEdges(left(a), y, right(a), bottom(a));
  return n;
}

void moveAndClipRect(Rect *out, const Rect *r, const Rect *bounds) {
  uint32_t width = std::min(r->width, bounds->width), height = std::min(r->height, bounds->height);
  auto place = [](int64_t pos, int64_t from, uint32_t boundsSize, uint32_t size) {
    int64_t end = from + boundsSize;
    if (pos < from)
      return from;
    if (pos + size <= end)
      return pos;
    return end - size;
  };
  *out = Rect{toInt32(place(left(r), left(bounds), bounds->width, width)),
              toInt32(place(top(r), top(bounds), bounds->height, height)), width, height};
}

int64_t getDistanceOfRectangleToPoint(const Rect *r, int32_t px, int32_t py) {
  int32_t ox, oy;
  getOffsetOfRectangleToPoint(r, px, py, &ox, &oy);
  return std::abs(int64_t{ox}) + std::abs(int64_t{oy});
}

void getOffsetOfRectangleToPoint(const Rect *r, int32_t px, int32_t py, int32_t *ox, int32_t *oy) {
  auto offset = [](int64_t p, int64_t low, int64_t high) -> int64_t {
    if (p > high)
      return p - high;
    if (p < low)
      return p - low;
    return 0;
  };
  *ox = toInt32(offset(px, left(r), right(r)));
  *oy = toInt32(offset(py, top(r), bottom(r)));
}

const char *describeRect(const Rect *r) {
  constexpr size_t size = 48;
  char *text = newTempString(size);
  if (r->x == 0 && r->y == 0)
    snprintf(text, size, "%ux%u", r->width, r->height);
  else
    snprintf(text, size, "%ux%u+%d+%d", r->width, r->height, r->x, r->y);
  return text;
}

int getOneBits(uint32_t value) { return std::popcount(value); }

uint32_t getHighestOneBit(uint32_t value) { return value ? std::bit_floor(value) : 0; }

int getTrailingZeroBits(uint32_t value) { return std::countr_zero(value); }

int getNecessaryBits(uint32_t n) {
  if (n == 0)
    return 0;
  if (n <= 2)
    return 1;
  return std::bit_width(n - 1);
}

int bitMaskIndex(uint32_t mask, uint32_t flag) {
  uint32_t lowest = flag & (~flag + 1);
  if (!lowest)
    return 0;
  return std::popcount(mask & (lowest - 1));
}

int isBitMaskContiguous(uint32_t value) {
  if (!value)
    return 0;
  uint32_t run = value >> std::countr_zero(value);
  return (run & (run + 1)) == 0;
}

void shiftBitField(uint8_t *field, uint32_t n, int32_t shift) {
  if (n == 0 || shift == 0)
    return;
  auto get = [field](uint32_t i) { return (field[i / 8] >> (i % 8)) & 1; };
  auto set = [field](uint32_t i, int bit) {
    if (bit)
      field[i / 8] = static_cast<uint8_t>(field[i / 8] | (1u << (i % 8)));
    else
      field[i / 8] = static_cast<uint8_t>(field[i / 8] & ~(1u << (i % 8)));
  };
  uint64_t s = shift > 0 ? static_cast<uint64_t>(shift) : static_cast<uint64_t>(-int64_t{shift});
  if (s >= n) {
    for (uint32_t i = 0; i < n; ++i)
      set(i, 0);
    return;
  }
  uint32_t d = static_cast<uint32_t>(s);
  if (shift > 0) {
    for (uint32_t i = n - 1; i >= d; --i)
      set(i, get(i - d));
    for (uint32_t i = 0; i < d; ++i)
      set(i, 0);
  } else {
    for (uint32_t i = 0; i + d < n; ++i)
      set(i, get(i + d));
    for (uint32_t i = n - d; i < n; ++i)
      set(i, 0);
  }
}

uint32_t biggestCommonDenominator(uint32_t a, uint32_t b) {
  while (b) {
    uint32_t r = a % b;
    a = b;
    b = r;
  }
  return a;
}

void getAverageFraction(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint64_t *numerator,
                        uint64_t *denominator) {
  // 128-bit intermediates: a·d + b·c and 2·b·d overflow 64 bits for large
  // 32-bit inputs.
  using u128 = unsigned __int128;
  u128 num = u128{a} * d + u128{b} * c, den = u128{2} * b * d;
  u128 x = num, y = den;
  while (y) {
    u128 r = x % y;
    x = y;
    y = r;
  }
  if (x) {
    num /= x;
    den /= x;
  }
  // Still too large for 64 bits: keep the value, lose precision.
  while ((num >> 64) || (den >> 64)) {
    num >>= 1;
    den >>= 1;
  }
  *numerator = static_cast<uint64_t>(num);
  *denominator = static_cast<uint64_t>(den);
}

namespace {

int32_t roundToInt32(double v) {
  if (std::isnan(v))
    return 0;
  v = std::round(v); // half away from zero
  if (v <= INT32_MIN)
    return INT32_MIN;
  if (v >= INT32_MAX)
    return INT32_MAX;
  return static_cast<int32_t>(v);
}

int32_t scaleTableEntry(uint32_t i, double factor, int32_t offset, int32_t maximum) {
  int64_t v = int64_t{scaleAndRoundInt(static_cast<int32_t>(i), factor)} + offset;
  return toInt32(std::min<int64_t>(v, maximum));
}

double scaleFactor(int32_t num, int32_t den) {
  // Worked out once in extended precision and kept as a double.
  return den ? static_cast<double>(static_cast<long double>(num) / den) : 0.0;
}

} // namespace

int32_t scaleAndRoundInt(int32_t value, double factor) { return roundToInt32(value * factor); }

int32_t rescaleAndRoundupInt(int32_t value, double factor) { return roundToInt32(value / factor); }

void setScaleTableAscending(int32_t *table, uint32_t n, int32_t num, int32_t den, int32_t offset,
                            int32_t maximum) {
  double factor = scaleFactor(num, den);
  for (uint32_t i = 0; i < n; ++i)
    table[i] = scaleTableEntry(i, factor, offset, maximum);
}

void setScaleTableDescending(int32_t *table, uint32_t n, int32_t num, int32_t den, int32_t offset,
                             int32_t maximum) {
  double factor = scaleFactor(num, den);
  for (uint32_t j = 0; j < n; ++j)
    table[j] = scaleTableEntry(n - 1 - j, factor, offset, maximum);
}

int32_t roundupToMultiple(int32_t value, int32_t step) {
  if (step < 1)
    return 0;
  int64_t magnitude = std::abs(int64_t{value});
  int64_t rounded = (magnitude + step - 1) / step * step;
  return toInt32(value < 0 ? -rounded : rounded);
}

int32_t divideAndRoundup(int32_t a, int32_t b) {
  if (b == 0)
    return 0;
  int64_t q = int64_t{a} / b, r = int64_t{a} % b;
  // Up means towards plus infinity: a negative quotient is already rounded
  // up by the truncation.
  if (r != 0 && ((r > 0) == (b > 0)))
    ++q;
  return toInt32(q);
}

int logarithm2(int32_t value) {
  if (value < 2)
    return 0;
  return std::bit_width(static_cast<uint32_t>(value)) - 1;
}
