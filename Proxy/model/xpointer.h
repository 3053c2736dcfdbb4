// The pointer across heads: crossing between heads in the physical space
// that all meta screens share.
//
// Ownership: the crossing records are part of their XHead; the tracking
// and move records are the DisplayContext's. Nothing here allocates but the
// tracking timer, an order of the loop that the tracking record holds until
// it is cancelled or has run. Main thread only.
#pragma once

#include "Base/orders.h"
#include "Proxy/model/context.h"
#include "Proxy/model/xscreen.h"

#include <cstdint>

// Ratings of getXScreenCrossingPenalty that rule a head out.
constexpr uint32_t crossingImpossible = 0xffffffff;
constexpr uint32_t crossingImpossibleSelf = 0xfffffffe;

// How far the pointer leaving `from` at its source point has to travel to
// reach `to`; lower is nearer. Sets `to`'s destination point when `to` can
// be reached. Wrapping heads rate the far side with a far-away point, so
// the arithmetic is 64-bit and a reachable head never rates as impossible.
uint32_t getXScreenCrossingPenalty(const XCrossing *from, XCrossing *to);

// The head of `server` whose server root is `root` and whose server
// rectangle, grown by its border, lies nearest to the server point
// (Manhattan distance, 0 inside; the first of equal distances), with the
// point in meta-screen coordinates. A point outside the head's logical
// rectangle is clamped into it and `clipped` set. False without such a head
// (the point unchanged), and with the FixPointerCoordinates workaround for
// a point outside the head's server rectangle (converted, not clamped).
bool findXHeadByServerPosition(const XServer *server, uint32_t root, int32_t x, int32_t y,
                               XHead **head, int32_t *metaX, int32_t *metaY, bool *clipped);
// A server time for a client; a time newer than the last server time seen
// becomes it. CurrentTime passes unchanged.
uint32_t time2client(uint32_t serverTime);
// The server's time now, asked of the first server's master display (a
// round trip), which the last server time then follows; the last server
// time without a display.
uint32_t readXServerTime();

// The head a sent event or an active grab on a window goes to: the
// pointer's for PointerWindow and InputFocus, and for a window on the
// pointer's meta screen; else the first head of the window's meta screen.
XHead *findXSendEventHead(uint32_t destination);

// Records the pointer head and position (meta-screen coordinates); a new
// head counts in the display context's pointerMoves.headChanges.
void pointerMoved(XHead *head, int32_t x, int32_t y, bool onlyIfChanged);
// The head's source point from a server point relative to its server
// rectangle, in the physical space.
void setXScreenCrossingSourcePosition(XHead *head, int32_t x, int32_t y);
// The head's destination point in server pixels relative to its physical
// origin (rounded half away from zero).
void getXScreenCrossingDestPosition(const XHead *head, int32_t *x, int32_t *y);
// The head the pointer reaches leaving `head` at its source point with the
// modifier state, its destination point set. `head` itself when it wraps,
// and when no head can be reached: then its destination is its source
// point clamped into it.
XHead *findNeighbourXHead(XHead *head, uint16_t state);
XHead *findXHeadByServerRoot(const XServer *server, uint32_t root);

// ---- Panning ----
bool isXHeadPanable(const XHead *head, uint16_t state);
// The displacement that brings the rectangle to the point: the distance to
// it rounded away from zero to whole steps, at most one step each way when
// asked. 64-bit, so no point or step can overflow it.
void getXPanOffset(const Rect &rect, int32_t x, int32_t y, uint16_t stepX, uint16_t stepY,
                   bool oneStep, int64_t *dx, int64_t *dy);
// Pans every pannable head of the head's meta screen toward the point;
// whether anything moved.
bool panXHead(XHead *head, int32_t x, int32_t y, XClient *client, bool oneStep);
// The head that takes a point of the meta screen (may pan one); none when
// the screen has no head with a display.
XHead *findXHeadForPointer(XClient *client, XScreen *screen, int32_t x, int32_t y);

// Where the real pointer is, asked on the head's master display, in the
// meta-screen coordinates of the head's screen, with its button and
// modifier state; false when it is on no head of that screen.
bool findRealPointerOnXScreen(XHead *head, int32_t *x, int32_t *y, uint16_t *state);
// Whether a move of the client's pointer from the real pointer's place on
// `from` to the meta-screen point on `to` stays in one window of the
// proxy's tree: only for a client and heads of one meta screen.
bool isPointerInSameWindow(XClient *client, XHead *from, XHead *to, int32_t x, int32_t y);

// ---- The focus with the pointer ----
// The focus window for the focus head: None and PointerRoot as they are, a
// meta screen's root the head's own server root.
uint32_t focusWindowOnFocusHead(uint32_t window);
// The focus goes with the pointer to `head` unless a real focus window
// lies on another meta screen; whether the focus head changed.
bool moveXFocusHead(XHead *head);

// The recorded focus window and revert mode set on every head's server
// (through its master display), the focus head last, so that a server with
// several heads ends with the focus head's copy of a focus window. A focus
// window goes only to the heads of its meta screen.
void setXFocusOnAllHeads();

// Asks the server's master display where the real pointer is: its head
// and meta-screen position (not recorded); none when the server cannot
// say or the pointer is on none of the heads.
XHead *queryPointerPosition(XServer *server, int32_t *x, int32_t *y);

// ---- Following the pointer while it is grabbed ----
// Pointer tracking (XPointerTracking, Proxy/model/context.h): while a
// client grabs the pointer the view windows report no crossing, so the
// pointer is polled instead.
// Kept with a tracking QueryPointer for its answer: whether crossing is to
// be handled.
enum : uint8_t { xTrackingQuery = 1, xTrackingQueryWhileGrabbed = 2 };

void startPointerTracking(uint32_t intervalMs);
void stopPointerTracking();
// No tracking: the timer cancelled, no interval pushed.
void resetPointerTracking();
bool isPointerTracking();
// The tracking record, read-only (diagnostics and tests).
const XPointerTracking &getXPointerTracking();
// One step: the request layer's step (it asks the server, through the
// upcall table), then the timer armed again for the current interval.
Word doXPointerTracking(Word);
// A polled pointer position on `head`'s server (server coordinates): it is
// recorded and, when `handleCrossing`, a position outside the head's server
// rectangle crosses to the neighbouring head.
void processPointerPosition(XHead *head, int32_t x, int32_t y, uint16_t state,
                            bool handleCrossing);
// The answer to a tracking QueryPointer on `server`; `queued` is what was
// kept with the query.
void onPointerTrackingReply(XServer *server, uint32_t root, int32_t rootX, int32_t rootY,
                            int32_t winX, int32_t winY, bool sameScreen, uint16_t mask,
                            uint8_t queued);
// Where the server put a pointer that it moved from `from`'s screen onto
// `other`'s, seen on `from`'s screen, just outside its server rectangle.
// A pointer the server itself put onto a head of `from`'s meta screen (a
// warp on the real server) is taken there as it is, with the grabs; false
// when it lies on none.
bool followXServerScreenMove(XHead *other, XHead *from, int32_t x, int32_t y);
void undoXServerScreenCrossing(const XHead *other, XHead *from, int32_t *x, int32_t *y);
// Whether the real pointer is known to be at this meta-screen point of the
// head already: while the pointer is taken where the server put it. A warp
// there would be reported as motion once more.
bool isRealPointerAlreadyAt(const XHead *head, int32_t x, int32_t y);
