// What the core asks of the GLX extension: a departing client's GLX state
// freed, the GLX records' free functions, the undo of a refused creation on
// a head, and the module's start. The GLX handlers share Xext/glxserve.h.
#pragma once

#include "Base/error.h"
#include "Proxy/wire/records.h"

struct GLXContextRecord;
struct GLXPixmapRecord;
struct GLXPbufferRecord;
struct XCall;
struct XStatus;

void glxFreeClient(XClient *client);
void unreferenceGLXContext(GLXContextRecord *context);
void unreferenceGLXPixmap(GLXPixmapRecord *pixmap);
void unreferenceGLXPbuffer(GLXPbufferRecord *pbuffer);
void xGLXDestroyContext(XHead *head, uint32_t id);
void xGLXDestroyPixmap(XHead *head, uint32_t id);
void xGLXDestroyPbuffer(XHead *head, uint32_t id);
// The module's start (the registry's GLX record), the heads' GL measured
// when GLX is not started (a server without it is named once), and the GLX
// resource types.
Error initXExtensionGLX(XExtensionRecord *record);
Error probeGLXHeads();
void registerGLXResourceTypes();
