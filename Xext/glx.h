// What the core asks of the GLX extension.
#pragma once

#include "Base/error.h"
#include "Proxy/wire/records.h"

struct GLXContextRecord;
struct GLXPixmapRecord;
struct GLXPbufferRecord;

struct GLFeatures {
  uint16_t glxVersion;
  uint8_t directRendering;
  uint32_t maxViewportWidth, maxViewportHeight;
  uint32_t textureUnits;
  uint32_t textureLevels;
  uint32_t maxTextureWidth, maxTextureHeight;
  uint32_t lights, clipPlanes, drawBuffers, colorAttachments;
  char glVersion[80];
  char vendor[80];
  char renderer[80];
  char shadingLanguageVersion[80];
  char glExtensions[8192];
  char glxExtensions[2048];
};

void glxFreeClient(XClient *client);
void unreferenceGLXContext(GLXContextRecord *context);
void unreferenceGLXPixmap(GLXPixmapRecord *pixmap);
void unreferenceGLXPbuffer(GLXPbufferRecord *pbuffer);
void xGLXDestroyContext(XHead *head, uint32_t id);
void xGLXDestroyPixmap(XHead *head, uint32_t id);
void xGLXDestroyPbuffer(XHead *head, uint32_t id);
Error initXExtensionGLX();
void initGLFeatures(GLFeatures *features);
void finalizeGLFeatures(GLFeatures *features);
