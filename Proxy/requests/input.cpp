// Keyboard, focus and pointer requests: the keyboard and the focus are the
// real server's, so these requests go once, to the first head, and their
// replies come back in the client's view; the pointer is the proxy's own
// across the heads, so QueryPointer asks the head it is on and WarpPointer
// moves it through the proxy.
#include "Proxy/requests/requests.h"

#include "Base/logging.h"
#include "Proxy/config/settings.h"
#include "Proxy/connections/clients.h"
#include "Proxy/connections/clientio.h"
#include "Proxy/connections/responsepacket.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/context.h"
#include "Proxy/model/grab.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/windowinfo.h"
#include "Proxy/model/eventselections.h"
#include "Proxy/model/translate.h"
#include "Proxy/model/window.h"
#include "Proxy/model/windowsearch.h"
#include "Proxy/model/xpointer.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/requests/pointer.h"

#include <X11/X.h>
#include <X11/Xproto.h>

#include <cstdlib>
#include <cstring>

namespace {

// The mappings and controls of the keyboard and the pointer device are the
// real server's too: they go once, as they came.

// The length follows from a product of two fields, which the protocol row
// cannot express.
XStatus onXChangeKeyboardMapping(XCall &call) {
  namespace f = xproto::ChangeKeyboardMapping;
  uint8_t count = call.request[f::keycodeCount];
  uint8_t perKeycode = call.request[f::keysymsPerKeycode];
  if (call.length != f::size + 4u * count * perKeycode)
    return xFailed(BadLength, call.length);
  uint8_t first = call.request[f::firstKeycode];
  XStatus status = forwardXRequest(call);
  if (!status.error)
    logStep("Keyboard mapping (%u..%u) changed by %s", first, first + count - (count ? 1u : 0u),
            describeXClient(call.client));
  return status;
}

XStatus onXSetModifierMapping(XCall &call) {
  constexpr uint32_t modifiers = 8;
  uint8_t perModifier = call.request[xproto::SetModifierMapping::keycodesPerModifier];
  if (call.length != xproto::SetModifierMapping::size + modifiers * perModifier)
    return xFailed(BadLength, call.length);
  return forwardXRequest(call);
}

// What the reply needs: the number of keycodes the client asked for.
struct KeyboardMappingRecord {
  uint8_t asked;
};

// The reply gives the client exactly the keycodes it asked for.
XStatus onXGetKeyboardMapping(XCall &call) {
  uint32_t before = call.connection ? call.connection->requestCount : 0;
  XStatus status = forwardXRequest(call);
  if (!status.error && call.connection->requestCount != before)
    keepXReplyRecord(call.connection, nullptr,
                     KeyboardMappingRecord{call.request[xproto::GetKeyboardMapping::count]});
  return status;
}

XStatus onXReplyGetKeyboardMapping(XResponseCall &call) {
  uint8_t *reply = call.message;
  uint32_t length = call.length;
  const KeyboardMappingRecord *record = findXReplyRecord<KeyboardMappingRecord>(call);
  uint8_t perKeycode = reply[xproto::GetKeyboardMappingReply::keysymsPerKeycode];
  const uint32_t fixed = xproto::GetKeyboardMappingReply::size;
  if (!call.client || !record || !record->asked || !perKeycode) {
    forwardXReply(call, reply, length, "bbsI");
    return xOK;
  }
  uint32_t asked = record->asked;
  uint32_t words = asked * perKeycode;
  uint32_t size = fixed + 4 * words;
  auto *answer = static_cast<uint8_t *>(calloc(1, size));
  auto *keysyms = static_cast<uint32_t *>(malloc(length - fixed + 4));
  XStatus status = xOK;
  if (!answer || !keysyms) {
    status = xFailed(BadAlloc);
  } else {
    memcpy(keysyms, reply + fixed, length - fixed);
    memcpy(answer, reply, fixed);
    buildXKeyboardMappingRows(reinterpret_cast<uint32_t *>(answer + fixed), keysyms, perKeycode,
                              (length - fixed) / 4 / perKeycode, asked,
                              (config.workarounds & workaroundNoNoXKB) != 0);
    forwardXReply(call, answer, size, "bbsI");
  }
  free(answer);
  free(keysyms);
  return status;
}

// ---- QueryPointer ----

// What the reply needs: the window the client asked about.
struct QueryPointerRecord {
  uint32_t window;
};

XStatus onXQueryPointer(XCall &call) {
  namespace f = xproto::QueryPointer;
  uint32_t window = loadField<uint32_t>(call.request + f::window);
  const XWindow *w = findXWindow(window);
  if (!w)
    return xFailed(BadWindow, window);
  XHead *head = displayContext->pointerHead;
  if (!head || !call.connection)
    return xFailed(BadImplementation, 0, "no head under the pointer");
  XStatus status;
  uint8_t *copy = writeXRequest(call.connection, call.request, call.length, &status);
  if (!copy)
    return status;
  uint32_t serverWindow = w->screen == head->screen
                              ? (w->parent ? xid2server(window, resourceWindow, head) : head->rootWindow)
                              : head->rootWindow;
  storeField<uint32_t>(copy + f::window, serverWindow);
  keepXReplyRecord(call.connection, head, QueryPointerRecord{window});
  return xOK;
}

// The child of `window` that holds the pointer at a meta-screen point as
// the pointer finds windows (their shapes considered), or None.
uint32_t childUnderPointer(const XWindow *window, int32_t x, int32_t y) {
  XWindow *under = findXWindowByPosition(const_cast<XWindow *>(window), x, y);
  while (under && under->parent != window)
    under = under->parent;
  return under ? under->id : None;
}

XStatus onXReplyQueryPointer(XResponseCall &call) {
  namespace f = xproto::QueryPointerReply;
  uint8_t *reply = call.message;
  const XServer *server = call.server;
  // The proxy's own query while it follows a grabbed pointer: never the
  // client's. One asked before the pointer last went to another head tells
  // where it was then, which is no move of the server's.
  if (const XPointerTrackingRecord *tracking = findXReplyRecord<XPointerTrackingRecord>(call)) {
    if (tracking->headChanges != displayContext->pointerMoves.headChanges)
      return xOK;
    onPointerTrackingReply(call.server, loadField<uint32_t>(reply + f::root),
                           loadField<int16_t>(reply + f::rootX), loadField<int16_t>(reply + f::rootY),
                           loadField<int16_t>(reply + f::winX), loadField<int16_t>(reply + f::winY),
                           reply[f::sameScreen] != 0, loadField<uint16_t>(reply + f::mask), tracking->queued);
    return xOK;
  }
  const QueryPointerRecord *record = findXReplyRecord<QueryPointerRecord>(call);
  uint32_t window = record ? record->window : 0;
  uint32_t root = loadField<uint32_t>(reply + f::root);
  storeField<uint32_t>(reply + f::child, xid2client(loadField<uint32_t>(reply + f::child), server));
  XHead *head = nullptr;
  int32_t x = loadField<int16_t>(reply + f::rootX), y = loadField<int16_t>(reply + f::rootY);
  bool clipped;
  if (server && findXHeadByServerPosition(call.server, root, x, y, &head, &x, &y, &clipped) &&
      head->screen) {
    const XWindow *w = window ? findXWindow(window) : nullptr;
    if (!w || w->screen != head->screen) {
      reply[f::sameScreen] = 0;
      storeField<uint16_t>(reply + f::winX, 0);
      storeField<uint16_t>(reply + f::winY, 0);
      storeField<uint32_t>(reply + f::child, None);
    } else if (!reply[f::sameScreen]) {
      int32_t wx, wy;
      reply[f::sameScreen] = 1;
      if (getWinXYOnResponseSide(window, &wx, &wy)) {
        storeField<int16_t>(reply + f::winX, static_cast<int16_t>(x - wx));
        storeField<int16_t>(reply + f::winY, static_cast<int16_t>(y - wy));
      }
      // The head asked holds no pointer, so its server named no child: the
      // proxy's tree knows which child of the window lies under it.
      storeField<uint32_t>(reply + f::child, childUnderPointer(w, x, y));
    }
    storeField<uint32_t>(reply + f::root, head->screen->rootWindow);
    storeField<int16_t>(reply + f::rootX, static_cast<int16_t>(x));
    storeField<int16_t>(reply + f::rootY, static_cast<int16_t>(y));
  } else {
    storeField<uint32_t>(reply + f::root, xid2client(root, server));
  }
  forwardXReply(call, reply, call.length, getXReplySwapFormat(&xproto::QueryPointer::row));
  return xOK;
}

// ---- WarpPointer ----

XStatus onXWarpPointer(XCall &call) {
  namespace f = xproto::WarpPointer;
  const uint8_t *r = call.request;
  uint32_t source = loadField<uint32_t>(r + f::srcWindow), destination = loadField<uint32_t>(r + f::dstWindow);
  const XWindow *sw = source ? findXWindow(source) : nullptr;
  const XWindow *dw = destination ? findXWindow(destination) : nullptr;
  if (source && !sw)
    return xFailed(BadWindow, source, "invalid source window");
  if (destination && !dw)
    return xFailed(BadWindow, destination, "invalid destination window");
  // The warp is flushed: behind requests the server has yet to take, it
  // waits until they are carried out, without holding up the others.
  if (hasXServerOutputQueued(call.client) && waitsForXServers(call))
    return xOK;
  XHead *head = displayContext->pointerHead;
  int32_t px = displayContext->pointerX, py = displayContext->pointerY;
  if (head && head->server)
    if (XHead *h = queryPointerPosition(head->server, &px, &py))
      head = h;
  if (!head || !head->screen)
    return xOK;
  int16_t dx = loadField<int16_t>(r + f::dstX), dy = loadField<int16_t>(r + f::dstY);
  if (sw) {
    int64_t left = int64_t{sw->x} + loadField<int16_t>(r + f::srcX);
    int64_t top = int64_t{sw->y} + loadField<int16_t>(r + f::srcY);
    uint16_t width = loadField<uint16_t>(r + f::srcWidth), height = loadField<uint16_t>(r + f::srcHeight);
    // The pointer must also be in the visible part of the source window,
    // which bounds a zero width or height at the window's edge.
    bool inWindow = sw->viewable && pointInRegion(px, py, &sw->borderClip);
    if (sw->screen != head->screen || !inWindow || px < left || py < top ||
        (width && px >= left + width) || (height && py >= top + height)) {
      logStep("No effect in WarpPointer by %s", describeXClient(call.client));
      return xOK;
    }
  }
  if (dw)
    movePointer(call.client, dw->screen, dw->x + dx, dw->y + dy, false);
  else
    movePointer(call.client, head->screen, px + dx, py + dy, false);
  return xOK;
}


// ---- GetMotionEvents ----

XStatus onXGetMotionEvents(XCall &call) {
  namespace f = xproto::GetMotionEvents;
  uint32_t window = loadField<uint32_t>(call.request + f::window);
  const XWindow *w = findXWindow(window);
  if (!w || !w->screen)
    return xFailed(BadWindow, window);
  XHead *head = displayContext->pointerHead;
  if (!head || head->screen != w->screen)
    head = w->screen->heads;
  if (!head)
    return xFailed(BadImplementation, 0, "no head for the window");
  return forwardXRequestToHead(call, head);
}

XStatus onXReplyGetMotionEvents(XResponseCall &call) {
  namespace f = xproto::GetMotionEventsReply;
  uint8_t *reply = call.message;
  uint32_t length = call.length;
  uint32_t count = loadField<uint32_t>(reply + f::eventsLen);
  uint32_t room = (length - f::size) / xproto::TIMECOORD::size;
  if (count > room) {
    logXHint("GetMotionEvents reply with %u events in room for %u", count, room);
    count = room;
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t *t = reply + f::size + i * xproto::TIMECOORD::size + xproto::TIMECOORD::time;
    storeField<uint32_t>(t, time2client(loadField<uint32_t>(t)));
  }
  forwardXReply(call, reply, length, getXReplySwapFormat(&xproto::GetMotionEvents::row));
  return xOK;
}

// ---- SetInputFocus ----

XStatus onXSetInputFocus(XCall &call) {
  namespace f = xproto::SetInputFocus;
  uint8_t revertTo = call.request[f::revertTo];
  uint32_t focus = loadField<uint32_t>(call.request + f::focus);
  uint32_t time = loadField<uint32_t>(call.request + f::time);
  if (revertTo > RevertToParent)
    return xFailed(BadValue, revertTo, "invalid revertTo");
  const XWindow *w = nullptr;
  if (focus != None && focus != PointerRoot) {
    w = findXWindow(focus);
    if (!w)
      return xFailed(BadWindow, focus);
    if (!w->realized)
      return xFailed(BadMatch, focus, "unviewable");
  }
  if (time != CurrentTime) {
    if (xTimeDifference(time, displayContext->focusTime) < 0) {
      logXHint("Time too old in SetInputFocus (0x%x < 0x%x) by %s", time, displayContext->focusTime,
               describeXClient(call.client));
      return xOK;
    }
    if (xTimeDifference(time, proxy.lastServerTime) > 0) {
      logXHint("Time too new in SetInputFocus (0x%x > 0x%x) by %s", time, proxy.lastServerTime,
               describeXClient(call.client));
      return xOK;
    }
    displayContext->focusTime = time;
  } else {
    displayContext->focusTime = proxy.lastServerTime;
  }
  displayContext->focusWindow = focus;
  displayContext->focusRevertTo = revertTo;
  XHead *pointerHead = displayContext->pointerHead;
  XHead *head = w && w->screen && (!pointerHead || w->screen != pointerHead->screen) ? w->screen->heads
                                                                                   : pointerHead;
  if (!head)
    head = getFirstXScreen() ? getFirstXScreen()->heads : nullptr;
  if (!head)
    return xFailed(BadImplementation, 0, "no head for the focus");
  displayContext->focusHead = head;
  XStatus status;
  uint8_t *copy = writeXRequest(call.connection, call.request, call.length, &status);
  if (copy) {
    storeField<uint32_t>(copy + f::focus, focusWindowOnFocusHead(focus));
    storeField<uint32_t>(copy + f::time, CurrentTime);
  }
  return status;
}

const XRequestRow inputRows[] = {
    {.protocol = &xproto::QueryPointer::row, .handler = onXQueryPointer, .reply = onXReplyQueryPointer},
    // Never sent as it stands: the proxy moves its own pointer.
    {.protocol = &xproto::WarpPointer::row, .handler = onXWarpPointer},
    {.protocol = &xproto::GetMotionEvents::row, .handler = onXGetMotionEvents,
     .reply = onXReplyGetMotionEvents},
    {.protocol = &xproto::SetInputFocus::row, .handler = onXSetInputFocus},
    {.protocol = &xproto::QueryKeymap::row, .route = XRoute::firstHead},
    // The focus window comes back as the client's id by the reply row.
    {.protocol = &xproto::GetInputFocus::row, .route = XRoute::firstHead},
    {.protocol = &xproto::GetKeyboardMapping::row, .handler = onXGetKeyboardMapping,
     .reply = onXReplyGetKeyboardMapping},
    {.protocol = &xproto::ChangeKeyboardMapping::row, .handler = onXChangeKeyboardMapping,
     .ownLengthCheck = true},
    {.protocol = &xproto::ChangeKeyboardControl::row, .route = XRoute::firstHead},
    {.protocol = &xproto::GetKeyboardControl::row, .route = XRoute::firstHead},
    {.protocol = &xproto::Bell::row, .route = XRoute::firstHead},
    {.protocol = &xproto::ChangePointerControl::row, .route = XRoute::firstHead},
    {.protocol = &xproto::GetPointerControl::row, .route = XRoute::firstHead},
    {.protocol = &xproto::SetPointerMapping::row, .route = XRoute::firstHead},
    {.protocol = &xproto::GetPointerMapping::row, .route = XRoute::firstHead},
    {.protocol = &xproto::SetModifierMapping::row, .handler = onXSetModifierMapping, .ownLengthCheck = true},
    {.protocol = &xproto::GetModifierMapping::row, .route = XRoute::firstHead},
};

} // namespace

void buildXKeyboardMappingRows(uint32_t *rows, const uint32_t *keysyms, uint8_t perKeycode,
                               uint32_t answered, uint32_t asked, bool noNoXKB) {
  uint32_t k = perKeycode;
  uint32_t copied = answered < asked ? answered : asked;
  if (copied)
    memcpy(rows, keysyms, sizeof(uint32_t) * k * copied);
  // Keysyms beyond the fourth are moved onto the third and fourth, so that
  // clients without XKB find a row's other groups where they look.
  if (!noNoXKB && k >= 5) {
    for (uint32_t row = 0; row < copied; ++row) {
      uint32_t *r = rows + row * k;
      bool any = false;
      for (uint32_t i = 4; i < k; ++i)
        any = any || r[i] != 0;
      if (any)
        memmove(r + 2, r + 4, sizeof(uint32_t) * (k - 4));
    }
  }
  if (asked > copied)
    memset(rows + copied * k, 0, sizeof(uint32_t) * k * (asked - copied));
}

void registerXInputRequests() { registerXCoreRows(inputRows, sizeof inputRows / sizeof inputRows[0]); }
