// The request families: one unit per family (gcs, properties, input,
// misc, fonts), each entering its rows into the dispatch tables, the
// display context's one reset, and the reply record two families share.
// The families of the access layer (the host-access requests) enter theirs
// through the upcall table.
//
// Ownership: the rows are constants of their units; reply records belong to
// the server connection that keeps them. Main thread only.
#pragma once

#include "Proxy/wire/records.h"

#include <cstdint>

struct XRequestRow;

// What a client's GrabPointer or GrabKeyboard leaves for its answer, to
// record the grab when the server grants it. The proxy's own grabs leave
// none: their answers are its business alone.
struct XActiveGrabRecord {
  uint32_t window;
  uint32_t confineTo;
  uint32_t cursor;
  uint32_t time;
  uint16_t eventMask;
  uint8_t ownerEvents;
  uint8_t pointerMode;
  uint8_t keyboardMode;
};

// Every family's rows; called by the display context's reset.
void registerXRequestFamilies();
void registerXPropertyRequests();
void registerXInputRequests();
void registerXGrabRequests();
void registerXMiscRequests();
void registerXCursorRequests();
void registerXFontRequests();
void registerXColourRequests();
void registerXImageRequests();
void registerXWindowRequests();

// What the model asks of the window requests, through the upcall table:
// moving a client window to root coordinates on every head (through the
// window manager when one frames it), and telling the clients that
// selected VisibilityChange of a window's new visibility, which a request
// of `requester` (null: no client's) made.
void forceXWindowMove(XClient *client, XWindow *window, int32_t x, int32_t y);
void sendVisibilityNotify(XWindow *window, XClient *requester);

// What a reset of the display context keeps: nothing (start-up and every
// test fixture), or what outlives a run of the proxy (its own reset: the
// meta screens and heads, the pointer and focus, the master displays, the
// host list and authorization, closed clients' last output).
enum class XDisplayReset { all, run };

// Brings the display context back to its start, each unit's part through
// that unit's reset: the dispatch tables hold the default rows and every
// family's, the resource table is empty with the proxy's own slot prepared,
// no extension is registered, no response packet, kept info, grab or
// pointer tracking is left, and internal ids start again; `all` also
// returns the meta display, the master displays' part, closed clients'
// output, the access lists (through the upcall table) and the seams tests
// install to their start. False when the proxy's slot cannot be prepared.
bool resetDisplayContext(XDisplayReset scope = XDisplayReset::all);

// The rows as the client receives them (exposed for tests): `rows` holds
// `asked` rows of `perKeycode` keysyms afterwards.
void buildXKeyboardMappingRows(uint32_t *rows, const uint32_t *keysyms, uint8_t perKeycode,
                               uint32_t answered, uint32_t asked, bool noNoXKB);
