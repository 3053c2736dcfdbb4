#include "Proxy/model/savesets.h"

#include "Proxy/model/context.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xclient.h"

#include <X11/X.h>

#include <cstdlib>
#include <cstring>

uint8_t AlterSaveSetForClient(XClient *client, XWindow *window, uint8_t mode) {
  uint32_t at = 0;
  while (at < client->saveSetCount && client->saveSet[at] != window->id)
    ++at;
  if (mode == SetModeInsert) {
    if (at < client->saveSetCount)
      return Success;
    auto *grown = static_cast<uint32_t *>(
        realloc(client->saveSet, sizeof(uint32_t) * (client->saveSetCount + 1)));
    if (!grown)
      return BadAlloc;
    client->saveSet = grown;
    client->saveSet[client->saveSetCount++] = window->id;
    ++window->saveSetRefs;
    return Success;
  }
  if (at == client->saveSetCount)
    return Success;
  --window->saveSetRefs;
  memmove(client->saveSet + at, client->saveSet + at + 1,
          sizeof(uint32_t) * (client->saveSetCount - at - 1));
  if (--client->saveSetCount == 0) {
    free(client->saveSet);
    client->saveSet = nullptr;
  }
  return Success;
}

void DeleteWindowFromAnySaveSet(XWindow *window) {
  for (XClient *c = proxy.clients; c && window->saveSetRefs; c = c->next)
    if (c->saveSetCount)
      AlterSaveSetForClient(c, window, SetModeDelete);
}

void freeXClientSaveSet(XClient *client) {
  for (uint32_t i = 0; i < client->saveSetCount; ++i)
    if (XWindow *window = findXWindow(client->saveSet[i]))
      --window->saveSetRefs;
  free(client->saveSet);
  client->saveSet = nullptr;
  client->saveSetCount = 0;
}

void HandleSaveSet(XClient *client) {
  for (uint32_t i = 0; i < client->saveSetCount; ++i) {
    XWindow *window = findXWindow(client->saveSet[i]);
    if (!window || !window->parent)
      continue;
    XWindow *ancestor = window->parent;
    while (ancestor && ancestor->creator == client)
      ancestor = ancestor->parent;
    if (!ancestor)
      continue;
    if (ancestor != window->parent) {
      int32_t bw = static_cast<int32_t>(window->borderWidth);
      // Its place on the root stays: the new origin is relative to the
      // ancestor's inside.
      ReparentWindow(window, ancestor, window->x - ancestor->x - bw, window->y - ancestor->y - bw,
                     nullptr);
      if (window->mapped && !window->realized)
        window->mapped = 0;
    }
    MapWindow(window, nullptr);
  }
  freeXClientSaveSet(client);
}
