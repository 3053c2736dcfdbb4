// The renderer's decoder of GL render commands: a command's payload is
// read by the shape and argument positions of its row in the GL command
// table (Proxy/wire/glcommands.h) and handed to the typed entry point of
// the same name (Xext/glentrypoints.h). Every read goes through one bounded
// reader: a field, or a pointer handed to GL, is used only once the whole
// extent that will be read lies inside the payload. Served now: the shapes
// none, words, array, arrays, doubles, mixed, and wordsArray whose leading
// fields are all enums or unsigned ids (a parameter vector, copied into a
// zeroed room of 16 values so that GL never reads past it). Pixel, map,
// object, counted-list and own-layout commands are named as not built.
//
// Ownership: no state; the table and the payload belong to the caller.
// Main thread only.
#pragma once

#include "Proxy/wire/glcommands.h"

#include <cstdint>

struct GLEntryPoints;

enum class GLDecodeResult : uint8_t {
  called,    // handed to GL
  truncated, // the payload is shorter than what the command reads: skipped
  notBuilt,  // no decoding for this command's shape yet: skipped
  unknown,   // no row for the opcode: skipped
  arrays,    // reads the context's vertex arrays, which no stream bounds: skipped
};

// Decodes one command (payload in the proxy's byte order) and calls it on
// `gl`.
GLDecodeResult glDecodeRenderCommand(const GLEntryPoints &gl, uint32_t opcode,
                                     const uint8_t *payload, uint32_t length);
// The words of a result, for logs.
const char *glDecodeResultName(GLDecodeResult r);
