// The renderer's decoder of GL render commands: a command's payload is
// read by the shape and argument positions of its row in the GL command
// table (Proxy/wire/glcommands.h) and handed to the typed entry point of
// the same name (Xext/glentrypoints.h). Every read goes through one bounded
// reader: a field, or a pointer handed to GL, is used only once the whole
// extent that will be read lies inside the payload. A row's tail is proven
// by its rule: an image by its pixel-store header, format, type and sizes
// (Xext/glxpixels.h), the header then applied as GL's unpack state; a
// counted list by its count; CallLists by its count and type; a block of
// bytes by its size field. Served now: the shapes none, words, array,
// arrays, doubles, mixed, wordsArray (a parameter vector of an enum, copied
// into a zeroed room of 16 values so that GL never reads past it, or a
// list with a tail rule), the image commands, the evaluator maps, GLX
// DrawArrays, SeparableFilter2D, buffer data and sub-data, and the program
// and shader commands (their ids mapped in the context's share group, a
// shader source's strings each proven inside the payload, an attribute
// name only with its terminator), the proxy's own array and draw commands
// (a pointer at an offset into the bound array buffer, arrays switched on
// by known kinds only, element draws, draws with inline arrays) and
// ArrayElement. No draw runs before every enabled array is proven to hold
// what it reads, in the payload or in the store of its bound buffer (an
// element draw's indices read back for the highest). Rows without a tail
// rule for their list are named as not built.
//
// Ownership: no state; the table and the payload belong to the caller.
// Main thread only.
#pragma once

#include "Proxy/wire/glcommands.h"

#include <cstdint>

struct GLEntryPoints;
struct GLXShareGroup;

// The most components a GLX DrawArrays command may give (one per kind of
// client array).
constexpr uint32_t glMaxDrawComponents = 8;
// The vertex attributes a command setting a range of them may name.
constexpr uint32_t glMaxRangedAttributes = 16;
// The largest buffer object a render command may ask GL for.
constexpr uint64_t glMaxBufferDataBytes = uint64_t{1} << 28;
// The strings one shader source may be made of.
constexpr uint32_t glMaxShaderStrings = 65536;
// The indices of one element draw the decoder reads back to learn the
// highest vertex it names.
constexpr uint32_t glMaxDrawIndices = uint32_t{1} << 22;
// The arrays one of the proxy's own draw commands may carry inline.
constexpr uint32_t glMaxInlineArrays = 32;

// What the decoder knows of one GL context's vertex arrays between
// commands: whether a decoded glBegin is open, and the highest element an
// ArrayElement may name until its glEnd, proven when the glBegin was
// decoded (GL answers no query inside the pair). The proof holds while
// `provenAt` equals its connection's array epoch, which every command that
// may change arrays or buffers moves on.
struct GLDrawState {
  enum Profile : uint8_t { unknown, compatible, core };
  uint8_t profile = unknown; // asked of GL at the first proof
  uint8_t insideBegin = 0;
  int64_t elementLast = -1; // -1: no element may be named
  uint64_t provenAt = 0;
};
// The arrays of one renderer connection: its array epoch and the current
// context's state. Without one, no command reading the context's arrays
// runs.
struct GLArrayScope {
  uint64_t *epoch;
  GLDrawState *current;
};

enum class GLDecodeResult : uint8_t {
  called,    // handed to GL
  truncated, // the payload is shorter than what the command reads: skipped
  refused,   // a size, count or layout GL would misread or refuse: skipped
  notBuilt,  // no decoding for this command's shape yet: skipped
  unknown,   // no row for the opcode: skipped
  arrays,    // reads vertex arrays no payload or bound buffer is proven to hold: skipped
};

// Decodes one command (payload in the proxy's byte order) and calls it on
// `gl`.
// `group` maps the client's program and shader ids (none: they pass
// unchanged) and keeps the attachments it is told of.
// `arrays` is the connection's array scope.
GLDecodeResult glDecodeRenderCommand(const GLEntryPoints &gl, uint32_t opcode,
                                     const uint8_t *payload, uint32_t length,
                                     GLXShareGroup *group = nullptr,
                                     const GLArrayScope *arrays = nullptr);
// Every ArrayElement proof of a connection made stale: a request other
// than a render command may have changed its arrays or buffers.
void glForgetArrayProofs(uint64_t *epoch);
// The words of a result, for logs.
const char *glDecodeResultName(GLDecodeResult r);
