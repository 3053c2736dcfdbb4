// The window tree. Geometry, stacking, mapping and gravity follow the X11
// protocol as the sample server implements them; after each change the
// clips and visibilities of the windows under the changed window's parent
// are recomputed from that parent's border clip down, which gives the same
// clip lists, border clips and visibilities as the sample server's
// incremental validation.
#include "Proxy/model/window.h"

#include "Base/logging.h"
#include "Proxy/model/context.h"
#include "Proxy/model/cursor.h"
#include "Proxy/model/grab.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/model/windowinfo.h"
#include "Proxy/model/eventselections.h"
#include "Proxy/model/savesets.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xvisual.h"

#include <X11/X.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

constexpr uint32_t configureMaskAll =
    CWX | CWY | CWWidth | CWHeight | CWBorderWidth | CWSibling | CWStackMode;

// Whether a client other than `client` selected SubstructureRedirect on
// the window (the server then sends that client a request instead).
bool isRedirected(XWindow *parent, XClient *client) { return isRedirectedByOtherClient(parent, client); }

XScreen *screenOfXWindow(void *record) { return static_cast<XWindow *>(record)->screen; }
void freeXWindow(void *record, uint32_t id) { DeleteWindow(static_cast<XWindow *>(record), id); }

// A departing client's windows go from the tops of its trees: those whose
// parent is not its own.
bool headsClientTree(void *record, uint32_t clientNumber) {
  const XWindow *parent = static_cast<XWindow *>(record)->parent;
  uint32_t shift = displayContext->clientIdShift;
  return !parent || (shift < 32 ? parent->id >> shift : 0) != clientNumber;
}

void registerWindowType() {
  setResourceTypeFunctions(resourceWindow, {freeXWindow, screenOfXWindow, headsClientTree});
}

int32_t outerX(const XWindow *w) { return w->x - static_cast<int32_t>(w->borderWidth); }
int32_t outerY(const XWindow *w) { return w->y - static_cast<int32_t>(w->borderWidth); }
int64_t outerWidth(const XWindow *w) { return int64_t{w->width} + 2 * int64_t{w->borderWidth}; }
int64_t outerHeight(const XWindow *w) { return int64_t{w->height} + 2 * int64_t{w->borderWidth}; }

// A box in region coordinates: edges clamped to what regions hold.
RegionBox clampedBox(int64_t x, int64_t y, int64_t width, int64_t height) {
  auto clamp = [](int64_t v) {
    return static_cast<int16_t>(v < regionMinCoordinate   ? regionMinCoordinate
                                : v > regionMaxCoordinate ? regionMaxCoordinate
                                                          : v);
  };
  return {clamp(x), clamp(y), clamp(x + width), clamp(y + height)};
}

RegionBox outerBox(const XWindow *w) {
  return clampedBox(outerX(w), outerY(w), outerWidth(w), outerHeight(w));
}

void setRegionToBox(Region *region, const RegionBox &box) { miRegionReset(region, &box); }

// A shape in window coordinates, moved to the root and intersected.
void intersectShape(Region *region, Region *shape, int32_t x, int32_t y) {
  if (!shape)
    return;
  Region moved;
  miRegionInit(&moved, nullptr, 0);
  if (miRegionCopy(&moved, shape)) {
    moveRegion(&moved, x, y);
    intersectRegion(region, region, &moved);
  } else {
    clearRegion(region);
  }
  endRegionStruct(&moved);
}

void SetWinSize(XWindow *w) {
  setRegionToBox(&w->winSize, clampedBox(w->x, w->y, w->width, w->height));
  if (w->parent)
    intersectRegion(&w->winSize, &w->winSize, &w->parent->winSize);
  intersectShape(&w->winSize, w->boundingShape, w->x, w->y);
  intersectShape(&w->winSize, w->clipShape, w->x, w->y);
}

void SetBorderSize(XWindow *w) {
  // As the server has it, a clip shape counts as a border: it narrows the
  // inside, never the window's outer area.
  if (w->borderWidth == 0 && !w->clipShape) {
    miRegionCopy(&w->borderSize, &w->winSize);
    return;
  }
  setRegionToBox(&w->borderSize, outerBox(w));
  if (w->parent)
    intersectRegion(&w->borderSize, &w->borderSize, &w->parent->winSize);
  intersectShape(&w->borderSize, w->boundingShape, w->x, w->y);
  unionRegion(&w->borderSize, &w->borderSize, &w->winSize);
}

// Root positions and regions of a whole subtree from the origins.
void recomputeSubtree(XWindow *top) {
  for (XWindow *w = top; w; w = treeDownNextUp(w, top)) {
    if (w->parent) {
      w->x = w->parent->x + w->originX;
      w->y = w->parent->y + w->originY;
    }
    SetWinSize(w);
    SetBorderSize(w);
  }
}

void GravityTranslate(int32_t x, int32_t y, int32_t oldX, int32_t oldY, int32_t dw, int32_t dh,
                      uint8_t gravity, int32_t *toX, int32_t *toY) {
  switch (gravity) {
  case NorthGravity: *toX = x + dw / 2, *toY = y; break;
  case NorthEastGravity: *toX = x + dw, *toY = y; break;
  case WestGravity: *toX = x, *toY = y + dh / 2; break;
  case CenterGravity: *toX = x + dw / 2, *toY = y + dh / 2; break;
  case EastGravity: *toX = x + dw, *toY = y + dh / 2; break;
  case SouthWestGravity: *toX = x, *toY = y + dh; break;
  case SouthGravity: *toX = x + dw / 2, *toY = y + dh; break;
  case SouthEastGravity: *toX = x + dw, *toY = y + dh; break;
  case StaticGravity: *toX = oldX, *toY = oldY; break;
  default: *toX = x, *toY = y; break;
  }
}

// ---- Stacking ----

void unlinkSibling(XWindow *w) {
  XWindow *parent = w->parent;
  if (w->prevSib)
    w->prevSib->nextSib = w->nextSib;
  else
    parent->firstChild = w->nextSib;
  if (w->nextSib)
    w->nextSib->prevSib = w->prevSib;
  else
    parent->lastChild = w->prevSib;
  w->nextSib = w->prevSib = nullptr;
}

// Puts w directly above `below` (none: at the bottom).
void linkAbove(XWindow *w, XWindow *below) {
  XWindow *parent = w->parent;
  w->nextSib = below;
  w->prevSib = below ? below->prevSib : parent->lastChild;
  if (w->prevSib)
    w->prevSib->nextSib = w;
  else
    parent->firstChild = w;
  if (below)
    below->prevSib = w;
  else
    parent->lastChild = w;
}

void restack(XWindow *w, XWindow *below) {
  if (w->nextSib == below || w == below)
    return;
  unlinkSibling(w);
  linkAbove(w, below);
}

bool boxesOverlap(const RegionBox &a, const RegionBox &b) {
  return a.x1 < b.x2 && b.x1 < a.x2 && a.y1 < b.y2 && b.y1 < a.y2;
}

// Whether two sibling boxes overlap, their bounding shapes considered.
bool shapesOverlap(const XWindow *w, const RegionBox &box, const XWindow *sibling,
                   const RegionBox &siblingBox) {
  if (!w->boundingShape && !sibling->boundingShape)
    return true;
  Region a, b;
  miRegionInit(&a, &box, 0);
  miRegionInit(&b, &siblingBox, 0);
  // The window's shape at its new place: the box's corner is its outer corner.
  intersectShape(&a, w->boundingShape, box.x1 + static_cast<int32_t>(w->borderWidth),
                 box.y1 + static_cast<int32_t>(w->borderWidth));
  intersectShape(&b, sibling->boundingShape, sibling->x, sibling->y);
  intersectRegion(&a, &a, &b);
  bool overlap = !isRegionEmpty(&a);
  endRegionStruct(&a);
  endRegionStruct(&b);
  return overlap;
}

// Whether a mapped sibling on one side of w (above: prevSib, below:
// nextSib) overlaps w at `box`.
bool anySiblingOverlaps(const XWindow *w, const RegionBox &box, XWindow *XWindow::*toward) {
  for (const XWindow *s = w->*toward; s; s = s->*toward)
    if (s->mapped) {
      RegionBox sbox = outerBox(s);
      if (boxesOverlap(sbox, box) && shapesOverlap(w, box, s, sbox))
        return true;
    }
  return false;
}

bool anyWindowOverlapsMe(const XWindow *w, const RegionBox &box) {
  return anySiblingOverlaps(w, box, &XWindow::prevSib);
}

bool iOverlapAnyWindow(const XWindow *w, const RegionBox &box) {
  return anySiblingOverlaps(w, box, &XWindow::nextSib);
}

bool isSiblingAbove(const XWindow *w, const XWindow *sibling) {
  for (const XWindow *s = w->parent->firstChild; s; s = s->nextSib) {
    if (s == sibling)
      return true;
    if (s == w)
      return false;
  }
  return false;
}

// The window the restacked window goes directly above (none: the bottom).
XWindow *whereDoIGoInTheStack(XWindow *w, XWindow *sibling, const RegionBox &box, uint8_t mode) {
  XWindow *parent = w->parent;
  if (w == parent->firstChild && w == parent->lastChild)
    return nullptr;
  XWindow *first = parent->firstChild;
  auto siblingOverlaps = [&] { return miRectIn(&sibling->borderSize, &box) != regionOut; };
  switch (mode) {
  case Above:
    if (sibling)
      return sibling;
    return w == first ? w->nextSib : first;
  case Below:
    if (sibling)
      return sibling->nextSib != w ? sibling->nextSib : w->nextSib;
    return nullptr;
  case TopIf:
    if (!w->mapped || (sibling && !sibling->mapped))
      return w->nextSib;
    if (sibling)
      return isSiblingAbove(w, sibling) && siblingOverlaps() ? first : w->nextSib;
    return anyWindowOverlapsMe(w, box) ? first : w->nextSib;
  case BottomIf:
    if (!w->mapped || (sibling && !sibling->mapped))
      return w->nextSib;
    if (sibling)
      return !isSiblingAbove(w, sibling) && siblingOverlaps() ? nullptr : w->nextSib;
    return iOverlapAnyWindow(w, box) ? nullptr : w->nextSib;
  case Opposite:
    if (!w->mapped || (sibling && !sibling->mapped))
      return w->nextSib;
    if (sibling) {
      if (!siblingOverlaps())
        return w->nextSib;
      return isSiblingAbove(w, sibling) ? first : nullptr;
    }
    if (anyWindowOverlapsMe(w, box))
      return first;
    if (iOverlapAnyWindow(w, box))
      return nullptr;
    return w->nextSib;
  default:
    return w->nextSib;
  }
}

// ---- Clip validation ----

void setVisibility(XWindow *w, uint8_t visibility, XClient *client) {
  if (w->visibility == visibility)
    return;
  w->visibility = visibility;
  if (upcalls.visibilityChanged)
    upcalls.visibilityChanged(w, client);
}

// How the bounding shape of a window lies in `universe`, box by box as the
// server judges it: each of the shape's boxes, moved to the root and cut to
// the window's outer box, wholly in, wholly out, or neither.
int shapedWindowIn(const Region *universe, const Region *bounding, const RegionBox &outer, int32_t x,
                   int32_t y) {
  bool someIn = false, someOut = false;
  const RegionBox *b = regionBoxes(bounding);
  int count = isRegionEmpty(bounding) ? 0 : regionBoxCount(bounding);
  for (int i = 0; i < count; ++i) {
    auto clampTo = [](int32_t v, int32_t low, int32_t high) { return v < low ? low : v > high ? high : v; };
    RegionBox box;
    box.x1 = static_cast<int16_t>(clampTo(b[i].x1 + x, outer.x1, regionMaxCoordinate));
    box.y1 = static_cast<int16_t>(clampTo(b[i].y1 + y, outer.y1, regionMaxCoordinate));
    box.x2 = static_cast<int16_t>(clampTo(b[i].x2 + x, regionMinCoordinate, outer.x2));
    box.y2 = static_cast<int16_t>(clampTo(b[i].y2 + y, regionMinCoordinate, outer.y2));
    if (box.x1 > box.x2)
      box.x2 = box.x1;
    if (box.y1 > box.y2)
      box.y2 = box.y1;
    switch (miRectIn(universe, &box)) {
    case regionIn:
      if (someOut)
        return regionPart;
      someIn = true;
      break;
    case regionOut:
      if (someIn)
        return regionPart;
      someOut = true;
      break;
    default:
      return regionPart;
    }
  }
  return someIn ? regionIn : regionOut;
}

// The visibility of a window from the area handed to it: its whole outer
// box (unclipped by the parent) inside, partly inside or outside; partly,
// a shaped window is judged by its bounding shape instead.
uint8_t visibilityIn(const XWindow *w, const Region *universe) {
  RegionBox box = outerBox(w);
  switch (miRectIn(universe, &box)) {
  case regionIn:
    return xVisibilityUnobscured;
  case regionPart:
    if (w->boundingShape)
      switch (shapedWindowIn(universe, w->boundingShape, box, w->x, w->y)) {
      case regionIn:
        return xVisibilityUnobscured;
      case regionOut:
        return xVisibilityFullyObscured;
      }
    return xVisibilityPartiallyObscured;
  default:
    return xVisibilityFullyObscured;
  }
}

// Hands the window's inside part of `universe` down its children in
// stacking order; what the children leave is the clip list. `universe` is
// the area given to the window, within its border size, and is used up.
// `client` made the change, for the visibility events it causes.
void computeClips(XWindow *w, Region *universe, bool judgeVisibility, XClient *client) {
  if (judgeVisibility)
    setVisibility(w, visibilityIn(w, universe), client);
  miRegionCopy(&w->borderClip, universe);
  intersectRegion(universe, universe, &w->winSize);
  Region childUniverse;
  miRegionInit(&childUniverse, nullptr, 0);
  for (XWindow *child = w->firstChild; child; child = child->nextSib) {
    if (!child->viewable)
      continue;
    intersectRegion(&childUniverse, universe, &child->borderSize);
    computeClips(child, &childUniverse, true, client);
    subtractRegion(universe, universe, &child->borderSize);
  }
  endRegionStruct(&childUniverse);
  miRegionCopy(&w->clipList, universe);
}

void emptyClips(XWindow *w) {
  clearRegion(&w->clipList);
  clearRegion(&w->borderClip);
}

// Pre-order from `top`, top-most children first; `visit` answers 0 to go
// into the window's children, 1 to skip them, 2 to stop.
template <typename Visit> int walkTree(XWindow *top, Visit visit) {
  for (XWindow *w = top; w;) {
    int result = visit(w);
    if (result == 2)
      return 2;
    if (result == 0 && w->firstChild) {
      w = w->firstChild;
      continue;
    }
    while (w != top && !w->nextSib)
      w = w->parent;
    if (w == top)
      break;
    w = w->nextSib;
  }
  return 1;
}

// ---- Mapping ----

void realizeTree(XWindow *top) {
  walkTree(top, [](XWindow *w) {
    if (!w->mapped)
      return 1;
    w->realized = 1;
    w->viewable = w->windowClass == InputOutput;
    return 0;
  });
}

// Every realized window of the subtree stops being realized, telling the
// focus and grabs; `hints` says why in the log.
void unrealizeTree(XWindow *top, bool hints, XClient *client) {
  walkTree(top, [&](XWindow *w) {
    if (!w->realized)
      return 1;
    w->realized = 0;
    w->viewable = 0;
    w->visibility = xVisibilityNotViewable;
    emptyClips(w);
    onXWindowUnrealized(w, hints, client);
    return 0;
  });
}

// Unmaps without validating; true when the window was viewable.
bool unmapOnly(XWindow *w, bool hints, XClient *client) {
  if (!w->mapped || !w->parent)
    return false;
  bool wasViewable = w->viewable;
  w->mapped = 0;
  if (w->realized)
    unrealizeTree(w, hints, client);
  return wasViewable;
}

bool mapOnly(XWindow *w, XClient *client) {
  if (w->mapped)
    return false;
  if (w->parent && !w->overrideRedirect && isRedirected(w->parent, client))
    return false;
  w->mapped = 1;
  if (!w->parent || w->parent->realized)
    realizeTree(w);
  return w->viewable;
}

// ---- Freeing ----

XWindowRemovals &removals() { return displayContext->windowRemovals; }

// The window's own resources; its info stays a while for late events.
void freeWindowRecord(XWindow *w) {
  if (w->validationPending) {
    auto &pending = removals().uncovered;
    pending.erase(std::find(pending.begin(), pending.end(), w));
  }
  // Its server copies free their pictures and buffers with them.
  for (XPictureLink **list : {&w->pictures, &w->backBuffers, &w->multiBuffers})
    while (XPictureLink *made = *list) {
      FreeResource(made->id, 0);
      if (*list == made) // not in the table: the list lets go of it
        List<XPictureLink>::unlink(*list, made);
    }
  DeleteWindowFromAnySaveSet(w);
  if (w->cursor)
    unreferenceXCursor(w->cursor);
  freeXWindowEventSelections(w);
  endRegionStruct(&w->clipList);
  endRegionStruct(&w->borderClip);
  endRegionStruct(&w->winSize);
  endRegionStruct(&w->borderSize);
  for (Region *shape : {w->clipShape, w->boundingShape, w->inputShape})
    if (shape)
      endRegion(shape);
  // Events about the window may still be on their way.
  keepResponseWindowInfo(w->responseInfo);
  free(w);
}

// Frees a subtree bottom up: every inferior's id goes from the table
// without running the window free function again.
void freeInferiors(XWindow *w) {
  while (XWindow *child = w->firstChild) {
    freeInferiors(child);
    w->firstChild = child->nextSib;
    if (child->realized) {
      child->realized = child->viewable = 0;
      onXWindowUnrealized(child, true, nullptr);
    }
    FreeResource(child->id, resourceWindow);
    freeWindowRecord(child);
  }
  w->lastChild = nullptr;
}

XWindow *newWindowRecord() {
  auto *w = static_cast<XWindow *>(calloc(1, sizeof(XWindow)));
  if (!w)
    return nullptr;
  for (Region *r : {&w->clipList, &w->borderClip, &w->winSize, &w->borderSize})
    miRegionInit(r, nullptr, 0);
  w->winGravity = NorthWestGravity;
  w->bitGravity = ForgetGravity;
  w->visibility = xVisibilityNotViewable;
  w->backingPlanes = 0xffffffff;
  return w;
}

} // namespace

// ---- Making and freeing ----

XWindow *createRootWindowRecord(XScreen *screen, uint32_t id) {
  registerWindowType();
  XWindow *w = newWindowRecord();
  if (!w)
    return nullptr;
  w->id = id;
  w->screen = screen;
  w->visual = screen->rootVisual;
  w->width = screen->rect.width;
  w->height = screen->rect.height;
  w->depth = screen->rootVisual ? screen->rootVisual->depth : 0;
  w->windowClass = InputOutput;
  w->backgroundState = xBackgroundPixmap;
  w->colormap = screen->defaultColormap;
  SetWinSize(w);
  SetBorderSize(w);
  miRegionCopy(&w->clipList, &w->winSize);
  miRegionCopy(&w->borderClip, &w->winSize);
  w->mapped = w->realized = w->viewable = 1;
  w->visibility = xVisibilityUnobscured;
  w->responseInfo = newResponseWindowInfo(w);
  // A failed registration frees the record through the type's function.
  return AddResource(id, resourceWindow, w) ? w : nullptr;
}

XWindow *CreateWindow(uint32_t id, XWindow *parent, int32_t x, int32_t y, uint32_t width,
                      uint32_t height, uint32_t borderWidth, uint8_t windowClass, uint8_t depth,
                      XClient *creator) {
  if (!parent)
    return nullptr;
  registerWindowType();
  XWindow *w = newWindowRecord();
  if (!w)
    return nullptr;
  w->id = id;
  w->windowClass = windowClass == CopyFromParent ? parent->windowClass : windowClass;
  w->depth = w->windowClass == InputOutput && depth == 0 ? parent->depth : depth;
  w->screen = parent->screen;
  w->parent = parent;
  w->creator = creator;
  w->width = width;
  w->height = height;
  w->borderWidth = borderWidth;
  w->originX = x + static_cast<int32_t>(borderWidth);
  w->originY = y + static_cast<int32_t>(borderWidth);
  w->x = parent->x + w->originX;
  w->y = parent->y + w->originY;
  w->backgroundState = xBackgroundNone;
  linkAbove(w, parent->firstChild);
  SetWinSize(w);
  SetBorderSize(w);
  w->responseInfo = newResponseWindowInfo(w);
  return w;
}

void DeleteWindow(XWindow *window, uint32_t) {
  XWindow *parent = window->parent;
  bool wasViewable = unmapOnly(window, false, nullptr);
  // While the whole subtree is still there to tell which grabs it takes.
  dropXPassiveGrabsOfWindow(window);
  freeInferiors(window);
  if (window->realized) // a root window
    onXWindowUnrealized(window, false, nullptr);
  if (parent)
    unlinkSibling(window);
  freeWindowRecord(window);
  // The area it covered shows what lies below it again.
  if (!wasViewable || !parent)
    return;
  if (removals().depth == 0) {
    validateXWindowChildren(parent, nullptr);
  } else if (!parent->validationPending) {
    parent->validationPending = 1;
    removals().uncovered.push_back(parent);
  }
}

void beginXWindowRemovals() { ++removals().depth; }

void endXWindowRemovals() {
  if (removals().depth == 0 || --removals().depth > 0)
    return;
  // Validating may not free windows, but take each off first all the same.
  while (!removals().uncovered.empty()) {
    XWindow *parent = removals().uncovered.back();
    removals().uncovered.pop_back();
    parent->validationPending = 0;
    validateXWindowChildren(parent, nullptr);
  }
}

namespace {


// The area the parent's clip list and the marked children (viewable
// children of `parent`, in stacking order) hold, with `freed` beside it,
// is handed down the marked children again; what they leave is the
// parent's clip list. Children that are not marked keep their clips.
void revalidateMarked(XWindow *parent, const std::vector<XWindow *> &marked, Region *freed,
                      XClient *client) {
  Region available;
  miRegionInit(&available, nullptr, 0);
  miRegionCopy(&available, &parent->clipList);
  if (freed)
    unionRegion(&available, &available, freed);
  for (XWindow *m : marked)
    unionRegion(&available, &available, &m->borderClip);
  Region given;
  miRegionInit(&given, nullptr, 0);
  for (XWindow *m : marked) {
    intersectRegion(&given, &available, &m->borderSize);
    computeClips(m, &given, true, client);
    subtractRegion(&available, &available, &m->borderSize);
  }
  endRegionStruct(&given);
  miRegionCopy(&parent->clipList, &available);
  endRegionStruct(&available);
}

// The viewable siblings below `w` whose border may overlap its border.
// This walk runs for every map, unmap and destroy of a window with many
// siblings, so it reads the boxes in place.
void markSiblingsBelow(XWindow *w, std::vector<XWindow *> *marked) {
  const RegionBox box = w->borderSize.extents;
  for (XWindow *s = w->nextSib; s; s = s->nextSib)
    if (s->viewable && boxesOverlap(s->borderSize.extents, box))
      marked->push_back(s);
}

// A window just made viewable takes its area from the parent's clip list
// and from the siblings below it that it overlaps; nothing else changes.
// So only those are recomputed, as the sample server's validation marks
// them, instead of every child of the parent: mapping many windows into
// one parent stays linear. The results equal the whole recomputation.
void validateMappedXWindow(XWindow *w, XClient *client) {
  XWindow *parent = w->parent;
  if (!parent || !parent->viewable)
    return;
  std::vector<XWindow *> marked{w};
  markSiblingsBelow(w, &marked);
  revalidateMarked(parent, marked, nullptr, client);
}

// What a viewable window leaves when it is unmapped or destroyed: the
// area it held goes to the siblings below it that it overlapped, and to
// the parent. Noted before the window goes, applied after.
struct UncoveredArea {
  XWindow *parent = nullptr;
  std::vector<uint32_t> below; // ids: the window's freeing may free others
  Region area;
};

void noteUncovered(XWindow *w, UncoveredArea *uncovered) {
  uncovered->parent = w->parent;
  std::vector<XWindow *> marked;
  markSiblingsBelow(w, &marked);
  for (XWindow *m : marked)
    uncovered->below.push_back(m->id);
  miRegionInit(&uncovered->area, nullptr, 0);
  miRegionCopy(&uncovered->area, &w->borderClip);
}

void validateUncovered(UncoveredArea *uncovered, XClient *client) {
  XWindow *parent = uncovered->parent;
  std::vector<XWindow *> marked;
  bool known = true;
  for (uint32_t id : uncovered->below) {
    XWindow *m = findXWindow(id);
    known = known && m && m->parent == parent && m->viewable;
    if (known)
      marked.push_back(m);
  }
  if (!known)
    validateXWindowChildren(parent, client);
  else if (parent->viewable)
    revalidateMarked(parent, marked, &uncovered->area, client);
  endRegionStruct(&uncovered->area);
}

} // namespace

void DestroyWindow(XWindow *window, XClient *client) {
  XWindow *parent = window->parent;
  bool uncovers = window->viewable && parent && parent->viewable;
  UncoveredArea uncovered;
  if (uncovers)
    noteUncovered(window, &uncovered);
  // Unmapped first, so that what it uncovers is judged in the client's name.
  unmapOnly(window, false, client);
  FreeResource(window->id, 0);
  if (uncovers)
    validateUncovered(&uncovered, client);
}

void DestroySubwindows(XWindow *window, XClient *client) {
  UnmapSubwindows(window, client);
  while (XWindow *child = window->lastChild) {
    FreeResource(child->id, 0);
    if (window->lastChild == child) // not in the table: free it here
      DeleteWindow(child, child->id);
  }
}

// ---- Changing ----

uint8_t ConfigureWindow(XWindow *w, uint32_t mask, const uint32_t *values, XClient *client) {
  if (w->windowClass == InputOnly && (mask & CWBorderWidth))
    return BadMatch;
  if ((mask & CWSibling) && !(mask & CWStackMode))
    return BadMatch;
  XWindow *parent = w->parent;
  int32_t bw = static_cast<int32_t>(w->borderWidth);
  // The outer corner relative to the parent's inside, as the request gives it.
  int32_t x = parent ? w->x - parent->x - bw : 0, y = parent ? w->y - parent->y - bw : 0;
  uint32_t width = w->width, height = w->height, borderWidth = w->borderWidth;
  XWindow *sibling = nullptr;
  uint8_t stackMode = Above;
  const uint32_t *v = values;
  if (mask & CWX)
    x = static_cast<int16_t>(*v++);
  if (mask & CWY)
    y = static_cast<int16_t>(*v++);
  if (mask & CWWidth) {
    width = static_cast<uint16_t>(*v++);
    if (!width)
      return BadValue;
  }
  if (mask & CWHeight) {
    height = static_cast<uint16_t>(*v++);
    if (!height)
      return BadValue;
  }
  if (mask & CWBorderWidth)
    borderWidth = static_cast<uint16_t>(*v++);
  if (mask & CWSibling) {
    sibling = findXWindow(*v++);
    if (!sibling)
      return BadWindow;
    if (sibling == w || sibling->parent != parent)
      return BadMatch;
  }
  if (mask & CWStackMode) {
    uint32_t mode = *v++;
    if (mode > Opposite)
      return BadValue;
    stackMode = static_cast<uint8_t>(mode);
  }
  if (mask & ~configureMaskAll)
    return BadValue;
  if (!parent)
    return Success;
  XWindow *below = w->nextSib;
  if (mask & CWStackMode) {
    RegionBox box = clampedBox(int64_t{parent->x} + x, int64_t{parent->y} + y,
                               int64_t{width} + 2 * int64_t{borderWidth},
                               int64_t{height} + 2 * int64_t{borderWidth});
    below = whereDoIGoInTheStack(w, sibling, box, stackMode);
  }
  if (!w->overrideRedirect && isRedirected(parent, client))
    return Success;
  int32_t newOriginX = x + static_cast<int32_t>(borderWidth);
  int32_t newOriginY = y + static_cast<int32_t>(borderWidth);
  bool moved = newOriginX != w->originX || newOriginY != w->originY;
  bool resized = width != w->width || height != w->height;
  bool reborder = borderWidth != w->borderWidth;
  bool restacked = (mask & CWStackMode) && below != w->nextSib && below != w;
  if (!moved && !resized && !reborder && !restacked)
    return Success;
  int32_t oldX = w->x, oldY = w->y;
  int32_t dw = static_cast<int32_t>(width) - static_cast<int32_t>(w->width);
  int32_t dh = static_cast<int32_t>(height) - static_cast<int32_t>(w->height);
  w->originX = newOriginX;
  w->originY = newOriginY;
  w->width = width;
  w->height = height;
  w->borderWidth = borderWidth;
  w->x = parent->x + newOriginX;
  w->y = parent->y + newOriginY;
  if (restacked)
    restack(w, below);
  if (resized) {
    int32_t dx = w->x - oldX, dy = w->y - oldY;
    for (XWindow *child = w->firstChild; child; child = child->nextSib) {
      if (child->winGravity == UnmapGravity) {
        // The window's own validation covers the children it unmaps.
        unmapOnly(child, true, client);
        continue;
      }
      if (child->winGravity == NorthWestGravity)
        continue;
      GravityTranslate(child->originX, child->originY, child->originX - dx, child->originY - dy,
                       dw, dh, child->winGravity, &child->originX, &child->originY);
    }
  }
  recomputeSubtree(w);
  if (parent->viewable)
    validateXWindowChildren(parent, client);
  return Success;
}

uint8_t CirculateWindow(XWindow *parent, uint8_t direction, XClient *client) {
  XWindow *w = nullptr;
  if (direction == RaiseLowest) {
    for (w = parent->lastChild; w && !(w->mapped && anyWindowOverlapsMe(w, outerBox(w)));
         w = w->prevSib) {
    }
  } else {
    for (w = parent->firstChild; w && !(w->mapped && iOverlapAnyWindow(w, outerBox(w)));
         w = w->nextSib) {
    }
  }
  if (!w || isRedirected(parent, client))
    return Success;
  restack(w, direction == RaiseLowest ? parent->firstChild : nullptr);
  if (parent->viewable)
    validateXWindowChildren(parent, client);
  return Success;
}

uint8_t ReparentWindow(XWindow *w, XWindow *newParent, int32_t x, int32_t y, XClient *client) {
  if (newParent->screen != w->screen)
    return BadMatch;
  if (newParent->windowClass == InputOnly && w->windowClass != InputOnly)
    return BadMatch;
  if (w->backgroundState == xBackgroundParentRelative && w->depth != newParent->depth)
    return BadMatch;
  if (newParent == w || isXWindowInferior(newParent, w))
    return BadMatch;
  if (!w->parent)
    return BadMatch;
  bool wasMapped = w->mapped;
  if (wasMapped)
    UnmapWindow(w, client, false);
  unlinkSibling(w);
  w->parent = newParent;
  linkAbove(w, newParent->firstChild);
  w->originX = x + static_cast<int32_t>(w->borderWidth);
  w->originY = y + static_cast<int32_t>(w->borderWidth);
  recomputeSubtree(w);
  if (wasMapped)
    MapWindow(w, client);
  return Success;
}


void MapWindow(XWindow *w, XClient *client) {
  if (mapOnly(w, client) && w->parent)
    validateMappedXWindow(w, client);
}

void MapSubwindows(XWindow *w, XClient *client) {
  bool redirected = isRedirected(w, client);
  bool any = false;
  for (XWindow *child = w->firstChild; child; child = child->nextSib) {
    if (child->mapped || (redirected && !child->overrideRedirect))
      continue;
    any |= mapOnly(child, client);
  }
  if (any)
    validateXWindowChildren(w, client);
}

void UnmapWindow(XWindow *w, XClient *client, bool fromDestroy) {
  if (fromDestroy || !w->viewable || !w->parent || !w->parent->viewable) {
    unmapOnly(w, !fromDestroy, client);
    return;
  }
  UncoveredArea uncovered;
  noteUncovered(w, &uncovered);
  unmapOnly(w, true, client);
  validateUncovered(&uncovered, client);
}

void UnmapSubwindows(XWindow *w, XClient *client) {
  bool any = false;
  for (XWindow *child = w->lastChild; child; child = child->prevSib)
    any |= unmapOnly(child, true, client);
  if (any)
    validateXWindowChildren(w, client);
}

void miMoveWindow(XWindow *w, int32_t x, int32_t y, XWindow *nextSibling, XClient *client) {
  XWindow *parent = w->parent;
  if (!parent)
    return;
  w->originX = x + static_cast<int32_t>(w->borderWidth);
  w->originY = y + static_cast<int32_t>(w->borderWidth);
  if (nextSibling != w && (!nextSibling || nextSibling->parent == parent))
    restack(w, nextSibling);
  recomputeSubtree(w);
  if (parent->viewable)
    validateXWindowChildren(parent, client);
}

void miSetShape(XWindow *w, XClient *client) {
  recomputeSubtree(w);
  if (w->parent && w->parent->viewable)
    validateXWindowChildren(w->parent, client);
  else if (!w->parent)
    validateXWindowChildren(w, client);
}

void validateXWindowChildren(XWindow *parent, XClient *client) {
  if (!parent || !parent->viewable)
    return;
  Region universe;
  miRegionInit(&universe, nullptr, 0);
  miRegionCopy(&universe, &parent->borderClip);
  computeClips(parent, &universe, false, client);
  endRegionStruct(&universe);
}

// ---- Walking ----

int TraverseTree(XWindow *window, int (*visit)(XWindow *, void *), void *data) {
  return walkTree(window, [&](XWindow *w) { return visit(w, data); });
}

XWindow *treeDownNextUp(XWindow *w, XWindow *subtreeRoot) {
  if (w->firstChild)
    return w->firstChild;
  while (w != subtreeRoot) {
    if (w->nextSib)
      return w->nextSib;
    w = w->parent;
  }
  return nullptr;
}

bool isXWindowInferior(const XWindow *window, const XWindow *ancestor) {
  for (const XWindow *w = window ? window->parent : nullptr; w; w = w->parent)
    if (w == ancestor)
      return true;
  return false;
}

Rect getXWindowRootRect(const XWindow *window) {
  int64_t x = 0, y = 0;
  for (const XWindow *w = window; w->parent; w = w->parent) {
    x += int64_t{w->x} + w->borderWidth;
    y += int64_t{w->y} + w->borderWidth;
  }
  return {static_cast<int32_t>(x), static_cast<int32_t>(y), window->width, window->height};
}

bool getXWindowGeometry(uint32_t id, XScreen **screen, Rect *rect) {
  XWindow *window = findXWindow(id);
  if (!window || !window->screen)
    return false;
  *screen = window->screen;
  *rect = getXWindowRootRect(window);
  return true;
}

Region *getXWindowBorderRegion(const XWindow *w) {
  RegionBox box = outerBox(w);
  Region *region = miRegionCreate(&box, 0);
  if (!region || !w->boundingShape)
    return region;
  if (!miRegionCopy(region, w->boundingShape)) {
    endRegion(region);
    return nullptr;
  }
  moveRegion(region, w->x, w->y);
  return region;
}

XVisual *findVisualByDrawable(uint32_t id) {
  XWindow *window = findXWindow(id);
  return window ? window->visual : nullptr;
}
