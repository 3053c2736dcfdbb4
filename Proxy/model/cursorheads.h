// Cursors on the heads: a cursor's image rebuilt on a head's server, scaled
// for a head whose pointer is scaled, and client pixmaps read back from a
// head as pointer images.
//
// Ownership: the images handed back belong to the caller (the owned flag
// of pointerImage2server says whether the caller must destroy the one it
// gets); bit blocks from getXPointerPixmap are malloc'ed and the caller's
// (a PointerImage may take them). The server objects copyXCursor makes on
// the way are freed on the server before it returns; the cursor it makes
// belongs to the client's server connection. RENDER cursors (a frame of a
// picture format) are built through RENDER requests, animated cursors from
// a cursor per frame. Main thread only.
#pragma once

#include "Base/base.h"
#include "Proxy/wire/records.h"
#include "Proxy/wire/xcore.h"

#include <X11/Xlib.h>

// Whether the head shows the pointer at another scale than 1.0 by 1.0.
bool isXHeadPointerScaled(const XHead *head);

// The hot spot on a head: scaled by the head's pointer scale, rounded to
// the nearest integer with ties to even; unchanged at scale 1.0 and 1.0.
void hotspot2server(int32_t *x, int32_t *y, const XHead *head);

// The image for a head: scaled when the head's pointer is; with `convert`,
// copied into the layout of the head's display. The result replaces the
// image given: when *owned is set on entry the old image is destroyed once
// it is replaced, and *owned is set whenever a new image was made. None
// when the conversion fails for want of memory or of the head's display;
// an image the caller owned is destroyed then and *owned cleared.
XImage *pointerImage2server(XImage *image, bool convert, bool *owned, const XHead *head);

// The pixmap's contents as a client's pointer image of its depth (for
// depth 1 a bitmap, least significant bit first, rows padded to whole
// bytes; otherwise packed pixels), read from the head's server, where the
// pixmap may be deeper; `width`, `height` and `depth` are the pixmap's.
// Null when the server gives nothing.
uint8_t *getXPointerPixmap(uint32_t pixmap, uint16_t width, uint16_t height, uint32_t depth,
                           const XHead *head);

// Makes the cursor on the head's server under `serverCursor` with requests
// of `client` written through `writer`: its image and mask scaled for the
// head, the hot spot with them. `created` (when given) runs right after the
// cursor's own request is written, so that its caller can watch that
// request. False when a request cannot be written, or for a RENDER cursor
// without image or while RENDER is not offered.
// The most frames an animated cursor copied to a head may have.
constexpr uint32_t maxXCursorFrames = 4096;
struct XCursorCreated {
  void (*function)(Word context);
  Word context;
};
bool copyXCursor(const XCursor *cursor, XClient *client, const XRequestWriter &writer,
                 uint32_t serverCursor, const XHead *head, XCursorCreated created = {});
// A copy of the cursor on the head's server for the time of a grab, under
// a fresh id of the client (for a cursor its client freed, which has no id
// left on the heads); the caller frees it with FreeCursor. 0 when no cursor
// was made.
uint32_t createTemporaryXCursor(const XCursor *cursor, XClient *client, const XRequestWriter &writer,
                                const XHead *head);
