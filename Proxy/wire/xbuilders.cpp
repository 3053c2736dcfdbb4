#include "Proxy/wire/xbuilders.h"

#include "Base/base.h"
#include "Proxy/wire/xprotocol.h"

#include <X11/X.h>
#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>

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

// The record fields of the value-list bits, bit 0 first.
using WindowField = uint32_t XWindowAttributeRecord::*;
constexpr struct {
  uint32_t bit;
  WindowField field;
} windowValues[] = {
    {CWBackPixmap, &XWindowAttributeRecord::backgroundPixmap},
    {CWBackPixel, &XWindowAttributeRecord::backgroundPixel},
    {CWBorderPixmap, &XWindowAttributeRecord::borderPixmap},
    {CWBorderPixel, &XWindowAttributeRecord::borderPixel},
    {CWBitGravity, &XWindowAttributeRecord::bitGravity},
    {CWWinGravity, &XWindowAttributeRecord::winGravity},
    {CWBackingStore, &XWindowAttributeRecord::backingStore},
    {CWBackingPlanes, &XWindowAttributeRecord::backingPlanes},
    {CWBackingPixel, &XWindowAttributeRecord::backingPixel},
    {CWOverrideRedirect, &XWindowAttributeRecord::overrideRedirect},
    {CWSaveUnder, &XWindowAttributeRecord::saveUnder},
    {CWEventMask, &XWindowAttributeRecord::eventMask},
    {CWDontPropagate, &XWindowAttributeRecord::doNotPropagateMask},
    {CWColormap, &XWindowAttributeRecord::colormap},
    {CWCursor, &XWindowAttributeRecord::cursor},
};

using GCField = uint32_t XGCValueRecord::*;
constexpr struct {
  uint32_t bit;
  GCField field; // null: the dash length
} gcValues[] = {
    {GCFunction, &XGCValueRecord::function},
    {GCPlaneMask, &XGCValueRecord::planeMask},
    {GCForeground, &XGCValueRecord::foreground},
    {GCBackground, &XGCValueRecord::background},
    {GCLineWidth, &XGCValueRecord::lineWidth},
    {GCLineStyle, &XGCValueRecord::lineStyle},
    {GCCapStyle, &XGCValueRecord::capStyle},
    {GCJoinStyle, &XGCValueRecord::joinStyle},
    {GCFillStyle, &XGCValueRecord::fillStyle},
    {GCFillRule, &XGCValueRecord::fillRule},
    {GCTile, &XGCValueRecord::tile},
    {GCStipple, &XGCValueRecord::stipple},
    {GCTileStipXOrigin, &XGCValueRecord::tileStippleX},
    {GCTileStipYOrigin, &XGCValueRecord::tileStippleY},
    {GCFont, &XGCValueRecord::font},
    {GCSubwindowMode, &XGCValueRecord::subwindowMode},
    {GCGraphicsExposures, &XGCValueRecord::graphicsExposures},
    {GCClipXOrigin, &XGCValueRecord::clipX},
    {GCClipYOrigin, &XGCValueRecord::clipY},
    {GCClipMask, &XGCValueRecord::clipMask},
    {GCDashOffset, &XGCValueRecord::dashOffset},
    {GCDashList, nullptr},
    {GCArcMode, &XGCValueRecord::arcMode},
};

template <class Table> constexpr bool inBitOrder(const Table &table) {
  uint32_t i = 0;
  for (const auto &entry : table)
    if (entry.bit != 1u << i++)
      return false;
  return true;
}
static_assert(inBitOrder(windowValues) && inBitOrder(gcValues));

template <class Table> constexpr uint32_t bitsOf(const Table &table) {
  return (1u << std::size(table)) - 1;
}
constexpr uint32_t windowValueBits = bitsOf(windowValues);
constexpr uint32_t gcValueBits = bitsOf(gcValues);
constexpr uint32_t configureValueBits = (CWStackMode << 1) - 1;

uint32_t listBytes(uint32_t mask) {
  return xListValueSize * static_cast<uint32_t>(std::popcount(mask));
}

// The values the mask names, in bit order, from `value(bit number)`.
template <class Value> void storeValueList(uint8_t *list, uint32_t mask, Value value) {
  for (uint32_t bit = 0; mask >> bit; ++bit)
    if (mask & (1u << bit)) {
      storeField<uint32_t>(list, value(bit));
      list += xListValueSize;
    }
}

void storeWindowValues(uint8_t *list, uint32_t mask, const XWindowAttributeRecord &a) {
  storeValueList(list, mask, [&a](uint32_t bit) { return a.*windowValues[bit].field; });
}

void storeGCValues(uint8_t *list, uint32_t mask, const XGCValueRecord &v) {
  storeValueList(list, mask, [&v](uint32_t bit) {
    GCField field = gcValues[bit].field;
    // The dash length travels sign-extended, as the client library sends it.
    return field ? v.*field : static_cast<uint32_t>(int32_t{v.dashes});
  });
}

} // namespace

uint32_t *findXGCValue(XGCValueRecord *values, uint32_t bit) {
  if (bit >= std::size(gcValues) || !gcValues[bit].field)
    return nullptr;
  return &(values->*gcValues[bit].field);
}

bool sendXCreateWindow(const XRequestWriter &writer, uint32_t window, uint32_t parent, int16_t x,
                       int16_t y, uint16_t width, uint16_t height, uint16_t borderWidth,
                       uint8_t depth, uint16_t windowClass, uint32_t visual, uint32_t valueMask,
                       const XWindowAttributeRecord &attributes) {
  namespace f = xproto::CreateWindow;
  valueMask &= windowValueBits;
  uint8_t *r = reserveXRequest(writer, f::opcode, depth, f::size + listBytes(valueMask));
  if (!r)
    return false;
  storeField<uint32_t>(r + f::wid, window);
  storeField<uint32_t>(r + f::parent, parent);
  storeField<int16_t>(r + f::x, x);
  storeField<int16_t>(r + f::y, y);
  storeField<uint16_t>(r + f::width, width);
  storeField<uint16_t>(r + f::height, height);
  storeField<uint16_t>(r + f::borderWidth, borderWidth);
  storeField<uint16_t>(r + f::class_, windowClass);
  storeField<uint32_t>(r + f::visual, visual);
  storeField<uint32_t>(r + f::valueMask, valueMask);
  storeWindowValues(r + f::size, valueMask, attributes);
  return true;
}

bool sendXChangeWindowAttributes(const XRequestWriter &writer, uint32_t window, uint32_t valueMask,
                                 const XWindowAttributeRecord &attributes) {
  namespace f = xproto::ChangeWindowAttributes;
  valueMask &= windowValueBits;
  uint8_t *r = reserveXRequest(writer, f::opcode, 0, f::size + listBytes(valueMask));
  if (!r)
    return false;
  storeField<uint32_t>(r + f::window, window);
  storeField<uint32_t>(r + f::valueMask, valueMask);
  storeWindowValues(r + f::size, valueMask, attributes);
  return true;
}

bool sendXMapWindow(const XRequestWriter &writer, uint32_t window) {
  namespace f = xproto::MapWindow;
  return sendWithOneField(writer, f::opcode, f::size, f::window, window);
}

bool sendXDestroyWindow(const XRequestWriter &writer, uint32_t window) {
  namespace f = xproto::DestroyWindow;
  return sendWithOneField(writer, f::opcode, f::size, f::window, window);
}

bool sendXConfigureWindow(const XRequestWriter &writer, uint32_t window, uint16_t valueMask,
                          const uint32_t *values) {
  namespace f = xproto::ConfigureWindow;
  valueMask &= configureValueBits;
  uint8_t *r = reserveXRequest(writer, f::opcode, 0, f::size + listBytes(valueMask));
  if (!r)
    return false;
  storeField<uint32_t>(r + f::window, window);
  storeField<uint16_t>(r + f::valueMask, valueMask);
  if (uint32_t bytes = listBytes(valueMask))
    memcpy(r + f::size, values, bytes);
  return true;
}

bool sendXResizeWindow(const XRequestWriter &writer, uint32_t window, uint32_t width,
                       uint32_t height) {
  const uint32_t values[] = {width, height};
  return sendXConfigureWindow(writer, window, CWWidth | CWHeight, values);
}

bool sendXMoveResizeWindow(const XRequestWriter &writer, uint32_t window, int32_t x, int32_t y,
                           uint32_t width, uint32_t height) {
  const uint32_t values[] = {static_cast<uint32_t>(x), static_cast<uint32_t>(y), width, height};
  return sendXConfigureWindow(writer, window, CWX | CWY | CWWidth | CWHeight, values);
}

bool sendXCreateGC(const XRequestWriter &writer, uint32_t gc, uint32_t drawable, uint32_t valueMask,
                   const XGCValueRecord &values) {
  namespace f = xproto::CreateGC;
  valueMask &= gcValueBits;
  uint8_t *r = reserveXRequest(writer, f::opcode, 0, f::size + listBytes(valueMask));
  if (!r)
    return false;
  storeField<uint32_t>(r + f::cid, gc);
  storeField<uint32_t>(r + f::drawable, drawable);
  storeField<uint32_t>(r + f::valueMask, valueMask);
  storeGCValues(r + f::size, valueMask, values);
  return true;
}

bool sendXChangeGC(const XRequestWriter &writer, uint32_t gc, uint32_t valueMask,
                   const XGCValueRecord &values) {
  namespace f = xproto::ChangeGC;
  valueMask &= gcValueBits;
  uint8_t *r = reserveXRequest(writer, f::opcode, 0, f::size + listBytes(valueMask));
  if (!r)
    return false;
  storeField<uint32_t>(r + f::gc, gc);
  storeField<uint32_t>(r + f::valueMask, valueMask);
  storeGCValues(r + f::size, valueMask, values);
  return true;
}

bool sendXFreeGC(const XRequestWriter &writer, uint32_t gc) {
  namespace f = xproto::FreeGC;
  return sendWithOneField(writer, f::opcode, f::size, f::gc, gc);
}

bool sendXFreePixmap(const XRequestWriter &writer, uint32_t pixmap) {
  namespace f = xproto::FreePixmap;
  return sendWithOneField(writer, f::opcode, f::size, f::pixmap, pixmap);
}

bool sendXCreateColormap(const XRequestWriter &writer, uint32_t colormap, uint32_t window,
                         uint32_t visual, uint8_t alloc) {
  namespace f = xproto::CreateColormap;
  uint8_t *r = reserveXRequest(writer, f::opcode, alloc, f::size);
  if (!r)
    return false;
  storeField<uint32_t>(r + f::mid, colormap);
  storeField<uint32_t>(r + f::window, window);
  storeField<uint32_t>(r + f::visual, visual);
  return true;
}

bool sendXFreeColormap(const XRequestWriter &writer, uint32_t colormap) {
  namespace f = xproto::FreeColormap;
  return sendWithOneField(writer, f::opcode, f::size, f::cmap, colormap);
}

bool sendXCreateCursor(const XRequestWriter &writer, uint32_t cursor, uint32_t source, uint32_t mask,
                       uint16_t hotX, uint16_t hotY, uint16_t foreRed, uint16_t foreGreen,
                       uint16_t foreBlue, uint16_t backRed, uint16_t backGreen, uint16_t backBlue) {
  namespace f = xproto::CreateCursor;
  uint8_t *r = reserveXRequest(writer, f::opcode, 0, f::size);
  if (!r)
    return false;
  storeField<uint32_t>(r + f::cid, cursor);
  storeField<uint32_t>(r + f::source, source);
  storeField<uint32_t>(r + f::mask, mask);
  storeField<uint16_t>(r + f::foreRed, foreRed);
  storeField<uint16_t>(r + f::foreGreen, foreGreen);
  storeField<uint16_t>(r + f::foreBlue, foreBlue);
  storeField<uint16_t>(r + f::backRed, backRed);
  storeField<uint16_t>(r + f::backGreen, backGreen);
  storeField<uint16_t>(r + f::backBlue, backBlue);
  storeField<uint16_t>(r + f::x, hotX);
  storeField<uint16_t>(r + f::y, hotY);
  return true;
}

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
  uint8_t *r = reserveXRequest(writer, f::opcode, 0, f::size + xListValueSize);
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
  XWindowAttributeRecord attributes{};
  attributes.eventMask = eventMask;
  return sendXChangeWindowAttributes(writer, window, CWEventMask, attributes);
}

bool sendXMoveWindow(const XRequestWriter &writer, uint32_t window, int32_t x, int32_t y) {
  const uint32_t values[] = {static_cast<uint32_t>(x), static_cast<uint32_t>(y)};
  return sendXConfigureWindow(writer, window, CWX | CWY, values);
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

bool sendXRenderCreatePicture(const XRequestWriter &writer, uint8_t major, uint32_t picture,
                              uint32_t drawable, uint32_t format) {
  namespace f = xext::render::CreatePicture;
  uint8_t *r = reserveXRequest(writer, major, f::opcode, f::size);
  if (!r)
    return false;
  storeField<uint32_t>(r + f::pid, picture);
  storeField<uint32_t>(r + f::drawable, drawable);
  storeField<uint32_t>(r + f::format, format);
  return true;
}

bool sendXRenderFreePicture(const XRequestWriter &writer, uint8_t major, uint32_t picture) {
  namespace f = xext::render::FreePicture;
  uint8_t *r = reserveXRequest(writer, major, f::opcode, f::size);
  if (r)
    storeField<uint32_t>(r + f::picture, picture);
  return r != nullptr;
}

bool sendXRenderCreateCursor(const XRequestWriter &writer, uint8_t major, uint32_t cursor,
                             uint32_t picture, uint16_t x, uint16_t y) {
  namespace f = xext::render::CreateCursor;
  uint8_t *r = reserveXRequest(writer, major, f::opcode, f::size);
  if (!r)
    return false;
  storeField<uint32_t>(r + f::cid, cursor);
  storeField<uint32_t>(r + f::source, picture);
  storeField<uint16_t>(r + f::x, x);
  storeField<uint16_t>(r + f::y, y);
  return true;
}

bool sendXRenderCreateAnimCursor(const XRequestWriter &writer, uint8_t major, uint32_t cursor,
                                 const uint32_t *cursors, const uint32_t *delays, uint32_t count) {
  namespace f = xext::render::CreateAnimCursor;
  namespace e = xext::render::ANIMCURSORELT;
  uint64_t length = f::size + uint64_t{e::size} * count;
  if (length > xBigRequestLimit)
    return false;
  uint8_t *r = reserveXRequest(writer, major, f::opcode, static_cast<uint32_t>(length));
  if (!r)
    return false;
  storeField<uint32_t>(r + f::cid, cursor);
  for (uint32_t i = 0; i < count; ++i) {
    storeField<uint32_t>(r + f::size + i * e::size + e::cursor, cursors[i]);
    storeField<uint32_t>(r + f::size + i * e::size + e::delay, delays[i]);
  }
  return true;
}

bool sendXShmAttach(const XRequestWriter &writer, uint8_t major, uint32_t segment, uint32_t shmid,
                    bool readOnly) {
  namespace f = xext::shm::Attach;
  uint8_t *r = reserveXRequest(writer, major, f::opcode, f::size);
  if (!r)
    return false;
  storeField<uint32_t>(r + f::shmseg, segment);
  storeField<uint32_t>(r + f::shmid, shmid);
  r[f::readOnly] = readOnly ? 1 : 0;
  return true;
}

bool sendXShmDetach(const XRequestWriter &writer, uint8_t major, uint32_t segment) {
  namespace f = xext::shm::Detach;
  uint8_t *r = reserveXRequest(writer, major, f::opcode, f::size);
  if (r)
    storeField<uint32_t>(r + f::shmseg, segment);
  return r != nullptr;
}

bool sendXShmPutImage(const XRequestWriter &writer, uint8_t major, uint32_t drawable, uint32_t gc,
                      const XShmPutImageArea &area, uint8_t depth, uint8_t format, bool sendEvent,
                      uint32_t segment, uint32_t offset) {
  namespace f = xext::shm::PutImage;
  uint8_t *r = reserveXRequest(writer, major, f::opcode, f::size);
  if (!r)
    return false;
  storeField<uint32_t>(r + f::drawable, drawable);
  storeField<uint32_t>(r + f::gc, gc);
  storeField<uint16_t>(r + f::totalWidth, area.totalWidth);
  storeField<uint16_t>(r + f::totalHeight, area.totalHeight);
  storeField<uint16_t>(r + f::srcX, area.sourceX);
  storeField<uint16_t>(r + f::srcY, area.sourceY);
  storeField<uint16_t>(r + f::srcWidth, area.width);
  storeField<uint16_t>(r + f::srcHeight, area.height);
  storeField<int16_t>(r + f::dstX, area.x);
  storeField<int16_t>(r + f::dstY, area.y);
  r[f::depth] = depth;
  r[f::format] = format;
  r[f::sendEvent] = sendEvent ? 1 : 0;
  storeField<uint32_t>(r + f::shmseg, segment);
  storeField<uint32_t>(r + f::offset, offset);
  return true;
}

bool sendXvUngrabPort(const XRequestWriter &writer, uint8_t major, uint32_t port, uint32_t time) {
  namespace f = xext::xv::UngrabPort;
  uint8_t *r = reserveXRequest(writer, major, f::opcode, f::size);
  if (!r)
    return false;
  storeField<uint32_t>(r + f::port, port);
  storeField<uint32_t>(r + f::time, time);
  return true;
}
