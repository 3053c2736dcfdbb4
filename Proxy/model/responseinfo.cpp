// The response side of the window tree.
#include "Proxy/model/responseinfo.h"

#include "Base/base.h"
#include "Base/logging.h"
#include "Proxy/model/context.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xscreen.h"

#include <cstdlib>

namespace {

ResponseWindowInfo *keptInfos; // of destroyed windows, oldest first

Word onKeptInfoTimeout(Word data) {
  auto *info = fromWord<ResponseWindowInfo>(data);
  info->timeout = nullptr; // the loop frees a fired order itself
  freeResponseInfo(info);
  return 0;
}

ResponseEventSelection *findSelection(const ResponseWindowInfo *info, const XClient *client) {
  for (ResponseEventSelection *s = info->selections; s; s = s->next)
    if (s->client == client)
      return s;
  return nullptr;
}

void removeSelection(ResponseWindowInfo *info, XClient *client) {
  if (ResponseEventSelection *s = findSelection(info, client)) {
    List<ResponseEventSelection>::unlink(info->selections, s);
    free(s);
  }
}

int dropClientNode(XWindow *window, void *client) {
  if (window->responseInfo)
    removeSelection(window->responseInfo, static_cast<XClient *>(client));
  return 0;
}

bool isKept(const ResponseWindowInfo *info) {
  for (const ResponseWindowInfo *i = keptInfos; i; i = i->next)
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
  info->id = window->id;
  // A root window's inside is the meta screen itself.
  if (window->parent) {
    info->x = window->x;
    info->y = window->y;
  }
  info->width = window->width;
  info->height = window->height;
  info->borderWidth = window->borderWidth;
  return info;
}

void keepResponseWindowInfo(ResponseWindowInfo *info) {
  if (!info)
    return;
  List<ResponseWindowInfo>::append(keptInfos, info);
  info->timeout = _newOrderWhenTimeout(responseInfoKeepTime, onKeptInfoTimeout, toWord(info));
  if (!info->timeout)
    freeResponseInfo(info);
}

void freeResponseInfo(ResponseWindowInfo *info) {
  if (!info)
    return;
  while (ResponseEventSelection *s = info->selections) {
    List<ResponseEventSelection>::unlink(info->selections, s);
    free(s);
  }
  if (isKept(info))
    List<ResponseWindowInfo>::unlink(keptInfos, info);
  if (info->timeout)
    cancelOrder(info->timeout);
  free(info);
}

void freeKeptResponseInfos() {
  while (ResponseWindowInfo *info = keptInfos)
    freeResponseInfo(info);
}

ResponseWindowInfo *findResponseWindowInfo(uint32_t windowId) {
  if (XWindow *window = findXWindow(windowId))
    if (window->responseInfo)
      return window->responseInfo;
  // The newest kept info of an id wins: ids are reused.
  for (ResponseWindowInfo *i = List<ResponseWindowInfo>::last(keptInfos); i;
       i = i == keptInfos ? nullptr : i->previous)
    if (i->id == windowId)
      return i;
  return nullptr;
}

uint32_t getXWindowEvents(const XClient *client, uint32_t windowId) {
  const ResponseWindowInfo *info = findResponseWindowInfo(windowId);
  const ResponseEventSelection *s = info ? findSelection(info, client) : nullptr;
  return s ? s->mask : 0;
}

bool getWinXYOnResponseSide(uint32_t windowId, int32_t *x, int32_t *y) {
  const ResponseWindowInfo *info = findResponseWindowInfo(windowId);
  if (!info) {
    logUNE();
    return false;
  }
  *x = info->x;
  *y = info->y;
  return true;
}

void updateGeometryOnResponseSide(uint32_t windowId, int32_t x, int32_t y, uint32_t width,
                                  uint32_t height, uint32_t borderWidth) {
  ResponseWindowInfo *info = findResponseWindowInfo(windowId);
  if (!info)
    return;
  info->x = x;
  info->y = y;
  info->width = width;
  info->height = height;
  info->borderWidth = borderWidth;
}

void setResponseWindowEvents(XClient *client, uint32_t windowId, uint32_t mask) {
  ResponseWindowInfo *info = findResponseWindowInfo(windowId);
  if (!info)
    return;
  if (!mask) {
    removeSelection(info, client);
    return;
  }
  ResponseEventSelection *s = findSelection(info, client);
  if (!s) {
    s = static_cast<ResponseEventSelection *>(calloc(1, sizeof(ResponseEventSelection)));
    if (!s) {
      logProblem(outOfMemoryError());
      return;
    }
    s->client = client;
    List<ResponseEventSelection>::append(info->selections, s);
  }
  s->mask = mask;
}

void responseWindowInfoFreeClient(XClient *client) {
  for (XScreen *screen = displayContext->screens; screen; screen = screen->next)
    if (screen->rootWindowRecord)
      TraverseTree(screen->rootWindowRecord, dropClientNode, client);
  for (ResponseWindowInfo *i = keptInfos; i; i = i->next)
    removeSelection(i, client);
}
