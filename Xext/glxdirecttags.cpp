// The renderer's contexts, tags, pbuffers and GLX pixmaps, the proxy's
// grab between glBegin and glEnd, the ordering of the X and the GL streams,
// image sizes and the scratch buffer.
#include "Base/logging.h"
#include "Proxy/connections/clientio.h"
#include "Proxy/model/context.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/model/xvisual.h"
#include "XToolkit/misc.h"
#include "Xext/glxdirect.h"
#include "Xext/glxpixels.h"
#include "Xext/modules.h"


#include <cstdlib>
#include <cstring>

namespace {

uint32_t lastContextId; // ids are never reused over the whole run

const char *clientName() { return describeClientForLog(dGLCurrentClient()); }

// The X requests the client sent so far on its server connections (every
// client's without one) have been carried out by the real server when it
// returns: what the library draws next sees them.
void syncClientToServer(XClient *client) {
  Error e = !client                     ? syncAllXClientRequests()
            : upcalls.syncClientRequests ? upcalls.syncClientRequests(client)
                                         : nullptr;
  if (e)
    logProblem(e);
}

bool isTagInUse(const DGLConnection *c, uint32_t tag) {
  return tag >= 1 && tag <= c->highestTag && tag < dglTagCount && c->tags[tag].context;
}

} // namespace

XClient *dGLCurrentClient() { return displayContext->clientOutputs.batchClient; }

// ---- Contexts ----

uint32_t dGLRememberContext(DGLConnection *c, GLXContext context) {
  if (!context)
    return 0;
  auto *r = static_cast<DGLContextRef *>(calloc(1, sizeof(DGLContextRef)));
  if (!r) {
    logUNE();
    return 0;
  }
  r->id = ++lastContextId;
  r->context = context;
  r->draw = GLDrawState{};
  List<DGLContextRef>::append(c->contexts, r);
  return r->id;
}

GLXContext dGLLookupContext(DGLConnection *c, uint32_t id) {
  for (DGLContextRef *r = c->contexts; r && id; r = r->next)
    if (r->id == id)
      return r->context;
  return nullptr;
}

uint32_t dGLCreateContext(DGLConnection *c, int screen, uint32_t visual, uint32_t shareContext,
                          const uint32_t *attributes, uint32_t pairs) {
  if (c->unusable)
    return 0;
  GLXContext share = dGLLookupContext(c, shareContext);
  if (attributes) {
    // The list holds 49 pairs and its end; a longer one is refused rather
    // than cut, so that no attribute the client asked for is dropped.
    if (pairs > dglMaxAttributePairs) {
      logXHint("Vitrum: %u attribute pairs in dGLCreateContext by %s, at most %u", pairs,
               clientName(), dglMaxAttributePairs);
      return 0;
    }
    int list[2 * dglMaxAttributePairs + 2] = {};
    for (uint32_t i = 0; i < 2 * pairs; ++i)
      list[i] = static_cast<int>(attributes[i]);
    GLXFBConfig config = dGLFindFBConfigByVisual(c, screen, visual);
    return dGLRememberContext(c, c->gl.glXCreateContextAttribsARB(c->display, config, share, True,
                                                                  list));
  }
  XVisualInfo info{};
  if (!getXVisualInfoByID(c->display, screen, visual, &info)) {
    logXHint("Vitrum: Unknown visual #%u in dGLCreateContext by %s", visual, clientName());
    return 0;
  }
  return dGLRememberContext(c, c->gl.glXCreateContext(c->display, &info, share, True));
}

uint32_t dGLCreateNewContext(DGLConnection *c, int screen, uint32_t fbconfig, int renderType,
                             uint32_t shareContext) {
  if (c->unusable)
    return 0;
  GLXFBConfig config = dGLFindFBConfigByID(c, screen, fbconfig);
  if (!config) {
    logUNE();
    return 0;
  }
  return dGLRememberContext(c, c->gl.glXCreateNewContext(c->display, config, renderType,
                                                         dGLLookupContext(c, shareContext), True));
}

void dGLDestroyContext(DGLConnection *c, uint32_t id) {
  DGLContextRef *r = c->contexts;
  while (r && r->id != id)
    r = r->next;
  if (!r || !id) {
    logXHint("Unknown context 0x%x in dGLDestroyContext(%s) by %s", id,
             describeDGLDisplay(c), clientName());
    return;
  }
  for (uint32_t tag = c->highestTag; tag >= 1; --tag)
    if (tag < dglTagCount && c->tags[tag].context == r->context)
      dGLDestroyTag(c, tag);
  if (!c->unusable)
    c->gl.glXDestroyContext(c->display, r->context);
  List<DGLContextRef>::unlink(c->contexts, r);
  free(r);
  if (!c->contexts)
    dGLCheckLastResource(c);
}

// ---- Tags ----

uint32_t dGLMakeCurrent(DGLConnection *c, uint32_t id, uint32_t draw, uint32_t read,
                        uint32_t owner) {
  GLXContext context = dGLLookupContext(c, id);
  if (!context) {
    logUNE();
    return 0;
  }
  for (uint32_t tag = c->highestTag; tag >= 1; --tag) {
    DGLTag &t = c->tags[tag];
    if (t.context == context && t.draw == draw && t.read == read) {
      t.owner = owner;
      return tag;
    }
  }
  uint32_t taken = 0;
  for (uint32_t tag = c->highestTag; tag >= 1 && !taken; --tag)
    if (!c->tags[tag].context)
      taken = tag;
  if (!taken) {
    if (c->highestTag + 1 >= dglTagCount) {
      logProblem(newError("Vitrum: All %u tags of %s are in use (%s)", dglTagCount - 1,
                          describeDGLDisplay(c), clientName()));
      return 0;
    }
    taken = ++c->highestTag;
  }
  c->tags[taken] = DGLTag{context, draw, read, 1, owner};
  return taken;
}

void dGLUseTag(DGLConnection *c, uint32_t tag) {
  if (!isTagInUse(c, tag)) {
    logXHint("Vitrum: Invalid tag #%u for %s by %s", tag, describeDGLDisplay(c),
             clientName());
    return;
  }
  DGLTag &t = c->tags[tag];
  if (t.syncPending) {
    t.syncPending = 0;
    syncClientToServer(dGLCurrentClient());
  }
  if (c->unusable)
    return;
  // A library that keeps its old context when the switch fails must not be
  // taken for having switched: the next use tries again.
  if (c->gl.glXMakeContextCurrent(c->display, t.draw, t.read, t.context) == True) {
    c->currentTag = tag;
  } else {
    c->currentTag = 0;
    logXHint("Vitrum: Can't make tag #%u current for %s by %s", tag, describeDGLDisplay(c),
             clientName());
  }
}

void dGLDestroyTag(DGLConnection *c, uint32_t tag) {
  bool known = isTagInUse(c, tag);
  // The library finishes with the tag's context before it goes; the X
  // requests are not awaited for a tag that is going.
  if (known && tag != c->currentTag) {
    c->tags[tag].syncPending = 0;
    dGLUseTag(c, tag);
  }
  if (!c->unusable)
    c->gl.glXMakeCurrent(c->display, None, nullptr);
  c->currentTag = 0;
  dGLUngrab(c);
  c->insideBegin = 0;
  if (tag > c->highestTag || tag >= dglTagCount) {
    logXHint("Unknown tag %u in dGLDestroyTag(%s) by %s", tag, describeDGLDisplay(c),
             clientName());
    return;
  }
  c->tags[tag] = DGLTag{};
  if (tag == c->highestTag)
    while (c->highestTag > 0 && !c->tags[c->highestTag].context)
      --c->highestTag;
}

// ---- Pbuffers and GLX pixmaps ----

GLXPbuffer dGLCreatePbuffer(DGLConnection *c, int screen, uint32_t fbconfig, uint32_t width,
                            uint32_t height, bool largest, bool preserved) {
  GLXFBConfig config = c->unusable ? nullptr : dGLFindFBConfigByID(c, screen, fbconfig);
  GLXPbuffer pbuffer = 0;
  if (config) {
    const int attributes[] = {GLX_PBUFFER_WIDTH,      static_cast<int>(width),
                              GLX_PBUFFER_HEIGHT,     static_cast<int>(height),
                              GLX_LARGEST_PBUFFER,    largest ? 1 : 0,
                              GLX_PRESERVED_CONTENTS, preserved ? 1 : 0,
                              0};
    pbuffer = c->gl.glXCreatePbuffer(c->display, config, attributes);
  }
  if (!pbuffer) {
    logUNE();
    return 0;
  }
  c->pbuffers++;
  return pbuffer;
}

GLXPixmap dGLCreateGLXPixmap(DGLConnection *c, int screen, uint32_t visual, uint32_t pixmap) {
  XVisualInfo info{};
  GLXPixmap made = 0;
  if (!c->unusable && getXVisualInfoByID(c->display, screen, visual, &info))
    made = c->gl.glXCreateGLXPixmap(c->display, &info, pixmap);
  if (!made) {
    logUNE();
    return 0;
  }
  c->glxPixmaps++;
  return made;
}

namespace {

void countDestroyed(DGLConnection *c, uint32_t *count) {
  if (*count > 0 && --*count == 0)
    dGLCheckLastResource(c);
}

} // namespace

void dGLDestroyPbuffer(DGLConnection *c, GLXPbuffer pbuffer) {
  if (!c->unusable)
    c->gl.glXDestroyPbuffer(c->display, pbuffer);
  countDestroyed(c, &c->pbuffers);
}

void dGLDestroyGLXPixmap(DGLConnection *c, GLXPixmap pixmap) {
  if (!c->unusable)
    c->gl.glXDestroyGLXPixmap(c->display, pixmap);
  countDestroyed(c, &c->glxPixmaps);
}

// ---- The grab between glBegin and glEnd ----

void dGLGrabForPrimitive(DGLConnection *c) {
  XClient *client = dGLCurrentClient();
  if (c->highestTag == 1 || c->grabbed || proxy.grabbingClient || !client)
    return;
  proxy.rendererGrab = 1;
  grabServer(client);
  c->grabbed = 1;
}

void dGLOnBegin(DGLConnection *c) {
  if (c->insideBegin)
    logXHint("Vitrum: glBegin without previous glEnd by %s", clientName());
  c->insideBegin = 1;
}

void dGLOnEnd(DGLConnection *c) {
  if (!c->insideBegin)
    logXHint("Vitrum: glEnd without previous glBegin by %s", clientName());
  c->insideBegin = 0;
}

void dGLGrabOrUngrab(DGLConnection *c) {
  if (c->insideBegin)
    dGLGrabForPrimitive(c);
  else
    dGLUngrab(c);
}

GLDrawState *dGLCurrentDrawState(DGLConnection *c) {
  GLXContext current = c->currentTag < dglTagCount ? c->tags[c->currentTag].context : nullptr;
  for (DGLContextRef *r = c->contexts; r && current; r = r->next)
    if (r->context == current)
      return &r->draw;
  return nullptr;
}

void dGLUngrab(DGLConnection *c) {
  if (!c->grabbed)
    return;
  proxy.rendererGrab = 0;
  if (proxy.grabbingClient)
    ungrabServer();
  c->grabbed = 0;
}

// ---- Ordering of the X and the GL stream ----

void dGLCheckForXSync(DGLConnection *c, uint32_t window) {
  for (uint32_t tag = c->highestTag; tag >= 1 && tag < dglTagCount; --tag) {
    const DGLTag &t = c->tags[tag];
    if (t.context && t.draw == window && (tag == c->currentTag || !t.syncPending)) {
      syncClientToServer(dGLCurrentClient());
      return;
    }
  }
}

void dGLSyncGL(DGLConnection *c) {
  if (c->unusable)
    return;
  bool rendered = false;
  for (uint32_t tag = c->highestTag; tag >= 1 && tag < dglTagCount; --tag) {
    if (!c->tags[tag].context)
      continue;
    dGLSwitchTag(c, tag);
    if (c->insideBegin) {
      c->gl.glFlush();
      c->gl.glXWaitGL();
    } else {
      c->gl.glFinish();
    }
    rendered = true;
  }
  // A software library hands its pixels to the server as image requests on
  // the proxy's own connection: they are carried out before the GetImage
  // that follows on the client's connection reads the window.
  if (rendered && c->display)
    XSync(c->display, False);
}

void dGLSyncX() {
  if (Error e = syncAllXClientRequests())
    logProblem(e);
}

void rendererCheckForXSync(void *connection, uint32_t window) {
  dGLCheckForXSync(static_cast<DGLConnection *>(connection), window);
}

void rendererSyncGL(void *connection) { dGLSyncGL(static_cast<DGLConnection *>(connection)); }

// ---- Image sizes and the scratch buffer ----

namespace {

bool isProxyTarget(GLenum target) {
  switch (target) {
  case GL_PROXY_HISTOGRAM:
  case GL_PROXY_TEXTURE_1D:
  case GL_PROXY_TEXTURE_2D:
  case GL_PROXY_TEXTURE_3D:
  case 0x80BD: // GL_PROXY_TEXTURE_COLOR_TABLE_SGI
  case GL_PROXY_COLOR_TABLE:
  case GL_PROXY_POST_CONVOLUTION_COLOR_TABLE:
  case GL_PROXY_POST_COLOR_MATRIX_COLOR_TABLE:
  case 0x8135: // GL_PROXY_TEXTURE_4D_SGIS
  case 0x8163: // GL_PROXY_POST_IMAGE_TRANSFORM_COLOR_TABLE_HP
  case GL_PROXY_TEXTURE_RECTANGLE_ARB:
  case GL_PROXY_TEXTURE_CUBE_MAP:
    return true;
  default:
    return false;
  }
}

uint64_t padRow(uint64_t bytes, uint64_t alignment) {
  uint64_t rest = bytes % alignment;
  return rest ? bytes + alignment - rest : bytes;
}

} // namespace

uint32_t dGLImageSize(GLenum format, GLenum type, GLenum target, int32_t width, int32_t height,
                      int32_t depth, int32_t imageHeight, int32_t rowLength, int32_t skipImages,
                      int32_t skipRows, int32_t alignment) {
  if (width < 0 || height < 0 || depth < 0 ||
      (type == GL_BITMAP && format != GL_COLOR_INDEX && format != GL_STENCIL_INDEX)) {
    logUNE();
    return 0;
  }
  if (!width || !height || !depth || isProxyTarget(target))
    return 0;
  // Sizes a client chooses: no division by a non-positive alignment, no
  // negative skips, and nothing that does not fit 32 bits.
  if (alignment <= 0 || skipRows < 0 || skipImages < 0)
    return 0;
  uint64_t groups = rowLength > 0 ? static_cast<uint64_t>(rowLength) : static_cast<uint64_t>(width);
  uint64_t size;
  if (type == GL_BITMAP) {
    uint64_t row = padRow((groups + 7) / 8, static_cast<uint64_t>(alignment));
    size = (static_cast<uint64_t>(height) + static_cast<uint64_t>(skipRows)) * row;
  } else {
    bool packed;
    uint32_t bytes = glPixelTypeBytes(type, &packed);
    uint32_t components = packed ? 1 : glPixelFormatComponents(format);
    if (!bytes || !components || !glPixelFormatComponents(format)) {
      logUNE();
      return 0;
    }
    uint64_t row = padRow(uint64_t{components} * bytes * groups, static_cast<uint64_t>(alignment));
    uint64_t rows = imageHeight > 0 ? static_cast<uint64_t>(imageHeight) : static_cast<uint64_t>(height);
    uint64_t images = static_cast<uint64_t>(depth) + static_cast<uint64_t>(skipImages);
    uint64_t perImage = (rows + static_cast<uint64_t>(skipRows)) * row;
    if (perImage && images > UINT32_MAX / perImage)
      return 0;
    size = images * perImage;
  }
  return size > UINT32_MAX ? 0 : static_cast<uint32_t>(size);
}

uint8_t *dGLReserveBuffer(DGLConnection *c, uint32_t bytes) {
  if (bytes > c->scratchSize || !c->scratch) {
    free(c->scratch);
    c->scratch = static_cast<uint8_t *>(malloc(bytes ? bytes : 1));
    // Without memory nothing is held, and the next request tries again.
    c->scratchSize = c->scratch ? bytes : 0;
  }
  return c->scratch;
}
