// Multi-Buffering, forwarded where the server has it: a window's image
// buffers exist once per head like the window, so creating, changing,
// clearing and displaying them goes to every head of the window's meta
// screen with window and buffer ids translated for each, and queries go to
// the screen's first head. The proxy keeps each buffer as a resource of its
// client, linked to its window, so that it is a drawable of the window's
// screen and goes with the window and the client. Stereo windows are
// refused. The builders of mbuf.h serve the DOUBLE-BUFFER emulation.
#include "Xext/mbuf.h"

#include "Base/logging.h"
#include "Proxy/connections/responsepacket.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/colormap.h"
#include "Proxy/model/context.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/translate.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xclient.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xvisual.h"
#include "Proxy/wire/xcore.h"
#include "Xext/modules.h"

#include <X11/X.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace x = xext::multibuf;

XExtensionRecord *record() {
  return fromWord<XExtensionRecord>(displayContext->extensions.moduleWords[xeWordMultiBuffering]);
}

XMultiBuffer *findMultiBuffer(uint32_t id) {
  return static_cast<XMultiBuffer *>(LookupIDByType(id, resourceMultiBuffer));
}

XScreen *screenOfMultiBuffer(void *buffer) {
  const XWindow *window = static_cast<XMultiBuffer *>(buffer)->window;
  return window ? window->screen : nullptr;
}

// The head a copy went to, for its reply.
struct MbufHeadReply {
  uint8_t unused;
};

uint32_t bufferCount(const XCall &call, uint16_t fixedSize) {
  return call.length > fixedSize ? (call.length - fixedSize) / 4 : 0;
}

// One copy per head of `screen` (or its first head only), the row's ids
// translated and the buffer ids from `buffersAt` to the end (or the one at
// `buffersAt` when `oneBuffer`) translated too; `keepHead` leaves the head
// for the reply.
XStatus forwardWithBuffers(XCall &call, XScreen *screen, bool firstHeadOnly, uint16_t buffersAt, bool oneBuffer,
                           bool keepHead) {
  if (!call.connection || !screen || !screen->heads)
    return xFailed(BadImplementation, 0, "no X server");
  uint32_t count = oneBuffer ? 1 : bufferCount(call, buffersAt);
  for (XHead *head = screen->heads; head; head = firstHeadOnly ? nullptr : head->next) {
    XStatus status;
    uint8_t *copy = writeXRequestForHead(call, head, &status);
    if (!copy)
      return status;
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t *field = copy + buffersAt + 4 * i;
      storeField<uint32_t>(field, xid2server(loadField<uint32_t>(field), resourceMultiBuffer, head));
    }
    if (keepHead && !keepXReplyRecord(call.connection, head, MbufHeadReply{}))
      return xFailed(BadAlloc);
  }
  return xOK;
}

// The screen of an image buffer named by the request, else the first.
XScreen *screenOfBufferAt(const XCall &call, uint16_t at) {
  const XMultiBuffer *buffer = call.length >= at + 4u ? findMultiBuffer(loadField<uint32_t>(call.request + at)) : nullptr;
  return buffer && buffer->window && buffer->window->screen ? buffer->window->screen : getFirstXScreen();
}

// ---- Requests ----

XStatus onMbufReplyGetBufferVersion(XResponseCall &call) {
  namespace r = x::GetBufferVersionReply;
  if (const XExtensionRecord *extension = record(); extension && call.length >= r::size) {
    call.message[r::majorVersion] = static_cast<uint8_t>(extension->version >> 6);
    call.message[r::minorVersion] = static_cast<uint8_t>(extension->version & 63);
  }
  return onXReplyByRow(call);
}

// The ids are checked before anything changes, so that a refused request
// leaves the window's buffers as the server leaves them.
XStatus onMbufCreateImageBuffers(XCall &call) {
  namespace f = x::CreateImageBuffers;
  uint32_t windowId = loadField<uint32_t>(call.request + f::window);
  XWindow *window = findXWindow(windowId);
  if (!window || !window->screen)
    return xFailed(BadWindow, windowId);
  uint32_t count = bufferCount(call, f::size);
  std::vector<uint32_t> ids(count);
  for (uint32_t i = 0; i < count; ++i) {
    ids[i] = loadField<uint32_t>(call.request + f::size + 4 * i);
    if (isNewClientXidInvalid(call.client, ids[i]))
      return xFailed(BadIDChoice, ids[i]);
  }
  std::vector<uint32_t> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  if (auto twice = std::adjacent_find(sorted.begin(), sorted.end()); twice != sorted.end())
    return xFailed(BadIDChoice, *twice);
  freeXMultiBuffers(window);
  for (uint32_t id : ids) {
    auto *buffer = static_cast<XMultiBuffer *>(calloc(1, sizeof(XMultiBuffer)));
    if (!buffer) {
      freeXMultiBuffers(window);
      return xFailed(BadAlloc);
    }
    buffer->link.id = id;
    buffer->window = window;
    buffer->updateAction = call.request[f::updateAction];
    buffer->updateHint = call.request[f::updateHint];
    List<XPictureLink>::append(window->multiBuffers, &buffer->link);
    if (!AddResource(id, resourceMultiBuffer, buffer)) { // the free function took it
      freeXMultiBuffers(window);
      return xFailed(BadAlloc);
    }
  }
  XStatus status = forwardWithBuffers(call, window->screen, false, f::size, false, true);
  if (status.error)
    freeXMultiBuffers(window);
  return status;
}

// Every head answers; the client hears its screen's colour head.
XStatus onMbufReplyCreateImageBuffers(XResponseCall &call) {
  if (findXReplyRecord<MbufHeadReply>(call) && call.head && call.head != getXColorHead(call.head->screen))
    return xOK;
  return onXReplyByRow(call);
}

XStatus onMbufDestroyImageBuffers(XCall &call) {
  XWindow *window = findXWindow(loadField<uint32_t>(call.request + x::DestroyImageBuffers::window));
  XStatus status = forwardXRequestToHeads(call, window ? window->screen : findXRequestScreen(call), false);
  if (!status.error && window)
    freeXMultiBuffers(window);
  return status;
}

XStatus onMbufDisplayImageBuffers(XCall &call) {
  return forwardWithBuffers(call, screenOfBufferAt(call, x::DisplayImageBuffers::size), false,
                            x::DisplayImageBuffers::size, false, false);
}

XStatus onMbufSetBufferAttributes(XCall &call) {
  uint16_t at = x::SetBufferAttributes::buffer;
  return forwardWithBuffers(call, screenOfBufferAt(call, at), false, at, true, false);
}

XStatus onMbufGetBufferAttributes(XCall &call) {
  uint16_t at = x::GetBufferAttributes::buffer;
  return forwardWithBuffers(call, screenOfBufferAt(call, at), true, at, true, false);
}

XStatus onMbufClearImageBufferArea(XCall &call) {
  uint16_t at = x::ClearImageBufferArea::buffer;
  return forwardWithBuffers(call, screenOfBufferAt(call, at), false, at, true, false);
}

// The window's buffers, from byte 32 on, in the client's view.
XStatus onMbufReplyGetMBufferAttributes(XResponseCall &call) {
  namespace r = x::GetMBufferAttributesReply;
  for (uint32_t at = r::size; call.server && at + 4 <= call.length; at += 4)
    storeField<uint32_t>(call.message + at, xid2client(loadField<uint32_t>(call.message + at), call.server));
  return onXReplyByRow(call);
}

XStatus onMbufGetMBufferAttributes(XCall &call) { return forwardXRequestToHeads(call, findXRequestScreen(call), true); }

XStatus onMbufGetBufferInfo(XCall &call) {
  XStatus status = forwardXRequestToHeads(call, findXRequestScreen(call), true);
  if (!status.error && !keepXReplyRecord(call.connection, findXRequestScreen(call)->heads, MbufHeadReply{}))
    return xFailed(BadAlloc);
  return status;
}

// The normal entries in the client's view: each server visual becomes the
// screen visual that stands on it on the first head, an entry without one
// goes. The stereo entries go too (the proxy refuses stereo windows), and
// their count with them.
XStatus onMbufReplyGetBufferInfo(XResponseCall &call) {
  namespace r = x::GetBufferInfoReply;
  namespace e = x::BufferInfo;
  if (call.length < r::size) {
    logXHint("Malformed MbufGetBufferInfo reply of %u bytes", call.length);
    return xFailed(BadImplementation);
  }
  const XHead *head = findXReplyRecord<MbufHeadReply>(call) ? call.head : nullptr;
  if (!head)
    logUNE();
  uint32_t normal = loadField<uint16_t>(call.message + r::normalInfo);
  std::vector<uint8_t> out(call.message, call.message + r::size);
  uint32_t kept = 0;
  for (uint32_t i = 0; i < normal && r::size + (i + 1) * e::size <= call.length; ++i) {
    const uint8_t *entry = call.message + r::size + i * e::size;
    uint32_t visual = loadField<uint32_t>(entry + e::visualId);
    if (head) {
      const XVisual *own = findXVisualByServerID(head, visual);
      if (!own)
        continue;
      visual = own->id;
    }
    out.insert(out.end(), entry, entry + e::size);
    storeField<uint32_t>(out.data() + out.size() - e::size + e::visualId, visual);
    ++kept;
  }
  storeField<uint16_t>(out.data() + r::normalInfo, static_cast<uint16_t>(kept));
  storeField<uint16_t>(out.data() + r::stereoInfo, 0);
  storeField<uint32_t>(out.data() + 4, kept * e::size / 4);
  std::string format = std::string(x::GetBufferInfo::row.reply->swapFormat) + "iiiii[" + e::swapFormat + "bb]";
  forwardXReply(call, out.data(), static_cast<uint32_t>(out.size()), format.c_str());
  return xOK;
}

XStatus onMbufCreateStereoWindow(XCall &) { return xFailed(BadMatch, 0, "stereo windows are not offered"); }

#define MBUF_ROW(request, function, replyHandler)                                                  \
  {.protocol = &x::request::row, .handler = function, .reply = replyHandler, .module = "multibuf"}

const XRequestRow mbufRows[] = {
    MBUF_ROW(GetBufferVersion, forwardXRequestOnce, onMbufReplyGetBufferVersion),
    MBUF_ROW(CreateImageBuffers, onMbufCreateImageBuffers, onMbufReplyCreateImageBuffers),
    MBUF_ROW(DestroyImageBuffers, onMbufDestroyImageBuffers, nullptr),
    MBUF_ROW(DisplayImageBuffers, onMbufDisplayImageBuffers, nullptr),
    MBUF_ROW(SetMBufferAttributes, forwardXRequest, nullptr),
    MBUF_ROW(GetMBufferAttributes, onMbufGetMBufferAttributes, onMbufReplyGetMBufferAttributes),
    MBUF_ROW(SetBufferAttributes, onMbufSetBufferAttributes, nullptr),
    MBUF_ROW(GetBufferAttributes, onMbufGetBufferAttributes, onXReplyByRow),
    MBUF_ROW(GetBufferInfo, onMbufGetBufferInfo, onMbufReplyGetBufferInfo),
    MBUF_ROW(CreateStereoWindow, onMbufCreateStereoWindow, nullptr),
    MBUF_ROW(ClearImageBufferArea, onMbufClearImageBufferArea, nullptr),
};

#undef MBUF_ROW

// ---- Events and the error ----

// Each head tells of its own copy of a buffer; the client hears the colour
// head's.
XStatus onMbufEvent(XResponseCall &call) {
  static_assert(x::ClobberNotifyEvent::buffer == x::UpdateNotifyEvent::buffer, "both name the buffer in one place");
  uint8_t *event = call.message;
  if (!(event[0] & xSendEventBit)) {
    uint32_t buffer = loadField<uint32_t>(event + x::ClobberNotifyEvent::buffer);
    const XHead *head = call.server ? findXHeadByServerXid(buffer, call.server) : nullptr;
    if (!head || head != getXColorHead(head->screen))
      return xOK;
    storeField<uint32_t>(event + x::ClobberNotifyEvent::buffer, xid2client(buffer, call.server));
  }
  forwardXEvent(call, event, call.length, xDispatch->eventSwapFormats[xEventCode(event[0])], 0);
  return xOK;
}

XStatus onMbufBadBuffer(XResponseCall &call) {
  return forwardXIdError(call, "BadMultibuffer", x::BadBufferError::swapFormat);
}

const XProtocolModule *mbufModule() {
  for (const XProtocolModule *m = xProtocolModules; m->name; ++m)
    if (strcmp(m->name, "multibuf") == 0)
      return m;
  return nullptr;
}

void resetMultiBuffering() { displayContext->extensions.moduleWords[xeWordMultiBuffering] = 0; }

// The request with its buffer ids, written through the writer.
bool sendMbufRequest(const XRequestWriter &writer, uint8_t major, uint8_t minor, const uint8_t *body,
                     uint32_t length) {
  uint8_t *room = writer.function ? writer.function(writer.context, major, minor, length) : nullptr;
  if (!room)
    return false;
  memcpy(room + 4, body + 4, length - 4);
  return true;
}

} // namespace

bool sendMbufCreateImageBuffersEmulateDBE(const XRequestWriter &writer, uint8_t major, uint32_t window,
                                          uint8_t updateAction, uint8_t updateHint, uint32_t first,
                                          uint32_t second) {
  namespace f = x::CreateImageBuffers;
  uint8_t request[f::size + 8] = {};
  storeField<uint32_t>(request + f::window, window);
  request[f::updateAction] = updateAction;
  request[f::updateHint] = updateHint;
  storeField<uint32_t>(request + f::size, first);
  storeField<uint32_t>(request + f::size + 4, second);
  return sendMbufRequest(writer, major, f::opcode, request, sizeof request);
}

bool sendMbufDestroyImageBuffers(const XRequestWriter &writer, uint8_t major, uint32_t window) {
  namespace f = x::DestroyImageBuffers;
  uint8_t request[f::size] = {};
  storeField<uint32_t>(request + f::window, window);
  return sendMbufRequest(writer, major, f::opcode, request, sizeof request);
}

bool sendMbufDisplayImageBuffer(const XRequestWriter &writer, uint8_t major, uint16_t minDelay,
                                uint16_t maxDelay, uint32_t buffer) {
  namespace f = x::DisplayImageBuffers;
  uint8_t request[f::size + 4] = {};
  storeField<uint16_t>(request + f::minDelay, minDelay);
  storeField<uint16_t>(request + f::maxDelay, maxDelay);
  storeField<uint32_t>(request + f::size, buffer);
  return sendMbufRequest(writer, major, f::opcode, request, sizeof request);
}

void freeXMultiBuffer(XMultiBuffer *buffer) {
  if (buffer->window)
    List<XPictureLink>::unlink(buffer->window->multiBuffers, &buffer->link);
  free(buffer);
}

void freeXMultiBuffers(XWindow *window) {
  while (XPictureLink *made = window->multiBuffers) {
    FreeResource(made->id, 0);
    if (window->multiBuffers == made) // not in the table: the list lets go of it
      List<XPictureLink>::unlink(window->multiBuffers, made);
  }
}

void registerXMultiBufferResourceType() {
  setResourceTypeFunctions(resourceMultiBuffer,
                           {freeResourceRecordAs<XMultiBuffer, freeXMultiBuffer>, screenOfMultiBuffer});
}

namespace {

Error initMultiBuffering(XExtensionRecord *extension) {
  if (Error e = xeInitExtension(extension, "Multi-Buffering", 2, 1))
    return e;
  registerXExtensionRows(extension->majorOpcode, mbufRows, sizeof mbufRows / sizeof mbufRows[0]);
  const XProtocolModule *module = mbufModule();
  for (uint8_t i = 0; i < 2; ++i) {
    auto event = static_cast<uint8_t>(extension->firstEvent + i);
    xDispatch->eventHandlers[event] = onMbufEvent;
    xDispatch->eventSwapFormats[event] = module && module->eventCount > i ? module->events[i]->swapFormat : "bbsii";
  }
  extension->eventCount = 2;
  uint8_t code = static_cast<uint8_t>(extension->firstError + extension->errorCount);
  xDispatch->errorHandlers[code] = onMbufBadBuffer;
  xDispatch->errorNames[code] = "MbufBadBuffer";
  extension->errorCount++;
  displayContext->extensions.moduleWords[xeWordMultiBuffering] = toWord(extension);
  return nullptr;
}

} // namespace

extern const XExtensionModule xeModuleMultiBuffering{"Multi-Buffering", xeWordMultiBuffering,
                                                     initMultiBuffering, resetMultiBuffering};
