#include "Proxy/requests/pixmaps.h"

#include "Base/base.h"
#include "Base/logging.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/context.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/translate.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xvisual.h"

#include <X11/X.h>
#include <X11/Xproto.h>

#include <cstdlib>

namespace {

void releasePixmap(XPixmap *pixmap) {
  if (pixmap->useCount || !pixmap->idFreed)
    return;
  if (pixmap->previous)
    List<XPixmap>::unlink(displayContext->keptPixmaps, pixmap);
  free(pixmap);
}

// The resource table lets go of the id: FreePixmap, the client's end or a
// reset. The server copies go with the id on the servers' side.
void freeXPixmapRecord(void *record, uint32_t) {
  auto *pixmap = static_cast<XPixmap *>(record);
  pixmap->idFreed = true;
  pixmap->creator = nullptr;
  if (pixmap->useCount) {
    List<XPixmap>::append(displayContext->keptPixmaps, pixmap);
    return;
  }
  releasePixmap(pixmap);
}

XScreen *screenOfXPixmap(void *record) { return static_cast<XPixmap *>(record)->screen; }

} // namespace

bool isXPixmapFormatDepth(uint32_t depth) {
  for (uint32_t i = 0; i < displayContext->pixmapFormatCount; ++i)
    if (displayContext->pixmapFormats[i].depth == depth)
      return true;
  return false;
}

void useXPixmap(XPixmap *pixmap) {
  if (pixmap)
    pixmap->useCount++;
}

void unuseXPixmap(XPixmap *pixmap) {
  if (!pixmap)
    return;
  if (pixmap->useCount)
    pixmap->useCount--;
  else
    logUNE();
  releasePixmap(pixmap);
}

bool getXPixmapGeometry(uint32_t pixmap, uint16_t *width, uint16_t *height, uint16_t *depth) {
  const XPixmap *record = findXPixmap(pixmap);
  if (!record)
    return false;
  *width = record->width;
  *height = record->height;
  *depth = record->depth;
  return true;
}

uint32_t countKeptXPixmaps() {
  return static_cast<uint32_t>(List<XPixmap>::count(displayContext->keptPixmaps));
}

bool getXDrawableFacts(uint32_t drawable, XScreen **screen, uint32_t *depth, XVisual **visual) {
  XLocatedDrawable located;
  locateDrawable(&located, drawable);
  if (located.type == resourceWindow) {
    auto *window = static_cast<XWindow *>(located.record);
    *depth = window->depth;
    *visual = window->visual;
  } else if (located.type == resourcePixmap) {
    auto *pixmap = static_cast<XPixmap *>(located.record);
    *depth = pixmap->depth;
    *visual = pixmap->visual;
  } else if (located.type == resourceDoubleBuffer || located.type == resourceMultiBuffer) {
    // A back buffer or image buffer draws like its window.
    const XWindow *window = located.type == resourceDoubleBuffer
                                ? static_cast<XDoubleBuffer *>(located.record)->window
                                : static_cast<XMultiBuffer *>(located.record)->window;
    *depth = window->depth;
    *visual = window->visual;
  } else {
    return false;
  }
  *screen = located.screen;
  return *screen != nullptr;
}

XStatus onXCreatePixmap(XCall &call) {
  namespace f = xproto::CreatePixmap;
  const uint8_t *request = call.request;
  uint32_t id = loadField<uint32_t>(request + f::pid);
  uint32_t drawable = loadField<uint32_t>(request + f::drawable);
  uint16_t width = loadField<uint16_t>(request + f::width);
  uint16_t height = loadField<uint16_t>(request + f::height);
  uint8_t depth = request[f::depth];
  // In the order the sample server checks them.
  if (isNewClientXidInvalid(call.client, id))
    return xFailed(BadIDChoice, id);
  XScreen *screen;
  uint32_t drawableDepth;
  XVisual *visual;
  if (!getXDrawableFacts(drawable, &screen, &drawableDepth, &visual))
    return xFailed(BadDrawable, drawable);
  if (!width)
    return xFailed(BadValue, 0, "width");
  if (!height)
    return xFailed(BadValue, 0, "height");
  if (depth != 1 && !isXPixmapFormatDepth(depth))
    return xFailed(BadValue, depth, "depth");
  auto *pixmap = static_cast<XPixmap *>(calloc(1, sizeof(XPixmap)));
  if (!pixmap)
    return xFailed(BadAlloc);
  pixmap->id = id;
  pixmap->width = width;
  pixmap->height = height;
  pixmap->depth = depth;
  pixmap->screen = screen;
  pixmap->visual = depth == drawableDepth ? visual : nullptr;
  pixmap->creator = call.client;
  if (!AddResource(id, resourcePixmap, pixmap))
    return xFailed(BadAlloc);
  if (!call.connection || !screen->heads) {
    FreeResource(id, 0);
    return xFailed(BadImplementation, 0, "no X server");
  }
  for (XHead *head = screen->heads; head; head = head->next) {
    XStatus status;
    uint8_t *copy = writeXRequestForHead(call, head, &status);
    if (!copy) {
      FreeResource(id, 0);
      return status;
    }
    // A visual the head serves with a deeper one (an emulated visual)
    // takes that depth there.
    if (const XVisual *served = pixmap->visual ? getXHeadVisual(head, pixmap->visual) : nullptr)
      copy[f::depth] = serverDepthOf(served);
    keepXCreationRecord(call.connection, id);
  }
  return xOK;
}

XStatus onXFreePixmap(XCall &call) {
  uint32_t id = loadField<uint32_t>(call.request + xproto::FreePixmap::pixmap);
  XPixmap *pixmap = findXPixmap(id);
  if (!pixmap)
    return xFailed(BadPixmap, id);
  XStatus status = forwardXRequestToHeads(call, pixmap->screen, false);
  FreeResource(id, 0);
  return status;
}

namespace {

const XRequestRow pixmapRows[] = {
    {.protocol = &xproto::CreatePixmap::row, .handler = onXCreatePixmap},
    {.protocol = &xproto::FreePixmap::row, .handler = onXFreePixmap},
};

} // namespace

void registerXPixmapRequests() {
  setResourceTypeFunctions(resourcePixmap, {freeXPixmapRecord, screenOfXPixmap});
  registerXCoreRows(pixmapRows, sizeof pixmapRows / sizeof pixmapRows[0]);
}
