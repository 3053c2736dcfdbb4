// The Generic Event Extension and MIT-SCREEN-SAVER, both forwarded to the
// real server. The screen saver belongs to the server as a whole: queries
// and the event selection go to the first head of the first meta screen,
// whose ScreenSaverNotify stands for every screen; the saver window's
// attributes are set and unset on every head of the drawable's meta
// screen, each copy naming that head's root and its ids, visual among them.
#include "Proxy/connections/responsepacket.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/context.h"
#include "Proxy/model/translate.h"
#include "Proxy/model/xpointer.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xvisual.h"
#include "Xext/modules.h"

#include <X11/X.h>

#include <vector>

namespace {

namespace ge = xext::ge;
namespace ss = xext::screensaver;

// ---- Generic Event Extension ----

XStatus onGEReplyQueryVersion(XResponseCall &call) {
  namespace r = ge::QueryVersionReply;
  return onXReplyModuleVersion(call, xeWordGenericEvent, r::majorVersion, r::minorVersion);
}

const XRequestRow geRows[] = {
    {.protocol = &ge::QueryVersion::row, .handler = forwardXRequestOnce, .reply = onGEReplyQueryVersion,
     .module = "ge"},
};

void resetGenericEvent() { displayContext->extensions.moduleWords[xeWordGenericEvent] = 0; }

// ---- MIT-SCREEN-SAVER ----

const XHead *firstHead() {
  const XScreen *screen = getFirstXScreen();
  return screen ? screen->heads : nullptr;
}

XStatus onSaverToFirstHead(XCall &call) { return forwardXRequestToHead(call, firstHead()); }

XStatus onSaverReplyQueryVersion(XResponseCall &call) {
  namespace r = ss::QueryVersionReply;
  return onXReplyModuleVersion(call, xeWordMITScreenSaver, r::serverMajorVersion, r::serverMinorVersion);
}

// The offset in the value list of a request where the value of `bit` is
// or would go.
uint32_t valueOffset(const XProtocolRequest *protocol, uint32_t mask, uint32_t bit) {
  uint32_t at = protocol->fixedSize;
  for (uint32_t b = 0; b < bit; ++b)
    if (mask & (1u << b))
      at += getXValueSize(protocol, b);
  return at;
}

// The saver window's visual and pixels on a head: CopyFromParent names the
// meta screen's root visual, which the head's root need not have, so each
// head is given its own counterpart of it, and the pixels of the value
// list are converted for that visual.
void saverWindow2server(uint8_t *copy, uint32_t length, const XScreen *screen, const XHead *head) {
  namespace f = ss::SetAttributes;
  uint32_t visualId = loadField<uint32_t>(copy + f::visual);
  const XVisual *visual = visualId == CopyFromParent ? screen->rootVisual : findXVisual(screen, visualId);
  const XVisual *headVisual = visual ? visual2server(visual, head) : nullptr;
  if (!headVisual)
    return; // the server judges a visual the proxy does not know
  storeField<uint32_t>(copy + f::visual, visualID2server(visual->id, head));
  if (copy[f::class_] != InputOnly)
    copy[f::depth] = serverDepthOf(headVisual);
  uint32_t mask = loadField<uint32_t>(copy + f::valueMask);
  for (uint32_t pixel : {CWBackPixel, CWBorderPixel}) {
    uint32_t at = valueOffset(&f::row, mask, __builtin_ctz(pixel));
    if ((mask & pixel) && at + 4 <= length)
      storeField<uint32_t>(copy + at, pixel2server(loadField<uint32_t>(copy + at), visual, head));
  }
}

// A saver window without a colormap of its own takes its parent's, the
// server root's, which is not the meta screen's default colormap: the heads
// are told that one by name. Null when none is to be added.
std::vector<uint8_t> withRootColormap(const XCall &call, const XScreen *screen) {
  namespace f = ss::SetAttributes;
  uint32_t mask = loadField<uint32_t>(call.request + f::valueMask);
  uint32_t visualId = loadField<uint32_t>(call.request + f::visual);
  if ((mask & CWColormap) || call.request[f::class_] == InputOnly || !screen->rootVisual ||
      (visualId != CopyFromParent && visualId != screen->rootVisual->id))
    return {};
  uint32_t at = valueOffset(&f::row, mask, __builtin_ctz(CWColormap));
  if (at > call.length)
    return {};
  std::vector<uint8_t> request(call.request, call.request + at);
  request.resize(at + 4);
  storeField<uint32_t>(request.data() + at, screen->defaultColormap);
  request.insert(request.end(), call.request + at, call.request + call.length);
  storeField<uint32_t>(request.data() + f::valueMask, mask | CWColormap);
  return request;
}

// One copy per head of the drawable's meta screen, its ids (the value
// list's pixmaps, colormap and cursor too), visual and pixels those of the
// head, its drawable the head's own root: the server takes the saver's
// screen from it.
XStatus onSaverSetAttributes(XCall &call) {
  const XScreen *screen = findXRequestScreen(call);
  if (!screen || !call.connection)
    return xFailed(BadImplementation, 0, "no X server");
  std::vector<uint8_t> added = withRootColormap(call, screen);
  const uint8_t *request = added.empty() ? call.request : added.data();
  auto length = added.empty() ? call.length : static_cast<uint32_t>(added.size());
  for (const XHead *head = screen->heads; head; head = head->next) {
    XStatus status;
    uint8_t *copy = writeXRequestForHead(call, head, &status, request, length);
    if (!copy)
      return status;
    storeField<uint32_t>(copy + ss::SetAttributes::drawable, head->serverRoot);
    saverWindow2server(copy, length, screen, head);
  }
  return xOK;
}

XStatus onSaverUnsetAttributes(XCall &call) {
  return forwardXRequestToHeads(call, findXRequestScreen(call), false);
}

const char *notifyFormat() {
  static const char *format = [] {
    const XProtocolModule *module = findXProtocolModule("screensaver");
    return module && module->eventCount ? module->events[0]->swapFormat : "bbsiii";
  }();
  return format;
}

XStatus onScreenSaverNotify(XResponseCall &call) {
  namespace e = ss::NotifyEvent;
  uint8_t *event = call.message;
  if (!(event[0] & xSendEventBit)) {
    for (uint16_t at : {e::root, e::window})
      storeField<uint32_t>(event + at, xid2client(loadField<uint32_t>(event + at), call.server));
    storeField<uint32_t>(event + e::time, time2client(loadField<uint32_t>(event + e::time)));
  }
  forwardXEvent(call, event, call.length, notifyFormat(), 0);
  return xOK;
}

#define SAVER_ROW(request, function, replyHandler)                                                 \
  {.protocol = &ss::request::row, .handler = function, .reply = replyHandler, .module = "screensaver"}

// Suspend came with version 1.1, which the proxy does not offer.
const XRequestRow saverRows[] = {
    SAVER_ROW(QueryVersion, forwardXRequestOnce, onSaverReplyQueryVersion),
    SAVER_ROW(QueryInfo, onSaverToFirstHead, onXReplyByRow),
    SAVER_ROW(SelectInput, onSaverToFirstHead, nullptr),
    SAVER_ROW(SetAttributes, onSaverSetAttributes, nullptr),
    SAVER_ROW(UnsetAttributes, onSaverUnsetAttributes, nullptr),
};

#undef SAVER_ROW

void resetMITScreenSaver() { displayContext->extensions.moduleWords[xeWordMITScreenSaver] = 0; }

Error initGenericEvent(XExtensionRecord *extension) {
  extension->answeredByProxy = 1;
  return initXExtensionOfRows(extension, "Generic Event Extension", xeWordGenericEvent,
                              geRows, sizeof geRows / sizeof geRows[0]);
}

} // namespace

extern const XExtensionModule xeModuleGenericEvent{"Generic Event Extension", xeWordGenericEvent,
                                                   initGenericEvent, resetGenericEvent};

namespace {

Error initMITScreenSaver(XExtensionRecord *extension) {
  if (Error e = initXExtensionOfRows(extension, "MIT-SCREEN-SAVER", xeWordMITScreenSaver,
                                     saverRows, sizeof saverRows / sizeof saverRows[0], 1))
    return e;
  uint8_t event = static_cast<uint8_t>(extension->firstEvent + extension->eventCount);
  xDispatch->eventHandlers[event] = onScreenSaverNotify;
  xDispatch->eventSwapFormats[event] = notifyFormat();
  extension->eventCount++;
  return nullptr;
}

} // namespace

extern const XExtensionModule xeModuleMITScreenSaver{"MIT-SCREEN-SAVER", xeWordMITScreenSaver,
                                                     initMITScreenSaver, resetMITScreenSaver};
