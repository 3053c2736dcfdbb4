// The proxy's window tree and window bookkeeping.
#pragma once

#include "Base/rect.h"
#include "Proxy/wire/records.h"

void freeResponseInfo(ResponseWindowInfo *info);
void freeKeptResponseInfos();

#include <cstdint>

// The proxy's record of a window. For now only the meta screens' root
// windows are kept, made at start-up and after every reset and owned by the
// resource table (client 0), which frees them when their id goes.
struct XWindow {
  uint32_t id;
  XScreen *screen;
  XVisual *visual;
  XWindow *parent;
  int32_t x, y;
  uint32_t width, height;
  uint32_t borderWidth;
  uint8_t depth;
  uint8_t windowClass;
  uint8_t mapped;
};

// Makes the root window record of a meta screen and registers it under
// `id`; null when memory is short.
XWindow *createRootWindowRecord(XScreen *screen, uint32_t id);

// The window's inside in root coordinates: each window's position is its
// border's corner in its parent's inside.
Rect getXWindowRootRect(const XWindow *window);
// A window's meta screen and its rectangle in root coordinates (border
// excluded); false when no window has that id.
bool getXWindowGeometry(uint32_t id, XScreen **screen, Rect *rect);
