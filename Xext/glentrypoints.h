// The renderer's entry-point table: every GL and GLX function it calls, one
// typed slot per row of Xext/glentrylist.h, resolved by name from the GL
// library when the library is loaded. A function the library lacks leaves
// a stub of the slot's own type in the slot that does nothing and returns
// 0 or null, so no caller tests a slot and none ever calls a null pointer.
//
// Ownership: a table lives inside its renderer connection (Xext/glxdirect.h)
// and holds only function pointers. Main thread only.
#pragma once

#include "Base/error.h"
// Before GL/glx.h, which pulls in Xlib's Xutil.h and its other Region.
#include "XToolkit/region.h"

#define GL_GLEXT_PROTOTYPES 1
#define GLX_GLXEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glx.h>
#include <GL/glxext.h>

#include <cstddef>
#include <cstdint>

struct Plugin;

// The placeholder rows have no GL declaration of their own; these give
// their slots a type (each takes the one 32-bit value its command gives)
// and are never defined or called by name.
extern "C" {
void glDummyFunc1(GLuint);
void glDummyFunc2(GLuint);
void glDummyFunc3(GLuint);
void glDummyFunc5(GLuint);
void glDummyFunc6(GLuint);
void glDummyFunc7(GLuint);
void doNothing1();
}

struct GLEntryPoints {
#define GL_VERSION_ROW(name, version) decltype(&::name) name;
#define GL_EXTENSION_ROW(name, extension) decltype(&::name) name;
#define GL_PLACEHOLDER_ROW(name) decltype(&::name) name;
#include "Xext/glentrylist.h"
#undef GL_VERSION_ROW
#undef GL_EXTENSION_ROW
#undef GL_PLACEHOLDER_ROW
};

enum class GLEntryNeed : uint8_t { version, extension, none };

// One row: the name looked up, what the library must meet to have it, the
// slot, and the stub that stands in for it.
struct GLEntryRow {
  const char *name;
  GLEntryNeed need;
  uint32_t version;      // GL version code of a version row
  const char *extension; // of an extension row
  size_t offset;         // of the slot in GLEntryPoints
  void (*stub)();        // of the slot's type, stored as a plain pointer
};

extern const GLEntryRow glEntryRows[];
extern const size_t glEntryRowCount;

// Fills every slot with its stub.
void stubGLEntryPoints(GLEntryPoints *table);

// Resolves the rows in order against `library`, holding it to `glVersion`
// (a GL version code): a missing function of that very version above GL
// 1.0 lowers the version held by one step and is logged; one of a version
// below the one held fails the load with the lookup's error; extension
// rows are logged and pass; placeholders pass silently. Every slot is set
// either way.
Error resolveGLEntryPoints(Plugin *library, uint32_t glVersion, GLEntryPoints *table);
