#include "Proxy/model/windowinfo.h"

#include "Base/base.h"
#include "Base/logging.h"
#include "Base/orders.h"
#include "Proxy/model/context.h"
#include "Proxy/model/eventselections.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"

#include <cstdlib>

namespace {

Word onResponseInfoTimeout(Word data) {
  ResponseWindowInfo *info = fromWord<ResponseWindowInfo>(data);
  info->timeout = nullptr; // the loop frees the order that fired
  freeResponseInfo(info);
  return 0;
}

bool isKept(const ResponseWindowInfo *info) {
  for (const ResponseWindowInfo *i = displayContext->keptInfos; i; i = i->next)
    if (i == info)
      return true;
  return false;
}

} // namespace

ResponseWindowInfo *newResponseWindowInfo(const XWindow *window) {
  auto *info = static_cast<ResponseWindowInfo *>(calloc(1, sizeof(ResponseWindowInfo)));
  if (!info) {
    logProblem(outOfMemoryError());
    return nullptr;
  }
  info->windowId = window->id;
  if (window->parent) {
    info->x = static_cast<int16_t>(window->x);
    info->y = static_cast<int16_t>(window->y);
  }
  info->width = static_cast<uint16_t>(window->width);
  info->height = static_cast<uint16_t>(window->height);
  info->borderWidth = static_cast<uint16_t>(window->borderWidth);
  return info;
}

void keepResponseWindowInfo(ResponseWindowInfo *info) {
  if (!info)
    return;
  List<ResponseWindowInfo>::append(displayContext->keptInfos, info);
  info->timeout = newOrderWhenTimeout(responseInfoKeepTime, onResponseInfoTimeout, toWord(info));
}

void freeResponseInfo(ResponseWindowInfo *info) {
  if (!info)
    return;
  freeXEventSelectionList(info->selections);
  if (isKept(info))
    List<ResponseWindowInfo>::unlink(displayContext->keptInfos, info);
  if (info->timeout)
    cancelOrder(info->timeout);
  free(info);
}

void freeKeptResponseInfos() {
  while (displayContext->keptInfos)
    freeResponseInfo(displayContext->keptInfos);
}

uint32_t countKeptResponseInfos() {
  uint32_t n = 0;
  for (ResponseWindowInfo *i = displayContext->keptInfos; i; i = i->next)
    ++n;
  return n;
}

ResponseWindowInfo *findResponseWindowInfo(uint32_t windowId) {
  if (XWindow *window = findXWindow(windowId))
    if (window->responseInfo)
      return window->responseInfo;
  // The latest kept info wins: an id may be used again within the time.
  ResponseWindowInfo *found = nullptr;
  for (ResponseWindowInfo *i = displayContext->keptInfos; i; i = i->next)
    if (i->windowId == windowId)
      found = i;
  return found;
}

bool getWinXYOnResponseSide(uint32_t windowId, int32_t *x, int32_t *y) {
  ResponseWindowInfo *info = findResponseWindowInfo(windowId);
  if (!info) {
    logUNE();
    return false;
  }
  *x = info->x;
  *y = info->y;
  return true;
}

ResponseGeometry *snapshotResponseGeometry(const XWindow *top) {
  auto *root = const_cast<XWindow *>(top);
  uint32_t count = 0;
  for (XWindow *w = root; w; w = treeDownNextUp(w, root))
    ++count;
  size_t size = sizeof(ResponseGeometry) + (count - 1) * sizeof(ResponseGeometry::Entry);
  auto *geometry = static_cast<ResponseGeometry *>(malloc(size));
  if (!geometry) {
    logProblem(outOfMemoryError());
    return nullptr;
  }
  geometry->count = 0;
  for (XWindow *w = root; w && geometry->count < count; w = treeDownNextUp(w, root))
    geometry->entries[geometry->count++] = {w->id, w->x, w->y, w->width, w->height, w->borderWidth};
  return geometry;
}

void updateGeometryOnResponseSide(Word data) {
  const ResponseGeometry *geometry = fromWord<ResponseGeometry>(data);
  for (uint32_t i = 0; geometry && i < geometry->count; ++i) {
    const ResponseGeometry::Entry &e = geometry->entries[i];
    ResponseWindowInfo *info = findResponseWindowInfo(e.windowId);
    if (!info)
      continue;
    info->x = static_cast<int16_t>(e.x);
    info->y = static_cast<int16_t>(e.y);
    info->width = static_cast<uint16_t>(e.width);
    info->height = static_cast<uint16_t>(e.height);
    info->borderWidth = static_cast<uint16_t>(e.borderWidth);
  }
}
