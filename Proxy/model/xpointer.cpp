// Crossing between heads.
#include "Proxy/model/xpointer.h"

#include "Proxy/model/context.h"
#include "Proxy/model/grab.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/translate.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/model/window.h"
#include "Proxy/model/eventselections.h"
#include "Proxy/model/windowsearch.h"
#include "Proxy/model/xdisplay.h"
#include "Proxy/model/xserver.h"

#include "Base/logging.h"
#include "XToolkit/jixdisplay.h"
#include "XToolkit/region.h"

#include <X11/Xlib.h>

#include <cerrno>
#include <cmath>
#include <ctime>

#include <algorithm>

namespace {

// Far coordinates that a wrapping head rates its far side with.
constexpr int64_t wrapFar = 0x7ffffffe;
constexpr int64_t wrapNear = -0x7fffffff;
// The largest rating of a head that can be reached.
constexpr uint64_t maxReachablePenalty = crossingImpossibleSelf - 1;

struct Box {
  int64_t left, top, right, bottom; // inclusive
};

Box boxOf(const XCrossing *c) {
  return Box{c->x, c->y, int64_t{c->x} + c->width - 1, int64_t{c->y} + c->height - 1};
}

bool contains(const Box &b, int64_t x, int64_t y) {
  return x >= b.left && x <= b.right && y >= b.top && y <= b.bottom;
}

void setDestination(XCrossing *c, int64_t x, int64_t y) {
  c->destX = static_cast<int32_t>(std::clamp<int64_t>(x, INT32_MIN, INT32_MAX));
  c->destY = static_cast<int32_t>(std::clamp<int64_t>(y, INT32_MIN, INT32_MAX));
}

} // namespace

uint32_t getXScreenCrossingPenalty(const XCrossing *from, XCrossing *to) {
  const Box a = boxOf(from), b = boxOf(to);
  bool self = from == to;
  int64_t px = from->sourceX, py = from->sourceY;
  if (!self && !(to->width == 0 || to->height == 0) && contains(b, px, py)) {
    setDestination(to, px, py);
    return 0;
  }

  // Onto the boundary of the source head grown by one on every side.
  const Box e{a.left - 1, a.top - 1, a.right + 1, a.bottom + 1};
  if (px > e.left && px < e.right && py > e.top && py < e.bottom) {
    int64_t toLeft = px - e.left, toRight = e.right - px, toTop = py - e.top,
            toBottom = e.bottom - py;
    int64_t nearest = std::min({toLeft, toRight, toTop, toBottom});
    if (nearest == toLeft)
      px = e.left;
    else if (nearest == toRight)
      px = e.right;
    else if (nearest == toTop)
      py = e.top;
    else
      py = e.bottom;
  } else {
    px = std::clamp(px, e.left, e.right);
    py = std::clamp(py, e.top, e.bottom);
  }
  if (to->width == 0 || to->height == 0)
    return self ? crossingImpossibleSelf : crossingImpossible;
  if (contains(b, px, py)) {
    setDestination(to, px, py);
    return 1;
  }

  bool left = px == e.left, right = px == e.right, top = py == e.top, bottom = py == e.bottom;
  bool coversRow = b.top <= py && py <= b.bottom;
  bool coversColumn = b.left <= px && px <= b.right;
  bool possible = false;
  if ((left || right) && (top || bottom)) {
    if (self)
      return crossingImpossibleSelf;
    bool alongX = left ? b.left <= a.left : b.right > a.right - 1;
    bool alongY = top ? b.top <= a.top : b.bottom > a.bottom - 1;
    possible = alongX && alongY;
  } else if (left || right) {
    possible = coversRow && (left ? b.left <= a.left - 1 : b.right > a.right);
    if (!possible && coversRow && from->wrapX) {
      px = left ? wrapFar : wrapNear;
      possible = true;
    }
  } else if (top || bottom) {
    possible = coversColumn && (top ? b.top <= a.top - 1 : b.bottom > a.bottom);
    if (!possible && coversColumn && from->wrapY) {
      py = top ? wrapFar : wrapNear;
      possible = true;
    }
  }
  if (!possible)
    return self ? crossingImpossibleSelf : crossingImpossible;

  int64_t dx = std::clamp(px, b.left, b.right), dy = std::clamp(py, b.top, b.bottom);
  uint64_t distance = static_cast<uint64_t>(std::abs(px - dx)) + static_cast<uint64_t>(std::abs(py - dy));
  setDestination(to, dx, dy);
  return static_cast<uint32_t>(std::min(distance + 2, maxReachablePenalty));
}

namespace {

int64_t distanceToRange(int64_t v, int64_t low, int64_t high) {
  return v < low ? low - v : v > high ? v - high : 0;
}

} // namespace

bool findXHeadByServerPosition(const XServer *server, uint32_t root, int32_t x, int32_t y,
                               XHead **head, int32_t *metaX, int32_t *metaY, bool *clipped) {
  XHead *best = nullptr;
  int64_t bestDistance = 0;
  *clipped = false;
  for (XScreen *screen = displayContext->screens; screen; screen = screen->next)
    for (XHead *h = screen->heads; h; h = h->next) {
      if (h->server != server || h->serverRoot != root)
        continue;
      const Rect &r = h->serverRect;
      int64_t border = h->borderWidth;
      int64_t d = distanceToRange(x, r.x - border, int64_t{r.x} + r.width - 1 + border) +
                  distanceToRange(y, r.y - border, int64_t{r.y} + r.height - 1 + border);
      if (!best || d < bestDistance) {
        best = h;
        bestDistance = d;
      }
    }
  *head = best;
  *metaX = x;
  *metaY = y;
  if (!best)
    return false;
  const Rect &s = best->serverRect;
  bool outside = !isPointInRect(&s, x, y);
  rootXY2client(metaX, metaY, best);
  if (outside && (config.workarounds & workaroundFixPointerCoordinates))
    return false;
  const Rect &l = best->logicalRect;
  int32_t cx = static_cast<int32_t>(std::clamp<int64_t>(*metaX, l.x, int64_t{l.x} + l.width - 1));
  int32_t cy = static_cast<int32_t>(std::clamp<int64_t>(*metaY, l.y, int64_t{l.y} + l.height - 1));
  if (cx != *metaX || cy != *metaY) {
    *clipped = true;
    *metaX = cx;
    *metaY = cy;
  }
  return true;
}

uint32_t time2client(uint32_t serverTime) {
  if (serverTime != 0 && static_cast<int32_t>(serverTime - proxy.lastServerTime) > 0)
    proxy.lastServerTime = serverTime;
  return serverTime;
}

uint32_t readXServerTime() {
  XServer *server = proxy.servers;
  if (server && server->masterDisplay)
    time2client(static_cast<uint32_t>(getXDisplayTime(server->masterDisplay)));
  return proxy.lastServerTime;
}

XHead *findXSendEventHead(uint32_t destination) {
  XHead *pointerHead = displayContext->pointerHead;
  if (destination == PointerWindow || destination == InputFocus)
    return pointerHead;
  XScreen *screen = findXScreenByXid(destination);
  if (pointerHead && pointerHead->screen == screen)
    return pointerHead;
  return screen ? screen->heads : pointerHead;
}

void pointerMoved(XHead *head, int32_t x, int32_t y, bool onlyIfChanged) {
  if (head != displayContext->pointerHead)
    displayContext->pointerMoves.headChanges++;
  displayContext->pointerHead = head;
  if (onlyIfChanged && displayContext->pointerX == x && displayContext->pointerY == y)
    return;
  displayContext->pointerX = x;
  displayContext->pointerY = y;
}

namespace {

// Physical units (1/10000 mm) per server pixel of the head's screen.
double unitsPerPixelX(const XHead *h) { return 10000.0 * h->widthMM / std::max(1u, h->width); }
double unitsPerPixelY(const XHead *h) { return 10000.0 * h->heightMM / std::max(1u, h->height); }

// A head of no physical size (a server may say 0 mm) makes no number: 0.
int32_t toInt32(double v) {
  if (std::isnan(v))
    return 0;
  return static_cast<int32_t>(std::clamp(v, static_cast<double>(INT32_MIN), static_cast<double>(INT32_MAX)));
}

// The pause before a head follows a pointer pushing at its edge: a blocking
// sleep of 200 ms, unless a test replaced it.
void pauseAtEdge() {
  if (upcalls.pauseAtEdge) {
    upcalls.pauseAtEdge();
    return;
  }
  struct timespec pause = {0, 200 * 1000 * 1000};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// Where the real pointer is on a head's server (its root and root
// position, asked on the head's master display; false when the server
// cannot say), unless a test replaced the question.
bool realPointerOf(XHead *head, uint32_t *root, int32_t *x, int32_t *y, uint16_t *state = nullptr) {
  if (state)
    *state = 0;
  if (upcalls.realPointerOf)
    return upcalls.realPointerOf(head, root, x, y);
  Display *display = head->display;
  if (!display)
    return false;
  Window r, child;
  int rx, ry, wx, wy;
  unsigned mask;
  XQueryPointer(display, head->serverRoot, &r, &child, &rx, &ry, &wx, &wy, &mask);
  *root = static_cast<uint32_t>(r);
  *x = rx;
  *y = ry;
  if (state)
    *state = static_cast<uint16_t>(mask);
  return true;
}

} // namespace

void setXScreenCrossingSourcePosition(XHead *head, int32_t x, int32_t y) {
  XCrossing &c = head->crossing;
  c.sourceX = toInt32(std::trunc(x * unitsPerPixelX(head)) + c.x);
  c.sourceY = toInt32(std::trunc(y * unitsPerPixelY(head)) + c.y);
}

void getXScreenCrossingDestPosition(const XHead *head, int32_t *x, int32_t *y) {
  const XCrossing &c = head->crossing;
  *x = toInt32(std::round((int64_t{c.destX} - c.x) / unitsPerPixelX(head)));
  *y = toInt32(std::round((int64_t{c.destY} - c.y) / unitsPerPixelY(head)));
}

XHead *findNeighbourXHead(XHead *head, uint16_t state) {
  XCrossing &own = head->crossing;
  auto stayAtOwnEdge = [&own] {
    own.destX = static_cast<int32_t>(std::clamp<int64_t>(own.sourceX, own.x, int64_t{own.x} + std::max(1u, own.width) - 1));
    own.destY = static_cast<int32_t>(std::clamp<int64_t>(own.sourceY, own.y, int64_t{own.y} + std::max(1u, own.height) - 1));
  };
  if (!isXHeadPanable(head, state))
    stayAtOwnEdge();
  // Every head is rated, whether or not its server is connected now.
  XHead *best = head;
  uint32_t bestPenalty = crossingImpossible;
  for (XScreen *s = displayContext->screens; s; s = s->next)
    for (XHead *h = s->heads; h; h = h->next) {
      uint32_t p = getXScreenCrossingPenalty(&head->crossing, &h->crossing);
      if (p < bestPenalty) {
        best = h;
        bestPenalty = p;
      }
    }
  if (bestPenalty < crossingImpossibleSelf)
    getXScreenCrossingPenalty(&head->crossing, &best->crossing); // its destination again
  else
    stayAtOwnEdge(); // the head itself, and no rating placed the point on it
  return best;
}

XHead *findXHeadByServerRoot(const XServer *server, uint32_t root) {
  for (XScreen *s = displayContext->screens; s; s = s->next)
    for (XHead *h = s->heads; h; h = h->next)
      if (h->server == server && h->serverRoot == root)
        return h;
  return nullptr;
}

// ---- Panning ----

bool isXHeadPanable(const XHead *head, uint16_t state) {
  return (head->panStepX || head->panStepY) && (state & head->panModifiers) == head->panModifiers;
}

void getXPanOffset(const Rect &rect, int32_t x, int32_t y, uint16_t stepX, uint16_t stepY,
                   bool oneStep, int64_t *dx, int64_t *dy) {
  auto along = [oneStep](int64_t p, int64_t low, int64_t high, int64_t step) -> int64_t {
    int64_t d = p > high ? p - high : p < low ? p - low : 0;
    if (step == 0 || d == 0)
      return 0;
    int64_t steps = (std::abs(d) + step - 1) / step;
    if (oneStep)
      steps = std::min<int64_t>(steps, 1);
    return d > 0 ? steps * step : -steps * step;
  };
  *dx = along(x, rect.x, int64_t{rect.x} + rect.width - 1, stepX);
  *dy = along(y, rect.y, int64_t{rect.y} + rect.height - 1, stepY);
}

namespace {

// The part of the head's logical rectangle that `old` did not cover.
void addNewlyShownToDamage(XHead *head, const Rect &old) {
  if (!head->damage && !(head->damage = miRegionCreate(nullptr, 0))) {
    logProblem(outOfMemoryError());
    return;
  }
  const Rect &l = head->logicalRect;
  Region *shown = newRegionByRect(l.x, l.y, static_cast<int>(l.width), static_cast<int>(l.height));
  if (!shown) {
    logProblem(outOfMemoryError());
    return;
  }
  subtractRectangleFromRegion(shown, shown, old.x, old.y, static_cast<int>(old.width),
                              static_cast<int>(old.height));
  unionRegion(head->damage, head->damage, shown);
  endRegion(shown);
}

} // namespace

bool panXHead(XHead *head, int32_t x, int32_t y, XClient *client, bool oneStep) {
  XScreen *screen = head->screen;
  if (!screen)
    return false;
  logStep("Pan %s to %d,%d", describeXHead(head), x, y);
  int64_t dx, dy;
  getXPanOffset(head->logicalRect, x, y, head->panStepX, head->panStepY, oneStep, &dx, &dy);
  if (!dx && !dy)
    return false;
  const Rect bounds{0, 0, std::max(1u, screen->rect.width), std::max(1u, screen->rect.height)};
  // Every pannable head moves by the same amount, no further than the one
  // nearest to the meta screen's edge allows.
  for (XHead *h = screen->heads; h; h = h->next) {
    if (!h->panStepX && !h->panStepY)
      continue;
    const Rect &l = h->logicalRect;
    Rect moved{static_cast<int32_t>(std::clamp<int64_t>(l.x + dx, INT32_MIN, INT32_MAX)),
               static_cast<int32_t>(std::clamp<int64_t>(l.y + dy, INT32_MIN, INT32_MAX)), l.width,
               l.height};
    moveAndClipRect(&moved, &moved, &bounds);
    dx = int64_t{moved.x} - l.x;
    dy = int64_t{moved.y} - l.y;
  }
  if (!dx && !dy)
    return false;
  XHead *pointerHead = displayContext->pointerHead;
  // Drawing held back by the server grab: what comes into view is to be
  // refreshed when the grab ends.
  bool collectDamage = (config.workarounds & workaroundActiveDrawInWindow) &&
                       proxy.grabbingClient && displayContext->pointerGrab.client;
  for (XHead *h = screen->heads; h; h = h->next) {
    if (!h->panStepX && !h->panStepY)
      continue;
    XHeadValues v{};
    v.logicalX = static_cast<int32_t>(h->logicalRect.x + dx);
    v.logicalY = static_cast<int32_t>(h->logicalRect.y + dy);
    Rect old = h->logicalRect;
    // The pointer stays where it is on the server while the view moves.
    displayContext->pointerHead = nullptr;
    Error e = setXHeadValues(client, h, headValueLogicalX | headValueLogicalY, &v);
    displayContext->pointerHead = pointerHead;
    if (e)
      logProblem(e);
    if (collectDamage)
      addNewlyShownToDamage(h, old);
  }
  if (Error e = onXScreenChanged(screen, 0, client))
    logProblem(e);
  return true;
}

XHead *findXHeadForPointer(XClient *client, XScreen *screen, int32_t x, int32_t y) {
  XHead *found = nullptr;
  for (XHead *h = screen->heads; h; h = h->next)
    if (h->display && h->server && h->server->masterDisplay && isPointInRect(&h->logicalRect, x, y))
      found = h;
  if (found)
    return found;
  XHead *pannable = nullptr;
  int64_t best = 0;
  for (XHead *h = screen->heads; h; h = h->next) {
    if ((!h->panStepX && !h->panStepY) || h->panModifiers || !h->display)
      continue;
    int64_t d = getDistanceOfRectangleToPoint(&h->logicalRect, x, y);
    if (!pannable || d < best) {
      pannable = h;
      best = d;
    }
  }
  if (pannable) {
    panXHead(pannable, x, y, client, false);
    if (isPointInRect(&pannable->logicalRect, x, y))
      return pannable;
  }
  XHead *nearest = nullptr;
  for (XHead *h = screen->heads; h; h = h->next) {
    if (!h->display)
      continue;
    int64_t d = getDistanceOfRectangleToPoint(&h->logicalRect, x, y);
    if (!nearest || d < best) {
      nearest = h;
      best = d;
    }
  }
  if (!nearest)
    logUNE();
  return nearest;
}

bool findRealPointerOnXScreen(XHead *head, int32_t *x, int32_t *y, uint16_t *state) {
  uint32_t realRoot;
  int32_t rx, ry;
  XHead *under;
  bool clipped;
  return head->screen && realPointerOf(head, &realRoot, &rx, &ry, state) &&
         findXHeadByServerPosition(head->server, realRoot, rx, ry, &under, x, y, &clipped) &&
         under->screen == head->screen;
}

bool isPointerInSameWindow(XClient *client, XHead *from, XHead *to, int32_t x, int32_t y) {
  if (!client || !from || !to || !from->screen || from->screen != to->screen)
    return false;
  XWindow *root = from->screen->rootWindowRecord;
  int32_t mx, my;
  uint16_t state;
  if (!root || !findRealPointerOnXScreen(from, &mx, &my, &state))
    return false;
  return findXWindowByPosition(root, mx, my) == findXWindowByPosition(root, x, y);
}

// ---- The focus with the pointer ----

uint32_t focusWindowOnFocusHead(uint32_t window) {
  XHead *head = displayContext->focusHead;
  if (window == None || window == PointerRoot || !head)
    return window;
  return window2server(window, head, true);
}

void setXFocusOnAllHeads() {
  uint32_t focus = displayContext->focusWindow;
  const XWindow *window = focus != None && focus != PointerRoot ? findXWindow(focus) : nullptr;
  auto setOn = [focus, window](const XHead *h) {
    if (!h->display || (focus != None && focus != PointerRoot && (!window || window->screen != h->screen)))
      return;
    XSetInputFocus(h->display, focusWindow2server(h), static_cast<int>(displayContext->focusRevertTo),
                   CurrentTime);
  };
  XHead *focusHead = displayContext->focusHead;
  for (XScreen *s = displayContext->screens; s; s = s->next)
    for (XHead *h = s->heads; h; h = h->next)
      if (h != focusHead)
        setOn(h);
  if (focusHead)
    setOn(focusHead);
}

bool moveXFocusHead(XHead *head) {
  uint32_t focus = displayContext->focusWindow;
  if (focus != None && focus != PointerRoot) {
    const XWindow *w = findXWindow(focus);
    if (w && w->screen != head->screen)
      return false;
  }
  if (displayContext->focusHead == head)
    return false;
  displayContext->focusHead = head;
  return true;
}

XHead *queryPointerPosition(XServer *server, int32_t *x, int32_t *y) {
  Display *display = server ? server->masterDisplay : nullptr;
  if (!display)
    return nullptr;
  Window root, child;
  int rx, ry, wx, wy;
  unsigned mask;
  // False only says the pointer is on another screen: root and root
  // position still tell where.
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rx, &ry, &wx, &wy, &mask);
  XHead *head;
  bool clipped;
  if (!findXHeadByServerPosition(server, static_cast<uint32_t>(root), rx, ry, &head, x, y, &clipped))
    return nullptr;
  return head;
}

// ---- Following the pointer while it is grabbed ----

namespace {

XPointerTracking &tracking() { return displayContext->pointerTracking; }
XPointerMoves &moves() { return displayContext->pointerMoves; }

void armTrackingTimer() {
  cancelOrder(tracking().timer);
  tracking().timer = newOrderWhenTimeout(tracking().interval, doXPointerTracking, 0);
}

// Inside and on none of the edge pixels: a pointer the server holds on an
// edge is still pushing beyond it.
bool strictlyInside(const Rect &r, int64_t x, int64_t y) {
  return x > r.x && y > r.y && x < int64_t{r.x} + r.width - 1 && y < int64_t{r.y} + r.height - 1;
}

// A pointer pushing against the edge of a continuously following head that
// has no neighbour there: after one pause, to tell a push from a pointer
// passing by, the head pans toward the point (server point px, py on
// `head`) while the pointer stays at the edge.
bool panAtEdge(XHead *head, XHead *target, int32_t px, int32_t py, uint16_t state) {
  XHead *pointerHead = displayContext->pointerHead;
  if (!pointerHead || pointerHead->jump || target != pointerHead || target != head ||
      !isXHeadPanable(head, state))
    return false;
  int32_t mx = px, my = py;
  rootXY2client(&mx, &my, head);
  const Rect &m = head->screen->rect;
  const Rect meta{0, 0, m.width, m.height};
  if (!isPointInRect(&meta, mx, my))
    return false;
  if (!moves().pausedAtEdge)
    pauseAtEdge();
  moves().pausedAtEdge = true;
  uint32_t root;
  int32_t x, y;
  if (!realPointerOf(head, &root, &x, &y))
    return false;
  if (root == head->serverRoot && strictlyInside(head->serverRect, x, y))
    return false;
  panXHead(head, mx, my, nullptr, false);
  return true;
}

} // namespace

bool isPointerTracking() { return tracking().count > 0; }

const XPointerTracking &getXPointerTracking() { return tracking(); }

void startPointerTracking(uint32_t intervalMs) {
  if (tracking().timer) {
    cancelOrder(tracking().timer);
    tracking().timer = nullptr;
  } else {
    tracking().replied = 0;
  }
  if (tracking().count < xPointerTrackingDepth) {
    tracking().intervals[tracking().count++] = intervalMs;
    if (tracking().count == 1 || intervalMs < tracking().interval)
      tracking().interval = intervalMs;
  } else {
    logWarning("Pointer tracking nested too deep: %u ms not recorded", intervalMs);
  }
  doXPointerTracking(0);
}

void stopPointerTracking() {
  if (!tracking().count)
    return;
  if (--tracking().count == 0) {
    cancelOrder(tracking().timer);
    tracking().timer = nullptr;
    return;
  }
  tracking().interval =
      *std::min_element(tracking().intervals, tracking().intervals + tracking().count);
}

void resetPointerTracking() {
  cancelOrder(tracking().timer);
  tracking() = {};
}

Word doXPointerTracking(Word) {
  // A time-out's order is gone once it has run.
  tracking().timer = nullptr;
  if (!tracking().count)
    return 0;
  if (displayContext->pointerHead && upcalls.trackPointer)
    upcalls.trackPointer();
  if (tracking().count)
    armTrackingTimer();
  return 0;
}

bool followXServerScreenMove(XHead *other, XHead *from, int32_t x, int32_t y) {
  if (!other->screen || other->screen != from->screen || !isPointInRect(&other->serverRect, x, y))
    return false;
  rootXY2client(&x, &y, other);
  const Rect &l = other->logicalRect;
  x = static_cast<int32_t>(std::clamp<int64_t>(x, l.x, int64_t{l.x} + std::max(1u, l.width) - 1));
  y = static_cast<int32_t>(std::clamp<int64_t>(y, l.y, int64_t{l.y} + std::max(1u, l.height) - 1));
  if (!upcalls.movePointer) {
    logWIP();
    return true;
  }
  moves().realPointerAlreadyAt = {other, x, y};
  upcalls.movePointer(nullptr, other->screen, x, y, true);
  moves().realPointerAlreadyAt = {};
  return true;
}

bool isRealPointerAlreadyAt(const XHead *head, int32_t x, int32_t y) {
  return head && moves().realPointerAlreadyAt.head == head && moves().realPointerAlreadyAt.x == x &&
         moves().realPointerAlreadyAt.y == y;
}

void undoXServerScreenCrossing(const XHead *other, XHead *from, int32_t *x, int32_t *y) {
  int ux = *x, uy = *y;
  jixUndoScreenCrossingOfPointer(from->display, static_cast<int>(other->serverScreen),
                                 getXHeadGlobalX(other), getXHeadGlobalY(other), *x, *y,
                                 static_cast<int>(from->serverScreen), getXHeadGlobalX(from),
                                 getXHeadGlobalY(from), &ux, &uy);
  // It left the head: a head without a border band still sees it leave.
  const Rect &r = from->serverRect;
  int64_t px = ux, py = uy;
  if (isPointInRect(&r, px, py)) {
    int64_t toLeft = px - r.x, toRight = int64_t{r.x} + r.width - 1 - px, toTop = py - r.y,
            toBottom = int64_t{r.y} + r.height - 1 - py;
    int64_t nearest = std::min({toLeft, toRight, toTop, toBottom});
    if (nearest == toLeft)
      px = int64_t{r.x} - 1;
    else if (nearest == toRight)
      px = int64_t{r.x} + r.width;
    else if (nearest == toTop)
      py = int64_t{r.y} - 1;
    else
      py = int64_t{r.y} + r.height;
  }
  *x = static_cast<int32_t>(std::clamp<int64_t>(px, INT32_MIN, INT32_MAX));
  *y = static_cast<int32_t>(std::clamp<int64_t>(py, INT32_MIN, INT32_MAX));
}

void processPointerPosition(XHead *head, int32_t x, int32_t y, uint16_t state,
                            bool handleCrossing) {
  const Rect &sr = head->serverRect;
  int32_t mx = x, my = y;
  mx = static_cast<int32_t>(std::clamp<int64_t>(mx, sr.x, int64_t{sr.x} + std::max(1u, sr.width) - 1));
  my = static_cast<int32_t>(std::clamp<int64_t>(my, sr.y, int64_t{sr.y} + std::max(1u, sr.height) - 1));
  rootXY2client(&mx, &my, head);
  pointerMoved(head, mx, my, true);
  if (!handleCrossing)
    return;
  bool confined = displayContext->pointerGrab.client && displayContext->pointerGrab.confineTo;
  int64_t px = x, py = y;
  int64_t right = int64_t{sr.x} + sr.width - 1, bottom = int64_t{sr.y} + sr.height - 1;
  if (confined) {
    // The server keeps a confined pointer inside: its edge stands for the
    // border band beyond it.
    if (px == sr.x)
      px--;
    else if (px == right)
      px++;
    if (py == sr.y)
      py--;
    else if (py == bottom)
      py++;
  }
  if (isPointInRect(&sr, px, py)) {
    moves().pausedAtEdge = false;
    return;
  }
  auto narrow = [](int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
  setXScreenCrossingSourcePosition(head, narrow(px - sr.x), narrow(py - sr.y));
  XHead *neighbour = findNeighbourXHead(head, state);
  XHead *target = head;
  int32_t tx = narrow(px), ty = narrow(py);
  if (neighbour && (neighbour->screen == head->screen || !confined)) {
    target = neighbour;
    getXScreenCrossingDestPosition(neighbour, &tx, &ty);
    const Rect &nr = neighbour->serverRect;
    tx = narrow(std::clamp<int64_t>(int64_t{tx} + nr.x, nr.x, int64_t{nr.x} + std::max(1u, nr.width) - 1));
    ty = narrow(std::clamp<int64_t>(int64_t{ty} + nr.y, nr.y, int64_t{nr.y} + std::max(1u, nr.height) - 1));
  }
  rootXY2client(&tx, &ty, target);
  if (!target->screen)
    return;
  if (panAtEdge(head, target, narrow(px), narrow(py), state))
    return;
  moves().pausedAtEdge = false;
  if (upcalls.movePointer)
    upcalls.movePointer(nullptr, target->screen, tx, ty, true);
  else
    logWIP();
}

void onPointerTrackingReply(XServer *server, uint32_t root, int32_t rootX, int32_t rootY,
                            int32_t winX, int32_t winY, bool sameScreen, uint16_t mask,
                            uint8_t queued) {
  if (!tracking().count)
    return;
  tracking().replied = 1;
  int32_t x = sameScreen ? winX : rootX, y = sameScreen ? winY : rootY;
  XHead *head = findXHeadByServerRoot(server, root);
  if (!head) {
    logXHint("Ignoring query pointer reply (unknown root 0x%x) from %s", root,
             server && server->masterDisplay ? DisplayString(server->masterDisplay) : "(none)");
    return;
  }
  int32_t mx, my;
  bool clipped;
  findXHeadByServerPosition(server, root, x, y, &head, &mx, &my, &clipped);
  // One line a poll: what watches the proxy can count the polls it waits for.
  // The polls are the proxy's own pace, not a client's doing: the line is
  // not bounded as a client's lines are.
  uintptr_t source = setLogSource(0);
  logTo(logXHints, "Pointer polled on %s at %d,%d", describeXHead(head), x, y);
  setLogSource(source);
  XHead *pointerHead = displayContext->pointerHead;
  if (pointerHead && pointerHead->server == server && head->serverScreen != pointerHead->serverScreen) {
    if (followXServerScreenMove(head, pointerHead, rootX, rootY))
      return;
    undoXServerScreenCrossing(head, pointerHead, &x, &y);
    head = pointerHead;
  }
  processPointerPosition(head, x, y, mask, queued == xTrackingQueryWhileGrabbed);
}
