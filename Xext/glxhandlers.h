// The GLX request and reply handlers of the files beside the module's
// start (Xext/glx.cpp), which registers them by minor opcode.
//
// Ownership: handlers keep no state of their own beyond the records of
// Xext/glxserve.h. Main thread only.
#pragma once

#include "Proxy/wire/xcore.h"

// Contexts and GLX drawables, made and destroyed on every head.
XStatus onGLXCreateContext(XCall &call);
XStatus onGLXCreateNewContext(XCall &call);
XStatus onGLXCreateContextAttribs(XCall &call);
XStatus onGLXDestroyContext(XCall &call);
XStatus onGLXCreateGLXPixmap(XCall &call);
XStatus onGLXCreatePixmap(XCall &call);
XStatus onGLXCreatePbuffer(XCall &call);
XStatus onGLXCreateWindow(XCall &call);
XStatus onGLXDestroyDrawable(XCall &call);

// Make-current on every head, answered once with the proxy's tag.
XStatus onGLXMakeCurrent(XCall &call);
XStatus onGLXMakeContextCurrent(XCall &call);
XStatus onGLXReplyMakeCurrent(XResponseCall &call);

// Requests that carry a context tag: every head of the tag's screen, or
// its GLX head alone for a request with a reply, the tag made each head's.
XStatus onGLXByTag(XCall &call);
// CopyContext, SwapBuffers, ChangeDrawableAttributes: every head of the
// screen of their context or drawable, tags made each head's.
XStatus onGLXEveryHeadOfId(XCall &call);
// QueryContext, GetDrawableAttributes: the GLX head of their id's screen.
XStatus onGLXGLXHeadOfId(XCall &call);

// A departing client's tags released on its heads.
void releaseGLXClientTags(XClient *client);
void freeGLXTagTable();
// The master display's copy of a GLX object on one head, destroyed when a
// server refused to make it on another (false for another type).
bool destroyGLXCopyOnHead(uint32_t id, uint32_t type, XHead *head);
