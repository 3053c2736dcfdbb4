#include "XToolkit/ximageconv.h"

#include "XToolkit/ximage.h"
#include "XToolkit/ximagescale.h"

#include "Base/logging.h"
#include "Base/valuetext.h"

#include <X11/Xutil.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

// ---------------------------------------------------------------------------
// Pixels to RGB

uint32_t to8Bits(uint64_t v, int width) {
  if (width <= 0)
    return 0;
  if (width == 8)
    return static_cast<uint32_t>(v);
  uint64_t top = (uint64_t{1} << width) - 1;
  return static_cast<uint32_t>((v * 255 * 2 + top) / (2 * top));
}

struct RGBChannels {
  uint32_t mask[3];
  int shift[3], width[3];
  bool masked;
  int depth;
  const RGB24Palette *palette;

  RGBChannels(const XImage *image, const RGB24Palette *p) : palette(p) {
    unsigned long m[3] = {image->red_mask, image->green_mask, image->blue_mask};
    masked = m[0] || m[1] || m[2];
    depth = std::clamp(image->depth, 1, 32);
    for (int i = 0; i < 3; ++i) {
      mask[i] = static_cast<uint32_t>(m[i]);
      shift[i] = mask[i] ? std::countr_zero(mask[i]) : 0;
      width[i] = static_cast<int>(std::bit_width(mask[i] >> shift[i]));
    }
  }
  void put(unsigned long pixel, uint8_t *rgb) const {
    uint32_t p = static_cast<uint32_t>(pixel);
    if (masked) {
      for (int i = 0; i < 3; ++i)
        rgb[i] = static_cast<uint8_t>(to8Bits((p & mask[i]) >> shift[i], width[i]));
      return;
    }
    if (palette && palette->rgb && p < palette->count) {
      memcpy(rgb, palette->rgb + size_t{p} * 3, 3);
      return;
    }
    uint32_t grey = to8Bits(depth >= 32 ? p : p & ((1u << depth) - 1), depth);
    rgb[0] = rgb[1] = rgb[2] = static_cast<uint8_t>(grey);
  }
};

bool multiplies(size_t a, size_t b, size_t c, size_t *out) {
  size_t ab;
  return !__builtin_mul_overflow(a, b, &ab) && !__builtin_mul_overflow(ab, c, out);
}

// ---------------------------------------------------------------------------
// Files

Error writeAll(int fd, const void *bytes, size_t count) {
  const char *p = static_cast<const char *>(bytes);
  while (count) {
    ssize_t n = write(fd, p, count);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return describeErrno(n < 0 ? errno : EIO);
    p += n;
    count -= static_cast<size_t>(n);
  }
  return nullptr;
}

int ppmHeader(char *header, size_t room, uint32_t width, uint32_t height) {
  return snprintf(header, room, "P6 %u %u 255\n", width, height);
}

// ---------------------------------------------------------------------------
// The distinct pixels: an open-addressing set of pixel + 1 (0 is empty).

struct PixelSet {
  uint64_t *slots = nullptr;
  size_t capacity = 0, used = 0;

  ~PixelSet() { free(slots); }
  static size_t hash(uint64_t v) { return static_cast<size_t>((v * 0x9e3779b97f4a7c15ull) >> 20); }
  bool grow() {
    size_t bigger = capacity ? capacity * 2 : 1024;
    auto *fresh = static_cast<uint64_t *>(calloc(bigger, sizeof(uint64_t)));
    if (!fresh)
      return false;
    for (size_t i = 0; i < capacity; ++i)
      if (slots[i])
        for (size_t j = hash(slots[i]) & (bigger - 1);; j = (j + 1) & (bigger - 1))
          if (!fresh[j]) {
            fresh[j] = slots[i];
            break;
          }
    free(slots);
    slots = fresh;
    capacity = bigger;
    return true;
  }
  // 1 when added, 0 when known, -1 without memory.
  int add(unsigned long pixel) {
    if (2 * (used + 1) > capacity && !grow())
      return -1;
    uint64_t key = uint64_t{pixel} + 1;
    for (size_t j = hash(key) & (capacity - 1);; j = (j + 1) & (capacity - 1)) {
      if (slots[j] == key)
        return 0;
      if (!slots[j]) {
        slots[j] = key;
        ++used;
        return 1;
      }
    }
  }
};

// ---------------------------------------------------------------------------
// Label glyphs: the printable codes of a plain 5x7 font, one byte per
// column, top row in bit 0.

constexpr uint8_t glyphColumns[95][5] = {
    {0x00, 0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x5f, 0x00, 0x00}, {0x00, 0x07, 0x00, 0x07, 0x00},
    {0x14, 0x7f, 0x14, 0x7f, 0x14}, {0x24, 0x2a, 0x7f, 0x2a, 0x12}, {0x23, 0x13, 0x08, 0x64, 0x62},
    {0x36, 0x49, 0x55, 0x22, 0x50}, {0x00, 0x05, 0x03, 0x00, 0x00}, {0x00, 0x1c, 0x22, 0x41, 0x00},
    {0x00, 0x41, 0x22, 0x1c, 0x00}, {0x08, 0x2a, 0x1c, 0x2a, 0x08}, {0x08, 0x08, 0x3e, 0x08, 0x08},
    {0x00, 0x50, 0x30, 0x00, 0x00}, {0x08, 0x08, 0x08, 0x08, 0x08}, {0x00, 0x60, 0x60, 0x00, 0x00},
    {0x20, 0x10, 0x08, 0x04, 0x02}, {0x3e, 0x51, 0x49, 0x45, 0x3e}, {0x00, 0x42, 0x7f, 0x40, 0x00},
    {0x42, 0x61, 0x51, 0x49, 0x46}, {0x21, 0x41, 0x45, 0x4b, 0x31}, {0x18, 0x14, 0x12, 0x7f, 0x10},
    {0x27, 0x45, 0x45, 0x45, 0x39}, {0x3c, 0x4a, 0x49, 0x49, 0x30}, {0x01, 0x71, 0x09, 0x05, 0x03},
    {0x36, 0x49, 0x49, 0x49, 0x36}, {0x06, 0x49, 0x49, 0x29, 0x1e}, {0x00, 0x36, 0x36, 0x00, 0x00},
    {0x00, 0x56, 0x36, 0x00, 0x00}, {0x08, 0x14, 0x22, 0x41, 0x00}, {0x14, 0x14, 0x14, 0x14, 0x14},
    {0x00, 0x41, 0x22, 0x14, 0x08}, {0x02, 0x01, 0x51, 0x09, 0x06}, {0x32, 0x49, 0x79, 0x41, 0x3e},
    {0x7e, 0x11, 0x11, 0x11, 0x7e}, {0x7f, 0x49, 0x49, 0x49, 0x36}, {0x3e, 0x41, 0x41, 0x41, 0x22},
    {0x7f, 0x41, 0x41, 0x22, 0x1c}, {0x7f, 0x49, 0x49, 0x49, 0x41}, {0x7f, 0x09, 0x09, 0x09, 0x01},
    {0x3e, 0x41, 0x49, 0x49, 0x7a}, {0x7f, 0x08, 0x08, 0x08, 0x7f}, {0x00, 0x41, 0x7f, 0x41, 0x00},
    {0x20, 0x40, 0x41, 0x3f, 0x01}, {0x7f, 0x08, 0x14, 0x22, 0x41}, {0x7f, 0x40, 0x40, 0x40, 0x40},
    {0x7f, 0x02, 0x0c, 0x02, 0x7f}, {0x7f, 0x04, 0x08, 0x10, 0x7f}, {0x3e, 0x41, 0x41, 0x41, 0x3e},
    {0x7f, 0x09, 0x09, 0x09, 0x06}, {0x3e, 0x41, 0x51, 0x21, 0x5e}, {0x7f, 0x09, 0x19, 0x29, 0x46},
    {0x46, 0x49, 0x49, 0x49, 0x31}, {0x01, 0x01, 0x7f, 0x01, 0x01}, {0x3f, 0x40, 0x40, 0x40, 0x3f},
    {0x1f, 0x20, 0x40, 0x20, 0x1f}, {0x3f, 0x40, 0x38, 0x40, 0x3f}, {0x63, 0x14, 0x08, 0x14, 0x63},
    {0x07, 0x08, 0x70, 0x08, 0x07}, {0x61, 0x51, 0x49, 0x45, 0x43}, {0x00, 0x7f, 0x41, 0x41, 0x00},
    {0x02, 0x04, 0x08, 0x10, 0x20}, {0x00, 0x41, 0x41, 0x7f, 0x00}, {0x04, 0x02, 0x01, 0x02, 0x04},
    {0x40, 0x40, 0x40, 0x40, 0x40}, {0x00, 0x01, 0x02, 0x04, 0x00}, {0x20, 0x54, 0x54, 0x54, 0x78},
    {0x7f, 0x48, 0x44, 0x44, 0x38}, {0x38, 0x44, 0x44, 0x44, 0x20}, {0x38, 0x44, 0x44, 0x48, 0x7f},
    {0x38, 0x54, 0x54, 0x54, 0x18}, {0x08, 0x7e, 0x09, 0x01, 0x02}, {0x0c, 0x52, 0x52, 0x52, 0x3e},
    {0x7f, 0x08, 0x04, 0x04, 0x78}, {0x00, 0x44, 0x7d, 0x40, 0x00}, {0x20, 0x40, 0x44, 0x3d, 0x00},
    {0x7f, 0x10, 0x28, 0x44, 0x00}, {0x00, 0x41, 0x7f, 0x40, 0x00}, {0x7c, 0x04, 0x18, 0x04, 0x78},
    {0x7c, 0x08, 0x04, 0x04, 0x78}, {0x38, 0x44, 0x44, 0x44, 0x38}, {0x7c, 0x14, 0x14, 0x14, 0x08},
    {0x08, 0x14, 0x14, 0x18, 0x7c}, {0x7c, 0x08, 0x04, 0x04, 0x08}, {0x48, 0x54, 0x54, 0x54, 0x20},
    {0x04, 0x3f, 0x44, 0x40, 0x20}, {0x3c, 0x40, 0x40, 0x20, 0x7c}, {0x1c, 0x20, 0x40, 0x20, 0x1c},
    {0x3c, 0x40, 0x30, 0x40, 0x3c}, {0x44, 0x28, 0x10, 0x28, 0x44}, {0x0c, 0x50, 0x50, 0x50, 0x3c},
    {0x44, 0x64, 0x54, 0x4c, 0x44}, {0x00, 0x08, 0x36, 0x41, 0x00}, {0x00, 0x00, 0x7f, 0x00, 0x00},
    {0x00, 0x41, 0x36, 0x08, 0x00}, {0x10, 0x08, 0x08, 0x10, 0x08},
};

// Codes 0..126 as eight rows each, the leftmost pixel in the top bit.
struct LabelGlyphs {
  uint8_t rows[127][8] = {};
  constexpr LabelGlyphs() {
    for (int code = 32; code < 127; ++code)
      for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 5; ++c)
          if ((glyphColumns[code - 32][c] >> r) & 1)
            rows[code][r] |= static_cast<uint8_t>(0x80 >> c);
  }
};
constexpr LabelGlyphs labelGlyphs;

} // namespace

void convertXImageToRGB24(XImage *image, uint8_t *buffer, int32_t x, int32_t y,
                          uint32_t bufferWidth, uint32_t bufferHeight,
                          const RGB24Palette *palette) {
  if (!image || !image->data || !buffer)
    return;
  RGBChannels channels(image, palette);
  int64_t c0 = std::max<int64_t>(0, -int64_t{x}), r0 = std::max<int64_t>(0, -int64_t{y});
  int64_t c1 = std::min<int64_t>(image->width, int64_t{bufferWidth} - x);
  int64_t r1 = std::min<int64_t>(image->height, int64_t{bufferHeight} - y);
  for (int64_t r = r0; r < r1; ++r) {
    uint8_t *row =
        buffer + (static_cast<size_t>(y + r) * bufferWidth + static_cast<size_t>(x + c0)) * 3;
    for (int64_t c = c0; c < c1; ++c, row += 3)
      channels.put(XGetPixel(image, static_cast<int>(c), static_cast<int>(r)), row);
  }
}

uint8_t *convertXImageToPPM(XImage *image, size_t *size, const RGB24Palette *palette) {
  if (!image || image->width < 0 || image->height < 0)
    return nullptr;
  uint32_t w = static_cast<uint32_t>(image->width), h = static_cast<uint32_t>(image->height);
  char header[80];
  int headerSize = ppmHeader(header, sizeof header, w, h);
  size_t pixels = 0;
  if (!multiplies(w, h, 3, &pixels))
    return nullptr;
  auto *block = static_cast<uint8_t *>(malloc(static_cast<size_t>(headerSize) + pixels));
  if (!block)
    return nullptr;
  memcpy(block, header, static_cast<size_t>(headerSize));
  convertXImageToRGB24(image, block + headerSize, 0, 0, w, h, palette);
  *size = static_cast<size_t>(headerSize) + pixels;
  return block;
}

void freeConvertedImage(uint8_t *block) { free(block); }

Error saveXImageAsPPM(XImage *image, const char *fileName) {
  if (!image || image->width < 0 || image->height < 0)
    return newError("Can't write file '%s': %s", fileName, "no image");
  uint32_t w = static_cast<uint32_t>(image->width), h = static_cast<uint32_t>(image->height);
  size_t pixels = 0;
  if (!multiplies(w, h, 3, &pixels))
    return outOfMemoryError();
  auto *buffer = static_cast<uint8_t *>(mallocTemp(pixels));
  if (!buffer)
    return outOfMemoryError();
  convertXImageToRGB24(image, buffer, 0, 0, w, h);
  Error error = saveRGB24ImageAsPPM(buffer, w, h, fileName);
  freeTemp(buffer);
  return error;
}

Error saveRGB24ImageAsPPM(const uint8_t *buffer, uint32_t width, uint32_t height,
                          const char *fileName) {
  size_t pixels = 0;
  if (!multiplies(width, height, 3, &pixels))
    return newError("Can't write file '%s': %s", fileName, describeErrno(EFBIG));
  bool toOutput = strcmp(fileName, "-") == 0;
  int fd = 1;
  if (!toOutput) {
    if (strlen(fileName) >= 1024)
      return newError("Can't create file '%s': %s", fileName, describeErrno(ENAMETOOLONG));
    fd = open(fileName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
      return newError("Can't create file '%s': %s", fileName, describeErrno(errno));
  } else
    fflush(stdout);
  char header[80];
  int headerSize = ppmHeader(header, sizeof header, width, height);
  Error failed = writeAll(fd, header, static_cast<size_t>(headerSize));
  if (!failed)
    failed = writeAll(fd, buffer, pixels);
  if (!toOutput && close(fd) != 0 && !failed)
    failed = describeErrno(errno);
  return failed ? newError("Can't write file '%s': %s", fileName, failed) : nullptr;
}

void copyRGB24Image(const uint8_t *source, int32_t sourceWidth, int32_t sourceHeight,
                    uint8_t *destination, int32_t destinationWidth, int32_t destinationHeight,
                    int32_t x, int32_t y, int32_t width, int32_t height, int32_t dx, int32_t dy) {
  int64_t sx = x, sy = y, w = width, h = height, tx = dx, ty = dy;
  if (!source || !destination || !clipCopySpan(sx, tx, w, sourceWidth, destinationWidth) ||
      !clipCopySpan(sy, ty, h, sourceHeight, destinationHeight))
    return;
  for (int64_t r = 0; r < h; ++r)
    memmove(destination + ((ty + r) * destinationWidth + tx) * 3,
            source + ((sy + r) * sourceWidth + sx) * 3, static_cast<size_t>(w) * 3);
}

Error resizeRGB24Image(const uint8_t *buffer, uint32_t width, uint32_t height, uint32_t newWidth,
                       uint32_t newHeight, uint8_t **newBuffer) {
  size_t size = 0;
  *newBuffer = nullptr;
  if (!multiplies(newWidth, newHeight, 3, &size))
    return outOfMemoryError();
  auto *out = static_cast<uint8_t *>(calloc(size ? size : 1, 1));
  if (!out)
    return outOfMemoryError();
  size_t rowBytes = size_t{std::min(width, newWidth)} * 3;
  for (uint32_t r = 0; r < std::min(height, newHeight); ++r)
    memcpy(out + size_t{r} * newWidth * 3, buffer + size_t{r} * width * 3, rowBytes);
  *newBuffer = out;
  return nullptr;
}

unsigned long *getXImagePixels(XImage *image, uint32_t *count) {
  *count = 0;
  if (!image || !image->data || image->width <= 0 || image->height <= 0)
    return nullptr;
  PixelSet seen;
  size_t capacity = 64, n = 0;
  auto *list = static_cast<unsigned long *>(malloc(capacity * sizeof(unsigned long)));
  auto add = [&](unsigned long pixel) {
    int added = seen.add(pixel);
    if (added <= 0)
      return added == 0;
    if (n == capacity) {
      auto *bigger = static_cast<unsigned long *>(realloc(list, 2 * capacity * sizeof *list));
      if (!bigger)
        return false;
      list = bigger, capacity *= 2;
    }
    list[n++] = pixel;
    return true;
  };
  bool ok = list && add(XGetPixel(image, 0, 0));
  bool leftToRight = image->format == ZPixmap && image->bits_per_pixel == 8;
  for (int y = image->height - 1; ok && y >= 0; --y)
    for (int i = 0; ok && i < image->width; ++i)
      ok = add(XGetPixel(image, leftToRight ? i : image->width - 1 - i, y));
  if (!ok) {
    free(list);
    logProblem(outOfMemoryError());
    return nullptr;
  }
  if (auto *shrunk = static_cast<unsigned long *>(realloc(list, n * sizeof *list)))
    list = shrunk;
  *count = static_cast<uint32_t>(n);
  return list;
}

uint32_t removeXPixels(unsigned long pixel, unsigned long planeMask, unsigned long *pixels,
                       uint32_t count) {
  uint32_t kept = 0;
  for (uint32_t i = 0; i < count; ++i) {
    unsigned long p = pixels[i];
    bool cell = p == pixel || (planeMask && p > pixel && ((p ^ pixel) & ~planeMask) == 0);
    if (!cell)
      pixels[kept++] = p;
  }
  return kept;
}

uint8_t *initGLImage(GLImage *image, uint8_t *data, uint32_t width, uint32_t height,
                     uint32_t skipPixels, uint32_t skipRows, uint32_t bytesPerComponent,
                     uint32_t components, uint32_t rowLength, int lsbFirst, uint32_t alignment) {
  *image = GLImage{};
  bool bitmap = bytesPerComponent == 0;
  if ((alignment != 1 && alignment != 2 && alignment != 4 && alignment != 8) ||
      (!bitmap && (components < 1 || components > 4 ||
                   (bytesPerComponent != 1 && bytesPerComponent != 2 && bytesPerComponent != 4 &&
                    bytesPerComponent != 8))))
    return nullptr;
  uint64_t length = rowLength ? rowLength : width;
  uint64_t perPixel = uint64_t{bytesPerComponent} * components;
  uint64_t perRow;
  if (bitmap)
    perRow = (length + 8 * alignment - 1) / (8 * alignment) * alignment;
  else if (bytesPerComponent >= alignment)
    perRow = perPixel * length;
  else
    perRow = (perPixel * length + alignment - 1) / alignment * alignment;
  uint64_t size = (uint64_t{height} + skipRows) * perRow;
  if (perRow > UINT32_MAX || size > UINT32_MAX)
    return nullptr;
  if (!data && !(data = static_cast<uint8_t *>(calloc(size ? size : 1, 1))))
    return nullptr;
  image->data = data;
  image->size = static_cast<uint32_t>(size);
  image->skipPixels = skipPixels;
  image->skipRows = skipRows;
  image->bytesPerRow = static_cast<uint32_t>(perRow);
  image->bitmap = bitmap;
  image->lsbFirst = lsbFirst ? 1 : 0;
  image->bytesPerPixel = bitmap ? 0 : static_cast<uint32_t>(perPixel);
  return data;
}

namespace {

// The byte offset of a pixel (and the bit for a bitmap); false outside.
bool locateGLPixel(const GLImage *image, uint32_t x, uint32_t y, uint64_t *offset, uint8_t *bit) {
  uint64_t column = uint64_t{x} + image->skipPixels, row = uint64_t{y} + image->skipRows;
  uint64_t start = row * image->bytesPerRow;
  if (image->bitmap) {
    if (column / 8 >= image->bytesPerRow)
      return false;
    *offset = start + column / 8;
    *bit = static_cast<uint8_t>(image->lsbFirst ? 1u << (column % 8) : 0x80u >> (column % 8));
    return *offset < image->size;
  }
  uint64_t within = column * image->bytesPerPixel;
  if (within + image->bytesPerPixel > image->bytesPerRow)
    return false;
  *offset = start + within;
  return *offset + image->bytesPerPixel <= image->size;
}

} // namespace

bool getGLImagePixel(const GLImage *image, uint32_t x, uint32_t y, uint8_t *bytes) {
  uint64_t offset = 0;
  uint8_t bit = 0;
  if (!image->data || !locateGLPixel(image, x, y, &offset, &bit))
    return false;
  if (image->bitmap)
    bytes[0] = image->data[offset] & bit;
  else
    memcpy(bytes, image->data + offset, image->bytesPerPixel);
  return true;
}

bool setGLImagePixel(GLImage *image, uint32_t x, uint32_t y, const uint8_t *bytes) {
  uint64_t offset = 0;
  uint8_t bit = 0;
  if (!image->data || !locateGLPixel(image, x, y, &offset, &bit))
    return false;
  if (image->bitmap)
    image->data[offset] = bytes[0] ? image->data[offset] | bit : image->data[offset] & ~bit;
  else
    memcpy(image->data + offset, bytes, image->bytesPerPixel);
  return true;
}

void convertXBitmapImageToGLImage(XImage *image, int32_t x, int32_t y, int32_t width,
                                  int32_t height, GLImage *gl, int32_t gx, int32_t gy) {
  if (!image || !image->data || !gl || gl->bytesPerPixel > maxGLImageBytesPerPixel)
    return;
  for (int64_t r = 0; r < height; ++r) {
    int64_t sy = int64_t{y} + height - 1 - r, ty = int64_t{gy} + r;
    if (sy < 0 || sy >= image->height || ty < 0 || ty > UINT32_MAX)
      continue;
    for (int64_t c = 0; c < width; ++c) {
      int64_t sx = int64_t{x} + c, tx = int64_t{gx} + c;
      if (sx < 0 || sx >= image->width || tx < 0 || tx > UINT32_MAX)
        continue;
      unsigned long p = XGetPixel(image, static_cast<int>(sx), static_cast<int>(sy));
      uint8_t bytes[maxGLImageBytesPerPixel] = {
          static_cast<uint8_t>(p), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p >> 16),
          static_cast<uint8_t>(p >> 24)};
      setGLImagePixel(gl, static_cast<uint32_t>(tx), static_cast<uint32_t>(ty), bytes);
    }
  }
}

XImage *labelXImage(XImage *image, int32_t x, int32_t y, const char *text) {
  if (!image || !image->data || !text)
    return nullptr;
  size_t length = strlen(text);
  int64_t w = std::max<int64_t>(image->width, int64_t{x} + 5 * static_cast<int64_t>(length));
  int64_t h = std::max<int64_t>(image->height, int64_t{y} + 8);
  if (w > maxXImageSide || h > maxXImageSide)
    return nullptr;
  XImageFormat format = getXImageFormat(image);
  XImage *out = newXImage(&format, static_cast<uint32_t>(w), static_cast<uint32_t>(h));
  if (!out)
    return nullptr;
  copyFullXImage(image, out, 0, 0);
  // The glyph as a bitmap, then as the image's layout with set pixels all
  // ones, so that it shows on deep images too.
  XImageFormat bits{XYBitmap, 1, 1, 8, MSBFirst, MSBFirst, 8, 0, 0, 0};
  XImageFormat deep = format;
  deep.redMask = deep.greenMask = deep.blueMask = 0;
  XImage glyph;
  unsigned long ones = out->depth >= 32 ? 0xffffffffUL : (1UL << out->depth) - 1;
  XImage *stamp = newXImage(&deep, 5, 8);
  if (!stamp) {
    XDestroyImage(out);
    return nullptr;
  }
  int32_t at = x;
  for (size_t i = 0; i < length; ++i) {
    auto code = static_cast<unsigned char>(text[i]);
    if (code >= 127)
      continue;
    // The glyph record only reads its rows.
    char *rows = reinterpret_cast<char *>(const_cast<uint8_t *>(labelGlyphs.rows[code]));
    if (!initXImage(&glyph, 5, 8, 0, rows, &bits))
      break;
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 5; ++c)
        XPutPixel(stamp, c, r, XGetPixel(&glyph, c, r) ? ones : 0);
    copyXImage(stamp, 0, 0, 5, 8, out, at, y);
    at += 5;
  }
  XDestroyImage(stamp);
  return out;
}
