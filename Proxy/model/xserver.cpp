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
#include "XToolkit/misc.h"
#include "XToolkit/xtarget.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

XServerImageLayout proxyServerImageFormat;

namespace {

int openMasterDisplays;
Order *masterEventsOrder;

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
  unsigned char map[256];
  int n = XGetPointerMapping(display, map, sizeof map);
  return n > 0 ? static_cast<uint32_t>(n) : 0;
}

uint32_t getServerKeyCount(Display *display) {
  int minimum = 0, maximum = 0;
  XDisplayKeycodes(display, &minimum, &maximum);
  return maximum >= minimum ? static_cast<uint32_t>(maximum - minimum + 1) : 0;
}

} // namespace

Error applyXServerLimits(const XServerLimits *limits, const char *serverName,
                         bool clientsConnected) {
  if (limits->protocolMajor != proxyProtocolMajor || limits->protocolMinor < proxyProtocolMinor) {
    if (clientsConnected)
      return _newError("X protocol version too old on server '%s'", serverName);
    proxy.protocolMajorVersion = static_cast<uint8_t>(limits->protocolMajor);
    proxy.protocolMinorVersion = static_cast<uint8_t>(limits->protocolMinor);
  }
  // In bytes, as the proxy keeps it; 64-bit so that no server value wraps.
  uint64_t bytes = uint64_t{limits->maxRequestLength} * 4;
  if (bytes < displayContext->maxRequestSize) {
    if (clientsConnected)
      return _newError("Maximum request size too small on server '%s'", serverName);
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

int getOpenMasterDisplayCount() { return openMasterDisplays; }

XServer *newXServer(const char *name, const char *displayName, uint64_t connectTimeout, bool list,
                    int *failureKind, Error *error) {
  *failureKind = xServerFailureNone;
  *error = nullptr;
  if (proxy.servers) {
    *failureKind = xServerFailureSecondServer;
    *error = _newError("%s supports only one X window server - Use Tandor for multiple X window "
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

  proxyServerImageFormat = server->imageLayout;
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
  if (openMasterDisplays++ == 0)
    masterEventsOrder = _newOrderBeforeSelect(processAllMasterDisplayEvents, 0);
  server->readableOrder =
      _newOrderWhenReadable(ConnectionNumber(display), onMasterDisplayReadable, toWord(display));
  return nullptr;
}

void (*masterDisplayClosedHook)();

void closeMasterDisplay(XServer *server, bool offline) {
  Display *display = server->masterDisplay;
  if (!display)
    return;
  logStep("Closing connection to display %s (offline=%d) ...", translateXDisplay(display),
          offline ? 1 : 0);
  if (masterDisplayClosedHook)
    masterDisplayClosedHook();
  for (XScreen *s = displayContext->screens; s; s = s->next)
    for (XHead *h = s->heads; h; h = h->next)
      if (h->display == display)
        h->display = nullptr;
  if (!offline)
    XFlush(display);
  XfsCloseDisplay(display);
  server->masterDisplay = nullptr;
  if (openMasterDisplays > 0 && --openMasterDisplays == 0) {
    cancelOrder(masterEventsOrder);
    masterEventsOrder = nullptr;
  }
  cancelOrder(server->readableOrder);
  server->readableOrder = nullptr;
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
    if (event.type != LeaveNotify)
      continue;
    if (XHead *head = findHeadOfViewWindow(display, event.xcrossing.window)) {
      flushPointerHeadDisplay();
      onMasterLeaveNotify(head, &event);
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

void onMasterLeaveNotify(XHead *head, const XEvent *event) {
  const XCrossingEvent &e = event->xcrossing;
  if (e.send_event) {
    logStep("LeaveEvent by XSendEvent ignored ...");
    return;
  }
  if (e.mode == NotifyGrab || e.mode == NotifyUngrab || e.mode == NotifyWhileGrabbed) {
    logStep("LeaveEvent ignored while grabbed (handled by doXPointerTracking) ...");
    return;
  }
  logStep("Pointer left %s at %d,%d (mode=%d detail=%d) ...", translateXHead(head), e.x_root,
          e.y_root, e.mode, e.detail);
  // Crossing to the neighbouring head comes with the pointer across heads.
  logWIP();
}

const char *getXServerVendor() {
  XServer *s = proxy.servers;
  return s && s->masterDisplay ? ServerVendor(s->masterDisplay) : "";
}

uint32_t getXServerRelease() {
  XServer *s = proxy.servers;
  return s && s->masterDisplay ? static_cast<uint32_t>(VendorRelease(s->masterDisplay)) : 0;
}
