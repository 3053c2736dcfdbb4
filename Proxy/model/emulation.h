// Emulated PseudoColor visuals: visuals of depth 4 and 8 that the server
// lacks, carried on one of its DirectColor visuals (emulated pixel i is the
// server pixel whose red, green and blue indexes are all i), and the cell
// table of every colormap of such a visual: which cells are free, shared
// or private, their colours and their owners.
//
// Ownership: emulateXVisuals returns a new array the caller owns (freed
// with freeXVisuals). An XEmulatedColormap lives inside the colormap
// record that owns it (colormap.h). The named-colour cache lives in the
// DisplayContext, is bounded, and is freed by freeEmulatedColorNames.
// Main thread only.
#pragma once

#include "Base/error.h"
#include "Proxy/model/servercolormap.h"
#include "Proxy/wire/records.h"

#include <cstdint>

struct _XDisplay;

constexpr uint32_t emulatedCellCount = 256;
constexpr uint32_t emulatedOwnerWords = 1024 / 64;

enum : uint16_t { emulatedCellFree = 0, emulatedCellShared = 1, emulatedCellPrivate = 2 };

struct XEmulatedCell {
  uint16_t type;
  uint16_t red, green, blue; // masked with the visual's precision mask
  uint64_t owners[emulatedOwnerWords]; // one bit per client number; 0 is the proxy
};

struct XEmulatedColormap {
  uint32_t serverColormap; // made by emulateXCreateColormap with a window, else 0
  const XVisual *visual;   // the emulated visual
  XEmulatedCell cells[emulatedCellCount];
};

// The emulated visuals that the `flags` ask for and the real visuals can
// carry, in the order of their kinds.
Error emulateXVisuals(struct _XDisplay *display, const XVisual *visuals, uint32_t count,
                      uint32_t flags, XVisual **out, uint32_t *outCount);
// Appends the emulated visuals of the head's kinds to its server visuals
// (dropping the real ones for "only"); nothing for a head without kinds.
Error addXHeadEmulatedVisuals(XHead *head);
// Whether the head carries the screen visual by an emulation.
bool isXVisualEmulatedOnHead(const XVisual *screenVisual, const XHead *head);

// Clears the table; with a window, also makes the server colormap on the
// base visual with every cell writable.
Error emulateXCreateColormap(struct _XDisplay *display, uint32_t window, const XVisual *visual,
                             XEmulatedColormap *state);
// Each operation takes the owner's client number (0: the proxy itself).
// A colormap made with alloc All: every cell private to its maker.
void emulateXAllocAll(XEmulatedColormap *state, uint32_t owner);
// The colour in is asked for; out it holds the pixel and the colour stored,
// at the visual's precision as a server reports it (0x1234 at 8 bits:
// 0x1212).
bool emulateXAllocColor(XEmulatedColormap *state, uint32_t owner, XColorItem *colour);
// The name looked up (cache, else the server) gives `exact`; `visual` is
// the colour stored, with the pixel. The X error of the request (0: none):
// BadName for a name the server does not know, BadAlloc for a full map.
uint8_t emulateXAllocNamedColor(struct _XDisplay *display, uint32_t serverColormap,
                             XEmulatedColormap *state, uint32_t owner, const char *name,
                             uint32_t length, XColorItem *exact, XColorItem *visual);
// `pixels` has room for count × 2^planes values, `masks` for planes.
bool emulateXAllocColorCells(XEmulatedColormap *state, uint32_t owner, bool contiguous,
                             uint32_t *masks, uint32_t planes, uint32_t *pixels, uint32_t count);
// The X error of the request (0: none): a pixel beyond the map is BadValue,
// a cell the owner does not hold BadAccess; the others are freed anyway.
uint8_t emulateXFreeColors(XEmulatedColormap *state, uint32_t owner, const uint32_t *pixels,
                           uint32_t count, uint32_t planeMask, uint32_t *badPixel);
// Whether every pixel names a private cell of the owner.
bool mayStoreEmulatedColors(const XEmulatedColormap *state, uint32_t owner,
                            const uint32_t *pixels, uint32_t count, uint32_t *badPixel);
// Records the colours that a StoreColors writes into private cells.
void storeEmulatedColor(XEmulatedColormap *state, uint32_t pixel, uint16_t red, uint16_t green,
                        uint16_t blue, uint8_t flags);
// The owner's cells move from the source into the new table, which is
// otherwise free; the source frees them.
void emulateXCopyColormapAndFree(XEmulatedColormap *source, XEmulatedColormap *copy,
                                 uint32_t owner);
void emulateXClientCloseDown(XEmulatedColormap *state, uint32_t owner);
void freeEmulatedColorNames();
