// What the proxy keeps beside the window tree: each client's event
// selections on each window, twice (as the requests set them, and as the
// servers apply them), the geometry of a window as the servers last knew it,
// the clients' save sets, the window attributes that need a record, the
// questions of the pointer code (the window and the cursor under a point)
// and the rule that keeps top-level windows inside what the heads show.
//
// Ownership: every XWindow holds one ResponseWindowInfo, made with it; when
// the window goes the info is kept in the DisplayContext's list for a while
// (late server events may still name the window) and then freed by its own
// time-out order, or by freeKeptResponseInfos at a reset. Selection nodes
// belong to their window's list or to their info's list. A save set is an
// array of window ids owned by its XClient. The keep-visible region belongs
// to its XScreen. Main thread only.
#pragma once

#include "Base/orders.h"
#include "Base/rect.h"
#include "Proxy/wire/records.h"

#include <cstdint>

// One client's event mask on one window.
struct XEventSelection {
  XEventSelection *next;
  XEventSelection *previous;
  XClient *client;
  uint32_t mask;
  // Response side: the server window of the copy through which the client
  // was last told the pointer entered the window; 0 once told it left.
  uint32_t pointerCopy;
};

struct ResponseWindowInfo {
  ResponseWindowInfo *next;
  ResponseWindowInfo *previous;
  XEventSelection *selections; // the masks the servers apply to the window's events
  uint32_t windowId;
  int16_t x, y; // as the servers know it, root coordinates; 0, 0 for a root
  uint16_t width, height, borderWidth;
  Order *timeout; // while the window is gone
};

// How long an info outlives its window.
constexpr uint64_t responseInfoKeepTime = 7000;
// Pointer and button events (ButtonPress up to KeymapState) and
// OwnerGrabButton: what the response side judges events by.
constexpr uint32_t xPointerEventMasks = 0x1007ffc;
// Masks that only one client may hold on a window.
constexpr uint32_t xExclusiveEventMasks = 0x100000 | 0x40000 | 0x4;
constexpr uint32_t xSubstructureRedirectMask = 0x100000;

// ---- Response side ----
// The info of a new window, filled from its record; null when memory is
// short (the window then has none and its events go by the request side).
ResponseWindowInfo *newResponseWindowInfo(const XWindow *window);
// The window goes: its info is kept for responseInfoKeepTime.
void keepResponseWindowInfo(ResponseWindowInfo *info);
void freeResponseInfo(ResponseWindowInfo *info);
void freeKeptResponseInfos();
uint32_t countKeptResponseInfos();
// The live window's info, else a kept one with that id.
ResponseWindowInfo *findResponseWindowInfo(uint32_t windowId);
// A client's response-side mask on the window (0 when none).
uint32_t getXWindowEventsOfClientOnResponseSide(uint32_t windowId, const XClient *client);
// The copy the client was last told the pointer entered the window by (see
// XEventSelection); 0 when none, or when the client has no mask there.
uint32_t getXWindowPointerCopy(uint32_t windowId, const XClient *client);
void setXWindowPointerCopy(uint32_t windowId, const XClient *client, uint32_t serverWindow);
// False (and the problem "UNE") for an unknown id.
bool getWinXYOnResponseSide(uint32_t windowId, int32_t *x, int32_t *y);
// The geometry of a window and of every window under it, as the tree holds
// it when taken: a move or resize of a window moves its inferiors' root
// positions too, and a reparent changes them all. Made with malloc, freed
// with freeFunction; null when memory is short (logged).
struct ResponseGeometry {
  uint32_t count;
  struct Entry {
    uint32_t windowId;
    int32_t x, y;
    uint32_t width, height, borderWidth;
  } entries[1];
};
ResponseGeometry *snapshotResponseGeometry(const XWindow *top);
// What round trips carry out once the server has applied a change: the
// data is a ResponseGeometry, and a three-word pack {client, window id,
// mask}.
void updateGeometryOnResponseSide(Word geometry);
void setResponseWindowEvents(Word pack);
// Sets a client's response-side mask at once.
void setXWindowEventsOnResponseSide(ResponseWindowInfo *info, XClient *client, uint32_t mask);
void responseWindowInfoFreeClient(XClient *client);

// ---- Request side ----
// At CreateWindow: the client's mask, on the response side too when it has
// pointer bits (no event of a new window can be under way).
void initXWindowEvents(XWindow *window, XClient *client, uint32_t mask);
// Sets the client's mask; false, with a hint and nothing changed, when
// another client already holds one of the exclusive bits the mask asks for.
// `previous` receives the client's mask before (0 for none).
bool setXWindowEventsOfClient(XWindow *window, XClient *client, uint32_t mask,
                              uint32_t *previous);
uint32_t getXWindowEventsOfClient(const XWindow *window, const XClient *client);
// The OR of every client's mask on the window.
uint32_t getXWindowAllEvents(const XWindow *window);
bool hasXWindowEventSelections(const XWindow *window);
// Whether a client other than `client` selected SubstructureRedirect.
bool isRedirectedByOtherClient(XWindow *window, XClient *client);
void freeXWindowEventSelections(XWindow *window);
// Removes the client's request-side mask from every window of every meta
// screen; `visit`, when given, first sees each window that had one.
void removeXClientWindowEvents(XClient *client, void (*visit)(XWindow *window, void *data),
                               void *data);

// ---- Save sets ----
// Mode Insert (0) or Delete (1); 0 or BadAlloc.
uint8_t AlterSaveSetForClient(XClient *client, XWindow *window, uint8_t mode);
void DeleteWindowFromAnySaveSet(XWindow *window);
// Before a client's resources go: each window of its save set returns under
// its nearest ancestor that another client made, mapped.
void HandleSaveSet(XClient *client);

// ---- Attributes ----
void setXWindowBackgroundPixel(XWindow *window);
void setXWindowBackgroundPixmap(XWindow *window, uint32_t pixmap, XClient *client);
void setXWindowCursor(XWindow *window, uint32_t cursor, XClient *client);

// ---- Finding ----
// The deepest viewable window under the point, from `window` down; the
// window itself when no child holds it.
XWindow *findXWindowByPosition(XWindow *window, int32_t x, int32_t y);
// The application window a window manager framed inside `top`, or none.
XWindow *findXApplicationWindow(XWindow *top);
// The cursor shown at a point of the meta screen, or none.
XCursor *findXCursorOfPointer(XScreen *screen, int32_t x, int32_t y);

// ---- Keep-windows-visible ----
// A window that must move is moved by the request layer, through the
// upcall table's moveWindow.
void recalcXKeepWindowsVisible(XScreen *screen);
// True when the rectangle (meta-screen coordinates) was moved.
bool keepRectangleVisible(Rect *rect, const XScreen *screen);
bool isXWindowKeepVisibleExempt(const XWindow *window);
void keepXWindowVisible(XWindow *window, XClient *client);
void keepChildWindowsVisible(XWindow *window);
// The check of a window that became viewable.
void keepRealizedXWindowVisible(XWindow *window, XClient *client);
// WM_SIZE_HINTS data (flags, x, y, width, height, ...) of `count` words.
void keepXWMHintsVisible(XWindow *window, uint32_t *hints, uint32_t count);
// A ConfigureRequest event in the proxy's byte order.
void keepXConfigureRequestEventVisible(uint8_t *event);
