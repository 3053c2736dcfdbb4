// SHAPE: a window exists once per head, so every change of its shapes goes
// to each head of its meta screen; queries and event selection go to the
// colour head alone, whose ShapeNotify events are the only ones the client
// gets. Beside the heads the proxy keeps each window's three shapes in its
// own window tree, computed as the server computes them, for the pointer's
// window, visibility and GetImage checks. A shape made from a bitmap is
// the one thing the proxy cannot compute: it asks the colour head for the
// result on the client's own connection, behind the change, and takes the
// answer when it comes.
#include "Base/logging.h"
#include "Proxy/connections/responsepacket.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/context.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/translate.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xclient.h"
#include "Proxy/model/xpointer.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xserver.h"
#include "XToolkit/misc.h"
#include "XToolkit/region.h"
#include "Xext/modules.h"
#include "Xext/shape.h"

#include <X11/X.h>
#include <X11/extensions/shapeconst.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

namespace x = xext::shape;

constexpr uint8_t shapeKinds = 3; // bounding, clip, input
constexpr uint8_t lastOperation = ShapeInvert;
constexpr uint8_t lastOrdering = YXBanded;
constexpr uint32_t rectangleSize = xproto::RECTANGLE::size;
static_assert(rectangleSize == sizeof(xRectangle), "a protocol rectangle is the X header's");

XExtensionRecord *record() {
  return fromWord<XExtensionRecord>(displayContext->extensions.moduleWords[xeWordShape]);
}

XHead *colourHead(const XScreen *screen) {
  return screen->colorHead ? screen->colorHead : screen->heads;
}

// ---- The proxy's own shapes ----

Region **shapeSlot(XWindow *window, uint8_t kind) {
  switch (kind) {
  case ShapeBounding:
    return &window->boundingShape;
  case ShapeClip:
    return &window->clipShape;
  default:
    return &window->inputShape;
  }
}

// What the server takes for a window without a shape of the kind where an
// operation needs one: the outer box for the bounding and input shapes,
// the inside for the clip shape, in window coordinates.
Region *newDefaultShape(const XWindow *window, uint8_t kind) {
  if (kind == ShapeClip)
    return newRegionByRect(0, 0, static_cast<int>(window->width), static_cast<int>(window->height));
  int border = static_cast<int>(window->borderWidth);
  return newRegionByRect(-border, -border, static_cast<int>(window->width) + 2 * border,
                         static_cast<int>(window->height) + 2 * border);
}

// A copy of the window's shape of the kind, or its default; null when
// memory is short.
Region *copyShapeOrDefault(XWindow *window, uint8_t kind) {
  Region *shape = *shapeSlot(window, kind);
  if (!shape)
    return newDefaultShape(window, kind);
  Region *copy = miRegionCreate(nullptr, 0);
  if (copy && !miRegionCopy(copy, shape)) {
    endRegion(copy);
    return nullptr;
  }
  return copy;
}

// Stores the kind's new shape (none: the window's own rectangle again) and
// lets the tree recompute the window.
void storeShape(XWindow *window, uint8_t kind, Region *shape, XClient *client) {
  Region **slot = shapeSlot(window, kind);
  if (*slot)
    endRegion(*slot);
  *slot = shape;
  window->shapesAwaited &= static_cast<uint8_t>(~(1u << kind));
  miSetShape(window, client);
}

// One change of a shape, counted so that an answer about an earlier one is
// known for what it is.
void changeShape(XWindow *window, uint8_t kind, Region *shape, XClient *client) {
  window->shapeChanges[kind]++;
  storeShape(window, kind, shape, client);
}

// The operation of a change, as the server applies it to the kind's shape
// `dest` (none: the window has none): the new shape, none for none. `source`
// is used up. Memory that runs short is logged and leaves an empty shape.
Region *applyOperation(XWindow *window, uint8_t kind, uint8_t operation, Region *dest,
                       Region *source) {
  auto failed = [](int ok) {
    if (!ok)
      logProblem(outOfMemoryError());
  };
  switch (operation) {
  case ShapeSet:
    return source;
  case ShapeUnion:
    failed(unionRegion(source, dest, source));
    return source;
  case ShapeIntersect:
    if (dest)
      failed(intersectRegion(source, dest, source));
    return source;
  case ShapeSubtract: {
    Region *base = dest ? nullptr : newDefaultShape(window, kind);
    if (dest || base)
      failed(subtractRegion(source, dest ? dest : base, source));
    else
      clearRegion(source);
    if (base)
      endRegion(base);
    return source;
  }
  default: // ShapeInvert
    if (dest)
      failed(subtractRegion(source, source, dest));
    else
      clearRegion(source); // the server starts from nothing here
    return source;
  }
}

bool isValidChange(uint8_t kind, uint8_t operation) { return kind < shapeKinds && operation <= lastOperation; }

// A union with a shape the window does not have leaves it without one: a
// window without the shape has all of it already.
bool leavesNoShape(XWindow *window, uint8_t kind, uint8_t operation) {
  return operation == ShapeUnion && !*shapeSlot(window, kind);
}

// A change of the shape by `source` (used up; null when memory was short).
bool changeBy(XWindow *window, uint8_t kind, uint8_t operation, Region *source, XClient *client) {
  Region *shape = *shapeSlot(window, kind);
  if (leavesNoShape(window, kind, operation) || (isXWindowShapeAwaited(window, kind) && shape &&
                                                  operation != ShapeSet) || !source) {
    if (source)
      endRegion(source);
    else
      logProblem(outOfMemoryError()); // the server's answer stands in
    if (!leavesNoShape(window, kind, operation))
      return false;
    changeShape(window, kind, nullptr, client);
    return true;
  }
  changeShape(window, kind, applyOperation(window, kind, operation, shape, source), client);
  return true;
}

void moveSource(Region *source, int16_t dx, int16_t dy) {
  if (source && (dx || dy))
    moveRegion(source, dx, dy);
}

// ---- Asking the colour head for a shape ----

// What the proxy's own ShapeGetRectangles leaves for its answer: the
// window, the kind and the change it reads.
struct ShapeReadBack {
  uint32_t window;
  uint8_t kind;
  uint16_t change;
};

// The colour head is asked for the shape behind the change that made it;
// until it answers the proxy keeps the shape it had.
void readShapeBack(XCall &call, XWindow *window, uint8_t kind) {
  uint16_t change = awaitXWindowShape(window, kind);
  XExtensionRecord *extension = record();
  XHead *head = colourHead(window->screen);
  namespace f = x::GetRectangles;
  uint8_t request[f::size] = {};
  request[0] = extension ? extension->majorOpcode : 0;
  request[1] = f::opcode;
  storeField<uint16_t>(request + 2, f::size / 4);
  storeField<uint32_t>(request + f::window, xid2server(window->id, resourceWindow, head));
  request[f::sourceKind] = kind;
  XStatus status;
  if (!extension || !writeXRequest(call.connection, request, sizeof request, &status)) {
    logProblem(newError("Can't read back the shape of window 0x%x", window->id));
    return;
  }
  keepXReplyRecord(call.connection, head, ShapeReadBack{window->id, kind, change});
  // A window another client destroys meanwhile is no error of this one.
  keepXQuietRecord(call.connection);
}

void followChange(XCall &call, XWindow *window, uint8_t kind, bool done) {
  if (!done)
    readShapeBack(call, window, kind);
}

void takeReadBack(const ShapeReadBack &back, XResponseCall &call) {
  namespace r = x::GetRectanglesReply;
  XWindow *window = findXWindow(back.window);
  if (!window || call.length < r::size)
    return;
  uint32_t count = loadField<uint32_t>(call.message + r::rectanglesLen);
  if (count > (call.length - r::size) / rectangleSize) {
    logProblem(newError("ShapeGetRectangles reply of %u bytes holds no %u rectangles", call.length,
                        count));
    return;
  }
  std::vector<xRectangle> rectangles(count);
  if (count)
    memcpy(rectangles.data(), call.message + r::size, count * rectangleSize);
  if (!takeXWindowShape(window, back.kind, back.change, rectangles.data(), count,
                        call.message[r::ordering], call.client))
    logProblem(outOfMemoryError());
}

// ---- Checks, as the server makes them ----

XStatus findShapeWindow(uint32_t id, XWindow **window) {
  *window = findXWindow(id);
  return *window && (*window)->screen ? xOK : xFailed(BadWindow, id);
}

XStatus checkKind(uint8_t kind) { return kind < shapeKinds ? xOK : xFailed(BadValue, kind); }

XStatus checkOperation(uint8_t operation) {
  return operation <= lastOperation ? xOK : xFailed(BadValue, operation);
}

// Whether rectangles keep the order the request claims for them.
bool keepOrder(const xRectangle *r, uint32_t count, uint8_t ordering) {
  for (uint32_t i = 1; i < count; ++i) {
    const xRectangle &p = r[i - 1], &n = r[i];
    switch (ordering) {
    case YSorted:
      if (n.y < p.y)
        return false;
      break;
    case YXSorted:
      if (n.y < p.y || (n.y == p.y && n.x < p.x))
        return false;
      break;
    case YXBanded:
      if ((n.y != p.y && n.y < p.y + static_cast<int>(p.height)) ||
          (n.y == p.y && (n.height != p.height || n.x < p.x + static_cast<int>(p.width))))
        return false;
      break;
    default:
      return true;
    }
  }
  return true;
}

// The last steps of a change that the checks let through: a root window
// keeps no shape (the server does nothing more, not even check the
// operation, when `operation` is given), then every head of the window's
// meta screen gets the change, ids translated. `sent` tells whether it went.
XStatus sendChange(XCall &call, XWindow *window, const uint8_t *operation, bool *sent) {
  *sent = false;
  if (!window->parent)
    return xOK;
  if (operation)
    if (XStatus s = checkOperation(*operation); s.error)
      return s;
  XStatus status = forwardXRequestToHeads(call, window->screen, false);
  *sent = !status.error;
  return status;
}

// ---- Requests ----

XStatus onShapeQueryVersion(XCall &call) { return forwardXRequestOnce(call); }

XStatus onShapeReplyQueryVersion(XResponseCall &call) {
  namespace r = x::QueryVersionReply;
  XExtensionRecord *extension = record();
  if (extension && call.length >= r::size) {
    storeField<uint16_t>(call.message + r::majorVersion, static_cast<uint16_t>(extension->version >> 6));
    storeField<uint16_t>(call.message + r::minorVersion, static_cast<uint16_t>(extension->version & 63));
  }
  return onXReplyByRow(call);
}

XStatus onShapeRectangles(XCall &call) {
  namespace f = x::Rectangles;
  const uint8_t *request = call.request;
  XWindow *window;
  uint8_t kind = request[f::destinationKind], ordering = request[f::ordering];
  uint8_t operation = request[f::operation];
  if (XStatus s = findShapeWindow(loadField<uint32_t>(request + f::destinationWindow), &window); s.error)
    return s;
  if (XStatus s = checkKind(kind); s.error)
    return s;
  if (ordering > lastOrdering)
    return xFailed(BadValue, ordering);
  if ((call.length - f::size) % rectangleSize)
    return xFailed(BadLength, call.length);
  uint32_t count = (call.length - f::size) / rectangleSize;
  std::vector<xRectangle> rectangles(count);
  if (count)
    memcpy(rectangles.data(), request + f::size, count * rectangleSize);
  if (!keepOrder(rectangles.data(), count, ordering))
    return xFailed(BadMatch, 0, "rectangles out of their order");
  bool sent;
  if (XStatus s = sendChange(call, window, &operation, &sent); s.error || !sent)
    return s;
  followChange(call, window, kind,
               shapeXWindowByRectangles(window, kind, operation, loadField<int16_t>(request + f::xOffset),
                                        loadField<int16_t>(request + f::yOffset), rectangles.data(), count,
                                        ordering, call.client));
  return xOK;
}

XStatus onShapeMask(XCall &call) {
  namespace f = x::Mask;
  const uint8_t *request = call.request;
  XWindow *window;
  uint8_t kind = request[f::destinationKind], operation = request[f::operation];
  uint32_t bitmap = loadField<uint32_t>(request + f::sourceBitmap);
  if (XStatus s = findShapeWindow(loadField<uint32_t>(request + f::destinationWindow), &window); s.error)
    return s;
  if (XStatus s = checkKind(kind); s.error)
    return s;
  if (bitmap != None) {
    XScreen *screen = nullptr;
    uint32_t depth = 0;
    XVisual *visual = nullptr;
    if (!findXPixmap(bitmap))
      return xFailed(BadPixmap, bitmap);
    if (!upcalls.drawableFacts || !upcalls.drawableFacts(bitmap, &screen, &depth, &visual) ||
        screen != window->screen || depth != 1)
      return xFailed(BadMatch, 0, "no bitmap of the window's screen");
  }
  // Without a bitmap the operation is not read: the shape goes.
  bool sent;
  if (XStatus s = sendChange(call, window, bitmap != None ? &operation : nullptr, &sent); s.error || !sent)
    return s;
  followChange(call, window, kind, shapeXWindowByMask(window, kind, operation, bitmap != None, call.client));
  return xOK;
}

XStatus onShapeCombine(XCall &call) {
  namespace f = x::Combine;
  const uint8_t *request = call.request;
  XWindow *window, *source;
  uint8_t kind = request[f::destinationKind], sourceKind = request[f::sourceKind];
  uint8_t operation = request[f::operation];
  if (XStatus s = findShapeWindow(loadField<uint32_t>(request + f::destinationWindow), &window); s.error)
    return s;
  if (XStatus s = checkKind(kind); s.error)
    return s;
  if (XStatus s = findShapeWindow(loadField<uint32_t>(request + f::sourceWindow), &source); s.error)
    return s;
  if (XStatus s = checkKind(sourceKind); s.error)
    return s;
  if (source->screen != window->screen)
    return xFailed(BadMatch, 0, "windows of two screens");
  bool sent;
  if (XStatus s = sendChange(call, window, &operation, &sent); s.error || !sent)
    return s;
  followChange(call, window, kind,
               combineXWindowShape(window, kind, operation, loadField<int16_t>(request + f::xOffset),
                                   loadField<int16_t>(request + f::yOffset), source, sourceKind, call.client));
  return xOK;
}

XStatus onShapeOffset(XCall &call) {
  namespace f = x::Offset;
  const uint8_t *request = call.request;
  XWindow *window;
  uint8_t kind = request[f::destinationKind];
  if (XStatus s = findShapeWindow(loadField<uint32_t>(request + f::destinationWindow), &window); s.error)
    return s;
  if (XStatus s = checkKind(kind); s.error)
    return s;
  // The heads tell the clients even when no shape moves, a root's too.
  if (XStatus s = forwardXRequestToHeads(call, window->screen, false); s.error)
    return s;
  followChange(call, window, kind,
               offsetXWindowShape(window, kind, loadField<int16_t>(request + f::xOffset),
                                  loadField<int16_t>(request + f::yOffset), call.client));
  return xOK;
}

// Queries and the event selection: once, to the colour head of the
// window's meta screen. The extents and rectangles they answer are the
// window's own, the same on every head.
XStatus onShapeToColourHead(XCall &call) {
  XWindow *window;
  if (XStatus s = findShapeWindow(loadField<uint32_t>(call.request + x::QueryExtents::destinationWindow),
                                  &window);
      s.error)
    return s;
  return forwardXRequestToHead(call, colourHead(window->screen));
}

static_assert(x::QueryExtents::destinationWindow == x::SelectInput::destinationWindow &&
                  x::QueryExtents::destinationWindow == x::InputSelected::destinationWindow &&
                  x::QueryExtents::destinationWindow == x::GetRectangles::window,
              "the queries name their window in one place");

XStatus onShapeReplyGetRectangles(XResponseCall &call) {
  if (const ShapeReadBack *back = findXReplyRecord<ShapeReadBack>(call)) {
    takeReadBack(*back, call);
    return xOK; // the proxy's own question
  }
  return onXReplyByRow(call);
}

// ---- The event ----

const char *notifyFormat() {
  static const char *format = [] {
    const XProtocolModule *module = findXProtocolModule("shape");
    return module && module->eventCount ? module->events[0]->swapFormat : "bbs";
  }();
  return format;
}

// Each head shapes its own copy of a window; the colour head's event
// stands for them all.
XStatus onShapeNotify(XResponseCall &call) {
  namespace e = x::NotifyEvent;
  uint8_t *event = call.message;
  if (!(event[0] & xSendEventBit)) {
    uint32_t window = loadField<uint32_t>(event + e::affectedWindow);
    XHead *head = findXHeadByServerXid(window, call.server);
    if (!head || !head->screen || head != colourHead(head->screen))
      return xOK;
    storeField<uint32_t>(event + e::affectedWindow, xid2client(window, call.server));
    storeField<uint32_t>(event + e::serverTime, time2client(loadField<uint32_t>(event + e::serverTime)));
  }
  forwardXEvent(call, event, call.length, notifyFormat(), 0);
  return xOK;
}

#define SHAPE_ROW(request, function, replyHandler)                                                 \
  {.protocol = &x::request::row, .handler = function, .reply = replyHandler, .module = "shape"}

const XRequestRow shapeRows[] = {
    SHAPE_ROW(QueryVersion, onShapeQueryVersion, onShapeReplyQueryVersion),
    SHAPE_ROW(Rectangles, onShapeRectangles, nullptr),
    SHAPE_ROW(Mask, onShapeMask, nullptr),
    SHAPE_ROW(Combine, onShapeCombine, nullptr),
    SHAPE_ROW(Offset, onShapeOffset, nullptr),
    SHAPE_ROW(QueryExtents, onShapeToColourHead, onXReplyByRow),
    SHAPE_ROW(SelectInput, onShapeToColourHead, nullptr),
    SHAPE_ROW(InputSelected, onShapeToColourHead, onXReplyByRow),
    SHAPE_ROW(GetRectangles, onShapeToColourHead, onShapeReplyGetRectangles),
};

#undef SHAPE_ROW

void resetShape() { displayContext->extensions.moduleWords[xeWordShape] = 0; }


} // namespace

bool shapeXWindowByRectangles(XWindow *window, uint8_t kind, uint8_t operation, int16_t dx,
                              int16_t dy, const xRectangle *rectangles, uint32_t count,
                              uint8_t ordering, XClient *client) {
  if (!isValidChange(kind, operation))
    return true;
  Region *source = miRectsToRegion(static_cast<int>(count), rectangles, regionOrderingOfXOrdering(ordering));
  moveSource(source, dx, dy);
  return changeBy(window, kind, operation, source, client);
}

bool combineXWindowShape(XWindow *window, uint8_t kind, uint8_t operation, int16_t dx, int16_t dy,
                         XWindow *source, uint8_t sourceKind, XClient *client) {
  if (!isValidChange(kind, operation) || sourceKind >= shapeKinds || source->screen != window->screen)
    return true;
  if (isXWindowShapeAwaited(source, sourceKind)) {
    if (!leavesNoShape(window, kind, operation))
      return false;
    changeShape(window, kind, nullptr, client);
    return true;
  }
  Region *region = copyShapeOrDefault(source, sourceKind);
  moveSource(region, dx, dy);
  return changeBy(window, kind, operation, region, client);
}

bool offsetXWindowShape(XWindow *window, uint8_t kind, int16_t dx, int16_t dy, XClient *client) {
  if (kind >= shapeKinds)
    return true;
  Region *shape = *shapeSlot(window, kind);
  if (!shape)
    return true;
  if (isXWindowShapeAwaited(window, kind))
    return false;
  moveRegion(shape, dx, dy);
  window->shapeChanges[kind]++;
  miSetShape(window, client);
  return true;
}

bool shapeXWindowByMask(XWindow *window, uint8_t kind, uint8_t operation, bool bitmap,
                        XClient *client) {
  if (kind >= shapeKinds || (bitmap && operation > lastOperation))
    return true;
  if (!bitmap || leavesNoShape(window, kind, operation)) {
    // The server tells of no change when there was no shape to remove.
    if (*shapeSlot(window, kind) || bitmap)
      changeShape(window, kind, nullptr, client);
    return true;
  }
  return false;
}

uint16_t awaitXWindowShape(XWindow *window, uint8_t kind) {
  window->shapesAwaited |= static_cast<uint8_t>(1u << kind);
  return ++window->shapeChanges[kind];
}

bool takeXWindowShape(XWindow *window, uint8_t kind, uint16_t change, const xRectangle *rectangles,
                      uint32_t count, uint8_t ordering, XClient *client) {
  // A later change made or asked for a newer shape.
  if (kind >= shapeKinds || window->shapeChanges[kind] != change || !isXWindowShapeAwaited(window, kind))
    return true;
  Region *shape = miRectsToRegion(static_cast<int>(count), rectangles, regionOrderingOfXOrdering(ordering));
  if (!shape)
    return false;
  storeShape(window, kind, shape, client);
  return true;
}

bool isXWindowShapeAwaited(const XWindow *window, uint8_t kind) {
  return kind < shapeKinds && (window->shapesAwaited & (1u << kind));
}

namespace {

Error initShape(XExtensionRecord *extension) {
  if (Error e = xeInitExtension(extension, "SHAPE", 1, 0))
    return e;
  if (Error e = agreeXExtensionVersion(extension, getXShapeVersion))
    return e;
  registerXExtensionRows(extension->majorOpcode, shapeRows, sizeof shapeRows / sizeof shapeRows[0]);
  uint8_t event = static_cast<uint8_t>(extension->firstEvent + extension->eventCount);
  xDispatch->eventHandlers[event] = onShapeNotify;
  xDispatch->eventSwapFormats[event] = notifyFormat();
  extension->eventCount++;
  displayContext->extensions.moduleWords[xeWordShape] = toWord(extension);
  return nullptr;
}

} // namespace

extern const XExtensionModule xeModuleShape{"SHAPE", xeWordShape, initShape, resetShape};
