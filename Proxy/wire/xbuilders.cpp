#include "Proxy/wire/xbuilders.h"

#include "Base/base.h"
#include "Proxy/wire/xprotocol.h"

#include <X11/X.h>
#include <algorithm>
#include <cstring>

uint8_t *reserveXRequest(const XRequestWriter &writer, uint8_t major, uint8_t second,
                         uint32_t length) {
  uint8_t *r = writer.function ? writer.function(writer.context, major, second, length) : nullptr;
  // Pads and unused fields go out as zeros, not as what the buffer held.
  if (r && length > 4)
    memset(r + 4, 0, length - 4);
  return r;
}

namespace {

// A request whose one field is a 32-bit value.
bool sendWithOneField(const XRequestWriter &writer, uint8_t major, uint16_t size, uint16_t offset,
                      uint32_t value) {
  uint8_t *r = reserveXRequest(writer, major, 0, size);
  if (r)
    storeField<uint32_t>(r + offset, value);
  return r != nullptr;
}

} // namespace

bool sendXCopyArea(const XRequestWriter &writer, uint32_t source, uint32_t destination, uint32_t gc,
                   int16_t sourceX, int16_t sourceY, uint16_t width, uint16_t height,
                   int16_t destinationX, int16_t destinationY) {
  namespace f = xproto::CopyArea;
  uint8_t *r = reserveXRequest(writer, f::opcode, 0, f::size);
  if (!r)
    return false;
  storeField<uint32_t>(r + f::srcDrawable, source);
  storeField<uint32_t>(r + f::dstDrawable, destination);
  storeField<uint32_t>(r + f::gc, gc);
  storeField<int16_t>(r + f::srcX, sourceX);
  storeField<int16_t>(r + f::srcY, sourceY);
  storeField<int16_t>(r + f::dstX, destinationX);
  storeField<int16_t>(r + f::dstY, destinationY);
  storeField<uint16_t>(r + f::width, width);
  storeField<uint16_t>(r + f::height, height);
  return true;
}

bool sendXClearArea(const XRequestWriter &writer, uint32_t window, int16_t x, int16_t y,
                    uint16_t width, uint16_t height, bool exposures) {
  namespace f = xproto::ClearArea;
  uint8_t *r = reserveXRequest(writer, f::opcode, exposures ? 1 : 0, f::size);
  if (!r)
    return false;
  storeField<uint32_t>(r + f::window, window);
  storeField<int16_t>(r + f::x, x);
  storeField<int16_t>(r + f::y, y);
  storeField<uint16_t>(r + f::width, width);
  storeField<uint16_t>(r + f::height, height);
  return true;
}

bool sendXChangeGCValue(const XRequestWriter &writer, uint32_t gc, uint32_t bit, uint32_t value) {
  namespace f = xproto::ChangeGC;
  uint8_t *r = reserveXRequest(writer, f::opcode, 0, f::size + 4);
  if (!r)
    return false;
  storeField<uint32_t>(r + f::gc, gc);
  storeField<uint32_t>(r + f::valueMask, bit);
  storeField<uint32_t>(r + f::size, value);
  return true;
}

bool sendXCreatePixmap(const XRequestWriter &writer, uint32_t pixmap, uint32_t drawable,
                       uint16_t width, uint16_t height, uint8_t depth) {
  namespace f = xproto::CreatePixmap;
  uint8_t *r = reserveXRequest(writer, f::opcode, depth, f::size);
  if (!r)
    return false;
  storeField<uint32_t>(r + f::pid, pixmap);
  storeField<uint32_t>(r + f::drawable, drawable);
  storeField<uint16_t>(r + f::width, width);
  storeField<uint16_t>(r + f::height, height);
  return true;
}

bool sendXStoreColor(const XRequestWriter &writer, uint32_t colormap, uint32_t pixel, uint16_t red,
                     uint16_t green, uint16_t blue) {
  namespace f = xproto::StoreColors;
  namespace item = xproto::COLORITEM;
  uint8_t *r = reserveXRequest(writer, f::opcode, 0, f::size + item::size);
  if (!r)
    return false;
  storeField<uint32_t>(r + f::cmap, colormap);
  uint8_t *cell = r + f::size;
  storeField<uint32_t>(cell + item::pixel, pixel);
  storeField<uint16_t>(cell + item::red, red);
  storeField<uint16_t>(cell + item::green, green);
  storeField<uint16_t>(cell + item::blue, blue);
  cell[item::flags] = DoRed | DoGreen | DoBlue;
  return true;
}

bool sendXSelectInput(const XRequestWriter &writer, uint32_t window, uint32_t eventMask) {
  namespace f = xproto::ChangeWindowAttributes;
  uint8_t *r = reserveXRequest(writer, f::opcode, 0, f::size + 4);
  if (!r)
    return false;
  storeField<uint32_t>(r + f::window, window);
  storeField<uint32_t>(r + f::valueMask, CWEventMask);
  storeField<uint32_t>(r + f::size, eventMask);
  return true;
}

bool sendXMoveWindow(const XRequestWriter &writer, uint32_t window, int32_t x, int32_t y) {
  namespace f = xproto::ConfigureWindow;
  uint8_t *r = reserveXRequest(writer, f::opcode, 0, f::size + 8);
  if (!r)
    return false;
  storeField<uint32_t>(r + f::window, window);
  storeField<uint16_t>(r + f::valueMask, CWX | CWY);
  storeField<int32_t>(r + f::size, x);
  storeField<int32_t>(r + f::size + 4, y);
  return true;
}

bool sendXGetImage(const XRequestWriter &writer, uint8_t format, uint32_t drawable, int16_t x,
                   int16_t y, uint16_t width, uint16_t height, uint32_t planeMask) {
  namespace f = xproto::GetImage;
  uint8_t *r = reserveXRequest(writer, f::opcode, format, f::size);
  if (!r)
    return false;
  storeField<uint32_t>(r + f::drawable, drawable);
  storeField<int16_t>(r + f::x, x);
  storeField<int16_t>(r + f::y, y);
  storeField<uint16_t>(r + f::width, width);
  storeField<uint16_t>(r + f::height, height);
  storeField<uint32_t>(r + f::planeMask, planeMask);
  return true;
}

bool sendXPutXImage(const XRequestWriter &writer, uint32_t drawable, uint32_t gc,
                    const XPutImageData &image, int16_t x, int16_t y, uint32_t maxRequestBytes) {
  namespace f = xproto::PutImage;
  if (!image.width || !image.height || !image.planes)
    return true; // nothing to draw
  // Columns past the last coordinate land nowhere; without them a row of
  // any layout fits a request of the normal length.
  uint32_t width = image.width;
  if (int32_t{x} + int64_t{width} > xCoordinateEnd)
    width = static_cast<uint32_t>(xCoordinateEnd - int32_t{x});
  bool whole = width == image.width;
  uint64_t bytesPerLine = whole ? image.bytesPerLine
                                : (uint64_t{image.leftPad + width} * image.bitsPerPixel + image.scanlinePad - 1) /
                                      image.scanlinePad * image.scanlinePad / 8;
  if (!image.scanlinePad || !bytesPerLine || bytesPerLine > image.bytesPerLine)
    return false;
  uint32_t dataLimit = maxRequestBytes > f::size ? (maxRequestBytes - f::size) & ~3u : 0;
  uint64_t rowsFitting = dataLimit / (bytesPerLine * image.planes);
  uint32_t rows = static_cast<uint32_t>(std::min<uint64_t>(rowsFitting, image.height));
  if (!rows)
    return false;
  for (uint32_t top = 0; top < image.height; top += rows) {
    uint32_t height = image.height - top < rows ? image.height - top : rows;
    size_t band = static_cast<size_t>(bytesPerLine) * height;
    size_t bytes = band * image.planes;
    uint8_t *r = reserveXRequest(writer, f::opcode, image.format,
                                 static_cast<uint32_t>(f::size + ((bytes + 3) & ~size_t{3})));
    if (!r)
      return false;
    storeField<uint32_t>(r + f::drawable, drawable);
    storeField<uint32_t>(r + f::gc, gc);
    storeField<uint16_t>(r + f::width, static_cast<uint16_t>(width));
    storeField<uint16_t>(r + f::height, static_cast<uint16_t>(height));
    storeField<int16_t>(r + f::dstX, x);
    storeField<int16_t>(r + f::dstY, static_cast<int16_t>(y + static_cast<int32_t>(top)));
    r[f::leftPad] = image.leftPad;
    r[f::depth] = image.depth;
    uint8_t *out = r + f::size;
    for (uint32_t plane = 0; plane < image.planes; ++plane) {
      const uint8_t *from = image.data + (size_t{plane} * image.height + top) * image.bytesPerLine;
      if (whole) {
        memcpy(out + plane * band, from, band);
        continue;
      }
      for (uint32_t row = 0; row < height; ++row)
        memcpy(out + plane * band + row * bytesPerLine, from + size_t{row} * image.bytesPerLine,
               static_cast<size_t>(bytesPerLine));
    }
  }
  return true;
}

bool sendXGrabPointer(const XRequestWriter &writer, bool ownerEvents, uint32_t window,
                      uint16_t eventMask, uint8_t pointerMode, uint8_t keyboardMode,
                      uint32_t confineTo, uint32_t cursor) {
  namespace f = xproto::GrabPointer;
  uint8_t *r = reserveXRequest(writer, f::opcode, ownerEvents ? 1 : 0, f::size);
  if (!r)
    return false;
  storeField<uint32_t>(r + f::grabWindow, window);
  storeField<uint16_t>(r + f::eventMask, eventMask);
  r[f::pointerMode] = pointerMode;
  r[f::keyboardMode] = keyboardMode;
  storeField<uint32_t>(r + f::confineTo, confineTo);
  storeField<uint32_t>(r + f::cursor, cursor);
  storeField<uint32_t>(r + f::time, 0);
  return true;
}

bool sendXUngrabPointer(const XRequestWriter &writer) {
  namespace f = xproto::UngrabPointer;
  return sendWithOneField(writer, f::opcode, f::size, f::time, 0);
}

bool sendXGrabKeyboard(const XRequestWriter &writer, bool ownerEvents, uint32_t window,
                       uint8_t pointerMode, uint8_t keyboardMode) {
  namespace f = xproto::GrabKeyboard;
  uint8_t *r = reserveXRequest(writer, f::opcode, ownerEvents ? 1 : 0, f::size);
  if (!r)
    return false;
  storeField<uint32_t>(r + f::grabWindow, window);
  storeField<uint32_t>(r + f::time, 0);
  r[f::pointerMode] = pointerMode;
  r[f::keyboardMode] = keyboardMode;
  return true;
}

bool sendXUngrabKeyboard(const XRequestWriter &writer) {
  namespace f = xproto::UngrabKeyboard;
  return sendWithOneField(writer, f::opcode, f::size, f::time, 0);
}

bool sendXUngrabButton(const XRequestWriter &writer, uint8_t button, uint32_t window,
                       uint16_t modifiers) {
  namespace f = xproto::UngrabButton;
  uint8_t *r = reserveXRequest(writer, f::opcode, button, f::size);
  if (!r)
    return false;
  storeField<uint32_t>(r + f::grabWindow, window);
  storeField<uint16_t>(r + f::modifiers, modifiers);
  return true;
}

bool sendXUngrabKey(const XRequestWriter &writer, uint8_t key, uint32_t window, uint16_t modifiers) {
  namespace f = xproto::UngrabKey;
  uint8_t *r = reserveXRequest(writer, f::opcode, key, f::size);
  if (!r)
    return false;
  storeField<uint32_t>(r + f::grabWindow, window);
  storeField<uint16_t>(r + f::modifiers, modifiers);
  return true;
}

bool sendXAllowEvents(const XRequestWriter &writer, uint8_t mode) {
  namespace f = xproto::AllowEvents;
  uint8_t *r = reserveXRequest(writer, f::opcode, mode, f::size);
  if (r)
    storeField<uint32_t>(r + f::time, 0);
  return r != nullptr;
}

bool sendXSetInputFocus(const XRequestWriter &writer, uint32_t focus, uint8_t revertTo) {
  namespace f = xproto::SetInputFocus;
  uint8_t *r = reserveXRequest(writer, f::opcode, revertTo, f::size);
  if (!r)
    return false;
  storeField<uint32_t>(r + f::focus, focus);
  storeField<uint32_t>(r + f::time, 0);
  return true;
}

bool sendXWarpPointer(const XRequestWriter &writer, uint32_t window, int16_t x, int16_t y) {
  namespace f = xproto::WarpPointer;
  uint8_t *r = reserveXRequest(writer, f::opcode, 0, f::size);
  if (!r)
    return false;
  storeField<uint32_t>(r + f::srcWindow, 0);
  storeField<uint32_t>(r + f::dstWindow, window);
  storeField<uint32_t>(r + f::srcX, 0);
  storeField<uint32_t>(r + f::srcWidth, 0);
  storeField<int16_t>(r + f::dstX, x);
  storeField<int16_t>(r + f::dstY, y);
  return true;
}

bool sendXQueryPointer(const XRequestWriter &writer, uint32_t window) {
  namespace f = xproto::QueryPointer;
  return sendWithOneField(writer, f::opcode, f::size, f::window, window);
}

bool sendXFreeCursor(const XRequestWriter &writer, uint32_t cursor) {
  namespace f = xproto::FreeCursor;
  return sendWithOneField(writer, f::opcode, f::size, f::cursor, cursor);
}

bool sendXFreePixmap(const XRequestWriter &writer, uint32_t pixmap) {
  namespace f = xproto::FreePixmap;
  return sendWithOneField(writer, f::opcode, f::size, f::pixmap, pixmap);
}
