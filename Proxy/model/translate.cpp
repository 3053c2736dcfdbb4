// Conversions between the client's view and one head's view.
#include "Proxy/model/translate.h"

#include "Base/logging.h"
#include "Proxy/model/context.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/model/window.h"
#include "Proxy/model/windowinfo.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xserver.h"
#include "Proxy/model/xvisual.h"
#include "Proxy/wire/xbuilders.h"
#include "XToolkit/misc.h"

#include <X11/X.h>

#include <algorithm>

namespace {

bool isIndexed(const XVisual *v) { return v->visualClass <= PseudoColor; }

// The id a head's visual has on its server: the real visual behind an
// emulated one.
uint32_t serverIdOf(const XVisual *headVisual) {
  return headVisual->baseVisualId ? headVisual->baseVisualId : headVisual->id;
}

uint32_t masterResourceMask(const XServer *server) {
  return server && server->masterDisplay
             ? static_cast<uint32_t>(getXIDResourceMask(server->masterDisplay))
             : 0;
}

// Whether the id was made on the server's master display.
bool isMasterDisplayId(uint32_t id, const XServer *server) {
  if (!server || !server->masterDisplay)
    return false;
  uint32_t mask = masterResourceMask(server);
  uint32_t base = static_cast<uint32_t>(getXIDBaseMask(server->masterDisplay));
  return (id & ~mask) == (base & ~mask) && (id & ~mask) != 0;
}

// A channel value of `from` bits widened or narrowed to `to` bits. Widening
// repeats the value's bits from the top down, so all ones stay all ones.
uint32_t scaleChannel(uint32_t value, uint32_t from, uint32_t to) {
  if (from == 0 || to == 0)
    return 0;
  if (from >= 32)
    from = 31;
  value &= (1u << from) - 1;
  if (to <= from)
    return value >> (from - to);
  uint32_t result = 0;
  for (int32_t shift = static_cast<int32_t>(to - from);; shift -= static_cast<int32_t>(from)) {
    if (shift >= 0) {
      result |= value << shift;
    } else {
      result |= value >> -shift;
      break;
    }
    if (shift == 0)
      break;
  }
  return result;
}

struct Channel {
  uint32_t mask, shift, bits;
};
void channelsOf(const XVisual *v, Channel out[3]) {
  out[0] = {v->redMask, v->redShift, v->redBits};
  out[1] = {v->greenMask, v->greenShift, v->greenBits};
  out[2] = {v->blueMask, v->blueShift, v->blueBits};
}

uint32_t placeChannel(uint32_t value, const Channel &c) {
  return c.shift >= 32 ? 0 : (value << c.shift) & c.mask;
}

// Each channel of a decomposed pixel moved and scaled to another layout.
uint32_t convertChannels(uint32_t pixel, const XVisual *fromVisual, const XVisual *toVisual) {
  Channel from[3], to[3];
  channelsOf(fromVisual, from);
  channelsOf(toVisual, to);
  uint32_t result = 0;
  for (int i = 0; i < 3; ++i) {
    uint32_t value = from[i].shift >= 32 ? 0 : (pixel & from[i].mask) >> from[i].shift;
    result |= placeChannel(scaleChannel(value, from[i].bits, to[i].bits), to[i]);
  }
  return result;
}

// v taken into [0, size) the way a tile repeats; size is not 0.
uint32_t wrap(int64_t v, uint32_t size) {
  int64_t r = v % size;
  return static_cast<uint32_t>(r < 0 ? r + size : r);
}

// Walks a source area of `width` x `height` from (x, y) in a pixmap of
// pw x ph in pieces that do not cross the pixmap's edges.
template <typename Piece>
bool walkTiles(uint32_t pw, uint32_t ph, int32_t x, int32_t y, uint32_t width, uint32_t height,
               Piece piece) {
  if (!pw || !ph)
    return false;
  for (uint32_t doneY = 0; doneY < height;) {
    uint32_t sy = wrap(int64_t{y} + doneY, ph);
    uint32_t h = std::min(height - doneY, ph - sy);
    for (uint32_t doneX = 0; doneX < width;) {
      uint32_t sx = wrap(int64_t{x} + doneX, pw);
      uint32_t w = std::min(width - doneX, pw - sx);
      if (!piece(sx, sy, w, h, doneX, doneY))
        return false;
      doneX += w;
    }
    doneY += h;
  }
  return true;
}

} // namespace

// ---- Positions and heads ----

void rootXY2server(int32_t *x, int32_t *y, const XHead *head) {
  *x = *x - head->logicalRect.x + head->serverRect.x;
  *y = *y - head->logicalRect.y + head->serverRect.y;
}

void rootXY2client(int32_t *x, int32_t *y, const XHead *head) {
  *x = *x - head->serverRect.x + head->logicalRect.x;
  *y = *y - head->serverRect.y + head->logicalRect.y;
}

uint32_t window2server(uint32_t window, const XHead *head, bool realRoot) {
  if (!window)
    return 0;
  if (head->screen && window == head->screen->rootWindow)
    return realRoot ? head->serverRoot : head->rootWindow;
  return xid2server(window, resourceWindow, head);
}

XHead *findXHeadByScreenPosition(const XScreen *screen, int32_t x, int32_t y) {
  for (XHead *head = screen ? screen->heads : nullptr; head; head = head->next) {
    if (isPointInRect(&head->logicalRect, x, y))
      return head;
  }
  return nullptr;
}

XHead *findXHeadByServerXid(uint32_t serverId, const XServer *server) {
  if (!server)
    return nullptr;
  uint32_t mask = masterResourceMask(server);
  bool master = isMasterDisplayId(serverId, server);
  for (XScreen *screen = displayContext->screens; screen; screen = screen->next)
    for (XHead *head = screen->heads; head; head = head->next) {
      if (head->server != server)
        continue;
      if (mask && (serverId & ~mask) == 0) {
        if (head->serverRoot == serverId)
          return head;
      } else if (master) {
        if (serverId == head->rootWindow || serverId == head->viewWindow ||
            serverId == head->backgroundWindow || serverId == head->colormap)
          return head;
      }
    }
  if ((mask && (serverId & ~mask) == 0) || master)
    return nullptr;
  return resourceTransToClientScreen(serverId, server);
}

// ---- Visuals ----

XVisual *visual2server(const XVisual *screenVisual, const XHead *head) {
  if (!head || !head->display)
    return nullptr;
  return getXHeadVisual(head, screenVisual);
}

XVisual *findXVisualByServerID(const XHead *head, uint32_t serverVisualId) {
  const XScreen *screen = head ? head->screen : nullptr;
  if (!screen)
    return nullptr;
  // Each screen visual's head visual directly, not through its id again.
  for (uint32_t i = screen->visualCount; i-- > 0;) {
    const XVisual *headVisual = getXHeadVisual(head, &screen->visuals[i]);
    if ((headVisual ? serverIdOf(headVisual) : 0) == serverVisualId)
      return &screen->visuals[i];
  }
  return nullptr;
}

uint8_t serverDepthOf(const XVisual *headVisual) {
  return headVisual->baseVisualId ? headVisual->baseDepth : headVisual->depth;
}

uint32_t visualID2server(uint32_t visualId, const XHead *head) {
  if (visualId == 0 || !head || !head->screen)
    return visualId;
  XVisual *visual = findXVisual(head->screen, visualId);
  if (!visual)
    return visualId;
  const XVisual *headVisual = getXHeadVisual(head, visual);
  return headVisual ? serverIdOf(headVisual) : 0;
}

uint32_t visualID2client(uint32_t serverVisualId, const XServer *server, const XHead *head) {
  if (serverVisualId == 0)
    return 0;
  if (head) {
    const XVisual *v = findXVisualByServerID(head, serverVisualId);
    return v ? v->id : serverVisualId;
  }
  for (XScreen *screen = displayContext->screens; screen; screen = screen->next)
    for (XHead *h = screen->heads; h; h = h->next)
      if (h->server == server)
        if (const XVisual *v = findXVisualByServerID(h, serverVisualId))
          return v->id;
  return serverVisualId;
}

uint32_t visualOfXObject2client(uint32_t clientObjectId, uint32_t serverVisualId,
                                const XServer *server, const XHead *head) {
  // The recorded visual is the one the client asked for: an emulated
  // visual and a real one may stand on the same server visual.
  if (const XVisual *v = findVisualByDrawable(clientObjectId))
    return v->id;
  return visualID2client(serverVisualId, server, head);
}

// ---- Ids ----

uint32_t xid2client(uint32_t serverId, const XServer *server) {
  if (serverId == None || serverId == 1 || !server)
    return serverId;
  bool master = isMasterDisplayId(serverId, server);
  for (XScreen *screen = displayContext->screens; screen; screen = screen->next)
    for (XHead *head = screen->heads; head; head = head->next) {
      if (head->server != server)
        continue;
      if (master) {
        if (serverId == head->rootWindow)
          return screen->rootWindow;
        if (serverId == head->colormap)
          return screen->defaultColormap;
      } else {
        if (serverId == head->serverRoot)
          return screen->rootWindow;
        if (serverId == head->serverDefaultColormap)
          return screen->defaultColormap;
      }
    }
  // The master display's other objects (view and background windows among
  // them) are the proxy's own business.
  if (master)
    return None;
  uint32_t id = resourceTransToClient(serverId, server);
  if (id != serverId)
    return id;
  // A client that went: the server destroys its windows once its
  // connection has closed, and tells the other clients after its resources
  // went. The ids of its windows gone within the kept infos' time answer.
  id = resourceTransToDepartedClient(serverId, server, [](uint32_t clientId) {
    return !findXWindow(clientId) && findResponseWindowInfo(clientId);
  });
  // An object of the server's other clients: its id is the client's now.
  if (id == serverId)
    noteHandedOnXid(serverId, server);
  return id;
}

// ---- Pixels and plane masks ----

const XVisual *needXPixelConversion(const XVisual *visual, const XHead *head) {
  if (!visual || !head)
    return nullptr;
  const XVisual *server = getXHeadVisual(head, visual);
  if (!server)
    return nullptr;
  if (isIndexed(visual))
    return server->baseVisualId ? server : nullptr;
  if (visual->redMask != server->redMask || visual->greenMask != server->greenMask ||
      visual->blueMask != server->blueMask)
    return server;
  return nullptr;
}

uint32_t convertPixelToVisual(uint32_t pixel, const XVisual *client, const XVisual *server) {
  Channel s[3];
  channelsOf(server, s);
  if (server->baseVisualId) {
    // An indexed visual on a decomposed one: the index in every channel.
    uint32_t v = client->colormapSize ? pixel % client->colormapSize : pixel;
    return placeChannel(v, s[0]) | placeChannel(v, s[1]) | placeChannel(v, s[2]);
  }
  return convertChannels(pixel, client, server);
}

uint32_t pixelToXClient(uint32_t pixel, const XVisual *server, const XVisual *client) {
  Channel s[3];
  channelsOf(server, s);
  if (server->baseVisualId)
    return s[0].shift >= 32 ? 0 : (pixel & s[0].mask) >> s[0].shift;
  return convertChannels(pixel, server, client);
}

uint32_t pixel2server(uint32_t pixel, const XVisual *visual, const XHead *head) {
  const XVisual *server = needXPixelConversion(visual, head);
  if (!server || pixel == 0xffffffff)
    return pixel;
  return convertPixelToVisual(pixel, visual, server);
}

uint32_t planeMask2server(uint32_t mask, const XVisual *visual, const XHead *head) {
  return pixel2server(mask, visual, head);
}

uint32_t pixel2client(uint32_t pixel, const XVisual *visual, const XHead *head) {
  const XVisual *server = needXPixelConversion(visual, head);
  if (!server || pixel == 0xffffffff)
    return pixel;
  return pixelToXClient(pixel, server, visual);
}

uint32_t planeMask2client(uint32_t mask, const XVisual *visual, const XHead *head) {
  return pixel2client(mask, visual, head);
}

// ---- Other conversions ----

uint8_t alloc2server(uint8_t alloc, const XVisual *visual, const XHead *head) {
  if (alloc != AllocNone || !visual || !head)
    return alloc;
  const XVisual *server = getXHeadVisual(head, visual);
  return server && server->baseVisualId ? AllocAll : alloc;
}


uint32_t focusWindow2server(const XHead *head) {
  uint32_t focus = displayContext->focusWindow;
  if (focus == None || focus == PointerRoot)
    return focus;
  return window2server(focus, head, true);
}

// Where the server emulates double buffering, a back buffer is drawn as the
// image buffer that is not shown; elsewhere it is the server's own.
uint32_t drawable2server(uint32_t drawable, const XHead *head) {
  if (head && head->server && head->server->emulateDoubleBuffer && upcalls.emulatedBackBuffer)
    if (uint32_t drawn = upcalls.emulatedBackBuffer(drawable))
      drawable = drawn;
  return xid2server(drawable, resourceDrawable, head);
}

uint32_t windowEvents2server(uint32_t mask, const XWindow *window, uint32_t *rootFocusMask) {
  *rootFocusMask = 0;
  if (mask & (EnterWindowMask | LeaveWindowMask))
    mask |= EnterWindowMask | LeaveWindowMask;
  if (mask & ButtonPressMask)
    mask |= ButtonReleaseMask;
  if (window && !window->parent && (mask & FocusChangeMask)) {
    *rootFocusMask = FocusChangeMask;
    mask &= ~static_cast<uint32_t>(FocusChangeMask);
  }
  return mask;
}

uint32_t pointerGrabEvents2server(uint32_t mask) {
  if (mask & (EnterWindowMask | LeaveWindowMask))
    mask |= EnterWindowMask | LeaveWindowMask;
  return mask | ButtonReleaseMask;
}

// ---- Pixmaps ----

bool copyXPixmapArea(const XRequestWriter &writer, uint32_t source, uint32_t pw, uint32_t ph,
                     int32_t sourceX, int32_t sourceY, uint32_t width, uint32_t height,
                     uint32_t destination, uint32_t gc, int32_t destinationX,
                     int32_t destinationY) {
  return walkTiles(pw, ph, sourceX, sourceY, width, height,
                   [&](uint32_t sx, uint32_t sy, uint32_t w, uint32_t h, uint32_t dx, uint32_t dy) {
                     return sendXCopyArea(writer, source, destination, gc,
                                          static_cast<int16_t>(sx), static_cast<int16_t>(sy),
                                          static_cast<uint16_t>(w), static_cast<uint16_t>(h),
                                          static_cast<int16_t>(destinationX + int64_t{dx}),
                                          static_cast<int16_t>(destinationY + int64_t{dy}));
                   });
}

bool copyXPixmapTiles(const XRequestWriter &writer, uint32_t source, uint32_t pw, uint32_t ph,
                      int32_t originX, int32_t originY, uint32_t width, uint32_t height,
                      int32_t offsetX, int32_t offsetY, uint32_t destination, uint32_t gc) {
  if (!pw || !ph || !width || !height || width > 0x7fff || height > 0x7fff)
    return false;
  auto ox = static_cast<int32_t>(wrap(originX, pw)), oy = static_cast<int32_t>(wrap(originY, ph));
  auto dx = static_cast<int32_t>(wrap(offsetX, width)), dy = static_cast<int32_t>(wrap(offsetY, height));
  int32_t w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
  auto part = [&](int32_t sx, int32_t sy, int32_t pwidth, int32_t pheight, int32_t tx, int32_t ty) {
    return copyXPixmapArea(writer, source, pw, ph, sx, sy, static_cast<uint32_t>(pwidth),
                           static_cast<uint32_t>(pheight), destination, gc, tx, ty);
  };
  if (!part(ox, oy, w - dx, h - dy, dx, dy))
    return false;
  if (dx > 0 && !part(ox + w - dx, oy, dx, h - dy, 0, dy))
    return false;
  if (dy > 0 && !part(ox, oy + h - dy, w - dx, dy, dx, 0))
    return false;
  if (dx > 0 && dy > 0 && !part(ox + w - dx, oy + h - dy, dx, dy, 0, 0))
    return false;
  return true;
}

bool copyXPixmapToHead(const XRequestWriter &writer, const XHead *head, uint32_t serverPixmap,
                       uint32_t depth, uint32_t pw, uint32_t ph, uint32_t copyId,
                       uint32_t screenDrawable, uint32_t gc) {
  uint32_t width = head->serverRect.width, height = head->serverRect.height;
  if (!width || !height || width > 0x7fff || height > 0x7fff)
    return false;
  if (!sendXCreatePixmap(writer, copyId, screenDrawable, static_cast<uint16_t>(width),
                         static_cast<uint16_t>(height), static_cast<uint8_t>(depth)))
    return false;
  return copyXPixmapTiles(writer, serverPixmap, pw, ph, head->logicalRect.x, head->logicalRect.y,
                          width, height, head->logicalRect.x, head->logicalRect.y, copyId, gc);
}

// ---- GetImage ----

bool isGetImageGeometryValid(uint32_t drawable, int32_t x, int32_t y, uint32_t width,
                             uint32_t height) {
  if (!width || !height)
    return false;
  const XWindow *window = findXWindow(drawable);
  if (!window)
    return true; // pixmaps are judged by the servers until their record exists
  if (!window->viewable)
    return false;
  int64_t rx = int64_t{window->x} + x, ry = int64_t{window->y} + y;
  const XScreen *screen = window->screen;
  if (!screen || rx < 0 || ry < 0 || rx + width > screen->rect.width ||
      ry + height > screen->rect.height)
    return false;
  // The protocol wants the rectangle wholly inside the window's outer edges.
  int64_t border = window->borderWidth;
  return x >= -border && y >= -border && int64_t{x} + width <= int64_t{window->width} + border &&
         int64_t{y} + height <= int64_t{window->height} + border;
}
