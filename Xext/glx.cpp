// Stand-in until GLX lands: GLX is not offered, so there is no state to free.
#include "Xext/glx.h"

#include <cstring>

void glxFreeClient(XClient *) {}
void unreferenceGLXContext(GLXContextRecord *) {}
void unreferenceGLXPixmap(GLXPixmapRecord *) {}
void unreferenceGLXPbuffer(GLXPbufferRecord *) {}
void xGLXDestroyContext(XHead *, uint32_t) {}
void xGLXDestroyPixmap(XHead *, uint32_t) {}
void xGLXDestroyPbuffer(XHead *, uint32_t) {}
Error initXExtensionGLX() { return nullptr; }

void initGLFeatures(GLFeatures *f) {
  memset(f, 0, sizeof *f);
  f->glxVersion = 64;
  f->maxViewportWidth = f->maxViewportHeight = 16;
  f->textureUnits = 1;
  f->textureLevels = 6;
  f->maxTextureWidth = f->maxTextureHeight = 128;
  f->lights = 8;
  f->clipPlanes = 6;
  f->drawBuffers = 1;
}

void finalizeGLFeatures(GLFeatures *f) {
  uint32_t levels = 0;
  for (uint32_t size = f->maxTextureWidth; size > 1; size >>= 1)
    ++levels;
  f->textureLevels = levels;
}
