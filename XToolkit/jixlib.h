// The parts of the X library's display record that its public interface does
// not reach. This is the one unit that includes the library's private header
// (Xlibint.h); everything else goes through the functions here, and
// through getXIDBaseMask and getXIDResourceMask of misc.h, which it holds.
//
// Ownership: nothing here allocates; every function works on a display the
// caller owns. Main thread only, like the displays themselves.
#pragma once

#include "Base/base.h"

#include <X11/Xlib.h>

// The X library's wire event record (Xproto.h), named here without it.
typedef struct _xEvent xEvent;

// The connection has had an I/O error (the library gave up on it).
bool jixIsDisplayBroken(Display *display);
// The codes of an extension already initialised on the display, found by
// its exact name; null when it has not been initialised.
XExtCodes *jixFindInitialisedExtension(Display *display, const char *name);

// Readies a display for the library's close so that the close sends
// nothing and waits for nothing: synchronous mode off, the closing bit set
// (the library's close then skips its own GC and font frees, syncs and
// extension hooks), default GCs freed, cursor font unloaded, every
// close-display hook run once, and whatever is still in the request buffer
// dropped.
void jixPrepareDisplayClose(Display *display);

// Queues one extension request: `length` bytes (a multiple of 4, at least 4),
// header included; the length field is written here from `length`. Returns
// 1 when queued, 0 when the request cannot be sent.
int jixQueueRequest(Display *display, const uint8_t *request, size_t length);
// Sends one request with a reply and waits for it; the first 32 bytes of the
// reply go to `reply` (any extra reply data is dropped). Returns 1 with a
// reply, 0 for an error or a broken connection.
int jixRoundTrip(Display *display, const uint8_t *request, size_t length, uint8_t reply[32]);
// The same, keeping the extra reply data: a heap block of *extraLength
// bytes in *extra (null when there is none; the caller frees it). Extra
// data of more than `maxExtra` bytes, or memory that cannot be had, is
// read and dropped and the call returns 0.
int jixRoundTripData(Display *display, const uint8_t *request, size_t length, uint8_t reply[32],
                     uint8_t **extra, size_t *extraLength, size_t maxExtra);

// Registers a private extension record on the display whose close hook
// runs `hook` when the display is closed. Returns false when memory is short.
using JixCloseHook = int (*)(Display *display, XExtCodes *codes);
bool jixAddCloseHook(Display *display, JixCloseHook hook);

// Hangs `data` (calloc'ed by the caller) on the display's extension list
// under extension number `number`, holding `record`; the library's close
// runs `freePrivate` on it and then frees it.
void jixAttachExtensionData(Display *display, XExtData *data, int number, void *record,
                            int (*freePrivate)(XExtData *data));

// Installs the converter of one extension event type from the wire into
// the X library's event record; returns the one it replaces.
using JixWireToEvent = Bool (*)(Display *display, XEvent *event, xEvent *wire);
JixWireToEvent jixSetWireToEvent(Display *display, int eventType, JixWireToEvent converter);
// Copies the fields every X library event record starts with (type,
// serial, sent flag, display) from a wire event.
void jixFillEventHeader(Display *display, XEvent *event, const xEvent *wire);

// Drops every request still in the display's own request buffer (not yet
// handed to the transport) and sets the request counter back by their
// number, so sequence numbers stay in step with the server. Returns how
// many were dropped.
int jixDiscardBufferedRequests(Display *display);
