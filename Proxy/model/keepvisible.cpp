#include "Proxy/model/keepvisible.h"

#include "Base/logging.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/wire/xprotocol.h"
#include "XToolkit/region.h"

#include <X11/X.h>

namespace {

bool hasMetaScreenSize(const XWindow *window) {
  const XScreen *screen = window->screen;
  return screen && window->width == screen->rect.width && window->height == screen->rect.height;
}

} // namespace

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
