// GLX: the heads' GL measured and agreed per meta screen, the requests
// registered by the version agreed, the screen questions answered from what
// was agreed, the other requests forwarded to the heads of their meta screen,
// and the servers' GLX events and errors turned into the client's view.
//
// Contexts, GLX drawables and tags are kept per head (Xext/glxcontexts.cpp);
// the vendor-private requests are told apart by their vendor code
// (Xext/glxsingle.cpp), those the proxy answers itself here.
#include "Xext/glx.h"
#include "Xext/glxdirect.h"
#include "Xext/glxrendered.h"

#include "Base/logging.h"
#include "Base/valuetext.h"
#include "Proxy/config/settings.h"
#include "Proxy/connections/clients.h"
#include "Proxy/connections/responsepacket.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/context.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/translate.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xclient.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xserver.h"
#include "Proxy/model/xvisual.h"
#include "Proxy/registry/xext.h"
#include "Proxy/wire/byteswap.h"
#include "XToolkit/misc.h"
#include "Xext/glxhandlers.h"
#include "Xext/glxobjects.h"
#include "Xext/glxrender.h"
#include "Xext/glxserve.h"
#include "Xext/glxsingle.h"
#include "Xext/glxsupport.h"
#include "Xext/xinerama.h"

#include <X11/Xmd.h> // the types the protocol header uses
#include <GL/glxproto.h>
#include <X11/X.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

namespace x = xext::glx;

// GLX_VENDOR, GLX_VERSION and GLX_EXTENSIONS of QueryServerString.
enum : uint32_t { glxVendorName = 1, glxVersionName = 2, glxExtensionsName = 3 };
constexpr uint32_t glxFBConfigIdAttribute = 0x8013;

// What a copy for one head leaves for its answer: the head, and for a
// vendor request with a reply its vendor code, which says how the reply's
// items are converted.
struct GLXHeadRecord {
  uint32_t vendorCode;
  bool answers; // the copy whose reply is the client's
};

GLXModuleState *state() {
  return fromWord<GLXModuleState>(displayContext->extensions.moduleWords[xeWordGLX]);
}

// ---- Measuring the heads ----

// Once per head: the probe's context starts the server's own GL renderer,
// whose threads and memory stay until the server resets; probing at every
// rebuild of the heads would start it again each time. The GL of a running
// server does not change.
Error measureHead(XHead *h) {
  if (h->glFeatures)
    return nullptr;
  auto *features = static_cast<GLFeatures *>(calloc(1, sizeof(GLFeatures)));
  if (!features)
    return outOfMemoryError();
  if (!getGLFeatures(h->display, static_cast<int>(h->serverScreen), features)) {
    free(features);
    return newError("Display %s does not support extension %s", describeXDisplay(h->display),
                    "GLX");
  }
  h->glFeatures = features;
  h->glxVersion = features->glxVersion;
  logStep("GL features of %s: GLX %u.%u, %s", describeXHead(h), features->glxVersion / 64u,
          features->glxVersion % 64u, translateGLFeatures(features));
  if (!features->glVersion[0] && !features->vendor[0] && !features->renderer[0])
    logWarning("GLX: %s names no GL version, vendor or renderer for its indirect GL (its server "
               "answers these questions with empty texts); its GLX version %s, its limits and "
               "its extension lists are what it agrees to",
               describeXHead(h), formatVersion(features->glxVersion));
  return nullptr;
}

// Every head of every meta screen with a connection; the first head whose
// server lacks GLX ends the walk.
Error measureHeads() {
  for (XScreen *s = displayContext->screens; s; s = s->next)
    for (XHead *h = s->heads; h; h = h->next)
      // A head that renders GL in the proxy is measured by its renderer.
      if (h->display && !h->glLibraries)
        if (Error e = measureHead(h))
          return e;
  return nullptr;
}

// Folds one head into its meta screen and lowers the offered version.
void adjustGLXVersionByHead(XExtensionRecord *record, XHead *head, const GLFeatures *features,
                            bool renderer) {
  XScreen *screen = head->screen;
  char version[80];
  snprintf(version, sizeof version, "%s", features->glVersion);
  uint16_t code = parseGLVersion(features->glVersion);
  if (code) {
    if (!renderer && code > 67) {
      code = 67;
    } else if (renderer && code > 129) {
      code = 129;
      snprintf(version, sizeof version, "%s", formatVersion(code));
    }
  } else {
    code = glx2glVersion(features->glxVersion);
  }
  GLFeatures *agreed = screen->glFeatures;
  if (!agreed->glxVersion)
    copyGLFeatures(features, agreed);
  if (!screen->glVersion || code < screen->glVersion) {
    screen->glVersion = code;
    snprintf(agreed->glVersion, sizeof agreed->glVersion, "%s", version);
  }
  adjustGLFeatures(features, agreed);
  logStep("%s adjusted to %s by %s ...", describeXScreen(screen), translateGLFeatures(agreed),
          describeXHead(head));
  if (agreed->glxVersion < record->version) {
    logStep("Adjusting extension to GLX %s by %s...", formatVersion(agreed->glxVersion),
            describeXHead(head));
    record->version = agreed->glxVersion;
  }
}

Error openRenderer(XExtensionRecord *record, XHead *h) {
  if (!h->glFeatures && !(h->glFeatures = static_cast<GLFeatures *>(calloc(1, sizeof(GLFeatures)))))
    return outOfMemoryError();
  DGLConnection *connection = nullptr;
  if (Error e = dGLOpen(h->glLibraries, record->version, h->display,
                        static_cast<int>(h->serverScreen), &connection, h->glFeatures))
    return e;
  h->rendererConnection = connection;
  h->glxVersion = h->glFeatures->glxVersion;
  // The library's own list names what its direct clients have; its
  // renderer query is not served to the proxy's clients.
  removeGLExt("GLX_MESA_query_renderer", h->glFeatures->glxExtensions);
  return nullptr;
}

Error agreeFeatures(XExtensionRecord *record) {
  for (XScreen *s = displayContext->screens; s; s = s->next) {
    if (!s->glFeatures && !(s->glFeatures = static_cast<GLFeatures *>(calloc(1, sizeof(GLFeatures)))))
      return outOfMemoryError();
    // Agreed anew from the heads' measured features: the same heads give
    // the same values at every start.
    memset(s->glFeatures, 0, sizeof *s->glFeatures);
    s->glVersion = 0;
  }
  // The renderers start anew at every start of the extension, head by head
  // with the version agreed so far; one that cannot start ends the proxy,
  // as its head would otherwise offer GL that nothing renders.
  dGLCloseAll();
  for (XScreen *s = displayContext->screens; s; s = s->next)
    for (XHead *h = s->heads; h; h = h->next) {
      h->rendererConnection = nullptr;
      if (h->display && h->glLibraries) {
        if (Error e = openRenderer(record, h))
          exitXProxyNow(newError("No Vitrum on display %s: %s", describeXHead(h), e), 1);
        adjustGLXVersionByHead(record, h, h->glFeatures, true);
      } else if (h->display && h->glFeatures) {
        adjustGLXVersionByHead(record, h, h->glFeatures, false);
      }
    }
  return nullptr;
}

void editExtensionLists(uint16_t version) {
  for (XScreen *s = displayContext->screens; s; s = s->next) {
    GLFeatures *f = s->glFeatures;
    addGLExt("GL_ARB_shader_objects", f);
    if (version >= 66) {
      addGLExt("GL_EXT_texture_object", f);
      addGLXExt("GLX_SGI_make_current_read", f);
      addGLXExt("GLX_SGIX_fbconfig", f);
    }
    // Contexts are made by CreateContextAttribs without the extensions'
    // attributes reaching every head alike: not announced.
    removeGLExt("GLX_ARB_create_context_profile", f->glxExtensions);
    removeGLExt("GLX_ARB_create_context", f->glxExtensions);
  }
}

// ---- Requests answered by the proxy ----

XStatus onGLXQueryVersion(XCall &call) {
  XScreen *first = getFirstXScreen();
  XHead *head = first ? first->heads : nullptr;
  if (!head || isRendererHead(head)) {
    sendGLXQueryVersionReply(call);
    return xOK;
  }
  XStatus status;
  forwardGLXRequestToHead(call, head, &status);
  return status;
}

XStatus onGLXReplyQueryVersion(XResponseCall &call) {
  namespace r = x::QueryVersionReply;
  if (call.length >= r::size) {
    uint16_t version = getGLXVersion();
    storeField<uint32_t>(call.message + r::majorVersion, version / 64u);
    storeField<uint32_t>(call.message + r::minorVersion, version % 64u);
  }
  return onXReplyByRow(call);
}

XStatus onGLXIsDirect(XCall &call) {
  uint32_t context = loadField<uint32_t>(call.request + x::IsDirect::context);
  XLocatedDrawable located{};
  XHead *head = getGLXHead(locateDrawable(&located, context));
  if (!head || isRendererHead(head)) {
    sendGLXIsDirectReply(call);
    return xOK;
  }
  XStatus status;
  if (uint8_t *copy = forwardGLXRequestToHead(call, head, &status))
    storeField<uint32_t>(copy + x::IsDirect::context, glxContext2server(context, head));
  return status;
}

XStatus onGLXReplyIsDirect(XResponseCall &call) {
  if (call.length > x::IsDirectReply::isDirect)
    call.message[x::IsDirectReply::isDirect] = 0;
  return onXReplyByRow(call);
}

// The screen of a request's screen field, or the status the client gets.
XStatus requestScreen(XCall &call, uint16_t at, XScreen **screen) {
  uint32_t number = loadField<uint32_t>(call.request + at);
  *screen = findGLXScreen(call.client, number);
  return *screen ? xOK : xFailed(BadValue, number, "invalid screen");
}

XStatus sendConfigs(XCall &call, uint16_t screenAt, bool visualConfigs) {
  XScreen *screen;
  if (XStatus s = requestScreen(call, screenAt, &screen); s.error)
    return s;
  uint32_t count = 0, values = 0;
  uint32_t *configs = convertXVisualsToGLConfigs(screen->visuals, screen->visualCount,
                                                 visualConfigs, &count, &values);
  if (!configs)
    return xFailed(BadAlloc);
  // Visual configs: 18 fixed properties and two words per further pair.
  bool sent = visualConfigs ? sendGLXVisualConfigsReply(call, configs, count, 18 + 2 * values)
                            : sendGLXFBConfigsReply(call, configs, count, values);
  freeGLConfigs(configs);
  return sent ? xOK : xFailed(BadAlloc);
}

XStatus onGLXGetVisualConfigs(XCall &call) {
  return sendConfigs(call, x::GetVisualConfigs::screen, true);
}

// Bytes after the first 8 are not looked at, and errors report 8 bytes.
XStatus onGLXGetFBConfigs(XCall &call) {
  call.length = x::GetFBConfigs::size;
  return sendConfigs(call, x::GetFBConfigs::screen, false);
}

XStatus onGLXQueryExtensionsString(XCall &call) {
  XScreen *screen;
  if (XStatus s = requestScreen(call, x::QueryExtensionsString::screen, &screen); s.error)
    return s;
  return sendGLXStringReply(call, screen->glFeatures->glxExtensions) ? xOK : xFailed(BadAlloc);
}

// The vendor named by the setting; "same" (unset) names the real server's
// own GLX vendor, its GL vendor when the server names none.
const char *glxVendorOf(XScreen *screen) {
  if (config.glxVendorString)
    return config.glxVendorString;
  XHead *head = getGLXHead(screen);
  if (head && head->glFeatures && head->glFeatures->glxVendor[0])
    return head->glFeatures->glxVendor;
  return screen->glFeatures->vendor;
}

XStatus onGLXQueryServerString(XCall &call) {
  XScreen *screen;
  if (XStatus s = requestScreen(call, x::QueryServerString::screen, &screen); s.error)
    return s;
  const GLFeatures *f = screen->glFeatures;
  const char *text = nullptr;
  switch (loadField<uint32_t>(call.request + x::QueryServerString::name)) {
  case glxVendorName:
    text = glxVendorOf(screen);
    break;
  case glxVersionName:
    text = formatVersion(f->glxVersion);
    break;
  case glxExtensionsName:
    text = f->glxExtensions;
    break;
  default: {
    // Names of later GLX versions or of the client library's own (vendor
    // names) are the server's to answer.
    XHead *head = getGLXHead(screen);
    XStatus status;
    if (uint8_t *copy = forwardGLXRequestToHead(call, head, &status))
      storeField<uint32_t>(copy + x::QueryServerString::screen, head->serverScreen);
    return status;
  }
  }
  return sendGLXStringReply(call, text) ? xOK : xFailed(BadAlloc);
}

// Forwarded once, to the real server, its text ending in a NUL within its
// length whatever the client sent.
XStatus onGLXClientInfo(XCall &call) {
  uint32_t n = loadField<uint32_t>(call.request + x::ClientInfo::strLen);
  if (n && call.request[x::ClientInfo::size + n - 1]) {
    logStep("Workaround GLXClientInfo for %s ...", describeXClient(call.client));
    call.request[x::ClientInfo::size + n - 1] = 0;
  }
  return forwardXRequestOnce(call);
}

// The client's versions and extension lists for the server are absorbed:
// the heads hear the proxy's own ClientInfo.
XStatus onGLXSetClientInfo(XCall &) { return xOK; }

// ---- Requests forwarded to the heads ----

// GetDrawableAttributes and GetFBConfigs answered by a server: fbconfig
// ids back to the proxy's.
XStatus onGLXReplyDrawableAttributes(XResponseCall &call) {
  namespace r = x::GetDrawableAttributesReply;
  if (call.length >= r::size && call.head) {
    uint32_t pairs = loadField<uint32_t>(call.message + r::numAttribs);
    uint32_t room = (call.length - r::size) / 8;
    glxFBConfigAttribs2client(call.message + r::size, pairs < room ? pairs : room, call.head);
  }
  return onXReplyByRow(call);
}

XStatus onGLXVendorPrivate(XCall &call) { return onGLXVendorRequest(call); }

// The proxy's own vendor request: from now on the client numbers GLX
// screens by Xinerama head, and it learns how many heads its window's meta
// screen has. Its window lies past the generic header, where the request's
// swap format does not reach.
constexpr uint32_t headWindowsCode = glxHeadWindowsCode;
constexpr uint16_t headWindowsWindow = x::VendorPrivateWithReply::size;
constexpr uint32_t headWindowsSize = headWindowsWindow + 4;

XStatus onGLXHeadWindows(XCall &call) {
  if (call.length != headWindowsSize)
    return xFailed(BadLength, call.length);
  GLXClientState *glx = getGLXClientState(call.client, true);
  if (!glx)
    return xFailed(BadAlloc);
  glx->xineramaNumbering = 1; // also when the window does not exist
  uint32_t id = loadCard32(call.request + headWindowsWindow, call.client->decoder.swapped);
  const XWindow *window = findXWindow(id);
  if (!window)
    return xFailed(BadWindow, id);
  return sendGLXHeadWindowsReply(call, id, getXineramaHeads(window->screen)) ? xOK : xFailed(BadAlloc);
}

// GetFBConfigsSGIX: its screen is the code's one field.
XStatus onGLXGetFBConfigsSGIX(XCall &call) {
  constexpr uint32_t size = x::VendorPrivateWithReply::size + 4;
  if (call.length != size)
    return xFailed(BadLength, call.length);
  if (call.client->decoder.swapped)
    swapf("I", call.request + x::VendorPrivateWithReply::size, call.request + size);
  return sendConfigs(call, x::VendorPrivateWithReply::size, false);
}

// The codes the proxy answers from what it knows; the others by their code
// (Xext/glxsingle.cpp).
XStatus onGLXVendorPrivateWithReply(XCall &call) {
  uint32_t code = loadField<uint32_t>(call.request + x::VendorPrivateWithReply::vendorCode);
  if (code == headWindowsCode)
    return onGLXHeadWindows(call);
  if (code == X_GLXvop_GetFBConfigsSGIX)
    return onGLXGetFBConfigsSGIX(call);
  return onGLXVendorRequest(call);
}

// ---- Events and errors ----

XStatus onGLXEventDrawable(XResponseCall &call, uint16_t drawableAt) {
  uint8_t *event = call.message;
  if (!(event[0] & xSendEventBit) && call.length >= drawableAt + 4u)
    storeField<uint32_t>(event + drawableAt,
                         xid2client(loadField<uint32_t>(event + drawableAt), call.server));
  uint8_t code = xEventCode(event[0]);
  forwardXEvent(call, event, call.length, xDispatch->eventSwapFormats[code], 0);
  return xOK;
}

XStatus onGLXEventPbufferClobber(XResponseCall &call) {
  return onGLXEventDrawable(call, x::PbufferClobberEvent::drawable);
}

XStatus onGLXEventBufferSwapComplete(XResponseCall &call) {
  return onGLXEventDrawable(call, x::BufferSwapCompleteEvent::drawable);
}

struct GLXErrorRow {
  const char *name;
  const char *trace;
  bool mapped; // the bad value is a client's id
};
constexpr GLXErrorRow errorRows[glxErrorCount] = {
    {"GLXBadContext", "GLXBadContext 0x%x", true},
    {"GLXBadContextState", "GLXBadContextState 0x%x", true},
    {"GLXBadDrawable", "GLXBadDrawable 0x%x", true},
    {"GLXBadPixmap", "GLXBadPixmap 0x%x", true},
    {"GLXBadContextTag", "GLXBadContextTag %u", false},
    {"GLXBadCurrentWindow", "GLXBadCurrentWindow 0x%x", true},
    {"GLXBadRenderRequest", "GLXBadRenderRequest %u", false},
    {"GLXBadLargeRequest", "GLXBadLargeRequest %u", false},
    {"GLXUnsupportedPrivateRequest", "GLXUnsupportedPrivateRequest %u", false},
    {"GLXBadFBConfig", "GLXBadFBConfig 0x%x", false},
    {"GLXBadPbuffer", "GLXBadPbuffer 0x%x", true},
    {"GLXBadCurrentDrawable", "GLXBadCurrentDrawable 0x%x", true},
    {"GLXBadWindow", "GLXBadWindow 0x%x", true},
    {"GLXBadProfileARB", "GLXBadProfileARB 0x%x", false},
};

XStatus onGLXError(XResponseCall &call) {
  namespace e = xproto::RequestError;
  uint8_t *error = call.message;
  const GLXModuleState *glx = state();
  uint32_t index = glx ? static_cast<uint32_t>(static_cast<uint8_t>(error[e::errorCode] - glx->firstError)) : uint32_t{glxErrorCount};
  if (index >= glxErrorCount)
    return onXErrorUnsupported(call);
  const GLXErrorRow &row = errorRows[index];
  uint32_t value = loadField<uint32_t>(error + e::badValue);
  if (row.mapped)
    value = xid2client(value, call.server);
  storeField<uint32_t>(error + e::badValue, value);
  error[e::majorOpcode] = majorOpcode2client(error[e::majorOpcode]);
  traceXError(call, error, row.trace, value);
  forwardXError(call, error, xErrorSwapFormat);
  return xOK;
}

void registerEventsAndErrors(XExtensionRecord *record) {
  const XProtocolModule *module = findXProtocolModule("glx");
  static constexpr XEventHandler events[] = {onGLXEventPbufferClobber, onGLXEventBufferSwapComplete};
  for (uint32_t i = 0; i < 2; ++i) {
    uint8_t code = static_cast<uint8_t>(record->firstEvent + record->eventCount);
    xDispatch->eventHandlers[code] = events[i];
    xDispatch->eventSwapFormats[code] =
        module && i < module->eventCount ? module->events[i]->swapFormat : "bbs";
    record->eventCount++;
  }
  for (const GLXErrorRow &row : errorRows) {
    uint8_t code = static_cast<uint8_t>(record->firstError + record->errorCount);
    xDispatch->errorHandlers[code] = onGLXError;
    xDispatch->errorNames[code] = row.name;
    record->errorCount++;
  }
}

// ---- Registration ----

struct BuiltRequest {
  uint8_t minor;
  XRequestHandler handler;
  XReplyHandler reply;
  bool ownLengthCheck;
};
// What the proxy answers or serves itself; every other registered request
// carries a context tag (WaitGL, WaitX, UseXFont and the single requests)
// and goes by it (onGLXByTag), its reply by its row.
const BuiltRequest builtRequests[] = {
    {x::QueryVersion::opcode, onGLXQueryVersion, onGLXReplyQueryVersion, false},
    {x::IsDirect::opcode, onGLXIsDirect, onGLXReplyIsDirect, false},
    {x::GetVisualConfigs::opcode, onGLXGetVisualConfigs, nullptr, false},
    {x::QueryExtensionsString::opcode, onGLXQueryExtensionsString, nullptr, false},
    {x::QueryServerString::opcode, onGLXQueryServerString, nullptr, false},
    {x::ClientInfo::opcode, onGLXClientInfo, nullptr, false},
    {x::GetFBConfigs::opcode, onGLXGetFBConfigs, nullptr, true},
    {x::SetClientInfoARB::opcode, onGLXSetClientInfo, nullptr, false},
    {x::SetClientInfo2ARB::opcode, onGLXSetClientInfo, nullptr, false},
    {x::Render::opcode, onGLXRender, nullptr, false},
    {x::GenLists::opcode, onGLXEveryHeadOneAnswer, onGLXReplyOfGLXHead, false},
    {x::RenderMode::opcode, onGLXEveryHeadOneAnswer, onGLXReplyOfGLXHead, false},
    {x::Finish::opcode, onGLXEveryHeadOneAnswer, onGLXReplyOfGLXHead, false},
    {x::GenTextures::opcode, onGLXEveryHeadOneAnswer, onGLXReplyOfGLXHead, false},
    {x::GenQueriesARB::opcode, onGLXEveryHeadOneAnswer, onGLXReplyOfGLXHead, false},
    // The object requests every head carries out, answered by the GLX head.
    {x::CreateShaderObject::opcode, onGLXEveryHeadOneAnswer, onGLXReplyOfGLXHead, false},
    {x::CreateProgramObject::opcode, onGLXEveryHeadOneAnswer, onGLXReplyOfGLXHead, false},
    {x::MapBuffer::opcode, onGLXEveryHeadOneAnswer, onGLXReplyOfGLXHead, false},
    {x::UnmapBuffer::opcode, onGLXEveryHeadOneAnswer, onGLXReplyOfGLXHead, false},
    {x::IsProgram::opcode, onGLXEveryHeadOneAnswer, onGLXReplyOfGLXHead, false},
    {x::GetShaderiv::opcode, onGLXEveryHeadOneAnswer, onGLXReplyOfGLXHead, false},
    {x::GetProgramiv::opcode, onGLXEveryHeadOneAnswer, onGLXReplyOfGLXHead, false},
    {x::GetShaderInfoLog::opcode, onGLXEveryHeadOneAnswer, onGLXReplyOfGLXHead, false},
    {x::GetProgramInfoLog::opcode, onGLXEveryHeadOneAnswer, onGLXReplyOfGLXHead, false},
    {x::DeleteProgram::opcode, onGLXEveryHeadOneAnswer, onGLXReplyOfGLXHead, false},
    {x::AreTexturesResident::opcode, onGLXByTag, onGLXReplyOfGLXHead, false},
    {x::GetString::opcode, onGLXGetString, nullptr, false},
    {x::GetError::opcode, onGLXByTag, onGLXReplyGetError, false},
    {x::RenderLarge::opcode, onGLXRenderLarge, nullptr, false},
    {x::CreateContext::opcode, onGLXCreateContext, nullptr, false},
    {x::CreateNewContext::opcode, onGLXCreateNewContext, nullptr, false},
    {x::CreateContextAttribsARB::opcode, onGLXCreateContextAttribs, nullptr, true},
    {x::DestroyContext::opcode, onGLXDestroyContext, nullptr, false},
    {x::CreateGLXPixmap::opcode, onGLXCreateGLXPixmap, nullptr, false},
    {x::CreatePixmap::opcode, onGLXCreatePixmap, nullptr, true},
    {x::CreatePbuffer::opcode, onGLXCreatePbuffer, nullptr, true},
    {x::CreateWindow::opcode, onGLXCreateWindow, nullptr, true},
    {x::DestroyGLXPixmap::opcode, onGLXDestroyDrawable, nullptr, false},
    {x::DestroyPixmap::opcode, onGLXDestroyDrawable, nullptr, true},
    {x::DestroyPbuffer::opcode, onGLXDestroyDrawable, nullptr, true},
    {x::DeleteWindow::opcode, onGLXDestroyDrawable, nullptr, true},
    {x::MakeCurrent::opcode, onGLXMakeCurrent, onGLXReplyMakeCurrent, false},
    {x::MakeContextCurrent::opcode, onGLXMakeContextCurrent, onGLXReplyMakeCurrent, true},
    {x::CopyContext::opcode, onGLXEveryHeadOfId, nullptr, false},
    {x::SwapBuffers::opcode, onGLXEveryHeadOfId, nullptr, false},
    {x::ChangeDrawableAttributes::opcode, onGLXEveryHeadOfId, nullptr, false},
    {x::QueryContext::opcode, onGLXGLXHeadOfId, nullptr, false},
    {x::GetDrawableAttributes::opcode, onGLXGLXHeadOfId, onGLXReplyDrawableAttributes, true},
    {x::VendorPrivate::opcode, onGLXVendorPrivate, nullptr, true},
    {x::VendorPrivateWithReply::opcode, onGLXVendorPrivateWithReply, onGLXReplyVendorPrivate, true},
};

XRequestRow glxRows[256];
char glxNames[256][48];
XRequestHandler forwardingHandlers[256];

// A request the renderer takes part in on a meta screen mixing both kinds
// of head: the forwarding side first (its checks are the client's, and its
// copies keep their place in the server stream), then the renderer's heads
// on the request as the client sent it (the forwarding side may convert
// fields in place). One side answers: the renderer when the GLX head is
// one of its heads and the forwarding side answered nothing itself, except
// for MakeCurrent, whose tag the forwarding heads' last reply carries.
XStatus serveBothSides(XCall &call, XScreen *screen) {
  GLXModuleState *glx = state();
  uint8_t minor = call.request[1];
  std::vector<uint8_t> original(call.request, call.request + call.length);
  // A binding the GLX head's renderer keeps empty is answered by the
  // forwarding side, as the request of a tag the renderer does not know.
  bool unbound = glxRendererLacksGLXHeadTag(call, screen);
  uint8_t wasBeside = glx->besideRenderer;
  glx->repliesSent = 0;
  glx->besideRenderer = !unbound;
  XStatus status = forwardingHandlers[minor](call);
  glx->besideRenderer = wasBeside;
  if (status.error)
    return status;
  bool makesCurrent = minor == x::MakeCurrent::opcode || minor == x::MakeContextCurrent::opcode;
  bool rendererAnswers =
      isRendererHead(getGLXHead(screen)) && !makesCurrent && !unbound && !glx->repliesSent;
  XCall part = call;
  part.request = original.data();
  uint8_t wasHeld = glx->holdReplies, wasPart = glx->rendererPart;
  glx->holdReplies = !rendererAnswers;
  glx->rendererPart = 1;
  XStatus rendered = serveGLXBesideServer(part);
  glx->holdReplies = wasHeld;
  glx->rendererPart = wasPart;
  if (rendered.error && !rendererAnswers) {
    if (unbound)
      return xOK; // the GLX head's renderer has nothing there to refuse it
    logWarning("GLX: the heads of %s that render GL in the proxy refused %s (error %u, value "
               "0x%x%s%s): the forwarding heads' answer stands",
               describeXScreen(screen), describeXRequest(call), rendered.error, rendered.badValue,
               rendered.text ? ", " : "", rendered.text ? rendered.text : "");
    return xOK;
  }
  return rendered;
}

// Meta screens whose heads all render GL in the proxy serve their clients'
// contexts there, mixed ones on both sides; the rest go to the heads.
XStatus onGLXRequest(XCall &call) {
  // Render commands tell the decoder what they change; vendor commands and
  // the object requests may change arrays or buffers unseen.
  if (uint8_t minor = call.request[1]; minor == x::VendorPrivate::opcode ||
                                       minor == x::VendorPrivateWithReply::opcode ||
                                       isGLXObjectRequest(minor))
    dGLForgetArrayProofs();
  if (const GLXModuleState *glx = state(); glx && glx->rendererPart)
    return serveGLXBesideServer(call);
  if (XScreen *mixed = glxRendererMixedScreen(call))
    return serveBothSides(call, mixed);
  XStatus status;
  if (serveGLXOnRenderer(call, &status))
    return status;
  return forwardingHandlers[call.request[1]](call);
}

void registerRequests(uint8_t major, uint16_t version) {
  // A start under a lower version than the last leaves none of the last's
  // rows behind (isGLXRequestServed reads them).
  for (XRequestRow &row : glxRows)
    row = XRequestRow{};
  const XProtocolModule *module = findXProtocolModule("glx");
  for (uint16_t i = 0; module && i < module->requestCount; ++i) {
    const XProtocolRequest *protocol = module->requests[i];
    uint8_t minor = protocol->opcode;
    if (!isGLXMinorOfVersion(minor, version))
      continue;
    XRequestRow &row = glxRows[minor];
    row = XRequestRow{.protocol = protocol, .handler = onGLXByTag, .module = "glx"};
    for (const BuiltRequest &b : builtRequests)
      if (b.minor == minor) {
        row.handler = b.handler;
        row.reply = b.reply;
        row.ownLengthCheck = b.ownLengthCheck;
      }
    if (protocol->reply && !row.reply)
      row.reply = onXReplyByRow;
    forwardingHandlers[minor] = row.handler;
    row.handler = onGLXRequest;
    registerXExtensionRows(major, &row, 1);
    snprintf(glxNames[minor], sizeof glxNames[minor], "GLX%s", protocol->name);
    xDispatch->extensionRequestNames[major - 128][minor] = glxNames[minor];
  }
}

void resetGLX() {
  freeGLXTagTable();
  free(state());
  displayContext->extensions.moduleWords[xeWordGLX] = 0;
}

} // namespace

// ---- The module's shared entry points ----

bool isGLXRequestServed(uint8_t minor) { return glxRows[minor].protocol != nullptr; }

XStatus serveGLXRequestAs(XCall &call, uint8_t *request, uint32_t length) {
  const XRequestRow &row = glxRows[request[1]];
  if (!row.protocol || !row.handler)
    return xFailed(BadImplementation, 0, "GLX request not offered");
  request[0] = call.request[0];
  storeField<uint16_t>(request + 2, static_cast<uint16_t>(length / 4));
  XCall as = call;
  as.request = request;
  as.length = length;
  as.row = &row;
  return row.handler(as);
}

bool isGLXAnsweringReply(const XResponseCall &call) {
  if (const GLXHeadRecord *record = findXReplyRecord<GLXHeadRecord>(call))
    return record->answers;
  return !call.head || !call.head->screen || call.head == getGLXHead(call.head->screen);
}

uint32_t glxVendorCodeOfReply(const XResponseCall &call) {
  const GLXHeadRecord *record = findXReplyRecord<GLXHeadRecord>(call);
  return record ? record->vendorCode : 0;
}

GLXModuleState *getGLXModuleState() { return state(); }
uint8_t getGLXMajorOpcode() { return state() ? state()->major : 0; }
uint16_t getGLXVersion() { return state() ? state()->record->version : 0; }

GLXClientState *getGLXClientState(XClient *client, bool create) {
  if (!client)
    return nullptr;
  auto *glx = static_cast<GLXClientState *>(client->glxState);
  if (!glx && create)
    client->glxState = glx = static_cast<GLXClientState *>(calloc(1, sizeof(GLXClientState)));
  return glx;
}

XScreen *findGLXScreen(XClient *client, uint32_t number) {
  const GLXClientState *glx = getGLXClientState(client, false);
  if (glx && glx->xineramaNumbering) {
    XHead *head = findXHeadByXineramaNumber(nullptr, number);
    if (!head)
      return nullptr;
    return head->screen ? head->screen : getFirstXScreen();
  }
  return findXScreen(number);
}

XHead *getGLXHead(XScreen *screen) {
  if (!screen)
    return nullptr;
  return screen->glHead ? screen->glHead : screen->heads;
}

bool isRendererHead(const XHead *head) { return head && head->rendererConnection; }

bool isMixedGLXScreen(const XScreen *screen) {
  bool rendered = false, forwarded = false;
  for (const XHead *h = screen ? screen->heads : nullptr; h; h = h->next)
    if (h->display)
      (isRendererHead(h) ? rendered : forwarded) = true;
  return rendered && forwarded;
}

bool glxForwardsTo(const XHead *head) {
  return head && (!isRendererHead(head) || !isMixedGLXScreen(head->screen));
}

XHead *glxAnsweringHead(XScreen *screen) {
  XHead *head = getGLXHead(screen);
  if (!head || glxForwardsTo(head))
    return head;
  const GLXModuleState *glx = state();
  if (glx && glx->besideRenderer)
    return nullptr;
  for (XHead *h = screen->heads; h; h = h->next)
    if (h->display && glxForwardsTo(h))
      return h;
  return nullptr;
}

uint32_t glxContext2server(uint32_t context, const XHead *head) {
  return context ? xid2server(context, resourceExtensionObject, head) : 0;
}

uint32_t glxPbuffer2server(uint32_t pbuffer, const XHead *head) {
  return pbuffer ? xid2server(pbuffer, resourceExtensionObject, head) : 0;
}

uint32_t glxDrawable2server(uint32_t drawable, const XHead *head) {
  return drawable ? drawable2server(drawable, head) : 0;
}

namespace {

// The index of the last of the screen's visuals for which `match` (screen
// visual, the head's visual) holds, or -1.
template <typename Match> int64_t findVisualPair(const XHead *head, Match match) {
  if (!head || !head->screen || !head->headVisuals)
    return -1;
  const XScreen *screen = head->screen;
  uint32_t count = screen->visualCount < head->headVisualCount ? screen->visualCount
                                                                 : head->headVisualCount;
  for (uint32_t i = count; i-- > 0;)
    if (match(screen->visuals[i], head->headVisuals[i]))
      return i;
  return -1;
}

} // namespace

uint32_t glxFBConfig2server(uint32_t fbconfig, const XHead *head) {
  int64_t i = fbconfig ? findVisualPair(head, [&](const XVisual &own, const XVisual &) {
    return own.id == fbconfig;
  }) : -1;
  uint32_t server = i >= 0 ? head->headVisuals[i].gl.fbconfigId : 0;
  return server ? server : fbconfig;
}

uint32_t glxFBConfig2client(uint32_t serverFBConfig, const XHead *head) {
  int64_t i = serverFBConfig ? findVisualPair(head, [&](const XVisual &, const XVisual &server) {
    return server.gl.fbconfigId == serverFBConfig;
  }) : -1;
  return i >= 0 ? head->screen->visuals[i].id : serverFBConfig;
}

void glxFBConfigAttribs2client(uint8_t *pairs, uint32_t count, const XHead *head) {
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t *pair = pairs + 8 * size_t{i};
    if (loadField<uint32_t>(pair) == glxFBConfigIdAttribute)
      storeField<uint32_t>(pair + 4, glxFBConfig2client(loadField<uint32_t>(pair + 4), head));
  }
}

uint8_t *forwardGLXRequestToHead(XCall &call, XHead *head, XStatus *status) {
  if (!call.connection || !head) {
    *status = xFailed(BadImplementation, 0, "no X server");
    return nullptr;
  }
  uint8_t *copy = writeXRequest(call.connection, call.request, call.length, status);
  bool vendor = call.request[1] == x::VendorPrivateWithReply::opcode &&
                call.length >= x::VendorPrivateWithReply::size;
  if (copy)
    keepXReplyRecord(call.connection, head, // names the head
                     GLXHeadRecord{vendor ? loadField<uint32_t>(call.request +
                                                                x::VendorPrivateWithReply::vendorCode)
                                          : 0,
                                   head == glxAnsweringHead(head->screen)});
  return copy;
}

void patchGLXRequestForHead(const XCall &call, uint8_t *copy, const XHead *head) {
  const XProtocolRequest *protocol = call.row ? call.row->protocol : nullptr;
  for (uint16_t i = 0; protocol && i < protocol->fieldCount; ++i) {
    const XProtocolField &f = protocol->fields[i];
    if (f.offset + f.size > call.length)
      continue;
    uint8_t *field = copy + f.offset;
    if (f.size == 1 && strcmp(f.name, "is_direct") == 0) {
      *field = 0; // the server never makes a direct context for the proxy
      continue;
    }
    if (f.size != 4)
      continue;
    uint32_t value = loadField<uint32_t>(field);
    if (strcmp(f.name, "screen") == 0) {
      storeField<uint32_t>(field, head->serverScreen);
      continue;
    }
    if (!value)
      continue;
    uint32_t patched = value;
    if (strcmp(f.name, "fbconfig") == 0)
      patched = glxFBConfig2server(value, head);
    else if (f.kind == XIdKind::other)
      patched = glxContext2server(value, head);
    else if (f.kind == XIdKind::drawable)
      patched = glxDrawable2server(value, head);
    else if (f.kind == XIdKind::window)
      patched = xid2server(value, resourceWindow, head);
    else if (f.kind == XIdKind::pixmap)
      patched = xid2server(value, resourcePixmap, head);
    else if (f.kind == XIdKind::font)
      patched = xid2server(value, resourceFont, head->fontHead ? head->fontHead : head);
    else if (f.kind == XIdKind::visual)
      patched = visualID2server(value, head);
    storeField<uint32_t>(field, patched);
  }
}

// ---- What the core asks of GLX ----

void glxFreeClient(XClient *client) {
  if (!client)
    return;
  glxRendererClientGone(client);
  releaseGLXClientTags(client);
  if (auto *glx = static_cast<GLXClientState *>(client->glxState))
    freeGLXRenderState(client, glx->render);
  free(client->glxState);
  client->glxState = nullptr;
}


template <typename T> XScreen *screenOfRecord(void *record) { return static_cast<T *>(record)->screen; }

void registerGLXResourceTypes() {
  setResourceTypeFunctions(resourceGLXContext,
                           {freeResourceRecordAs<GLXContextRecord, unreferenceGLXContext>,
                            screenOfRecord<GLXContextRecord>});
  setResourceTypeFunctions(resourceGLXPixmap,
                           {freeResourceRecordAs<GLXPixmapRecord, unreferenceGLXPixmap>,
                            screenOfRecord<GLXPixmapRecord>});
  setResourceTypeFunctions(resourceGLXPbuffer,
                           {freeResourceRecordAs<GLXPbufferRecord, unreferenceGLXPbuffer>,
                            screenOfRecord<GLXPbufferRecord>});
}

Error probeGLXHeads() {
  // A started module measured the heads itself; otherwise a server
  // without GLX is named once, its record outliving the resets, and so is
  // a head that was to render GL in the proxy.
  if (state())
    return nullptr;
  for (XScreen *s = displayContext->screens; s; s = s->next)
    for (XHead *h = s->heads; h; h = h->next)
      if (h->glLibraries)
        logWarning("Setting 'vitrum' of %s has no effect: GLX is not offered", describeXHead(h));
  Error e = measureHeads();
  XServer *server = proxy.servers;
  if (!e || !server || server->lackOfGLXLogged)
    return nullptr;
  server->lackOfGLXLogged = 1;
  return e;
}

Error initXExtensionGLX(XExtensionRecord *record) {
  record->reset = resetGLX;
  if (Error e = measureHeads())
    return e;
  if (Error e = agreeFeatures(record))
    return e;
  if (Error e = xeInitExtension(record, "GLX", 2, glxErrorCount))
    return e;
  auto *glx = static_cast<GLXModuleState *>(calloc(1, sizeof(GLXModuleState)));
  if (!glx)
    return outOfMemoryError();
  glx->record = record;
  glx->major = record->majorOpcode;
  displayContext->extensions.moduleWords[xeWordGLX] = toWord(glx);
  registerRequests(record->majorOpcode, record->version);
  // A client learns from the GLX extensions that some heads render in the
  // proxy.
  if (dGLIsOpened())
    for (XScreen *s = displayContext->screens; s; s = s->next) {
      addGLXExt("GLX_VLN_Vitrum", s->glFeatures);
      if (isMixedGLXScreen(s))
        logStep("GLX: %s renders GL in the proxy on some heads and forwards it on the others",
                describeXScreen(s));
    }
  registerEventsAndErrors(record);
  glx->firstEvent = record->firstEvent;
  glx->firstError = record->firstError;
  editExtensionLists(record->version);
  logStep("GLX %s offered, %s", formatVersion(record->version),
          getFirstXScreen() && getFirstXScreen()->glFeatures
              ? translateGLFeatures(getFirstXScreen()->glFeatures)
              : "no screens");
  return nullptr;
}
