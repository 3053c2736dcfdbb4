#include "Proxy/model/eventselections.h"

#include "Base/base.h"
#include "Base/logging.h"
#include "Proxy/model/context.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/model/window.h"
#include "Proxy/model/windowinfo.h"
#include "Proxy/model/xclient.h"

#include <cstdlib>

namespace {

XEventSelection *&requestSide(XWindow *window) {
  return reinterpret_cast<XEventSelection *&>(window->eventSelections);
}

XEventSelection *findSelection(XEventSelection *list, const XClient *client) {
  for (XEventSelection *s = list; s; s = s->next)
    if (s->client == client)
      return s;
  return nullptr;
}

XEventSelectionLink *&clientList(const XEventSelection *node) {
  return node->window ? node->client->requestSelections : node->client->responseSelections;
}

// Takes a node out of both its lists and frees it.
void freeSelection(XEventSelection *&list, XEventSelection *node) {
  List<XEventSelection>::unlink(list, node);
  if (node->client)
    List<XEventSelectionLink>::unlink(clientList(node), &node->byClient);
  free(node);
}

// Sets a client's mask in the list of a window or of an info (the other is
// null); a mask of 0 removes its node. False when memory is short.
bool setSelection(XEventSelection *&list, XClient *client, uint32_t mask, XWindow *window,
                  ResponseWindowInfo *info) {
  XEventSelection *node = findSelection(list, client);
  if (!mask) {
    if (node)
      freeSelection(list, node);
    return true;
  }
  if (!node) {
    node = static_cast<XEventSelection *>(calloc(1, sizeof(XEventSelection)));
    if (!node) {
      logProblem(outOfMemoryError());
      return false;
    }
    node->client = client;
    node->window = window;
    node->info = info;
    node->byClient.selection = node;
    List<XEventSelection>::append(list, node);
    if (client)
      List<XEventSelectionLink>::append(clientList(node), &node->byClient);
  }
  node->mask = mask;
  return true;
}

bool setRequestSide(XWindow *window, XClient *client, uint32_t mask) {
  return setSelection(requestSide(window), client, mask, window, nullptr);
}

bool setResponseSide(ResponseWindowInfo *info, XClient *client, uint32_t mask) {
  return setSelection(info->selections, client, mask, nullptr, info);
}

XEventSelection *responseSelection(uint32_t windowId, const XClient *client) {
  ResponseWindowInfo *info = findResponseWindowInfo(windowId);
  return info ? findSelection(info->selections, client) : nullptr;
}

} // namespace

void freeXEventSelectionList(XEventSelection *&list) {
  while (list)
    freeSelection(list, list);
}

// ---- Response side ----

uint32_t getXWindowEventsOfClientOnResponseSide(uint32_t windowId, const XClient *client) {
  XEventSelection *s = responseSelection(windowId, client);
  return s ? s->mask : 0;
}

uint32_t getXWindowPointerCopy(uint32_t windowId, const XClient *client) {
  XEventSelection *s = responseSelection(windowId, client);
  return s ? s->pointerCopy : 0;
}

void setXWindowPointerCopy(uint32_t windowId, const XClient *client, uint32_t serverWindow) {
  if (XEventSelection *s = responseSelection(windowId, client))
    s->pointerCopy = serverWindow;
}

void setXWindowEventsOnResponseSide(ResponseWindowInfo *info, XClient *client, uint32_t mask) {
  if (info)
    setResponseSide(info, client, mask);
}

void setResponseWindowEvents(XClient *client, uint32_t windowId, uint32_t mask) {
  // A client that went meanwhile has no node to set.
  bool known = false;
  for (XClient *c = proxy.clients; c && !known; c = c->next)
    known = c == client;
  if (known)
    setXWindowEventsOnResponseSide(findResponseWindowInfo(windowId), client, mask);
}

void responseWindowInfoFreeClient(XClient *client) {
  while (XEventSelectionLink *link = client->responseSelections)
    freeSelection(link->selection->info->selections, link->selection);
}

// ---- Request side ----

void initXWindowEvents(XWindow *window, XClient *client, uint32_t mask) {
  if (!mask || !setRequestSide(window, client, mask))
    return;
  if ((mask & xPointerEventMasks) && window->responseInfo)
    setResponseSide(window->responseInfo, client, mask);
}

bool setXWindowEventsOfClient(XWindow *window, XClient *client, uint32_t mask,
                              uint32_t *previous) {
  XEventSelection *own = findSelection(requestSide(window), client);
  *previous = own ? own->mask : 0;
  if (uint32_t exclusive = mask & xExclusiveEventMasks) {
    for (XEventSelection *s = requestSide(window); s; s = s->next)
      if (s->client != client && (s->mask & exclusive)) {
        logXHint("Invalid event-mask 0x%x for window 0x%x in ChangeWindowAttributes #%u by %s", mask,
                 window->id, client ? client->requestCount : 0, describeClientForLog(client));
        return false;
      }
  }
  setRequestSide(window, client, mask);
  return true;
}

uint32_t getXWindowEventsOfClient(const XWindow *window, const XClient *client) {
  XEventSelection *s =
      findSelection(static_cast<XEventSelection *>(window->eventSelections), client);
  return s ? s->mask : 0;
}

uint32_t getXWindowAllEvents(const XWindow *window) {
  uint32_t mask = 0;
  for (auto *s = static_cast<XEventSelection *>(window->eventSelections); s; s = s->next)
    mask |= s->mask;
  return mask;
}

bool hasXWindowEventSelections(const XWindow *window) { return window->eventSelections != nullptr; }

bool isRedirectedByOtherClient(XWindow *window, XClient *client) {
  for (XEventSelection *s = requestSide(window); s; s = s->next)
    if (s->client != client && (s->mask & xSubstructureRedirectMask))
      return true;
  return false;
}

void freeXWindowEventSelections(XWindow *window) { freeXEventSelectionList(requestSide(window)); }

void removeXClientWindowEvents(XClient *client, void (*visit)(XWindow *, void *), void *data) {
  while (XEventSelectionLink *link = client->requestSelections) {
    XWindow *window = link->selection->window;
    if (visit)
      visit(window, data);
    freeSelection(requestSide(window), link->selection);
  }
}
