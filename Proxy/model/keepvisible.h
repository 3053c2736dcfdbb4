// The rule that keeps top-level windows inside what the heads show: the
// parts of a meta screen no head covers, and the moves of windows, size
// hints and ConfigureRequest events that would put a window there.
//
// Ownership: the keep-visible region belongs to its XScreen. A window that
// must move is moved by the request layer, through the upcall table's
// moveWindow. Main thread only.
#pragma once

#include "Base/rect.h"
#include "Proxy/wire/records.h"

#include <cstdint>

void recalcXKeepWindowsVisible(XScreen *screen);
// True when the rectangle (meta-screen coordinates) was moved.
bool keepRectangleVisible(Rect *rect, const XScreen *screen);
bool isXWindowKeepVisibleExempt(const XWindow *window);
void keepXWindowVisible(XWindow *window, XClient *client);
void keepChildWindowsVisible(XWindow *window);
// The check of a window that became viewable.
void keepRealizedXWindowVisible(XWindow *window, XClient *client);
// WM_SIZE_HINTS data (flags, x, y, width, height, ...) of `count` words.
void keepXWMHintsVisible(XWindow *window, uint32_t *hints, uint32_t count);
// A ConfigureRequest event in the proxy's byte order.
void keepXConfigureRequestEventVisible(uint8_t *event);
