// Grab requests. So far GrabButton: the proxy keeps the passive grab itself
// (its confine-to window may lie on another head than the press) and gives
// the servers one per head of the grab window's screen, confined only to
// the grab window itself.
#include "Proxy/requests/requests.h"

#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/cursor.h"
#include "Proxy/model/grab.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xscreen.h"

#include <X11/X.h>

namespace {

XStatus onXGrabButton(XCall &call) {
  namespace f = xproto::GrabButton;
  const uint8_t *r = call.request;
  uint32_t window = loadField<uint32_t>(r + f::grabWindow);
  uint32_t confineTo = loadField<uint32_t>(r + f::confineTo);
  uint32_t cursorId = loadField<uint32_t>(r + f::cursor);
  uint8_t pointerMode = r[f::pointerMode], keyboardMode = r[f::keyboardMode];
  uint16_t modifiers = loadField<uint16_t>(r + f::modifiers);
  const XWindow *w = findXWindow(window);
  if (!w)
    return xFailed(BadWindow, window);
  if (confineTo && !findXWindow(confineTo))
    return xFailed(BadWindow, confineTo);
  XCursor *cursor = cursorId ? findXCursor(cursorId) : nullptr;
  if (cursorId && !cursor)
    return xFailed(BadCursor, cursorId);
  if (pointerMode > GrabModeAsync)
    return xFailed(BadValue, pointerMode);
  if (keyboardMode > GrabModeAsync)
    return xFailed(BadValue, keyboardMode);
  if (modifiers != AnyModifier && (modifiers & ~0xff))
    return xFailed(BadValue, modifiers);
  PassiveGrab grab{};
  grab.window = window;
  grab.confineTo = confineTo;
  grab.cursor = cursor;
  grab.eventMask = loadField<uint16_t>(r + f::eventMask);
  grab.modifiers = modifiers;
  grab.ownerEvents = r[f::ownerEvents] ? 1 : 0;
  grab.detail = r[1];
  grab.pointerMode = pointerMode;
  grab.keyboardMode = keyboardMode;
  if (!addXPassiveGrab(call.client, grab))
    return xFailed(BadAlloc);
  if (!w->screen || !call.connection)
    return xOK;
  for (XHead *h = w->screen->heads; h; h = h->next) {
    XStatus status;
    uint8_t *copy = writeXRequest(call.connection, r, call.length, &status);
    if (!copy)
      return status;
    translateXRequestIds(call.row->protocol, copy, call.length, h);
    // Another confine-to is the proxy's to carry out when the grab starts.
    if (confineTo != window)
      storeField<uint32_t>(copy + f::confineTo, None);
  }
  return xOK;
}

const XRequestRow grabRows[] = {
    {&xproto::GrabButton::row, XRoute::handler, onXGrabButton, nullptr, nullptr, false, nullptr},
};

} // namespace

void registerXGrabRequests() { registerXCoreRows(grabRows, sizeof grabRows / sizeof grabRows[0]); }
