// Stand-in until GLX lands: GLX is not offered, so there is no state to
// free; the heads' GL features are measured already, once per head, and
// the heads configured to render GL in the proxy start their renderers.
#include "Xext/glx.h"
#include "Xext/glxdirect.h"

#include "Base/logging.h"
#include "Proxy/model/context.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/xserver.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xvisual.h"
#include "XToolkit/misc.h"

#include <cstdlib>
#include <cstring>

namespace {

// The GLX version the extension offers before the heads lower it.
constexpr Word glxOfferedVersion = 68;

} // namespace

void glxFreeClient(XClient *) {}
void unreferenceGLXContext(GLXContextRecord *) {}
void unreferenceGLXPixmap(GLXPixmapRecord *) {}
void unreferenceGLXPbuffer(GLXPbufferRecord *) {}
void xGLXDestroyContext(XHead *, uint32_t) {}
void xGLXDestroyPixmap(XHead *, uint32_t) {}
void xGLXDestroyPbuffer(XHead *, uint32_t) {}
Error initXExtensionGLX() {
  setResourceTypeFunctions(resourceGLXContext,
                           {freeResourceRecordAs<GLXContextRecord, unreferenceGLXContext>, nullptr});
  setResourceTypeFunctions(resourceGLXPixmap,
                           {freeResourceRecordAs<GLXPixmapRecord, unreferenceGLXPixmap>, nullptr});
  setResourceTypeFunctions(resourceGLXPbuffer,
                           {freeResourceRecordAs<GLXPbufferRecord, unreferenceGLXPbuffer>, nullptr});
  // GLFeatures is large: one heap record serves every head in turn.
  auto *features = static_cast<GLFeatures *>(calloc(1, sizeof(GLFeatures)));
  if (!features)
    return outOfMemoryError();
  // The renderers start anew on every start of the extension; one that
  // cannot start ends the proxy, as a head configured for it would
  // otherwise offer GL it does not render.
  dGLCloseAll();
  for (XScreen *s = displayContext->screens; s; s = s->next)
    for (XHead *h = s->heads; h; h = h->next) {
      h->rendererConnection = nullptr;
      if (!h->display || !h->glLibraries)
        continue;
      DGLConnection *connection = nullptr;
      if (Error e = dGLOpen(h->glLibraries, glxOfferedVersion, h->display,
                            static_cast<int>(h->serverScreen), &connection, features)) {
        free(features);
        exitXProxyNow(newError("No Vitrum on display %s: %s", describeXHead(h), e), 1);
      }
      h->rendererConnection = connection;
      h->glxVersion = features->glxVersion;
    }
  Error error = nullptr;
  for (XScreen *s = displayContext->screens; s && !error; s = s->next)
    for (XHead *h = s->heads; h && !error; h = h->next) {
      // Once per head: the probe's context starts the server's own GL
      // renderer, whose threads and memory stay until the server resets;
      // probing at every rebuild of the heads would start it again each
      // time. The GL of a running server does not change.
      if (!h->display || h->glLibraries || h->glxVersion)
        continue;
      if (!getGLFeatures(h->display, static_cast<int>(h->serverScreen), features)) {
        // A server without GLX stays so; its record outlives the resets.
        if (h->server && !h->server->lackOfGLXLogged) {
          h->server->lackOfGLXLogged = 1;
          error = newError("Display %s does not support extension %s",
                            describeXDisplay(h->display), "GLX");
        }
        break;
      }
      h->glxVersion = features->glxVersion;
      logStep("GL features of %s: GLX %u.%u, GL '%s' by '%s' on '%s', viewport %ux%u, texture "
              "%ux%u, %u units, %u lights, %u clip planes, %zu bytes of GL and %zu of GLX "
              "extensions",
              describeXHead(h), features->glxVersion / 64u, features->glxVersion % 64u,
              features->glVersion, features->vendor, features->renderer,
              features->maxViewportWidth, features->maxViewportHeight, features->maxTextureWidth,
              features->maxTextureHeight, features->textureUnits, features->lights,
              features->clipPlanes, strlen(features->glExtensions),
              strlen(features->glxExtensions));
    }
  free(features);
  return error;
}

