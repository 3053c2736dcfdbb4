// Meta screens and their heads: making them from the configuration, linking,
// numbering, lookups, log texts and physical sizes.
#include "Proxy/model/xscreen.h"

#include "Base/base.h"
#include "Base/filesys.h"
#include "Base/logging.h"
#include "Proxy/config/settings.h"
#include "Proxy/model/xdisplay.h"
#include "Proxy/model/context.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xserver.h"
#include "Proxy/model/xvisual.h"
#include "XToolkit/misc.h"
#include "XToolkit/region.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

constexpr double fallbackDpi = 96.0;

bool isLocalHostName(const char *host) {
  return !host || !*host || strcmp(host, "unix") == 0 || isLocalHost(host);
}

uint32_t mmFromPixels(uint32_t pixels) {
  return static_cast<uint32_t>(std::lround(pixels * 25.4 / fallbackDpi));
}

} // namespace

XScreen *createXScreen() {
  XScreen *screen = static_cast<XScreen *>(calloc(1, sizeof *screen));
  if (!screen)
    return nullptr;
  screen->number = displayContext->screenCount++;
  screen->saveUnders = 1;
  List<XScreen>::append(displayContext->screens, screen);
  return screen;
}

void setXHeadScreenSize(XHead *head, uint32_t width, uint32_t height, uint32_t widthMM,
                        uint32_t heightMM) {
  // Every size in millimetres is divided by somewhere (dpi, pixel positions
  // of physical places), so a server that reports none gets a plausible one.
  head->width = width ? width : 1;
  head->height = height ? height : 1;
  if (!widthMM || !heightMM) {
    uint32_t w = widthMM ? widthMM : std::max(1u, mmFromPixels(head->width));
    uint32_t h = heightMM ? heightMM : std::max(1u, mmFromPixels(head->height));
    logNote("Screen %s reports a physical size of %ux%u mm, assuming %.0f dpi (%ux%u mm)",
            head->displayName, widthMM, heightMM, fallbackDpi, w, h);
    widthMM = w;
    heightMM = h;
  }
  head->widthMM = widthMM;
  head->heightMM = heightMM;
}

Error newXHead(const char *name, const char *displayName, struct _XDisplay *display,
               uint32_t serverScreen, unsigned emulation, XHead **out) {
  *out = nullptr;
  XHead *head = static_cast<XHead *>(calloc(1, sizeof *head));
  if (!head)
    return outOfMemoryError();
  snprintf(head->name, sizeof head->name, "%s", name);
  snprintf(head->displayName, sizeof head->displayName, "%s", displayName);
  head->serverScreen = serverScreen;
  head->display = display;
  if (display) {
    int s = static_cast<int>(serverScreen);
    head->serverRoot = static_cast<uint32_t>(RootWindow(display, s));
    head->serverDefaultColormap = static_cast<uint32_t>(DefaultColormap(display, s));
    head->serverBlackPixel = static_cast<uint32_t>(BlackPixel(display, s));
    head->serverWhitePixel = static_cast<uint32_t>(WhitePixel(display, s));
    head->depth = static_cast<uint32_t>(DefaultDepth(display, s));
    setXHeadScreenSize(head, static_cast<uint32_t>(DisplayWidth(display, s)),
                       static_cast<uint32_t>(DisplayHeight(display, s)),
                       static_cast<uint32_t>(std::max(0, DisplayWidthMM(display, s))),
                       static_cast<uint32_t>(std::max(0, DisplayHeightMM(display, s))));
    logStep("Querying visuals of %s...", describeXHead(head));
  }
  // The server visuals and the emulated ones on top of them are read when
  // the visuals are set up; the emulation kinds are kept for then.
  head->emulatedVisuals = static_cast<uint16_t>(emulation);
  head->pointerScaleX = head->pointerScaleY = 1.0;
  *out = head;
  return nullptr;
}

XHead *newXProxyHead(const char *displayName, XScreen *screen, XServer *server,
                     const HeadConfig *connection, int borderWidth, unsigned emulation,
                     Error *error) {
  *error = nullptr;
  if (displayContext->headCount >= maxXHeads) {
    *error = newError("Too many heads: at most %u screens can be configured", maxXHeads);
    return nullptr;
  }
  if (displayName)
    if ((*error = resolveXDisplayName(displayName, &displayName)))
      return nullptr;
  char *host = nullptr;
  int displayNumber = 0, screenNumber = 0, family = 0;
  if (!displayName ||
      !getXDisplayNameValues(displayName, &host, &displayNumber, &screenNumber, &family)) {
    free(host);
    *error = newError("Invalid X display name '%s'", displayName ? displayName : "NULL");
    return nullptr;
  }
  bool local = isLocalHostName(host);
  char hostText[hostnameSize + 1];
  snprintf(hostText, sizeof hostText, "%s", local ? getHostname() : host);
  free(host);
  if (local && displayNumber == static_cast<int>(proxy.displayNumber)) {
    *error = newError("Can't connect to display '%s' (same port used by %s)", displayName,
                       getProgramName());
    return nullptr;
  }
  char serverName[xServerNameSize];
  char canonical[xHeadDisplayNameSize];
  snprintf(serverName, sizeof serverName, "%s:%d", hostText, displayNumber);
  snprintf(canonical, sizeof canonical, "%s:%d.%d", hostText, displayNumber, screenNumber);
  for (XScreen *s = displayContext->screens; s; s = s->next)
    for (XHead *h = s->heads; h; h = h->next)
      if (static_cast<int>(h->serverScreen) == screenNumber && strcmp(h->displayName, canonical) == 0) {
        *error = newError("Screen '%s' already configured - Make sure each screen is specified "
                           "just once",
                           canonical);
        return nullptr;
      }

  if (!server)
    server = findXServer(serverName);
  if (!server) {
    int kind = 0;
    uint64_t timeout = config.connectTimeout ? config.connectTimeout : 10000;
    (void)connection;
    server = newXServer(serverName, displayName, timeout, true, &kind, error);
    if (!server)
      return nullptr;
  }
  struct _XDisplay *display = server->masterDisplay;
  if (!display)
    if ((*error = openXServerDisplay(server, nullptr)))
      return nullptr;
  display = server->masterDisplay;
  if (screenNumber < 0 || screenNumber >= ScreenCount(display)) {
    *error = newError("No screen #%d on %s", screenNumber, describeXDisplay(display));
    return nullptr;
  }
  XHead *head;
  if ((*error = newXHead(canonical, canonical, display, static_cast<uint32_t>(screenNumber),
                         emulation, &head)))
    return nullptr;

  setXHeadBorder(head, borderWidth);
  uint32_t border = head->borderWidth;
  head->serverRect = {static_cast<int32_t>(border), static_cast<int32_t>(border),
                      std::max(1u, head->width - std::min(head->width, 2 * border)),
                      std::max(1u, head->height - std::min(head->height, 2 * border))};
  head->logicalRect = {0, 0, head->serverRect.width, head->serverRect.height};

  linkXHeadToServer(head, server);
  linkXHeadToScreen(head, screen);
  // Colormaps the server's clients made for this screen are no colormaps of
  // the proxy's clients; left in place they would be found through the
  // proxy's root and used there. (Done here rather than in the linking,
  // which the head tests also run on a stand-in display.)
  if (head->display)
    removeXStandardColormaps(head->display, static_cast<int>(head->serverScreen));

  head->id = ++proxy.lastInternalId;
  onXHeadChanged(head, true, 0, nullptr);
  logStep("Init head %s (screen=%d xid=0x%x border=%u)...", describeXHead(head),
          screen ? static_cast<int>(screen->number) : -1, head->id, head->borderWidth);
  return head;
}

void linkXHeadToServer(XHead *head, XServer *server) {
  head->server = server;
  head->display = server ? server->masterDisplay : nullptr;
  if (!server)
    return;
  server->headCount++;
  if (!server->firstHead)
    server->firstHead = head;
}

void linkXHeadToScreen(XHead *head, XScreen *screen) {
  displayContext->headCount++;
  head->screen = screen;
  if (screen) {
    screen->headCount++;
    List<XHead>::append(screen->heads, head);
    if (!screen->colorHead)
      screen->colorHead = head;
    if (!screen->glHead)
      screen->glHead = head;
    if (screen->headCount > proxy.headsPerScreen)
      proxy.headsPerScreen = screen->headCount;
  }

  // The lowest numbers not taken; holes left by nothing today, but the rule
  // keeps the numbers dense whatever order heads come in.
  auto numberTaken = [head](uint32_t n, bool sameServerOnly) {
    for (XScreen *s = displayContext->screens; s; s = s->next)
      for (XHead *h = s->heads; h; h = h->next)
        if (h != head && (sameServerOnly ? h->server == head->server && h->index == n
                                         : h->number == n))
          return true;
    return false;
  };
  head->number = 0;
  while (numberTaken(head->number, false))
    head->number++;
  head->index = 0;
  while (numberTaken(head->index, true))
    head->index++;

  if (screen)
    if (Error e = onXScreenChanged(screen, 0x2000, nullptr))
      logProblem(e);
  updateXHeadGeometry(head);
}

XScreen *findXScreen(uint32_t number) {
  for (XScreen *s = displayContext->screens; s; s = s->next)
    if (s->number == number)
      return s;
  return nullptr;
}

XScreen *findXScreenByRootWindow(uint32_t rootWindow) {
  for (XScreen *s = displayContext->screens; s; s = s->next)
    if (s->rootWindow == rootWindow)
      return s;
  return nullptr;
}

XScreen *getFirstXScreen() { return displayContext->screens; }

XHead *findXHeadById(uint32_t id) {
  if (!id)
    return nullptr;
  for (XScreen *s = displayContext->screens; s; s = s->next)
    for (XHead *h = s->heads; h; h = h->next)
      if (h->id == id)
        return h;
  return nullptr;
}

XHead *getSameFontHead(XHead *head) {
  for (XScreen *s = displayContext->screens; s; s = s->next)
    for (XHead *h = s->heads; h; h = h->next)
      if (h->display == head->display)
        return h;
  return head;
}

bool isOwnFontHead(const XHead *head) { return !head->fontHead || head->fontHead == head; }

Error checkAllXScreensConfigured() {
  for (XScreen *s = displayContext->screens; s; s = s->next)
    for (XHead *h = s->heads; h; h = h->next)
      if (h->server && h->display &&
          h->server->headCount != static_cast<uint32_t>(ScreenCount(h->display)))
        return newError("Unspecified screen on %s found - Make sure all %d screens are specified "
                         "in your configuration",
                         h->server->name, ScreenCount(h->display));
  return nullptr;
}

uint32_t getXHeadTags(const XHead *head) {
  uint32_t tags = 0;
  const XScreen *screen = head->screen;
  if (screen && screen == displayContext->screens && screen->heads == head)
    tags |= headTagFirstHead | headTagFirstHeadToo;
  if (screen && screen->colorHead == head)
    tags |= headTagColor;
  if (head->optimizedDraw)
    tags |= headTagOptimizedDraw;
  if (screen && screen->glHead == head)
    tags |= headTagGLX;
  return tags;
}

bool isXHeadIntersectingWindow(const XHead *head, const XWindow *window) {
  if (!window)
    return false;
  Rect root = getXWindowRootRect(window);
  const Rect *r = &root;
  const Rect &l = head->logicalRect;
  if (isRectEmpty(r) || isRectEmpty(&l))
    return false;
  int64_t ax2 = int64_t{r->x} + r->width, ay2 = int64_t{r->y} + r->height;
  int64_t bx2 = int64_t{l.x} + l.width, by2 = int64_t{l.y} + l.height;
  return r->x < bx2 && l.x < ax2 && r->y < by2 && l.y < ay2;
}

// ---- Texts ----

const char *describeXScreen(const XScreen *screen) {
  if (!screen)
    return "no X screen";
  const char *name = screen->name;
  if (name && *name) {
    if ((name[0] >= '0' && name[0] <= '9') || name[0] == ':')
      return tempPrintf("screen %s", name);
    return name;
  }
  return tempPrintf("screen %u", screen->number);
}

const char *describeXHead(const XHead *head) { return head ? head->name : "no head"; }

namespace {

// Feature texts are at most 79 characters.
const char *cutText(const char *text, size_t limit) {
  if (strlen(text) <= limit)
    return text;
  char *cut = newTempString(limit + 1);
  memcpy(cut, text, limit);
  cut[limit] = '\0';
  return cut;
}

} // namespace

const char *describeXScreenFeatures(const XScreen *screen) {
  // The root visual's depth once the visuals are set up; until then the
  // depth of the colour head, whose visuals the screen's follow.
  uint32_t depth = screen->rootVisual ? screen->rootVisual->depth
                   : screen->colorHead ? screen->colorHead->depth
                                       : 0;
  double dpiX = screen->physicalWidth > 0 ? screen->rect.width / (screen->physicalWidth / 25.4) : 0;
  double dpiY =
      screen->physicalHeight > 0 ? screen->rect.height / (screen->physicalHeight / 25.4) : 0;
  const char *text = tempPrintf("%ux%ux%u %ux%umm %.0fx%.0fdpi h%u vis%u", screen->rect.width,
                       screen->rect.height, depth, static_cast<unsigned>(screen->physicalWidth),
                       static_cast<unsigned>(screen->physicalHeight), dpiX, dpiY,
                       static_cast<unsigned>(screen->headCount), screen->visualCount);
  char more[80] = "";
  char *next = more, *end = more + sizeof more;
  if (screen->backingStore)
    next = sxprintf(next, end, " bs%u", screen->backingStore);
  if (screen->saveUnders)
    next = sxprintf(next, end, " su%u", screen->saveUnders);
  if (screen->keepVisibleDistance)
    next = sxprintf(next, end, " kv%d", screen->keepVisibleDistance);
  return cutText(tempPrintf("%s%s", text, more), 79);
}

const char *describeXHeadFeatures(const XHead *head) {
  const char *text = tempPrintf("%s %ux%u+%d+%dmm vis%d", describeRect(&head->logicalRect), head->widthMM,
                       head->heightMM, getXHeadXInMM(head), getXHeadYInMM(head),
                       static_cast<int>(head->serverVisualCount));
  char more[80] = "";
  char *next = more, *end = more + sizeof more;
  if (head->rendererConnection)
    next = sxprintf(next, end, " dGL");
  if (head->videoAdaptorCount)
    next = sxprintf(next, end, " video%u", head->videoAdaptorCount);
  if (head->panStepX)
    next = sxprintf(next, end, " panX%d", head->panStepX);
  if (head->panStepY)
    next = sxprintf(next, end, " panY%d", head->panStepY);
  if (head->borderWidth)
    next = sxprintf(next, end, " bw%u", head->borderWidth);
  return cutText(tempPrintf("%s%s", text, more), 79);
}

// ---- Physical sizes ----

int32_t getXHeadXInMM(const XHead *head) {
  return static_cast<int32_t>(int64_t{head->widthMM} * head->logicalRect.x /
                              static_cast<int64_t>(std::max(1u, head->width)));
}

int32_t getXHeadYInMM(const XHead *head) {
  return static_cast<int32_t>(int64_t{head->heightMM} * head->logicalRect.y /
                              static_cast<int64_t>(std::max(1u, head->height)));
}

namespace {

int32_t clampToInt32(double value) {
  if (!(value > -2147483648.0))
    return INT32_MIN;
  if (value >= 2147483647.0)
    return INT32_MAX;
  return static_cast<int32_t>(value);
}

} // namespace

int32_t getXHeadGlobalX(const XHead *head) {
  double origin = head->screen ? head->width * head->screen->physicalX / std::max(1u, head->widthMM)
                               : 0.0;
  return clampToInt32(std::round(origin) + head->logicalRect.x);
}

int32_t getXHeadGlobalY(const XHead *head) {
  double origin = head->screen
                      ? head->height * head->screen->physicalY / std::max(1u, head->heightMM)
                      : 0.0;
  return clampToInt32(std::round(origin) + head->logicalRect.y);
}

void updateXHeadGeometry(XHead *head) {
  if (!head->screen || !head->display)
    return;
  XCrossing &c = head->crossing;
  c.x = clampToInt32(std::trunc((getXHeadXInMM(head) + head->screen->physicalX) * 10000.0));
  c.y = clampToInt32(std::trunc((getXHeadYInMM(head) + head->screen->physicalY) * 10000.0));
  c.width = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{head->widthMM} * 10000, INT32_MAX));
  c.height = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{head->heightMM} * 10000, INT32_MAX));
}

bool isXScreenResizable(const XScreen *) { return proxy.clientCount == 0; }

// ---- Server grab damage and background windows ----

void zelvoGrabServer() {
  for (XScreen *s = displayContext->screens; s; s = s->next)
    for (XHead *h = s->heads; h; h = h->next) {
      if (h->damage)
        clearRegion(h->damage);
      else
        h->damage = miRegionCreate(nullptr, 0);
    }
}

void zelvoUngrabServer() {
  for (XScreen *s = displayContext->screens; s; s = s->next)
    for (XHead *h = s->heads; h; h = h->next) {
      Region *damage = h->damage;
      h->damage = nullptr;
      if (!damage)
        continue;
      if (!isRegionEmpty(damage) && h->display && h->rootWindow) {
        const Rect &l = h->logicalRect;
        intersectRegionWithRectangle(damage, damage, l.x, l.y, static_cast<int>(l.width),
                                     static_cast<int>(l.height));
        int count = isRegionEmpty(damage) ? 0 : regionBoxCount(damage);
        const RegionBox *boxes = regionBoxes(damage);
        // The root window on the head lies at the meta screen's origin, so
        // meta-screen coordinates are its own.
        for (int i = 0; i < count; ++i)
          XClearArea(h->display, h->rootWindow, boxes[i].x1, boxes[i].y1,
                     static_cast<unsigned>(boxes[i].x2 - boxes[i].x1),
                     static_cast<unsigned>(boxes[i].y2 - boxes[i].y1), True);
        XFlush(h->display);
      }
      endRegion(damage);
    }
}

Word clearXHeadWindows(Word) {
  for (XScreen *s = displayContext->screens; s; s = s->next)
    for (XHead *h = s->heads; h; h = h->next)
      if (h->display && h->backgroundWindow) {
        XClearArea(h->display, h->backgroundWindow, 0, 0, 0, 0, False);
        XFlush(h->display);
      }
  return 0;
}
