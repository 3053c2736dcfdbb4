// Requests the proxy composes itself towards the real server, and the
// replies it composes for clients instead of the server's.
//
// Request builders write through an XRequestWriter (or a server
// connection's own), which reserves the request, writes its first four
// bytes and remembers it for its answer; the builder fills the rest in the
// proxy's order. Each returns false (or null) when no room could be had and
// then writes nothing. Ids are taken as already translated for the head.
// Main thread only.
#pragma once

#include "Proxy/wire/records.h"
#include "Proxy/wire/xcore.h"

#include <cstdint>

struct _XImage;

// Window attributes, one 32-bit word each, in this order.
struct XAttributeRecord {
  uint32_t backgroundPixmap, backgroundPixel, borderPixmap, borderPixel;
  uint32_t bitGravity, winGravity, backingStore, backingPlanes, backingPixel;
  uint32_t saveUnder, eventMask, doNotPropagateMask, overrideRedirect, colormap, cursor;
};

// GC values, with arc mode between fill rule and tile, and the dash length
// as one signed byte.
struct XGCValueRecord {
  uint32_t function, planeMask, foreground, background, lineWidth, lineStyle, capStyle;
  uint32_t joinStyle, fillStyle, fillRule, arcMode, tile, stipple, tileStippleX, tileStippleY;
  uint32_t font, subwindowMode, graphicsExposures, clipX, clipY, clipMask, dashOffset;
  int8_t dashes;
};

constexpr uint32_t xWindowAttributeMask = 0x7fff;
constexpr uint32_t xGCValueMask = 0x7fffff;
// The largest request written in the normal form, less the PutImage header.
constexpr uint32_t xPutImageBandBytes = 0x3fffc - 24;

// The values of the set mask bits in protocol order; returns the count.
uint32_t collectXWindowAttributes(uint32_t mask, const XAttributeRecord *record, uint32_t *values);
uint32_t collectXGCValues(uint32_t mask, const XGCValueRecord *record, uint32_t *values);

// Builders on a writer.
bool sendXAllowEvents(const XRequestWriter &writer, uint8_t mode, uint32_t time);
bool sendXChangeWindowAttributes(const XRequestWriter &writer, uint32_t window, uint32_t mask,
                                 const XAttributeRecord *attributes);
bool sendXConfigureWindow(const XRequestWriter &writer, uint32_t window, uint16_t mask,
                          const uint32_t *values);
bool sendXResizeWindow(const XRequestWriter &writer, uint32_t window, uint32_t width,
                       uint32_t height);
bool sendXCopyArea(const XRequestWriter &writer, uint32_t source, uint32_t destination, uint32_t gc,
                   int16_t sourceX, int16_t sourceY, uint16_t width, uint16_t height,
                   int16_t destinationX, int16_t destinationY);
bool sendXCreateColormap(const XRequestWriter &writer, uint32_t colormap, uint32_t window,
                         uint32_t visual, uint8_t alloc);
bool sendXCreateCursor(const XRequestWriter &writer, uint32_t cursor, uint32_t source,
                       uint32_t mask, uint16_t x, uint16_t y, uint16_t foreRed,
                       uint16_t foreGreen, uint16_t foreBlue, uint16_t backRed,
                       uint16_t backGreen, uint16_t backBlue);
bool sendXCreateGC(const XRequestWriter &writer, uint32_t gc, uint32_t drawable, uint32_t mask,
                   const XGCValueRecord *values);
bool sendXCreatePixmap(const XRequestWriter &writer, uint32_t pixmap, uint32_t drawable,
                       uint16_t width, uint16_t height, uint8_t depth);
bool sendXCreateWindow(const XRequestWriter &writer, uint32_t window, uint32_t parent, int16_t x,
                       int16_t y, uint16_t width, uint16_t height, uint16_t borderWidth,
                       uint8_t depth, uint16_t windowClass, uint32_t visual, uint32_t mask,
                       const XAttributeRecord *attributes);
bool sendXDestroyWindow(const XRequestWriter &writer, uint32_t window);
bool sendXFreeColormap(const XRequestWriter &writer, uint32_t colormap);
bool sendXFreeCursor(const XRequestWriter &writer, uint32_t cursor);
bool sendXFreeGC(const XRequestWriter &writer, uint32_t gc);
bool sendXFreePixmap(const XRequestWriter &writer, uint32_t pixmap);
bool sendXMapWindow(const XRequestWriter &writer, uint32_t window);
bool sendXSelectInput(const XRequestWriter &writer, uint32_t window, uint32_t eventMask);
bool xpUngrabServer(const XRequestWriter &writer);
// PutImage in bands that each fit the normal request form.
bool sendXPutXImage(const XRequestWriter &writer, uint32_t drawable, uint32_t gc,
                    const struct _XImage *image, int16_t x, int16_t y);

// Builders on a server connection (time fields are CurrentTime).
uint8_t *sendXGrabKeyboard(ServerConnection *connection, uint32_t window, bool ownerEvents,
                           uint8_t pointerMode, uint8_t keyboardMode);
uint8_t *sendXMoveResizeWindow(ServerConnection *connection, uint32_t window, int32_t x,
                               int32_t y, uint32_t width, uint32_t height);
uint8_t *sendXMoveWindow(ServerConnection *connection, uint32_t window, int32_t x, int32_t y);
uint8_t *sendXUngrabButton(ServerConnection *connection, uint8_t button, uint32_t window,
                           uint16_t modifiers);
uint8_t *sendXUngrabKey(ServerConnection *connection, uint8_t key, uint32_t window,
                        uint16_t modifiers);
uint8_t *sendXGrabPointer(ServerConnection *connection, uint32_t window, bool ownerEvents,
                          uint16_t eventMask, uint8_t pointerMode, uint8_t keyboardMode,
                          uint32_t confineTo, uint32_t cursor);
uint8_t *sendXSetInputFocus(ServerConnection *connection, uint32_t focus, uint8_t revertTo);
uint8_t *sendXUngrabKeyboard(ServerConnection *connection);
uint8_t *sendXUngrabPointer(ServerConnection *connection);
uint8_t *sendXWarpPointer(ServerConnection *connection, uint32_t window, int16_t x, int16_t y);
uint8_t *sendXChangeGC(ServerConnection *connection, uint32_t gc, uint32_t mask,
                       const XGCValueRecord *values);
uint8_t *sendXStoreColor(ServerConnection *connection, uint32_t colormap, uint32_t pixel,
                         uint16_t red, uint16_t green, uint16_t blue);
bool sendXGetImage(ServerConnection *connection, uint8_t format, uint32_t drawable, int16_t x,
                   int16_t y, uint16_t width, uint16_t height, uint32_t planeMask);
uint8_t *sendXQueryPointer(ServerConnection *connection, uint32_t window);
uint8_t *sendXShmPutImage(ServerConnection *connection, uint8_t shmMajor, uint32_t drawable,
                          uint32_t gc, uint16_t totalWidth, uint16_t totalHeight,
                          uint16_t sourceX, uint16_t sourceY, uint16_t sourceWidth,
                          uint16_t sourceHeight, int16_t destinationX, int16_t destinationY,
                          uint8_t depth, uint8_t format, bool sendEvent, uint32_t segment,
                          uint32_t offset);

// Replies composed for clients.
struct XColorValue {
  uint32_t pixel;
  uint16_t red, green, blue;
};
void sendXAllocColorReply(XClient *client, const XColorValue *color);
void sendXAllocNamedColorReply(XClient *client, const XColorValue *exact, const XColorValue *visual);
bool sendXAllocColorCellsReply(const uint32_t *pixels, uint32_t pixelCount, const uint32_t *masks,
                               uint32_t maskCount);
bool sendXGetImageReply(XClient *client, uint16_t sequence, uint32_t visual, uint8_t depth,
                        const uint8_t *data, uint32_t length);
