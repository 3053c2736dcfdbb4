// The object single requests on meta screens whose heads all render GL in
// the proxy: handles, shader and program objects, their info logs, uniform
// and attribute queries, and buffer objects. A query runs on the screen's
// GLX head; a state change on every head; the requests that make, map or
// delete objects and the shader and program queries run on every head, the
// client answered with the GLX head's result. Shader and program ids are
// the client's, translated in the current context's share group.
// Counts, lengths and sizes from the client are held to the limits below;
// past them the client gets BadAlloc, as for a result that cannot be had.
// MapBuffer and GetBufferPointerv tell whether there is a mapping, never
// its address. GetElementRange is not built: refused with BadImplementation, named in a
// warning.
//
// Ownership: no state; results go through the connection's scratch buffer
// or a temporary one freed before the handler returns. Main thread only.
#pragma once

#include "Proxy/wire/xcore.h"

#include <cstdint>

struct DGLConnection;
struct GLXShareGroup;

// Ids or names one request may ask for, and bytes of text or buffer data
// one reply may carry.
constexpr uint32_t glxObjectCountLimit = 1u << 16;
constexpr uint32_t glxObjectTextLimit = 1u << 20;
constexpr uint32_t glxBufferDataLimit = 1u << 26;

// Whether a GLX minor opcode is one of the object single requests served
// here.
bool isGLXObjectRequest(uint8_t minor);
// Serves one on the heads of `screen`, each under its renderer tag in
// `headTags` (by head number); shader and program ids are those of the
// current context's share group `group`.
XStatus serveGLXObjectOnRenderer(XCall &call, XScreen *screen, const uint32_t *headTags,
                                 GLXShareGroup *group);

// The renderer's operations behind the requests that make and delete
// shaders and programs, on the connection's current context, with the
// ids kept in `group`'s records.
uint32_t dGLCreateShader(DGLConnection *connection, GLXShareGroup *group, uint32_t type);
uint32_t dGLCreateProgram(DGLConnection *connection, GLXShareGroup *group);
void dGLDeleteShader(DGLConnection *connection, GLXShareGroup *group, uint32_t shader);
void dGLDeleteProgram(DGLConnection *connection, GLXShareGroup *group, uint32_t program);
// Not built: false, named once in a warning.
bool dGLGetElementRange(DGLConnection *connection, uint64_t offset, uint32_t first,
                        uint32_t second);
