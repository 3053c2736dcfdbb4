// CopyArea and CopyPlane on the heads of a meta screen. Every head holds a
// full-size copy of each window but has pixels only where it shows the
// window; pixmaps are whole on every head. A copy goes to every head as
// the client sent it while each head that shows the destination (every
// head, for a pixmap) holds all the source pixels that any head shows.
// Otherwise the proxy makes the copy in parts: it reads the shown source
// pixels from the heads that show them and puts them on each head with the
// client's GC (CopyPlane's plane as a bitmap in the GC's foreground and
// background), and sends the rest of the source rectangle, which no head
// shows, as copies of their own, so that each server paints the window
// background there and reports what a single server would. The
// GraphicsExpose and NoExpose events of every head's copies are merged per
// request by the event handlers. Exposures of a window that a single
// server reports as their bounding box (too many rectangles) are painted
// and reported so by the proxy, the heads' own reports held back.
//
// Ownership: the images read back are the handler's and freed before it
// returns. Main thread only.
#pragma once

#include "Base/rect.h"
#include "Proxy/model/resource.h"
#include "Proxy/wire/records.h"
#include "Proxy/wire/xcore.h"

struct XCopy {
  XLocatedDrawable source, destination;
  XGC *gc;   // none when the proxy does not know it: the servers judge it
  Rect area; // the destination rectangle, clipped to a window's size
};

// Sends the call's CopyArea or CopyPlane, already checked, to the heads.
XStatus sendXCopy(XCall &call, const XCopy &copy);
