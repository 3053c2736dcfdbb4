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

// Each returns false when the writer gives no room; nothing is written then.
bool sendXCopyArea(const XRequestWriter &writer, uint32_t source, uint32_t destination, uint32_t gc,
                   int16_t sourceX, int16_t sourceY, uint16_t width, uint16_t height,
                   int16_t destinationX, int16_t destinationY);
bool sendXCreatePixmap(const XRequestWriter &writer, uint32_t pixmap, uint32_t drawable,
                       uint16_t width, uint16_t height, uint8_t depth);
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
