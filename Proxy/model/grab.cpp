// Grab and focus state of the meta display, as far as the window tree needs
// it: grabs are recorded, refused and ended here; issuing them on the
// servers belongs to the grab requests.
#include "Proxy/model/grab.h"

#include "Base/logging.h"
#include "Proxy/model/context.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"

#include <X11/X.h>

PointerGrab pointerGrab;
KeyboardGrab keyboardGrab;
XGrabServices grabServices;

namespace {

const char *nameOf(XClient *client) {
  return grabServices.clientName ? grabServices.clientName(client) : "(NULL)";
}

// Signed 32-bit distance, as server times wrap.
int32_t timeDifference(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

// Freezes a device for the client; `by` names the grab whose end thaws it.
void freezePointer(XClient *client, uint8_t mode, uint8_t by) {
  pointerGrab.freezingClient = client;
  pointerGrab.freezeMode = mode;
  pointerGrab.frozenBy = by;
}
void freezeKeyboard(XClient *client, uint8_t mode, uint8_t by) {
  keyboardGrab.freezingClient = client;
  keyboardGrab.freezeMode = mode;
  keyboardGrab.frozenBy = by;
}

bool isToUngrab(XClient *grabClient, XClient *client, uint32_t grabTime, uint32_t time,
                const char *request, bool hintWithoutGrab) {
  if (client && client != grabClient) {
    if (grabClient || hintWithoutGrab)
      logXHint("Not grab client in %s by %s", request, nameOf(client));
    return false;
  }
  if (time == CurrentTime)
    return true;
  if (timeDifference(time, grabTime) < 0) {
    logXHint("Time too old in %s (0x%x < 0x%x) by %s", request, time, grabTime, nameOf(client));
    return false;
  }
  if (timeDifference(time, proxy.lastServerTime) > 0) {
    logXHint("Time too new in %s (0x%x > 0x%x) by %s", request, time, proxy.lastServerTime,
             nameOf(client));
    return false;
  }
  return true;
}

} // namespace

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
    logXHint("Invalid pointer grab window 0x%x by %s", window, nameOf(client));
    return false;
  }
  XWindow *confine = confineTo ? findXWindow(confineTo) : nullptr;
  if (confineTo && (!confine || !confine->realized)) {
    logXHint("Invalid pointer grab confine-to window 0x%x", confineTo);
    return false;
  }
  if (pointerGrab.cursor && pointerGrab.cursor != cursor && grabServices.releaseCursor)
    grabServices.releaseCursor(pointerGrab.cursor);
  pointerGrab.client = client;
  pointerGrab.window = window;
  pointerGrab.confineTo = confine;
  pointerGrab.ownerEvents = ownerEvents;
  pointerGrab.eventMask = eventMask;
  pointerGrab.time = time;
  pointerGrab.passive = passive;
  pointerGrab.onServer = 0;
  // The holder raises the cursor's count itself.
  pointerGrab.cursor = cursor;
  uint8_t mode = passive ? xFreezePassive : xFreezePointerGrab;
  if (pointerMode == GrabModeSync)
    freezePointer(client, mode, xFrozenByPointerGrab);
  else if (pointerGrab.freezingClient == client)
    pointerThawed();
  if (keyboardMode == GrabModeSync)
    freezeKeyboard(client, mode, xFrozenByPointerGrab);
  return true;
}

bool keyboardGrabbed(uint32_t, XClient *client, uint32_t window, bool ownerEvents,
                     uint8_t pointerMode, uint8_t keyboardMode, uint32_t key, uint32_t time,
                     bool passive) {
  if (!isXWindowRealized(window, 0)) {
    logXHint("Keyboard grab window no longer valid");
    return false;
  }
  keyboardGrab.client = client;
  keyboardGrab.window = window;
  keyboardGrab.key = key;
  keyboardGrab.time = time;
  keyboardGrab.ownerEvents = ownerEvents ? 1 : 0;
  keyboardGrab.passive = passive;
  keyboardGrab.onServer = 0;
  uint8_t mode = passive ? xFreezePassive : xFreezeKeyboardGrab;
  if (keyboardMode == GrabModeSync)
    freezeKeyboard(client, mode, xFrozenByKeyboardGrab);
  else if (keyboardGrab.freezingClient == client)
    keyboardThawed();
  if (pointerMode == GrabModeSync)
    freezePointer(client, mode, xFrozenByKeyboardGrab);
  return true;
}

bool isPointerToUngrab(uint32_t, XClient *client, uint32_t time) {
  return isToUngrab(pointerGrab.client, client, pointerGrab.time, time, "UngrabPointer", false);
}

bool isKeyboardToUngrab(uint32_t, XClient *client, uint32_t time) {
  return isToUngrab(keyboardGrab.client, client, keyboardGrab.time, time, "UngrabKeyboard", true);
}

// A device frozen by the grab that ends thaws with it, whichever mode the
// freeze had: the protocol ends the freeze with the grab.
bool pointerUngrabbed(uint32_t device, XClient *client, uint32_t time) {
  if (!isPointerToUngrab(device, client, time))
    return false;
  pointerGrab.client = nullptr;
  pointerGrab.window = 0;
  uint8_t p = pointerGrab.freezeMode;
  if (pointerGrab.frozenBy == xFrozenByPointerGrab || p == xFreezeThawedSync ||
      p == xFreezeThawedSyncBoth || p == xFreezePointerGrab || p == xFreezePassive)
    pointerThawed();
  if (keyboardGrab.frozenBy == xFrozenByPointerGrab || keyboardGrab.freezeMode == xFreezePointerGrab)
    keyboardThawed();
  if (pointerGrab.cursor && grabServices.releaseCursor)
    grabServices.releaseCursor(pointerGrab.cursor);
  pointerGrab.cursor = nullptr;
  pointerGrab.confineTo = nullptr;
  pointerGrab.onServer = 0;
  return true;
}

bool keyboardUngrabbed(uint32_t device, XClient *client, uint32_t time) {
  if (!isKeyboardToUngrab(device, client, time))
    return false;
  keyboardGrab.client = nullptr;
  keyboardGrab.window = 0;
  uint8_t k = keyboardGrab.freezeMode;
  if (keyboardGrab.frozenBy == xFrozenByKeyboardGrab || k == xFreezeThawedSync ||
      k == xFreezeThawedSyncBoth || k == xFreezeKeyboardGrab || k == xFreezePassive)
    keyboardThawed();
  if (pointerGrab.frozenBy == xFrozenByKeyboardGrab || pointerGrab.freezeMode == xFreezeKeyboardGrab)
    pointerThawed();
  keyboardGrab.onServer = 0;
  return true;
}

void pointerFrozen(uint32_t, XClient *client, uint8_t mode) { freezePointer(client, mode, xFrozenByNone); }
void keyboardFrozen(uint32_t, XClient *client, uint8_t mode) { freezeKeyboard(client, mode, xFrozenByNone); }
void pointerThawed() { freezePointer(nullptr, xFreezeNone, xFrozenByNone); }
void keyboardThawed() { freezeKeyboard(nullptr, xFreezeNone, xFrozenByNone); }

void checkActiveGrabs() {
  if (pointerGrab.client &&
      (!isXWindowRealized(pointerGrab.window, 0) ||
       (pointerGrab.confineTo && !pointerGrab.confineTo->realized))) {
    logXHint("Pointer grab window no longer valid");
    pointerUngrabbed(xPointerDevice, nullptr, CurrentTime);
  }
  if (keyboardGrab.client && !isXWindowRealized(keyboardGrab.window, 0)) {
    logXHint("Keyboard grab window no longer valid");
    keyboardUngrabbed(xKeyboardDevice, nullptr, CurrentTime);
  }
}

void onXWindowUnrealized(XWindow *window, bool hints, const char *clientName) {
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
  if (pointerGrab.client && pointerGrab.window == window->id) {
    if (hints)
      logXHint("Pointer grab window 0x%x unmapped by %s", window->id, clientName);
    pointerUngrabbed(xPointerDevice, nullptr, CurrentTime);
  } else if (pointerGrab.client && pointerGrab.confineTo == window) {
    if (hints)
      logXHint("Pointer grab confineTo 0x%x unmapped by %s", window->id, clientName);
    pointerUngrabbed(xPointerDevice, nullptr, CurrentTime);
  }
  if (keyboardGrab.client && keyboardGrab.window == window->id) {
    if (hints)
      logXHint("Keyboard grab window 0x%x unmapped by %s", window->id, clientName);
    keyboardUngrabbed(xKeyboardDevice, nullptr, CurrentTime);
  }
}
