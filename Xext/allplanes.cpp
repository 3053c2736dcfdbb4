// SUN_ALLPLANES: drawing through all planes of a drawable goes to every head
// of its meta screen. Drawing on a window lands on each head's own root on
// the server, at the window's place there: the coordinates become that
// head's server positions. A head that draws only what it shows
// (optimizedDraw) gets nothing for a window that does not reach it.
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/context.h"
#include "Proxy/model/translate.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xscreen.h"
#include "Xext/modules.h"

#include <X11/X.h>

namespace {

namespace ap = xext::allplanes;

XStatus onAllPlanesReplyQueryVersion(XResponseCall &call) {
  namespace r = ap::QueryVersionReply;
  return onXReplyModuleVersion(call, xeWordSunAllPlanes, r::majorVersion, r::minorVersion);
}

// A point of the window in a head's server coordinates.
void windowPoint2server(uint8_t *point, const XWindow *window, const XHead *head, int32_t *x, int32_t *y) {
  *x = loadField<int16_t>(point + xproto::POINT::x) + window->x;
  *y = loadField<int16_t>(point + xproto::POINT::y) + window->y;
  rootXY2server(x, y, head);
}

void storePoint(uint8_t *point, int32_t x, int32_t y) {
  storeField<int16_t>(point + xproto::POINT::x, static_cast<int16_t>(x));
  storeField<int16_t>(point + xproto::POINT::y, static_cast<int16_t>(y));
}

// Every point at `start`, `step` bytes apart, `perItem` points an item,
// converted from the window's coordinates; with `relative`, each point
// after the first is the distance to the one before, before and after.
void convertPoints(uint8_t *copy, uint32_t length, uint32_t start, uint32_t step, uint32_t perItem,
                   bool relative, const XWindow *window, const XHead *head) {
  int32_t absoluteX = 0, absoluteY = 0, lastX = 0, lastY = 0;
  bool first = true;
  for (uint32_t at = start; at + step <= length; at += step)
    for (uint32_t p = 0; p < perItem; ++p) {
      uint8_t *point = copy + at + p * xproto::POINT::size;
      int32_t x, y;
      if (!relative || first) {
        windowPoint2server(point, window, head, &x, &y);
        absoluteX = loadField<int16_t>(point + xproto::POINT::x);
        absoluteY = loadField<int16_t>(point + xproto::POINT::y);
        storePoint(point, x, y);
      } else {
        absoluteX += loadField<int16_t>(point + xproto::POINT::x);
        absoluteY += loadField<int16_t>(point + xproto::POINT::y);
        x = absoluteX + window->x;
        y = absoluteY + window->y;
        rootXY2server(&x, &y, head);
        storePoint(point, x - lastX, y - lastY);
      }
      first = false;
      lastX = x;
      lastY = y;
    }
}

struct DrawingForm {
  uint32_t start, itemSize, pointsPerItem; // points of an item; rectangles keep their size
  bool hasMode;
};

DrawingForm formOf(uint8_t minor) {
  switch (minor) {
  case ap::PolyPoint::opcode:
  case ap::PolyLine::opcode:
    return {ap::PolyPoint::size, xproto::POINT::size, 1, true};
  case ap::PolySegment::opcode:
    return {ap::PolySegment::size, xproto::SEGMENT::size, 2, false};
  default:
    return {ap::PolyRectangle::size, xproto::RECTANGLE::size, 1, false};
  }
}

static_assert(ap::PolyPoint::drawable == ap::PolySegment::drawable &&
                  ap::PolyPoint::drawable == ap::PolyRectangle::drawable &&
                  ap::PolyPoint::coordinateMode == ap::PolyLine::coordinateMode &&
                  ap::PolyPoint::size == ap::PolyLine::size &&
                  ap::PolyRectangle::size == ap::PolyFillRectangle::size,
              "the drawing requests share their layout");

XStatus onAllPlanesDraw(XCall &call) {
  DrawingForm form = formOf(call.request[1]);
  if ((call.length - form.start) % form.itemSize)
    return xFailed(BadLength, call.length);
  XScreen *screen = findXRequestScreen(call);
  const XWindow *window = findXWindow(loadField<uint32_t>(call.request + ap::PolyPoint::drawable));
  bool relative = form.hasMode && call.request[ap::PolyPoint::coordinateMode] == CoordModePrevious;
  for (const XHead *head = screen ? screen->heads : nullptr; head; head = head->next) {
    if (head->optimizedDraw && window && !isXHeadIntersectingWindow(head, window))
      continue;
    XStatus status;
    uint8_t *copy = writeXRequestForHead(call, head, &status);
    if (!copy)
      return status;
    if (!window)
      continue; // a pixmap: its id alone is the head's
    storeField<uint32_t>(copy + ap::PolyPoint::drawable, head->serverRoot);
    convertPoints(copy, call.length, form.start, form.itemSize, form.pointsPerItem, relative, window, head);
  }
  return xOK;
}

#define DRAW_ROW(request) {.protocol = &ap::request::row, .handler = onAllPlanesDraw, .module = "allplanes"}

const XRequestRow allPlanesRows[] = {
    {.protocol = &ap::QueryVersion::row, .handler = forwardXRequestOnce, .reply = onAllPlanesReplyQueryVersion,
     .module = "allplanes"},
    DRAW_ROW(PolyPoint), DRAW_ROW(PolyLine), DRAW_ROW(PolySegment), DRAW_ROW(PolyRectangle),
    DRAW_ROW(PolyFillRectangle),
};

#undef DRAW_ROW

void resetAllPlanes() { displayContext->extensions.moduleWords[xeWordSunAllPlanes] = 0; }

Error initSunAllPlanes(XExtensionRecord *extension) {
  return initXExtensionOfRows(extension, "SUN_ALLPLANES", xeWordSunAllPlanes, allPlanesRows,
                              sizeof allPlanesRows / sizeof allPlanesRows[0]);
}

} // namespace

extern const XExtensionModule xeModuleSunAllPlanes{"SUN_ALLPLANES", xeWordSunAllPlanes,
                                                   initSunAllPlanes, resetAllPlanes};
