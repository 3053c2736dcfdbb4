// Loading the renderer's GL library for a head, its probe and features,
// closing and reloading it.
#include "Xext/glxdirect.h"

#include "Base/logging.h"
#include "Base/process.h"
#include "Proxy/model/context.h"
#include "Proxy/model/xdisplay.h"
#include "Proxy/model/xvisual.h"
#include "XToolkit/misc.h"
#include "XToolkit/xtarget.h"
#include "Xext/glxsupport.h"
#include "Xext/plugin.h"

#include <X11/Xlib.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

DGLConnection *connections; // in the order they were made

// The crash protection of the probe: one jump point for the process, armed
// only while dGLOpen runs.
sigjmp_buf crashJump;
volatile sig_atomic_t crashArmed;
constexpr int crashSignals[] = {SIGILL, SIGSEGV, SIGBUS, SIGFPE, SIGABRT};

void onLibraryCrash(int) {
  if (crashArmed) {
    crashArmed = 0;
    siglongjmp(crashJump, 1);
  }
}

void armCrashProtection() {
  for (int s : crashSignals)
    useSignalHandler(onLibraryCrash, s);
}

void disarmCrashProtection() {
  crashArmed = 0;
  for (int s : crashSignals)
    unuseSignalHandler(onLibraryCrash, s);
}

// The head a display and screen name, as "host:number.screen".
const char *describeDisplayScreen(Display *display, int screen) {
  const char *name = describeXDisplay(display);
  const char *colon = strrchr(name, ':');
  const char *dot = colon ? strchr(colon, '.') : nullptr;
  int length = dot ? static_cast<int>(dot - name) : static_cast<int>(strlen(name));
  return tempPrintf("%.*s.%d", length, name, screen);
}

uint32_t queryCount(DGLConnection *c, GLenum name) {
  return static_cast<uint32_t>(std::max(0, dGLQueryInt(c, name)));
}

void copyGLString(char *to, size_t size, const GLubyte *text) {
  if (text)
    copyCutAtBlank(to, size, reinterpret_cast<const char *>(text), size);
}

void readGLFeatures(DGLConnection *c, int screen, GLXContext context, Word glxVersion,
                    GLFeatures *f) {
  GLEntryPoints &gl = c->gl;
  initGLFeatures(f);
  f->glxVersion = static_cast<uint16_t>(glxVersion);
  f->directRendering = gl.glXIsDirect(c->display, context) ? 1 : 0;
  GLint viewport[2] = {0, 0};
  gl.glGetIntegerv(GL_MAX_VIEWPORT_DIMS, viewport);
  f->maxViewportWidth = static_cast<uint32_t>(std::max(0, viewport[0]));
  f->maxViewportHeight = static_cast<uint32_t>(std::max(0, viewport[1]));
  // The units the library has, once: twice as many would promise clients
  // units that do not exist.
  f->textureUnits = queryCount(c, GL_MAX_TEXTURE_UNITS);
  f->maxTextureWidth = f->maxTextureHeight = queryCount(c, GL_MAX_TEXTURE_SIZE);
  f->lights = queryCount(c, GL_MAX_LIGHTS);
  f->clipPlanes = queryCount(c, GL_MAX_CLIP_PLANES);
  f->drawBuffers = queryCount(c, GL_MAX_DRAW_BUFFERS);
  f->colorAttachments = queryCount(c, GL_MAX_COLOR_ATTACHMENTS);
  copyGLString(f->glVersion, sizeof f->glVersion, gl.glGetString(GL_VERSION));
  copyGLString(f->vendor, sizeof f->vendor, gl.glGetString(GL_VENDOR));
  copyGLString(f->renderer, sizeof f->renderer, gl.glGetString(GL_RENDERER));
  copyGLString(f->shadingLanguageVersion, sizeof f->shadingLanguageVersion,
               gl.glGetString(GL_SHADING_LANGUAGE_VERSION));
  copyGLString(f->glExtensions, sizeof f->glExtensions, gl.glGetString(GL_EXTENSIONS));
  copyGLString(f->glxExtensions, sizeof f->glxExtensions,
               reinterpret_cast<const GLubyte *>(gl.glXQueryExtensionsString(c->display, screen)));
  finalizeGLFeatures(f);
}

// What the probe made on the head's server.
struct Probe {
  GLXContext context;
  Window window;
  Colormap colormap;
};

void releaseProbe(DGLConnection *c, Probe &p) {
  if (p.context) {
    c->gl.glXMakeCurrent(c->display, None, nullptr);
    c->gl.glXDestroyContext(c->display, p.context);
  }
  if (p.window)
    XDestroyWindow(c->display, p.window);
  if (p.colormap)
    XFreeColormap(c->display, p.colormap);
  XFlush(c->display);
  p = Probe{};
}

// dGLOpen from the shared or new record on: the probe and the features.
Error probeConnection(DGLConnection *c, int screen, XVisualInfo &info, Word glxVersion,
                      GLFeatures *features) {
  Display *display = c->display;
  const char *file = getPluginFilename(c->library);
  Probe p{};
  logStep("Vitrum: Creating context ...");
  if (!(p.context = c->gl.glXCreateContext(display, &info, nullptr, True)))
    return newError("Can't create direct rendering context using GL lib %s", file);
  if (!c->gl.glXIsDirect(display, p.context))
    logWarning("No direct rendering to display %s by GL lib %s", describeXDisplay(display), file);
  logStep("Vitrum: Creating window ...");
  Window root = RootWindow(display, screen);
  p.colormap = XCreateColormap(display, root, info.visual, AllocNone);
  XSetWindowAttributes a{};
  a.background_pixel = a.border_pixel = BlackPixel(display, screen);
  a.override_redirect = True;
  a.colormap = p.colormap;
  p.window = XCreateWindow(display, root, 0, 0, 1, 1, 0, info.depth, InputOutput, info.visual,
                           CWBackPixel | CWBorderPixel | CWOverrideRedirect | CWColormap, &a);
  XFlush(display);
  logStep("Vitrum: Making context current ...");
  if (c->gl.glXMakeCurrent(display, p.window, p.context) != True) {
    releaseProbe(c, p);
    return newError("Can't make GLX context current");
  }
  logStep("Vitrum: Querying features ...");
  readGLFeatures(c, screen, p.context, glxVersion, features);
  releaseProbe(c, p);
  // Whatever the probe made current is gone: the next tag switches anew.
  c->currentTag = 0;
  logStep("Vitrum enabled at %s using %s: %s ...", describeDisplayScreen(display, screen), file,
          translateGLFeatures(features));
  return nullptr;
}

DGLConnection *findConnection(Display *display, const char *libraries) {
  for (DGLConnection *c = connections; c; c = c->next)
    if (c->display == display && strcmp(c->libraries, libraries) == 0)
      return c;
  return nullptr;
}

Error newConnection(const char *libraries, Word glxVersion, Display *display,
                    DGLConnection **made) {
  auto *c = static_cast<DGLConnection *>(calloc(1, sizeof(DGLConnection)));
  if (!c)
    return outOfMemoryError();
  stubGLEntryPoints(&c->gl);
  c->scratchSize = dglScratchStart;
  if (!(c->scratch = static_cast<uint8_t *>(malloc(c->scratchSize)))) {
    free(c);
    return outOfMemoryError();
  }
  c->glVersion = glx2glVersion(static_cast<uint16_t>(glxVersion));
  if (Error e = dGLLoadLibrary(libraries, c->glVersion, c)) {
    free(c->scratch);
    free(c);
    return e;
  }
  c->display = display;
  c->renderMode = GL_RENDER;
  snprintf(c->libraries, sizeof c->libraries, "%s", libraries);
  List<DGLConnection>::append(connections, c);
  *made = c;
  return nullptr;
}

// dGLOpen once the visual is known, under the crash protection.
Error openProtected(const char *libraries, Word glxVersion, Display *display, int screen,
                    XVisualInfo &info, DGLConnection **connection, GLFeatures *features) {
  DGLConnection *c = findConnection(display, libraries);
  if (c) {
    c->extraUsers++;
  } else if (Error e = newConnection(libraries, glxVersion, display, &c)) {
    return e;
  }
  if (Error e = probeConnection(c, screen, info, glxVersion, features)) {
    dGLClose(c);
    return e;
  }
  *connection = c;
  return nullptr;
}

} // namespace

Error dGLOpen(const char *libraries, Word glxVersion, Display *display, int screen,
              DGLConnection **connection, GLFeatures *features) {
  if (isXDisplayRemote(display))
    return newError("Display is remote");
  logStep("Vitrum: Querying visuals of display %s, screen %d ...", describeXDisplay(display),
          screen);
  XVisual *visuals = nullptr;
  uint32_t count = 0;
  if (Error e = getXVisuals(display, screen, &visuals, &count))
    return e;
  const XVisual *chosen = nullptr;
  for (uint32_t i = 0; i < count && !chosen; ++i)
    if (visuals[i].glxVersion)
      chosen = &visuals[i];
  XVisualInfo info{};
  if (!chosen || !getXVisualInfoByID(display, screen, chosen->id, &info)) {
    freeXVisuals(visuals, count);
    return newError("No OpenGL capable visual available");
  }
  logStep("Vitrum: Using %s ...", describeXVisual(chosen));
  freeXVisuals(visuals, count);

  Error error = nullptr;
#if defined(__SANITIZE_ADDRESS__)
  // Under the leak checker: the GL library's driver keeps one-time
  // allocations of its start here, which it loses when it unloads the
  // driver as the display closes; they are not the proxy's leaks.
  __lsan_disable();
#endif
  armCrashProtection();
  if (sigsetjmp(crashJump, 1) == 0) {
    crashArmed = 1;
    error = openProtected(libraries, glxVersion, display, screen, info, connection, features);
  } else {
    error = newError("GL lib has crashed");
  }
  disarmCrashProtection();
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
  return error;
}

bool dGLIsOpened() { return connections != nullptr; }

const char *describeDGLDisplay(const DGLConnection *c) {
  return c->display ? describeXDisplay(c->display) : "(no display)";
}

DGLConnection *dGLConnections() { return connections; }

void dGLClose(DGLConnection *c) {
  if (!c)
    return;
  if (c->extraUsers > 0) {
    c->extraUsers--;
    return;
  }
  if (c->library)
    if (Error e = closePlugin(c->library))
      logProblem(e);
  free(c->scratch);
  free(c->selectionBuffer);
  free(c->feedbackBuffer);
  while (DGLContextRef *r = c->contexts) {
    List<DGLContextRef>::unlink(c->contexts, r);
    free(r);
  }
  for (DGLConnection *p = connections; p; p = p->next)
    if (p == c) {
      List<DGLConnection>::unlink(connections, c);
      break;
    }
  free(c);
}

void dGLCloseAll() {
  while (DGLConnection *c = connections) {
    c->extraUsers = 0;
    dGLClose(c);
  }
}

Error dGLLoadLibrary(const char *libraries, uint32_t glVersion, DGLConnection *c) {
  logStep("Vitrum: Loading %s ...", libraries);
  // Never unloaded: a GL library keeps hooks in the displays it rendered
  // on, which would point into unmapped code once it went.
  Plugin *library = nullptr;
  if (Error e = openPlugin(libraries, pluginNeverUnload, &library))
    return e;
  logStep("Vitrum: Resolving functions of %s ...", getPluginFilename(library));
  if (Error e = resolveGLEntryPoints(library, glVersion, &c->gl)) {
    closePlugin(library);
    c->library = nullptr;
    return e;
  }
  c->library = library;
  c->currentTag = 0;
  c->unusable = 0;
  // The X library the GL library renders with reports its errors as the
  // proxy's own connections do.
  PluginFunction setHandler;
  if (!getPluginFunction(library, "XSetErrorHandler", &setHandler))
    reinterpret_cast<XErrorHandler (*)(XErrorHandler)>(setHandler)(onXCoreError);
  return nullptr;
}

void dGLCleanup(DGLConnection *c) {
  free(c->scratch);
  c->scratchSize = dglScratchStart;
  if (!(c->scratch = static_cast<uint8_t *>(malloc(c->scratchSize))))
    logProblem(outOfMemoryError());
}

void dGLReopenLibrary(DGLConnection *c) {
  char file[pluginNameSize] = "";
  if (c->library) {
    snprintf(file, sizeof file, "%s", getPluginFilename(c->library));
    if (Error e = closePlugin(c->library))
      logProblem(e);
    c->library = nullptr;
  }
  if (Error e = dGLLoadLibrary(file, c->glVersion, c)) {
    logError("%s", e);
    c->unusable = 1;
    stubGLEntryPoints(&c->gl);
  }
}

void dGLCheckLastResource(DGLConnection *c) {
  if (c->contexts || c->pbuffers || c->glxPixmaps)
    return;
  dGLCleanup(c);
  logStep("Vitrum: Last resource at %s removed, reopening GL lib ...", describeDGLDisplay(c));
  // A grab held for a client inside glBegin ends here too, or every other
  // client would stay unread.
  dGLUngrab(c);
  dGLReopenLibrary(c);
  c->insideBegin = 0;
  c->grabbed = 0;
  memset(c->clientArrays, 0, sizeof c->clientArrays);
}

int32_t dGLQueryInt(DGLConnection *c, GLenum name) {
  GLint value = 0;
  c->gl.glGetIntegerv(name, &value);
  return value;
}

namespace {

GLXFBConfig findFBConfig(DGLConnection *c, int screen, int attribute, uint32_t value) {
  int count = 0;
  GLXFBConfig *configs = c->gl.glXGetFBConfigs(c->display, screen, &count);
  if (!configs)
    return nullptr;
  GLXFBConfig found = nullptr;
  for (int i = 0; i < count && !found; ++i) {
    int v = 0;
    if (c->gl.glXGetFBConfigAttrib(c->display, configs[i], attribute, &v) == Success &&
        static_cast<uint32_t>(v) == value)
      found = configs[i];
  }
  XFree(configs);
  return found;
}

} // namespace

GLXFBConfig dGLFindFBConfigByID(DGLConnection *c, int screen, uint32_t id) {
  return findFBConfig(c, screen, GLX_FBCONFIG_ID, id);
}

GLXFBConfig dGLFindFBConfigByVisual(DGLConnection *c, int screen, uint32_t visual) {
  return findFBConfig(c, screen, GLX_VISUAL_ID, visual);
}

void dGLForgetArrayProofs() {
  for (DGLConnection *c = connections; c; c = c->next)
    glForgetArrayProofs(&c->arrayEpoch);
}
