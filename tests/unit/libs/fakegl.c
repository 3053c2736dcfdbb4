/* A GL library of the tests: every GL and GLX function of the renderer's
   table, doing nothing, under the table's names. Its copies hide some names
   with a linker version script (tests/CMakeLists.txt), so that the
   renderer's load meets a library that lacks them. With FAKEGL_CRASH its
   glXCreateContext crashes, for the renderer's crash protection. */
#include <signal.h>

#define GL_VERSION_ROW(name, code) void name(void) {}
#define GL_EXTENSION_ROW(name, ext) void name(void) {}
#define GL_PLACEHOLDER_ROW(name)
#ifdef FAKEGL_CRASH
#define glXCreateContext glXCreateContextWorks
#endif
#include "Xext/glentrylist.h"
#ifdef FAKEGL_CRASH
#undef glXCreateContext
void glXCreateContext(void) { raise(SIGSEGV); }
#endif
