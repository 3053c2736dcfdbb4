// Grab and focus state of the meta display: grabs are recorded, refused,
// started by events and ended here; issuing them on the servers belongs to
// the request layer.
#include "Proxy/model/grab.h"

#include "Base/logging.h"
#include "Proxy/model/context.h"
#include "Proxy/model/cursor.h"
#include "Proxy/model/eventselections.h"
#include "Proxy/model/xclient.h"
#include "Proxy/wire/xprotocol.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xpointer.h"

#include <X11/X.h>

#include <algorithm>
#include <cstdlib>

namespace {

int32_t timeDifference(uint32_t a, uint32_t b) { return xTimeDifference(a, b); }

// Freezes a device for the client; `by` names the grab whose end thaws it.
void freezePointer(XClient *client, uint8_t mode, uint8_t by) {
  displayContext->pointerGrab.freezingClient = client;
  displayContext->pointerGrab.freezeMode = mode;
  displayContext->pointerGrab.frozenBy = by;
}
void freezeKeyboard(XClient *client, uint8_t mode, uint8_t by) {
  displayContext->keyboardGrab.freezingClient = client;
  displayContext->keyboardGrab.freezeMode = mode;
  displayContext->keyboardGrab.frozenBy = by;
}

bool isToUngrab(XClient *grabClient, XClient *client, uint32_t grabTime, uint32_t time,
                const char *request, bool hintWithoutGrab) {
  if (client && client != grabClient) {
    if (grabClient || hintWithoutGrab)
      logXHint("Not grab client in %s #%u by %s", request, client->requestCount, describeClientForLog(client));
    return false;
  }
  return time == CurrentTime || isXGrabTimeValid(time, grabTime, request, client);
}

} // namespace

int32_t xTimeDifference(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

bool isXGrabTimeValid(uint32_t time, uint32_t since, const char *request, XClient *client) {
  if (timeDifference(time, since) < 0) {
    logXHint("Time too old in %s (0x%x < 0x%x) by %s", request, time, since, describeClientForLog(client));
    return false;
  }
  if (timeDifference(time, proxy.lastServerTime) > 0) {
    logXHint("Time too new in %s (0x%x > 0x%x) by %s", request, time, proxy.lastServerTime,
             describeClientForLog(client));
    return false;
  }
  return true;
}

bool checkXAllowEventsTime(XClient *client, uint32_t time, uint32_t requestNumber) {
  if (time == CurrentTime)
    return true;
  if (timeDifference(time, proxy.lastServerTime) > 0) {
    logXHint("Time too new in AllowEvents #%u (0x%x > 0x%x) by %s", requestNumber, time,
             proxy.lastServerTime, describeClientForLog(client));
    return false;
  }
  bool tooOld =
      (displayContext->pointerGrab.client && displayContext->pointerGrab.client == client &&
       timeDifference(time, displayContext->pointerGrab.time) < 0) ||
      (displayContext->keyboardGrab.client && displayContext->keyboardGrab.client == client &&
       timeDifference(time, displayContext->keyboardGrab.time) < 0);
  if (tooOld) {
    uint32_t grabTime = displayContext->pointerGrab.client == client
                            ? displayContext->pointerGrab.time
                            : displayContext->keyboardGrab.time;
    logXHint("Time too old in AllowEvents #%u (0x%x < 0x%x) by %s", requestNumber, time, grabTime,
             describeClientForLog(client));
    return false;
  }
  return true;
}

bool isXWindowRealized(uint32_t window, uint32_t secondWindow) {
  XWindow *w = findXWindow(window);
  if (!w || !w->realized)
    return false;
  if (!secondWindow)
    return true;
  XWindow *second = findXWindow(secondWindow);
  return second && second->realized;
}

bool pointerGrabbed(uint32_t, XClient *client, uint32_t window, uint32_t confineTo,
                    bool ownerEvents, uint32_t eventMask, uint8_t pointerMode,
                    uint8_t keyboardMode, XCursor *cursor, uint32_t time, bool passive) {
  if (!isXWindowRealized(window, 0)) {
    logXHint("Invalid pointer grab window 0x%x by %s", window, describeClientForLog(client));
    return false;
  }
  XWindow *confine = confineTo ? findXWindow(confineTo) : nullptr;
  if (confineTo && (!confine || !confine->realized)) {
    logXHint("Invalid pointer grab confine-to window 0x%x", confineTo);
    return false;
  }
  // A grab changed by its holder is still one grab: tracking started once
  // is stopped once.
  bool newGrab = !displayContext->pointerGrab.client;
  // The holder raised the new cursor's count; the old grab's goes.
  if (displayContext->pointerGrab.cursor)
    unreferenceXCursor(displayContext->pointerGrab.cursor);
  displayContext->pointerGrab.client = client;
  displayContext->pointerGrab.window = window;
  displayContext->pointerGrab.confineTo = confine;
  displayContext->pointerGrab.ownerEvents = ownerEvents;
  displayContext->pointerGrab.eventMask = eventMask;
  displayContext->pointerGrab.time = time;
  displayContext->pointerGrab.passive = passive;
  displayContext->pointerGrab.onServer = 0;
  // The holder raises the cursor's count itself.
  displayContext->pointerGrab.cursor = cursor;
  uint8_t mode = passive ? xFreezePassive : xFreezePointerGrab;
  if (pointerMode == GrabModeSync)
    freezePointer(client, mode, xFrozenByPointerGrab);
  else if (displayContext->pointerGrab.freezingClient == client)
    pointerThawed();
  if (keyboardMode == GrabModeSync)
    freezeKeyboard(client, mode, xFrozenByPointerGrab);
  if (newGrab)
    startPointerTracking(xGrabTrackingInterval);
  return true;
}

bool keyboardGrabbed(uint32_t, XClient *client, uint32_t window, bool ownerEvents,
                     uint8_t pointerMode, uint8_t keyboardMode, uint32_t key, uint32_t time,
                     bool passive) {
  if (!isXWindowRealized(window, 0)) {
    logXHint("Keyboard grab window no longer valid");
    return false;
  }
  displayContext->keyboardGrab.client = client;
  displayContext->keyboardGrab.window = window;
  displayContext->keyboardGrab.key = key;
  displayContext->keyboardGrab.time = time;
  displayContext->keyboardGrab.ownerEvents = ownerEvents ? 1 : 0;
  displayContext->keyboardGrab.passive = passive;
  displayContext->keyboardGrab.onServer = 0;
  uint8_t mode = passive ? xFreezePassive : xFreezeKeyboardGrab;
  if (keyboardMode == GrabModeSync)
    freezeKeyboard(client, mode, xFrozenByKeyboardGrab);
  else if (displayContext->keyboardGrab.freezingClient == client)
    keyboardThawed();
  if (pointerMode == GrabModeSync)
    freezePointer(client, mode, xFrozenByKeyboardGrab);
  return true;
}

bool isPointerToUngrab(uint32_t, XClient *client, uint32_t time) {
  return isToUngrab(displayContext->pointerGrab.client, client, displayContext->pointerGrab.time,
                    time, "UngrabPointer", false);
}

bool isKeyboardToUngrab(uint32_t, XClient *client, uint32_t time) {
  return isToUngrab(displayContext->keyboardGrab.client, client, displayContext->keyboardGrab.time,
                    time, "UngrabKeyboard", true);
}

// A device frozen by the grab that ends thaws with it, whichever mode the
// freeze had: the protocol ends the freeze with the grab.
bool pointerUngrabbed(uint32_t device, XClient *client, uint32_t time) {
  if (!isPointerToUngrab(device, client, time))
    return false;
  if (displayContext->pointerGrab.client)
    stopPointerTracking();
  displayContext->pointerGrab.client = nullptr;
  displayContext->pointerGrab.window = 0;
  uint8_t p = displayContext->pointerGrab.freezeMode;
  if (displayContext->pointerGrab.frozenBy == xFrozenByPointerGrab || p == xFreezeThawedSync ||
      p == xFreezeThawedSyncBoth || p == xFreezePointerGrab || p == xFreezePassive)
    pointerThawed();
  if (displayContext->keyboardGrab.frozenBy == xFrozenByPointerGrab ||
      displayContext->keyboardGrab.freezeMode == xFreezePointerGrab)
    keyboardThawed();
  if (displayContext->pointerGrab.cursor)
    unreferenceXCursor(displayContext->pointerGrab.cursor);
  displayContext->pointerGrab.cursor = nullptr;
  displayContext->pointerGrab.confineTo = nullptr;
  displayContext->pointerGrab.onServer = 0;
  return true;
}

bool keyboardUngrabbed(uint32_t device, XClient *client, uint32_t time) {
  if (!isKeyboardToUngrab(device, client, time))
    return false;
  displayContext->keyboardGrab.client = nullptr;
  displayContext->keyboardGrab.window = 0;
  uint8_t k = displayContext->keyboardGrab.freezeMode;
  if (displayContext->keyboardGrab.frozenBy == xFrozenByKeyboardGrab || k == xFreezeThawedSync ||
      k == xFreezeThawedSyncBoth || k == xFreezeKeyboardGrab || k == xFreezePassive)
    keyboardThawed();
  if (displayContext->pointerGrab.frozenBy == xFrozenByKeyboardGrab ||
      displayContext->pointerGrab.freezeMode == xFreezeKeyboardGrab)
    pointerThawed();
  displayContext->keyboardGrab.onServer = 0;
  return true;
}

void resetXGrabStates(uint32_t serverTime) {
  pointerUngrabbed(xPointerDevice, nullptr, 0);
  keyboardUngrabbed(xKeyboardDevice, nullptr, 0);
  pointerThawed();
  keyboardThawed();
  displayContext->pointerGrab.time = displayContext->keyboardGrab.time = serverTime;
}

void pointerFrozen(uint32_t, XClient *client, uint8_t mode) { freezePointer(client, mode, xFrozenByNone); }
void keyboardFrozen(uint32_t, XClient *client, uint8_t mode) { freezeKeyboard(client, mode, xFrozenByNone); }
void pointerThawed() { freezePointer(nullptr, xFreezeNone, xFrozenByNone); }
void keyboardThawed() { freezeKeyboard(nullptr, xFreezeNone, xFrozenByNone); }

bool isPointerGrabConfinedOffScreen() {
  const XWindow *confine = displayContext->pointerGrab.confineTo;
  return displayContext->pointerGrab.client && confine && confine->realized &&
         isRegionEmpty(&confine->borderSize);
}

void checkActiveGrabs() {
  const XWindow *confine = displayContext->pointerGrab.confineTo;
  if (displayContext->pointerGrab.client &&
      (!isXWindowRealized(displayContext->pointerGrab.window, 0) ||
       (confine && !confine->realized))) {
    logXHint("Pointer grab window no longer valid");
    pointerUngrabbed(xPointerDevice, nullptr, CurrentTime);
  } else if (isPointerGrabConfinedOffScreen()) {
    // Nothing of the window is left on the screen to hold the pointer: the
    // server ends such a grab (each head's grab ends on its own server, which
    // has lost the window from its screen as well).
    logXHint("Pointer grab confineTo 0x%x moved off the screen", confine->id);
    pointerUngrabbed(xPointerDevice, nullptr, CurrentTime);
  }
  if (displayContext->keyboardGrab.client &&
      !isXWindowRealized(displayContext->keyboardGrab.window, 0)) {
    logXHint("Keyboard grab window no longer valid");
    keyboardUngrabbed(xKeyboardDevice, nullptr, CurrentTime);
  }
}

void onXWindowUnrealized(XWindow *window, bool hints, XClient *client) {
  const char *clientName = hints ? describeClientForLog(client) : nullptr;
  if (displayContext->focusWindow && displayContext->focusWindow == window->id) {
    if (hints)
      logXHint("Keyboard focus window 0x%x unmapped by %s", window->id, clientName);
    switch (displayContext->focusRevertTo) {
    case RevertToNone:
      displayContext->focusWindow = None;
      break;
    case RevertToPointerRoot:
      displayContext->focusWindow = PointerRoot;
      break;
    case RevertToParent: {
      XWindow *ancestor = window->parent;
      while (ancestor && !ancestor->realized)
        ancestor = ancestor->parent;
      displayContext->focusWindow = ancestor ? ancestor->id : None;
      displayContext->focusRevertTo = RevertToNone;
      break;
    }
    default:
      logUNE();
    }
  }
  if (displayContext->pointerGrab.client && displayContext->pointerGrab.window == window->id) {
    if (hints)
      logXHint("Pointer grab window 0x%x unmapped by %s", window->id, clientName);
    pointerUngrabbed(xPointerDevice, nullptr, CurrentTime);
  } else if (displayContext->pointerGrab.client &&
             displayContext->pointerGrab.confineTo == window) {
    if (hints)
      logXHint("Pointer grab confineTo 0x%x unmapped by %s", window->id, clientName);
    pointerUngrabbed(xPointerDevice, nullptr, CurrentTime);
  }
  if (displayContext->keyboardGrab.client && displayContext->keyboardGrab.window == window->id) {
    if (hints)
      logXHint("Keyboard grab window 0x%x unmapped by %s", window->id, clientName);
    keyboardUngrabbed(xKeyboardDevice, nullptr, CurrentTime);
  }
}

// ---- Passive grabs ----

namespace {

PassiveGrab *&passiveGrabsOf(const XClient *client) {
  return *reinterpret_cast<PassiveGrab **>(const_cast<void **>(&client->passiveGrabs));
}

// A grab's place in one of its lists, each null-terminated, newest first.
using GrabLink = PassiveGrab *PassiveGrab::*;
template <GrabLink next, GrabLink previous> void linkGrab(PassiveGrab *&head, PassiveGrab *grab) {
  grab->*previous = nullptr;
  grab->*next = head;
  if (head)
    head->*previous = grab;
  head = grab;
}
template <GrabLink next, GrabLink previous> void unlinkGrab(PassiveGrab *&head, PassiveGrab *grab) {
  if (grab->*previous)
    (grab->*previous)->*next = grab->*next;
  else
    head = grab->*next;
  if (grab->*next)
    (grab->*next)->*previous = grab->*previous;
}
constexpr auto linkToClient = linkGrab<&PassiveGrab::next, &PassiveGrab::previous>;
constexpr auto unlinkFromClient = unlinkGrab<&PassiveGrab::next, &PassiveGrab::previous>;
constexpr auto linkToWindow = linkGrab<&PassiveGrab::nextOnWindow, &PassiveGrab::previousOnWindow>;
constexpr auto unlinkFromWindow =
    unlinkGrab<&PassiveGrab::nextOnWindow, &PassiveGrab::previousOnWindow>;
constexpr auto linkToConfineTo = linkGrab<&PassiveGrab::nextConfined, &PassiveGrab::previousConfined>;
constexpr auto unlinkFromConfineTo =
    unlinkGrab<&PassiveGrab::nextConfined, &PassiveGrab::previousConfined>;

void unlinkPassiveGrab(XClient *client, PassiveGrab *grab) {
  unlinkFromClient(passiveGrabsOf(client), grab);
  if (grab->grabWindow)
    unlinkFromWindow(grab->grabWindow->passiveGrabs, grab);
  if (grab->confineWindow)
    unlinkFromConfineTo(grab->confineWindow->confinedGrabs, grab);
  if (grab->cursor)
    unreferenceXCursor(grab->cursor);
  free(grab);
}

PassiveGrab *findPassiveGrab(const XClient *client, uint32_t window, uint8_t detail,
                             uint16_t modifiers, bool key) {
  if (!client)
    return nullptr;
  for (PassiveGrab *g = passiveGrabsOf(client); g; g = g->next)
    if (g->key == key && g->window == window && (g->detail == 0 || g->detail == detail) &&
        (g->modifiers == passiveAnyModifier || g->modifiers == modifiers))
      return g;
  return nullptr;
}

} // namespace

uint32_t removeXPassiveGrabs(XClient *client, uint32_t window, bool key, uint8_t detail,
                             uint16_t modifiers) {
  uint32_t removed = 0;
  for (PassiveGrab *g = passiveGrabsOf(client), *next; g; g = next) {
    next = g->next;
    if ((g->key != 0) == key && g->window == window && (detail == 0 || g->detail == detail) &&
        (modifiers == passiveAnyModifier || g->modifiers == modifiers)) {
      unlinkPassiveGrab(client, g);
      ++removed;
    }
  }
  return removed;
}

bool addXPassiveGrab(XClient *client, const PassiveGrab &grab) {
  auto *copy = static_cast<PassiveGrab *>(malloc(sizeof(PassiveGrab)));
  if (!copy)
    return false;
  removeXPassiveGrabs(client, grab.window, grab.key != 0, grab.detail, grab.modifiers);
  *copy = grab;
  if (copy->cursor)
    copy->cursor->extraReferences++;
  copy->client = client;
  linkToClient(passiveGrabsOf(client), copy);
  // The requests check that both windows exist.
  if ((copy->grabWindow = findXWindow(grab.window)))
    linkToWindow(copy->grabWindow->passiveGrabs, copy);
  if ((copy->confineWindow = grab.confineTo ? findXWindow(grab.confineTo) : nullptr))
    linkToConfineTo(copy->confineWindow->confinedGrabs, copy);
  return true;
}

PassiveGrab *findPassiveButtonGrab(const XClient *client, uint32_t window, uint8_t button,
                                   uint16_t modifiers) {
  return findPassiveGrab(client, window, button, modifiers, false);
}

PassiveGrab *findPassiveKeyGrab(const XClient *client, uint32_t window, uint8_t key,
                                uint16_t modifiers) {
  return findPassiveGrab(client, window, key, modifiers, true);
}

void freeXClientPassiveGrabs(XClient *client,
                             void (*visit)(XClient *client, const PassiveGrab *grab)) {
  while (PassiveGrab *g = passiveGrabsOf(client)) {
    if (visit)
      visit(client, g);
    unlinkPassiveGrab(client, g);
  }
}

void dropXPassiveGrabsOfWindow(const XWindow *window) {
  auto *top = const_cast<XWindow *>(window);
  // The servers drop theirs with the window.
  for (XWindow *w = top; w; w = treeDownNextUp(w, top))
    while (PassiveGrab *g = w->passiveGrabs)
      unlinkPassiveGrab(g->client, g);
  // What is left is confined to a window that goes while its grab window
  // stays on the servers, and with it their grab.
  for (XWindow *w = top; w; w = treeDownNextUp(w, top))
    while (PassiveGrab *g = w->confinedGrabs) {
      if (upcalls.passiveGrabDropped)
        upcalls.passiveGrabDropped(g->client, g);
      unlinkPassiveGrab(g->client, g);
    }
}

// ---- Grabs started and ended by events ----

namespace {

namespace key = xproto::KeyPressEvent;

constexpr uint16_t grabModifierBits = 0x60ff;
constexpr uint16_t buttonStateBits = 0x1f00;
constexpr uint32_t ownerGrabButtonMask = 0x1000000;
constexpr uint32_t implicitGrabEventBits = 0x7ffc;

// A device thawed by AllowEvents freezes again at its next event.
void refreezeAfterEvent(bool pointer, XClient *client) {
  uint8_t mode =
      pointer ? displayContext->pointerGrab.freezeMode : displayContext->keyboardGrab.freezeMode;
  XClient *holder =
      pointer ? displayContext->pointerGrab.client : displayContext->keyboardGrab.client;
  if (holder != client)
    return;
  if (mode == xFreezeThawedSync) {
    if (pointer)
      freezePointer(client, xFreezePassive, displayContext->pointerGrab.frozenBy);
    else
      freezeKeyboard(client, xFreezePassive, displayContext->keyboardGrab.frozenBy);
  } else if (mode == xFreezeThawedSyncBoth) {
    freezePointer(client, xFreezePassive, displayContext->pointerGrab.frozenBy);
    freezeKeyboard(client, xFreezePassive, displayContext->keyboardGrab.frozenBy);
  }
}

bool isFrozen(uint8_t mode) { return mode >= xFreezePointerGrab; }

} // namespace

XGrabActivation activateXGrabs(const uint8_t *event, XClient *client) {
  XGrabActivation a{};
  uint8_t type = xEventCode(event[0]);
  uint8_t detail = event[key::detail];
  uint32_t time = loadField<uint32_t>(event + key::time);
  uint32_t window = loadField<uint32_t>(event + key::event);
  uint16_t state = loadField<uint16_t>(event + key::state);
  uint16_t modifiers = state & grabModifierBits;
  switch (type) {
  case KeyPress:
    if (displayContext->keyboardGrab.client) {
      if (displayContext->keyboardGrab.client == client &&
          !isFrozen(displayContext->keyboardGrab.freezeMode))
        refreezeAfterEvent(false, client);
    } else if (const PassiveGrab *g = findPassiveKeyGrab(client, window, detail, modifiers)) {
      keyboardGrabbed(xKeyboardDevice, client, window, g->ownerEvents, g->pointerMode,
                      g->keyboardMode, detail, time, true);
    }
    break;
  case KeyRelease:
    if (displayContext->keyboardGrab.client == client && displayContext->keyboardGrab.passive &&
        displayContext->keyboardGrab.key == detail) {
      bool onServer = displayContext->keyboardGrab.onServer;
      if (keyboardUngrabbed(xKeyboardDevice, client, time) && onServer)
        a.ungrabKeyboardOnServer = true;
    } else if (displayContext->keyboardGrab.client == client) {
      refreezeAfterEvent(false, client);
    }
    break;
  case ButtonPress:
    if (displayContext->pointerGrab.client) {
      if (displayContext->pointerGrab.client == client &&
          !isFrozen(displayContext->pointerGrab.freezeMode))
        refreezeAfterEvent(true, client);
    } else if (const PassiveGrab *g = findPassiveButtonGrab(client, window, detail, modifiers)) {
      if (g->cursor)
        g->cursor->extraReferences++;
      if (!pointerGrabbed(xPointerDevice, client, window, g->confineTo, g->ownerEvents,
                          g->eventMask, g->pointerMode, g->keyboardMode, g->cursor, time, true)) {
        if (g->cursor)
          unreferenceXCursor(g->cursor);
        // The server started the grab (with confine-to None); it must go,
        // and the press with it.
        logXHint("Fix consequence of GrabButton with confineTo None");
        logXHint("ButtonPress %u on 0x%x by %s dropped: its passive grab cannot start", detail,
                 window, describeClientForLog(client));
        a.drop = a.ungrabPointerOnServer = true;
      } else if (displayContext->pointerGrab.confineTo &&
                 displayContext->pointerGrab.confineTo->id != window) {
        const XWindow *c = displayContext->pointerGrab.confineTo;
        int32_t x = loadField<int16_t>(event + key::rootX), y = loadField<int16_t>(event + key::rootY);
        int32_t left = c->x, top = c->y;
        int32_t right = left + std::max<int32_t>(1, static_cast<int32_t>(c->width)) - 1;
        int32_t bottom = top + std::max<int32_t>(1, static_cast<int32_t>(c->height)) - 1;
        a.confineX = std::clamp(x, left, right);
        a.confineY = std::clamp(y, top, bottom);
        a.grabPointerOnServer = true;
      }
    } else {
      uint32_t mask = getXWindowEventsOfClientOnResponseSide(window, client);
      pointerGrabbed(xPointerDevice, client, window, 0, (mask & ownerGrabButtonMask) != 0,
                     mask & implicitGrabEventBits, GrabModeAsync, GrabModeAsync, nullptr, time,
                     true);
    }
    break;
  case ButtonRelease:
    // Buttons beyond 5 have no state bit: their release ends the grab when
    // no other button is down.
    if (displayContext->pointerGrab.client == client && displayContext->pointerGrab.passive &&
        detail >= 1 && (state & buttonStateBits) == (detail <= 5 ? 0x100u << (detail - 1) : 0u)) {
      bool onServer = displayContext->pointerGrab.onServer;
      if (pointerUngrabbed(xPointerDevice, client, time) && onServer)
        a.ungrabPointerOnServer = true;
    } else if (displayContext->pointerGrab.client == client) {
      refreezeAfterEvent(true, client);
    }
    break;
  default:
    break;
  }
  return a;
}

void endXClientGrabs(XClient *client, bool *heldPointer, bool *heldKeyboard) {
  *heldPointer = displayContext->pointerGrab.client == client;
  *heldKeyboard = displayContext->keyboardGrab.client == client;
  if (*heldPointer)
    pointerUngrabbed(xPointerDevice, nullptr, CurrentTime);
  if (displayContext->pointerGrab.freezingClient == client)
    pointerThawed();
  if (*heldKeyboard)
    keyboardUngrabbed(xKeyboardDevice, nullptr, CurrentTime);
  if (displayContext->keyboardGrab.freezingClient == client)
    keyboardThawed();
}

void resetXGrabs() {
  // A grab's cursor reference goes with its client, which is gone by now.
  displayContext->pointerGrab = {};
  displayContext->keyboardGrab = {};
}
