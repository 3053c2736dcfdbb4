// The window attributes that need a record of the proxy's: the background
// (none, a pixel, a pixmap or the parent's) and the cursor.
//
// Ownership: the window holds a reference on its cursor record, taken here
// and given back when the cursor changes; nothing else is allocated. Main
// thread only.
#pragma once

#include "Proxy/wire/records.h"

#include <cstdint>

void setXWindowBackgroundPixel(XWindow *window);
void setXWindowBackgroundPixmap(XWindow *window, uint32_t pixmap, XClient *client);
void setXWindowCursor(XWindow *window, uint32_t cursor, XClient *client);
