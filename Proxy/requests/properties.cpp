// Atoms, properties and selections live in the one real server, shared by
// its screens: their requests go once. Atom requests go as they are;
// property and selection requests go to the first head of the window's meta
// screen, with the window id of that head; SendEvent goes to the head the
// pointer is on when the destination lies on the pointer's meta screen.
#include "Proxy/requests/properties.h"

#include "Base/logging.h"
#include "Proxy/connections/clients.h"
#include "Proxy/connections/responsepacket.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/context.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/translate.h"
#include "Proxy/model/window.h"
#include "Proxy/model/eventselections.h"
#include "Proxy/model/keepvisible.h"
#include "Proxy/model/xpointer.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/requests/requests.h"
#include "Proxy/wire/byteswap.h"

#include <X11/X.h>
#include <X11/Xatom.h>

#include <cstring>

namespace {

// The data of a GetProperty reply is swapped by its format byte; it is
// never translated.
XStatus onXReplyGetProperty(XResponseCall &call) {
  uint8_t format = call.message[xproto::GetPropertyReply::format];
  forwardXReply(call, call.message, call.length,
                 format == 32 ? "bbsI" : format == 16 ? "bbsiiiiiiiS" : "bbsiiii");
  return xOK;
}

bool namesKeepVisibleExemption(const uint8_t *data, uint32_t units) {
  static const char exempt[] = "KeepWindowsVisible";
  const void *zero = memchr(data, 0, units);
  size_t instance = zero ? static_cast<size_t>(static_cast<const uint8_t *>(zero) - data) : units;
  return instance == sizeof exempt - 1 && memcmp(data, exempt, instance) == 0;
}

} // namespace

void noteXClientProperty(XClient *client, XWindow *window, uint32_t property, uint32_t type,
                         uint8_t format, const uint8_t *data, uint32_t units) {
  if (!client || format != 8 || type != XA_STRING || units == 0)
    return;
  // Names end at their first zero byte, so a terminated text reads as written.
  auto text = [&](char *field, size_t size, const uint8_t *from, size_t n) {
    const void *zero = memchr(from, 0, n);
    setXClientName(field, size, from, zero ? static_cast<size_t>(static_cast<const uint8_t *>(zero) - from) : n);
  };
  if (property == XA_WM_CLIENT_MACHINE && !client->clientMachine[0]) {
    text(client->clientMachine, sizeof client->clientMachine, data, units);
  } else if (property == XA_WM_NAME && !client->windowName[0]) {
    text(client->windowName, sizeof client->windowName, data, units);
  } else if (property == XA_WM_CLASS) {
    if (window && namesKeepVisibleExemption(data, units)) {
      logStep("No keepWindowsVisible for win tree 0x%x by %s", window->id, describeXClient(client));
      window->keepVisibleExempt = 1;
      return;
    }
    const void *zero = memchr(data, 0, units);
    if (!zero || client->className[0])
      return;
    const uint8_t *classPart = static_cast<const uint8_t *>(zero) + 1;
    text(client->className, sizeof client->className, classPart,
         static_cast<size_t>(data + units - classPart));
  }
}

XStatus checkXChangeProperty(const uint8_t *request, uint32_t length, uint32_t *units) {
  namespace f = xproto::ChangeProperty;
  uint8_t mode = request[f::mode];
  if (mode != PropModeReplace && mode != PropModePrepend && mode != PropModeAppend)
    return xFailed(BadValue, mode, "invalid mode");
  uint8_t format = request[f::format];
  if (format != 8 && format != 16 && format != 32)
    return xFailed(BadValue, format, "invalid format");
  uint32_t count = loadField<uint32_t>(request + f::dataLen);
  uint64_t bytes = static_cast<uint64_t>(count) * (format / 8);
  if (f::size + ((bytes + 3) & ~uint64_t{3}) != length)
    return xFailed(BadLength, length);
  *units = count;
  return xOK;
}

XStatus onXChangeProperty(XCall &call) {
  namespace f = xproto::ChangeProperty;
  uint8_t *request = call.request;
  uint32_t units = 0;
  XStatus status = checkXChangeProperty(request, call.length, &units);
  if (status.error)
    return status;
  uint32_t id = loadField<uint32_t>(request + f::window);
  XWindow *window = findXWindow(id);
  // A window of the real server's other clients the proxy handed on (a
  // selection's requestor) is answered there, unmodelled.
  if (!window)
    return forwardXRequest(call);
  if (!window->screen)
    return xFailed(BadWindow, id);
  uint32_t property = loadField<uint32_t>(request + f::property);
  uint32_t type = loadField<uint32_t>(request + f::type);
  uint8_t format = request[f::format];
  noteXClientProperty(call.client, window, property, type, format, request + f::size, units);
  // A program position that no head shows is moved into view before the
  // window manager reads it.
  if (property == XA_WM_NORMAL_HINTS && type == XA_WM_SIZE_HINTS && format == 32 && units == 18) {
    uint32_t hints[18];
    memcpy(hints, request + f::size, sizeof hints);
    keepXWMHintsVisible(window, hints, 18);
    memcpy(request + f::size, hints, sizeof hints);
  }
  return forwardXRequestToHeads(call, window->screen, true);
}

const char *getXSendEventSwapFormat(uint8_t type) {
  // A GenericEvent's layout is its extension's, which the core table cannot
  // tell; the server refuses it in SendEvent anyway, so only the request's
  // own fields are converted.
  if (type == xGenericEventType)
    return nullptr;
  const char *format = xDispatch->eventSwapFormats[xEventCode(type)];
  return format && *format ? format : nullptr;
}

XStatus onXSendEvent(XCall &call) {
  namespace f = xproto::SendEvent;
  constexpr uint32_t eventSize = 32;
  if (call.length != f::size + eventSize)
    return xFailed(BadLength, call.length);
  uint8_t *event = call.request + f::size;
  if (call.client && call.client->decoder.swapped)
    if (const char *format = getXSendEventSwapFormat(event[0]))
      swapf(format, event, event + eventSize);
  uint32_t destination = loadField<uint32_t>(call.request + f::destination);
  XHead *head = findXSendEventHead(destination);
  if (!call.connection || !head)
    return xFailed(BadImplementation, 0, "no X server");
  // The event goes as the client wrote it: ids in it are the clients' view,
  // which every client shares, and sent events come back untranslated.
  // PointerWindow and InputFocus are the destination's constants.
  XStatus status;
  writeXRequestForHead(call, head, &status);
  return status;
}

namespace {

const XRequestRow propertyRows[] = {
    {.protocol = &xproto::InternAtom::row, .route = XRoute::firstHead},
    {.protocol = &xproto::GetAtomName::row, .route = XRoute::firstHead},
    {.protocol = &xproto::ChangeProperty::row, .handler = onXChangeProperty, .ownLengthCheck = true},
    {.protocol = &xproto::DeleteProperty::row, .route = XRoute::firstHead},
    {.protocol = &xproto::GetProperty::row, .route = XRoute::firstHead, .reply = onXReplyGetProperty},
    {.protocol = &xproto::ListProperties::row, .route = XRoute::firstHead},
    {.protocol = &xproto::RotateProperties::row, .route = XRoute::firstHead},
    {.protocol = &xproto::SetSelectionOwner::row, .route = XRoute::firstHead},
    // The owner may be a root's copy on a head: the reply row gives the root.
    {.protocol = &xproto::GetSelectionOwner::row, .route = XRoute::firstHead},
    {.protocol = &xproto::ConvertSelection::row, .route = XRoute::firstHead},
    {.protocol = &xproto::SendEvent::row, .handler = onXSendEvent, .ownLengthCheck = true},
};

} // namespace

void registerXPropertyRequests() {
  registerXCoreRows(propertyRows, sizeof propertyRows / sizeof propertyRows[0]);
}
