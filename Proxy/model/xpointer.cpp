// Crossing between heads.
#include "Proxy/model/xpointer.h"

#include "Proxy/model/context.h"
#include "Proxy/model/translate.h"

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
  bool outside = x < s.x || y < s.y || int64_t{x} >= int64_t{s.x} + s.width ||
                 int64_t{y} >= int64_t{s.y} + s.height;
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
