// Stand-in until the renderer lands: no head renders in the proxy.
#include "Xext/glxdirect.h"

Error dGLOpen(const char *, Word, struct _XDisplay *, int, DGLConnection **connection,
              GLFeatures *) {
  *connection = nullptr;
  return newError("In-proxy GL rendering is not available");
}
void dGLCheckForXSync(DGLConnection *, uint32_t) {}
void dGLSyncGL(DGLConnection *) {}
void dGLSyncX() {}
void dGLGrabForPrimitive() {}
void dGLUngrab() {}
