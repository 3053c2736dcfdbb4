// Grab requests. The client sees one pointer and one keyboard across all
// heads, so the grab and freeze state is the proxy's own (Proxy/model/grab.h):
// active grabs go to the head the pointer is on and are recorded when the
// server grants them, passive grabs go to every head of the window's screen
// and are kept by the proxy before they are sent, and the server grab is
// the proxy's alone (it stops reading the other clients). Times the proxy
// has checked go out as CurrentTime, since the heads' clocks are not the
// client's.
#include "Proxy/requests/requests.h"

#include "Base/logging.h"
#include "Proxy/config/settings.h"
#include "Proxy/connections/clients.h"
#include "Proxy/connections/clientio.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/context.h"
#include "Proxy/model/cursor.h"
#include "Proxy/model/grab.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/translate.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xpointer.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xserver.h"
#include "Proxy/requests/pointer.h"

#include <X11/X.h>
#include <X11/Xproto.h>

#include <cstdlib>

namespace {

// Modifier bits no request may name beside the eight modifiers and the
// two group bits; event-mask bits a pointer grab may not select.
constexpr uint16_t invalidModifierBits = 0x9f00;
constexpr uint16_t invalidPointerGrabEvents = 0x8003;

const char *nameOf(XClient *client) { return describeXClient(client); }

bool keepActiveGrabRecord(ServerConnection *connection, XHead *head, const XActiveGrabRecord &grab) {
  return keepXReplyRecord(connection, head, grab) != nullptr;
}

// The head an active grab goes to: the pointer's, unless the window lies
// on another meta screen, whose first head takes it then.
XHead *activeGrabHead(uint32_t window) {
  XHead *head = displayContext->pointerHead;
  const XWindow *w = window > 2 ? findXWindow(window) : nullptr;
  bool severalScreens = displayContext->screens && displayContext->screens->next;
  if (severalScreens && w && w->screen && (!head || w->screen != head->screen))
    return w->screen->heads;
  return head ? head : (w && w->screen ? w->screen->heads : nullptr);
}

// The time an active grab is recorded at: the client's, or for CurrentTime
// the server's clock as the grab goes out (the last time an event showed
// may lie well before it).
uint32_t grabTimeOf(uint32_t time) { return time == CurrentTime ? readXServerTime() : time; }

XStatus sendOnceWithoutTime(XCall &call, uint16_t timeOffset) {
  XStatus status;
  uint8_t *copy = writeXRequest(call.connection, call.request, call.length, &status);
  if (copy)
    storeField<uint32_t>(copy + timeOffset, CurrentTime);
  return status;
}

// A request sent with the view windows silent (while a grab holds a device
// frozen) first waits for the client's servers without holding up the
// others: silencing them waits for what the client sent before.
bool waitsBeforeFrozenWrap(XCall &call) { return anyFrozenGrab() && waitsForXServers(call); }

// keepTime: the client's own time goes out, for the server to judge.
XStatus sendOnceFrozenWrapped(XCall &call, uint16_t timeOffset, bool keepTime = false) {
  bool wrap = anyFrozenGrab();
  if (wrap)
    zelvoViewWindowEvents(call.client, 0);
  XStatus status;
  if (keepTime)
    writeXRequest(call.connection, call.request, call.length, &status);
  else
    status = sendOnceWithoutTime(call, timeOffset);
  if (wrap)
    zelvoViewWindowEvents(call.client, xViewWindowEvents);
  return status;
}

// ---- GrabPointer ----

// The checks before a GrabPointer: hints only, the server decides, but
// for a time earlier than the last pointer grab, which only the proxy
// knows across the heads (*tooOld: the answer is GrabInvalidTime). Says
// whether the client's time passed (it goes out as CurrentTime then) and
// may choose the head, moving the pointer into the confine-to window.
// *waiting: the request waits for the client's servers first.
bool checkGrabPointer(XCall &call, XHead **head, bool *tooOld, bool *waiting) {
  namespace f = xproto::GrabPointer;
  const uint8_t *r = call.request;
  uint32_t window = loadField<uint32_t>(r + f::grabWindow);
  uint32_t confineTo = loadField<uint32_t>(r + f::confineTo);
  uint32_t cursor = loadField<uint32_t>(r + f::cursor);
  uint32_t time = loadField<uint32_t>(r + f::time);
  if (!isXWindowRealized(window, 0)) {
    logXHint("Invalid grab window 0x%x in GrabPointer", window);
    return false;
  }
  if (cursor && !findXCursor(cursor)) {
    logXHint("Unknown cursor 0x%x in GrabPointer", cursor);
    return false;
  }
  if (r[f::pointerMode] > GrabModeAsync) {
    logXHint("Invalid pointer mode %d in GrabPointer", r[f::pointerMode]);
    return false;
  }
  if (r[f::keyboardMode] > GrabModeAsync) {
    logXHint("Bad keyboard mode %d in GrabPointer", r[f::keyboardMode]);
    return false;
  }
  *tooOld = time != CurrentTime && xTimeDifference(time, displayContext->pointerGrab.time) < 0;
  bool timePassed = time == CurrentTime || isXGrabTimeValid(time, displayContext->pointerGrab.time,
                                                            "GrabPointer", call.client);
  if (!timePassed || !confineTo)
    return timePassed;
  XWindow *confine = findXWindow(confineTo);
  if (!confine) {
    logXHint("Bad confineTo window 0x%x in GrabPointer", confineTo);
    return true;
  }
  if (!confine->realized || !confine->screen)
    return true;
  // The pointer is asked where it is once the server has carried out what
  // the client sent before.
  if (!isPointerTracking() && (*waiting = waitsForXServers(call)))
    return true;
  XHead *pointerHead;
  int32_t x, y;
  if (Error e = getPointerPosition(call.client, &pointerHead, &x, &y)) {
    logProblem(e);
    return true;
  }
  if (!pointerHead) {
    logProblem(newError("No head under the pointer for GrabPointer by %s", nameOf(call.client)));
    return true;
  }
  if (pointerHead->screen != confine->screen)
    x = y = 0;
  int64_t right = int64_t{confine->x} + (confine->width ? confine->width : 1) - 1;
  int64_t bottom = int64_t{confine->y} + (confine->height ? confine->height : 1) - 1;
  x = static_cast<int32_t>(x < confine->x ? confine->x : x > right ? right : x);
  y = static_cast<int32_t>(y < confine->y ? confine->y : y > bottom ? bottom : y);
  XHead *there = pointerHead;
  if (pointerHead->screen != confine->screen || getDistanceOfRectangleToPoint(&pointerHead->logicalRect, x, y) != 0)
    there = findXHeadByScreenPosition(confine->screen, x, y);
  if (!there || there == pointerHead)
    return true;
  if (displayContext->pointerGrab.client && displayContext->pointerGrab.client != call.client)
    return true;
  // The present grab's confinement must not hold the pointer back.
  XWindow *saved = displayContext->pointerGrab.confineTo;
  displayContext->pointerGrab.confineTo = nullptr;
  movePointer(call.client, confine->screen, x, y, false);
  displayContext->pointerGrab.confineTo = saved;
  *head = there;
  return true;
}

XStatus onXGrabPointer(XCall &call) {
  namespace f = xproto::GrabPointer;
  const uint8_t *r = call.request;
  XHead *head = nullptr;
  bool tooOld = false, waiting = false;
  bool timePassed = checkGrabPointer(call, &head, &tooOld, &waiting);
  if (waiting)
    return xOK;
  if (tooOld) {
    uint8_t reply[xproto::GrabPointerReply::size] = {};
    reply[xproto::GrabPointerReply::status] = GrabInvalidTime;
    replyToXCall(call, reply, sizeof reply);
    return xOK;
  }
  uint32_t window = loadField<uint32_t>(r + f::grabWindow);
  if (!head)
    head = activeGrabHead(window);
  if (!head || !call.connection)
    return xFailed(BadImplementation, 0, "no head for the grab");
  uint32_t time = loadField<uint32_t>(r + f::time);
  XActiveGrabRecord c{window,
                      loadField<uint32_t>(r + f::confineTo),
                      loadField<uint32_t>(r + f::cursor),
                      grabTimeOf(time),
                      loadField<uint16_t>(r + f::eventMask),
                      r[f::ownerEvents],
                      r[f::pointerMode],
                      r[f::keyboardMode]};
  XStatus status = checkXCallIds(call, head);
  if (status.error)
    return status;
  uint8_t *copy = writeXRequest(call.connection, r, call.length, &status);
  if (!copy)
    return status;
  storeField<uint32_t>(copy + f::grabWindow, window2server(window, head, false));
  storeField<uint32_t>(copy + f::confineTo, window2server(c.confineTo, head, true));
  storeField<uint32_t>(copy + f::cursor, c.cursor ? xid2server(c.cursor, resourceCursor, head) : 0);
  storeField<uint16_t>(copy + f::eventMask, static_cast<uint16_t>(pointerGrabEvents2server(c.eventMask)));
  if (timePassed)
    storeField<uint32_t>(copy + f::time, CurrentTime);
  if (!keepActiveGrabRecord(call.connection, head, c))
    return xFailed(BadAlloc);
  return xOK;
}

const char *grabStatusText(uint8_t status) {
  switch (status) {
  case AlreadyGrabbed:
    return "ALREADY GRABBED";
  case GrabInvalidTime:
    return "INVALID TIME";
  case GrabNotViewable:
    return "NOT VIEWABLE";
  case GrabFrozen:
    return "FROZEN";
  default:
    return "UNKNOWN MODE";
  }
}

XStatus onXReplyGrabPointer(XResponseCall &call) {
  const XActiveGrabRecord *c = findXReplyRecord<XActiveGrabRecord>(call);
  uint8_t status = call.message[xproto::GrabPointerReply::status];
  if (!c) {
    // The proxy's own grab, issued when the pointer changed heads.
    if (status != GrabSuccess)
      logXHint("%s in internal GrabPointer reply from %s by %s", grabStatusText(status),
               call.server ? call.server->displayName : "", nameOf(call.client));
    return xOK;
  }
  if (status == GrabSuccess && call.client) {
    if (displayContext->pointerGrab.client)
      pointerUngrabbed(xPointerDevice, nullptr, CurrentTime);
    XCursor *cursor = c->cursor ? findXCursor(c->cursor) : nullptr;
    if (cursor)
      cursor->extraReferences++;
    if (!pointerGrabbed(xPointerDevice, call.client, c->window, c->confineTo, c->ownerEvents,
                        c->eventMask, c->pointerMode, c->keyboardMode, cursor, c->time, false) &&
        cursor)
      unreferenceXCursor(cursor);
  }
  forwardXReply(call, call.message, call.length, getXReplySwapFormat(&xproto::GrabPointer::row));
  return xOK;
}

XStatus onXUngrabPointer(XCall &call) {
  namespace f = xproto::UngrabPointer;
  uint32_t time = loadField<uint32_t>(call.request + f::time);
  if (!isPointerToUngrab(xPointerDevice, call.client, time) || waitsBeforeFrozenWrap(call))
    return xOK;
  XStatus status = sendOnceFrozenWrapped(call, f::time);
  pointerUngrabbed(xPointerDevice, call.client, time);
  return status;
}

// ---- Passive grabs ----

XStatus checkModifiers(uint16_t modifiers) {
  if (modifiers != AnyModifier && (modifiers & invalidModifierBits))
    return xFailed(BadValue, modifiers, "modifiers");
  return xOK;
}

// One copy per head of the grab window's screen, ids translated for each.
template <typename Patch> XStatus sendPerHead(XCall &call, const XWindow *w, Patch patch) {
  if (!w->screen || !call.connection)
    return xOK;
  for (XHead *h = w->screen->heads; h; h = h->next) {
    XStatus status;
    uint8_t *copy = writeXRequestForHead(call, h, &status);
    if (!copy)
      return status;
    patch(copy, h);
  }
  return xOK;
}

XStatus onXGrabButton(XCall &call) {
  namespace f = xproto::GrabButton;
  const uint8_t *r = call.request;
  uint32_t window = loadField<uint32_t>(r + f::grabWindow);
  uint32_t confineTo = loadField<uint32_t>(r + f::confineTo);
  uint32_t cursorId = loadField<uint32_t>(r + f::cursor);
  uint16_t eventMask = loadField<uint16_t>(r + f::eventMask);
  uint8_t pointerMode = r[f::pointerMode], keyboardMode = r[f::keyboardMode];
  uint16_t modifiers = loadField<uint16_t>(r + f::modifiers);
  if (pointerMode > GrabModeAsync)
    return xFailed(BadValue, pointerMode, "pointer-mode");
  if (keyboardMode > GrabModeAsync)
    return xFailed(BadValue, keyboardMode, "keyboard-mode");
  if (XStatus s = checkModifiers(modifiers); s.error)
    return s;
  if (r[f::ownerEvents] > 1)
    return xFailed(BadValue, r[f::ownerEvents], "owner-events");
  if (eventMask & invalidPointerGrabEvents)
    return xFailed(BadValue, eventMask, "event-mask");
  const XWindow *w = findXWindow(window);
  if (!w)
    return xFailed(BadWindow, window, "grab window");
  if (confineTo && !findXWindow(confineTo))
    return xFailed(BadWindow, confineTo, "confine-to");
  XCursor *cursor = cursorId ? findXCursor(cursorId) : nullptr;
  if (cursorId && !cursor)
    return xFailed(BadCursor, cursorId);
  PassiveGrab grab{};
  grab.window = window;
  grab.confineTo = confineTo;
  grab.cursor = cursor;
  grab.eventMask = eventMask;
  grab.modifiers = modifiers;
  grab.ownerEvents = r[f::ownerEvents];
  grab.detail = r[f::button];
  grab.pointerMode = pointerMode;
  grab.keyboardMode = keyboardMode;
  if (!addXPassiveGrab(call.client, grab))
    return xFailed(BadAlloc);
  return sendPerHead(call, w, [&](uint8_t *copy, XHead *) {
    // Another confine-to window is the proxy's to carry out when the grab
    // starts: it may lie on another head than the press.
    if (confineTo != window)
      storeField<uint32_t>(copy + f::confineTo, None);
    storeField<uint16_t>(copy + f::eventMask, static_cast<uint16_t>(pointerGrabEvents2server(eventMask)));
  });
}

XStatus onXUngrabButton(XCall &call) {
  namespace f = xproto::UngrabButton;
  uint32_t window = loadField<uint32_t>(call.request + f::grabWindow);
  uint16_t modifiers = loadField<uint16_t>(call.request + f::modifiers);
  const XWindow *w = findXWindow(window);
  if (!w)
    return xFailed(BadWindow, window);
  if (XStatus s = checkModifiers(modifiers); s.error)
    return s;
  removeXPassiveGrabs(call.client, window, false, call.request[f::button], modifiers);
  return sendPerHead(call, w, [](uint8_t *, XHead *) {});
}

bool isKeyInRange(uint8_t key) {
  return key == AnyKey || (key >= displayContext->minKeycode && key <= displayContext->maxKeycode);
}

XStatus onXGrabKey(XCall &call) {
  namespace f = xproto::GrabKey;
  const uint8_t *r = call.request;
  uint32_t window = loadField<uint32_t>(r + f::grabWindow);
  uint16_t modifiers = loadField<uint16_t>(r + f::modifiers);
  if (r[f::ownerEvents] > 1)
    return xFailed(BadValue, r[f::ownerEvents], "owner-events");
  if (r[f::pointerMode] > GrabModeAsync)
    return xFailed(BadValue, r[f::pointerMode], "pointer-mode");
  if (r[f::keyboardMode] > GrabModeAsync)
    return xFailed(BadValue, r[f::keyboardMode], "keyboard-mode");
  if (!isKeyInRange(r[f::key]))
    return xFailed(BadValue, r[f::key], "invalid key");
  if (XStatus s = checkModifiers(modifiers); s.error)
    return s;
  const XWindow *w = findXWindow(window);
  if (!w)
    return xFailed(BadWindow, window, "grab-window");
  PassiveGrab grab{};
  grab.window = window;
  grab.modifiers = modifiers;
  grab.ownerEvents = r[f::ownerEvents];
  grab.detail = r[f::key];
  grab.pointerMode = r[f::pointerMode];
  grab.keyboardMode = r[f::keyboardMode];
  grab.key = 1;
  if (!addXPassiveGrab(call.client, grab))
    return xFailed(BadAlloc);
  return sendPerHead(call, w, [](uint8_t *, XHead *) {});
}

XStatus onXUngrabKey(XCall &call) {
  namespace f = xproto::UngrabKey;
  uint32_t window = loadField<uint32_t>(call.request + f::grabWindow);
  uint16_t modifiers = loadField<uint16_t>(call.request + f::modifiers);
  uint8_t key = call.request[f::key];
  const XWindow *w = findXWindow(window);
  if (!w)
    return xFailed(BadWindow, window);
  if (!isKeyInRange(key))
    return xFailed(BadValue, key, "key");
  if (XStatus s = checkModifiers(modifiers); s.error)
    return s;
  removeXPassiveGrabs(call.client, window, true, key, modifiers);
  return sendPerHead(call, w, [](uint8_t *, XHead *) {});
}

// ---- ChangeActivePointerGrab ----

XStatus onXChangeActivePointerGrab(XCall &call) {
  namespace f = xproto::ChangeActivePointerGrab;
  const uint8_t *r = call.request;
  uint16_t eventMask = loadField<uint16_t>(r + f::eventMask);
  uint32_t cursorId = loadField<uint32_t>(r + f::cursor);
  uint32_t time = loadField<uint32_t>(r + f::time);
  if (eventMask & invalidPointerGrabEvents)
    return xFailed(BadValue, eventMask, "invalid event-mask");
  XCursor *cursor = cursorId ? findXCursor(cursorId) : nullptr;
  if (cursorId && !cursor)
    return xFailed(BadCursor, cursorId);
  if (displayContext->pointerGrab.client != call.client) {
    logXHint("Not pointer grab client in ChangeActivePointerGrab by %s", nameOf(call.client));
    return xOK;
  }
  if (time != CurrentTime && !isXGrabTimeValid(time, displayContext->pointerGrab.time,
                                               "ChangeActivePointerGrab", call.client))
    return xOK;
  XHead *head = displayContext->pointerHead;
  if (head && call.connection) {
    XStatus status;
    uint8_t *copy = writeXRequest(call.connection, r, call.length, &status);
    if (!copy)
      return status;
    storeField<uint32_t>(copy + f::cursor, cursorId ? xid2server(cursorId, resourceCursor, head) : 0);
    storeField<uint16_t>(copy + f::eventMask, static_cast<uint16_t>(pointerGrabEvents2server(eventMask)));
    storeField<uint32_t>(copy + f::time, CurrentTime);
  }
  if (cursor)
    cursor->extraReferences++;
  if (displayContext->pointerGrab.cursor)
    unreferenceXCursor(displayContext->pointerGrab.cursor);
  displayContext->pointerGrab.cursor = cursor;
  displayContext->pointerGrab.eventMask = eventMask;
  return xOK;
}

// ---- GrabKeyboard ----

XStatus onXGrabKeyboard(XCall &call) {
  namespace f = xproto::GrabKeyboard;
  const uint8_t *r = call.request;
  uint32_t window = loadField<uint32_t>(r + f::grabWindow);
  uint32_t time = loadField<uint32_t>(r + f::time);
  XHead *head = activeGrabHead(window);
  if (!head || !call.connection)
    return xFailed(BadImplementation, 0, "no head for the grab");
  XActiveGrabRecord c{window, 0, 0, grabTimeOf(time), 0,
                      r[f::ownerEvents], r[f::pointerMode], r[f::keyboardMode]};
  XStatus status = checkXCallIds(call, head);
  if (status.error)
    return status;
  uint8_t *copy = writeXRequest(call.connection, r, call.length, &status);
  if (!copy)
    return status;
  storeField<uint32_t>(copy + f::grabWindow, window2server(window, head, false));
  if (!keepActiveGrabRecord(call.connection, head, c))
    return xFailed(BadAlloc);
  return xOK;
}

XStatus onXReplyGrabKeyboard(XResponseCall &call) {
  const XActiveGrabRecord *c = findXReplyRecord<XActiveGrabRecord>(call);
  if (!c)
    return xOK; // the proxy's own grab, issued when the pointer changed heads
  if (call.message[xproto::GrabKeyboardReply::status] == GrabSuccess && call.client) {
    if (displayContext->keyboardGrab.client)
      keyboardUngrabbed(xKeyboardDevice, nullptr, CurrentTime);
    keyboardGrabbed(xKeyboardDevice, call.client, c->window, c->ownerEvents, c->pointerMode,
                    c->keyboardMode, 0, c->time, false);
  }
  forwardXReply(call, call.message, call.length, getXReplySwapFormat(&xproto::GrabKeyboard::row));
  return xOK;
}

XStatus onXUngrabKeyboard(XCall &call) {
  namespace f = xproto::UngrabKeyboard;
  uint32_t time = loadField<uint32_t>(call.request + f::time);
  if (!isKeyboardToUngrab(xKeyboardDevice, call.client, time) || waitsBeforeFrozenWrap(call))
    return xOK;
  XStatus status = sendOnceFrozenWrapped(call, f::time);
  keyboardUngrabbed(xKeyboardDevice, call.client, time);
  return status;
}

// ---- AllowEvents ----

XStatus onXAllowEvents(XCall &call) {
  namespace f = xproto::AllowEvents;
  uint8_t mode = call.request[f::mode];
  uint32_t time = loadField<uint32_t>(call.request + f::time);
  if (mode > SyncBoth)
    return xFailed(BadValue, mode);
  XClient *client = call.client;
  if (!checkXAllowEventsTime(client, time, client ? client->requestCount : 0) || waitsBeforeFrozenWrap(call))
    return xOK;
  bool holdsPointer = displayContext->pointerGrab.client == client,
       holdsKeyboard = displayContext->keyboardGrab.client == client;
  bool freezesPointer = displayContext->pointerGrab.freezingClient == client;
  bool freezesKeyboard = displayContext->keyboardGrab.freezingClient == client;
  static const char *const names[] = {"AsyncPointer", "SyncPointer",   "ReplayPointer",
                                      "AsyncKeyboard", "SyncKeyboard", "ReplayKeyboard",
                                      "AsyncBoth",    "SyncBoth"};
  bool effect = false;
  switch (mode) {
  case AsyncPointer:
    if ((effect = freezesPointer))
      pointerThawed();
    break;
  case SyncPointer:
    if ((effect = holdsPointer && freezesPointer)) {
      pointerThawed();
      pointerFrozen(xPointerDevice, client, xFreezeThawedSync);
    }
    break;
  case ReplayPointer:
    if ((effect = holdsPointer && displayContext->pointerGrab.freezeMode == xFreezePassive))
      pointerUngrabbed(xPointerDevice, client, CurrentTime);
    break;
  case AsyncKeyboard:
    if ((effect = freezesKeyboard))
      keyboardThawed();
    break;
  case SyncKeyboard:
    if ((effect = holdsKeyboard && freezesKeyboard)) {
      keyboardThawed();
      keyboardFrozen(xKeyboardDevice, client, xFreezeThawedSync);
    }
    break;
  case ReplayKeyboard:
    if ((effect = holdsKeyboard && displayContext->keyboardGrab.freezeMode == xFreezePassive))
      keyboardUngrabbed(xKeyboardDevice, client, CurrentTime);
    break;
  case AsyncBoth:
    if ((effect = freezesPointer && freezesKeyboard)) {
      pointerThawed();
      keyboardThawed();
    }
    break;
  case SyncBoth:
    if ((effect = freezesPointer && freezesKeyboard)) {
      pointerFrozen(xPointerDevice, client, xFreezeThawedSyncBoth);
      keyboardFrozen(xKeyboardDevice, client, xFreezeThawedSyncBoth);
    }
    break;
  }
  if (!effect)
    logXHint("%s has no effect in AllowEvents by %s", names[mode], nameOf(client));
  return sendOnceFrozenWrapped(call, f::time, !effect);
}

// ---- GrabServer, UngrabServer ----

XStatus onXGrabServer(XCall &call) {
  if (proxy.grabbingClient) {
    logXHint("Already grabbed in GrabServer by %s", nameOf(call.client));
    return xOK;
  }
  grabServer(call.client);
  if (config.workarounds & workaroundActiveDrawInWindow)
    zelvoGrabServer();
  return xOK;
}

XStatus onXUngrabServer(XCall &call) {
  if (!call.client || proxy.grabbingClient != call.client) {
    logXHint("Not grab client in UngrabServer by %s", nameOf(call.client));
    return xOK;
  }
  ungrabServer();
  if (config.workarounds & workaroundActiveDrawInWindow)
    zelvoUngrabServer();
  return xOK;
}

const XRequestRow grabRows[] = {
    {.protocol = &xproto::GrabPointer::row, .handler = onXGrabPointer, .reply = onXReplyGrabPointer},
    {.protocol = &xproto::UngrabPointer::row, .handler = onXUngrabPointer},
    {.protocol = &xproto::GrabButton::row, .handler = onXGrabButton},
    {.protocol = &xproto::UngrabButton::row, .handler = onXUngrabButton},
    {.protocol = &xproto::ChangeActivePointerGrab::row, .handler = onXChangeActivePointerGrab},
    {.protocol = &xproto::GrabKeyboard::row, .handler = onXGrabKeyboard, .reply = onXReplyGrabKeyboard},
    {.protocol = &xproto::UngrabKeyboard::row, .handler = onXUngrabKeyboard},
    {.protocol = &xproto::GrabKey::row, .handler = onXGrabKey},
    {.protocol = &xproto::UngrabKey::row, .handler = onXUngrabKey},
    {.protocol = &xproto::AllowEvents::row, .handler = onXAllowEvents},
    // Never sent: the proxy holds the other clients back itself.
    {.protocol = &xproto::GrabServer::row, .handler = onXGrabServer},
    {.protocol = &xproto::UngrabServer::row, .handler = onXUngrabServer},
};

} // namespace

void registerXGrabRequests() {
  registerXCoreRows(grabRows, sizeof grabRows / sizeof grabRows[0]);
}
