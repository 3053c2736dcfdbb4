// Head placement and meta-screen geometry: turning the placement settings of
// heads and meta screens into their rectangles and physical places.
#include "Proxy/model/eventselections.h"
#include "Proxy/model/keepvisible.h"
#include "Proxy/model/xscreen.h"

#include "Base/logging.h"
#include "Proxy/model/xclient.h"
#include "Proxy/config/settings.h"
#include "Proxy/model/context.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xpointer.h"
#include "Proxy/wire/xbuilders.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t maxBorderWidth = 32767;
constexpr int maxScreenPlacementDepth = 99;
// Bits of a screen change that move physical places.
constexpr uint32_t screenGeometryChanges = 0xc7e;
constexpr uint32_t screenSizeChanges = 0x6;
constexpr uint32_t screenPassedChanges = 0x2000 | 0x4000;
// Changes of a head that move its logical rectangle.
constexpr uint32_t headPlaceChanges = headValueOffsetX | headValueOffsetY | headValueLogicalX |
                                      headValueLogicalY | headChangedLogicalWidth |
                                      headChangedLogicalHeight;

const char *describeChanger(const XClient *client) {
  return client ? tempPrintf("client %u", client->number) : "no client";
}

int64_t clampTo(int64_t value, int64_t low, int64_t high) {
  return std::max(low, std::min(high, value));
}

int32_t toInt32(int64_t value) { return static_cast<int32_t>(clampTo(value, INT32_MIN, INT32_MAX)); }

// The logical x of a head placed by `direction` relative to R, before the
// offset: same column, left of R or right of R.
int64_t placeAlongX(uint32_t direction, const Rect &r, uint32_t ownWidth) {
  switch (direction) {
  case 2: case 6: case 8:
    return int64_t{r.x} - ownWidth;
  case 3: case 7: case 9:
    return int64_t{r.x} + r.width;
  default:
    return r.x;
  }
}

int64_t placeAlongY(uint32_t direction, const Rect &r, uint32_t ownHeight) {
  switch (direction) {
  case 4: case 6: case 7:
    return int64_t{r.y} - ownHeight;
  case 5: case 8: case 9:
    return int64_t{r.y} + r.height;
  default:
    return r.y;
  }
}

// While clients are connected a head stays inside its meta screen.
int64_t clipLogical(int64_t value, uint32_t size, uint32_t screenSize, const char *axis) {
  int64_t clipped = value;
  if (clipped < 0)
    clipped = 0;
  else if (clipped + size > screenSize)
    clipped = int64_t{screenSize} - size; // the right edge less the width, plus one
  if (clipped != value)
    logStep("Clipped logical %s to %lld...", axis, static_cast<long long>(clipped));
  return clipped;
}

// One axis of the head's rectangle on its server screen, as setXHeadValues
// works it out.
struct ServerAxis {
  int32_t position;
  uint32_t size;
};

ServerAxis placeServerAxis(uint32_t mask, uint32_t positionBit, uint32_t sizeBit, int32_t position,
                           int32_t size, ServerAxis current, uint32_t screenSize, uint32_t border,
                           bool borderGiven) {
  int64_t screen = screenSize;
  int64_t x = current.position;
  if (mask & positionBit)
    x = borderGiven ? clampTo(position, 0, screen)
                    : clampTo(position, border, std::max<int64_t>(border, screen - 2 * int64_t{border}));
  int64_t width = current.size;
  if (mask & sizeBit) {
    if (size > 0)
      width = size;
    else if (size < 0)
      width = size + screen - x;
    else
      width = screen - 2 * int64_t{border};
  }
  if (mask & (positionBit | sizeBit))
    width = std::min(width, screen - x - (borderGiven ? 0 : int64_t{border}));
  return ServerAxis{static_cast<int32_t>(x), static_cast<uint32_t>(clampTo(width, 1, UINT32_MAX))};
}

} // namespace

bool isXHeadPlacementConfigured() {
  for (HeadConfig *h = config.heads; h; h = h->next)
    if (h->values.panStepX || h->values.panStepY)
      return true;
  for (ConfigMetaScreen *m = config.metaScreens; m; m = m->next) {
    uint32_t d = m->values.direction;
    if (m == config.metaScreens ? d != 0 : d != 0 && d != 3)
      return true;
  }
  for (HeadConfig *h = config.heads; h; h = h->next) {
    uint32_t d = h->values.direction;
    if (h == config.heads ? d != 0 : d != 3)
      return true;
  }
  return false;
}

bool setXHeadBorder(XHead *head, int32_t width) {
  int64_t border = width == -1 ? (isXHeadPlacementConfigured() ? 1 : 0) : width;
  border = clampTo(border, 0, maxBorderWidth);
  if (head->width && head->height)
    border = std::min<int64_t>(border, std::max(head->width / 2, head->height / 2));
  bool changed = head->borderWidth != static_cast<uint32_t>(border);
  head->borderWidth = static_cast<uint32_t>(border);
  return changed;
}

Error changeXHeadTags(XHead *head, uint32_t tags, bool *changed) {
  *changed = false;
  XScreen *screen = head->screen;
  if ((tags & headTagGLX) && screen && screen->glHead != head) {
    screen->glHead = head;
    *changed = true;
  }
  uint32_t optimized = (tags & headTagOptimizedDraw) ? 1 : 0;
  if (optimized != head->optimizedDraw) {
    head->optimizedDraw = optimized;
    if (optimized)
      proxy.restrictedHeads++;
    else if (proxy.restrictedHeads)
      proxy.restrictedHeads--;
    *changed = true;
  }
  if ((tags & headTagColor) && screen && screen->colorHead != head) {
    screen->colorHead = head;
    *changed = true;
  }
  return nullptr;
}

namespace {

// Requests for a head's windows on the client's first server connection,
// behind what the client sent there; false without a client or connection.
bool clientWriter(XClient *client, XRequestWriter *writer) {
  return client && upcalls.clientRequestWriter && upcalls.clientRequestWriter(client, writer);
}

void sentOrLogged(bool written) {
  if (!written)
    logProblem(outOfMemoryError());
}

void flushClient(XClient *client) {
  if (client && upcalls.flushClientRequests)
    if (Error e = upcalls.flushClientRequests(client))
      logProblem(e);
}

} // namespace

void updateXHeadRootWindow(XHead *head, XClient *client, bool moveOnly) {
  if (!head->rootWindow || !head->screen)
    return;
  int32_t x = -head->logicalRect.x, y = -head->logicalRect.y;
  uint32_t width = std::max(1u, head->screen->rect.width);
  uint32_t height = std::max(1u, head->screen->rect.height);
  XRequestWriter writer;
  if (clientWriter(client, &writer)) {
    sentOrLogged(moveOnly ? sendXMoveWindow(writer, head->rootWindow, x, y)
                          : sendXMoveResizeWindow(writer, head->rootWindow, x, y, width, height));
    return;
  }
  if (!head->display)
    return;
  if (moveOnly)
    XMoveWindow(head->display, head->rootWindow, x, y);
  else
    XMoveResizeWindow(head->display, head->rootWindow, x, y, width, height);
}

void moveResizeXHeadWindows(XHead *head, XClient *client) {
  if (!head->display || !head->backgroundWindow)
    return;
  const Rect &s = head->serverRect;
  int b = static_cast<int>(head->borderWidth);
  // The background window is the proxy's alone: always its own connection.
  XMoveResizeWindow(head->display, head->backgroundWindow, s.x - b, s.y - b,
                    s.width + 2 * head->borderWidth, s.height + 2 * head->borderWidth);
  if (!head->viewWindow)
    return;
  XRequestWriter writer;
  if (clientWriter(client, &writer)) {
    sentOrLogged(sendXMoveResizeWindow(writer, head->viewWindow, b, b, s.width, s.height));
    flushClient(client);
    return;
  }
  XMoveResizeWindow(head->display, head->viewWindow, b, b, s.width, s.height);
}

namespace {

enum PlaceChange { placeKept, placeMoveOnly, placeMoveResize };

// The head's windows follow its new rectangles. A pointer on the head's
// server is read before they move and put back there after (in the new
// layout's meta-screen terms), and the head under it is found anew.
void moveXHeadWindowsKeepingPointer(XHead *head, XClient *client, PlaceChange place,
                                    bool serverChanged) {
  XHead *pointerHead = displayContext->pointerHead;
  bool pointerHere = pointerHead && pointerHead->server == head->server && head->server;
  int32_t px = 0, py = 0;
  XHead *under = pointerHere ? queryPointerPosition(head->server, &px, &py) : nullptr;
  if (place != placeKept)
    updateXHeadRootWindow(head, client, place == placeMoveOnly);
  if (serverChanged)
    moveResizeXHeadWindows(head, client);
  flushClient(client);
  XFlush(head->display);
  XScreen *screen = under ? under->screen : nullptr;
  if (screen && screen == pointerHead->screen && isPointInRect(&screen->rect, px, py)) {
    if (upcalls.movePointer)
      upcalls.movePointer(client, screen, px, py, true);
    if (client && upcalls.syncClientRequests)
      if (Error e = upcalls.syncClientRequests(client))
        logWarning("%s", e);
    int32_t qx, qy;
    if (XHead *found = queryPointerPosition(head->server, &qx, &qy))
      pointerMoved(found, qx, qy, false);
  }
  // The tree's clips depend on nothing a head shows, but they are made
  // anew as after any change of what the heads show.
  if (XWindow *root = head->screen ? head->screen->rootWindowRecord : nullptr; root && root->firstChild)
    validateXWindowChildren(root, client);
}

} // namespace

Error setXHeadValues(XClient *client, XHead *head, uint32_t mask, const XHeadValues *v) {
  uint32_t changes = 0;
  const char *text = describeXHead(head);

  // The name.
  if ((mask & headValueName) && v->name && strcmp(head->name, v->name) != 0) {
    snprintf(head->name, sizeof head->name, "%s", v->name);
    changes |= headValueName;
    text = describeXHead(head);
  }

  // The direction and the head it refers to.
  int32_t offsetX = (mask & headValueOffsetX) ? v->offsetX : 0;
  int32_t offsetY = (mask & headValueOffsetY) ? v->offsetY : 0;
  if ((mask & headValueDirection) && v->direction != head->direction) {
    if (v->direction > 9)
      return newError("Invalid direction %d for screen %s", static_cast<int>(v->direction), text);
    if (v->direction != 0 && !(mask & headValueRelativeHead))
      return newError("Specified direction %d for screen %s but no relativeTo screen given",
                       static_cast<int>(v->direction), text);
    if (v->direction == 0)
      head->relativeHead = nullptr;
    mask |= headValueOffsetX | headValueOffsetY;
    head->direction = static_cast<uint8_t>(v->direction);
    changes |= headValueDirection;
  }
  if ((mask & headValueRelativeHead) && head->direction != 0) {
    XHead *relative = nullptr;
    if (v->relativeHead == 0) {
      head->direction = 0;
    } else {
      relative = findXHeadById(v->relativeHead);
      if (!relative)
        return newError("Invalid relativeTo xid 0x%x for %s", v->relativeHead, text);
      if (relative == head)
        return newError("Cyclic relative positioning for %s", text);
    }
    if (relative != head->relativeHead) {
      head->relativeHead = relative;
      changes |= headValueRelativeHead;
    }
  }

  // The border.
  uint32_t oldBorder = head->borderWidth;
  bool borderGiven = mask & headValueBorderWidth;
  bool borderChanged = borderGiven && setXHeadBorder(head, v->borderWidth);
  if (borderChanged)
    changes |= headValueBorderWidth;

  // The server rectangle; its size is the logical size too. A head
  // that showed the whole screen but the border keeps doing so with a new
  // border given alone, rather than keeping a band of the old width.
  Rect oldServer = head->serverRect;
  auto wholeAxis = [oldBorder](int32_t position, uint32_t size, uint32_t screen) {
    return position == static_cast<int32_t>(oldBorder) &&
           size == std::max(1u, screen - std::min(screen, 2 * oldBorder));
  };
  uint32_t axisMask = mask;
  XHeadValues axisValues = *v;
  if (borderChanged && !(mask & (headValueServerX | headValueServerWidth)) &&
      wholeAxis(oldServer.x, oldServer.width, head->width)) {
    axisMask |= headValueServerX | headValueServerWidth;
    axisValues.serverX = static_cast<int32_t>(head->borderWidth);
    axisValues.serverWidth = 0;
  }
  if (borderChanged && !(mask & (headValueServerY | headValueServerHeight)) &&
      wholeAxis(oldServer.y, oldServer.height, head->height)) {
    axisMask |= headValueServerY | headValueServerHeight;
    axisValues.serverY = static_cast<int32_t>(head->borderWidth);
    axisValues.serverHeight = 0;
  }
  ServerAxis ax = placeServerAxis(axisMask, headValueServerX, headValueServerWidth,
                                  axisValues.serverX, axisValues.serverWidth,
                                  {oldServer.x, oldServer.width}, head->width, head->borderWidth,
                                  borderGiven);
  ServerAxis ay = placeServerAxis(axisMask, headValueServerY, headValueServerHeight,
                                  axisValues.serverY, axisValues.serverHeight,
                                  {oldServer.y, oldServer.height}, head->height,
                                  head->borderWidth, borderGiven);
  head->serverRect = Rect{ax.position, ay.position, ax.size, ay.size};
  if (ax.position != oldServer.x)
    changes |= headValueServerX;
  if (ay.position != oldServer.y)
    changes |= headValueServerY;
  if (ax.size != oldServer.width)
    changes |= headValueServerWidth | headChangedLogicalWidth;
  if (ay.size != oldServer.height)
    changes |= headValueServerHeight | headChangedLogicalHeight;
  head->logicalRect.width = ax.size;
  head->logicalRect.height = ay.size;
  bool serverChanged = memcmp(&oldServer, &head->serverRect, sizeof oldServer) != 0;

  // The logical place, absolute or relative to another head.
  Rect oldLogical = head->logicalRect;
  const XHead *r = head->direction ? head->relativeHead : nullptr;
  bool clip = proxy.clientCount > 0 && head->screen;
  if ((mask & headValueLogicalX) || ((mask & headValueOffsetX) && r)) {
    int64_t x = (mask & headValueLogicalX)
                    ? v->logicalX
                    : placeAlongX(head->direction, r->logicalRect, head->logicalRect.width) + offsetX;
    if (clip)
      x = clipLogical(x, head->logicalRect.width, head->screen->rect.width, "x");
    head->logicalRect.x = toInt32(x);
  }
  if ((mask & headValueLogicalY) || ((mask & headValueOffsetY) && r)) {
    int64_t y = (mask & headValueLogicalY)
                    ? v->logicalY
                    : placeAlongY(head->direction, r->logicalRect, head->logicalRect.height) + offsetY;
    if (clip)
      y = clipLogical(y, head->logicalRect.height, head->screen->rect.height, "y");
    head->logicalRect.y = toInt32(y);
  }
  if (head->logicalRect.x != oldLogical.x)
    changes |= headValueLogicalX;
  if (head->logicalRect.y != oldLogical.y)
    changes |= headValueLogicalY;
  bool placeChanged = head->logicalRect.x != oldLogical.x || head->logicalRect.y != oldLogical.y;

  // Pointer scale, wrapping, tags, panning and its modifiers.
  if ((mask & headValuePointerScale) &&
      (v->pointerScaleX != head->pointerScaleX || v->pointerScaleY != head->pointerScaleY)) {
    if (!(v->pointerScaleX > 0) || !(v->pointerScaleY > 0))
      return newError("Invalid pointer scaling factor on %s", text);
    head->pointerScaleX = v->pointerScaleX;
    head->pointerScaleY = v->pointerScaleY;
    changes |= headValuePointerScale;
  }
  if ((mask & headValueWrapX) && head->crossing.wrapX != v->wrapX) {
    head->crossing.wrapX = v->wrapX;
    changes |= headValueWrapX;
  }
  if ((mask & headValueWrapY) && head->crossing.wrapY != v->wrapY) {
    head->crossing.wrapY = v->wrapY;
    changes |= headValueWrapY;
  }
  if (mask & headValueTags) {
    bool changed;
    if (Error e = changeXHeadTags(head, v->tags, &changed))
      return e;
    if (changed)
      changes |= headValueTags;
  }
  if ((mask & headValuePanStepX) && head->panStepX != v->panStepX) {
    head->panStepX = static_cast<uint16_t>(std::min<uint32_t>(v->panStepX, UINT16_MAX));
    changes |= headValuePanStepX;
  }
  if ((mask & headValuePanStepY) && head->panStepY != v->panStepY) {
    head->panStepY = static_cast<uint16_t>(std::min<uint32_t>(v->panStepY, UINT16_MAX));
    changes |= headValuePanStepY;
  }
  if (mask & headValueFollowFlags) {
    uint16_t modifiers = static_cast<uint16_t>(v->followFlags & 0xff);
    uint8_t jump = (v->followFlags & headFollowJump) ? 1 : 0;
    if (modifiers != head->panModifiers || jump != head->jump) {
      head->panModifiers = modifiers;
      head->jump = jump;
      changes |= headValueFollowFlags;
    }
  }

  // Nothing that moves windows changed: done.
  if (!serverChanged && !borderChanged && !placeChanged) {
    if (changes)
      onXHeadChanged(head, false, changes, client);
    return nullptr;
  }

  // Keep the head's windows on the server in line with the new place: a
  // move alone when the call gave exactly the logical x and y.
  bool moveOnly = (mask & (headValueLogicalX | headValueLogicalY)) ==
                      (headValueLogicalX | headValueLogicalY) &&
                  !serverChanged;
  PlaceChange place = !placeChanged ? placeKept : moveOnly ? placeMoveOnly : placeMoveResize;
  if (head->display && head->backgroundWindow)
    moveXHeadWindowsKeepingPointer(head, client, place, serverChanged || borderChanged);

  // The geometry derived from the place, and the change's log line.
  updateXHeadGeometry(head);
  onXHeadChanged(head, false, changes, client);
  return nullptr;
}

void onXHeadChanged(XHead *head, bool created, uint32_t changes, const XClient *client) {
  if (created)
    logStep("%s created by %s (%s, %ux%u mm) ...", describeXHead(head),
            describeChanger(client), describeRect(&head->logicalRect), head->widthMM,
            head->heightMM);
  else
    logStep("%s changed by %s (%s, mask 0x%x) ...", describeXHead(head),
            describeChanger(client), describeRect(&head->logicalRect), changes);
  updateXHeadGeometry(head);
  // The pointer's head moved under it: the pointer keeps its meta-screen
  // position, on whichever head now shows it.
  if (!created && head == displayContext->pointerHead && (changes & headPlaceChanges) && head->screen) {
    int32_t x = displayContext->pointerX, y = displayContext->pointerY;
    logStep("Pointer repositioned to screen %u +%d+%d...", head->screen->number, x, y);
    displayContext->pointerHead = nullptr;
    if (upcalls.movePointer)
      upcalls.movePointer(nullptr, head->screen, x, y, true);
  }
  if (head->screen)
    recalcXKeepWindowsVisible(head->screen);
}

// ---- Meta screens ----

namespace {

// Millimetres per pixel of the screen's first head on the server.
bool getXScreenMMPerPixel(const XScreen *screen, double *x, double *y) {
  for (const XHead *h = screen->heads; h; h = h->next)
    if (h->display) {
      *x = static_cast<double>(h->widthMM) / std::max(1u, h->width);
      *y = static_cast<double>(h->heightMM) / std::max(1u, h->height);
      return true;
    }
  *x = *y = 0;
  return false;
}

bool placeXScreen(const XScreen *screen, int depth, double *x, double *y) {
  if (depth > maxScreenPlacementDepth)
    return false;
  double mmX, mmY;
  getXScreenMMPerPixel(screen, &mmX, &mmY);
  double ox = screen->offsetX * mmX, oy = screen->offsetY * mmY;
  uint32_t d = screen->direction;
  if (d == 0) {
    *x = ox;
    *y = oy;
    return true;
  }
  if (d > 5)
    return false;
  const XScreen *r = findXScreen(screen->relativeScreen);
  double rx, ry;
  if (!r || !placeXScreen(r, depth + 1, &rx, &ry))
    return false;
  *x = d == 2 ? rx - screen->physicalWidth + ox : d == 3 ? rx + r->physicalWidth + ox : rx + ox;
  *y = d == 4 ? ry - screen->physicalHeight + oy : d == 5 ? ry + r->physicalHeight + oy : ry + oy;
  return true;
}

// The extent of the heads on the server, in pixels and millimetres, along
// one axis: from the meta screen's origin (no head lies before it once the
// heads are shifted) to the far edge of the farthest head, so that a head
// placed away from the origin still lies inside.
void getHeadsExtent(const XScreen *screen, bool vertical, uint32_t *pixels, double *mm) {
  int64_t high = 0, highMM = 0;
  for (const XHead *h = screen->heads; h; h = h->next) {
    if (!h->display)
      continue;
    const Rect &l = h->logicalRect;
    high = std::max(high, vertical ? int64_t{l.y} + l.height : int64_t{l.x} + l.width);
    highMM = std::max(highMM, vertical ? int64_t{getXHeadYInMM(h)} + h->heightMM
                                       : int64_t{getXHeadXInMM(h)} + h->widthMM);
  }
  *pixels = high > 0 ? static_cast<uint32_t>(std::min<int64_t>(high, UINT32_MAX)) : 1;
  *mm = static_cast<double>(highMM);
}

// The width or height of a meta screen from its setting: the heads' extent
// (once, twice or three times it) or a given size that every head must fit.
Error setXScreenExtent(XScreen *screen, bool vertical, int32_t wanted, uint32_t *changes) {
  uint32_t pixels;
  double mm;
  if (wanted == 0 || wanted == screenSizeDouble || wanted == screenSizeTriple) {
    getHeadsExtent(screen, vertical, &pixels, &mm);
    uint32_t factor = wanted == 0 ? 1 : wanted == screenSizeDouble ? 2 : 3;
    pixels = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{pixels} * factor, UINT32_MAX));
    mm *= factor;
  } else {
    for (const XHead *h = screen->heads; h; h = h->next) {
      const Rect &l = h->logicalRect;
      int64_t end = vertical ? int64_t{l.y} + l.height : int64_t{l.x} + l.width;
      if (end > wanted)
        return newError(vertical ? "Screen %s has more pixels in height than the specified meta "
                                    "screen height %d"
                                  : "Screen %s has more pixels in width than the specified meta "
                                    "screen width %d",
                         describeXHead(h), wanted);
    }
    if (wanted < 1)
      return newError(vertical ? "Screen %s has more pixels in height than the specified meta "
                                  "screen height %d"
                                : "Screen %s has more pixels in width than the specified meta "
                                  "screen width %d",
                       describeXScreen(screen), wanted);
    pixels = static_cast<uint32_t>(wanted);
    double mmX, mmY;
    getXScreenMMPerPixel(screen, &mmX, &mmY);
    mm = std::trunc(pixels * (vertical ? mmY : mmX));
  }
  uint32_t &size = vertical ? screen->rect.height : screen->rect.width;
  double &physical = vertical ? screen->physicalHeight : screen->physicalWidth;
  if (size != pixels) {
    size = pixels;
    *changes |= vertical ? screenValueHeight : screenValueWidth;
  }
  double rounded = std::round(mm);
  if (rounded != std::round(physical)) {
    physical = rounded;
    *changes |= vertical ? screenValueHeightMM : screenValueWidthMM;
  }
  return nullptr;
}

} // namespace

Error setXScreenValues(XScreen *screen, const XScreenValues *v) {
  uint32_t mask = v->mask;
  uint32_t changes = mask & screenPassedChanges;
  if ((mask & screenValueName) && v->name && (!screen->name || strcmp(screen->name, v->name) != 0)) {
    char *copy = strdup(v->name);
    if (!copy)
      return outOfMemoryError();
    free(screen->name);
    screen->name = copy;
    changes |= screenValueName;
  }
  if ((mask & screenValueDirection) && screen->direction != v->direction) {
    screen->direction = v->direction;
    changes |= screenValueDirection;
  }
  if ((mask & screenValueRelativeScreen) &&
      screen->relativeScreen != static_cast<uint32_t>(v->relativeScreen)) {
    screen->relativeScreen = static_cast<uint32_t>(v->relativeScreen);
    changes |= screenValueRelativeScreen;
  }
  if ((mask & screenValueOffsetX) && screen->offsetX != v->offsetX) {
    screen->offsetX = v->offsetX;
    changes |= screenValueOffsetX;
  }
  if ((mask & screenValueOffsetY) && screen->offsetY != v->offsetY) {
    screen->offsetY = v->offsetY;
    changes |= screenValueOffsetY;
  }

  if ((mask & (screenValueWidth | screenValueHeight)) && proxy.clientCount == 0) {
    // No head may lie left of or above the meta screen's origin.
    int32_t minX = 0, minY = 0;
    for (XHead *h = screen->heads; h; h = h->next)
      if (h->display) {
        minX = std::min(minX, h->logicalRect.x);
        minY = std::min(minY, h->logicalRect.y);
      }
    if (minX < 0 || minY < 0)
      for (XHead *h = screen->heads; h; h = h->next) {
        h->logicalRect.x = toInt32(int64_t{h->logicalRect.x} - minX);
        h->logicalRect.y = toInt32(int64_t{h->logicalRect.y} - minY);
      }
    if (mask & screenValueWidth)
      if (Error e = setXScreenExtent(screen, false, v->width, &changes))
        return e;
    if (mask & screenValueHeight)
      if (Error e = setXScreenExtent(screen, true, v->height, &changes))
        return e;
  }

  if (mask & screenValueKeepVisible) {
    int32_t distance = v->keepVisibleDistance
                           ? static_cast<int32_t>(clampTo(v->keepVisibleDistance, -65535, 65535))
                           : 0;
    if (distance != screen->keepVisibleDistance) {
      screen->keepVisibleDistance = distance;
      changes |= screenValueKeepVisible;
    }
  }
  if ((mask & screenValueWidthMM) && screen->physicalWidth != v->widthMM) {
    screen->physicalWidth = v->widthMM;
    changes |= screenValueWidthMM;
  }
  if ((mask & screenValueHeightMM) && screen->physicalHeight != v->heightMM) {
    screen->physicalHeight = v->heightMM;
    changes |= screenValueHeightMM;
  }
  return changes ? onXScreenChanged(screen, changes, nullptr) : nullptr;
}

Error updateXScreensGeometry() {
  for (XScreen *s = displayContext->screens; s; s = s->next) {
    double x, y;
    if (!placeXScreen(s, 0, &x, &y))
      return newError("Cyclic relative positioning of %s", describeXScreen(s));
    s->physicalX = x;
    s->physicalY = y;
  }
  for (XScreen *s = displayContext->screens; s; s = s->next)
    for (XHead *h = s->heads; h; h = h->next)
      updateXHeadGeometry(h);
  return nullptr;
}

Error onXScreenChanged(XScreen *screen, uint32_t changes, const XClient *client) {
  logStep("%s changed by %s (mask 0x%x) ...", describeXScreen(screen),
          describeChanger(client), changes);
  if (changes & screenGeometryChanges)
    if (Error e = updateXScreensGeometry())
      return e;
  if (changes & screenSizeChanges) {
    const Rect bounds{0, 0, std::max(1u, screen->rect.width), std::max(1u, screen->rect.height)};
    for (XHead *h = screen->heads; h; h = h->next)
      if (h->display && !isRectEmpty(&h->logicalRect)) {
        moveAndClipRect(&h->logicalRect, &h->logicalRect, &bounds);
        updateXHeadRootWindow(h, nullptr, false);
      }
  }
  if (changes & (screenSizeChanges | screenValueKeepVisible))
    recalcXKeepWindowsVisible(screen);
  return nullptr;
}
