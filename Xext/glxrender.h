// GLX Render and RenderLarge: the pieces of one large render command
// collected per client until the last one, and the writing of render data
// to a head that forwards GLX, as one Render request for a batch of small
// commands or as a fresh sequence of RenderLarge pieces for a large one.
//
// Ownership: a client's collection is held by value in its GLX state and
// freed with it (freeGLXLargeCollection); the data is a Buffer of its own.
// What is written to a head belongs to the writer's connection. Main
// thread only.
#pragma once

#include "Base/buffer.h"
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

// Whether a command selects a back buffer for drawing or reading, which a
// head that emulates a single-buffered visual with a double-buffered one
// must not get when collected data is replayed.
bool selectsBackBuffer(uint32_t opcode, const uint8_t *payload, uint32_t payloadLength);
