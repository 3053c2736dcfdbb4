#include "XToolkit/ximagescale.h"

#include <X11/Xutil.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Moving one pixel value between layouts

struct Channel {
  uint32_t mask;
  int shift;
  int width;
};

Channel channelOf(unsigned long mask) {
  uint32_t m = static_cast<uint32_t>(mask);
  if (!m)
    return Channel{0, 0, 0};
  int shift = std::countr_zero(m);
  return Channel{m, shift, static_cast<int>(std::bit_width(m >> shift))};
}

uint32_t scaleChannel(uint32_t v, int from, int to) {
  if (from == to)
    return v;
  if (!from || !to)
    return 0;
  uint64_t top = (uint64_t{1} << from) - 1, dtop = (uint64_t{1} << to) - 1;
  return static_cast<uint32_t>((v * dtop * 2 + top) / (2 * top));
}

// True-colour layouts with different masks move channel by channel; all
// others keep the value.
struct PixelMove {
  bool channels = false;
  Channel from[3]{}, to[3]{};

  PixelMove(const XImage *s, const XImage *d) {
    channels = s->red_mask && d->red_mask &&
               (s->red_mask != d->red_mask || s->green_mask != d->green_mask ||
                s->blue_mask != d->blue_mask);
    if (!channels)
      return;
    from[0] = channelOf(s->red_mask), from[1] = channelOf(s->green_mask);
    from[2] = channelOf(s->blue_mask);
    to[0] = channelOf(d->red_mask), to[1] = channelOf(d->green_mask);
    to[2] = channelOf(d->blue_mask);
  }
  unsigned long operator()(unsigned long p) const {
    if (!channels)
      return p;
    uint32_t out = 0;
    for (int i = 0; i < 3; ++i) {
      uint32_t v = (static_cast<uint32_t>(p) & from[i].mask) >> from[i].shift;
      out |= (scaleChannel(v, from[i].width, to[i].width) << to[i].shift) & to[i].mask;
    }
    return out;
  }
};

// ZPixmaps whose pixels are whole bytes of the same meaning.
bool sameZBytes(const XImage *s, const XImage *d) {
  return s->format == ZPixmap && d->format == ZPixmap && s->depth == d->depth &&
         s->bits_per_pixel == d->bits_per_pixel && s->bits_per_pixel >= 8 &&
         s->bits_per_pixel % 8 == 0 && s->red_mask == d->red_mask &&
         s->green_mask == d->green_mask && s->blue_mask == d->blue_mask;
}

uint8_t *rowOf(XImage *image, int64_t y) {
  return reinterpret_cast<uint8_t *>(image->data) + y * image->bytes_per_line;
}

// Reverses every group of n bytes: the other byte order of n-byte pixels.
void swapPixelBytes(uint8_t *p, size_t count, int n) {
  for (size_t i = 0; i < count; ++i, p += n)
    std::reverse(p, p + n);
}

// ---------------------------------------------------------------------------
// Clipping

struct Span {
  int64_t first, end; // exclusive end
  bool empty() const { return end <= first; }
};

// ---------------------------------------------------------------------------
// The mapped copy shared by every scaled path

struct MapSpec {
  enum Kind { ascending, descending, replicate } kind;
  int64_t start, len, n;
  int64_t at(int64_t i) const {
    if (kind == replicate)
      return start + i * len / n;
    return getXImageMapEntry(static_cast<int32_t>(start), static_cast<int32_t>(len),
                             static_cast<int32_t>(n), static_cast<int32_t>(i), kind == descending);
  }
};

// Entries of the destination indices in `span`, the span then narrowed to
// those whose source coordinate lies in 0..limit - 1. The maps are
// monotonic, so those entries are contiguous.
std::vector<int32_t> buildMap(const MapSpec &spec, Span &span, int64_t limit) {
  while (!span.empty() && (spec.at(span.first) < 0 || spec.at(span.first) >= limit))
    ++span.first;
  while (!span.empty() && (spec.at(span.end - 1) < 0 || spec.at(span.end - 1) >= limit))
    --span.end;
  std::vector<int32_t> map;
  if (!span.empty()) {
    map.resize(static_cast<size_t>(span.end - span.first));
    for (int64_t i = span.first; i < span.end; ++i)
      map[static_cast<size_t>(i - span.first)] = static_cast<int32_t>(spec.at(i));
  }
  return map;
}

// Destination pixel (dx + c, dy + r) takes the source pixel (columns[c],
// rows[r]), or (rows[r], columns[c]) when transposed.
bool mappedCopy(XImage *s, XImage *d, int64_t dx, int64_t dy, int64_t dw, int64_t dh,
                bool transposed, const MapSpec &columnSpec, const MapSpec &rowSpec) {
  Span cs{std::max<int64_t>(0, -dx), std::min<int64_t>(dw, d->width - dx)};
  Span rs{std::max<int64_t>(0, -dy), std::min<int64_t>(dh, d->height - dy)};
  if (cs.empty() || rs.empty())
    return true;
  std::vector<int32_t> columns = buildMap(columnSpec, cs, transposed ? s->height : s->width);
  std::vector<int32_t> rows = buildMap(rowSpec, rs, transposed ? s->width : s->height);
  if (cs.empty() || rs.empty())
    return true;
  size_t width = columns.size();
  if (!transposed && sameZBytes(s, d) && s->byte_order == d->byte_order) {
    size_t n = static_cast<size_t>(s->bits_per_pixel / 8);
    for (size_t r = 0; r < rows.size(); ++r) {
      uint8_t *to = rowOf(d, dy + rs.first + static_cast<int64_t>(r)) + (dx + cs.first) * n;
      if (r > 0 && rows[r] == rows[r - 1]) {
        memcpy(to, to - d->bytes_per_line, width * n);
        continue;
      }
      const uint8_t *from = rowOf(s, rows[r]);
      for (size_t c = 0; c < width; ++c)
        memcpy(to + c * n, from + static_cast<size_t>(columns[c]) * n, n);
    }
    return true;
  }
  PixelMove move(s, d);
  for (size_t r = 0; r < rows.size(); ++r) {
    int y = static_cast<int>(dy + rs.first + static_cast<int64_t>(r));
    for (size_t c = 0; c < width; ++c) {
      int x = static_cast<int>(dx + cs.first + static_cast<int64_t>(c));
      unsigned long p =
          transposed ? XGetPixel(s, rows[r], columns[c]) : XGetPixel(s, columns[c], rows[r]);
      XPutPixel(d, x, y, move(p));
    }
  }
  return true;
}

// The bit order of a one-bit image whose pixels lie at the same byte and bit
// whatever its bitmap unit, or -1.
int byteUniformBitOrder(const XImage *image) {
  bool oneBit = image->depth == 1 && (image->format != ZPixmap || image->bits_per_pixel == 1);
  bool uniform = image->bitmap_unit == 8 || image->byte_order == image->bitmap_bit_order;
  return oneBit && uniform && image->xoffset == 0 ? image->bitmap_bit_order : -1;
}

// A whole one-bit image into another of the same byte layout: row by row.
bool copiedSameBitmapRows(XImage *s, int64_t x, int64_t y, int64_t w, int64_t h, XImage *d, int64_t dx,
                          int64_t dy) {
  int order = byteUniformBitOrder(s);
  if (s == d || order < 0 || order != byteUniformBitOrder(d) || x || y || dx || dy || w != s->width ||
      w != d->width || h != s->height || h != d->height || PixelMove(s, d).channels)
    return false;
  auto bytes = static_cast<size_t>((w + 7) / 8);
  for (int64_t r = 0; r < h; ++r)
    memcpy(rowOf(d, r), rowOf(s, r), bytes);
  return true;
}

bool copyChecked(XImage *s, int64_t x, int64_t y, int64_t w, int64_t h, XImage *d, int64_t dx,
                 int64_t dy) {
  if (!clipCopySpan(x, dx, w, s->width, d->width) || !clipCopySpan(y, dy, h, s->height, d->height))
    return true;
  if (sameZBytes(s, d)) {
    size_t n = static_cast<size_t>(s->bits_per_pixel / 8);
    bool swap = s->byte_order != d->byte_order;
    if (!swap && s != d && w == s->width && w == d->width && h == s->height && h == d->height &&
        s->bytes_per_line == d->bytes_per_line) {
      memcpy(d->data, s->data, getXImageDataBytes(s));
      return true;
    }
    // Within one image a move downwards runs from the last row.
    bool upwards = s == d && dy > y;
    for (int64_t i = 0; i < h; ++i) {
      int64_t r = upwards ? h - 1 - i : i;
      uint8_t *to = rowOf(d, dy + r) + dx * static_cast<int64_t>(n);
      memmove(to, rowOf(s, y + r) + x * static_cast<int64_t>(n), static_cast<size_t>(w) * n);
      if (swap)
        swapPixelBytes(to, static_cast<size_t>(w), static_cast<int>(n));
    }
    return true;
  }
  if (copiedSameBitmapRows(s, x, y, w, h, d, dx, dy))
    return true;
  XImage *from = s;
  if (s == d && !(from = duplicateXImage(s)))
    return false;
  PixelMove move(from, d);
  for (int64_t r = 0; r < h; ++r)
    for (int64_t c = 0; c < w; ++c)
      XPutPixel(d, static_cast<int>(dx + c), static_cast<int>(dy + r),
                move(XGetPixel(from, static_cast<int>(x + c), static_cast<int>(y + r))));
  if (from != s)
    XDestroyImage(from);
  return true;
}

} // namespace

int32_t getXImageMapEntry(int32_t s, int32_t len, int32_t n, int32_t i, bool descending) {
  if (n <= 0 || len <= 0)
    return s;
  int64_t k = descending ? int64_t{n} - 1 - i : i;
  int64_t v = (2 * k * len + n) / (2 * int64_t{n});
  return static_cast<int32_t>(s + std::min<int64_t>(v, len - 1));
}

bool copyXImage(XImage *source, int32_t x, int32_t y, int32_t width, int32_t height,
                XImage *destination, int32_t dx, int32_t dy) {
  if (!source || !destination || !source->data || !destination->data)
    return false;
  return copyChecked(source, x, y, width, height, destination, dx, dy);
}

bool copyFullXImage(XImage *source, XImage *destination, int32_t x, int32_t y) {
  return source && copyXImage(source, 0, 0, source->width, source->height, destination, x, y);
}

bool copyXBitmapImageScaledDown(XImage *s, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                                XImage *d, int32_t a0, int32_t b0, int32_t a1, int32_t b1) {
  if (!s || !d || !s->data || !d->data || s == d)
    return false;
  int64_t w = int64_t{x1} - x0, h = int64_t{y1} - y0;
  int64_t dw = int64_t{a1} - a0, dh = int64_t{b1} - b0;
  if (w <= 0 || h <= 0 || dw <= 0 || dh <= 0)
    return true;
  if (w > maxXImageMapEntries || h > maxXImageMapEntries || dw > maxXImageMapEntries ||
      dh > maxXImageMapEntries)
    return false;
  Span cs{std::max<int64_t>(a0, 0), std::min<int64_t>(a1, d->width)};
  Span rs{std::max<int64_t>(b0, 0), std::min<int64_t>(b1, d->height)};
  if (cs.empty() || rs.empty())
    return true;
  if (cs.first == 0 && rs.first == 0 && cs.end == d->width && rs.end == d->height)
    memset(d->data, 0, getXImageDataBytes(d));
  else
    for (int64_t b = rs.first; b < rs.end; ++b)
      for (int64_t a = cs.first; a < cs.end; ++a)
        XPutPixel(d, static_cast<int>(a), static_cast<int>(b), 0);
  std::vector<int32_t> columns(static_cast<size_t>(w));
  for (int64_t i = 0; i < w; ++i)
    columns[static_cast<size_t>(i)] = getXImageMapEntry(
        a0, static_cast<int32_t>(dw), static_cast<int32_t>(w), static_cast<int32_t>(i), false);
  for (int64_t Y = std::max<int64_t>(y0, 0); Y < std::min<int64_t>(y1, s->height); ++Y) {
    int64_t b = getXImageMapEntry(b0, static_cast<int32_t>(dh), static_cast<int32_t>(h),
                                  static_cast<int32_t>(Y - y0), false);
    if (b < rs.first || b >= rs.end)
      continue;
    for (int64_t X = std::max<int64_t>(x0, 0); X < std::min<int64_t>(x1, s->width); ++X) {
      int64_t a = columns[static_cast<size_t>(X - x0)];
      if (a >= cs.first && a < cs.end &&
          (XGetPixel(s, static_cast<int>(X), static_cast<int>(Y)) & 1))
        XPutPixel(d, static_cast<int>(a), static_cast<int>(b), 1);
    }
  }
  return true;
}

bool copyAndScaleXImage(XImage *s, int32_t x, int32_t y, int32_t width, int32_t height, XImage *d,
                        int32_t dx, int32_t dy, int32_t dwidth, int32_t dheight, int rotation) {
  if (!s || !d || !s->data || !d->data || s == d || rotation < rotateNone || rotation > rotate270)
    return false;
  if (width <= 0 || height <= 0 || dwidth <= 0 || dheight <= 0)
    return true;
  using K = MapSpec::Kind;
  if (rotation == rotateNone) {
    if (width == dwidth && height == dheight)
      return copyXImage(s, x, y, width, height, d, dx, dy);
    if (s->depth == 1 && d->depth == 1 && dwidth <= width && dheight <= height)
      return copyXBitmapImageScaledDown(s, x, y, x + width, y + height, d, dx, dy, dx + dwidth,
                                        dy + dheight);
  }
  if (dwidth > maxXImageMapEntries || dheight > maxXImageMapEntries)
    return false;
  switch (rotation) {
  case rotateNone:
    if (dwidth % width == 0 && dheight % height == 0)
      return mappedCopy(s, d, dx, dy, dwidth, dheight, false, {K::replicate, x, width, dwidth},
                        {K::replicate, y, height, dheight});
    return mappedCopy(s, d, dx, dy, dwidth, dheight, false, {K::ascending, x, width, dwidth},
                      {K::ascending, y, height, dheight});
  case rotate90:
    return mappedCopy(s, d, dx, dy, dwidth, dheight, true, {K::ascending, y, height, dwidth},
                      {K::descending, x, width, dheight});
  case rotate180:
    return mappedCopy(s, d, dx, dy, dwidth, dheight, false, {K::descending, x, width, dwidth},
                      {K::descending, y, height, dheight});
  default:
    return mappedCopy(s, d, dx, dy, dwidth, dheight, true, {K::descending, y, height, dwidth},
                      {K::ascending, x, width, dheight});
  }
}

XImage *doubleXBitmapImageSmoothed(XImage *image) {
  if (!image || !image->data || image->depth != 1)
    return nullptr;
  int64_t w = int64_t{image->width} * 2, h = int64_t{image->height} * 2;
  XImageFormat format = getXImageFormat(image);
  XImage *out = newXImage(&format, static_cast<uint32_t>(w), static_cast<uint32_t>(h));
  if (!out)
    return nullptr;
  // The plain doubling, one byte per pixel.
  std::vector<uint8_t> plain(static_cast<size_t>(w * h));
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x)
      plain[static_cast<size_t>(y * w + x)] =
          XGetPixel(image, static_cast<int>(x / 2), static_cast<int>(y / 2)) & 1;
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      int sum = 0, cells = 0;
      for (int64_t v = std::max<int64_t>(y - 1, 0); v <= std::min(y + 1, h - 1); ++v)
        for (int64_t u = std::max<int64_t>(x - 1, 0); u <= std::min(x + 1, w - 1); ++u)
          sum += plain[static_cast<size_t>(v * w + u)], ++cells;
      int self = plain[static_cast<size_t>(y * w + x)];
      XPutPixel(out, static_cast<int>(x), static_cast<int>(y),
                2 * sum > cells || (2 * sum == cells && self));
    }
  return out;
}

XImage *scaleXImage(XImage *image, double xFactor, double yFactor) {
  if (!image || !image->data || !std::isfinite(xFactor) || !std::isfinite(yFactor) ||
      !(xFactor > 0) || !(yFactor > 0))
    return nullptr;
  XImage *current = image;
  XImage *made = nullptr; // the last doubling, ours to release
  if (image->depth == 1)
    while (xFactor >= 2.0 && yFactor >= 2.0 && int64_t{current->width} * 2 <= maxScaledXImageSide &&
           int64_t{current->height} * 2 <= maxScaledXImageSide) {
      XImage *next = doubleXBitmapImageSmoothed(current);
      if (made)
        XDestroyImage(made);
      if (!next)
        return nullptr;
      made = current = next;
      xFactor /= 2, yFactor /= 2;
    }
  if (xFactor == 1.0 && yFactor == 1.0)
    return made ? made : duplicateXImage(image);
  auto side = [](int size, double factor) {
    double v = std::trunc(size * factor);
    return static_cast<uint32_t>(std::clamp(v, 1.0, double{maxScaledXImageSide}));
  };
  uint32_t w = side(current->width, xFactor), h = side(current->height, yFactor);
  XImageFormat format = getXImageFormat(current);
  XImage *result = newXImage(&format, w, h);
  if (result && !copyAndScaleXImage(current, 0, 0, current->width, current->height, result, 0, 0,
                                    static_cast<int32_t>(w), static_cast<int32_t>(h), rotateNone)) {
    XDestroyImage(result);
    result = nullptr;
  }
  if (made)
    XDestroyImage(made);
  return result;
}

int degrees2rotationMode(int degrees, int *mode) {
  int d = degrees % 360;
  if (d < 0)
    d += 360;
  if (d % 90)
    return 0;
  *mode = d / 90;
  return 1;
}
