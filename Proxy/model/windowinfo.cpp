#include "Proxy/model/windowinfo.h"

#include "Base/base.h"
#include "Base/datapack.h"
#include "Base/logging.h"
#include "Base/orders.h"
#include "Proxy/model/context.h"
#include "Proxy/model/cursor.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/model/grab.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xclient.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/wire/xprotocol.h"
#include "XToolkit/region.h"

#include <X11/X.h>

#include <cstdlib>
#include <cstring>

namespace {

const char *clientName(XClient *client) {
  return upcalls.clientName ? upcalls.clientName(client) : "(NULL)";
}

XEventSelection *&requestSide(XWindow *window) {
  return reinterpret_cast<XEventSelection *&>(window->eventSelections);
}

XEventSelection *findSelection(XEventSelection *list, const XClient *client) {
  for (XEventSelection *s = list; s; s = s->next)
    if (s->client == client)
      return s;
  return nullptr;
}

// Sets a client's mask in a list; a mask of 0 removes its node. False when
// memory is short.
bool setSelection(XEventSelection *&list, XClient *client, uint32_t mask) {
  XEventSelection *node = findSelection(list, client);
  if (!mask) {
    if (node) {
      List<XEventSelection>::unlink(list, node);
      free(node);
    }
    return true;
  }
  if (!node) {
    node = static_cast<XEventSelection *>(calloc(1, sizeof(XEventSelection)));
    if (!node) {
      logProblem(outOfMemoryError());
      return false;
    }
    node->client = client;
    List<XEventSelection>::append(list, node);
  }
  node->mask = mask;
  return true;
}

void freeSelections(XEventSelection *&list) {
  while (XEventSelection *s = list) {
    List<XEventSelection>::unlink(list, s);
    free(s);
  }
}

template <typename Visit> void forEachWindow(Visit visit) {
  for (XScreen *screen = displayContext->screens; screen; screen = screen->next) {
    XWindow *root = screen->rootWindowRecord;
    for (XWindow *w = root; w; w = treeDownNextUp(w, root))
      visit(w);
  }
}

Word onResponseInfoTimeout(Word data) {
  ResponseWindowInfo *info = fromWord<ResponseWindowInfo>(data);
  info->timeout = nullptr; // the loop frees the order that fired
  freeResponseInfo(info);
  return 0;
}

bool isKept(const ResponseWindowInfo *info) {
  for (const ResponseWindowInfo *i = displayContext->keptInfos; i; i = i->next)
    if (i == info)
      return true;
  return false;
}

bool hasMetaScreenSize(const XWindow *window) {
  const XScreen *screen = window->screen;
  return screen && window->width == screen->rect.width && window->height == screen->rect.height;
}

} // namespace

// ---- Response side ----

ResponseWindowInfo *newResponseWindowInfo(const XWindow *window) {
  auto *info = static_cast<ResponseWindowInfo *>(calloc(1, sizeof(ResponseWindowInfo)));
  if (!info) {
    logProblem(outOfMemoryError());
    return nullptr;
  }
  info->windowId = window->id;
  if (window->parent) {
    info->x = static_cast<int16_t>(window->x);
    info->y = static_cast<int16_t>(window->y);
  }
  info->width = static_cast<uint16_t>(window->width);
  info->height = static_cast<uint16_t>(window->height);
  info->borderWidth = static_cast<uint16_t>(window->borderWidth);
  return info;
}

void keepResponseWindowInfo(ResponseWindowInfo *info) {
  if (!info)
    return;
  List<ResponseWindowInfo>::append(displayContext->keptInfos, info);
  info->timeout = newOrderWhenTimeout(responseInfoKeepTime, onResponseInfoTimeout, toWord(info));
}

void freeResponseInfo(ResponseWindowInfo *info) {
  if (!info)
    return;
  freeSelections(info->selections);
  if (isKept(info))
    List<ResponseWindowInfo>::unlink(displayContext->keptInfos, info);
  if (info->timeout)
    cancelOrder(info->timeout);
  free(info);
}

void freeKeptResponseInfos() {
  while (displayContext->keptInfos)
    freeResponseInfo(displayContext->keptInfos);
}

uint32_t countKeptResponseInfos() {
  uint32_t n = 0;
  for (ResponseWindowInfo *i = displayContext->keptInfos; i; i = i->next)
    ++n;
  return n;
}

ResponseWindowInfo *findResponseWindowInfo(uint32_t windowId) {
  if (XWindow *window = findXWindow(windowId))
    if (window->responseInfo)
      return window->responseInfo;
  // The latest kept info wins: an id may be used again within the time.
  ResponseWindowInfo *found = nullptr;
  for (ResponseWindowInfo *i = displayContext->keptInfos; i; i = i->next)
    if (i->windowId == windowId)
      found = i;
  return found;
}


namespace {
XEventSelection *responseSelection(uint32_t windowId, const XClient *client) {
  ResponseWindowInfo *info = findResponseWindowInfo(windowId);
  return info ? findSelection(info->selections, client) : nullptr;
}
} // namespace

uint32_t getXWindowEventsOfClientOnResponseSide(uint32_t windowId, const XClient *client) {
  XEventSelection *s = responseSelection(windowId, client);
  return s ? s->mask : 0;
}

uint32_t getXWindowPointerCopy(uint32_t windowId, const XClient *client) {
  XEventSelection *s = responseSelection(windowId, client);
  return s ? s->pointerCopy : 0;
}

void setXWindowPointerCopy(uint32_t windowId, const XClient *client, uint32_t serverWindow) {
  if (XEventSelection *s = responseSelection(windowId, client))
    s->pointerCopy = serverWindow;
}

bool getWinXYOnResponseSide(uint32_t windowId, int32_t *x, int32_t *y) {
  ResponseWindowInfo *info = findResponseWindowInfo(windowId);
  if (!info) {
    logUNE();
    return false;
  }
  *x = info->x;
  *y = info->y;
  return true;
}

ResponseGeometry *snapshotResponseGeometry(const XWindow *top) {
  auto *root = const_cast<XWindow *>(top);
  uint32_t count = 0;
  for (XWindow *w = root; w; w = treeDownNextUp(w, root))
    ++count;
  size_t size = sizeof(ResponseGeometry) + (count - 1) * sizeof(ResponseGeometry::Entry);
  auto *geometry = static_cast<ResponseGeometry *>(malloc(size));
  if (!geometry) {
    logProblem(outOfMemoryError());
    return nullptr;
  }
  geometry->count = 0;
  for (XWindow *w = root; w && geometry->count < count; w = treeDownNextUp(w, root))
    geometry->entries[geometry->count++] = {w->id, w->x, w->y, w->width, w->height, w->borderWidth};
  return geometry;
}

void updateGeometryOnResponseSide(Word data) {
  const ResponseGeometry *geometry = fromWord<ResponseGeometry>(data);
  for (uint32_t i = 0; geometry && i < geometry->count; ++i) {
    const ResponseGeometry::Entry &e = geometry->entries[i];
    ResponseWindowInfo *info = findResponseWindowInfo(e.windowId);
    if (!info)
      continue;
    info->x = static_cast<int16_t>(e.x);
    info->y = static_cast<int16_t>(e.y);
    info->width = static_cast<uint16_t>(e.width);
    info->height = static_cast<uint16_t>(e.height);
    info->borderWidth = static_cast<uint16_t>(e.borderWidth);
  }
}

void setXWindowEventsOnResponseSide(ResponseWindowInfo *info, XClient *client, uint32_t mask) {
  if (info)
    setSelection(info->selections, client, mask);
}

void setResponseWindowEvents(Word data) {
  DataPack pack = fromWord<Word>(data);
  if (!pack)
    return;
  XClient *client = fromWord<XClient>(pack[0]);
  // A client that went meanwhile has no node to set.
  bool known = false;
  for (XClient *c = proxy.clients; c && !known; c = c->next)
    known = c == client;
  if (known)
    setXWindowEventsOnResponseSide(findResponseWindowInfo(static_cast<uint32_t>(pack[1])), client,
                                   static_cast<uint32_t>(pack[2]));
}

void responseWindowInfoFreeClient(XClient *client) {
  forEachWindow([&](XWindow *w) {
    if (w->responseInfo)
      setSelection(w->responseInfo->selections, client, 0);
  });
  for (ResponseWindowInfo *i = displayContext->keptInfos; i; i = i->next)
    setSelection(i->selections, client, 0);
}

// ---- Request side ----

void initXWindowEvents(XWindow *window, XClient *client, uint32_t mask) {
  if (!mask || !setSelection(requestSide(window), client, mask))
    return;
  if ((mask & xPointerEventMasks) && window->responseInfo)
    setSelection(window->responseInfo->selections, client, mask);
}

bool setXWindowEventsOfClient(XWindow *window, XClient *client, uint32_t mask,
                              uint32_t *previous) {
  XEventSelection *own = findSelection(requestSide(window), client);
  *previous = own ? own->mask : 0;
  if (uint32_t exclusive = mask & xExclusiveEventMasks) {
    for (XEventSelection *s = requestSide(window); s; s = s->next)
      if (s->client != client && (s->mask & exclusive)) {
        logXHint("Invalid event-mask 0x%x for window 0x%x in ChangeWindowAttributes #%u by %s", mask,
                 window->id, client ? client->requestCount : 0, clientName(client));
        return false;
      }
  }
  setSelection(requestSide(window), client, mask);
  return true;
}

uint32_t getXWindowEventsOfClient(const XWindow *window, const XClient *client) {
  XEventSelection *s =
      findSelection(static_cast<XEventSelection *>(window->eventSelections), client);
  return s ? s->mask : 0;
}

uint32_t getXWindowAllEvents(const XWindow *window) {
  uint32_t mask = 0;
  for (auto *s = static_cast<XEventSelection *>(window->eventSelections); s; s = s->next)
    mask |= s->mask;
  return mask;
}

bool hasXWindowEventSelections(const XWindow *window) { return window->eventSelections != nullptr; }

bool isRedirectedByOtherClient(XWindow *window, XClient *client) {
  for (XEventSelection *s = requestSide(window); s; s = s->next)
    if (s->client != client && (s->mask & xSubstructureRedirectMask))
      return true;
  return false;
}

void freeXWindowEventSelections(XWindow *window) { freeSelections(requestSide(window)); }

void removeXClientWindowEvents(XClient *client, void (*visit)(XWindow *, void *), void *data) {
  forEachWindow([&](XWindow *w) {
    if (!findSelection(requestSide(w), client))
      return;
    if (visit)
      visit(w, data);
    setSelection(requestSide(w), client, 0);
  });
}

// ---- Save sets ----

uint8_t AlterSaveSetForClient(XClient *client, XWindow *window, uint8_t mode) {
  uint32_t at = 0;
  while (at < client->saveSetCount && client->saveSet[at] != window->id)
    ++at;
  if (mode == SetModeInsert) {
    if (at < client->saveSetCount)
      return Success;
    auto *grown = static_cast<uint32_t *>(
        realloc(client->saveSet, sizeof(uint32_t) * (client->saveSetCount + 1)));
    if (!grown)
      return BadAlloc;
    client->saveSet = grown;
    client->saveSet[client->saveSetCount++] = window->id;
    return Success;
  }
  if (at == client->saveSetCount)
    return Success;
  memmove(client->saveSet + at, client->saveSet + at + 1,
          sizeof(uint32_t) * (client->saveSetCount - at - 1));
  if (--client->saveSetCount == 0) {
    free(client->saveSet);
    client->saveSet = nullptr;
  }
  return Success;
}

void DeleteWindowFromAnySaveSet(XWindow *window) {
  for (XClient *c = proxy.clients; c; c = c->next)
    if (c->saveSetCount)
      AlterSaveSetForClient(c, window, SetModeDelete);
}

void HandleSaveSet(XClient *client) {
  for (uint32_t i = 0; i < client->saveSetCount; ++i) {
    XWindow *window = findXWindow(client->saveSet[i]);
    if (!window || !window->parent)
      continue;
    XWindow *ancestor = window->parent;
    while (ancestor && ancestor->creator == client)
      ancestor = ancestor->parent;
    if (!ancestor)
      continue;
    if (ancestor != window->parent) {
      int32_t bw = static_cast<int32_t>(window->borderWidth);
      // Its place on the root stays: the new origin is relative to the
      // ancestor's inside.
      ReparentWindow(window, ancestor, window->x - ancestor->x - bw, window->y - ancestor->y - bw,
                     nullptr);
      if (window->mapped && !window->realized)
        window->mapped = 0;
    }
    MapWindow(window, nullptr);
  }
  free(client->saveSet);
  client->saveSet = nullptr;
  client->saveSetCount = 0;
}

// ---- Attributes ----

void setXWindowBackgroundPixel(XWindow *window) { window->backgroundState = 2; }

void setXWindowBackgroundPixmap(XWindow *window, uint32_t pixmap, XClient *client) {
  if (pixmap == None) {
    window->backgroundState = 0;
    return;
  }
  if (pixmap == ParentRelative) {
    window->backgroundState = window->parent ? 1 : 3;
    return;
  }
  // The depth joins the check once pixmaps have their record; until then
  // the heads' servers judge it.
  if (!findXPixmap(pixmap) || findXScreenByDrawable(pixmap) != window->screen) {
    logXHint("Invalid background pixmap 0x%x for window 0x%x by %s", pixmap, window->id,
             clientName(client));
    return;
  }
  window->backgroundState = 3;
}

void setXWindowCursor(XWindow *window, uint32_t cursor, XClient *client) {
  XCursor *record = cursor ? findXCursor(cursor) : nullptr;
  if (cursor && !record) {
    logXHint("Unknown cursor 0x%x for window 0x%x by %s", cursor, window->id, clientName(client));
    return;
  }
  if (record == window->cursor)
    return;
  if (record)
    record->extraReferences++;
  XCursor *old = window->cursor;
  window->cursor = record;
  if (old)
    unreferenceXCursor(old);
}

// ---- Finding ----

XWindow *findXWindowByPosition(XWindow *window, int32_t x, int32_t y) {
  for (XWindow *child = window->firstChild; child; child = child->nextSib) {
    if (!child->viewable)
      continue;
    Region *border = getXWindowBorderRegion(child);
    bool inside = border && pointInRegion(x, y, border);
    if (border)
      endRegion(border);
    if (inside)
      return findXWindowByPosition(child, x, y);
  }
  return window;
}

XWindow *findXApplicationWindow(XWindow *top) {
  if (!top->parent)
    return nullptr;
  for (XWindow *w = treeDownNextUp(top, top); w; w = treeDownNextUp(w, top))
    if (w->mapped && w->creator != top->creator && !w->overrideRedirect && w->parent &&
        isRedirectedByOtherClient(w->parent, w->creator))
      return w;
  return nullptr;
}

XCursor *findXCursorOfPointer(XScreen *screen, int32_t x, int32_t y) {
  XWindow *root = screen ? screen->rootWindowRecord : nullptr;
  if (!root)
    return nullptr;
  if (displayContext->pointerGrab.client && displayContext->pointerGrab.cursor)
    return displayContext->pointerGrab.cursor;
  XWindow *w = findXWindowByPosition(root, x, y);
  if (displayContext->pointerGrab.client) {
    XWindow *grabWindow = findXWindow(displayContext->pointerGrab.window);
    if (!grabWindow) {
      logUNE();
      return nullptr;
    }
    if (w != grabWindow && !isXWindowInferior(w, grabWindow))
      w = grabWindow;
  }
  for (; w; w = w->parent)
    if (w->cursor)
      return w->cursor;
  return nullptr;
}

// ---- Keep-windows-visible ----

void recalcXKeepWindowsVisible(XScreen *screen) {
  screen->keepVisibleActive = 0;
  int32_t d = screen->keepVisibleDistance;
  if (d == 0 || isRectEmpty(&screen->rect))
    return;
  logStep("Recalc keeping windows visible on screen %u ...", screen->number);
  if (!screen->keepVisibleUncovered)
    screen->keepVisibleUncovered = miRegionCreate(nullptr, 0);
  Region *uncovered = screen->keepVisibleUncovered;
  if (!uncovered) {
    logProblem(outOfMemoryError());
    return;
  }
  Region heads;
  miRegionInit(&heads, nullptr, 0);
  Rect visible{};
  bool any = false;
  for (XHead *head = screen->heads; head; head = head->next) {
    const Rect &r = head->logicalRect;
    if (isRectEmpty(&r))
      continue;
    if (!any)
      visible = r;
    else
      unionRectangleWithXYWH(&visible, r.x, r.y, r.width, r.height);
    any = true;
    unionRegionWithRectangle(&heads, &heads, r.x, r.y, static_cast<int>(r.width),
                             static_cast<int>(r.height));
  }
  if (d < 0) {
    int64_t grow = -int64_t{d};
    visible.x = static_cast<int32_t>(visible.x - grow);
    visible.y = static_cast<int32_t>(visible.y - grow);
    visible.width = static_cast<uint32_t>(visible.width + 2 * grow);
    visible.height = static_cast<uint32_t>(visible.height + 2 * grow);
  }
  screen->keepVisibleRect = visible;
  setRegionToRectangle(uncovered, 0, 0, static_cast<int>(screen->rect.width),
                       static_cast<int>(screen->rect.height));
  if (any)
    subtractRegion(uncovered, uncovered, &heads);
  endRegionStruct(&heads);
  if (isRegionEmpty(uncovered))
    return;
  screen->keepVisibleActive = 1;
  if (screen->rootWindowRecord)
    keepChildWindowsVisible(screen->rootWindowRecord);
}

bool keepRectangleVisible(Rect *rect, const XScreen *screen) {
  if (!screen->keepVisibleUncovered || isRectEmpty(rect))
    return false;
  Region part;
  miRegionInit(&part, nullptr, 0);
  intersectRegionWithRectangle(&part, screen->keepVisibleUncovered, rect->x, rect->y,
                               static_cast<int>(rect->width), static_cast<int>(rect->height));
  bool empty = isRegionEmpty(&part);
  RegionBox extents = miRegionExtents(&part);
  endRegionStruct(&part);
  if (empty)
    return false;
  int32_t d = screen->keepVisibleDistance;
  Rect bounds = screen->keepVisibleRect;
  if (d < 1) {
    int64_t limit = -int64_t{d};
    if (extents.x2 - extents.x1 <= limit && extents.y2 - extents.y1 <= limit)
      return false;
  } else if (int64_t{rect->width} - d > 0 && int64_t{rect->height} - d > 0) {
    int64_t wx = int64_t{rect->width} - d, wy = int64_t{rect->height} - d;
    bounds.x = static_cast<int32_t>(bounds.x - wx);
    bounds.y = static_cast<int32_t>(bounds.y - wy);
    bounds.width = static_cast<uint32_t>(bounds.width + 2 * wx);
    bounds.height = static_cast<uint32_t>(bounds.height + 2 * wy);
  }
  Rect moved;
  moveAndClipRect(&moved, rect, &bounds);
  bool changed = moved.x != rect->x || moved.y != rect->y;
  rect->x = moved.x;
  rect->y = moved.y;
  return changed;
}

bool isXWindowKeepVisibleExempt(const XWindow *window) {
  for (const XWindow *w = window; w; w = w->parent)
    if (w->keepVisibleExempt)
      return true;
  return false;
}

void keepXWindowVisible(XWindow *window, XClient *client) {
  if (isXWindowKeepVisibleExempt(window) || !window->screen)
    return;
  Rect rect{window->x, window->y, window->width, window->height};
  if (keepRectangleVisible(&rect, window->screen)) {
    if (upcalls.moveWindow)
      upcalls.moveWindow(client, window, rect.x, rect.y);
    else
      logWIP();
  }
}

void keepChildWindowsVisible(XWindow *window) {
  for (XWindow *child = window->firstChild; child; child = child->nextSib) {
    if (!child->viewable)
      continue;
    // A desktop or frame as large as the meta screen: its children count.
    if (hasMetaScreenSize(child))
      keepChildWindowsVisible(child);
    else
      keepXWindowVisible(child, nullptr);
  }
}

void keepRealizedXWindowVisible(XWindow *window, XClient *client) {
  if (!window->screen || !window->screen->keepVisibleActive || window->windowClass != InputOutput ||
      !window->parent || !hasMetaScreenSize(window->parent) || hasMetaScreenSize(window))
    return;
  keepXWindowVisible(window, client);
}

void keepXWMHintsVisible(XWindow *window, uint32_t *hints, uint32_t count) {
  constexpr uint32_t pPosition = 0x4, pSize = 0x8;
  if (count < 5 || !(hints[0] & pPosition) || !window->screen ||
      !window->screen->keepVisibleActive || window->windowClass != InputOutput ||
      !window->parent || isXWindowKeepVisibleExempt(window))
    return;
  Rect rect{static_cast<int32_t>(hints[1]), static_cast<int32_t>(hints[2]),
            (hints[0] & pSize) ? hints[3] : window->width,
            (hints[0] & pSize) ? hints[4] : window->height};
  if (keepRectangleVisible(&rect, window->screen)) {
    hints[1] = static_cast<uint32_t>(rect.x);
    hints[2] = static_cast<uint32_t>(rect.y);
  }
}

void keepXConfigureRequestEventVisible(uint8_t *event) {
  namespace f = xproto::ConfigureRequestEvent;
  uint16_t mask = loadField<uint16_t>(event + f::valueMask);
  if (!(mask & (CWX | CWY)))
    return;
  XWindow *window = findXWindow(loadField<uint32_t>(event + f::window));
  if (!window || !window->screen || !window->screen->keepVisibleActive ||
      window->windowClass != InputOutput || !window->parent || isXWindowKeepVisibleExempt(window))
    return;
  Rect rect{loadField<int16_t>(event + f::x), loadField<int16_t>(event + f::y),
            loadField<uint16_t>(event + f::width), loadField<uint16_t>(event + f::height)};
  if (keepRectangleVisible(&rect, window->screen)) {
    storeField<int16_t>(event + f::x, static_cast<int16_t>(rect.x));
    storeField<int16_t>(event + f::y, static_cast<int16_t>(rect.y));
  }
}
