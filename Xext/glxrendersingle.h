// The GL single requests on heads that render GL in the proxy, other than
// those returning pixels: the state queries with their value counts
// (GetBooleanv to GetDoublev, lights, materials, maps, pixel maps, texture
// environment, generation and parameters, clip planes, the imaging
// subset's colour table, convolution, histogram and minmax parameters, four
// values where GL gives four), GetError (a GL
// error is logged by name with the tag, the display and the client),
// IsEnabled, IsList, IsTexture, texture and query objects, PixelStore,
// SelectBuffer, FeedbackBuffer and RenderMode, and CopyContext. State
// changes and the requests that make names (GenTextures, GenQueries) run on
// every renderer head of the tag's screen; the client is answered once,
// from the GLX head. Queries run on the GLX head alone.
//
// Isolation: a request only ever runs on a context of the client's own
// tag: when the library does not make the tag's context current, nothing
// is called (the client gets GLXBadContextTag), so that no command lands on
// whatever context another client left current. Render mode and the
// selection and feedback buffers are kept per context and per head (the
// library fills the buffer of the context that is current), never per
// renderer connection, which several clients share.
//
// Ownership: the buffers of a context's render-mode state are malloc'd here
// and belong to the state, which its context record holds
// (Xext/glxrendered.cpp); freeGLRenderModeState frees them once the
// library's context is gone. Replies are built from the connection's
// scratch buffer, zeroed before the library writes. Main thread only.
#pragma once

#include "Proxy/wire/records.h"
#include "Proxy/wire/xcore.h"

#include <cstdint>

struct DGLConnection;

// The largest selection or feedback buffer a client may ask, in entries.
constexpr uint32_t rendererMaxBufferEntries = 1u << 20;
// The most names GenTextures and GenQueries make in one request.
constexpr uint32_t rendererMaxNewNames = 1u << 16;
// The most values a query answers, the library's own counts included
// (compressed texture formats, pixel maps, map coefficients).
constexpr uint32_t rendererMaxQueryValues = 1u << 16;

// One head's context: the render mode it is in and the buffers the library
// was given for selection and feedback (each one entry longer than its
// size). Zeroed: GL_RENDER, no buffers.
struct GLRenderModeState {
  uint32_t mode; // 0 stands for GL_RENDER
  uint32_t *selection;
  uint32_t selectionSize;
  uint32_t *feedback;
  uint32_t feedbackSize;
};
void freeGLRenderModeState(GLRenderModeState &state);
// Offers the library a new selection (or feedback) buffer of `size`
// entries for the current context; false without memory (nothing offered).
bool offerGLModeBuffer(DGLConnection *connection, GLRenderModeState &state, bool feedback,
                       int32_t size, uint32_t type);

// What a request on one of the client's tags reaches: the tag's screen, the
// renderer tag per head number and the render-mode state per head number
// of the tag's context.
struct RendererSingleTarget {
  uint32_t tag; // the client's
  XScreen *screen;
  const uint32_t *perHead;
  GLRenderModeState *modes;
};

// Makes the renderer tag current; false when the library has not made it
// so, and then nothing may be called on the connection for the tag.
bool useRendererTag(DGLConnection *connection, uint32_t tag);

// Serves the single request (true, its status in `*status`); false for a
// request not served here.
bool serveRendererSingle(XCall &call, const RendererSingleTarget &target, XStatus *status);

// CopyContext between two of the client's contexts on a renderer screen
// (their renderer ids per head number); `tagPerHead` is the source's tag
// when the client named one, else null.
XStatus copyRendererContext(XCall &call, XScreen *screen, const uint32_t *sourcePerHead,
                            const uint32_t *destinationPerHead, const uint32_t *tagPerHead,
                            uint32_t mask);
