#include "Proxy/wire/xrequests.h"

#include "Base/base.h"
#include "Base/error.h"
#include "Proxy/connections/clientconnection.h"
#include "Proxy/connections/responsepacket.h"
#include "Proxy/connections/serverconnection.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t pad4(uint32_t n) { return (n + 3) & ~3u; }

uint8_t *reserve(const XRequestWriter &writer, uint8_t major, uint8_t second, uint32_t length) {
  if (!writer.function)
    return nullptr;
  uint8_t *request = writer.function(writer.context, major, second, length);
  if (request)
    memset(request + 4, 0, length - 4);
  return request;
}

uint8_t *reserve(ServerConnection *connection, uint8_t major, uint8_t second, uint32_t length) {
  uint8_t *request = connection ? newXServerRequest(connection, major, second, length) : nullptr;
  if (request)
    memset(request + 4, 0, length - 4);
  return request;
}

void put32(uint8_t *p, uint32_t v) { storeField<uint32_t>(p, v); }
void put16(uint8_t *p, uint16_t v) { storeField<uint16_t>(p, v); }

bool simple(const XRequestWriter &writer, uint8_t major, uint32_t id) {
  uint8_t *r = reserve(writer, major, 0, 8);
  if (!r)
    return false;
  put32(r + 4, id);
  return true;
}

uint16_t currentSequence(const XClient *client) {
  return static_cast<uint16_t>(client ? client->requestCount : 0);
}

} // namespace

uint32_t collectXWindowAttributes(uint32_t mask, const XAttributeRecord *a, uint32_t *values) {
  // Mask bit order differs from the record's: override-redirect (0x200)
  // comes before save-under (0x400).
  const uint32_t byBit[15] = {a->backgroundPixmap, a->backgroundPixel, a->borderPixmap,
                              a->borderPixel,      a->bitGravity,      a->winGravity,
                              a->backingStore,     a->backingPlanes,   a->backingPixel,
                              a->overrideRedirect, a->saveUnder,       a->eventMask,
                              a->doNotPropagateMask, a->colormap,      a->cursor};
  uint32_t n = 0;
  for (uint32_t bit = 0; bit < 15; ++bit)
    if (mask & (1u << bit))
      values[n++] = byBit[bit];
  return n;
}

uint32_t collectXGCValues(uint32_t mask, const XGCValueRecord *g, uint32_t *values) {
  // Arc mode sits between fill rule and tile in the record but is the last
  // mask bit; the dashes byte is sign-extended.
  const uint32_t byBit[23] = {g->function,    g->planeMask,   g->foreground,    g->background,
                              g->lineWidth,   g->lineStyle,   g->capStyle,      g->joinStyle,
                              g->fillStyle,   g->fillRule,    g->tile,          g->stipple,
                              g->tileStippleX, g->tileStippleY, g->font,        g->subwindowMode,
                              g->graphicsExposures, g->clipX, g->clipY,         g->clipMask,
                              g->dashOffset,  static_cast<uint32_t>(static_cast<int32_t>(g->dashes)),
                              g->arcMode};
  uint32_t n = 0;
  for (uint32_t bit = 0; bit < 23; ++bit)
    if (mask & (1u << bit))
      values[n++] = byBit[bit];
  return n;
}

bool sendXAllowEvents(const XRequestWriter &writer, uint8_t mode, uint32_t time) {
  uint8_t *r = reserve(writer, X_AllowEvents, mode, 8);
  if (!r)
    return false;
  put32(r + 4, time);
  return true;
}

bool sendXChangeWindowAttributes(const XRequestWriter &writer, uint32_t window, uint32_t mask,
                                 const XAttributeRecord *attributes) {
  mask &= xWindowAttributeMask;
  uint32_t values[15];
  uint32_t n = collectXWindowAttributes(mask, attributes, values);
  uint8_t *r = reserve(writer, X_ChangeWindowAttributes, 0, 12 + 4 * n);
  if (!r)
    return false;
  put32(r + 4, window);
  put32(r + 8, mask);
  memcpy(r + 12, values, 4 * n);
  return true;
}

bool sendXConfigureWindow(const XRequestWriter &writer, uint32_t window, uint16_t mask,
                          const uint32_t *values) {
  uint32_t n = static_cast<uint32_t>(__builtin_popcount(mask));
  uint8_t *r = reserve(writer, X_ConfigureWindow, 0, 12 + 4 * n);
  if (!r)
    return false;
  put32(r + 4, window);
  put16(r + 8, mask);
  if (n)
    memcpy(r + 12, values, 4 * n);
  return true;
}

bool sendXResizeWindow(const XRequestWriter &writer, uint32_t window, uint32_t width,
                       uint32_t height) {
  uint8_t *r = reserve(writer, X_ConfigureWindow, 0, 20);
  if (!r)
    return false;
  put32(r + 4, window);
  put16(r + 8, CWWidth | CWHeight);
  put32(r + 12, width);
  put32(r + 16, height);
  return true;
}

bool sendXCopyArea(const XRequestWriter &writer, uint32_t source, uint32_t destination, uint32_t gc,
                   int16_t sourceX, int16_t sourceY, uint16_t width, uint16_t height,
                   int16_t destinationX, int16_t destinationY) {
  uint8_t *r = reserve(writer, X_CopyArea, 0, 28);
  if (!r)
    return false;
  put32(r + 4, source);
  put32(r + 8, destination);
  put32(r + 12, gc);
  put16(r + 16, static_cast<uint16_t>(sourceX));
  put16(r + 18, static_cast<uint16_t>(sourceY));
  put16(r + 20, static_cast<uint16_t>(destinationX));
  put16(r + 22, static_cast<uint16_t>(destinationY));
  put16(r + 24, width);
  put16(r + 26, height);
  return true;
}

bool sendXCreateColormap(const XRequestWriter &writer, uint32_t colormap, uint32_t window,
                         uint32_t visual, uint8_t alloc) {
  uint8_t *r = reserve(writer, X_CreateColormap, alloc, 16);
  if (!r)
    return false;
  put32(r + 4, colormap);
  put32(r + 8, window);
  put32(r + 12, visual);
  return true;
}

bool sendXCreateCursor(const XRequestWriter &writer, uint32_t cursor, uint32_t source,
                       uint32_t mask, uint16_t x, uint16_t y, uint16_t foreRed,
                       uint16_t foreGreen, uint16_t foreBlue, uint16_t backRed,
                       uint16_t backGreen, uint16_t backBlue) {
  uint8_t *r = reserve(writer, X_CreateCursor, 0, 32);
  if (!r)
    return false;
  put32(r + 4, cursor);
  put32(r + 8, source);
  put32(r + 12, mask);
  const uint16_t colors[6] = {foreRed, foreGreen, foreBlue, backRed, backGreen, backBlue};
  for (int i = 0; i < 6; ++i)
    put16(r + 16 + 2 * i, colors[i]);
  put16(r + 28, x);
  put16(r + 30, y);
  return true;
}

bool sendXCreateGC(const XRequestWriter &writer, uint32_t gc, uint32_t drawable, uint32_t mask,
                   const XGCValueRecord *values) {
  mask &= xGCValueMask;
  uint32_t words[23];
  uint32_t n = collectXGCValues(mask, values, words);
  uint8_t *r = reserve(writer, X_CreateGC, 0, 16 + 4 * n);
  if (!r)
    return false;
  put32(r + 4, gc);
  put32(r + 8, drawable);
  put32(r + 12, mask);
  memcpy(r + 16, words, 4 * n);
  return true;
}

bool sendXCreatePixmap(const XRequestWriter &writer, uint32_t pixmap, uint32_t drawable,
                       uint16_t width, uint16_t height, uint8_t depth) {
  uint8_t *r = reserve(writer, X_CreatePixmap, depth, 16);
  if (!r)
    return false;
  put32(r + 4, pixmap);
  put32(r + 8, drawable);
  put16(r + 12, width);
  put16(r + 14, height);
  return true;
}

bool sendXCreateWindow(const XRequestWriter &writer, uint32_t window, uint32_t parent, int16_t x,
                       int16_t y, uint16_t width, uint16_t height, uint16_t borderWidth,
                       uint8_t depth, uint16_t windowClass, uint32_t visual, uint32_t mask,
                       const XAttributeRecord *attributes) {
  mask &= xWindowAttributeMask;
  uint32_t values[15];
  uint32_t n = collectXWindowAttributes(mask, attributes, values);
  uint8_t *r = reserve(writer, X_CreateWindow, depth, 32 + 4 * n);
  if (!r)
    return false;
  put32(r + 4, window);
  put32(r + 8, parent);
  put16(r + 12, static_cast<uint16_t>(x));
  put16(r + 14, static_cast<uint16_t>(y));
  put16(r + 16, width);
  put16(r + 18, height);
  put16(r + 20, borderWidth);
  put16(r + 22, windowClass);
  put32(r + 24, visual);
  put32(r + 28, mask);
  memcpy(r + 32, values, 4 * n);
  return true;
}

bool sendXDestroyWindow(const XRequestWriter &writer, uint32_t window) {
  return simple(writer, X_DestroyWindow, window);
}
bool sendXFreeColormap(const XRequestWriter &writer, uint32_t colormap) {
  return simple(writer, X_FreeColormap, colormap);
}
bool sendXFreeCursor(const XRequestWriter &writer, uint32_t cursor) {
  return simple(writer, X_FreeCursor, cursor);
}
bool sendXFreeGC(const XRequestWriter &writer, uint32_t gc) { return simple(writer, X_FreeGC, gc); }
bool sendXFreePixmap(const XRequestWriter &writer, uint32_t pixmap) {
  return simple(writer, X_FreePixmap, pixmap);
}
bool sendXMapWindow(const XRequestWriter &writer, uint32_t window) {
  return simple(writer, X_MapWindow, window);
}

bool sendXSelectInput(const XRequestWriter &writer, uint32_t window, uint32_t eventMask) {
  uint8_t *r = reserve(writer, X_ChangeWindowAttributes, 0, 16);
  if (!r)
    return false;
  put32(r + 4, window);
  put32(r + 8, CWEventMask);
  put32(r + 12, eventMask);
  return true;
}

bool xpUngrabServer(const XRequestWriter &writer) {
  return reserve(writer, X_UngrabServer, 0, 4) != nullptr;
}

bool sendXPutXImage(const XRequestWriter &writer, uint32_t drawable, uint32_t gc,
                    const struct _XImage *image, int16_t x, int16_t y) {
  if (!image || image->height <= 0 || image->width <= 0)
    return image != nullptr;
  uint32_t height = static_cast<uint32_t>(image->height);
  uint32_t perLine = image->bytes_per_line > 0 ? static_cast<uint32_t>(image->bytes_per_line) : 0;
  uint32_t planes = image->format == XYPixmap && image->depth > 0 ? static_cast<uint32_t>(image->depth) : 1;
  // An XYPixmap band carries every plane's rows: the band is sized for all
  // of them, so no request outgrows the normal form.
  uint64_t bandLine = static_cast<uint64_t>(perLine ? perLine : 1) * planes;
  if (bandLine > xPutImageBandBytes)
    return false; // not one row fits a request
  uint32_t rows = static_cast<uint32_t>(xPutImageBandBytes / bandLine);
  if (rows > height)
    rows = height;
  const uint8_t *data = reinterpret_cast<const uint8_t *>(image->data);
  for (uint32_t first = 0; first < height; first += rows) {
    uint32_t band = height - first < rows ? height - first : rows;
    uint32_t bytes = perLine * band * planes;
    uint8_t *r = reserve(writer, X_PutImage, static_cast<uint8_t>(image->format), 24 + pad4(bytes));
    if (!r)
      return false;
    put32(r + 4, drawable);
    put32(r + 8, gc);
    put16(r + 12, static_cast<uint16_t>(image->width));
    put16(r + 14, static_cast<uint16_t>(band));
    put16(r + 16, static_cast<uint16_t>(x));
    put16(r + 18, static_cast<uint16_t>(y + first));
    r[20] = static_cast<uint8_t>(image->xoffset);
    r[21] = static_cast<uint8_t>(image->depth);
    if (!data || !bytes)
      continue;
    for (uint32_t plane = 0; plane < planes; ++plane)
      memcpy(r + 24 + plane * perLine * band,
             data + (static_cast<size_t>(plane) * height + first) * perLine,
             static_cast<size_t>(perLine) * band);
  }
  return true;
}

// On a server connection.

uint8_t *sendXGrabKeyboard(ServerConnection *connection, uint32_t window, bool ownerEvents,
                           uint8_t pointerMode, uint8_t keyboardMode) {
  uint8_t *r = reserve(connection, X_GrabKeyboard, ownerEvents, 16);
  if (r) {
    put32(r + 4, window);
    r[12] = pointerMode;
    r[13] = keyboardMode;
  }
  return r;
}

uint8_t *sendXMoveResizeWindow(ServerConnection *connection, uint32_t window, int32_t x,
                               int32_t y, uint32_t width, uint32_t height) {
  uint8_t *r = reserve(connection, X_ConfigureWindow, 0, 28);
  if (r) {
    put32(r + 4, window);
    put16(r + 8, CWX | CWY | CWWidth | CWHeight);
    put32(r + 12, static_cast<uint32_t>(x));
    put32(r + 16, static_cast<uint32_t>(y));
    put32(r + 20, width);
    put32(r + 24, height);
  }
  return r;
}

uint8_t *sendXMoveWindow(ServerConnection *connection, uint32_t window, int32_t x, int32_t y) {
  uint8_t *r = reserve(connection, X_ConfigureWindow, 0, 20);
  if (r) {
    put32(r + 4, window);
    put16(r + 8, CWX | CWY);
    put32(r + 12, static_cast<uint32_t>(x));
    put32(r + 16, static_cast<uint32_t>(y));
  }
  return r;
}

// UngrabButton and UngrabKey share one layout: detail, window, modifiers.
static uint8_t *sendXUngrab(ServerConnection *connection, uint8_t opcode, uint8_t detail,
                            uint32_t window, uint16_t modifiers) {
  uint8_t *r = reserve(connection, opcode, detail, 12);
  if (r) {
    put32(r + 4, window);
    put16(r + 8, modifiers);
  }
  return r;
}

uint8_t *sendXUngrabButton(ServerConnection *connection, uint8_t button, uint32_t window,
                           uint16_t modifiers) {
  return sendXUngrab(connection, X_UngrabButton, button, window, modifiers);
}

uint8_t *sendXUngrabKey(ServerConnection *connection, uint8_t key, uint32_t window,
                        uint16_t modifiers) {
  return sendXUngrab(connection, X_UngrabKey, key, window, modifiers);
}

uint8_t *sendXGrabPointer(ServerConnection *connection, uint32_t window, bool ownerEvents,
                          uint16_t eventMask, uint8_t pointerMode, uint8_t keyboardMode,
                          uint32_t confineTo, uint32_t cursor) {
  uint8_t *r = reserve(connection, X_GrabPointer, ownerEvents, 24);
  if (r) {
    put32(r + 4, window);
    put16(r + 8, eventMask);
    r[10] = pointerMode;
    r[11] = keyboardMode;
    put32(r + 12, confineTo);
    put32(r + 16, cursor);
  }
  return r;
}

uint8_t *sendXSetInputFocus(ServerConnection *connection, uint32_t focus, uint8_t revertTo) {
  uint8_t *r = reserve(connection, X_SetInputFocus, revertTo, 12);
  if (r)
    put32(r + 4, focus);
  return r;
}

uint8_t *sendXUngrabKeyboard(ServerConnection *connection) {
  return reserve(connection, X_UngrabKeyboard, 0, 8);
}

uint8_t *sendXUngrabPointer(ServerConnection *connection) {
  return reserve(connection, X_UngrabPointer, 0, 8);
}

uint8_t *sendXWarpPointer(ServerConnection *connection, uint32_t window, int16_t x, int16_t y) {
  // Source None and an empty source rectangle: the warp is unconditional.
  uint8_t *r = reserve(connection, X_WarpPointer, 0, 24);
  if (r) {
    put32(r + 8, window);
    put16(r + 20, static_cast<uint16_t>(x));
    put16(r + 22, static_cast<uint16_t>(y));
  }
  return r;
}

uint8_t *sendXChangeGC(ServerConnection *connection, uint32_t gc, uint32_t mask,
                       const XGCValueRecord *values) {
  mask &= xGCValueMask;
  uint32_t words[23];
  uint32_t n = collectXGCValues(mask, values, words);
  uint8_t *r = reserve(connection, X_ChangeGC, 0, 12 + 4 * n);
  if (r) {
    put32(r + 4, gc);
    put32(r + 8, mask);
    memcpy(r + 12, words, 4 * n);
  }
  return r;
}

uint8_t *sendXStoreColor(ServerConnection *connection, uint32_t colormap, uint32_t pixel,
                         uint16_t red, uint16_t green, uint16_t blue) {
  uint8_t *r = reserve(connection, X_StoreColors, 0, 20);
  if (r) {
    put32(r + 4, colormap);
    put32(r + 8, pixel);
    put16(r + 12, red);
    put16(r + 14, green);
    put16(r + 16, blue);
    r[18] = DoRed | DoGreen | DoBlue;
  }
  return r;
}

bool sendXGetImage(ServerConnection *connection, uint8_t format, uint32_t drawable, int16_t x,
                   int16_t y, uint16_t width, uint16_t height, uint32_t planeMask) {
  uint8_t *r = reserve(connection, X_GetImage, format, 20);
  if (!r)
    return false;
  put32(r + 4, drawable);
  put16(r + 8, static_cast<uint16_t>(x));
  put16(r + 10, static_cast<uint16_t>(y));
  put16(r + 12, width);
  put16(r + 14, height);
  put32(r + 16, planeMask);
  return true;
}

uint8_t *sendXQueryPointer(ServerConnection *connection, uint32_t window) {
  uint8_t *r = reserve(connection, X_QueryPointer, 0, 8);
  if (r)
    put32(r + 4, window);
  return r;
}

uint8_t *sendXShmPutImage(ServerConnection *connection, uint8_t shmMajor, uint32_t drawable,
                          uint32_t gc, uint16_t totalWidth, uint16_t totalHeight,
                          uint16_t sourceX, uint16_t sourceY, uint16_t sourceWidth,
                          uint16_t sourceHeight, int16_t destinationX, int16_t destinationY,
                          uint8_t depth, uint8_t format, bool sendEvent, uint32_t segment,
                          uint32_t offset) {
  uint8_t *r = reserve(connection, shmMajor, 3, 40);
  if (r) {
    put32(r + 4, drawable);
    put32(r + 8, gc);
    const uint16_t fields[8] = {totalWidth,  totalHeight,  sourceX, sourceY, sourceWidth,
                                sourceHeight, static_cast<uint16_t>(destinationX),
                                static_cast<uint16_t>(destinationY)};
    for (int i = 0; i < 8; ++i)
      put16(r + 12 + 2 * i, fields[i]);
    r[28] = depth;
    r[29] = format;
    r[30] = sendEvent;
    put32(r + 32, segment);
    put32(r + 36, offset);
  }
  return r;
}

// Replies.

void sendXAllocColorReply(XClient *client, const XColorValue *color) {
  uint8_t reply[32] = {};
  put16(reply + 2, currentSequence(client));
  put16(reply + 8, color->red);
  put16(reply + 10, color->green);
  put16(reply + 12, color->blue);
  put32(reply + 16, color->pixel);
  sendReplyToXClient(reply, sizeof reply, "bbsissssi", client);
}

void sendXAllocNamedColorReply(XClient *client, const XColorValue *exact, const XColorValue *visual) {
  uint8_t reply[32] = {};
  put16(reply + 2, currentSequence(client));
  put32(reply + 8, visual->pixel);
  put16(reply + 12, exact->red);
  put16(reply + 14, exact->green);
  put16(reply + 16, exact->blue);
  put16(reply + 18, visual->red);
  put16(reply + 20, visual->green);
  put16(reply + 22, visual->blue);
  sendReplyToXClient(reply, sizeof reply, "bbsiissssss", client);
}

bool sendXAllocColorCellsReply(const uint32_t *pixels, uint32_t pixelCount, const uint32_t *masks,
                               uint32_t maskCount) {
  XClient *client = currentClient;
  if (!client || pixelCount > 0xffff || maskCount > 0xffff)
    return false;
  uint32_t size = 32 + 4 * (pixelCount + maskCount);
  auto *reply = static_cast<uint8_t *>(mallocTemp(size));
  if (!reply)
    return false;
  memset(reply, 0, size);
  put16(reply + 2, currentSequence(client));
  put16(reply + 8, static_cast<uint16_t>(pixelCount));
  put16(reply + 10, static_cast<uint16_t>(maskCount));
  if (pixelCount)
    memcpy(reply + 32, pixels, 4 * pixelCount);
  if (maskCount)
    memcpy(reply + 32 + 4 * pixelCount, masks, 4 * maskCount);
  sendReplyToXClient(reply, size, "bbsissI", client);
  freeTemp(reply);
  return true;
}

bool sendXGetImageReply(XClient *client, uint16_t sequence, uint32_t visual, uint8_t depth,
                        const uint8_t *data, uint32_t length) {
  if (!client || length > 0xfffffff0u - 32)
    return false;
  uint32_t size = 32 + pad4(length);
  auto *reply = static_cast<uint8_t *>(mallocTemp(size));
  if (!reply)
    return false;
  memset(reply, 0, size);
  reply[1] = depth;
  put16(reply + 2, sequence);
  put32(reply + 8, visual);
  if (length)
    memcpy(reply + 32, data, length);
  sendReplyToXClient(reply, size, "bbsii", client);
  freeTemp(reply);
  return true;
}
