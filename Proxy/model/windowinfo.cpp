#include "Proxy/model/windowinfo.h"

#include "Base/base.h"
#include "Base/logging.h"
#include "Base/orders.h"
#include "Base/process.h"
#include "Proxy/model/context.h"
#include "Proxy/model/eventselections.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"

#include <cstdlib>

namespace {

XKeptWindowInfos &kept() { return displayContext->keptInfos; }

std::unordered_map<uint32_t, ResponseWindowInfo *> &indexOf(uint32_t windowId) {
  uint32_t shift = displayContext->clientIdShift;
  return kept().newestById[(shift >= 32 ? 0 : windowId >> shift) % keptInfoIndexParts];
}

Word onKeptInfosDue(Word);

void armKeptInfosTimer(uint64_t now) {
  const ResponseWindowInfo *oldest = kept().list;
  if (!oldest || kept().timer)
    return;
  uint64_t wait = oldest->keptUntil > now ? oldest->keptUntil - now : 0;
  kept().timer = newOrderWhenTimeout(wait, onKeptInfosDue, 0);
}

Word onKeptInfosDue(Word) {
  kept().timer = nullptr; // the loop frees the order that ran
  uint64_t now = getMonotonicMilliseconds();
  for (uint32_t freed = 0; kept().list && kept().list->keptUntil <= now; ++freed) {
    if (freed == responseInfosFreedAtOnce) {
      kept().timer = newOrderWhenTimeout(0, onKeptInfosDue, 0);
      return 0;
    }
    freeResponseInfo(kept().list);
    noteFreedBlocks(1);
  }
  armKeptInfosTimer(now);
  // The infos of a mass departure are many small blocks.
  if (!kept().list)
    releaseFreedMemory();
  return 0;
}

// Takes a kept info out of the list and the id index.
void unkeep(ResponseWindowInfo *info) {
  List<ResponseWindowInfo>::unlink(kept().list, info);
  --kept().count;
  info->kept = 0;
  auto &index = indexOf(info->windowId);
  auto found = index.find(info->windowId);
  if (found == index.end()) {
    logUNE();
    return;
  }
  if (found->second == info) {
    if (info->olderSameId)
      found->second = info->olderSameId;
    else
      index.erase(found);
    return;
  }
  for (ResponseWindowInfo *i = found->second; i; i = i->olderSameId)
    if (i->olderSameId == info) {
      i->olderSameId = info->olderSameId;
      return;
    }
  logUNE();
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
  uint64_t now = getMonotonicMilliseconds();
  info->kept = 1;
  info->keptUntil = now + responseInfoKeepTime;
  // The latest kept info of an id wins: an id may be used again meanwhile.
  ResponseWindowInfo *&newest = indexOf(info->windowId)[info->windowId];
  info->olderSameId = newest;
  newest = info;
  List<ResponseWindowInfo>::append(kept().list, info);
  ++kept().count;
  armKeptInfosTimer(now);
}

void freeResponseInfo(ResponseWindowInfo *info) {
  if (!info)
    return;
  freeXEventSelectionList(info->selections);
  if (info->kept)
    unkeep(info);
  free(info);
}

void freeKeptResponseInfos() {
  noteFreedBlocks(kept().count);
  while (kept().list)
    freeResponseInfo(kept().list);
  for (auto &part : kept().newestById)
    part.clear();
  if (kept().timer)
    cancelOrder(kept().timer);
  kept().timer = nullptr;
}

uint32_t countKeptResponseInfos() { return kept().count; }

ResponseWindowInfo *findResponseWindowInfo(uint32_t windowId) {
  if (XWindow *window = findXWindow(windowId))
    if (window->responseInfo)
      return window->responseInfo;
  auto &index = indexOf(windowId);
  auto found = index.find(windowId);
  return found == index.end() ? nullptr : found->second;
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
