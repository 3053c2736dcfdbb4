#include "Proxy/requests/drawing.h"

#include "Base/logging.h"
#include "Proxy/connections/responsepacket.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/context.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/translate.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xclient.h"
#include "XToolkit/region.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/requests/copies.h"
#include "Proxy/requests/gcs.h"
#include "Proxy/requests/pixmaps.h"

#include <X11/X.h>
#include <X11/Xproto.h>

namespace {

// The drawn window of a located drawable: a window itself, none for
// anything else.
XWindow *drawnWindow(const XLocatedDrawable &located) {
  return located.type == resourceWindow ? static_cast<XWindow *>(located.record) : nullptr;
}

// Requests whose list is of items larger than 4 bytes: the list must be
// whole items, as the server checks.
uint32_t listItemSize(uint8_t major) {
  switch (major) {
  case X_PolySegment:
  case X_PolyRectangle:
  case X_PolyFillRectangle:
    return 8;
  case X_PolyArc:
  case X_PolyFillArc:
    return 12;
  default:
    return 4;
  }
}

// The kinds of drawables the proxy keeps no depth of: the servers judge
// them.
bool isOtherDrawable(uint32_t type) {
  return type == resourceDoubleBuffer || type == resourceMultiBuffer || type == resourceGLXPixmap ||
         type == resourceGLXPbuffer;
}

uint32_t typeOf(uint32_t id) {
  void *record;
  return findXidDetails(id, &record);
}

// The sample server's checks of a drawing's drawable and GC, in its order;
// `gcId` 0 for a request without a GC.
XStatus checkXDrawing(uint32_t drawable, uint32_t gcId, uint8_t drawableError = BadDrawable) {
  XScreen *screen;
  uint32_t depth;
  XVisual *visual;
  if (!getXDrawableFacts(drawable, &screen, &depth, &visual)) {
    if (drawableError == BadDrawable && isOtherDrawable(typeOf(drawable)))
      return xOK;
    return xFailed(drawableError, drawable);
  }
  if (drawableError == BadWindow && !findXWindow(drawable))
    return xFailed(BadWindow, drawable);
  if (!gcId)
    return xOK;
  XGC *gc = findXGC(gcId);
  if (!gc)
    return xFailed(BadGC, gcId);
  // The GC's lookup leaves its id as the error's value.
  if (gc->depth != depth || gc->screen != screen)
    return xFailed(BadMatch, gcId);
  return xOK;
}

// Sends the call's request to the heads of the drawable's screen that can
// show it; `area` as for isXHeadSkippedForDrawing. Each copy is handed to
// `patch` with its head.
template <typename Patch>
XStatus drawOnHeads(XCall &call, uint32_t drawable, const Rect *area, Patch patch) {
  XLocatedDrawable located;
  XScreen *screen = locateDrawable(&located, drawable);
  if (!call.connection || !screen || !screen->heads)
    return xFailed(BadImplementation, 0, "no X server");
  XWindow *window = drawnWindow(located);
  for (XHead *head = screen->heads; head; head = head->next) {
    if (isXHeadSkippedForDrawing(head, window, area))
      continue;
    XStatus status;
    uint8_t *copy = writeXRequestForHead(call, head, &status);
    if (!copy)
      return status;
    patch(copy, head);
  }
  return xOK;
}

// The area of a drawing request as the client's drawing region holds it
// (clamped to the region's coordinate range); its extents route the request.
void setDrawingRegion(XClient *client, Rect *area) {
  if (!proxy.restrictedHeads || !client || !client->drawingRegion)
    return;
  auto clamp = [](int64_t v) {
    return static_cast<int16_t>(v < -32767 ? -32767 : v > 32767 ? 32767 : v);
  };
  RegionBox box{clamp(area->x), clamp(area->y), clamp(int64_t{area->x} + area->width),
                clamp(int64_t{area->y} + area->height)};
  miRegionReset(client->drawingRegion, &box);
  RegionBox extents = miRegionExtents(client->drawingRegion);
  *area = {extents.x1, extents.y1, static_cast<uint32_t>(extents.x2 - extents.x1),
           static_cast<uint32_t>(extents.y2 - extents.y1)};
}

XStatus onXDraw(XCall &call) {
  if ((call.length - call.row->protocol->fixedSize) % listItemSize(call.request[0]))
    return xFailed(BadLength, call.length);
  // All these requests name their drawable and GC at the same places.
  uint32_t drawable = loadField<uint32_t>(call.request + xproto::PolyPoint::drawable);
  XStatus status = checkXDrawing(drawable, loadField<uint32_t>(call.request + xproto::PolyPoint::gc));
  if (status.error)
    return status;
  return drawOnHeads(call, drawable, nullptr, [](uint8_t *, const XHead *) {});
}

// A width or height of 0 clears up to the window's far edge.
XStatus onXClearArea(XCall &call) {
  namespace f = xproto::ClearArea;
  const uint8_t *request = call.request;
  uint32_t id = loadField<uint32_t>(request + f::window);
  XStatus status = checkXDrawing(id, 0, BadWindow);
  if (status.error)
    return status;
  Rect area = {static_cast<int16_t>(loadField<uint16_t>(request + f::x)),
               static_cast<int16_t>(loadField<uint16_t>(request + f::y)),
               loadField<uint16_t>(request + f::width), loadField<uint16_t>(request + f::height)};
  XWindow *window = findXWindow(id);
  if (window && !area.width && area.x < static_cast<int64_t>(window->width))
    area.width = static_cast<uint32_t>(window->width - area.x);
  if (window && !area.height && area.y < static_cast<int64_t>(window->height))
    area.height = static_cast<uint32_t>(window->height - area.y);
  setDrawingRegion(call.client, &area);
  // Exposures must come from every head that shows a part of the window.
  bool exposures = request[f::exposures] != 0;
  return drawOnHeads(call, id, exposures ? nullptr : &area, [](uint8_t *, const XHead *) {});
}

// CopyArea and CopyPlane, checked in the sample server's order; the heads
// are the copies' own (Proxy/requests/copies.h).
XStatus onXCopy(XCall &call) {
  namespace f = xproto::CopyArea;
  const uint8_t *request = call.request;
  uint32_t source = loadField<uint32_t>(request + f::srcDrawable);
  uint32_t destination = loadField<uint32_t>(request + f::dstDrawable);
  uint32_t gcId = loadField<uint32_t>(request + f::gc);
  XStatus checked = checkXDrawing(destination, gcId);
  if (checked.error)
    return checked;
  XCopy copy{};
  copy.gc = findXGC(gcId);
  copy.area = {static_cast<int16_t>(loadField<uint16_t>(request + f::dstX)),
               static_cast<int16_t>(loadField<uint16_t>(request + f::dstY)),
               loadField<uint16_t>(request + f::width), loadField<uint16_t>(request + f::height)};
  XScreen *screen = locateDrawable(&copy.destination, destination);
  if (!call.connection || !screen || !screen->heads)
    return xFailed(BadImplementation, 0, "no X server");
  if (XWindow *window = drawnWindow(copy.destination)) {
    Rect inside = {0, 0, window->width, window->height};
    intersectRectangle(&copy.area, &copy.area, &inside);
  }
  setDrawingRegion(call.client, &copy.area);
  locateDrawable(&copy.source, source);
  XScreen *sourceScreen, *destinationScreen;
  uint32_t sourceDepth, destinationDepth;
  XVisual *visual;
  bool known = getXDrawableFacts(source, &sourceScreen, &sourceDepth, &visual);
  if (!known && !isOtherDrawable(copy.source.type))
    return xFailed(BadDrawable, source);
  // An InputOnly window is no drawable to read from.
  if (XWindow *window = drawnWindow(copy.source); window && window->windowClass == InputOnly)
    return xFailed(BadMatch, source);
  if (known && getXDrawableFacts(destination, &destinationScreen, &destinationDepth, &visual)) {
    if (sourceScreen != destinationScreen || (request[0] == X_CopyArea && sourceDepth != destinationDepth))
      return xFailed(BadMatch, destination);
    uint32_t plane = request[0] == X_CopyPlane ? loadField<uint32_t>(request + xproto::CopyPlane::bitPlane) : 1;
    if (!plane || (plane & (plane - 1)) || (sourceDepth < 32 && plane >= (1u << sourceDepth)))
      return xFailed(BadValue, plane);
  }
  return sendXCopy(call, copy);
}

struct FontPatch {
  uint8_t *copy;
  const XHead *head;
};

void patchFont(uint32_t offset, void *data) {
  auto *patch = static_cast<FontPatch *>(data);
  uint8_t *at = patch->copy + offset;
  uint32_t font = static_cast<uint32_t>(at[0]) << 24 | at[1] << 16 | at[2] << 8 | at[3];
  const XHead *target = patch->head->fontHead ? patch->head->fontHead : patch->head;
  uint32_t server = xid2server(font, resourceFont, target);
  at[0] = static_cast<uint8_t>(server >> 24);
  at[1] = static_cast<uint8_t>(server >> 16);
  at[2] = static_cast<uint8_t>(server >> 8);
  at[3] = static_cast<uint8_t>(server);
}

struct FontShadow {
  const uint8_t *request;
  XGC *gc;
  XClient *client;
  bool refused; // the server stops at a font it does not know
};

void storeFont(uint32_t offset, void *data) {
  auto *shadow = static_cast<FontShadow *>(data);
  const uint8_t *at = shadow->request + offset;
  if (!shadow->refused)
    shadow->refused = !setXGCFont(shadow->gc,
                                  static_cast<uint32_t>(at[0]) << 24 | at[1] << 16 | at[2] << 8 | at[3],
                                  shadow->client);
}

// The first font of the items that names nothing through the proxy, for
// a walk of the items.
struct FontCheck {
  const uint8_t *request;
  const XHead *head;
  uint32_t unnamed;
};

void checkFont(uint32_t offset, void *data) {
  auto *check = static_cast<FontCheck *>(data);
  const uint8_t *at = check->request + offset;
  uint32_t font = static_cast<uint32_t>(at[0]) << 24 | at[1] << 16 | at[2] << 8 | at[3];
  const XHead *target = check->head->fontHead ? check->head->fontHead : check->head;
  if (!check->unnamed && !isXidNameable(font, resourceFont, target))
    check->unnamed = font;
}

XStatus onXPolyText(XCall &call) {
  namespace f = xproto::PolyText8;
  bool wide = call.request[0] == X_PolyText16;
  uint32_t drawable = loadField<uint32_t>(call.request + f::drawable);
  XStatus status = checkXDrawing(drawable, loadField<uint32_t>(call.request + f::gc));
  if (status.error)
    return status;
  if (XScreen *screen = findXScreenByXid(drawable); screen && screen->heads) {
    FontCheck check{call.request, screen->heads, 0};
    walkXPolyTextItems(call.request, call.length, wide, checkFont, &check);
    if (check.unnamed)
      return xFailed(BadFont, check.unnamed);
  }
  if (XGC *gc = findXGC(loadField<uint32_t>(call.request + f::gc))) {
    FontShadow shadow{call.request, gc, call.client, false};
    walkXPolyTextItems(call.request, call.length, wide, storeFont, &shadow);
  }
  uint32_t length = call.length;
  const uint8_t *request = call.request;
  return drawOnHeads(call, loadField<uint32_t>(request + f::drawable), nullptr,
                     [&](uint8_t *copy, const XHead *head) {
                       FontPatch patch{copy, head};
                       walkXPolyTextItems(request, length, wide, patchFont, &patch);
                     });
}

const XRequestRow drawingRows[] = {
    {.protocol = &xproto::ClearArea::row, .handler = onXClearArea},
    {.protocol = &xproto::CopyArea::row, .handler = onXCopy},
    {.protocol = &xproto::CopyPlane::row, .handler = onXCopy},
    {.protocol = &xproto::PolyPoint::row, .handler = onXDraw},
    {.protocol = &xproto::PolyLine::row, .handler = onXDraw},
    {.protocol = &xproto::PolySegment::row, .handler = onXDraw},
    {.protocol = &xproto::PolyRectangle::row, .handler = onXDraw},
    {.protocol = &xproto::PolyArc::row, .handler = onXDraw},
    {.protocol = &xproto::FillPoly::row, .handler = onXDraw},
    {.protocol = &xproto::PolyFillRectangle::row, .handler = onXDraw},
    {.protocol = &xproto::PolyFillArc::row, .handler = onXDraw},
    {.protocol = &xproto::PolyText8::row, .handler = onXPolyText},
    {.protocol = &xproto::PolyText16::row, .handler = onXPolyText},
    {.protocol = &xproto::ImageText8::row, .handler = onXDraw},
    {.protocol = &xproto::ImageText16::row, .handler = onXDraw},
};

} // namespace

bool isXHeadSkippedForDrawing(const XHead *head, const XWindow *window, const Rect *area) {
  if (!proxy.restrictedHeads || !head->optimizedDraw || !window)
    return false;
  if (!area)
    return !isXHeadIntersectingWindow(head, window);
  // The head's rectangle in the window's coordinates.
  int64_t left = int64_t{head->logicalRect.x} - window->x;
  int64_t top = int64_t{head->logicalRect.y} - window->y;
  int64_t right = left + head->logicalRect.width, bottom = top + head->logicalRect.height;
  int64_t x2 = int64_t{area->x} + area->width, y2 = int64_t{area->y} + area->height;
  return area->x >= right || area->y >= bottom || x2 <= left || y2 <= top;
}

void walkXPolyTextItems(const uint8_t *request, uint32_t length, bool wide,
                        void (*onFont)(uint32_t offset, void *data), void *data) {
  constexpr uint8_t fontShift = 255;
  constexpr uint32_t fontShiftSize = 5;
  uint32_t at = xproto::PolyText8::size;
  // Two bytes or fewer are the request's padding.
  while (length > at && length - at > 2) {
    uint32_t left = length - at;
    uint8_t count = request[at];
    if (count == fontShift) {
      if (left < fontShiftSize)
        return;
      onFont(at + 1, data);
      at += fontShiftSize;
      continue;
    }
    uint32_t size = 2 + count * (wide ? 2u : 1u);
    if (left < size)
      return;
    at += size;
  }
}

void registerXDrawingRequests() {
  registerXCoreRows(drawingRows, sizeof drawingRows / sizeof drawingRows[0]);
}
