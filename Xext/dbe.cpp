// DOUBLE-BUFFER, forwarded: a back buffer exists once per head like its
// window, so allocating, freeing and swapping go to every head of the
// window's meta screen with ids translated for each; the proxy keeps each
// back buffer as a resource of its client, linked to its window, so that
// it is a drawable of the window's screen, depth and visual for the core
// requests and goes with its window and its client. The double-buffer
// capable visuals are answered from the proxy's own visual records, with
// the proxy's visual ids.
#include "Base/logging.h"
#include "Proxy/connections/responsepacket.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/context.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/translate.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xclient.h"
#include "Proxy/model/xdisplay.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xserver.h"
#include "Proxy/model/xvisual.h"
#include "Proxy/wire/byteswap.h"
#include "Xext/modules.h"

#include <X11/X.h>
#include <X11/extensions/dbe.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

namespace x = xext::dbe;

XExtensionRecord *record() {
  return fromWord<XExtensionRecord>(displayContext->extensions.moduleWords[xeWordDoubleBuffer]);
}

XDoubleBuffer *findBackBuffer(uint32_t id) {
  return static_cast<XDoubleBuffer *>(LookupIDByType(id, resourceDoubleBuffer));
}

XScreen *screenOfBackBuffer(void *buffer) {
  const XWindow *window = static_cast<XDoubleBuffer *>(buffer)->window;
  return window ? window->screen : nullptr;
}

uint16_t getXDoubleBufferVersion(struct _XDisplay *display) {
  int major = 0, minor = 0;
  if (!isXDisplaySupportingDoubleBuffering(display, &major, &minor))
    return 0;
  return static_cast<uint16_t>(major * 64 + minor);
}

// ---- Requests ----

XStatus onDbeGetVersion(XCall &call) { return forwardXRequestOnce(call); }

XStatus onDbeReplyGetVersion(XResponseCall &call) {
  namespace r = x::QueryVersionReply;
  XExtensionRecord *extension = record();
  if (extension && call.length >= r::size) {
    call.message[r::majorVersion] = static_cast<uint8_t>(extension->version >> 6);
    call.message[r::minorVersion] = static_cast<uint8_t>(extension->version & 63);
  }
  return onXReplyByRow(call);
}

XStatus onDbeAllocateBackBufferName(XCall &call) {
  namespace f = x::AllocateBackBuffer;
  uint32_t windowId = loadField<uint32_t>(call.request + f::window);
  uint32_t id = loadField<uint32_t>(call.request + f::buffer);
  XWindow *window = findXWindow(windowId);
  if (!window || !window->screen)
    return xFailed(BadWindow, windowId);
  // Beside the window's class, which the heads judge, in the server's order.
  if (call.request[f::swapAction] > XdbeCopied)
    return xFailed(BadValue, windowId);
  if (isNewClientXidInvalid(call.client, id))
    return xFailed(BadIDChoice, id);
  auto *buffer = static_cast<XDoubleBuffer *>(calloc(1, sizeof(XDoubleBuffer)));
  if (!buffer)
    return xFailed(BadAlloc);
  buffer->link.id = id;
  buffer->window = window;
  buffer->swapAction = call.request[f::swapAction];
  List<XPictureLink>::append(window->backBuffers, &buffer->link);
  if (!AddResource(id, resourceDoubleBuffer, buffer)) // the free function took it
    return xFailed(BadAlloc);
  // A head that refuses the back buffer takes the proxy's record with it.
  XStatus status = forwardXRequestToHeads(call, window->screen, false, id);
  if (status.error)
    FreeResource(id, 0);
  return status;
}

XStatus onDbeDeallocateBackBufferName(XCall &call) {
  uint32_t id = loadField<uint32_t>(call.request + x::DeallocateBackBuffer::buffer);
  XDoubleBuffer *buffer = findBackBuffer(id);
  if (!buffer)
    return xeError(call.request, x::BadBufferError::number, id);
  if (XStatus status = forwardXRequestToHeads(call, buffer->window->screen, false); status.error)
    return status;
  FreeResource(id, 0);
  return xOK;
}

// Each window named is swapped on every head in turn, as the server swaps
// them; a window without a back buffer stops the request there, the
// windows before it swapped.
XStatus onDbeSwapBuffers(XCall &call) {
  namespace f = x::SwapBuffers;
  namespace info = x::SwapInfo;
  uint32_t count = loadField<uint32_t>(call.request + f::nActions);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t *swap = call.request + f::size + i * info::size;
    uint32_t windowId = loadField<uint32_t>(swap + info::window);
    XWindow *window = findXWindow(windowId);
    if (!window || !window->backBuffers || !window->screen)
      return xFailed(BadWindow, windowId);
    if (swap[info::swapAction] > XdbeCopied) // the server names the window
      return xFailed(BadValue, windowId);
    uint8_t one[f::size + info::size] = {};
    memcpy(one, call.request, f::size);
    storeField<uint16_t>(one + 2, sizeof one / 4);
    storeField<uint32_t>(one + f::nActions, 1);
    memcpy(one + f::size, swap, info::size);
    for (XHead *head = window->screen->heads; head; head = head->next) {
      XStatus status;
      uint8_t *copy = writeXRequestForHead(call, head, &status, one, sizeof one);
      if (!copy)
        return status;
      storeField<uint32_t>(copy + f::size + info::window, xid2server(windowId, resourceWindow, head));
    }
  }
  return xOK;
}

// The screens of the drawables named, or every meta screen for none.
XStatus collectVisualInfoScreens(const XCall &call, std::vector<XScreen *> &screens) {
  uint32_t count = loadField<uint32_t>(call.request + x::GetVisualInfo::nDrawables);
  if (!count) {
    for (XScreen *s = displayContext->screens; s; s = s->next)
      screens.push_back(s);
    return xOK;
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t id = loadField<uint32_t>(call.request + x::GetVisualInfo::size + 4 * i);
    XScreen *screen = nullptr;
    if (const XWindow *window = findXWindow(id))
      screen = window->screen;
    else if (LookupIDByType(id, resourcePixmap))
      screen = findXScreenByDrawable(id);
    if (!screen)
      return xFailed(BadDrawable, id);
    screens.push_back(screen);
  }
  return xOK;
}

XStatus onDbeGetVisualInfo(XCall &call) {
  namespace r = x::GetVisualInfoReply;
  namespace v = x::VisualInfo;
  std::vector<XScreen *> screens;
  if (XStatus s = collectVisualInfoScreens(call, screens); s.error)
    return s;
  // The data goes out in the client's byte order: its counts and ids lie
  // between bytes that stay.
  bool swapped = call.client && call.client->decoder.swapped;
  auto order = [swapped](uint32_t value) { return swapped ? swapCard32(value) : value; };
  std::vector<uint8_t> reply(r::size, 0);
  for (const XScreen *screen : screens) {
    size_t countAt = reply.size();
    reply.resize(countAt + x::VisualInfos::size, 0);
    uint32_t n = 0;
    for (uint32_t i = 0; i < screen->visualCount; ++i) {
      const XVisual &visual = screen->visuals[i];
      if (!visual.doubleBufferCapable)
        continue;
      size_t at = reply.size();
      reply.resize(at + v::size, 0);
      storeField<uint32_t>(reply.data() + at + v::visualId, order(visual.id));
      reply[at + v::depth] = static_cast<uint8_t>(visual.depth);
      reply[at + v::perfLevel] = visual.doubleBufferLevel;
      ++n;
    }
    storeField<uint32_t>(reply.data() + countAt + x::VisualInfos::nInfos, order(n));
  }
  storeField<uint32_t>(reply.data() + r::nSupportedVisuals, static_cast<uint32_t>(screens.size()));
  replyToXCall(call, reply.data(), static_cast<uint32_t>(reply.size()));
  return xOK;
}

// The first head of the back buffer's screen answers; an id that names no
// back buffer (every one is the proxy's to know) gets here the answer a
// server gives for it, no window: it never reaches the server, where it
// might name another's.
XStatus onDbeGetBackBufferAttributes(XCall &call) {
  const XDoubleBuffer *buffer = findBackBuffer(loadField<uint32_t>(call.request + x::GetBackBufferAttributes::buffer));
  if (!buffer) {
    uint8_t reply[x::GetBackBufferAttributesReply::size] = {};
    replyToXCall(call, reply, sizeof reply);
    return xOK;
  }
  return forwardXRequestToHeads(call, buffer->window->screen, true);
}

XStatus onDbeReplyGetBackBufferAttributes(XResponseCall &call) {
  namespace r = x::GetBackBufferAttributesReply;
  if (call.length >= r::size) {
    uint32_t window = loadField<uint32_t>(call.message + r::attributes);
    if (window != None)
      storeField<uint32_t>(call.message + r::attributes, xid2client(window, call.server));
  }
  return onXReplyByRow(call);
}

#define DBE_ROW(request, function, replyHandler)                                                   \
  {.protocol = &x::request::row, .handler = function, .reply = replyHandler, .module = "dbe"}

const XRequestRow dbeRows[] = {
    DBE_ROW(QueryVersion, onDbeGetVersion, onDbeReplyGetVersion),
    DBE_ROW(AllocateBackBuffer, onDbeAllocateBackBufferName, nullptr),
    DBE_ROW(DeallocateBackBuffer, onDbeDeallocateBackBufferName, nullptr),
    DBE_ROW(SwapBuffers, onDbeSwapBuffers, nullptr),
    DBE_ROW(BeginIdiom, forwardXRequestOnce, nullptr),
    DBE_ROW(EndIdiom, forwardXRequestOnce, nullptr),
    DBE_ROW(GetVisualInfo, onDbeGetVisualInfo, nullptr),
    DBE_ROW(GetBackBufferAttributes, onDbeGetBackBufferAttributes, onDbeReplyGetBackBufferAttributes),
};

#undef DBE_ROW

// ---- The error ----

XStatus onDbeBadBuffer(XResponseCall &call) {
  namespace e = xproto::RequestError;
  uint8_t *error = call.message;
  error[e::majorOpcode] = majorOpcode2client(error[e::majorOpcode]);
  uint32_t value = xid2client(loadField<uint32_t>(error + e::badValue), call.server);
  storeField<uint32_t>(error + e::badValue, value);
  traceXError(call, error, "DbeBadBuffer 0x%x", value);
  forwardXError(call, error, xErrorSwapFormat);
  return xOK;
}

void resetDoubleBuffer() { displayContext->extensions.moduleWords[xeWordDoubleBuffer] = 0; }

} // namespace

void freeXDoubleBuffer(XDoubleBuffer *buffer) {
  if (buffer->window)
    List<XPictureLink>::unlink(buffer->window->backBuffers, &buffer->link);
  free(buffer);
}

void registerXDoubleBufferResourceType() {
  setResourceTypeFunctions(resourceDoubleBuffer,
                           {freeResourceRecordAs<XDoubleBuffer, freeXDoubleBuffer>, screenOfBackBuffer});
}

Error initXExtensionDoubleBuffer(XExtensionRecord *extension) {
  extension->reset = resetDoubleBuffer;
  // The server's own extension comes with its error code; one the proxy
  // adds has none yet, and nothing to forward to.
  bool serverHasIt = extension->firstError != 0;
  if (Error e = xeInitExtension(extension, "DOUBLE-BUFFER", 0, 1))
    return e;
  for (XServer *server = proxy.servers; server; server = server->next)
    if (server->emulateDoubleBuffer)
      logWarning("Emulating DOUBLE-BUFFER by Multi-Buffering is not built: %s uses its own "
                 "DOUBLE-BUFFER",
                 server->displayName);
  if (!serverHasIt && proxy.servers)
    return newError("Display %s does not support extension %s", proxy.servers->displayName,
                    "DOUBLE-BUFFER");
  if (Error e = agreeXExtensionVersion(extension, getXDoubleBufferVersion))
    return e;
  registerXExtensionRows(extension->majorOpcode, dbeRows, sizeof dbeRows / sizeof dbeRows[0]);
  uint8_t code = static_cast<uint8_t>(extension->firstError + extension->errorCount);
  xDispatch->errorHandlers[code] = onDbeBadBuffer;
  xDispatch->errorNames[code] = "DbeBadBuffer";
  extension->errorCount++;
  displayContext->extensions.moduleWords[xeWordDoubleBuffer] = toWord(extension);
  return nullptr;
}
