// The core drawing requests: ClearArea, CopyArea, CopyPlane, the poly
// requests, FillPoly and the four text requests. A drawing goes to every
// head of its drawable's meta screen with its drawable, GC and font ids
// translated; coordinates stay, as every head holds a full-size copy of
// each window and pixmap. A restricted head (`optimizedDraw`) receives a
// drawing on a window only where the drawing can show on it. CopyArea and
// CopyPlane are checked here and routed by Proxy/requests/copies.h.
//
// Ownership: nothing here keeps state. Main thread only.
#pragma once

#include "Base/base.h"
#include "Base/rect.h"
#include "Proxy/wire/records.h"
#include "Proxy/wire/xcore.h"

#include <cstdint>

// Enters the rows of the drawing requests.
void registerXDrawingRequests();

// Whether a head is left out of a drawing on `window` (none: a pixmap,
// never) that covers `area` in the window's coordinates (none: anywhere
// on the window). Only restricted heads are ever left out.
bool isXHeadSkippedForDrawing(const XHead *head, const XWindow *window, const Rect *area);

// Walks the text items of a PolyText8 (`wide` false) or PolyText16 request
// of `length` bytes and calls `onFont` with the offset of each font
// shift's 4-byte id. Items that do not fit wholly in the request end the
// walk.
void walkXPolyTextItems(const uint8_t *request, uint32_t length, bool wide,
                        void (*onFont)(uint32_t offset, void *data), void *data);
