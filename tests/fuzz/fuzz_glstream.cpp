// The GL command streams of GLX Render and RenderLarge on their own: the
// input is taken as render commands (small and large, in either byte
// order) and as a sequence of RenderLarge pieces. Every walk and
// conversion runs over an exact-size copy, so the sanitizer sees any read
// or write past the data; a collected command is cut again for a head, and
// every command walked goes through the renderer's decoder.
#include "Base/logging.h"
#include "Proxy/wire/glcommands.h"
#include "Proxy/wire/glstream.h"
#include "Xext/glentrypoints.h"
#include "Xext/glxdecode.h"
#include "Xext/glxrender.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

namespace {

uint8_t *discard(Word, uint8_t, uint8_t, uint32_t length) {
  static std::vector<uint8_t> room;
  room.assign(length, 0);
  return room.data();
}

void walkAndConvert(std::vector<uint8_t> bytes, bool large) {
  for (bool incoming : {true, false}) {
    if (large)
      glSwapLargeCommands(bytes.data(), bytes.size(), incoming);
    else
      glSwapSmallCommands(bytes.data(), bytes.size(), incoming);
  }
  // The renderer's decoder over each command, on an exact-size copy of its
  // payload, calling the stubs of an entry-point table.
  static GLEntryPoints *gl = [] {
    static GLEntryPoints table;
    stubGLEntryPoints(&table);
    return &table;
  }();
  GLCommandWalk walk{large, bytes.data(), bytes.data() + bytes.size()};
  GLCommand command;
  while (walk.next(command)) {
    if (large)
      glLargeCommandFirstPart(command.payload - glcmd::largeHeader,
                              command.payloadLength + glcmd::largeHeader);
    std::vector<uint8_t> payload(command.payload, command.payload + command.payloadLength);
    glDecodeRenderCommand(*gl, command.opcode, payload.data(), command.payloadLength);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = [] {
    logHook = [](LogType *, const char *, int, const char *) {};
    return true;
  }();
  (void)quiet;
  FuzzedDataProvider input(data, size);
  bool swapped = input.ConsumeBool();
  std::vector<uint8_t> stream = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 8192));
  walkAndConvert(stream, false);
  walkAndConvert(stream, true);
  // RenderLarge pieces, their numbers and counts from the input.
  GLXLargeCollection collection{};
  while (input.remaining_bytes()) {
    uint16_t number = input.ConsumeIntegral<uint16_t>() % 8;
    uint16_t count = input.ConsumeIntegral<uint16_t>() % 8;
    std::vector<uint8_t> piece = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 2048));
    uint8_t padding[3] = {};
    GLXPieceResult r = addGLXLargePiece(collection, 1, number, count, piece.data(),
                                        static_cast<uint32_t>(piece.size()), padding, 3, swapped);
    if (r == GLXPieceResult::complete) {
      std::vector<uint8_t> whole(collection.data.data, collection.data.data + collection.data.used);
      if (swapped)
        glSwapLargeCommands(whole.data(), whole.size(), true);
      sendGLXRenderCommands({discard, 0}, 150, 2, whole.data(), static_cast<uint32_t>(whole.size()), true);
      freeGLXLargeCollection(collection);
    }
  }
  freeGLXLargeCollection(collection);
  return 0;
}
