#include "Proxy/requests/gcs.h"

#include "Base/base.h"
#include "Base/logging.h"
#include "Proxy/connections/clients.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/font.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/translate.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/requests/pixmaps.h"
#include "XToolkit/region.h"

#include <X11/X.h>
#include <X11/Xproto.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t gcValueBits = 23;

constexpr uint32_t bitOf(uint32_t mask) { return static_cast<uint32_t>(std::countr_zero(mask)); }

// Whether the server takes a value: the protocol's enumerations, and
// dashes that are not 0. Ids are judged by their records.
bool isGCValueInRange(uint32_t bit, uint32_t value) {
  switch (1u << bit) {
  case GCFunction:
    return (value & 0xff) <= GXset;
  case GCLineStyle:
    return value <= LineDoubleDash;
  case GCCapStyle:
    return value <= CapProjecting;
  case GCJoinStyle:
    return value <= JoinBevel;
  case GCFillStyle:
    return value <= FillOpaqueStippled;
  case GCFillRule:
    return value <= WindingRule;
  case GCSubwindowMode:
    return value <= IncludeInferiors;
  case GCGraphicsExposures:
    return value <= 1;
  case GCArcMode:
    return value <= ArcPieSlice;
  case GCDashList:
    return (value & 0xff) != 0;
  default:
    return true;
  }
}

// A pixmap the GC may use: known, on its screen, of the depth.
XPixmap *usablePixmap(const XGC *gc, uint32_t id, uint32_t depth) {
  XPixmap *pixmap = findXPixmap(id);
  return pixmap && pixmap->screen == gc->screen && pixmap->depth == depth ? pixmap : nullptr;
}

// The new holding is taken before the old one goes, so that a GC given
// what it already holds keeps it.
void replaceUse(XPixmap *&inUse, XPixmap *pixmap) {
  useXPixmap(pixmap);
  unuseXPixmap(inUse);
  inUse = pixmap;
}

void replaceUse(XFont *&inUse, XFont *font) {
  useXFont(font);
  unuseXFont(inUse, 0);
  inUse = font;
}

// The clip rectangles' region gives way to another one, or to none when a
// clip mask replaces them.
void replaceClipRegion(XGC *gc, Region *region) {
  endRegion(gc->clipRegion);
  gc->clipRegion = region;
}

void freeXGCRecord(void *record, uint32_t) {
  auto *gc = static_cast<XGC *>(record);
  replaceClipRegion(gc, nullptr);
  unuseXPixmap(gc->tileInUse);
  unuseXPixmap(gc->stippleInUse);
  unuseXPixmap(gc->clipMaskInUse);
  unuseXFont(gc->fontInUse, 0);
  free(gc);
}

// A value the server keeps in fewer bits than its 32-bit slot, as it keeps
// it: the slot's low byte or low 16 bits, the origins signed.
uint32_t keptGCValue(uint32_t bit, uint32_t value) {
  switch (1u << bit) {
  case GCFunction:
    return value & 0xff;
  case GCLineWidth:
  case GCDashOffset:
    return value & 0xffff;
  case GCTileStipXOrigin:
  case GCTileStipYOrigin:
  case GCClipXOrigin:
  case GCClipYOrigin:
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(value & 0xffff)));
  default:
    return value;
  }
}

XScreen *screenOfXGC(void *record) { return static_cast<XGC *>(record)->screen; }

// The values of a request's list by mask bit.
void spreadValues(uint32_t mask, const uint8_t *list, uint32_t words[gcValueBits]) {
  uint32_t n = 0;
  for (uint32_t bit = 0; bit < gcValueBits; ++bit)
    words[bit] = mask & (1u << bit) ? loadField<uint32_t>(list + 4 * n++) : 0;
}

// Pixels and plane mask of a value list for one head; `at` gives each
// present bit's word in the copy.
void translatePixels(const XGC *gc, uint32_t mask, uint8_t *list, const XHead *head) {
  uint32_t n = 0;
  for (uint32_t bit = 0; bit <= bitOf(GCBackground); ++bit) {
    if (!(mask & (1u << bit)))
      continue;
    uint8_t *word = list + 4 * n++;
    uint32_t value = loadField<uint32_t>(word);
    if (bit == bitOf(GCPlaneMask))
      storeField<uint32_t>(word, planeMask2server(value, gc->visual, head));
    else if (bit != bitOf(GCFunction))
      storeField<uint32_t>(word, pixel2server(value, gc->visual, head));
  }
}

} // namespace

void initXGCShadow(XGC *gc, uint32_t id, uint32_t depth, XScreen *screen, XVisual *visual) {
  memset(gc, 0, sizeof *gc);
  gc->id = id;
  gc->depth = depth;
  gc->screen = screen;
  gc->visual = visual;
  XGCValueRecord &v = gc->values;
  v.function = GXcopy;
  v.planeMask = 0xffffffff;
  v.background = 1;
  v.capStyle = CapButt;
  v.arcMode = ArcPieSlice;
  v.graphicsExposures = 1;
  v.dashes = 4;
}

bool setXGCFont(XGC *gc, uint32_t font, XClient *client) {
  XFont *record = findXFont(font);
  if (!record) {
    logXHint("Unknown font 0x%x in ChangeGC 0x%x by %s", font, gc->id,
             describeXClient(client));
    return false;
  }
  replaceUse(gc->fontInUse, record);
  gc->values.font = font;
  return true;
}

uint32_t setXGCShadowValues(XGC *gc, uint32_t mask, const uint32_t *values, uint32_t count,
                            XClient *client) {
  uint32_t n = 0, stored = 0;
  for (uint32_t bit = 0; bit < gcValueBits && n < count; ++bit) {
    if (!(mask & (1u << bit)))
      continue;
    uint32_t value = values[n++];
    // The server stops at the first value it refuses, keeping those before
    // it; so does the shadow.
    if (!isGCValueInRange(bit, value))
      return stored;
    switch (1u << bit) {
    case GCDashList:
      gc->values.dashes = static_cast<int8_t>(value & 0xff);
      break;
    case GCTile:
    case GCStipple: {
      XPixmap *pixmap = usablePixmap(gc, value, bit == bitOf(GCTile) ? gc->depth : 1);
      if (!pixmap)
        return stored;
      replaceUse(bit == bitOf(GCTile) ? gc->tileInUse : gc->stippleInUse, pixmap);
      *findXGCValue(&gc->values, bit) = value;
      break;
    }
    case GCClipMask: {
      XPixmap *pixmap = value ? usablePixmap(gc, value, 1) : nullptr;
      if (value && !pixmap) {
        logXHint("Invalid clip mask 0x%x for gc 0x%x", value, gc->id);
        return stored;
      }
      replaceUse(gc->clipMaskInUse, pixmap);
      gc->values.clipMask = value;
      gc->clipRectangles = false;
      replaceClipRegion(gc, nullptr);
      break;
    }
    case GCFont:
      // Every font of a client is the proxy's: the server refuses any other.
      if (!setXGCFont(gc, value, client))
        return stored;
      break;
    default:
      *findXGCValue(&gc->values, bit) = keptGCValue(bit, value);
    }
    stored |= 1u << bit;
  }
  return stored;
}

XStatus onXCreateGC(XCall &call) {
  namespace f = xproto::CreateGC;
  uint8_t *request = call.request;
  uint32_t id = loadField<uint32_t>(request + f::cid);
  uint32_t drawable = loadField<uint32_t>(request + f::drawable);
  uint32_t mask = loadField<uint32_t>(request + f::valueMask);
  if (isNewClientXidInvalid(call.client, id))
    return xFailed(BadIDChoice, id);
  XScreen *screen;
  uint32_t depth;
  XVisual *visual;
  if (!getXDrawableFacts(drawable, &screen, &depth, &visual))
    return xFailed(BadDrawable, drawable);
  if (!call.connection || !screen->heads)
    return xFailed(BadImplementation, 0, "no X server");
  auto *gc = static_cast<XGC *>(malloc(sizeof(XGC)));
  if (!gc)
    return xFailed(BadAlloc);
  initXGCShadow(gc, id, depth, screen, visual);
  uint32_t words[gcValueBits], values[gcValueBits];
  spreadValues(mask, request + f::size, words);
  uint32_t count = 0;
  for (uint32_t bit = 0; bit < gcValueBits; ++bit)
    if (mask & (1u << bit))
      values[count++] = words[bit];
  setXGCShadowValues(gc, mask, values, count, call.client);
  if (!AddResource(id, resourceGC, gc))
    return xFailed(BadAlloc);
  for (XHead *head = screen->heads; head; head = head->next) {
    // A head whose pixels for the defaults 0 and 1 differ is told them.
    uint32_t headMask = mask;
    uint32_t headWords[gcValueBits];
    memcpy(headWords, words, sizeof headWords);
    if (!(mask & GCForeground) && pixel2server(0, visual, head) != 0)
      headMask |= GCForeground;
    if (!(mask & GCBackground) && pixel2server(1, visual, head) != 1) {
      headMask |= GCBackground;
      headWords[bitOf(GCBackground)] = 1;
    }
    uint8_t copy[f::size + 4 * gcValueBits];
    memcpy(copy, request, f::size);
    storeField<uint32_t>(copy + f::valueMask, headMask);
    uint32_t n = 0;
    for (uint32_t bit = 0; bit < gcValueBits; ++bit)
      if (headMask & (1u << bit))
        storeField<uint32_t>(copy + f::size + 4 * n++, headWords[bit]);
    translatePixels(gc, headMask, copy + f::size, head);
    XStatus status;
    if (!writeXRequestForHead(call, head, &status, copy, f::size + 4 * n)) {
      FreeResource(id, 0);
      return status;
    }
    keepXCreationRecord(call.connection, id);
  }
  return xOK;
}

XStatus onXChangeGC(XCall &call) {
  namespace f = xproto::ChangeGC;
  uint32_t id = loadField<uint32_t>(call.request + f::gc);
  uint32_t mask = loadField<uint32_t>(call.request + f::valueMask);
  XGC *gc = findXGC(id);
  if (!gc)
    return xFailed(BadGC, id);
  if (!call.connection || !gc->screen->heads)
    return xFailed(BadImplementation, 0, "no X server");
  for (XHead *head = gc->screen->heads; head; head = head->next) {
    XStatus status;
    uint8_t *copy = writeXRequestForHead(call, head, &status);
    if (!copy)
      return status;
    translatePixels(gc, mask, copy + f::size, head);
  }
  uint32_t words[gcValueBits], values[gcValueBits], count = 0;
  spreadValues(mask, call.request + f::size, words);
  for (uint32_t bit = 0; bit < gcValueBits; ++bit)
    if (mask & (1u << bit))
      values[count++] = words[bit];
  setXGCShadowValues(gc, mask, values, count, call.client);
  return xOK;
}

XStatus onXCopyGC(XCall &call) {
  namespace f = xproto::CopyGC;
  uint32_t mask = loadField<uint32_t>(call.request + f::valueMask);
  XGC *source = findXGC(loadField<uint32_t>(call.request + f::srcGc));
  XGC *destination = findXGC(loadField<uint32_t>(call.request + f::dstGc));
  XScreen *screen = destination ? destination->screen : findXRequestScreen(call);
  // The servers judge the ids, the screens, the depths and the mask.
  XStatus status = forwardXRequestToHeads(call, screen, false);
  if (status.error || !source || !destination || source == destination ||
      source->screen != destination->screen || source->depth != destination->depth ||
      (mask & ~xGCValueMask))
    return status;
  for (uint32_t bit = 0; bit < gcValueBits; ++bit) {
    if (!(mask & (1u << bit)))
      continue;
    switch (1u << bit) {
    case GCDashList:
      destination->values.dashes = source->values.dashes;
      break;
    case GCTile:
      replaceUse(destination->tileInUse, source->tileInUse);
      destination->values.tile = source->values.tile;
      break;
    case GCStipple:
      replaceUse(destination->stippleInUse, source->stippleInUse);
      destination->values.stipple = source->values.stipple;
      break;
    case GCClipMask:
      replaceUse(destination->clipMaskInUse, source->clipMaskInUse);
      destination->values.clipMask = source->values.clipMask;
      destination->clipRectangles = source->clipRectangles;
      if (source->clipRegion) {
        Region *copy = miRegionCreate(nullptr, 0);
        if (copy && !miRegionCopy(copy, source->clipRegion)) {
          endRegion(copy);
          copy = nullptr;
        }
        replaceClipRegion(destination, copy);
      } else {
        replaceClipRegion(destination, nullptr);
      }
      break;
    case GCFont:
      replaceUse(destination->fontInUse, source->fontInUse);
      destination->values.font = source->values.font;
      break;
    default:
      *findXGCValue(&destination->values, bit) = *findXGCValue(&source->values, bit);
    }
  }
  return status;
}

XStatus onXSetClipRectangles(XCall &call) {
  namespace f = xproto::SetClipRectangles;
  uint8_t ordering = call.request[f::ordering];
  uint32_t id = loadField<uint32_t>(call.request + f::gc);
  // In the order the sample server checks them.
  if (ordering > YXBanded)
    return xFailed(BadValue, ordering, "invalid ordering");
  XGC *gc = findXGC(id);
  if (!gc)
    return xFailed(BadGC, id);
  // Rectangles of 8 bytes each.
  if ((call.length - f::size) % 8)
    return xFailed(BadLength, call.length);
  XStatus status = forwardXRequestToHeads(call, gc->screen, false);
  if (status.error)
    return status;
  // The rectangles replace any clip mask; the origin moves with them.
  replaceUse(gc->clipMaskInUse, nullptr);
  gc->values.clipMask = None;
  gc->clipRectangles = true;
  uint32_t count = (call.length - f::size) / 8;
  std::vector<xRectangle> rectangles(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t *r = call.request + f::size + 8 * i;
    rectangles[i] = {loadField<int16_t>(r), loadField<int16_t>(r + 2), loadField<uint16_t>(r + 4),
                     loadField<uint16_t>(r + 6)};
  }
  // A wrong ordering leaves the proxy without the region: the servers
  // may refuse the rectangles.
  replaceClipRegion(gc, miRectsToRegion(static_cast<int>(count), rectangles.data(),
                                        regionOrderingOfXOrdering(ordering)));
  gc->values.clipX = static_cast<uint32_t>(static_cast<int16_t>(loadField<uint16_t>(call.request + f::clipXOrigin)));
  gc->values.clipY = static_cast<uint32_t>(static_cast<int16_t>(loadField<uint16_t>(call.request + f::clipYOrigin)));
  return xOK;
}

// Whatever the id names, the heads' servers judge it.
XStatus onXFreeGC(XCall &call) {
  uint32_t id = loadField<uint32_t>(call.request + xproto::FreeGC::gc);
  XStatus status = forwardXRequest(call);
  if (!status.error && findXGC(id))
    FreeResource(id, 0);
  return status;
}

namespace {

const XRequestRow gcRows[] = {
    {.protocol = &xproto::CreateGC::row, .handler = onXCreateGC},
    {.protocol = &xproto::ChangeGC::row, .handler = onXChangeGC},
    {.protocol = &xproto::CopyGC::row, .handler = onXCopyGC},
    // The GC's own screen; the servers judge the dash list.
    {.protocol = &xproto::SetDashes::row, .route = XRoute::perHead},
    {.protocol = &xproto::SetClipRectangles::row, .handler = onXSetClipRectangles},
    {.protocol = &xproto::FreeGC::row, .handler = onXFreeGC},
};

} // namespace

void registerXGCRequests() {
  setResourceTypeFunctions(resourceGC, {freeXGCRecord, screenOfXGC});
  registerXCoreRows(gcRows, sizeof gcRows / sizeof gcRows[0]);
}
