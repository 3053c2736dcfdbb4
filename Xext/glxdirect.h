// What the core asks of the in-proxy GL renderer.
#pragma once

#include "Base/error.h"
#include "Proxy/wire/records.h"

struct DGLConnection;
struct GLFeatures;

Error dGLOpen(const char *libraries, Word glxVersion, struct _XDisplay *display, int screen,
              DGLConnection **connection, GLFeatures *features);
void dGLCheckForXSync(DGLConnection *connection, uint32_t window);
void dGLSyncGL(DGLConnection *connection);
void dGLSyncX();
void dGLGrabForPrimitive();
void dGLUngrab();
