#include "Xext/glxrender.h"

#include "Base/logging.h"
#include "Base/valuetext.h"
#include "Proxy/wire/byteswap.h"
#include "Proxy/wire/glcommandrows.h"
#include "Proxy/wire/glstream.h"
#include "Proxy/wire/swapwalk.h"
#include "Proxy/wire/xbuilders.h"
#include "Proxy/wire/xprotocol.h"

#include <GL/gl.h>

#include <algorithm>
#include <cstring>

namespace {

namespace render = xext::glx::Render;
namespace large = xext::glx::RenderLarge;

void restart(GLXLargeCollection &c, uint32_t tag, uint16_t count) {
  c.tag = tag;
  c.pieceCount = count;
  c.received = 0;
  c.announced = glxLargeCommandLimit;
  c.data.used = 0;
}

GLXPieceResult refuse(GLXLargeCollection &c, GLXPieceResult why) {
  freeGLXLargeCollection(c);
  return why;
}

} // namespace

GLXPieceResult addGLXLargePiece(GLXLargeCollection &c, uint32_t tag, uint16_t number,
                                uint16_t count, const uint8_t *data, uint32_t length,
                                const uint8_t *padding, uint32_t paddingLength, bool swapped) {
  if (length > glcmd::largePieceData)
    return refuse(c, GLXPieceResult::badLength);
  if (number == 1) {
    if (c.received)
      logProblem(newError("UNE: an unfinished large render command of tag %u dropped after %u "
                          "of its %u pieces",
                          c.tag, c.received, c.pieceCount));
    restart(c, tag, count);
    // The command announces its size: one beyond the limit is refused now
    // rather than after its pieces have filled the memory, and no piece
    // may take the data past it.
    if (length >= glcmd::largeHeader) {
      uint32_t announced = loadCard32(data + glcmd::largeLength, swapped);
      if (announced > glxLargeCommandLimit)
        return refuse(c, GLXPieceResult::tooLarge);
      c.announced = static_cast<uint32_t>(swapPad4(announced));
    }
  } else if (!c.received || c.tag != tag || c.pieceCount != count || number != c.received + 1) {
    return refuse(c, GLXPieceResult::badSequence);
  }
  bool last = number == count;
  uint32_t pad = last ? (4 - (c.data.used + length) % 4) % 4 : 0;
  pad = std::min(pad, paddingLength);
  if (uint64_t{c.data.used} + length > c.announced)
    return refuse(c, c.announced < glxLargeCommandLimit ? GLXPieceResult::badLength
                                                        : GLXPieceResult::tooLarge);
  if (!addBytesToBuffer(data, length, &c.data) || !addBytesToBuffer(padding, pad, &c.data))
    return refuse(c, GLXPieceResult::noMemory);
  c.received = number;
  return last ? GLXPieceResult::complete : GLXPieceResult::more;
}

void freeGLXLargeCollection(GLXLargeCollection &c) {
  freeBuffer(&c.data);
  c = GLXLargeCollection{};
}

bool sendGLXRenderCommands(const XRequestWriter &writer, uint8_t major, uint32_t headTag,
                           const uint8_t *data, uint32_t length, bool large) {
  if (!large) {
    uint8_t *request = reserveXRequest(writer, major, render::opcode, render::size + length);
    if (!request)
      return false;
    storeField<uint32_t>(request + render::contextTag, headTag);
    if (length)
      memcpy(request + render::size, data, length);
    return true;
  }
  // The first piece holds the header and fixed part the server needs to
  // size the command; the rest follows in pieces as large as they go.
  uint32_t first = glLargeCommandFirstPart(data, length);
  uint64_t pieces = 1 + (uint64_t{length - first} + glcmd::largePieceData - 1) / glcmd::largePieceData;
  if (pieces > UINT16_MAX) {
    logWarning("GLX: a large render command of %s does not fit RenderLarge pieces",
               formatBytes(length));
    return false;
  }
  uint32_t at = 0;
  for (uint16_t piece = 1; piece <= pieces; ++piece) {
    uint32_t bytes = piece == 1 ? first : std::min(length - at, glcmd::largePieceData);
    uint32_t padded = static_cast<uint32_t>(swapPad4(bytes));
    uint8_t *request = reserveXRequest(writer, major, large::opcode, large::size + padded);
    if (!request)
      return false;
    storeField<uint32_t>(request + large::contextTag, headTag);
    storeField<uint16_t>(request + large::requestNum, piece);
    storeField<uint16_t>(request + large::requestTotal, static_cast<uint16_t>(pieces));
    storeField<uint32_t>(request + large::dataLen, bytes);
    if (bytes)
      memcpy(request + large::size, data + at, bytes);
    at += bytes;
  }
  return true;
}

bool selectsBackBuffer(uint32_t opcode, const uint8_t *payload, uint32_t payloadLength) {
  if (opcode != glRenderOpcode("glDrawBuffer") && opcode != glRenderOpcode("glReadBuffer"))
    return false;
  if (payloadLength < sizeof(uint32_t))
    return false;
  uint32_t mode = loadField<uint32_t>(payload);
  return mode == GL_BACK || mode == GL_BACK_LEFT || mode == GL_BACK_RIGHT;
}
