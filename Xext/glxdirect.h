// The in-proxy GL renderer: for a head whose `screen` block turns it on,
// GLX is not forwarded to the real server but executed inside the proxy by
// a GL library that the proxy loads, which renders straight into the
// server's windows through the proxy's own connection (the head's master
// display). Here: loading the library and its entry points (one renderer
// connection per display and library list, shared by every head naming
// both), the probe that proves a direct context can be made current and
// reads the head's GL features, the contexts clients create, the renderer
// tags binding a context to a draw and a read drawable, and the ordering
// of the X and the GL streams around MapWindow, UnmapWindow and GetImage.
//
// Ownership: dGLOpen makes a DGLConnection, or shares one with a use
// count, and keeps it in one process-wide list; every dGLOpen is matched by
// one dGLClose, the last of which unloads the library and frees the
// record. The GLX side keeps the pointer in the head (XHead's renderer
// connection) and closes every head's connection before it opens them
// again at every start of the extension. Context references belong to
// their connection (dGLClose frees them without destroying the library's
// contexts). The library is opened never to be unloaded (RTLD_NODELETE:
// GL libraries keep hooks in the display they rendered on), so "reloading"
// it when its last context, pbuffer and GLX pixmap are gone resolves the
// entry points again and brings the connection's own state back to its
// start. Main thread only.
#pragma once

#include "Base/error.h"
#include "Proxy/wire/records.h"
#include "Xext/glentrypoints.h"
#include "Xext/glxdecode.h"

#include <cstdint>

struct GLFeatures;
struct Plugin;

constexpr uint32_t dglTagCount = 256; // tags 1 to 255; 0 is no tag
constexpr uint32_t dglScratchStart = 16384;
constexpr size_t dglLibraryListSize = 1024;
constexpr uint32_t dglMaxAttributePairs = 49;

struct DGLContextRef {
  DGLContextRef *next;
  DGLContextRef *previous;
  uint32_t id; // from one counter over the whole run: 1, 2, 3 ...
  GLXContext context;
  GLDrawState draw; // its glBegin and the arrays proven there
};

struct DGLTag {
  GLXContext context; // null: a free entry
  uint32_t draw, read;
  uint8_t syncPending; // from its choice until its first use
  uint32_t owner;      // the proxy's GLX tag that last asked for it
};

struct DGLConnection {
  DGLConnection *next;
  DGLConnection *previous;
  uint32_t currentTag; // whose context the library has current; 0 none
  struct _XDisplay *display;
  uint8_t *scratch;
  uint32_t scratchSize;
  uint8_t insideBegin;
  uint8_t grabbed;
  uint64_t arrayEpoch; // moved on by whatever may change a context's arrays
  uint8_t clientArrays[8];
  // A reload that failed leaves the library unusable: nothing is called
  // into it any more.
  uint8_t unusable;
  uint32_t extraUsers; // further dGLOpen calls sharing it
  uint32_t renderMode;
  uint32_t pbuffers, glxPixmaps;
  uint32_t highestTag;
  uint32_t glVersion; // the GL version code the library is held to
  DGLContextRef *contexts;
  void *selectionBuffer;
  uint32_t selectionSize;
  void *feedbackBuffer;
  uint32_t feedbackSize;
  DGLTag tags[dglTagCount];
  Plugin *library;
  GLEntryPoints gl;
  char libraries[dglLibraryListSize];
};

// ---- Loading ----

// Opens or shares the renderer connection of a head and fills `features`
// with what its probe measured. `glxVersion` is the GLX version code the
// extension offers. On failure `*connection` is left as it was.
Error dGLOpen(const char *libraries, Word glxVersion, struct _XDisplay *display, int screen,
              DGLConnection **connection, GLFeatures *features);
bool dGLIsOpened();
void dGLClose(DGLConnection *connection);
// Every connection goes, whatever its users: the extension's start closes
// all heads' renderers before it opens them again (the heads of a reset
// may be made anew, without the connections the old ones held).
void dGLCloseAll();
// Loads (or, for a reload, finds) the library and resolves its table.
Error dGLLoadLibrary(const char *libraries, uint32_t glVersion, DGLConnection *connection);
void dGLCheckLastResource(DGLConnection *connection);
void dGLReopenLibrary(DGLConnection *connection);
void dGLCleanup(DGLConnection *connection);
int32_t dGLQueryInt(DGLConnection *connection, GLenum name);
GLXFBConfig dGLFindFBConfigByID(DGLConnection *connection, int screen, uint32_t id);
GLXFBConfig dGLFindFBConfigByVisual(DGLConnection *connection, int screen, uint32_t visual);
// The connection's display for log lines.
const char *describeDGLDisplay(const DGLConnection *connection);
// For tests: the connections, first to last.
DGLConnection *dGLConnections();

// ---- Contexts, tags and ordering ----

uint32_t dGLCreateContext(DGLConnection *connection, int screen, uint32_t visual,
                          uint32_t shareContext, const uint32_t *attributes, uint32_t pairs);
uint32_t dGLCreateNewContext(DGLConnection *connection, int screen, uint32_t fbconfig,
                             int renderType, uint32_t shareContext);
void dGLDestroyContext(DGLConnection *connection, uint32_t id);
uint32_t dGLRememberContext(DGLConnection *connection, GLXContext context);
GLXContext dGLLookupContext(DGLConnection *connection, uint32_t id);
// Chooses a tag for the context and drawables; 0 for an unknown context
// and when all 255 tags are taken.
uint32_t dGLMakeCurrent(DGLConnection *connection, uint32_t id, uint32_t draw, uint32_t read,
                        uint32_t owner);
void dGLUseTag(DGLConnection *connection, uint32_t tag);
// What every operation that takes a tag does first.
inline void dGLSwitchTag(DGLConnection *connection, uint32_t tag) {
  if (tag != connection->currentTag)
    dGLUseTag(connection, tag);
}
void dGLDestroyTag(DGLConnection *connection, uint32_t tag);
GLXPbuffer dGLCreatePbuffer(DGLConnection *connection, int screen, uint32_t fbconfig,
                            uint32_t width, uint32_t height, bool largest, bool preserved);
void dGLDestroyPbuffer(DGLConnection *connection, GLXPbuffer pbuffer);
GLXPixmap dGLCreateGLXPixmap(DGLConnection *connection, int screen, uint32_t visual,
                             uint32_t pixmap);
void dGLDestroyGLXPixmap(DGLConnection *connection, GLXPixmap pixmap);
void dGLGrabForPrimitive(DGLConnection *connection);
void dGLUngrab(DGLConnection *connection);
// The glBegin/glEnd bookkeeping after the library's glBegin and glEnd (a
// hint for one without the other), and at the end of each Render request
// and large command the grab a client holds between the two.
void dGLOnBegin(DGLConnection *connection);
void dGLOnEnd(DGLConnection *connection);
void dGLGrabOrUngrab(DGLConnection *connection);
// What the decoder keeps of the current context's arrays; null without one.
GLDrawState *dGLCurrentDrawState(DGLConnection *connection);
// Every connection's ArrayElement proofs made stale.
void dGLForgetArrayProofs();
// The core's hooks: after a MapWindow or UnmapWindow went to the head,
// before and after a GetImage goes to it.
void dGLCheckForXSync(DGLConnection *connection, uint32_t window);
void dGLSyncGL(DGLConnection *connection);
void dGLSyncX();
uint32_t dGLImageSize(GLenum format, GLenum type, GLenum target, int32_t width, int32_t height,
                      int32_t depth, int32_t imageHeight, int32_t rowLength, int32_t skipImages,
                      int32_t skipRows, int32_t alignment);
uint8_t *dGLReserveBuffer(DGLConnection *connection, uint32_t bytes);

// The client on whose behalf the renderer runs now (the one whose request
// is being handled), for its synchronisations and log lines; null outside
// a client's request.
XClient *dGLCurrentClient();
