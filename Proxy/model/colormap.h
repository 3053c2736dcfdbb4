// The proxy's copy of every colormap: a client's colormap exists once per
// head, but it must see one pixel for each colour on every head. The copy
// keeps, for the dynamic classes, the colour of every entry, and for all
// classes the cells that clients hold; colours are allocated on the meta
// screen's colour head and the same cells are then made, with the same
// pixels translated, on every other head through the head's master
// display (servercolormap.h).
//
// Ownership: newXColormap makes the record and registers it under
// resourceColormap; the resource table frees it (arrays, cells, emulation
// table) when the id goes, without touching the heads (a server frees a
// colormap's cells with it). Cells of owner 0 are the proxy's own. A
// client's cells in a colormap that is not its own are also noted in an
// XColormapUse, which is in the colormap's list and in the client's
// resource slot's; it goes with either. Main thread only.
#pragma once

#include "Proxy/model/emulation.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/servercolormap.h"
#include "Proxy/wire/records.h"

#include <cstdint>

struct XColorCell {
  uint32_t owner;     // client number; 0 for the proxy's own cells
  uint32_t pixel;     // the client's pixel
  uint32_t planeMask; // 0 for a single cell
  uint32_t shared;    // 1 for a read-only colour
};

// A client that holds cells in a colormap of another client or of the
// proxy: its departure frees them there without looking at other colormaps.
struct XColormapUse {
  XColormapUse *next; // in the colormap's list
  XColormapUse *previous;
  XColormapUseLink byClient; // in the client's resource slot
  XColormap *colormap;
  uint32_t owner;
};

struct XColormap {
  uint32_t id;
  uint8_t allocAll;
  XScreen *screen;
  XVisual *visual;
  uint16_t *red, *green, *blue; // colormap size entries each; dynamic classes only
  XColorCell *cells;            // in allocation order
  int32_t cellCount;
  int32_t cellRoom;
  XEmulatedColormap *emulation; // when a head carries the visual by an emulation
  XColormapUse *uses;           // other clients holding cells in it
};

// Registers the colormap type's functions with the resource table.
void registerXColormapType();

bool isDynamicXVisual(const XVisual *visual);
XColormap *findXColormap(uint32_t id);
// The head on which the screen's cells are allocated and queried.
XHead *getXColorHead(const XScreen *screen);
// The emulated visual that carries the screen visual on the colour head,
// else on the first head that emulates it; null when no head does.
const XVisual *emulatedXVisualOf(const XScreen *screen, const XVisual *visual);
// Whether the colour head carries the colormap's visual by an emulation.
bool isXColormapEmulated(const XColormap *colormap);

// The zero-filled copy, registered under the id; alloc All records one
// private cell of the owner spanning the map. Null when it cannot be made.
XColormap *newXColormap(uint32_t owner, uint32_t id, XScreen *screen, XVisual *visual,
                        uint8_t alloc);
// The proxy's copy of the screen's default colormap (owner 0), made when
// missing, with the colours the colour head's colormap starts with: the
// server's allocated cells where it uses the server's own map, else black
// and white. Once per set-up, after the colour head's colormap is made.
Error initXDefaultColormapRecord(XScreen *screen);
// Makes the copy's cells, with their colours at their pixels, in a head's
// server colormap (its master display's): read/write cells exactly where
// the copy has them, then every shared colour at once.
Error copyColorCells(XColormap *colormap, XHead *head, uint32_t serverColormap);

// The entry index of a pixel, per channel.
void setRGB16(XColormap *colormap, uint32_t pixel, uint16_t red, uint16_t green, uint16_t blue,
              uint8_t flags);
void getXColor(const XColormap *colormap, uint32_t pixel, XColorItem *colour);

// The pixel after `pixel` in the set of base and plane mask, from base to
// base | mask, then base - 1. For TrueColor and DirectColor the channels'
// parts of the mask advance side by side, so the set's entries of every
// channel come once each.
uint32_t nextXPixelInPlaneMask(uint32_t pixel, const XVisual *visual, uint32_t base,
                                uint32_t mask);

// Records a shared colour and makes its pixel on every other head. When a
// head cannot give the pixel, the heads already done are rolled back, the
// cell is not kept and the result is false; the caller frees the colour
// head's cell.
bool allocSharedColor(uint32_t owner, XColormap *colormap, const XColorItem *colour);
// The same for private cells and planes: every other head must give
// exactly the cells, else everything is rolled back.
bool allocPrivateColors(uint32_t owner, XColormap *colormap, const uint32_t *pixels,
                        uint32_t pixelCount, const uint32_t *masks, uint32_t maskCount);
bool allocPrivatePlanes(uint32_t owner, XColormap *colormap, const uint32_t *pixels,
                        uint32_t pixelCount, uint32_t redMask, uint32_t greenMask,
                        uint32_t blueMask);
// The private cell of the copy that covers the pixel, or null.
const XColorCell *findPrivateXColorCell(const XColormap *colormap, uint32_t pixel);
// Records the items (COLORITEMs of a StoreColors) that fall in private cells and
// stores every item on every other head. False only when memory runs out.
bool storePrivateColors(XColormap *colormap, const uint8_t *items, uint32_t count);
bool storePrivateColorName(XColormap *colormap, uint32_t pixel, uint8_t flags, const char *name,
                           uint32_t length);
void freeColorCells(uint32_t owner, XColormap *colormap, const uint32_t *pixels, uint32_t count,
                    uint32_t planeMask);
// CopyColormapAndFree: the owner's cells move from the source into the
// destination and are freed in the source.
bool moveColorCells(uint32_t owner, XColormap *source, XColormap *destination);
// A colormap made with alloc All on the heads that emulate its visual lost
// every cell to CopyColormapAndFree there: the heads' master displays take
// them all back, so that its colours can still be stored.
void takeBackEmulatedCells(const XColormap *colormap);
// Frees the colormap's copies on every head's server (a copy the client is
// told it did not get).
void freeXColormapOnHeads(const XColormap *colormap);
// A departing client's cells in every colormap it does not own itself.
void freeXClientColorCells(uint32_t owner);
