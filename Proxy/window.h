// The proxy's window tree and window bookkeeping.
#pragma once

#include "Base/rect.h"
#include "Proxy/records.h"

#include <cstdint>

void freeResponseInfo(ResponseWindowInfo *info);
void freeKeptResponseInfos();

// A window's meta screen and its rectangle in root coordinates (border
// excluded); false when no window has that id.
bool getXWindowGeometry(uint32_t id, XScreen **screen, Rect *rect);
