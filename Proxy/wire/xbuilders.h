// Requests the proxy composes itself, written through a server connection's
// request writer with the fields of the protocol description. Ids are
// expected already translated for the head; values go out as given, in the
// proxy's byte order.
//
// Ownership: nothing is kept; the writer's connection owns the bytes.
// Main thread only.
#pragma once

#include "Proxy/wire/xcore.h"

#include <cstdint>

// Room for one request of `length` bytes with its header written, the
// rest zero; null when the writer gives none.
uint8_t *reserveXRequest(const XRequestWriter &writer, uint8_t major, uint8_t second,
                         uint32_t length);

// A value list holds one 32-bit value per set bit of its mask, in bit order.
constexpr uint32_t xListValueSize = sizeof(uint32_t);

// Window attributes as the X client library lays them out, one 32-bit
// value each (save-under before the event masks, override-redirect after
// them); a request takes those its mask names, in mask-bit order.
struct XWindowAttributeRecord {
  uint32_t backgroundPixmap, backgroundPixel, borderPixmap, borderPixel, bitGravity, winGravity;
  uint32_t backingStore, backingPlanes, backingPixel, saveUnder, eventMask, doNotPropagateMask;
  uint32_t overrideRedirect, colormap, cursor;
};

// GC values, with arc mode between fill rule and tile, and the dash length
// as one signed byte.
struct XGCValueRecord {
  uint32_t function, planeMask, foreground, background, lineWidth, lineStyle, capStyle;
  uint32_t joinStyle, fillStyle, fillRule, arcMode, tile, stipple, tileStippleX, tileStippleY;
  uint32_t font, subwindowMode, graphicsExposures, clipX, clipY, clipMask, dashOffset;
  int8_t dashes;
};

// The value of a GC mask bit (its bit number) in the record; null for the
// dash length, which has no 32-bit field, and for bits past arc mode.
uint32_t *findXGCValue(XGCValueRecord *values, uint32_t bit);

// Each returns false when the writer gives no room; nothing is written then.
// Mask bits the request does not know are left out.
bool sendXCreateWindow(const XRequestWriter &writer, uint32_t window, uint32_t parent, int16_t x,
                       int16_t y, uint16_t width, uint16_t height, uint16_t borderWidth,
                       uint8_t depth, uint16_t windowClass, uint32_t visual, uint32_t valueMask,
                       const XWindowAttributeRecord &attributes);
bool sendXChangeWindowAttributes(const XRequestWriter &writer, uint32_t window, uint32_t valueMask,
                                 const XWindowAttributeRecord &attributes);
bool sendXMapWindow(const XRequestWriter &writer, uint32_t window);
bool sendXDestroyWindow(const XRequestWriter &writer, uint32_t window);
// `values`: one per set bit of the mask, copied as given (x, y, width,
// height, border width, sibling, stack mode).
bool sendXConfigureWindow(const XRequestWriter &writer, uint32_t window, uint16_t valueMask,
                          const uint32_t *values);
// ConfigureWindow with width and height alone, never the position.
bool sendXResizeWindow(const XRequestWriter &writer, uint32_t window, uint32_t width,
                       uint32_t height);
bool sendXMoveResizeWindow(const XRequestWriter &writer, uint32_t window, int32_t x, int32_t y,
                           uint32_t width, uint32_t height);
bool sendXCreateGC(const XRequestWriter &writer, uint32_t gc, uint32_t drawable, uint32_t valueMask,
                   const XGCValueRecord &values);
bool sendXChangeGC(const XRequestWriter &writer, uint32_t gc, uint32_t valueMask,
                   const XGCValueRecord &values);
bool sendXFreeGC(const XRequestWriter &writer, uint32_t gc);
bool sendXFreePixmap(const XRequestWriter &writer, uint32_t pixmap);
bool sendXCreateColormap(const XRequestWriter &writer, uint32_t colormap, uint32_t window,
                         uint32_t visual, uint8_t alloc);
bool sendXFreeColormap(const XRequestWriter &writer, uint32_t colormap);
bool sendXCreateCursor(const XRequestWriter &writer, uint32_t cursor, uint32_t source, uint32_t mask,
                       uint16_t hotX, uint16_t hotY, uint16_t foreRed, uint16_t foreGreen,
                       uint16_t foreBlue, uint16_t backRed, uint16_t backGreen, uint16_t backBlue);
bool sendXCopyArea(const XRequestWriter &writer, uint32_t source, uint32_t destination, uint32_t gc,
                   int16_t sourceX, int16_t sourceY, uint16_t width, uint16_t height,
                   int16_t destinationX, int16_t destinationY);
bool sendXCreatePixmap(const XRequestWriter &writer, uint32_t pixmap, uint32_t drawable,
                       uint16_t width, uint16_t height, uint8_t depth);
bool sendXClearArea(const XRequestWriter &writer, uint32_t window, int16_t x, int16_t y,
                    uint16_t width, uint16_t height, bool exposures);
// ChangeGC of the one value of `bit` (a value-mask bit).
bool sendXChangeGCValue(const XRequestWriter &writer, uint32_t gc, uint32_t bit, uint32_t value);
// One colour cell, all three channels.
bool sendXStoreColor(const XRequestWriter &writer, uint32_t colormap, uint32_t pixel, uint16_t red,
                     uint16_t green, uint16_t blue);
// ChangeWindowAttributes with the event mask alone (also for a mask of 0).
bool sendXSelectInput(const XRequestWriter &writer, uint32_t window, uint32_t eventMask);
// ConfigureWindow with x and y alone.
bool sendXMoveWindow(const XRequestWriter &writer, uint32_t window, int32_t x, int32_t y);
// GetImage of a rectangle of a drawable.
bool sendXGetImage(const XRequestWriter &writer, uint8_t format, uint32_t drawable, int16_t x,
                   int16_t y, uint16_t width, uint16_t height, uint32_t planeMask);

// Image data as a PutImage carries it: `planes` blocks (one per plane of an
// XYPixmap, else one) of `height` rows of `bytesPerLine` bytes, each row
// holding `leftPad` + `width` pixels padded to the scanline pad.
struct XPutImageData {
  uint8_t format, depth, leftPad;
  uint16_t width, height;
  uint32_t bitsPerPixel; // 1 for the XY formats
  uint32_t scanlinePad;  // 8, 16 or 32
  uint32_t bytesPerLine;
  uint32_t planes;
  const uint8_t *data;
};

// One past the largest coordinate a drawable has (32767).
constexpr int32_t xCoordinateEnd = 0x8000;

// The image at (x, y) of the drawable in PutImage requests of at most
// `maxRequestBytes` bytes each (the largest request the connection's server
// takes), bands of whole rows; columns from xCoordinateEnd on are left out.
// False when a request cannot be written or the layout is unsound (also
// when one row does not fit a request); the requests written before stay
// written.
bool sendXPutXImage(const XRequestWriter &writer, uint32_t drawable, uint32_t gc,
                    const XPutImageData &image, int16_t x, int16_t y, uint32_t maxRequestBytes);

// Pointer, keyboard and focus requests; times go out as CurrentTime, the
// proxy having checked the client's time itself.
bool sendXGrabPointer(const XRequestWriter &writer, bool ownerEvents, uint32_t window,
                      uint16_t eventMask, uint8_t pointerMode, uint8_t keyboardMode,
                      uint32_t confineTo, uint32_t cursor);
bool sendXUngrabPointer(const XRequestWriter &writer);
bool sendXGrabKeyboard(const XRequestWriter &writer, bool ownerEvents, uint32_t window,
                       uint8_t pointerMode, uint8_t keyboardMode);
bool sendXUngrabKeyboard(const XRequestWriter &writer);
bool sendXUngrabButton(const XRequestWriter &writer, uint8_t button, uint32_t window,
                       uint16_t modifiers);
bool sendXUngrabKey(const XRequestWriter &writer, uint8_t key, uint32_t window, uint16_t modifiers);
bool sendXAllowEvents(const XRequestWriter &writer, uint8_t mode);
bool sendXSetInputFocus(const XRequestWriter &writer, uint32_t focus, uint8_t revertTo);
// Source None: the warp is unconditional.
bool sendXWarpPointer(const XRequestWriter &writer, uint32_t window, int16_t x, int16_t y);
bool sendXQueryPointer(const XRequestWriter &writer, uint32_t window);
bool sendXFreeCursor(const XRequestWriter &writer, uint32_t cursor);

// RENDER requests of the proxy's own, under RENDER's major opcode as the
// proxy offers it (the server's).
// CreatePicture without values.
bool sendXRenderCreatePicture(const XRequestWriter &writer, uint8_t major, uint32_t picture,
                              uint32_t drawable, uint32_t format);
bool sendXRenderFreePicture(const XRequestWriter &writer, uint8_t major, uint32_t picture);
bool sendXRenderCreateCursor(const XRequestWriter &writer, uint8_t major, uint32_t cursor,
                             uint32_t picture, uint16_t x, uint16_t y);
// `count` frames, each a cursor and its delay in milliseconds.
bool sendXRenderCreateAnimCursor(const XRequestWriter &writer, uint8_t major, uint32_t cursor,
                                 const uint32_t *cursors, const uint32_t *delays, uint32_t count);

// MIT-SHM requests of the proxy's own, under MIT-SHM's major opcode as the
// proxy offers it (the server's, which is where they go). The segment id is
// the server's.
bool sendXShmAttach(const XRequestWriter &writer, uint8_t major, uint32_t segment, uint32_t shmid,
                    bool readOnly);
bool sendXShmDetach(const XRequestWriter &writer, uint8_t major, uint32_t segment);
// The source rectangle (sourceX, sourceY, width, height) of a total image
// of totalWidth x totalHeight lying at `offset` in the segment, put at
// (x, y) of the drawable.
struct XShmPutImageArea {
  uint16_t totalWidth, totalHeight;
  uint16_t sourceX, sourceY, width, height;
  int16_t x, y;
};
bool sendXShmPutImage(const XRequestWriter &writer, uint8_t major, uint32_t drawable, uint32_t gc,
                      const XShmPutImageArea &area, uint8_t depth, uint8_t format, bool sendEvent,
                      uint32_t segment, uint32_t offset);

// XVideo's UngrabPort of the proxy's own, under XVideo's major opcode (the
// server's); the port is the server's.
bool sendXvUngrabPort(const XRequestWriter &writer, uint8_t major, uint32_t port, uint32_t time);
