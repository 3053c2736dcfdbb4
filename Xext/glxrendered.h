// GLX on the heads that render GL in the proxy: a client's contexts become
// the renderer's own contexts, one per head (each on its head's renderer
// connection, Xext/glxdirect.h), and making one current on a window gives
// the client a context tag of the proxy's that stands for one renderer tag
// per head. On a meta screen whose heads all render the renderer serves
// the whole request; on one mixing renderer and forwarding heads it serves
// its heads' part after the forwarding handlers served theirs, under the
// same context ids and tags, the client answered once by the GLX head's
// side (Xext/glx.cpp); there a binding or context the renderer cannot make
// is kept empty and named, so the client's tag still runs nothing here. Served here: CreateContext, CreateNewContext,
// CreateContextAttribsARB (49 attribute pairs at most), DestroyContext,
// MakeCurrent, MakeContextCurrent, CopyContext (between the client's own
// contexts), SwapBuffers, Finish, Flush, Render and RenderLarge (each
// command run on every head through the decoder, Xext/glxdecode.h; a client
// of the other byte order has its commands converted first), NewList,
// EndList, DeleteLists, GenLists and GetString, SwapIntervalEXT, and VendorPrivate and
// VendorPrivateWithReply (every command run on every head through
// Xext/glxrendervendor.h, answered by the GLX head; an unknown one refused
// with an error when the client waits for a reply, named in a warning
// otherwise; the texture-object codes served as their single requests).
// The object single requests go to Xext/glxobjects.h, the pixel reads
// (ReadPixels, GetTexImage and the other image queries) to
// Xext/glxpixels.h, the other single requests
// to Xext/glxrendersingle.h. Each context keeps a share group of program
// and shader ids, shared with its share list's. What the libraries draw
// reaches the server before Finish answers and SwapBuffers or Flush ends,
// so that the client's later X requests land after it. A tag, context or
// drawable id is looked up among the requesting client's own only; a tag
// whose context the library does not make current runs nothing. The other
// requests naming such a tag, and the render commands the decoder does not
// serve, are named in a warning (once per request or opcode): their queries
// are answered with no values, their commands dropped.
//
// Ownership: each client's contexts and tags are kept here, from its
// CreateContext and MakeCurrent until its DestroyContext, its release of
// the tag, or its departure (glxRendererClientGone, called by
// glxFreeClient), which destroys what the client still held in the
// renderer and the RenderLarge command it was sending; each context's
// render-mode buffers go with it. Main thread only.
#pragma once

#include "Proxy/wire/records.h"
#include "Proxy/wire/xcore.h"

// The most display lists one GenLists or DeleteLists names: the library
// makes or goes through each of them.
constexpr uint32_t glxListRangeLimit = 65536;

// Serves the call when it concerns contexts or tags kept here on a meta
// screen whose heads all render (true, with the status in `*status`);
// false leaves it to the forwarding heads.
bool serveGLXOnRenderer(XCall &call, XStatus *status);
// The meta screen of a request the renderer takes part in on a screen that
// mixes renderer and forwarding heads (a context made there, or a context
// or tag kept here for one), else null. The forwarding handlers serve such
// a request on the forwarding heads first; serveGLXBesideServer then
// serves the renderer's heads (the MakeCurrent binding the tag the
// forwarding side bound).
XScreen *glxRendererMixedScreen(const XCall &call);
XStatus serveGLXBesideServer(XCall &call);
// Whether the request names a tag of the renderer's whose binding has no
// renderer tag on the screen's GLX head (a drawable only the forwarding
// heads made, a context the GLX head's renderer could not make): the
// forwarding side answers it then.
bool glxRendererLacksGLXHeadTag(const XCall &call, XScreen *screen);
// Whether a tag number is one the renderer keeps for the client (its tags
// and the forwarding side's share one numbering).
bool glxRendererHoldsTag(XClient *client, uint32_t tag);
void glxRendererClientGone(XClient *client);
