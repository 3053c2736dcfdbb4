// The renderer's vendor-private commands: the published vendor codes of
// vertex and fragment programs, timer queries, framebuffer objects and
// swap interval, and the system's own codes for shader objects, uniforms,
// buffer objects, separate stencil state, array locking, mapped buffers and
// client hints. One command's payload (the bytes after the 12-byte vendor
// header, in the proxy's byte order) is read field by field through one
// bounded reader: every count, length and string is proven to lie inside
// the payload before GL is called, so a short or lying command is refused
// whole and never reaches GL on any head. Program and shader ids are
// translated through the owner context's share group and its records kept
// (Xext/glxserve.h); sizes a client chooses are held to the named limits
// below. A query's reply is built only by the head that answers (the
// screen's GLX head), from zeroed storage GL wrote into, so a reply never
// carries bytes GL did not write nor an address of the proxy's.
//
// Texture from pixmap (bind and release) is refused by name: heads that
// render in the proxy make no GLX pixmaps yet.
//
// Ownership: no state of its own; results the client sizes go to the
// connection's scratch buffer (Xext/glxdirect.h), which only grows. Main
// thread only.
#pragma once

#include "Proxy/wire/records.h"
#include "Proxy/wire/xcore.h"

#include <cstdint>

struct DGLConnection;
struct GLXShareGroup;

// What a client may ask for in one command.
constexpr uint32_t dglVendorNameLimit = 65536;      // names generated, deleted, asked about
constexpr uint32_t dglVendorTextLimit = 1u << 20;   // info-log, source and name buffer sizes
constexpr uint32_t dglVendorDataLimit = 64u << 20;  // buffer and program bytes read back
constexpr uint32_t dglVendorSourceLimit = 65536;    // strings of one shader source
constexpr uint32_t dglVendorStoreLimit = 256u << 20; // bytes of one buffer object's store

enum class DGLVendorResult : uint8_t {
  served,      // run (and answered when it has a reply and this head answers)
  unsupported, // no such command here: nothing called, nothing answered
  truncated,   // the payload is shorter than its fields, counts or strings: nothing called
  tooLarge,    // a size beyond its limit (badValue): nothing called
  noContext,   // the renderer tag could not be made current: nothing called
  noMemory,    // run, but its reply could not be built
};

// How one head runs a command: the request (for replies and log lines),
// the owner context's share group (null: ids pass unchanged) and whether
// this head answers.
struct DGLVendorRun {
  const XCall *call;
  GLXShareGroup *group;
  bool answers;
  uint32_t badValue; // set with tooLarge
};

// Runs one vendor command on the renderer tag's context.
DGLVendorResult dGLVendorPrivate(DGLConnection *connection, uint32_t tag, uint32_t code,
                                 const uint8_t *payload, const uint8_t *end, DGLVendorRun &run);
// Whether a served code answers with a reply.
bool dGLVendorCodeHasReply(uint32_t code);
// The name of a served code, for log lines; null for any other.
const char *dGLVendorCodeName(uint32_t code);

// The one value of glGetBufferParameteriv on the tag's context.
int32_t dGLGetBufferParameteriv(DGLConnection *connection, uint32_t tag, uint32_t target,
                                uint32_t parameter);
// One renderbuffer (framebuffer) name generated and dropped.
void dGLGenOneRenderbuffer(DGLConnection *connection);
void dGLGenOneFramebuffer(DGLConnection *connection);

// How many values a query answers for a parameter: program parameters of
// the ARB query (always 1, an unlisted one warned about), of the NV query
// (0 for an unlisted one), vertex-attribute parameters (`logUnlisted`: an
// unlisted one is logged as a problem).
uint32_t dGLProgramValueCount(uint32_t parameter);
uint32_t dGLProgramValueCountNV(uint32_t parameter);
uint32_t dGLVertexAttribValueCount(uint32_t parameter, bool logUnlisted);

// A client's hint, logged by its kind.
void dGLLogClientHint(uint32_t kind, const char *text);
