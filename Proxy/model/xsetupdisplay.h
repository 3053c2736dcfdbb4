// Building the meta screens on the heads: the proxy's id layout on every
// server, pixmap formats, visuals and colours, a default colormap and three
// windows on every head, and the meta screens' root windows. Runs at
// start-up and again after every reset (setupXProxyDisplay,
// setupXProxyRootWindows and removeXProxyResources, declared in xdisplay.h).
//
// Ownership: what is made on the servers goes with the master displays at
// reset; the records live in the heads and screens. Main thread only.
#pragma once

#include "Base/error.h"
#include "Proxy/wire/records.h"

#include <cstdint>

// The proxy's resource-id mask never gives a client-id shift above this,
// so that the client cap always leaves room for clients.
constexpr uint32_t maxXProxyIdShift = 26;

// The proxy's resource-id mask over servers with these resource-id masks
// and head counts: the narrowest any of them allows, no wider than
// maxXProxyIdShift leaves. Error for a server mask that is unusable.
Error computeXProxyIdMask(const uint32_t *serverMasks, const uint32_t *headCounts, uint32_t count,
                          uint32_t *proxyMask);
// The largest keycode offered: never beyond the 8-bit keycode field.
uint32_t computeXMaxKeycode(uint32_t minKeycode, uint32_t keycodeCount);
// Backing store and save-unders of a meta screen from its heads' values
// (DoesBackingStore: NotUseful 0, WhenMapped 1, Always 2).
void combineXBackingStore(uint8_t *backingStore, uint8_t *saveUnders, int headBackingStore,
                          bool headSaveUnders);

// The 16x16 head cursor's rows (source, mask) and the root pattern's rows.
extern const uint16_t xHeadCursorSource[16];
extern const uint16_t xHeadCursorMask[16];
extern const uint8_t xRootPattern[4];
// Scales a bitmap of `width` x `height` (rows of `(width + 7) / 8` bytes,
// least significant bit leftmost) by the factors; the result rows are
// `(*outWidth + 7) / 8` bytes; null when memory is short.
uint8_t *scaleXBitmap(const uint8_t *bits, uint32_t width, uint32_t height, double scaleX,
                      double scaleY, uint32_t *outWidth, uint32_t *outHeight);

Error adjustXIDMasks();
Error adjustXPixmapFormats();
Error createXHeadWindow(XHead *head);
Error createXHeadCursor(XHead *head);
Error createRootWindow(XHead *head, bool raise);
// The pointer to the centre of the first head of the first meta screen
// whose heads can take it (moved as the request layer moves it), and each
// meta screen's centre hint on its first head; without a head that takes
// it, the record names the first head of the first meta screen.
void placeXPointerAtStart();
