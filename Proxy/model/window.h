// The proxy's own window tree: every meta screen's windows in meta-screen
// coordinates, with stacking, mapping, gravity, reparenting and the clip
// lists and visibility of the sample server's validation.
//
// Ownership: an XWindow is made by createRootWindowRecord or CreateWindow
// and belongs to the resource table once its id is registered (type
// window); the table frees it through DeleteWindow when the id goes, and
// DeleteWindow frees the window's inferiors with it. The regions are the
// window's own. The tree never draws and sends no structure events; the one
// event it makes is VisibilityNotify, through windowTreeServices. Main
// thread only.
#pragma once

#include "Base/rect.h"
#include "Proxy/wire/records.h"
#include "XToolkit/region.h"

#include <cstdint>

struct PassiveGrab;

enum : uint8_t {
  xVisibilityUnobscured = 0,
  xVisibilityPartiallyObscured = 1,
  xVisibilityFullyObscured = 2,
  xVisibilityNotViewable = 3,
};

// Background states.
enum : uint8_t {
  xBackgroundNone = 0,
  xBackgroundParentRelative = 1,
  xBackgroundPixel = 2,
  xBackgroundPixmap = 3,
};

// Root positions are 32-bit: nested offsets on a wide meta screen must not
// wrap. Only the regions clamp, at the edges regions can hold.
// What a window knows of the RENDER pictures, DOUBLE-BUFFER back buffers
// and Multi-Buffering image buffers made on it: their records begin with
// this link, the first's previous pointing at the last. The window's
// destruction frees each by its id.
struct XPictureLink {
  XPictureLink *next;
  XPictureLink *previous;
  uint32_t id;
};

// A DOUBLE-BUFFER back buffer (resource type 13): a drawable of its
// window's depth and visual on its window's meta screen, made by the
// DOUBLE-BUFFER module, freed with its id.
// Where the window's server has no DOUBLE-BUFFER of its own but
// Multi-Buffering, the back buffer is a pair of image buffers there, the
// client's id and `secondId`, shown in turn: `shown` is 1 while drawing
// goes to the client's id, 0 while it goes to the second.
struct XDoubleBuffer {
  XPictureLink link; // in the window's back buffers
  XWindow *window;
  uint8_t swapAction;
  uint8_t shown;
  uint32_t secondId;
};

// A Multi-Buffering image buffer (resource type 18): a drawable of its
// window's depth and visual, made by the Multi-Buffering module, freed with
// its id or its window's other buffers.
struct XMultiBuffer {
  XPictureLink link; // in the window's image buffers
  XWindow *window;
  uint8_t updateAction, updateHint;
};

struct XWindow {
  uint8_t windowClass; // 1 InputOutput, 2 InputOnly
  uint8_t depth;
  // With the links and the border box below, on the lines a walk over many
  // siblings reads.
  uint8_t mapped, realized, viewable;
  uint32_t id;
  int32_t x, y;           // the inside's position in root coordinates
  uint32_t width, height; // the inside's size
  XScreen *screen;
  XWindow *parent;
  XWindow *firstChild, *lastChild; // the first child is the top-most
  XWindow *nextSib, *prevSib;      // the next sibling lies directly below
  Region borderSize; // with the border, clipped by the parent and the bounding shape
  Region clipList;   // visible part of the inside
  Region borderClip; // visible part with the border
  Region winSize;    // the inside clipped by the parent and the shapes
  int32_t originX, originY; // the inside relative to the parent's inside
  uint32_t borderWidth;
  uint8_t bitGravity, winGravity;
  uint8_t visibility;
  uint8_t overrideRedirect;
  uint8_t saveUnder;
  uint8_t backgroundState;
  uint8_t backingStore;
  uint8_t keepVisibleExempt;
  uint8_t validationPending; // uncovered while removals are batched
  uint32_t backingPlanes, backingPixel;
  uint32_t colormap;
  XCursor *cursor;
  XVisual *visual;
  void *eventSelections;
  Region *clipShape, *boundingShape, *inputShape; // window coordinates
  // The SHAPE module's own bookkeeping, per kind (bounding, clip, input):
  // the changes counted, and a bit for each shape the servers computed
  // from a bitmap whose copy here awaits their answer.
  uint16_t shapeChanges[3];
  uint8_t shapesAwaited;
  ResponseWindowInfo *responseInfo;
  XClient *creator;
  // The passive grabs on the window and those confined to it (grab.h), and
  // the number of save sets that hold it (savesets.h).
  PassiveGrab *passiveGrabs;
  PassiveGrab *confinedGrabs;
  uint32_t saveSetRefs;
  XPictureLink *multiBuffers; // the Multi-Buffering image buffers made on it
  XPictureLink *pictures; // the RENDER pictures made on it
  XPictureLink *backBuffers; // the DOUBLE-BUFFER back buffers made on it
};

// What the tree needs of the layers above the model (the clients told of
// a visibility change) it calls through the upcall table
// (Proxy/model/upcalls.h).

// ---- Making and freeing ----
// Makes the root window record of a meta screen, mapped, and registers it
// under `id`; null when memory is short.
XWindow *createRootWindowRecord(XScreen *screen, uint32_t id);
// A new unmapped window as the parent's top-most child, not registered (the
// caller registers it and sets its visual); class 0 takes the parent's, an
// InputOutput window of depth 0 the parent's depth. Null when memory is
// short.
XWindow *CreateWindow(uint32_t id, XWindow *parent, int32_t x, int32_t y, uint32_t width,
                      uint32_t height, uint32_t borderWidth, uint8_t windowClass, uint8_t depth,
                      XClient *creator);
// The resource table's free function for windows.
void DeleteWindow(XWindow *window, uint32_t id);
// While removals are batched (a departing client's windows), what each
// DeleteWindow uncovers is validated once per parent when the batch ends;
// batches nest.
void beginXWindowRemovals();
void endXWindowRemovals();
// A client's DestroyWindow: the window unmapped, its id and records freed.
void DestroyWindow(XWindow *window, XClient *client);
void DestroySubwindows(XWindow *window, XClient *client);

// ---- Changing; each answers 0 or the X error code ----
// `values` holds one value per bit of `mask`, in bit order.
uint8_t ConfigureWindow(XWindow *window, uint32_t mask, const uint32_t *values, XClient *client);
uint8_t CirculateWindow(XWindow *parent, uint8_t direction, XClient *client);
uint8_t ReparentWindow(XWindow *window, XWindow *newParent, int32_t x, int32_t y,
                       XClient *client);
void MapWindow(XWindow *window, XClient *client);
void MapSubwindows(XWindow *window, XClient *client);
// `client` is the one whose request unmaps, named in log lines; null for
// the proxy's own changes.
void UnmapWindow(XWindow *window, XClient *client, bool fromDestroy);
void UnmapSubwindows(XWindow *window, XClient *client);
// Moves a window (x, y: the border's outer corner relative to the parent's
// inside) and restacks it above `nextSibling` (none: at the bottom).
void miMoveWindow(XWindow *window, int32_t x, int32_t y, XWindow *nextSibling, XClient *client);
// Recomputes a window and the clips around it after its shapes changed.
void miSetShape(XWindow *window, XClient *client);
// Recomputes the clips and visibility of every viewable window under the
// parent (the parent's own border clip stands), notifying changes.
void validateXWindowChildren(XWindow *parent, XClient *client);

// ---- Walking ----
// Pre-order from the window, top-most children first; the visit returns 0
// to go on into the children, 1 to skip them, 2 to stop (the result is 2).
int TraverseTree(XWindow *window, int (*visit)(XWindow *window, void *data), void *data);
XWindow *treeDownNextUp(XWindow *window, XWindow *subtreeRoot);
bool isXWindowInferior(const XWindow *window, const XWindow *ancestor);

// The window's inside in root coordinates: each window's position is its
// border's corner in its parent's inside.
Rect getXWindowRootRect(const XWindow *window);
// A window's meta screen and its rectangle in root coordinates (border
// excluded); false when no window has that id.
bool getXWindowGeometry(uint32_t id, XScreen **screen, Rect *rect);
// The window's outer region in root coordinates (its bounding shape where
// it has one); the caller frees it with endRegion. Null when memory is short.
Region *getXWindowBorderRegion(const XWindow *window);
