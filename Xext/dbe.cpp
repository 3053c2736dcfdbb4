// DOUBLE-BUFFER, forwarded or emulated: a back buffer exists once per head
// like its window, so allocating, freeing and swapping go to every head of
// the window's meta screen with ids translated for each; the proxy keeps
// each back buffer as a resource of its client, linked to its window, so
// that it is a drawable of the window's screen, depth and visual for the
// core requests and goes with its window and its client. Where a head's
// server is set to emulate double buffering and has Multi-Buffering, the
// back buffer is a pair of image buffers on the window there, shown in
// turn: drawing goes to the one not shown, a swap shows it, and the
// version, the idioms and the attributes are answered here. The
// double-buffer capable visuals are answered from the proxy's own visual
// records, with the proxy's visual ids.
#include "Base/logging.h"
#include "Proxy/connections/responsepacket.h"
#include "Proxy/connections/serverconnection.h"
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
#include "Xext/mbuf.h"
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
  if (!display || !isXDisplaySupportingDoubleBuffering(display, &major, &minor))
    return 0;
  return static_cast<uint16_t>(major * 64 + minor);
}

// The Multi-Buffering opcode of a head whose server emulates, else 0.
uint8_t emulationOn(const XHead *head) {
  return head && head->server && head->server->emulateDoubleBuffer ? head->server->multiBufferingMajor : 0;
}

// What stands for the display as a whole: its first screen's first head.
bool displayEmulates() {
  return displayContext->screens && emulationOn(displayContext->screens->heads);
}

// The image buffer being drawn into, as the client names it.
uint32_t drawnBuffer(const XDoubleBuffer *buffer) { return buffer->shown ? buffer->link.id : buffer->secondId; }

// The emulation's requests go on the client's connection behind what it
// sent; their replies are the proxy's and go nowhere.
bool emulationWriter(const XCall &call, XRequestWriter *writer) {
  if (!call.connection)
    return false;
  *writer = ownXRequestWriter(call.connection);
  return true;
}

// ---- Requests ----

XStatus onDbeGetVersion(XCall &call) {
  if (!displayEmulates())
    return forwardXRequestOnce(call);
  namespace r = x::QueryVersionReply;
  uint8_t reply[r::size] = {X_Reply};
  if (const XExtensionRecord *extension = record()) {
    reply[r::majorVersion] = static_cast<uint8_t>(extension->version >> 6);
    reply[r::minorVersion] = static_cast<uint8_t>(extension->version & 63);
  }
  replyToXCall(call, reply, sizeof reply);
  return xOK;
}

XStatus onDbeReplyGetVersion(XResponseCall &call) {
  namespace r = x::QueryVersionReply;
  XExtensionRecord *extension = record();
  if (extension && call.length >= r::size) {
    call.message[r::majorVersion] = static_cast<uint8_t>(extension->version >> 6);
    call.message[r::minorVersion] = static_cast<uint8_t>(extension->version & 63);
  }
  return onXReplyByRow(call);
}

// A head that refuses the back buffer takes the proxy's record with it. On
// an emulating head the back buffer is the window's pair of image buffers,
// the client's id shown first, so that drawing starts in the second.
XStatus allocateOnHeads(XCall &call, XDoubleBuffer *buffer) {
  if (!call.connection || !buffer->window->screen->heads)
    return xFailed(BadImplementation, 0, "no X server");
  for (XHead *head = buffer->window->screen->heads; head; head = head->next) {
    if (uint8_t major = emulationOn(head)) {
      if (!buffer->secondId)
        buffer->secondId = fakeNewXid(call.client);
      XRequestWriter writer;
      if (!emulationWriter(call, &writer) ||
          !sendMbufCreateImageBuffersEmulateDBE(writer, major, xid2server(buffer->window->id, resourceWindow, head),
                                                buffer->swapAction, 0,
                                                xid2server(buffer->link.id, resourceMultiBuffer, head),
                                                xid2server(buffer->secondId, resourceMultiBuffer, head)))
        return xFailed(BadAlloc);
    } else if (XStatus status = forwardXRequestToHead(call, head); status.error) {
      return status;
    }
    keepXCreationRecord(call.connection, buffer->link.id);
  }
  return xOK;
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
  XStatus status = allocateOnHeads(call, buffer);
  if (status.error)
    FreeResource(id, 0);
  return status;
}

XStatus onDbeDeallocateBackBufferName(XCall &call) {
  uint32_t id = loadField<uint32_t>(call.request + x::DeallocateBackBuffer::buffer);
  XDoubleBuffer *buffer = findBackBuffer(id);
  if (!buffer)
    return xeError(call.request, x::BadBufferError::number, id);
  if (!call.connection || !buffer->window->screen->heads)
    return xFailed(BadImplementation, 0, "no X server");
  for (XHead *head = buffer->window->screen->heads; head; head = head->next) {
    if (uint8_t major = emulationOn(head)) {
      XRequestWriter writer;
      if (!emulationWriter(call, &writer) ||
          !sendMbufDestroyImageBuffers(writer, major, xid2server(buffer->window->id, resourceWindow, head)))
        return xFailed(BadAlloc);
    } else if (XStatus status = forwardXRequestToHead(call, head); status.error) {
      return status;
    }
  }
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
    auto *buffer = reinterpret_cast<XDoubleBuffer *>(window->backBuffers);
    uint8_t one[f::size + info::size] = {};
    memcpy(one, call.request, f::size);
    storeField<uint16_t>(one + 2, sizeof one / 4);
    storeField<uint32_t>(one + f::nActions, 1);
    memcpy(one + f::size, swap, info::size);
    bool emulated = false;
    for (XHead *head = window->screen->heads; head; head = head->next) {
      if (uint8_t major = emulationOn(head)) {
        // The image buffers keep the action they were made with.
        if (swap[info::swapAction] != buffer->swapAction && !emulated)
          logXHint("Swap action changed from %u to %u", buffer->swapAction, swap[info::swapAction]);
        emulated = true;
        XRequestWriter writer;
        if (!emulationWriter(call, &writer) ||
            !sendMbufDisplayImageBuffer(writer, major, 0, 0, xid2server(drawnBuffer(buffer), resourceMultiBuffer, head)))
          return xFailed(BadAlloc);
        continue;
      }
      XStatus status;
      uint8_t *copy = writeXRequestForHead(call, head, &status, one, sizeof one);
      if (!copy)
        return status;
      storeField<uint32_t>(copy + f::size + info::window, xid2server(windowId, resourceWindow, head));
    }
    buffer->shown ^= 1;
  }
  return xOK;
}

XStatus onDbeIdiom(XCall &call) { return displayEmulates() ? xOK : forwardXRequestOnce(call); }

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
  // An emulated back buffer's window is the proxy's to tell, too.
  if (!buffer || emulationOn(buffer->window->screen->heads)) {
    namespace r = x::GetBackBufferAttributesReply;
    uint8_t reply[r::size] = {X_Reply};
    storeField<uint32_t>(reply + r::attributes, buffer ? buffer->window->id : None);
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
    DBE_ROW(BeginIdiom, onDbeIdiom, nullptr),
    DBE_ROW(EndIdiom, onDbeIdiom, nullptr),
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

uint32_t emulatedXBackBuffer(uint32_t drawable) {
  const XDoubleBuffer *buffer = findBackBuffer(drawable);
  return buffer ? drawnBuffer(buffer) : 0;
}

void freeXDoubleBuffer(XDoubleBuffer *buffer) {
  if (buffer->window)
    List<XPictureLink>::unlink(buffer->window->backBuffers, &buffer->link);
  free(buffer);
}

void registerXDoubleBufferResourceType() {
  setResourceTypeFunctions(resourceDoubleBuffer,
                           {freeResourceRecordAs<XDoubleBuffer, freeXDoubleBuffer>, screenOfBackBuffer});
}

namespace {

Error initDoubleBuffer(XExtensionRecord *extension) {
  // The server's own extension comes with its error code; one the proxy
  // adds has none yet, and nothing to forward to.
  bool serverHasIt = extension->firstError != 0;
  if (Error e = xeInitExtension(extension, "DOUBLE-BUFFER", 0, 1))
    return e;
  // A server set to emulate does so where it has Multi-Buffering; the
  // others need their own DOUBLE-BUFFER, whose version bounds the offer.
  for (XServer *server = proxy.servers; server; server = server->next) {
    server->multiBufferingMajor = 0;
    if (server->emulateDoubleBuffer) {
      int major = server->masterDisplay ? isXDisplaySupportingMultiBuffering(server->masterDisplay) : 0;
      if (major) {
        logXHint("Emulating DOUBLE-BUFFER by Multi-Buffering on %s...", server->displayName);
        server->multiBufferingMajor = static_cast<uint8_t>(major);
        continue;
      }
      logWarning("%s has no Multi-Buffering to emulate DOUBLE-BUFFER by", server->displayName);
      server->emulateDoubleBuffer = 0;
    }
    uint16_t version = serverHasIt ? getXDoubleBufferVersion(server->masterDisplay) : 0;
    if (!version)
      return newError("Display %s does not support extension %s", server->displayName, "DOUBLE-BUFFER");
    if (version < extension->version)
      extension->version = version;
  }
  registerXExtensionRows(extension->majorOpcode, dbeRows, sizeof dbeRows / sizeof dbeRows[0]);
  uint8_t code = static_cast<uint8_t>(extension->firstError + extension->errorCount);
  xDispatch->errorHandlers[code] = onDbeBadBuffer;
  xDispatch->errorNames[code] = "DbeBadBuffer";
  extension->errorCount++;
  displayContext->extensions.moduleWords[xeWordDoubleBuffer] = toWord(extension);
  return nullptr;
}

} // namespace

extern const XExtensionModule xeModuleDoubleBuffer{"DOUBLE-BUFFER", xeWordDoubleBuffer,
                                                   initDoubleBuffer, resetDoubleBuffer};
