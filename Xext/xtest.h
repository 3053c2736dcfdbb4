// XTEST for the proxy's clients: forwarded to a real server that has the
// extension, or carried out through the remote-control library on the
// master display when it lacks it (the proxy record's `xtestOffered` flag
// tells which). Pointer motion is the proxy's own in both modes: the one
// logical pointer moves across the heads.
//
// Ownership: the module keeps only its record in its module word. A fake
// key or button event with a delay holds its client (`XClient::holdOrder`,
// an order of the loop that the client's connection cancels when it goes)
// until the delay has passed (a client that leaves meanwhile is seen at
// once and takes the order with it); the event itself is packed into the
// order's data, so nothing is allocated. Main thread only.
#pragma once

#include "Base/error.h"
#include "Proxy/wire/records.h"

#include <cstdint>

struct _XDisplay;

// What fake input through the library does on a display; tests put their
// own here. `fake` takes the core event type (KeyPress to ButtonRelease)
// and the keycode or button; `delay` gives the milliseconds to wait for a
// client's delay.
struct XTestFakeInput {
  Error (*start)(struct _XDisplay *display);
  Error (*fake)(struct _XDisplay *display, uint8_t type, uint8_t detail);
  uint64_t (*delay)(struct _XDisplay *display, uint32_t ms);
};
// Installs the operations, which the caller keeps; null restores the
// library's.
void setXTestFakeInput(const XTestFakeInput *operations);

// The registry's offer of XTEST when the server lacks it: fake input is
// started on the master display, and only then is the extension offered,
// under a free major opcode, with the flag of this mode set.
void offerXTestByFakeInput();
