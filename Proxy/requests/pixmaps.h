// Client pixmaps: the proxy's record of each (`XPixmap`), its uses by GCs
// and windows, and the CreatePixmap and FreePixmap handlers.
//
// Ownership: an XPixmap is made by CreatePixmap and registered in the
// resource table under its id. The table's free function (the id goes by
// FreePixmap or with its client) releases the id's hold; the record itself
// goes when neither the id nor any use holds it. A record whose id went
// while uses remain waits in the display's kept-pixmap list
// (displayContext->keptPixmaps) until its last use is released.
//
// What keeps a pixmap usable when its id goes or its creator leaves: the
// real server itself. FreePixmap is forwarded to every head at once, and a
// departing creator's server connection takes its pixmaps' ids with it;
// each head's server keeps the pixmap's contents alive for as long as its
// own GCs (tile, stipple, clip mask) and windows (background, border) name
// it, as the protocol promises any client. The proxy never names a freed
// pixmap's server id again, so no FreePixmap is ever owed later and the
// client may reuse the id at once; the kept record only keeps the size,
// depth and screen that the GC and window records point at. No backup
// copies are made. Main thread only.
#pragma once

#include "Proxy/wire/records.h"
#include "Proxy/wire/xcore.h"

#include <cstdint>

struct XPixmap {
  XPixmap *next;     // place in the kept-pixmap list
  XPixmap *previous; // none while the pixmap is not in it
  uint32_t id;
  uint16_t width, height, depth;
  uint32_t useCount; // holders besides the id: GC tiles, stipples, clip masks, windows
  XScreen *screen;
  XVisual *visual; // the drawable's, when the pixmap has its depth
  XClient *creator;
  bool idFreed;
};

// Enters the rows of the pixmap requests and the pixmap type's functions.
void registerXPixmapRequests();

// Whether the display offers a pixmap format of the depth.
bool isXPixmapFormatDepth(uint32_t depth);

// A holder takes a use of the pixmap (nothing for none) and gives it back;
// the last release of a pixmap whose id went frees the record.
void useXPixmap(XPixmap *pixmap);
void unuseXPixmap(XPixmap *pixmap);

// What a window or pixmap gives the records made on it: its meta screen,
// depth and visual (none for a pixmap of another depth than its
// drawable's). False for any other id.
bool getXDrawableFacts(uint32_t drawable, XScreen **screen, uint32_t *depth, XVisual **visual);

// A client pixmap's size and depth (the upcall the extensions use); false
// for an id that names none.
bool getXPixmapGeometry(uint32_t pixmap, uint16_t *width, uint16_t *height, uint16_t *depth);

// The number of records in the kept-pixmap list (for tests).
uint32_t countKeptXPixmaps();

XStatus onXCreatePixmap(XCall &call);
XStatus onXFreePixmap(XCall &call);
