// GLX single requests that depart from the rule of the tagged requests
// (a state change to every head, a query to the GLX head alone): those
// every head must carry out although the client gets one answer (GenLists,
// RenderMode, Finish, GenTextures, GenQueries), which only the GLX head's
// answer reaches; GetString, whose strings the proxy answers from what the
// meta screen's heads agreed; GetError's answer, hinted at when it names an
// error; the texture-object vendor requests (their ids checked to fit,
// GenTexturesEXT on every head answered as GenTextures).
//
// Ownership: no state; what a head is asked is remembered with its copy
// (Xext/glxserve.h). Main thread only.
#pragma once

#include "Proxy/wire/xcore.h"

XStatus onGLXEveryHeadOneAnswer(XCall &call);
XStatus onGLXReplyOfGLXHead(XResponseCall &call);
XStatus onGLXGetString(XCall &call);
// GetError's answer, with a hint when it names a GL error.
XStatus onGLXReplyGetError(XResponseCall &call);
// The texture-object vendor requests: their counts checked, then like the
// single requests of the same name. `served` false for another code.
XStatus onGLXVendorTextures(XCall &call, bool *served);
