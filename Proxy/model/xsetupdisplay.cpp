// Building the meta screens on the heads, at start-up and after every reset.
#include "Proxy/model/xsetupdisplay.h"
#include "Proxy/model/colormap.h"
#include "Proxy/model/grab.h"

#include "Base/base.h"
#include "Base/logging.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/translate.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/config/settings.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xdisplay.h"
#include "Proxy/model/xpointer.h"
#include "Proxy/model/context.h"
#include "Proxy/model/eventselections.h"
#include "Proxy/model/keepvisible.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xpointer.h"
#include "Proxy/model/xserver.h"
#include "Proxy/model/xvisual.h"
#include "XToolkit/jixpointer.h"
#include "XToolkit/jixinput.h"
#include "XToolkit/misc.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// ---- Pure parts ----

Error computeXProxyIdMask(const uint32_t *serverMasks, const uint32_t *headCounts, uint32_t count,
                          uint32_t *proxyMask) {
  uint32_t mask = 0xffffffff;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t allowed = xidMaskForServer(serverMasks[i], headCounts[i]);
    if (!allowed)
      return newError("Unusable resource id mask 0x%x of the X server", serverMasks[i]);
    mask = std::min(mask, allowed);
  }
  // Client ids are the client number above the mask: keep room for clients
  // below the three bits that X ids never carry.
  uint32_t widest = (1u << maxXProxyIdShift) - 1;
  *proxyMask = std::min(mask, widest);
  return nullptr;
}

uint32_t computeXMaxKeycode(uint32_t minKeycode, uint32_t keycodeCount) {
  if (!keycodeCount)
    return minKeycode;
  return static_cast<uint32_t>(std::min<uint64_t>(255, uint64_t{minKeycode} + keycodeCount - 1));
}

void combineXBackingStore(uint8_t *backingStore, uint8_t *saveUnders, int headBackingStore,
                          bool headSaveUnders) {
  if (headBackingStore == NotUseful)
    *backingStore = NotUseful;
  else if (headBackingStore == WhenMapped)
    *backingStore = std::min<uint8_t>(*backingStore, WhenMapped);
  else if (headBackingStore != Always)
    logUNE();
  if (!headSaveUnders)
    *saveUnders = 0;
}

const uint16_t xHeadCursorSource[16] = {0x0000, 0x700e, 0x781e, 0x7c3e, 0x3e7c, 0x1ff8,
                                        0x0ff0, 0x07e0, 0x07e0, 0x0ff0, 0x1ff8, 0x3e7c,
                                        0x7c3e, 0x781e, 0x700e, 0x0000};
const uint16_t xHeadCursorMask[16] = {0xf00f, 0xf81f, 0xfc3f, 0xfe7f, 0x7ffe, 0x3ffc,
                                      0x1ff8, 0x0ff0, 0x0ff0, 0x1ff8, 0x3ffc, 0x7ffe,
                                      0xfe7f, 0xfc3f, 0xf81f, 0xf00f};
const uint8_t xRootPattern[4] = {0x8, 0x2, 0x4, 0x1};

uint8_t *scaleXBitmap(const uint8_t *bits, uint32_t width, uint32_t height, double scaleX,
                      double scaleY, uint32_t *outWidth, uint32_t *outHeight) {
  auto scaled = [](uint32_t size, double factor) {
    double s = std::floor(size * factor + 0.5);
    return static_cast<uint32_t>(std::clamp(s, 1.0, 1024.0));
  };
  uint32_t w = scaled(width, scaleX), h = scaled(height, scaleY);
  uint32_t inRow = (width + 7) / 8, outRow = (w + 7) / 8;
  auto *out = static_cast<uint8_t *>(calloc(size_t{outRow} * h, 1));
  if (!out)
    return nullptr;
  for (uint32_t y = 0; y < h; ++y) {
    uint32_t sy = std::min(height - 1, static_cast<uint32_t>(y * uint64_t{height} / h));
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t sx = std::min(width - 1, static_cast<uint32_t>(x * uint64_t{width} / w));
      if (bits[sy * inRow + sx / 8] & (1u << (sx % 8)))
        out[y * outRow + x / 8] |= static_cast<uint8_t>(1u << (x % 8));
    }
  }
  *outWidth = w;
  *outHeight = h;
  return out;
}

// ---- On the servers ----

namespace {

uint32_t newInternalId() { return ++proxy.lastInternalId; }

XServer *firstServer() { return proxy.servers; }

} // namespace

Error adjustXIDMasks() {
  logStep("Adjusting xid masks...");
  uint32_t masks[maxXHeads], heads[maxXHeads];
  uint32_t n = 0;
  for (XServer *s = proxy.servers; s && n < maxXHeads; s = s->next, ++n) {
    if (!s->masterDisplay)
      return newError("Can't connect to display '%s'", s->displayName);
    masks[n] = static_cast<uint32_t>(getXIDResourceMask(s->masterDisplay));
    heads[n] = std::max<uint32_t>(1, s->headCount);
  }
  uint32_t proxyMask = 0;
  if (Error e = computeXProxyIdMask(masks, heads, n, &proxyMask))
    return e;
  setXProxyIdMask(proxyMask);
  uint32_t i = 0;
  for (XServer *s = proxy.servers; s && i < n; s = s->next, ++i) {
    XServerIdLayout layout{};
    if (Error e = initXServerIdLayout(&layout, masks[i], proxyMask))
      return e;
    setXServerIdLayout(s, &layout);
  }
  return nullptr;
}

Error adjustXPixmapFormats() {
  logStep("Adjusting pixmap formats...");
  displayContext->pixmapFormatCount = 0;
  XServer *server = firstServer();
  Display *display = server ? server->masterDisplay : nullptr;
  int count = 0;
  XPixmapFormatValues *formats = display ? XListPixmapFormats(display, &count) : nullptr;
  if (!formats)
    return newError("XListPixmapFormats(%s) failed", display ? describeXDisplay(display) : "");
  for (int i = 0; i < count && displayContext->pixmapFormatCount < maxXPixmapFormats; ++i)
    displayContext->pixmapFormats[displayContext->pixmapFormatCount++] = {
        static_cast<uint8_t>(formats[i].depth), static_cast<uint8_t>(formats[i].bits_per_pixel),
        static_cast<uint8_t>(formats[i].scanline_pad)};
  XFree(formats);
  return nullptr;
}

Error setupXProxyDisplay(int reset) {
  for (XServer *s = proxy.servers; s; s = s->next)
    if (Error e = openXServerDisplay(s, nullptr))
      return e;
  if (Error e = adjustXIDMasks())
    return e;
  if (reset) {
    if (ClientResources *slot = getClientResources(0); slot && slot->bucketCount > 0)
      FreeClientResources(0);
    if (!InitClientResources(0))
      return outOfMemoryError();
  }
  if (Error e = adjustXPixmapFormats())
    return e;
  if (Error e = adjustXVisuals())
    return e;
  for (XScreen *s = displayContext->screens; s; s = s->next)
    adjustXScreenColors(s);

  if (XServer *server = firstServer(); server && server->masterDisplay) {
    int minimum = jixGetMinKey(server->masterDisplay, jixKeyboardDevice);
    displayContext->minKeycode = static_cast<uint32_t>(std::clamp(minimum, 8, 255));
    displayContext->maxKeycode =
        computeXMaxKeycode(displayContext->minKeycode, displayContext->keycodeCount);
  }

  for (XScreen *s = displayContext->screens; s; s = s->next)
    for (XHead *h = s->heads; h; h = h->next) {
      if (reset && h->display) {
        int n = static_cast<int>(h->serverScreen);
        h->serverRoot = static_cast<uint32_t>(RootWindow(h->display, n));
        h->serverDefaultColormap = static_cast<uint32_t>(DefaultColormap(h->display, n));
        h->serverBlackPixel = static_cast<uint32_t>(BlackPixel(h->display, n));
        h->serverWhitePixel = static_cast<uint32_t>(WhitePixel(h->display, n));
        h->id = newInternalId();
      }
      if (!LookupIDByType(h->id, resourceHead) && !AddResource(h->id, resourceHead, h))
        return outOfMemoryError();
    }

  for (XScreen *s = displayContext->screens; s; s = s->next) {
    for (uint32_t i = 0; i < s->visualCount; ++i) {
      s->visuals[i].id = newInternalId();
      if (!AddResource(s->visuals[i].id, resourceVisual, &s->visuals[i]))
        return outOfMemoryError();
    }
    s->visualIdsContiguous = areXVisualIDsContiguous(s->visuals, s->visualCount) ? 1 : 0;
  }
  // The colormap record of each screen joins with the colour cells; its id
  // is what clients see and what the heads' default colormaps stand for.
  for (XScreen *s = displayContext->screens; s; s = s->next)
    s->defaultColormap = newInternalId();

  for (XScreen *s = displayContext->screens; s; s = s->next) {
    // What every head offers: the screen starts at the most and is lowered.
    s->backingStore = Always;
    s->saveUnders = 1;
    for (XHead *h = s->heads; h; h = h->next)
      if (h->display) {
        Screen *screen = ScreenOfDisplay(h->display, static_cast<int>(h->serverScreen));
        combineXBackingStore(&s->backingStore, &s->saveUnders, DoesBackingStore(screen),
                             DoesSaveUnders(screen) != 0);
      }
  }
  for (XScreen *s = displayContext->screens; s; s = s->next)
    for (XHead *h = s->heads; h; h = h->next)
      setXHeadRootVisual(h);
  return adjustXDefaultColormaps();
}

// ---- The windows on the heads ----

namespace {

Cursor makeCursor(Display *display, Window root, const uint8_t *source, const uint8_t *mask,
                  uint32_t width, uint32_t height, uint32_t hotX, uint32_t hotY) {
  Pixmap s = XCreateBitmapFromData(display, root, reinterpret_cast<const char *>(source), width,
                                   height);
  Pixmap m = XCreateBitmapFromData(display, root, reinterpret_cast<const char *>(mask), width,
                                   height);
  XColor black{}, white{};
  white.red = white.green = white.blue = 0xffff;
  Cursor cursor = XCreatePixmapCursor(display, s, m, &black, &white, std::min(hotX, width - 1),
                                      std::min(hotY, height - 1));
  XFreePixmap(display, s);
  XFreePixmap(display, m);
  return cursor;
}

// A pixel of the screen's root visual as the head's server shows it.
uint32_t headPixel(const XHead *head, uint32_t pixel) {
  return pixel2server(pixel, head->screen ? head->screen->rootVisual : nullptr, head);
}

} // namespace

Error createXHeadCursor(XHead *head) {
  uint8_t source[32], mask[32];
  for (int row = 0; row < 16; ++row) {
    source[2 * row] = static_cast<uint8_t>(xHeadCursorSource[row]);
    source[2 * row + 1] = static_cast<uint8_t>(xHeadCursorSource[row] >> 8);
    mask[2 * row] = static_cast<uint8_t>(xHeadCursorMask[row]);
    mask[2 * row + 1] = static_cast<uint8_t>(xHeadCursorMask[row] >> 8);
  }
  double sx = head->pointerScaleX > 0 ? head->pointerScaleX : 1.0;
  double sy = head->pointerScaleY > 0 ? head->pointerScaleY : 1.0;
  uint32_t hotX = static_cast<uint32_t>(std::lround(7 * sx));
  uint32_t hotY = static_cast<uint32_t>(std::lround(9 * sy));
  Window root = head->serverRoot;
  if (sx == 1.0 && sy == 1.0) {
    head->headCursor =
        static_cast<uint32_t>(makeCursor(head->display, root, source, mask, 16, 16, hotX, hotY));
    return nullptr;
  }
  uint32_t w = 0, h = 0, w2 = 0, h2 = 0;
  uint8_t *s = scaleXBitmap(source, 16, 16, sx, sy, &w, &h);
  uint8_t *m = scaleXBitmap(mask, 16, 16, sx, sy, &w2, &h2);
  if (s && m)
    head->headCursor =
        static_cast<uint32_t>(makeCursor(head->display, root, s, m, w, h, hotX, hotY));
  free(s);
  free(m);
  return s && m ? nullptr : outOfMemoryError();
}

Error createXHeadWindow(XHead *head) {
  Display *display = head->display;
  if (!display)
    return newError("Can't connect to display '%s'", head->displayName);
  if (Error e = createXHeadCursor(head))
    return e;
  head->invisibleCursor = static_cast<uint32_t>(
      jixCreateInvisiblePointer(display, static_cast<int>(head->serverScreen)));
  XSetWindowAttributes a{};
  a.background_pixel = headPixel(head, head->screen->blackPixel);
  a.border_pixel = 0;
  a.event_mask = NoEventMask;
  a.override_redirect = False;
  a.colormap = head->colormap;
  a.cursor = head->invisibleCursor;
  uint32_t border = head->borderWidth;
  head->backgroundWindow = static_cast<uint32_t>(XCreateWindow(
      display, head->serverRoot, head->serverRect.x - static_cast<int>(border),
      head->serverRect.y - static_cast<int>(border), head->serverRect.width + 2 * border,
      head->serverRect.height + 2 * border, 0, static_cast<int>(head->depth), InputOutput,
      visualID2visual(head->rootVisualId),
      CWBackPixel | CWBorderPixel | CWEventMask | CWOverrideRedirect | CWColormap | CWCursor, &a));
  xwmSetWindowName(display, head->backgroundWindow, "Wrong configuration! See the manual of %s.",
                   getProgramName());
  return nullptr;
}

Error createRootWindow(XHead *head, bool raise) {
  Display *display = head->display;
  XScreen *screen = head->screen;
  uint32_t white = headPixel(head, screen->whitePixel), black = headPixel(head, screen->blackPixel);
  head->rootBackground = static_cast<uint32_t>(XCreatePixmapFromBitmapData(
      display, head->backgroundWindow,
      const_cast<char *>(reinterpret_cast<const char *>(xRootPattern)), 4, 4, white, black,
      head->depth));

  XSetWindowAttributes a{};
  a.background_pixel = black;
  a.border_pixmap = None;
  a.event_mask = xViewWindowEvents;
  a.colormap = head->colormap;
  head->viewWindow = static_cast<uint32_t>(XCreateWindow(
      display, head->backgroundWindow, static_cast<int>(head->borderWidth),
      static_cast<int>(head->borderWidth), head->serverRect.width, head->serverRect.height, 0,
      CopyFromParent, InputOutput, CopyFromParent,
      CWBackPixel | CWBorderPixmap | CWEventMask | CWColormap, &a));
  XDefineCursor(display, head->viewWindow, head->invisibleCursor);

  XSetWindowAttributes r{};
  r.background_pixmap = head->rootBackground;
  r.border_pixel = 0;
  r.bit_gravity = ForgetGravity;
  r.win_gravity = NorthWestGravity;
  r.colormap = head->colormap;
  r.cursor = head->headCursor;
  head->rootWindow = static_cast<uint32_t>(XCreateWindow(
      display, head->viewWindow, -head->logicalRect.x, -head->logicalRect.y,
      std::max(1u, screen->rect.width), std::max(1u, screen->rect.height), 0,
      static_cast<int>(head->depth), InputOutput, visualID2visual(head->rootVisualId),
      CWBackPixmap | CWBorderPixel | CWBitGravity | CWWinGravity | CWColormap | CWCursor, &r));
  // Clients read these as the meta screen's own: ids of the server's
  // resources would name nothing, or another client's, through the proxy.
  copyXWindowPropertiesWithoutXids(display, head->serverRoot, display, head->rootWindow);

  XMapWindow(display, head->rootWindow);
  if (raise)
    XMapRaised(display, head->viewWindow);
  XMapWindow(display, head->backgroundWindow);
  logStep("Installing default colormap 0x%x on %s...", head->colormap, describeXHead(head));
  XInstallColormap(display, head->colormap);
  XWindowAttributes check;
  if (!XGetWindowAttributes(display, head->rootWindow, &check))
    return newError("Can't create root window on '%s' - Make sure the cursor font is available "
                     "in the font path",
                     head->displayName);
  return nullptr;
}

void placeXPointerAtStart() {
  displayContext->pointerHead = nullptr;
  for (XScreen *s = displayContext->screens; s; s = s->next) {
    XHead *h = s->heads;
    if (!h)
      continue;
    int32_t x = h->logicalRect.x + static_cast<int32_t>(h->logicalRect.width / 2);
    int32_t y = h->logicalRect.y + static_cast<int32_t>(h->logicalRect.height / 2);
    // A move like any other, so that the view windows do not report it as
    // the pointer leaving a head and the record names the head that took it.
    if (!displayContext->pointerHead) {
      if (upcalls.movePointer)
        upcalls.movePointer(nullptr, s, x, y, true);
      else
        logWIP();
    }
    if (x >= 1 && y >= 1 && h->display)
      setXScreenCenter(h->display, h->rootWindow, x, y);
  }
  if (!displayContext->pointerHead && displayContext->screens)
    displayContext->pointerHead = displayContext->screens->heads;
}

Error setupXProxyRootWindows(int first) {
  for (XScreen *s = displayContext->screens; s; s = s->next)
    for (XHead *h = s->heads; h; h = h->next)
      if (Error e = createXHeadWindow(h))
        return e;
  if (first)
    for (ConfigMetaScreen *m = config.metaScreens; m; m = m->next)
      if (m->screen)
        if (Error e = setXScreenValues(m->screen, &m->values))
          return e;
  for (XScreen *s = displayContext->screens; s; s = s->next)
    for (XHead *h = s->heads; h; h = h->next)
      if (Error e = createRootWindow(h, true))
        return e;

  XServer *server = firstServer();
  uint32_t now = server && server->masterDisplay
                     ? static_cast<uint32_t>(getXDisplayTime(server->masterDisplay))
                     : 0;
  proxy.lastServerTime = now;
  displayContext->focusTime = now;

  for (XScreen *s = displayContext->screens; s; s = s->next) {
    s->rootWindow = newInternalId();
    if (!(s->rootWindowRecord = createRootWindowRecord(s, s->rootWindow)))
      return outOfMemoryError();
    recalcXKeepWindowsVisible(s);
  }
  XScreen *firstScreen = displayContext->screens;
  displayContext->focusHead = firstScreen ? firstScreen->heads : nullptr;
  displayContext->focusWindow = PointerRoot;
  displayContext->focusRevertTo = RevertToPointerRoot;

  for (XScreen *s = displayContext->screens; s; s = s->next)
    if (XHead *h = s->heads)
      if (Error e = setXVisuals(h->display, h->rootWindow, s->visuals, s->visualCount))
        return e;

  // Nothing of a former run is held: no packet kept for reuse, no grab.
  if (upcalls.dropKeptResponsePackets)
    upcalls.dropKeptResponsePackets();
  resetXGrabStates(now);

  placeXPointerAtStart();

  setXFocusOnAllHeads();
  for (XServer *s = proxy.servers; s; s = s->next)
    if (s->masterDisplay)
      XFlush(s->masterDisplay);
  char host[240] = "";
  gethostname(host, sizeof host - 1);
  snprintf(displayContext->proxyDisplayName, sizeof displayContext->proxyDisplayName, "%s:%u",
           host, static_cast<unsigned>(proxy.displayNumber));
  return nullptr;
}

void removeXProxyResources() {
  for (XServer *s = proxy.servers; s; s = s->next)
    closeMasterDisplay(s, false);
  // Also when no master display was open any more.
  if (upcalls.dropKeptResponsePackets)
    upcalls.dropKeptResponsePackets();
  for (XScreen *s = displayContext->screens; s; s = s->next) {
    for (XHead *h = s->heads; h; h = h->next) {
      h->colormap = h->backgroundWindow = h->viewWindow = h->rootWindow = 0;
      h->rootBackground = h->headCursor = h->invisibleCursor = 0;
      freeXVisuals(h->serverVisuals, h->serverVisualCount);
      h->serverVisuals = nullptr;
      h->serverVisualCount = 0;
      freeXVisuals(h->headVisuals, h->headVisualCount);
      h->headVisuals = nullptr;
      h->headVisualCount = 0;
    }
    // The screen's own records go with the resource table at reset.
    s->rootWindowRecord = nullptr;
  }
}
