// GL command streams inside GLX requests: the walk over the commands of a
// Render request or of collected RenderLarge data, with every read bounded
// by the data's end, and their byte-order conversion command by command by
// the swap formats of the command table (glcommands.h).
//
// A conversion has a direction: incoming data is in the other byte order
// and becomes the proxy's (each length, opcode or count is converted before
// it is read); outgoing data goes the other way (read, then converted).
// Image data, byte arrays and strings are never converted. A malformed
// command (a length below its header or beyond the data) ends the walk and
// keeps its bytes and those after it.
//
// Ownership: everything works in place on data its caller owns; the only
// state is the peer-naming hook, set once at start-up. Main thread only.
#pragma once

#include "Proxy/wire/glcommands.h"

#include <cstddef>
#include <cstdint>

// One command of a stream: its opcode and its payload, which lies wholly
// inside the data the walk was given.
struct GLCommand {
  uint32_t opcode;
  uint8_t *payload;
  uint32_t payloadLength;
};

// Commands one after the other: small ones ({u16 length, u16 opcode}) or
// large ones ({u32 length, u32 opcode}), in the proxy's byte order.
struct GLCommandWalk {
  bool large;
  uint8_t *p;
  uint8_t *end;

  // The next command, or false at the end of the data or at a header that
  // does not fit it; `p` then stays at the first byte not walked.
  bool next(GLCommand &command);
  size_t rest() const { return static_cast<size_t>(end - p); }
};

// Converts the payload [start, end) of one render command by its opcode;
// an opcode without a row stays unconverted and is warned about.
void glSwapRenderPayload(uint32_t opcode, uint8_t *start, uint8_t *end, bool incoming);
// Converts the payload after a vendor-private request's 12-byte header.
void glSwapVendorPayload(uint32_t code, uint8_t *start, uint8_t *end, bool incoming);
// The small commands of a Render request (after its context tag).
void glSwapSmallCommands(uint8_t *data, size_t length, bool incoming);
// Large commands one after the other; the last may be cut short by
// `length`, and is then converted as far as it goes.
void glSwapLargeCommands(uint8_t *data, size_t length, bool incoming);

// Who sent the data converted now, for the warnings; set at start-up by the
// GLX module. Null: the warnings say "a client".
void setGLSwapPeerNamer(const char *(*namer)());
