// GLX Render and RenderLarge: a Render request served on every head of its
// context's meta screen, in head order; the pieces of one large render
// command collected per client until the last one, then written to every
// head as a fresh sequence of RenderLarge pieces; and per head what each
// received, logged as a step when the client goes so that the streams can
// be compared.
//
// A head takes the commands under its own context tag for the client's; a
// head whose server made no context current for it gets none (named once
// in a warning). A head that renders in the proxy on a meta screen whose
// other heads forward GL gets none either: the renderer runs the commands
// there (glxrendered.h, which also serves screens whose heads all render).
//
// Ownership: a client's GLXRenderState hangs off its GLX state, made on
// its first Render or RenderLarge and freed with the client
// (freeGLXRenderState); the collection's data is a Buffer of its own.
// What is written to a head belongs to the client's server connection.
// Main thread only.
#pragma once

#include "Base/buffer.h"
#include "Proxy/wire/records.h"
#include "Proxy/wire/xcore.h"

#include <cstdint>

// The most a large render command may hold: a client announcing or sending
// more is refused, so a client cannot make the proxy allocate beyond it.
constexpr uint32_t glxLargeCommandLimit = 64u << 20;

// The pieces of one large render command of one context tag, in the byte
// order the client sent them; empty when no command is being collected.
struct GLXLargeCollection {
  uint32_t tag;
  uint16_t pieceCount; // as the first piece announced
  uint16_t received;   // pieces taken so far, in order from 1
  uint32_t announced;  // the size its header gives, padded to 4; the limit without one
  Buffer data;
};

enum class GLXPieceResult : uint8_t {
  more,        // taken, more pieces to come
  complete,    // taken, the command is whole in `data`
  badSequence, // a number out of order or a count that changed
  badLength,   // more data than one piece carries, or than the command announced
  tooLarge,    // beyond glxLargeCommandLimit
  noMemory,
};

// Takes one RenderLarge piece (its number from 1, the count, the data).
// Piece 1 starts a new collection and drops an unfinished one, which is
// logged; any other piece must follow the previous one of the same tag and
// count. A refused piece drops the collection. The last piece is followed
// by as many of `padding` bytes (the request's padding after the data) as
// make the collected length a multiple of 4. `swapped`: the client uses the
// other byte order (the command header announcing the size is read so).
GLXPieceResult addGLXLargePiece(GLXLargeCollection &collection, uint32_t tag, uint16_t number,
                                uint16_t count, const uint8_t *data, uint32_t length,
                                const uint8_t *padding, uint32_t paddingLength, bool swapped);
void freeGLXLargeCollection(GLXLargeCollection &collection);

// Writes render data to a forwarding head under its context tag: a batch
// of small commands as one Render request, a large command as RenderLarge
// pieces, the first carrying the command's header and fixed part, every
// later one at most the data a piece can hold. False when the writer gives
// no room; the pieces written stay written.
bool sendGLXRenderCommands(const XRequestWriter &writer, uint8_t major, uint32_t headTag,
                           const uint8_t *data, uint32_t length, bool large);

// What one head received of a client's GL commands.
struct GLXRenderTally {
  const XHead *head;
  char name[64]; // the head's name when it first received
  uint32_t requests;
  uint64_t bytes;
  uint32_t digest; // of the command bytes in order, while steps are logged
};
struct GLXRenderState {
  GLXLargeCollection large;
  GLXRenderTally *tallies;
  uint32_t tallyCount;
};
// Logs each head's tally as a step, then frees the state.
void freeGLXRenderState(XClient *client, GLXRenderState *state);

// The request handlers of minors 1 and 2.
XStatus onGLXRender(XCall &call);
XStatus onGLXRenderLarge(XCall &call);

// Whether a command selects a back buffer for drawing or reading, which a
// head that emulates a single-buffered visual with a double-buffered one
// must not get when collected data is replayed.
bool selectsBackBuffer(uint32_t opcode, const uint8_t *payload, uint32_t payloadLength);
