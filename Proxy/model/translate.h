// Translation between the client's view (meta screens, the proxy's visuals
// and ids) and each head's view (its server's root, visuals, pixel layout
// and coordinates), for one head at a time.
//
// Ownership: these functions keep no state and own nothing; the heads,
// screens, visuals and windows they read belong to their own units. Ids
// they hand out belong to the caller. Main thread only.
#pragma once

#include "Proxy/wire/records.h"
#include "Proxy/wire/xcore.h"

#include <cstdint>

// ---- Windows ----
// A window of the client's view for a head; a meta screen's root stands for
// the head's own root where the servers need a real root.
uint32_t window2server(uint32_t window, const XHead *head, bool realRoot);
// The focus window for a head (None and PointerRoot as they are).
uint32_t focusWindow2server(const XHead *head);

// ---- Positions and heads ----
void rootXY2server(int32_t *x, int32_t *y, const XHead *head);
void rootXY2client(int32_t *x, int32_t *y, const XHead *head);
// The first head, in the screen's head order, whose logical rectangle holds
// the point (left and top edges inside, right and bottom edges outside).
XHead *findXHeadByScreenPosition(const XScreen *screen, int32_t x, int32_t y);
XHead *findXHeadByServerXid(uint32_t serverId, const XServer *server);

// ---- Visuals ----
// The head's visual for a screen visual: the one at the same index.
XVisual *visual2server(const XVisual *screenVisual, const XHead *head);
// The screen visual, searched from the last, that stands on the head's
// server visual of that id.
XVisual *findXVisualByServerID(const XHead *head, uint32_t serverVisualId);
uint32_t visualID2server(uint32_t visualId, const XHead *head);
// The depth drawables of a head's visual have on its server: the real
// visual's behind an emulated one.
uint8_t serverDepthOf(const XVisual *headVisual);
// A server visual id in the client's view. With a head, that head's
// visuals are searched, else those of every head of the server; an id not
// found passes unchanged. Several screen visuals may stand on one server
// visual, so this guess is only the fall-back of visualOfXObject2client.
uint32_t visualID2client(uint32_t serverVisualId, const XServer *server, const XHead *head);
// The visual the client sees for a window it asked about: the one the proxy
// recorded for that window, else the reverse search above.
uint32_t visualOfXObject2client(uint32_t clientObjectId, uint32_t serverVisualId,
                                const XServer *server, const XHead *head);

// ---- Ids ----
// A server id in the client's view: the one function every reply, event
// and error handler and the generic reply path use. None and PointerRoot
// stay; any head's server root is its meta screen's root and any head's
// server default colormap the meta screen's default colormap; a client's
// object comes back as the client's id through the resource table, and a
// window of a client that went as its id while its info is kept; an id of
// another connection passes as it is. Ids the proxy's own master display
// made never pass as they are: the server may hand its base to the master
// display and the same number to one of the proxy's clients, so the
// proxy's root windows and colormaps on the heads become the meta screen's
// and every other id of the master display (the view and background
// windows among them) becomes None.
uint32_t xid2client(uint32_t serverId, const XServer *server);
inline uint8_t majorOpcode2client(uint8_t major) { return major; }

// ---- Pixels and plane masks ----
// The head's visual when pixels of `visual` must be converted for the head,
// else null.
const XVisual *needXPixelConversion(const XVisual *visual, const XHead *head);
// Converting between channel layouts scales each channel by replicating its
// high bits into the low ones, so full intensity stays full (a 16-bit white
// is 0xffffff on a 24-bit head) and the way back is exact.
uint32_t convertPixelToVisual(uint32_t pixel, const XVisual *clientVisual,
                              const XVisual *serverVisual);
uint32_t pixelToXClient(uint32_t pixel, const XVisual *serverVisual, const XVisual *clientVisual);
uint32_t pixel2server(uint32_t pixel, const XVisual *visual, const XHead *head);
uint32_t planeMask2server(uint32_t mask, const XVisual *visual, const XHead *head);
uint32_t pixel2client(uint32_t pixel, const XVisual *visual, const XHead *head);
uint32_t planeMask2client(uint32_t mask, const XVisual *visual, const XHead *head);

// ---- Other conversions ----
// AllocNone becomes AllocAll where the visual is emulated on the head.
uint8_t alloc2server(uint8_t alloc, const XVisual *visual, const XHead *head);
uint32_t drawable2server(uint32_t drawable, const XHead *head);
// A window's event mask for the servers. EnterWindow and LeaveWindow go
// together and ButtonPress brings ButtonRelease. FocusChange on a root window
// belongs on the head's own server root: it is taken out of the result and
// reported in `rootFocusMask`, for the caller to select there with a
// SelectInput of its own on the client's first server connection.
uint32_t windowEvents2server(uint32_t eventMask, const XWindow *window, uint32_t *rootFocusMask);
uint32_t pointerGrabEvents2server(uint32_t eventMask);

// ---- Pixmaps ----
// Fills a W x H area of `destination` at (destinationX, destinationY) from
// `source` (pw x ph) tiled from (sourceX, sourceY): one CopyArea per piece
// that does not cross the source's right or bottom edge. False when a
// request could not be written.
bool copyXPixmapArea(const XRequestWriter &writer, uint32_t source, uint32_t pw, uint32_t ph,
                     int32_t sourceX, int32_t sourceY, uint32_t width, uint32_t height,
                     uint32_t destination, uint32_t gc, int32_t destinationX,
                     int32_t destinationY);
// Fills W x H of `destination` with the source tiled so that the source
// point (originX, originY) lands at (offsetX, offsetY): up to four parts,
// each through copyXPixmapArea.
bool copyXPixmapTiles(const XRequestWriter &writer, uint32_t source, uint32_t pw, uint32_t ph,
                      int32_t originX, int32_t originY, uint32_t width, uint32_t height,
                      int32_t offsetX, int32_t offsetY, uint32_t destination, uint32_t gc);
// A head-sized copy of a pixmap, made on the head under `copyId` (a fresh id
// the caller took for the head) on the drawable `screenDrawable`, tiled from
// the head's logical position; `gc` is a graphics context of the depth on
// the same connection. False when a request could not be written.
bool copyXPixmapToHead(const XRequestWriter &writer, const XHead *head, uint32_t serverPixmap,
                       uint32_t depth, uint32_t pw, uint32_t ph, uint32_t copyId,
                       uint32_t screenDrawable, uint32_t gc);

// ---- GetImage ----
// Whether GetImage may ask for the rectangle: on a pixmap inside it; on a
// window that is viewable, wholly inside the window's outer edges and
// inside its meta screen (a bounding shape does not narrow it: the server
// answers undefined contents outside the shape, as for obscured parts). A
// drawable that is neither passes.
bool isGetImageGeometryValid(uint32_t drawable, int32_t x, int32_t y, uint32_t width,
                             uint32_t height);
