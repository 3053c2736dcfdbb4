// The image writer of PutImage, which the copies that the proxy makes in
// parts use too.
#pragma once

#include "Proxy/wire/records.h"

#include <X11/Xlib.h>

#include <cstdint>

// Writes an image made for the head at (x, y) of the client's drawable with
// the client's GC, as PutImage requests on the client's server connection,
// the ids translated for the head. False when a request cannot be written.
bool sendXImage(ServerConnection *connection, const XHead *head, uint32_t drawable, uint32_t gc,
                const XImage *image, int16_t x, int16_t y);
