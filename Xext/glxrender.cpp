#include "Xext/glxrender.h"

#include "Base/logging.h"
#include "Base/valuetext.h"
#include "Proxy/connections/clients.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/xclient.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/registry/xext.h"
#include "Proxy/wire/byteswap.h"
#include "Proxy/wire/glcommandrows.h"
#include "Proxy/wire/glstream.h"
#include "Proxy/wire/swapwalk.h"
#include "Proxy/wire/xbuilders.h"
#include "Proxy/wire/xprotocol.h"
#include "Xext/glxserve.h"

#include <GL/gl.h>

#include <X11/X.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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

namespace {

// One batch of small commands as a Render request.
bool sendRender(const XRequestWriter &writer, uint8_t major, uint32_t headTag,
                const uint8_t *header, uint32_t headerLength, const uint8_t *data,
                uint32_t length) {
  uint8_t *request =
      reserveXRequest(writer, major, render::opcode, render::size + headerLength + length);
  if (!request)
    return false;
  storeField<uint32_t>(request + render::contextTag, headTag);
  if (headerLength)
    memcpy(request + render::size, header, headerLength);
  if (length)
    memcpy(request + render::size + headerLength, data, length);
  return true;
}

} // namespace

bool sendGLXRenderCommands(const XRequestWriter &writer, uint8_t major, uint32_t headTag,
                           const uint8_t *data, uint32_t length, bool large) {
  if (!large)
    return sendRender(writer, major, headTag, nullptr, 0, data, length);
  // A command no larger than its first part would go as a single piece,
  // which a server takes as the start of a command and never carries out:
  // it goes as a small command instead.
  uint32_t first = glLargeCommandFirstPart(data, length);
  uint32_t smallLength = length - glcmd::largeHeader + glcmd::smallHeader;
  if (length == first && length >= glcmd::largeHeader && swapPad4(smallLength) <= UINT16_MAX) {
    uint8_t header[glcmd::smallHeader];
    storeField<uint16_t>(header + glcmd::smallLength, static_cast<uint16_t>(swapPad4(smallLength)));
    storeField<uint16_t>(header + glcmd::smallOpcode,
                         static_cast<uint16_t>(loadField<uint32_t>(data + glcmd::largeOpcode)));
    return sendRender(writer, major, headTag, header, sizeof header, data + glcmd::largeHeader,
                      length - glcmd::largeHeader);
  }
  // The first piece holds the header and fixed part the server needs to
  // size the command; the rest follows in pieces as large as they go.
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

// ---- Serving Render and RenderLarge ----

namespace {

void warnOnce(uint8_t &said, const char *what, const XHead *head) {
  if (said)
    return;
  said = 1;
  logWarning("GLX: %s gets no GL commands: %s", describeXHead(head), what);
}

GLXRenderState *renderState(XClient *client) {
  GLXClientState *glx = getGLXClientState(client, true);
  if (!glx)
    return nullptr;
  if (!glx->render)
    glx->render = static_cast<GLXRenderState *>(calloc(1, sizeof(GLXRenderState)));
  return glx->render;
}

// FNV-1a, carried on from one request to the next.
uint32_t digestOf(uint32_t digest, const uint8_t *data, size_t length) {
  for (size_t k = 0; k < length; ++k)
    digest = (digest ^ data[k]) * 16777619u;
  return digest;
}
constexpr uint32_t digestStart = 2166136261u;

void tally(GLXRenderState *state, const XHead *head, const uint8_t *commands, size_t length) {
  if (!state)
    return;
  GLXRenderTally *t = nullptr;
  for (uint32_t i = 0; i < state->tallyCount && !t; ++i)
    if (state->tallies[i].head == head)
      t = &state->tallies[i];
  if (!t) {
    auto *grown = static_cast<GLXRenderTally *>(
        realloc(state->tallies, (state->tallyCount + 1) * sizeof(GLXRenderTally)));
    if (!grown)
      return;
    state->tallies = grown;
    t = &state->tallies[state->tallyCount++];
    *t = GLXRenderTally{head, {}, 0, 0, digestStart};
    snprintf(t->name, sizeof t->name, "%s", describeXHead(head));
  }
  t->requests++;
  t->bytes += length;
  if (isLogTypeOn(logSteps))
    t->digest = digestOf(t->digest, commands, length);
}

// Said once per run each: heads that go without GL commands.
uint8_t saidNoContext, saidRenderer;

// Calls `serve` with every head of the tag's meta screen, in head order,
// and the head's own tag for the client's.
template <typename Serve> XStatus forEachTagHead(XClient *client, const GLXTagEntry &entry,
                                                 uint32_t tag, Serve serve) {
  for (XHead *h = entry.screen->heads; h; h = h->next) {
    if (!glxForwardsTo(h))
      continue; // the renderer draws on its heads of a mixed screen
    if (isRendererHead(h)) {
      warnOnce(saidRenderer, "its renderer holds no context for the client's tag", h);
      continue;
    }
    uint32_t headTag = glxTag2server(client, tag, h);
    if (!headTag) {
      warnOnce(saidNoContext, "its server made no context current for the client's tag", h);
      continue;
    }
    XStatus status = serve(h, headTag);
    if (status.error)
      return status;
  }
  return xOK;
}

} // namespace

XStatus onGLXRender(XCall &call) {
  uint32_t tag = loadField<uint32_t>(call.request + render::contextTag);
  const GLXTagEntry *entry = findGLXTag(call.client, tag);
  if (!entry || !entry->screen)
    return xeError(call.request, glxBadContextTag, tag);
  if (!call.connection)
    return xFailed(BadImplementation, 0, "no X server");
  GLXRenderState *state = renderState(call.client);
  return forEachTagHead(call.client, *entry, tag, [&](XHead *head, uint32_t headTag) {
    XStatus status = xOK;
    uint8_t *copy = writeXRequest(call.connection, call.request, call.length, &status);
    if (!copy)
      return status;
    storeField<uint32_t>(copy + render::contextTag, headTag);
    tally(state, head, call.request + render::size, call.length - render::size);
    return xOK;
  });
}

XStatus onGLXRenderLarge(XCall &call) {
  const uint8_t *request = call.request;
  uint32_t tag = loadField<uint32_t>(request + large::contextTag);
  uint16_t number = loadField<uint16_t>(request + large::requestNum);
  uint16_t count = loadField<uint16_t>(request + large::requestTotal);
  uint32_t length = loadField<uint32_t>(request + large::dataLen);
  if (length > call.length - large::size)
    return xFailed(BadLength, call.length);
  if (number < 1 || number > count)
    return xeError(request, glxBadLargeRequest, 0);
  const GLXTagEntry *entry = findGLXTag(call.client, tag);
  if (!entry || !entry->screen)
    return xeError(request, glxBadContextTag, tag);
  if (!call.connection)
    return xFailed(BadImplementation, 0, "no X server");
  GLXRenderState *state = renderState(call.client);
  if (!state)
    return xFailed(BadAlloc);
  GLXLargeCollection &c = state->large;
  const uint8_t *data = request + large::size;
  switch (addGLXLargePiece(c, tag, number, count, data, length, data + length,
                           call.length - large::size - length, call.client->decoder.swapped)) {
  case GLXPieceResult::more:
    return xOK;
  case GLXPieceResult::complete:
    break;
  case GLXPieceResult::badSequence:
    return xeError(request, glxBadLargeRequest, 0);
  case GLXPieceResult::badLength:
    return xFailed(BadLength, call.length);
  case GLXPieceResult::tooLarge:
  case GLXPieceResult::noMemory:
    return xFailed(BadAlloc);
  }
  // Whole: in the proxy's order from here on, then to every head.
  if (call.client->decoder.swapped)
    glSwapLargeCommands(c.data.data, c.data.used, true);
  uint8_t major = getGLXMajorOpcode();
  const XRequestWriter &writer = call.connection->decoder.requestWriter;
  XStatus status = forEachTagHead(call.client, *entry, tag, [&](XHead *head, uint32_t headTag) {
    if (!sendGLXRenderCommands(writer, major, headTag, c.data.data, c.data.used, true))
      logProblem(outOfMemoryError()); // the rest of this head's command is lost
    else
      tally(state, head, c.data.data, c.data.used);
    return xOK;
  });
  freeGLXLargeCollection(c);
  return status;
}

void freeGLXRenderState(XClient *client, GLXRenderState *state) {
  if (!state)
    return;
  for (uint32_t i = 0; i < state->tallyCount; ++i) {
    const GLXRenderTally &t = state->tallies[i];
    logStep("GLX commands of %s to head %s: %u requests, %s, digest %08x", describeXClient(client),
            t.name, t.requests, formatBytes(t.bytes), t.digest);
  }
  freeGLXLargeCollection(state->large);
  free(state->tallies);
  free(state);
}
