#include "Proxy/requests/gcs.h"

#include "Base/base.h"
#include "Base/logging.h"
#include "Proxy/connections/clientconnection.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xscreen.h"

#include <X11/X.h>
#include <X11/Xproto.h>

#include <cstdlib>
#include <cstring>

namespace {

// The value fields by mask bit (arc mode is the last bit).
uint32_t *valueByBit(XGCValueRecord *v, uint32_t bit) {
  uint32_t *fields[22] = {&v->function,    &v->planeMask,   &v->foreground,  &v->background,
                          &v->lineWidth,   &v->lineStyle,   &v->capStyle,    &v->joinStyle,
                          &v->fillStyle,   &v->fillRule,    &v->tile,        &v->stipple,
                          &v->tileStippleX, &v->tileStippleY, &v->font,      &v->subwindowMode,
                          &v->graphicsExposures, &v->clipX, &v->clipY,      &v->clipMask,
                          &v->dashOffset,  nullptr};
  if (bit == 22)
    return &v->arcMode;
  return bit < 22 ? fields[bit] : nullptr;
}

void freeXGCRecord(void *record, uint32_t) { free(record); }
XScreen *screenOfXGC(void *record) { return static_cast<XGC *>(record)->screen; }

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

void setXGCShadowValues(XGC *gc, uint32_t mask, const uint32_t *values, uint32_t count) {
  uint32_t n = 0;
  for (uint32_t bit = 0; bit < 23 && n < count; ++bit) {
    if (!(mask & (1u << bit)))
      continue;
    uint32_t value = values[n++];
    if (bit == 21) {
      gc->values.dashes = static_cast<int8_t>(value & 0xff);
      continue;
    }
    *valueByBit(&gc->values, bit) = value;
    if (bit == 14 && value && !findXFont(value))
      logXHint("Unknown font 0x%x in ChangeGC 0x%x by %s", value, gc->id,
               translateXClient(currentClient));
    if (bit == 19 && value && !findXPixmap(value))
      logXHint("Invalid clip mask 0x%x for gc 0x%x", value, gc->id);
  }
}

// Pixels and plane masks go to every head as the client gave them: the
// heads share the visuals they are offered for until the colour translation
// of heads with other visuals exists.
XStatus onXCreateGC(XCall &call) {
  uint8_t *request = call.request;
  uint32_t id = loadField<uint32_t>(request + xproto::CreateGC::cid);
  uint32_t drawable = loadField<uint32_t>(request + xproto::CreateGC::drawable);
  uint32_t mask = loadField<uint32_t>(request + xproto::CreateGC::valueMask);
  if (isNewClientXidInvalid(id))
    return xFailed(BadIDChoice, id);
  XWindow *window = findXWindow(drawable);
  if (!window || !window->screen)
    return xFailed(BadDrawable, drawable);
  auto *gc = static_cast<XGC *>(malloc(sizeof(XGC)));
  if (!gc)
    return xFailed(BadAlloc);
  initXGCShadow(gc, id, window->depth, window->screen, window->visual);
  uint32_t count = (call.length - xproto::CreateGC::size) / 4, values[32];
  memcpy(values, request + xproto::CreateGC::size, 4 * count);
  setXGCShadowValues(gc, mask, values, count);
  if (!AddResource(id, resourceGC, gc))
    return xFailed(BadAlloc);
  XStatus status = forwardXRequestToHeads(call, gc->screen, false, id);
  if (status.error)
    FreeResource(id, 0);
  return status;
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
    {&xproto::CreateGC::row, XRoute::handler, onXCreateGC, nullptr, nullptr, false, nullptr},
    {&xproto::FreeGC::row, XRoute::handler, onXFreeGC, nullptr, nullptr, false, nullptr},
};

} // namespace

void registerXGCRequests() {
  setResourceTypeFunctions(resourceGC, {freeXGCRecord, screenOfXGC});
  registerXCoreRows(gcRows, sizeof gcRows / sizeof gcRows[0]);
}
