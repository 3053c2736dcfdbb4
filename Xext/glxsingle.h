// GLX single requests that depart from the rule of the tagged requests
// (a state change to every head, a query to the GLX head alone): those
// every head must carry out although the client gets one answer (GenLists,
// RenderMode, Finish, GenTextures, GenQueries), which only the GLX head's
// answer reaches; GetString, whose strings the proxy answers from what the
// meta screen's heads agreed; GetError's answer, hinted at when it names an
// error; the vendor-private requests by their vendor code: the texture-object
// ones (their ids checked to fit, written as the single requests of the same
// name for a head whose server has GLX 1.2, GenTexturesEXT on every head
// answered as GenTextures), the fbconfig, GLX pixmap and pbuffer requests
// and make-current-read served as the GLX requests of the same fields, the
// swap interval on every head of its drawable's screen that takes copies,
// and every other code passed to every head of its tag's screen with the
// GLX head's answer the client's, its items converted for a client of the
// other byte order by the code's item size. A head that takes no copies (a
// renderer head of a mixed screen) is left to the renderer.
//
// Ownership: no state; what a head is asked is remembered with its copy
// (Xext/glxserve.h). Main thread only.
#pragma once

#include "Proxy/wire/xcore.h"

// The swap interval's vendor code, a published code no header names; its
// fields are the protocol rows' VendorSwapIntervalEXT.
constexpr uint32_t glxSwapIntervalEXTCode = 1416;

XStatus onGLXEveryHeadOneAnswer(XCall &call);
XStatus onGLXReplyOfGLXHead(XResponseCall &call);
XStatus onGLXGetString(XCall &call);
// GetError's answer, with a hint when it names a GL error.
XStatus onGLXReplyGetError(XResponseCall &call);
// VendorPrivate and VendorPrivateWithReply for every code but those the
// module answers itself (Xext/glx.cpp).
XStatus onGLXVendorRequest(XCall &call);
XStatus onGLXReplyVendorPrivate(XResponseCall &call);
// Whether the call is a vendor request served as a GLX request of its own
// (make-current-read, the SGIX fbconfig requests), which the renderer
// serves as that request.
bool isGLXVendorServedAsGLXRequest(const XCall &call);
// The texture-object vendor requests, which the renderer serves as the
// single requests of the same fields.
bool isGLXTextureVendorRequest(const XCall &call);
XStatus serveGLXTextureVendorAsSingle(XCall &call);

// Kept by the module's start (Xext/glx.cpp): whether a GLX minor opcode
// is offered; a request the proxy wrote in `request` (its header's major
// and length filled in here) served as the client's own request of that
// minor; the vendor code a forwarded copy's reply answers (0 for none).
bool isGLXRequestServed(uint8_t minor);
XStatus serveGLXRequestAs(XCall &call, uint8_t *request, uint32_t length);
uint32_t glxVendorCodeOfReply(const XResponseCall &call);
// Whether a reply is the client's: the copy sent to the head that answered
// when it was sent (glxAnsweringHead), one per request.
bool isGLXAnsweringReply(const XResponseCall &call);
