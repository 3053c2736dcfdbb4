#include "Proxy/model/translateimage.h"

#include "Base/error.h"
#include "Base/logging.h"
#include "Proxy/model/translate.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xvisual.h"
#include "XToolkit/ximagescale.h"

#include <X11/X.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// The record's own functions; XGetPixel and friends come with a header
// whose Region clashes with the proxy's.
unsigned long getPixel(XImage *image, int x, int y) { return image->f.get_pixel(image, x, y); }
void putPixel(XImage *image, int x, int y, unsigned long pixel) { image->f.put_pixel(image, x, y, pixel); }
void destroyImage(XImage *image) { image->f.destroy_image(image); }

uint32_t depthMask(uint32_t depth) { return depth >= 32 ? 0xffffffffu : (1u << depth) - 1; }

// The bits of `value` under `mask`, moved down next to each other in their
// order: an XYPixmap of the mask's planes holds them so.
uint32_t packPlanes(uint32_t value, uint32_t mask) {
  uint32_t packed = 0, out = 1;
  for (uint32_t bit = 1; bit && bit <= mask; bit <<= 1)
    if (mask & bit) {
      if (value & bit)
        packed |= out;
      out <<= 1;
    }
  return packed;
}

} // namespace

bool isXImageToConvert(uint32_t depth, const XVisual *visual, const XHead *head) {
  return depth >= 2 && needXPixelConversion(visual, head) != nullptr;
}

XImage *image2server(XImage *image, const XVisual *visual, const XHead *head, uint32_t width,
                     uint32_t height) {
  if (!image || !head || !head->display || !width || !height)
    return nullptr;
  const XVisual *server = image->depth == 1 ? nullptr : needXPixelConversion(visual, head);
  uint32_t depth = server ? serverDepthOf(server) : static_cast<uint32_t>(image->depth);
  if (!server && isXImageSupported(image, head->display) &&
      width == static_cast<uint32_t>(image->width) && height == static_cast<uint32_t>(image->height))
    return image;
  int format = image->format == XYPixmap && depth > 1 ? ZPixmap : image->format;
  XImageFormat layout = getXDisplayImageFormat(head->display, format, depth, nullptr);
  XImage *out = newXImage(&layout, width, height);
  if (!out) {
    logProblem(outOfMemoryError());
    return nullptr;
  }
  if (!server) {
    if (!copyAndScaleXImage(image, 0, 0, image->width, image->height, out, 0, 0,
                            static_cast<int32_t>(width), static_cast<int32_t>(height), rotateNone)) {
      destroyImage(out);
      return nullptr;
    }
    return out;
  }
  // Each destination pixel from its nearest source pixel, converted on the
  // way: converting in place after a copy would lose what a shallower
  // server depth cuts off.
  std::vector<int32_t> columns(width);
  for (uint32_t c = 0; c < width; ++c)
    columns[c] = getXImageMapEntry(0, image->width, static_cast<int32_t>(width), static_cast<int32_t>(c), false);
  for (uint32_t r = 0; r < height; ++r) {
    int32_t sy = getXImageMapEntry(0, image->height, static_cast<int32_t>(height), static_cast<int32_t>(r), false);
    for (uint32_t c = 0; c < width; ++c)
      putPixel(out, static_cast<int>(c), static_cast<int>(r),
               convertPixelToVisual(static_cast<uint32_t>(getPixel(image, columns[c], sy)), visual, server));
  }
  return out;
}

XImage *image2client(XImage *image, uint32_t depth, bool *owned, const XHead *head) {
  if (!image || static_cast<uint32_t>(image->depth) == depth)
    return image;
  XImage *out = nullptr;
  if (head && head->display) {
    XImageFormat layout = getXDisplayImageFormat(head->display, image->format, depth, nullptr);
    out = newXImage(&layout, static_cast<uint32_t>(image->width), static_cast<uint32_t>(image->height));
  }
  if (out && !copyXImage(image, 0, 0, image->width, image->height, out, 0, 0)) {
    destroyImage(out);
    out = nullptr;
  }
  if (!out)
    logProblem(outOfMemoryError());
  if (*owned)
    destroyImage(image);
  *owned = out != nullptr;
  return out;
}

XImage *pointerImage2client(XImage *image, uint32_t depth) {
  static XImage record;
  if (!image)
    return nullptr;
  XImageFormat layout = depth == 1 ? getXBitmapImageFormat() : getXPixmapImageFormat(depth);
  bool made = initXImage(&record, static_cast<uint32_t>(image->width), static_cast<uint32_t>(image->height),
                         0, nullptr, &layout);
  if (made) {
    fasterXInitImage(&record);
    copyXImage(image, 0, 0, image->width, image->height, &record, 0, 0);
  } else {
    logProblem(outOfMemoryError());
  }
  destroyImage(image);
  return made ? &record : nullptr;
}

bool getImage2client(const XHead *head, const uint8_t *data, size_t length, uint32_t width,
                     uint32_t height, uint32_t format, uint32_t depth, XClientImage *client,
                     int32_t x, int32_t y, const XVisual *visual) {
  if (!head || !head->display || !client || (format != XYPixmap && format != ZPixmap))
    return false;
  XImageFormat layout = getXDisplayImageFormat(head->display, static_cast<int>(format), depth, nullptr);
  uint32_t bytesPerLine;
  size_t size;
  if (!width || !height)
    return length == 0;
  if (!getXImageDataSize(&layout, width, height, 0, &bytesPerLine, &size) || size != length)
    return false;
  bool planes = client->layout.format == XYPixmap;
  if (!client->layout.depth)
    return true; // a plane mask without a plane of the depth: no data
  XImage from, to;
  if (!initXImage(&from, width, height, 0, reinterpret_cast<char *>(const_cast<uint8_t *>(data)), &layout) ||
      !initXImage(&to, client->width, client->height, 0, reinterpret_cast<char *>(client->data),
                  &client->layout))
    return false;
  const XVisual *server = needXPixelConversion(visual, head);
  uint32_t mask = client->planeMask & depthMask(client->depth);
  int64_t firstRow = std::max<int64_t>(0, -int64_t{y}), firstColumn = std::max<int64_t>(0, -int64_t{x});
  int64_t endRow = std::min<int64_t>(height, int64_t{client->height} - y);
  int64_t endColumn = std::min<int64_t>(width, int64_t{client->width} - x);
  for (int64_t r = firstRow; r < endRow; ++r)
    for (int64_t c = firstColumn; c < endColumn; ++c) {
      auto pixel = static_cast<uint32_t>(getPixel(&from, static_cast<int>(c), static_cast<int>(r)));
      if (server)
        pixel = pixelToXClient(pixel, server, visual);
      pixel &= mask;
      putPixel(&to, static_cast<int>(x + c), static_cast<int>(y + r), planes ? packPlanes(pixel, mask) : pixel);
    }
  return true;
}

bool placeXImageData(XClientImage *image, const uint8_t *data, uint32_t length, uint32_t width,
                     uint32_t height, int32_t x, int32_t y) {
  XImage from{}, to{};
  XImageFormat layout = image->layout;
  if (!initXImage(&from, width, height, 0, reinterpret_cast<char *>(const_cast<uint8_t *>(data)), &layout) ||
      getXImageDataBytes(&from) != length ||
      !initXImage(&to, image->width, image->height, 0, reinterpret_cast<char *>(image->data), &layout))
    return false;
  uint32_t bytesPerPixel = layout.format == ZPixmap && layout.bitsPerPixel % 8 == 0 ? layout.bitsPerPixel / 8 : 0;
  for (uint32_t row = 0; row < height; ++row) {
    int32_t ty = y + static_cast<int32_t>(row);
    if (ty < 0 || ty >= static_cast<int32_t>(image->height))
      continue;
    if (bytesPerPixel && x >= 0 && x + width <= image->width) {
      memcpy(image->data + static_cast<size_t>(ty) * to.bytes_per_line + static_cast<size_t>(x) * bytesPerPixel,
             data + static_cast<size_t>(row) * from.bytes_per_line, width * bytesPerPixel);
      continue;
    }
    for (uint32_t column = 0; column < width; ++column) {
      int32_t tx = x + static_cast<int32_t>(column);
      if (tx >= 0 && tx < static_cast<int32_t>(image->width))
        putPixel(&to, tx, ty, getPixel(&from, static_cast<int>(column), static_cast<int>(row)));
    }
  }
  return true;
}
