// The pointer code's questions of the window tree: the window under a
// point, the application window a window manager framed, and the cursor
// shown at a point of a meta screen.
//
// Ownership: nothing is allocated; the records returned belong to the
// tree. Main thread only.
#pragma once

#include "Proxy/wire/records.h"

#include <cstdint>

// The deepest viewable window under the point, from `window` down, as the
// pointer finds it: inside its bounding shape and its input shape; the
// window itself when no child holds it.
XWindow *findXWindowByPosition(XWindow *window, int32_t x, int32_t y);
// The application window a window manager framed inside `top`, or none.
XWindow *findXApplicationWindow(XWindow *top);
// The cursor shown at a point of the meta screen, or none.
XCursor *findXCursorOfPointer(XScreen *screen, int32_t x, int32_t y);
