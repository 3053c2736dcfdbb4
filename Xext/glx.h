// What the core asks of the GLX extension.
#pragma once

#include "Base/error.h"
#include "Proxy/wire/records.h"

struct GLXContextRecord;
struct GLXPixmapRecord;
struct GLXPbufferRecord;

void glxFreeClient(XClient *client);
void unreferenceGLXContext(GLXContextRecord *context);
void unreferenceGLXPixmap(GLXPixmapRecord *pixmap);
void unreferenceGLXPbuffer(GLXPbufferRecord *pbuffer);
void xGLXDestroyContext(XHead *head, uint32_t id);
void xGLXDestroyPixmap(XHead *head, uint32_t id);
void xGLXDestroyPbuffer(XHead *head, uint32_t id);
Error initXExtensionGLX();
