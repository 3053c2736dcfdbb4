// The real X server: its record, the master display and the events the
// proxy selects for itself on it.
#include "Proxy/model/xserver.h"

#include "Base/base.h"
#include "Base/filesys.h"
#include "Base/logging.h"
#include "Proxy/model/context.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/config/settings.h"
#include "Proxy/model/xdisplay.h"
#include "Proxy/model/grab.h"
#include "Proxy/model/translate.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/model/xpointer.h"
#include "XToolkit/jixdisplay.h"
#include "XToolkit/jixinput.h"
#include "XToolkit/misc.h"
#include "XToolkit/xtarget.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

XMasterDisplays &masters() { return displayContext->masterDisplays; }

constexpr int proxyProtocolMajor = 11;
constexpr int proxyProtocolMinor = 0;

bool readImageLayout(Display *display, XServerImageLayout *layout) {
  int screen = 0;
  Visual *visual = DefaultVisual(display, screen);
  int depth = DefaultDepth(display, screen);
  *layout = XServerImageLayout{};
  layout->byteOrder = ImageByteOrder(display);
  layout->bitmapUnit = BitmapUnit(display);
  layout->bitmapBitOrder = BitmapBitOrder(display);
  layout->bitmapPad = BitmapPad(display);
  layout->depth = depth;
  int count = 0;
  XPixmapFormatValues *formats = XListPixmapFormats(display, &count);
  if (!formats)
    return false;
  for (int i = 0; i < count; ++i)
    if (formats[i].depth == depth) {
      layout->bitsPerPixel = formats[i].bits_per_pixel;
      layout->bitmapPad = formats[i].scanline_pad;
    }
  XFree(formats);
  if (!layout->bitsPerPixel)
    return false;
  layout->redMask = visual->red_mask;
  layout->greenMask = visual->green_mask;
  layout->blueMask = visual->blue_mask;
  return true;
}

uint32_t getServerButtonCount(Display *display) {
  int n = jixGetButtonCount(display, jixMouseDevice);
  return n > 0 ? static_cast<uint32_t>(n) : 0;
}

uint32_t getServerKeyCount(Display *display) {
  int n = jixGetKeyCount(display, jixKeyboardDevice);
  return n > 0 ? static_cast<uint32_t>(n) : 0;
}

} // namespace

Error applyXServerLimits(const XServerLimits *limits, const char *serverName,
                         bool clientsConnected) {
  if (limits->protocolMajor != proxyProtocolMajor || limits->protocolMinor < proxyProtocolMinor) {
    if (clientsConnected)
      return newError("X protocol version too old on server '%s'", serverName);
    proxy.protocolMajorVersion = static_cast<uint8_t>(limits->protocolMajor);
    proxy.protocolMinorVersion = static_cast<uint8_t>(limits->protocolMinor);
  }
  // In bytes, as the proxy keeps it; 64-bit so that no server value wraps.
  uint64_t bytes = uint64_t{limits->maxRequestLength} * 4;
  if (bytes < displayContext->maxRequestSize) {
    if (clientsConnected)
      return newError("Maximum request size too small on server '%s'", serverName);
    displayContext->maxRequestSize = static_cast<uint32_t>(bytes);
  }
  if (!clientsConnected) {
    if (limits->motionBufferSize < displayContext->motionBufferSize)
      displayContext->motionBufferSize = limits->motionBufferSize;
    if (limits->buttonCount < proxy.buttonCount)
      proxy.buttonCount = static_cast<uint8_t>(limits->buttonCount);
    if (limits->keyCount < displayContext->keycodeCount)
      displayContext->keycodeCount = limits->keyCount;
  }
  return nullptr;
}

void referenceXServer(XServer *server) {
  List<XServer>::append(proxy.servers, server);
  proxy.serverCount++;
}

void unreferenceXServer(XServer *server) {
  List<XServer>::unlink(proxy.servers, server);
  proxy.serverCount--;
}

XServer *findXServer(const char *name) {
  for (XServer *s = proxy.servers; s; s = s->next)
    if (strcmp(s->name, name) == 0)
      return s;
  return nullptr;
}

int getOpenMasterDisplayCount() { return masters().openCount; }

void resetXMasterDisplays() {
  cancelOrder(masters().eventsOrder);
  masters().openCount = 0;
  masters().eventsOrder = nullptr;
  dropXDefaultGCs();
}

XServer *newXServer(const char *name, const char *displayName, uint64_t connectTimeout, bool list,
                    int *failureKind, Error *error) {
  *failureKind = xServerFailureNone;
  *error = nullptr;
  if (proxy.servers) {
    *failureKind = xServerFailureSecondServer;
    *error = newError("%s supports only one X window server - Use Tandor for multiple X window "
                       "server",
                       getProgramName());
    return nullptr;
  }
  XServer *server = static_cast<XServer *>(calloc(1, sizeof *server));
  if (!server) {
    *error = outOfMemoryError();
    return nullptr;
  }
  server->index = proxy.serverCount;
  snprintf(server->name, sizeof server->name, "%s", name ? name : "");
  snprintf(server->displayName, sizeof server->displayName, "%s", displayName ? displayName : "");
  server->connectTimeout = connectTimeout;

  auto fail = [&](Error e, int kind) -> XServer * {
    *error = e;
    *failureKind = kind;
    removeXServer(server);
    return nullptr;
  };
  int kind = 0;
  if (Error e = openXServerDisplay(server, &kind))
    return fail(e, kind);
  Display *display = server->masterDisplay;

  if (!isXDisplayRemote(display)) {
    if (Error e = isXDisplaySupportingSharedMem(display))
      logWarning("Display %s does not support shared memory: %s", server->name, e);
    else
      server->sharedMemory = 1;
  }

  XServerLimits limits{};
  limits.protocolMajor = ProtocolVersion(display);
  limits.protocolMinor = ProtocolRevision(display);
  limits.maxRequestLength = static_cast<uint32_t>(XMaxRequestSize(display));
  limits.motionBufferSize = static_cast<uint32_t>(XDisplayMotionBufferSize(display));
  limits.buttonCount = server->buttonCount;
  limits.keyCount = getServerKeyCount(display);
  if (Error e = applyXServerLimits(&limits, server->name, proxy.clientCount > 0))
    return fail(e, xServerFailureTooLimited);

  proxy.serverImageFormat = server->imageLayout;
  if (list)
    referenceXServer(server);
  return server;
}

void removeXServer(XServer *server) {
  if (!server)
    return;
  for (XServer *s = proxy.servers; s; s = s->next)
    if (s == server) {
      unreferenceXServer(server);
      break;
    }
  // RENDER picture formats join the record with the RENDER capabilities;
  // nothing is held there yet. Clients' server connections go with the
  // clients, and no client exists while a server is being made.
  closeMasterDisplay(server, false);
  free(server);
  uint32_t index = 0;
  for (XServer *s = proxy.servers; s; s = s->next)
    s->index = index++;
}

Error openXServerDisplay(XServer *server, int *failureKind) {
  int ignoredKind;
  if (!failureKind)
    failureKind = &ignoredKind;
  *failureKind = xServerFailureNone;
  if (server->masterDisplay)
    return nullptr;
  Display *display = nullptr;
  if (Error e = openXProxyDisplay(server->displayName, server->connectTimeout, &display)) {
    *failureKind = xServerFailureOpen;
    return e;
  }
  server->masterDisplay = display;
  for (XScreen *s = displayContext->screens; s; s = s->next)
    for (XHead *h = s->heads; h; h = h->next)
      if (h->server == server)
        h->display = display;
  for (int i = 0; i < ScreenCount(display); ++i)
    getXDefaultGC(display, i, DefaultDepth(display, i));
  if (!readImageLayout(display, &server->imageLayout)) {
    closeMasterDisplay(server, false);
    *failureKind = xServerFailureImageLayout;
    return outOfMemoryError();
  }
  if (Error e = getXScreenSaverSettings(display, &server->screenSaver)) {
    closeMasterDisplay(server, true);
    *failureKind = xServerFailureOpen;
    return e;
  }
  server->buttonCount = static_cast<uint8_t>(std::min(255u, getServerButtonCount(display)));
  if (masters().openCount++ == 0)
    masters().eventsOrder = newOrderBeforeSelect(processAllMasterDisplayEvents, 0);
  server->readableOrder =
      newOrderWhenReadable(ConnectionNumber(display), onMasterDisplayReadable, toWord(display));
  return nullptr;
}

void closeMasterDisplay(XServer *server, bool offline) {
  Display *display = server->masterDisplay;
  if (!display)
    return;
  logStep("Closing connection to display %s (offline=%d) ...", describeXDisplay(display),
          offline ? 1 : 0);
  if (upcalls.dropKeptResponsePackets)
    upcalls.dropKeptResponsePackets();
  for (XScreen *s = displayContext->screens; s; s = s->next)
    for (XHead *h = s->heads; h; h = h->next)
      if (h->display == display)
        h->display = nullptr;
  if (!offline)
    XFlush(display);
  // The order goes before its descriptor does.
  cancelOrder(server->readableOrder);
  server->readableOrder = nullptr;
  XfsCloseDisplay(display);
  server->masterDisplay = nullptr;
  if (masters().openCount > 0 && --masters().openCount == 0) {
    cancelOrder(masters().eventsOrder);
    masters().eventsOrder = nullptr;
  }
}

// ---- Events ----

namespace {

XHead *findHeadOfViewWindow(Display *display, Window window) {
  for (XScreen *s = displayContext->screens; s; s = s->next)
    for (XHead *h = s->heads; h; h = h->next)
      if (h->display == display && h->viewWindow && h->viewWindow == window)
        return h;
  return nullptr;
}

void flushPointerHeadDisplay() {
  if (XHead *head = displayContext->pointerHead)
    if (head->display)
      XFlush(head->display);
}

} // namespace

void processMasterDisplayEvents(Display *display, int mode) {
  // Reading (QueuedAfterReading) is what notices a broken connection: the
  // I/O error handler then ends the process.
  while (XEventsQueued(display, mode) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != LeaveNotify && event.type != EnterNotify)
      continue;
    if (XHead *head = findHeadOfViewWindow(display, event.xcrossing.window)) {
      flushPointerHeadDisplay();
      if (event.type == LeaveNotify)
        onMasterLeaveNotify(head, &event);
      else
        onMasterEnterNotify(head, &event);
    }
    mode = QueuedAlready;
  }
  flushPointerHeadDisplay();
}

Word processAllMasterDisplayEvents(Word) {
  for (bool again = true; again;) {
    again = false;
    for (XServer *s = proxy.servers; s; s = s->next)
      if (s->masterDisplay && XEventsQueued(s->masterDisplay, QueuedAlready) > 0) {
        processMasterDisplayEvents(s->masterDisplay, QueuedAlready);
        again = true;
      }
  }
  return 0;
}

Word onMasterDisplayReadable(Word data) {
  processMasterDisplayEvents(fromWord<Display>(data), QueuedAfterReading);
  return 0;
}

namespace {

void clampIntoRect(int32_t *x, int32_t *y, const Rect &r) {
  *x = static_cast<int32_t>(std::clamp<int64_t>(*x, r.x, int64_t{r.x} + std::max(1u, r.width) - 1));
  *y = static_cast<int32_t>(std::clamp<int64_t>(*y, r.y, int64_t{r.y} + std::max(1u, r.height) - 1));
}

void movePointerTo(XScreen *screen, int32_t x, int32_t y) {
  if (upcalls.movePointer)
    upcalls.movePointer(nullptr, screen, x, y, true);
  else
    logWIP();
}

} // namespace

bool tryToPanXHead(XHead *head, const XEvent *event) {
  const XCrossingEvent &e = event->xcrossing;
  if (!isXHeadPanable(head, static_cast<uint16_t>(e.state)))
    return false;
  int32_t x = e.x_root, y = e.y_root;
  rootXY2client(&x, &y, head);
  // A point on the edge itself asks for the next step beyond it.
  const Rect &l = head->logicalRect;
  int64_t right = int64_t{l.x} + l.width - 1, bottom = int64_t{l.y} + l.height - 1;
  // A corner is on two edges and steps beyond both.
  bool inRows = y >= l.y && y <= bottom, inColumns = x >= l.x && x <= right;
  if (inRows && x == l.x)
    x--;
  else if (inRows && x == right)
    x++;
  if (inColumns && y == l.y)
    y--;
  else if (inColumns && y == bottom)
    y++;
  if (!panXHead(head, x, y, nullptr, true))
    return false;
  if (head->jump) {
    movePointerTo(head->screen, l.x + static_cast<int32_t>(l.width / 2),
                  l.y + static_cast<int32_t>(l.height / 2));
    int32_t bx = e.x_root, by = e.y_root;
    clampIntoRect(&bx, &by, head->serverRect);
    rootXY2client(&bx, &by, head);
    movePointerTo(head->screen, bx, by);
  }
  if (head->display)
    XFlush(head->display);
  return true;
}

void onMasterLeaveNotify(XHead *head, const XEvent *event) {
  const XCrossingEvent &e = event->xcrossing;
  if (e.send_event) {
    logStep("LeaveEvent by XSendEvent ignored ...");
    return;
  }
  if (displayContext->pointerGrab.client || e.mode == NotifyGrab || e.mode == NotifyUngrab ||
      e.mode == NotifyWhileGrabbed) {
    logStep("LeaveEvent ignored while grabbed (handled by doXPointerTracking) ...");
    return;
  }
  logStep("Pointer left %s at %d,%d (mode=%d detail=%d) ...", describeXHead(head), e.x_root,
          e.y_root, e.mode, e.detail);
  XServer *server = head->server;
  int32_t x = e.x_root, y = e.y_root;
  uint32_t root = static_cast<uint32_t>(e.root);
  XHead *movedTo = nullptr; // the head the server itself moved the pointer to
  if (root == head->serverRoot) {
    if (e.detail == NotifyNonlinearVirtual) {
      Window r, c;
      int rx, ry, wx, wy;
      unsigned mask;
      XHead *found;
      int32_t mx, my;
      bool clipped;
      if (head->display &&
          XQueryPointer(head->display, head->serverRoot, &r, &c, &rx, &ry, &wx, &wy, &mask) &&
          findXHeadByServerPosition(server, static_cast<uint32_t>(r), rx, ry, &found, &mx, &my, &clipped))
        pointerMoved(found, mx, my, false);
      return;
    }
  } else {
    // The server moved the pointer onto another of its screens: where it
    // would be on this head's screen.
    if (XHead *other = findXHeadByServerRoot(server, root)) {
      movedTo = other;
      int ux, uy;
      jixUndoScreenCrossingOfPointer(head->display, static_cast<int>(other->serverScreen),
                                     getXHeadGlobalX(other), getXHeadGlobalY(other), x, y,
                                     static_cast<int>(head->serverScreen), getXHeadGlobalX(head),
                                     getXHeadGlobalY(head), &ux, &uy);
      x = ux;
      y = uy;
    }
    root = head->serverRoot;
  }
  XHead *found;
  int32_t mx, my;
  bool clipped;
  if (!findXHeadByServerPosition(server, root, x, y, &found, &mx, &my, &clipped)) {
    logUNE();
    return;
  }
  const Rect &sr = found->serverRect;
  int64_t sx = int64_t{x} - sr.x, sy = int64_t{y} - sr.y; // may lie in the border band
  setXScreenCrossingSourcePosition(found, static_cast<int32_t>(sx), static_cast<int32_t>(sy));
  XHead *dest = findNeighbourXHead(found, static_cast<uint16_t>(e.state));
  int32_t px = x, py = y;
  if (!dest) {
    dest = found;
  } else {
    getXScreenCrossingDestPosition(dest, &px, &py);
    px = static_cast<int32_t>(std::clamp<int64_t>(int64_t{px} + dest->serverRect.x, INT32_MIN, INT32_MAX));
    py = static_cast<int32_t>(std::clamp<int64_t>(int64_t{py} + dest->serverRect.y, INT32_MIN, INT32_MAX));
    clampIntoRect(&px, &py, dest->serverRect);
  }
  rootXY2client(&px, &py, dest);
  if (head == displayContext->pointerHead && dest == head && tryToPanXHead(head, event))
    return;
  if (!isXHeadPanable(head, static_cast<uint16_t>(e.state)))
    clampIntoRect(&px, &py, dest->logicalRect);
  // The server already put the pointer where the crossing takes it: only
  // the record follows.
  if (movedTo && dest != head && movedTo->serverScreen == dest->serverScreen &&
      !displayContext->pointerGrab.client && !displayContext->keyboardGrab.client &&
      e.x_root >= dest->serverRect.x && e.y_root >= dest->serverRect.y &&
      int64_t{e.x_root} < int64_t{dest->serverRect.x} + dest->serverRect.width &&
      int64_t{e.y_root} < int64_t{dest->serverRect.y} + dest->serverRect.height) {
    int32_t sx2 = e.x_root, sy2 = e.y_root;
    rootXY2client(&sx2, &sy2, dest);
    clampIntoRect(&sx2, &sy2, dest->logicalRect);
    if (sx2 == px && sy2 == py) {
      // Its windows on the screen left were told nothing.
      if (upcalls.pointerLeftServerScreen && displayContext->pointerHead == head)
        upcalls.pointerLeftServerScreen(head, displayContext->pointerX, displayContext->pointerY, dest, px, py,
                                        static_cast<uint16_t>(e.state));
      pointerMoved(dest, px, py, false);
      return;
    }
  }
  movePointerTo(dest->screen, px, py);
}

void onMasterEnterNotify(XHead *head, const XEvent *event) {
  const XCrossingEvent &e = event->xcrossing;
  XHead *from = displayContext->pointerHead;
  // The proxy's own moves keep the view windows silent, and a grabbed
  // pointer is polled: what remains is the server's own move between its
  // screens.
  if (e.send_event || e.mode != NotifyNormal || displayContext->pointerGrab.client || !from ||
      from == head || !head->screen || from->screen != head->screen ||
      (from->server == head->server && from->serverScreen == head->serverScreen))
    return;
  // An entry the proxy's record has overtaken (a window of its own mapped
  // under the pointer, a move of its own since) is no news: the server is
  // asked where the pointer is now.
  int32_t mx, my;
  uint16_t state;
  if (!findRealPointerOnXScreen(head, &mx, &my, &state))
    return;
  XHead *found = findXHeadByScreenPosition(head->screen, mx, my);
  if (!found || found->server != head->server || found->serverScreen != head->serverScreen)
    return;
  logStep("Pointer moved by the server to %s at %d,%d from %s ...", describeXHead(found), mx, my,
          describeXHead(from));
  if (upcalls.pointerLeftServerScreen)
    upcalls.pointerLeftServerScreen(from, displayContext->pointerX, displayContext->pointerY, found, mx, my,
                                    state);
  pointerMoved(found, mx, my, false);
}

const char *getXServerVendor() {
  XServer *s = proxy.servers;
  return s && s->masterDisplay ? ServerVendor(s->masterDisplay) : "";
}

uint32_t getXServerRelease() {
  XServer *s = proxy.servers;
  return s && s->masterDisplay ? static_cast<uint32_t>(VendorRelease(s->masterDisplay)) : 0;
}
