#include "Proxy/requests/copies.h"

#include "XToolkit/region.h"

#include "Base/logging.h"
#include "Proxy/connections/clientio.h"
#include "Proxy/connections/responsepacket.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/translate.h"
#include "Proxy/model/translateimage.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xclient.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/requests/drawing.h"
#include "Proxy/requests/gcs.h"
#include "Proxy/requests/images.h"
#include "Proxy/requests/pixmaps.h"
#include "Proxy/wire/xbuilders.h"
#include "XToolkit/ximage.h"
#include "XToolkit/ximagescale.h"
#include "XToolkit/xtarget.h"

#include <X11/X.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

namespace f = xproto::CopyArea;
namespace p = xproto::CopyPlane;
static_assert(f::srcDrawable == p::srcDrawable && f::dstDrawable == p::dstDrawable && f::gc == p::gc &&
                  f::srcX == p::srcX && f::srcY == p::srcY && f::dstX == p::dstX && f::dstY == p::dstY &&
                  f::width == p::width && f::height == p::height,
              "CopyArea and CopyPlane share their fields' places");

XWindow *windowOf(const XLocatedDrawable &located) {
  return located.type == resourceWindow ? static_cast<XWindow *>(located.record) : nullptr;
}

const XVisual *visualOf(const XLocatedDrawable &located) {
  if (located.type == resourceWindow)
    return static_cast<XWindow *>(located.record)->visual;
  if (located.type == resourcePixmap)
    return static_cast<XPixmap *>(located.record)->visual;
  return nullptr;
}

// The fields of the request that the parts change or use.
struct CopyFields {
  bool plane; // CopyPlane
  uint32_t source, destination, gc;
  Rect from; // the source rectangle, in the source's coordinates
  int32_t toX, toY;
  uint32_t bitPlane;
};

CopyFields fieldsOf(const uint8_t *request) {
  CopyFields c{};
  c.plane = request[0] == X_CopyPlane;
  c.source = loadField<uint32_t>(request + f::srcDrawable);
  c.destination = loadField<uint32_t>(request + f::dstDrawable);
  c.gc = loadField<uint32_t>(request + f::gc);
  c.from = {loadField<int16_t>(request + f::srcX), loadField<int16_t>(request + f::srcY),
            loadField<uint16_t>(request + f::width), loadField<uint16_t>(request + f::height)};
  c.toX = loadField<int16_t>(request + f::dstX);
  c.toY = loadField<int16_t>(request + f::dstY);
  c.bitPlane = c.plane ? loadField<uint32_t>(request + p::bitPlane) : 0;
  return c;
}

// A region of one rectangle, its edges held within what regions take.
Region *regionOfRect(int64_t x, int64_t y, int64_t width, int64_t height) {
  auto clamp = [](int64_t v) {
    return static_cast<int>(std::clamp<int64_t>(v, regionMinCoordinate, regionMaxCoordinate));
  };
  int x1 = clamp(x), y1 = clamp(y);
  return newRegionByRect(x1, y1, clamp(x + width) - x1, clamp(y + height) - y1);
}

// Whether a position lies where a drawable can have pixels.
bool isXCoordinate(int32_t x, int32_t y) {
  return x >= INT16_MIN && x <= INT16_MAX && y >= INT16_MIN && y <= INT16_MAX;
}

// The client's request for one head with the source rectangle `from` (in
// the source's coordinates) landing where the request puts it; the bit
// plane as the head serves the source's visual. A part landing past the
// coordinates a drawable has is left out.
bool writeXCopy(XCall &call, const XCopy &copy, const XHead *head, const Rect &from, XStatus *status) {
  uint8_t bytes[p::size];
  uint32_t length = std::min<uint32_t>(call.length, sizeof bytes);
  memcpy(bytes, call.request, length);
  CopyFields c = fieldsOf(call.request);
  int32_t toX = from.x - c.from.x + c.toX, toY = from.y - c.from.y + c.toY;
  if (!isXCoordinate(toX, toY))
    return true;
  storeField<int16_t>(bytes + f::srcX, static_cast<int16_t>(from.x));
  storeField<int16_t>(bytes + f::srcY, static_cast<int16_t>(from.y));
  storeField<int16_t>(bytes + f::dstX, static_cast<int16_t>(toX));
  storeField<int16_t>(bytes + f::dstY, static_cast<int16_t>(toY));
  storeField<uint16_t>(bytes + f::width, static_cast<uint16_t>(from.width));
  storeField<uint16_t>(bytes + f::height, static_cast<uint16_t>(from.height));
  uint8_t *written = writeXRequestForHead(call, head, status, bytes, length);
  if (written && c.plane)
    storeField<uint32_t>(written + p::bitPlane, planeMask2server(c.bitPlane, visualOf(copy.source), head));
  return written != nullptr;
}

bool wantsExposures(const XCopy &copy) { return !copy.gc || copy.gc->values.graphicsExposures; }

// The request as it came on every head the destination needs; when the
// client wants exposure events, the last head gets it even so if no head
// did, so that the client hears of the copy.
XStatus copyOnEachHead(XCall &call, const XCopy &copy) {
  XWindow *window = windowOf(copy.destination);
  CopyFields c = fieldsOf(call.request);
  bool sent = false;
  for (XHead *head = copy.destination.screen->heads; head; head = head->next) {
    bool last = !head->next;
    if (isXHeadSkippedForDrawing(head, window, &copy.area) && !(last && wantsExposures(copy) && !sent))
      continue;
    XStatus status;
    if (!writeXCopy(call, copy, head, c.from, &status))
      return status;
    sent = true;
  }
  return xOK;
}

// Whether a head has to draw the destination: a pixmap always; a window
// where the head shows the destination rectangle of it.
bool drawsDestination(const XHead *head, const XCopy &copy, const Rect &area) {
  XWindow *window = windowOf(copy.destination);
  if (isXHeadSkippedForDrawing(head, window, &area))
    return false;
  if (!window)
    return true;
  Rect onRoot = {area.x + window->x, area.y + window->y, area.width, area.height}, overlap;
  intersectRectangle(&overlap, &onRoot, &head->logicalRect);
  return !isRectEmpty(&overlap);
}

// The part of the source rectangle whose pixels a head's copy of the
// window holds, in the window's coordinates.
struct ShownPart {
  XHead *head;
  Region *region;
  XImage *pixels; // the part's extents as the client's pixels, once read
  Rect extents;
};

void freeShownParts(std::vector<ShownPart> &parts) {
  for (ShownPart &part : parts) {
    endRegion(part.region);
    if (part.pixels)
      part.pixels->f.destroy_image(part.pixels);
  }
  parts.clear();
}

// The rectangle (in the window's coordinates) cut to what the window
// shows of its inside, with its inferiors under IncludeInferiors; in root
// coordinates. None when memory is short.
Region *shownOfWindow(XWindow *window, const Rect &rect, bool inferiors) {
  Region *shown = regionOfRect(int64_t{window->x} + rect.x, int64_t{window->y} + rect.y, rect.width, rect.height);
  bool ok = shown && (inferiors ? intersectRegion(shown, shown, &window->borderClip) &&
                                      intersectRegion(shown, shown, &window->winSize)
                                : intersectRegion(shown, shown, &window->clipList));
  if (!ok && shown) {
    endRegion(shown);
    shown = nullptr;
  }
  return shown;
}

// What each head shows of the source rectangle of a window, cut by each
// head's logical rectangle; a pixel two heads show is the first head's.
// False when memory is short.
bool findShownParts(XWindow *window, const Rect &from, bool inferiors, std::vector<ShownPart> &parts) {
  Region *left = shownOfWindow(window, from, inferiors);
  if (!left)
    return false;
  bool ok = true;
  for (XHead *head = window->screen->heads; ok && head && !isRegionEmpty(left); head = head->next) {
    const Rect &r = head->logicalRect;
    Region *on = regionOfRect(r.x, r.y, r.width, r.height);
    ok = on && intersectRegion(on, on, left);
    if (ok && !isRegionEmpty(on)) {
      ok = subtractRegion(left, left, on);
      moveRegion(on, -window->x, -window->y);
      int x, y, width, height;
      getRegionExtentRectangle(on, &x, &y, &width, &height);
      parts.push_back({head, on, nullptr, {x, y, static_cast<uint32_t>(width), static_cast<uint32_t>(height)}});
    } else if (on) {
      endRegion(on);
    }
  }
  endRegion(left);
  if (!ok)
    freeShownParts(parts);
  return ok;
}

// Whether some head that draws the destination lacks pixels that another
// head shows.
bool needsPixelsOfOtherHeads(const XCopy &copy, const std::vector<ShownPart> &parts) {
  for (XHead *head = copy.destination.screen->heads; head; head = head->next)
    if (drawsDestination(head, copy, copy.area))
      for (const ShownPart &part : parts)
        if (part.head != head)
          return true;
  return false;
}

// The pixels of a part as the client's: a ZPixmap of the window's depth in
// the values of its visual, read from the head that shows them. None when
// the head gives nothing or memory is short.
XImage *readShownPixels(const XWindow *window, const ShownPart &part) {
  Display *display = part.head->display;
  if (!display)
    return nullptr;
  const Rect &r = part.extents;
  ignoreXErrors(display);
  XImage *read = XGetImage(display, drawable2server(window->id, part.head), r.x, r.y, r.width, r.height,
                           AllPlanes, ZPixmap);
  unignoreXErrors();
  if (!read) {
    logXHint("XGetImage(display=%s window=0x%x) failed", part.head->displayName, window->id);
    return nullptr;
  }
  XImageFormat layout = getXDisplayImageFormat(display, ZPixmap, window->depth, nullptr);
  XImage *pixels = newXImage(&layout, r.width, r.height);
  XClientImage client{pixels ? reinterpret_cast<uint8_t *>(pixels->data) : nullptr, layout, r.width, r.height,
                      window->depth, 0xffffffffu};
  if (pixels &&
      !getImage2client(part.head, reinterpret_cast<uint8_t *>(read->data),
                       static_cast<size_t>(read->bytes_per_line) * static_cast<size_t>(read->height), r.width,
                       r.height, ZPixmap, static_cast<uint32_t>(read->depth), &client, 0, 0, window->visual)) {
    logWarning("XGetImage of %ux%u from %s does not fit its request", r.width, r.height,
               describeXHead(part.head));
    pixels->f.destroy_image(pixels);
    pixels = nullptr;
  }
  read->f.destroy_image(read);
  return pixels;
}

// What a PutImage of one box of a part takes: the box's pixels for
// CopyArea; for CopyPlane a bitmap of the plane, which PutImage draws in
// the GC's foreground and background as CopyPlane does.
XImage *cutXCopyImage(XImage *pixels, Display *display, const CopyFields &c, int32_t x, int32_t y,
                      uint32_t width, uint32_t height) {
  XImageFormat layout = c.plane ? getXDisplayImageFormat(display, XYBitmap, 1, nullptr) : getXImageFormat(pixels);
  XImage *out = newXImage(&layout, width, height);
  if (!out)
    return nullptr;
  if (!c.plane) {
    if (!copyXImage(pixels, x, y, static_cast<int32_t>(width), static_cast<int32_t>(height), out, 0, 0)) {
      out->f.destroy_image(out);
      return nullptr;
    }
    return out;
  }
  for (uint32_t row = 0; row < height; ++row)
    for (uint32_t column = 0; column < width; ++column) {
      unsigned long pixel = pixels->f.get_pixel(pixels, x + static_cast<int>(column), y + static_cast<int>(row));
      out->f.put_pixel(out, static_cast<int>(column), static_cast<int>(row), (pixel & c.bitPlane) ? 1 : 0);
    }
  return out;
}

// Puts one box of a part (source coordinates) on every head that draws
// where it lands. False when memory is short or a request cannot be
// written.
bool putShownBox(XCall &call, const XCopy &copy, const CopyFields &c, const ShownPart &part,
                 const RegionBox &box) {
  auto width = static_cast<uint32_t>(box.x2 - box.x1), height = static_cast<uint32_t>(box.y2 - box.y1);
  int32_t toX = box.x1 - c.from.x + c.toX, toY = box.y1 - c.from.y + c.toY;
  if (!isXCoordinate(toX, toY))
    return true;
  XImage *image = cutXCopyImage(part.pixels, part.head->display, c, box.x1 - part.extents.x,
                                box.y1 - part.extents.y, width, height);
  if (!image)
    return false;
  // Where the box lands, in the destination's coordinates, for the heads'
  // test of the destination's windows.
  Rect landed = {toX, toY, width, height};
  bool ok = true;
  const XVisual *visual = visualOf(copy.destination);
  for (XHead *head = copy.destination.screen->heads; ok && head; head = head->next) {
    if (!drawsDestination(head, copy, landed))
      continue;
    XImage *converted = image2server(image, visual, head, width, height);
    ok = converted && sendXImage(call.connection, head, c.destination, c.gc, converted,
                                 static_cast<int16_t>(toX), static_cast<int16_t>(toY));
    if (converted && converted != image)
      converted->f.destroy_image(converted);
  }
  image->f.destroy_image(image);
  return ok;
}

// The NoExpose of a copy that took every pixel of its source, as the
// server sends it, for the request being handled. (An empty copy from a
// window would bring a GraphicsExpose of no area instead.)
void sendNoExpose(XClient *client, const CopyFields &c, uint8_t major) {
  namespace e = xproto::NoExposureEvent;
  uint8_t event[e::size] = {e::number};
  storeField<uint16_t>(event + xproto::Event::sequence, static_cast<uint16_t>(client->requestCount));
  storeField<uint32_t>(event + e::drawable, c.destination);
  event[e::majorOpcode] = major;
  sendEventToXClient(event, getXCoreEventSwapFormat(e::number), client);
}

// The copy made by the proxy: the shown pixels put on each head, then the
// rest of the source rectangle copied from the window on each head that
// draws the destination (it shows none of it, so the server paints and
// reports those parts); with nothing left, the NoExpose the proxy sends.
XStatus copyInParts(XCall &call, const XCopy &copy, XWindow *source, std::vector<ShownPart> &parts,
                    bool boxed) {
  CopyFields c = fieldsOf(call.request);
  for (ShownPart &part : parts)
    part.pixels = readShownPixels(source, part);
  XStatus status = xOK;
  Region *rest = regionOfRect(c.from.x, c.from.y, c.from.width, c.from.height);
  if (!rest)
    return xFailed(BadAlloc, 0);
  for (const ShownPart &part : parts) {
    if (!subtractRegion(rest, rest, part.region))
      status = xFailed(BadAlloc, 0);
    const RegionBox *boxes = regionBoxes(part.region);
    for (int i = 0, n = regionBoxCount(part.region); part.pixels && !status.error && i < n; ++i)
      if (!putShownBox(call, copy, c, part, boxes[i]))
        status = xFailed(BadAlloc, 0);
  }
  const RegionBox *boxes = regionBoxes(rest);
  int count = isRegionEmpty(rest) ? 0 : regionBoxCount(rest);
  for (XHead *head = copy.destination.screen->heads; !status.error && head; head = head->next) {
    if (!drawsDestination(head, copy, copy.area))
      continue;
    for (int i = 0; !status.error && i < count; ++i) {
      Rect from = {boxes[i].x1, boxes[i].y1, static_cast<uint32_t>(boxes[i].x2 - boxes[i].x1),
                   static_cast<uint32_t>(boxes[i].y2 - boxes[i].y1)};
      writeXCopy(call, copy, head, from, &status);
    }
  }
  if (!status.error && !count && wantsExposures(copy) && !boxed && call.client)
    sendNoExpose(call.client, c, call.request[0]);
  endRegion(rest);
  return status;
}

// The sample server reports the exposures of a copy into a window as their
// bounding box once they take more than this many rectangles, and paints
// the window's background over the whole box.
constexpr int exposureRectangleLimit = 25;

// The clip mask's set bits as a region, read from a head (pixmaps are whole
// on each): what the server makes of the mask. None when it cannot be read.
Region *regionOfClipMask(XCall &call, const XPixmap *mask) {
  XHead *head = mask->screen ? mask->screen->heads : nullptr;
  while (head && !head->display)
    head = head->next;
  if (!head)
    return nullptr;
  // The mask holds what the client drew into it before the copy.
  if (Error e = syncServerConnection(call.connection))
    logWarning("%s", e);
  ignoreXErrors(head->display);
  XImage *bits = XGetImage(head->display, xid2server(mask->id, resourcePixmap, head), 0, 0, mask->width,
                           mask->height, 1, XYPixmap);
  unignoreXErrors();
  if (!bits) {
    logXHint("XGetImage(display=%s pixmap=0x%x) failed", head->displayName, mask->id);
    return nullptr;
  }
  Region *region = miRegionCreate(nullptr, 0);
  bool ok = region != nullptr;
  for (int y = 0; ok && y < bits->height; ++y)
    for (int x = 0; ok && x < bits->width;) {
      if (!bits->f.get_pixel(bits, x, y)) {
        ++x;
        continue;
      }
      int start = x;
      while (x < bits->width && bits->f.get_pixel(bits, x, y))
        ++x;
      ok = addRectangleToRegion(region, start, y, x - start, 1);
    }
  bits->f.destroy_image(bits);
  if (ok)
    ok = miRegionValidate(region, nullptr);
  if (!ok) {
    endRegion(region);
    return nullptr;
  }
  return region;
}

// Cuts the exposures by the GC's own clip (rectangles or mask) as the
// sample server does: as the clip was set, without its origin. False when
// the proxy cannot tell that clip.
bool clipExposuresByGC(XCall &call, const XGC *gc, Region *exposed) {
  if (gc->clipRectangles)
    return gc->clipRegion && intersectRegion(exposed, exposed, gc->clipRegion);
  if (gc->values.clipMask == None)
    return true;
  if (!gc->clipMaskInUse)
    return false;
  Region *mask = regionOfClipMask(call, gc->clipMaskInUse);
  bool ok = mask && intersectRegion(exposed, exposed, mask);
  endRegion(mask);
  return ok;
}

// Whether a single server would answer the copy with the bounding box of
// its exposures, and the box in the destination's coordinates. A shaped
// source that does not hold the whole source rectangle keeps the
// rectangles.
bool findExposureBox(XCall &call, const XCopy &copy, const CopyFields &c, Rect *box) {
  XWindow *destination = windowOf(copy.destination), *source = windowOf(copy.source);
  const XGC *gc = copy.gc;
  if (!destination || !gc || !gc->values.graphicsExposures || (!source && copy.source.type != resourcePixmap))
    return false;
  bool inferiors = gc->values.subwindowMode == IncludeInferiors;
  Region *held;
  if (source) {
    held = shownOfWindow(source, c.from, inferiors);
    if (held)
      moveRegion(held, -source->x, -source->y);
  } else {
    auto *pixmap = static_cast<const XPixmap *>(copy.source.record);
    held = regionOfRect(0, 0, pixmap->width, pixmap->height);
  }
  Region *exposed = regionOfRect(c.from.x, c.from.y, c.from.width, c.from.height);
  Region *clip = shownOfWindow(destination, {0, 0, destination->width, destination->height}, inferiors);
  bool found = held && exposed && clip && subtractRegion(exposed, exposed, held);
  if (found) {
    moveRegion(exposed, c.toX - c.from.x, c.toY - c.from.y);
    moveRegion(clip, -destination->x, -destination->y);
    found = intersectRegion(exposed, exposed, clip) && !isRegionEmpty(exposed) &&
            clipExposuresByGC(call, gc, exposed) && regionBoxCount(exposed) > exposureRectangleLimit;
  }
  if (found && source) {
    const Region *shape = source->clipShape ? source->clipShape : source->boundingShape;
    found = !shape || isRectInRegion(c.from.x, c.from.y, static_cast<int>(c.from.width),
                                     static_cast<int>(c.from.height), shape) == regionIn;
  }
  if (found) {
    int x, y, width, height;
    getRegionExtentRectangle(exposed, &x, &y, &width, &height);
    *box = {x, y, static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
  }
  for (Region *r : {held, exposed, clip})
    endRegion(r);
  return found;
}

// The client's GC with graphics exposures on or off on every head.
bool setGraphicsExposures(XCall &call, const CopyFields &c, const XScreen *screen, bool on) {
  for (XHead *head = screen->heads; head; head = head->next)
    if (!sendXChangeGCValue(call.connection->decoder.requestWriter, xid2server(c.gc, resourceGC, head),
                            GCGraphicsExposures, on ? 1 : 0))
      return false;
  return true;
}

// What a single server does with exposures it reports as their bounding
// box: the window's background painted over the box, and one
// GraphicsExpose of it.
bool exposeBox(XCall &call, const XCopy &copy, const CopyFields &c, const Rect &box) {
  for (XHead *head = copy.destination.screen->heads; head; head = head->next)
    if (drawsDestination(head, copy, box) &&
        !sendXClearArea(call.connection->decoder.requestWriter, drawable2server(c.destination, head),
                        static_cast<int16_t>(box.x), static_cast<int16_t>(box.y),
                        static_cast<uint16_t>(box.width), static_cast<uint16_t>(box.height), false))
      return false;
  if (!call.client)
    return true;
  namespace e = xproto::GraphicsExposureEvent;
  uint8_t event[e::size] = {e::number};
  storeField<uint16_t>(event + xproto::Event::sequence, static_cast<uint16_t>(call.client->requestCount));
  storeField<uint32_t>(event + e::drawable, c.destination);
  storeField<int16_t>(event + e::x, static_cast<int16_t>(box.x));
  storeField<int16_t>(event + e::y, static_cast<int16_t>(box.y));
  storeField<uint16_t>(event + e::width, static_cast<uint16_t>(box.width));
  storeField<uint16_t>(event + e::height, static_cast<uint16_t>(box.height));
  event[e::majorOpcode] = call.request[0];
  sendEventToXClient(event, getXCoreEventSwapFormat(e::number), call.client);
  return true;
}

// The parts a copy from a window is made in, when a head that draws the
// destination lacks pixels another head shows; none when it goes to each
// head as it came. False when memory is short.
bool findCopyParts(const XCall &call, const XCopy &copy, std::vector<ShownPart> &parts) {
  XWindow *source = windowOf(copy.source);
  if (!source || !copy.gc || !copy.destination.screen->heads->next)
    return true;
  if (!findShownParts(source, fieldsOf(call.request).from, copy.gc->values.subwindowMode == IncludeInferiors,
                      parts))
    return false;
  if (!needsPixelsOfOtherHeads(copy, parts))
    freeShownParts(parts);
  return true;
}

// The copy on the heads: as it came, or in the parts found; `boxed` when
// the proxy reports the exposures itself.
XStatus copyOnHeads(XCall &call, const XCopy &copy, std::vector<ShownPart> &parts, bool boxed) {
  if (parts.empty())
    return copyOnEachHead(call, copy);
  return copyInParts(call, copy, windowOf(copy.source), parts, boxed);
}

XStatus sendCopy(XCall &call, const XCopy &copy, std::vector<ShownPart> &parts) {
  CopyFields c = fieldsOf(call.request);
  const XScreen *screen = copy.destination.screen;
  // Each head would report (and paint) only its share of exposures that a
  // single server reports as one box.
  Rect box;
  bool boxed = screen->heads->next && findExposureBox(call, copy, c, &box);
  if (boxed && !setGraphicsExposures(call, c, screen, false))
    return xFailed(BadAlloc, 0);
  XStatus status = copyOnHeads(call, copy, parts, boxed);
  if (boxed && (!exposeBox(call, copy, c, box) || !setGraphicsExposures(call, c, screen, true)) && !status.error)
    status = xFailed(BadAlloc, 0);
  return status;
}

} // namespace

XStatus sendXCopy(XCall &call, const XCopy &copy) {
  std::vector<ShownPart> parts;
  if (!findCopyParts(call, copy, parts))
    return xFailed(BadAlloc, 0);
  // The pixels read back from the heads must be what the client drew
  // before the copy.
  XStatus status = !parts.empty() && waitsForXServers(call) ? xOK : sendCopy(call, copy, parts);
  freeShownParts(parts);
  return status;
}
