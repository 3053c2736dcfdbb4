#include "Proxy/requests/pointer.h"

#include "Base/logging.h"
#include "Proxy/connections/clients.h"
#include "Proxy/connections/clientio.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/model/context.h"
#include "Proxy/model/cursor.h"
#include "Proxy/model/cursorheads.h"
#include "Proxy/model/grab.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/translate.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xclient.h"
#include "Proxy/model/xpointer.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/windowsearch.h"
#include "Proxy/model/xserver.h"
#include "Proxy/requests/events.h"
#include "Proxy/wire/xbuilders.h"
#include "XToolkit/jixinput.h"

#include <X11/Xlib.h>

#include <algorithm>

namespace {

ServerConnection *firstConnection(const XClient *client) {
  return client && client->serverConnectionCount ? client->serverConnections[0] : nullptr;
}

const XRequestWriter *writerOf(ServerConnection *connection) {
  return connection && connection->fd >= 0 ? &connection->decoder.requestWriter : nullptr;
}

// The grabs the proxy issues in a client's name answer with replies the
// client never asked for.
bool ownWriterOf(ServerConnection *connection, XRequestWriter *writer) {
  if (!writerOf(connection))
    return false;
  *writer = ownXRequestWriter(connection);
  return true;
}

void flush(ServerConnection *connection) {
  if (connection)
    if (Error e = flushServerConnection(connection))
      logProblem(e);
}

const char *nameOf(XClient *client) { return client ? describeXClient(client) : "(NULL)"; }

} // namespace

namespace {

uint8_t modeFor(XClient *grabber, XClient *freezer, uint8_t freezeMode) {
  bool sync = (freezer && freezer == grabber) || freezeMode == xFreezeThawedSync ||
              freezeMode == xFreezeThawedSyncBoth;
  return sync ? GrabModeSync : GrabModeAsync;
}

void clampInto(int32_t *x, int32_t *y, int64_t left, int64_t top, int64_t right, int64_t bottom) {
  if (right < left)
    right = left;
  if (bottom < top)
    bottom = top;
  *x = static_cast<int32_t>(std::clamp<int64_t>(*x, left, right));
  *y = static_cast<int32_t>(std::clamp<int64_t>(*y, top, bottom));
}

} // namespace

namespace {

void undoPassiveGrab(XClient *client, const PassiveGrab *grab) {
  const XRequestWriter *writer = writerOf(firstConnection(client));
  const XWindow *w = findXWindow(grab->window);
  if (!w || !w->screen) {
    logUNE();
    return;
  }
  if (!writer)
    return;
  for (XHead *h = w->screen->heads; h; h = h->next) {
    uint32_t id = window2server(grab->window, h, false);
    if (grab->key)
      sendXUngrabKey(*writer, grab->detail, id, grab->modifiers);
    else
      sendXUngrabButton(*writer, grab->detail, id, grab->modifiers);
  }
}

} // namespace

// A grab whose confine-to window went: a server drops such a grab, so the
// heads' copies go too and a press on the grab window is no grab's.
void dropPassiveGrabOnServers(XClient *client, const PassiveGrab *grab) {
  ServerConnection *connection = firstConnection(client);
  if (!writerOf(connection))
    return;
  undoPassiveGrab(client, grab);
  flush(connection);
}

// Asks where the pointer is: on a client's connection when one is up (the
// reply comes back tagged to the QueryPointer handler), else synchronously
// on the master display.
void trackXPointer() {
  XHead *head = displayContext->pointerHead;
  uint8_t queued = displayContext->pointerGrab.client ? xTrackingQueryWhileGrabbed : xTrackingQuery;
  if (XClient *first = proxy.clients)
    for (XClient *c = List<XClient>::last(first);; c = c->previous) {
      ServerConnection *connection = firstConnection(c);
      const XRequestWriter *writer = writerOf(connection);
      // A connection the server holds in a SYNC wait answers nothing.
      if (c->established && writer && connection->established && !c->serverAwaits) {
        // A server held by another client's server grab answers none of
        // them: one query waits at a time, the next steps look again.
        if (hasXReplyRecord<XPointerTrackingRecord>(connection))
          return;
        if (sendXQueryPointer(*writer, head->serverRoot))
          keepXReplyRecord(connection, head,
                           XPointerTrackingRecord{queued, displayContext->pointerMoves.headChanges});
        return;
      }
      if (c == first)
        break;
    }
  XServer *server = head->server;
  Display *display = server ? server->masterDisplay : nullptr;
  if (!display)
    return;
  Window root, child;
  int rx, ry, wx, wy;
  unsigned mask;
  XQueryPointer(display, head->serverRoot, &root, &child, &rx, &ry, &wx, &wy, &mask);
  int32_t x = rx, y = ry;
  XHead *other = findXHeadByServerRoot(server, static_cast<uint32_t>(root));
  if (other && other->serverScreen != head->serverScreen) {
    if (followXServerScreenMove(other, head, x, y))
      return;
    undoXServerScreenCrossing(other, head, &x, &y);
  }
  processPointerPosition(head, x, y, static_cast<uint16_t>(mask),
                         displayContext->pointerGrab.client != nullptr);
}

void movePointerToHead(XClient *client, XHead *head, int32_t x, int32_t y) {
  rootXY2server(&x, &y, head);
  clampInto(&x, &y, 0, 0, int64_t{head->width} - 1, int64_t{head->height} - 1);
  if (const XRequestWriter *writer = writerOf(firstConnection(client))) {
    sendXWarpPointer(*writer, head->serverRoot, static_cast<int16_t>(x), static_cast<int16_t>(y));
    return;
  }
  if (head->display)
    if (Error e = jixMovePointer(head->display, xPointerDevice, static_cast<int>(head->serverScreen), x, y))
      logProblem(e);
}

void zelvoViewWindowEvents(XClient *client, uint32_t mask) {
  // What the client sent before (a warp among it) is done before the
  // view windows change what they report.
  if (client)
    if (Error e = syncXClientRequests(client))
      logProblem(e);
  for (XScreen *s = displayContext->screens; s; s = s->next)
    for (XHead *h = s->heads; h; h = h->next)
      if (h->display && h->viewWindow)
        XSelectInput(h->display, h->viewWindow, static_cast<long>(mask));
  for (XServer *s = proxy.servers; s; s = s->next)
    if (s->masterDisplay) {
      if (client)
        XSync(s->masterDisplay, False);
      else
        XFlush(s->masterDisplay);
    }
}

bool anyFrozenGrab() {
  return (displayContext->pointerGrab.client && displayContext->pointerGrab.freezingClient) ||
         (displayContext->keyboardGrab.client && displayContext->keyboardGrab.freezingClient);
}

namespace {

// The grab cursor's id on a head; 0 for none, and for a cursor its client
// freed, which has no id left on the heads to name it.
uint32_t grabCursorOn(const XHead *head) {
  XCursor *cursor = displayContext->pointerGrab.cursor;
  return cursor && cursor->id ? xid2server(cursor->id, resourceCursor, head) : 0;
}

} // namespace

void grabPointer(XHead *head) {
  XClient *grabber = displayContext->pointerGrab.client;
  ServerConnection *connection = firstConnection(grabber);
  XRequestWriter writer;
  if (!ownWriterOf(connection, &writer))
    return;
  XCursor *cursor = displayContext->pointerGrab.cursor;
  uint32_t serverCursor = grabCursorOn(head);
  // A cursor its client freed has no id left on the heads to name it: a
  // copy serves for the grab request, which takes its own hold.
  uint32_t temporary = 0;
  if (cursor && !cursor->id && !(serverCursor = temporary = createTemporaryXCursor(cursor, grabber, writer, head)))
    logWarning("Grab cursor freed by its client cannot be copied: the grab on %s shows the window's cursor",
               describeXHead(head));
  uint32_t confine = displayContext->pointerGrab.confineTo
                         ? window2server(displayContext->pointerGrab.confineTo->id, head, true)
                         : 0;
  sendXGrabPointer(
      writer, displayContext->pointerGrab.ownerEvents,
      window2server(displayContext->pointerGrab.window, head, false),
      static_cast<uint16_t>(pointerGrabEvents2server(displayContext->pointerGrab.eventMask)),
      modeFor(grabber, displayContext->pointerGrab.freezingClient,
              displayContext->pointerGrab.freezeMode),
      modeFor(grabber, displayContext->keyboardGrab.freezingClient,
              displayContext->keyboardGrab.freezeMode),
      confine, serverCursor);
  if (temporary)
    sendXFreeCursor(writer, temporary);
  flush(connection);
  if (displayContext->pointerGrab.passive)
    displayContext->pointerGrab.onServer = 1;
}

void grabKeyboard(XHead *head, bool doFlush) {
  XClient *grabber = displayContext->keyboardGrab.client;
  ServerConnection *connection = firstConnection(grabber);
  XRequestWriter writer;
  if (!ownWriterOf(connection, &writer))
    return;
  sendXGrabKeyboard(writer, displayContext->keyboardGrab.ownerEvents,
                    window2server(displayContext->keyboardGrab.window, head, false),
                    modeFor(grabber, displayContext->pointerGrab.freezingClient,
                            displayContext->pointerGrab.freezeMode),
                    modeFor(grabber, displayContext->keyboardGrab.freezingClient,
                            displayContext->keyboardGrab.freezeMode));
  if (doFlush)
    flush(connection);
  if (displayContext->keyboardGrab.passive)
    displayContext->keyboardGrab.onServer = 1;
}

void ungrabPointer(bool doFlush) {
  ServerConnection *connection = firstConnection(displayContext->pointerGrab.client);
  if (const XRequestWriter *writer = writerOf(connection)) {
    sendXUngrabPointer(*writer);
    if (doFlush)
      flush(connection);
  }
}

void ungrabKeyboard(bool doFlush) {
  ServerConnection *connection = firstConnection(displayContext->keyboardGrab.client);
  if (const XRequestWriter *writer = writerOf(connection)) {
    sendXUngrabKeyboard(*writer);
    if (doFlush)
      flush(connection);
  }
}

namespace {

// A round trip on another client's connection, so that the server has
// taken what was sent there before the proxy goes on; a failure only warns.
void syncOrWarn(XClient *client) {
  if (ServerConnection *connection = firstConnection(client))
    if (Error e = syncServerConnection(connection))
      logWarning("%s", e);
}

// Sends a warp on its way: the client's connection, or the head's display.
void flushWarp(XClient *client, XHead *head) {
  if (ServerConnection *connection = firstConnection(client); writerOf(connection))
    flush(connection);
  else if (head->display)
    XFlush(head->display);
}

// Where the warp before the real one goes: one pixel short of the point,
// coming from the side of the head the pointer leaves, so that the real
// warp is a motion within the target's screen that every server reports
// as such, whatever it reports for a change of screens.
void simulatedMotionStart(const XHead *target, const XHead *from, int32_t *x, int32_t *y) {
  const Rect &l = target->logicalRect;
  int64_t right = int64_t{l.x} + std::max(1u, l.width) - 1;
  int64_t bottom = int64_t{l.y} + std::max(1u, l.height) - 1;
  int step = from && from->logicalRect.x > l.x ? 1 : -1;
  int64_t sx = *x + step;
  if (sx < l.x || sx > right)
    sx = *x - step;
  if (sx >= l.x && sx <= right) {
    *x = static_cast<int32_t>(sx);
    return;
  }
  // A head one pixel wide: along y instead.
  step = from && from->logicalRect.y > l.y ? 1 : -1;
  int64_t sy = *y + step;
  if (sy < l.y || sy > bottom)
    sy = *y - step;
  if (sy >= l.y && sy <= bottom)
    *y = static_cast<int32_t>(sy);
}

// Whether a meta-screen point lies in the pointer grab window's rectangle
// (its border included).
bool isInGrabWindow(const XScreen *screen, int32_t x, int32_t y) {
  const XWindow *w = findXWindow(displayContext->pointerGrab.window);
  if (!w || w->screen != screen || !w->realized)
    return false;
  int64_t border = w->borderWidth;
  return x >= w->x - border && y >= w->y - border && x < w->x + int64_t{w->width} + border &&
         y < w->y + int64_t{w->height} + border;
}

// The crossing events out of the windows the pointer leaves for another
// server screen, sent after what the servers send for `client`'s request.
void sendLeavesOfScreenChange(XClient *client, XHead *from, int32_t fromX, int32_t fromY, XHead *to,
                              int32_t x, int32_t y, uint16_t state) {
  if (!from || !to || from->screen != to->screen || !to->screen ||
      (from->server == to->server && from->serverScreen == to->serverScreen))
    return;
  if (XWindow *root = to->screen->rootWindowRecord)
    sendXCrossingEventsOfMove(findXWindowByPosition(root, fromX, fromY), findXWindowByPosition(root, x, y), x,
                              y, state, to, false, client);
}

// The same for a move of the proxy's: from where the real pointer is on
// `from`, or its recorded place when the server already took it away.
void sendLeavesOfMove(XClient *client, XHead *from, XHead *to, int32_t x, int32_t y) {
  if (!from)
    return;
  int32_t fromX, fromY;
  uint16_t state;
  if (!findRealPointerOnXScreen(from, &fromX, &fromY, &state) ||
      !isPointInRect(&from->logicalRect, fromX, fromY)) {
    fromX = displayContext->pointerX;
    fromY = displayContext->pointerY;
    state = 0;
  }
  sendLeavesOfScreenChange(client, from, fromX, fromY, to, x, y, state);
}

void allowEventsOn(XClient *grabber, uint8_t mode) {
  ServerConnection *connection = firstConnection(grabber);
  if (const XRequestWriter *w = writerOf(connection)) {
    sendXAllowEvents(*w, mode);
    flush(connection);
  }
}

} // namespace

void sendXLeavesOfScreenChange(XHead *from, int32_t fromX, int32_t fromY, XHead *to, int32_t x, int32_t y,
                               uint16_t state) {
  sendLeavesOfScreenChange(nullptr, from, fromX, fromY, to, x, y, state);
}

void movePointer(XClient *client, XScreen *screen, int32_t x, int32_t y, bool noSimulation) {
  if (!screen)
    return;
  if (!client)
    for (XClient *c = proxy.clients; c; c = c->next)
      if (Error e = sendXClientRequests(c))
        logProblem(e);
  XHead *current = displayContext->pointerHead;
  if (current && !current->display)
    current = nullptr;
  const XWindow *confine =
      displayContext->pointerGrab.client ? displayContext->pointerGrab.confineTo : nullptr;
  clampInto(&x, &y, 0, 0, int64_t{screen->rect.width} - 1, int64_t{screen->rect.height} - 1);
  if (confine)
    clampInto(&x, &y, confine->x, confine->y, int64_t{confine->x} + confine->width - 1,
              int64_t{confine->y} + confine->height - 1);
  XHead *target = findXHeadForPointer(client, screen, x, y);
  if (!target)
    target = current;
  if (!target)
    return;
  const Rect &l = target->logicalRect;
  int64_t inset = confine ? 1 : 0;
  clampInto(&x, &y, l.x + inset, l.y + inset, int64_t{l.x} + l.width - 1 - inset,
            int64_t{l.y} + l.height - 1 - inset);

  if (target == current) {
    movePointerToHead(client, target, x, y);
    flushWarp(client, target);
    pointerMoved(target, x, y, false);
    return;
  }

  // Another head: the view windows must not report the warp as a crossing.
  // The grab records are read afresh at each step: a round trip may end a
  // grab.
  zelvoViewWindowEvents(client, 0);
  bool sameScreen = !current || current->screen == target->screen;
  auto otherPointerGrabber = [client] {
    return displayContext->pointerGrab.client && displayContext->pointerGrab.client != client;
  };
  bool simulate = !noSimulation && isPointerInSameWindow(client, current, target, x, y);
  sendLeavesOfMove(client, current, target, x, y);
  logStep("Pointer warped to %s at %d,%d from %s by %s%s%s%s%s%s", describeXHead(target), x, y,
          current ? describeXHead(current) : "(none)", nameOf(client),
          displayContext->pointerGrab.client ? ", pointer grabbed" : "",
          displayContext->pointerGrab.freezeMode ? ", pointer frozen" : "",
          displayContext->keyboardGrab.client ? ", keyboard grabbed" : "",
          displayContext->keyboardGrab.freezeMode ? ", keyboard frozen" : "",
          simulate ? ", simulate motion" : "");
  // The grab goes over before the warp when it confines the pointer (a
  // grab confining it to its old screen must let it go) or when the point
  // lies in the grab window (the target's copy then reports the entry);
  // else after it, so that the old copy reports the pointer leaving. Once
  // more after the warp in every case.
  auto regrabPointer = [sameScreen] {
    return displayContext->pointerGrab.client &&
           displayContext->pointerGrab.freezeMode != xFreezePassive && sameScreen;
  };
  if (regrabPointer() &&
      (displayContext->pointerGrab.confineTo || isInGrabWindow(target->screen, x, y))) {
    logStep("GrabPointer on %s: owner-events=%d cursor=0x%x", describeXHead(target),
            displayContext->pointerGrab.ownerEvents, grabCursorOn(target));
    grabPointer(target);
  }
  if (moveXFocusHead(target)) {
    ServerConnection *connection = firstConnection(
        displayContext->keyboardGrab.client ? displayContext->keyboardGrab.client : client);
    uint32_t focus = focusWindowOnFocusHead(displayContext->focusWindow);
    if (const XRequestWriter *writer = writerOf(connection)) {
      sendXSetInputFocus(*writer, focus, static_cast<uint8_t>(displayContext->focusRevertTo));
      flush(connection);
    } else if (target->display) {
      XSetInputFocus(target->display, focus, static_cast<int>(displayContext->focusRevertTo),
                     CurrentTime);
      XFlush(target->display);
    }
  }
  if (displayContext->keyboardGrab.client &&
      displayContext->keyboardGrab.freezeMode != xFreezePassive && sameScreen) {
    logStep("Warp with active keyboard grab");
    grabKeyboard(target, true);
  }
  if (otherPointerGrabber()) {
    logStep("Sync pointer-grab to %s by %s ...", describeXHead(target), nameOf(client));
    syncOrWarn(displayContext->pointerGrab.client);
  }
  if (simulate) {
    logStep("Simulate mouse pointer motion ...");
    int32_t sx = x, sy = y;
    simulatedMotionStart(target, current, &sx, &sy);
    movePointerToHead(client, target, sx, sy);
  }
  if (!isRealPointerAlreadyAt(target, x, y)) {
    movePointerToHead(client, target, x, y);
    flushWarp(client, target);
  }
  if (displayContext->pointerGrab.client) {
    if (otherPointerGrabber()) {
      if (client)
        syncOrWarn(client);
      else if (target->display)
        XSync(target->display, False);
    }
    if (regrabPointer()) {
      logStep("GrabPointer on %s: owner-events=%d", describeXHead(target),
              displayContext->pointerGrab.ownerEvents);
      grabPointer(target);
    }
    uint8_t mode = displayContext->pointerGrab.freezeMode;
    if (displayContext->pointerGrab.client && sameScreen &&
        (mode == xFreezeThawedSync || mode == xFreezeThawedSyncBoth))
      allowEventsOn(displayContext->pointerGrab.client,
                    mode == xFreezeThawedSync ? SyncPointer : SyncBoth);
  }
  if (displayContext->keyboardGrab.client && sameScreen) {
    uint8_t mode = displayContext->keyboardGrab.freezeMode;
    if (mode == xFreezeThawedSync || mode == xFreezeThawedSyncBoth)
      allowEventsOn(displayContext->keyboardGrab.client,
                    mode == xFreezeThawedSync ? SyncKeyboard : SyncBoth);
  }
  if (otherPointerGrabber()) {
    logStep("Sync pointer-grab to %s by %s ...", describeXHead(target), nameOf(client));
    syncOrWarn(displayContext->pointerGrab.client);
  }
  if (displayContext->keyboardGrab.client && displayContext->keyboardGrab.client != client &&
      displayContext->keyboardGrab.client != displayContext->pointerGrab.client) {
    logStep("Sync keyboard-grab to %s by %s ...", describeXHead(target), nameOf(client));
    syncOrWarn(displayContext->keyboardGrab.client);
  }
  zelvoViewWindowEvents(client, xViewWindowEvents);
  if (!client && proxy.servers && proxy.servers->masterDisplay)
    XSync(proxy.servers->masterDisplay, False);
  pointerMoved(target, x, y, false);
}

uint8_t *applyXGrabsOfEvent(uint8_t *event, XClient *client, ServerConnection *connection) {
  // A round trip reads into the input buffer, which may move; the event
  // keeps its place in it.
  Buffer *input = connection ? &connection->input : nullptr;
  bool inInput = input && input->data && event >= input->data && event < input->data + input->used;
  size_t offset = inInput ? static_cast<size_t>(event - input->data) : 0;
  XGrabActivation a = activateXGrabs(event, client);
  if (a.ungrabPointerOnServer || a.ungrabKeyboardOnServer)
    if (const XRequestWriter *writer = writerOf(connection)) {
      if (a.ungrabPointerOnServer)
        sendXUngrabPointer(*writer);
      if (a.ungrabKeyboardOnServer)
        sendXUngrabKeyboard(*writer);
      flush(connection);
    }
  if (a.grabPointerOnServer) {
    XHead *head = displayContext->pointerHead;
    XScreen *screen = head ? head->screen : nullptr;
    XHead *there = screen ? findXHeadByScreenPosition(screen, a.confineX, a.confineY) : nullptr;
    if (there && there != head)
      movePointer(client, screen, a.confineX, a.confineY, true);
    else if (head)
      grabPointer(head);
  }
  if (a.drop)
    return nullptr;
  return inInput ? input->data + offset : event;
}

void removeXClientGrabs(XClient *client, bool kept) {
  freeXClientPassiveGrabs(client, kept ? undoPassiveGrab : nullptr);
  if (kept) {
    if (displayContext->pointerGrab.client == client)
      ungrabPointer(true);
    if (displayContext->keyboardGrab.client == client)
      ungrabKeyboard(true);
  }
  bool pointer, keyboard;
  endXClientGrabs(client, &pointer, &keyboard);
  // A grab that froze devices on the server leaves them frozen for other
  // clients until the grabber's connection lets go.
  if (kept)
    flush(firstConnection(client));
}
