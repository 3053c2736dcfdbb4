// Graphics contexts: the proxy's shadow of every client GC (`XGC`), kept so
// that each head's copy can be made, translated and rebuilt without asking
// a server, and the CreateGC and FreeGC handlers.
//
// Ownership: an XGC is made by CreateGC and registered in the resource
// table, which frees it with its id (FreeGC, its client's end or a reset);
// until then it holds a use of its tile, stipple and clip mask pixmaps and
// of its font, so that their records outlive their ids while the GC names
// them, and owns the region of its clip rectangles. Main thread only.
#pragma once

#include "Proxy/wire/records.h"
#include "Proxy/wire/xbuilders.h"
#include "Proxy/wire/xcore.h"

#include <cstdint>

struct Region;

// The value-mask bits of a GC (function to arc mode).
constexpr uint32_t xGCValueMask = 0x7fffff;

struct XGC {
  uint32_t id;
  uint32_t depth;
  XScreen *screen;
  XVisual *visual;
  XGCValueRecord values; // arc mode between fill rule and tile
  XPixmap *stippleInUse, *tileInUse, *clipMaskInUse;
  XFont *fontInUse;
  bool clipRectangles; // SetClipRectangles set the clip (the clip mask is None then)
  Region *clipRegion;  // those rectangles, without the clip origin; none when memory was short
};

// Enters the rows of the GC requests and the GC type's functions.
void registerXGCRequests();

// A shadow with the protocol defaults.
void initXGCShadow(XGC *gc, uint32_t id, uint32_t depth, XScreen *screen, XVisual *visual);
// Stores the values of a value list (one 32-bit word per set bit of
// `mask`, in mask-bit order; `count` words are available) as the server
// takes them: in the bits it keeps of each, up to the first value it would
// refuse (an enumeration out of range, dashes of 0, a tile, stipple or clip
// mask that is no pixmap of the GC's screen and depth, a font that is no
// known font). Tiles, stipples, clip masks and fonts are used by the GC.
// Returns the bits stored.
// `client` is the one whose request sets them, named in log lines.
uint32_t setXGCShadowValues(XGC *gc, uint32_t mask, const uint32_t *values, uint32_t count,
                            XClient *client);
// The GC's font, as ChangeGC or a PolyText font shift sets it: a known
// font is used by the GC in place of its previous one; an unknown one is
// logged, the GC keeps its font and the answer is false.
bool setXGCFont(XGC *gc, uint32_t font, XClient *client);
XStatus onXCreateGC(XCall &call);
XStatus onXChangeGC(XCall &call);
XStatus onXCopyGC(XCall &call);
XStatus onXSetClipRectangles(XCall &call);
XStatus onXFreeGC(XCall &call);
