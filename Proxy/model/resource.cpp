// The resource table: one chained hash table per client number, and the
// mapping between a client's ids and the ids of its objects on each head.
#include "Proxy/model/resource.h"

#include "Base/base.h"
#include "Base/logging.h"
#include "Base/process.h"
#include "Proxy/model/xclient.h"
#include "Proxy/model/context.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/eventselections.h"
#include "Proxy/model/savesets.h"
#include "Proxy/model/xserver.h"
#include "Proxy/model/window.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

namespace {

XResourceTable &table() { return displayContext->resources; }

constexpr int32_t initialHashBits = 6;
constexpr int32_t maxHashBits = 11;
constexpr int32_t entriesPerBucket = 4;

XScreen *screenOfHead(void *record) { return static_cast<XHead *>(record)->screen; }

// An extension object's record names its screen in its first field.
XScreen *screenOfExtensionObject(void *record) {
  XScreen *screen;
  memcpy(&screen, record, sizeof screen);
  return screen;
}

// Window, pixmap, GC, colormap, cursor and font records are not built yet:
// until their units register their functions, their ids free nothing and
// name no screen. The same holds for the screens of visuals, back buffers,
// multi-buffers, GLX records, picture formats, pictures and glyph sets. The
// extensions register the free functions of their types when they start.
constexpr ResourceTypeFunctions startTypeFunctions[resourceTypeCount] = {
    {},                                 // 0 no type
    {},                                 // 1 window
    {},                                 // 2 pixmap
    {},                                 // 3 GC
    {},                                 // 4 visual
    {},                                 // 5 colormap
    {},                                 // 6 cursor
    {},                                 // 7 font
    {},                                 // 8 drawable
    {nullptr, screenOfHead},            // 9 head
    {nullptr, screenOfExtensionObject}, // 10 extension object
    {},                                 // 11 real root window
    {},                                 // 12 default colormap
    {},                                 // 13 double buffer
    {},                                 // 14 GLX context
    {},                                 // 15 GLX pixmap
    {},                                 // 16 GLX pbuffer
    {},                                 // 17 shared-memory segment
    {},                                 // 18 multi-buffer
    {},                                 // 19 picture format
    {},                                 // 20 picture
    {},                                 // 21 glyph set
    {},                                 // 22 photoflo
};

uint32_t clientNumberOf(uint32_t id) {
  uint32_t shift = displayContext->clientIdShift;
  return shift >= 32 ? 0 : id >> shift;
}

uint32_t clientIdOf(uint32_t clientNumber, uint32_t low) {
  uint32_t shift = displayContext->clientIdShift;
  return (shift >= 32 ? 0 : clientNumber << shift) | (low & displayContext->resourceIdMask);
}

// The slot an id belongs to, or null when its client number lies outside
// the table or its slot is free: ids come from clients and servers.
ClientResources *slotInUse(uint32_t id) {
  uint32_t number = clientNumberOf(id);
  if (number >= maxClientSlots || table().slots[number].bucketCount == 0)
    return nullptr;
  return &table().slots[number];
}

uint32_t hashOf(uint32_t id, int32_t bits) {
  uint32_t x = id & displayContext->resourceIdMask;
  switch (bits) {
  case 6:
    return ((x >> 12) ^ (x >> 6) ^ x) & 63;
  case 7:
    return ((x >> 13) ^ (x >> 7) ^ x) & 127;
  case 8:
    return ((x >> 16) ^ (x >> 8) ^ x) & 255;
  default:
    return (x ^ (x >> bits)) & ((1u << bits) - 1);
  }
}

void freeRecordByType(uint32_t type, void *record, uint32_t id) {
  if (type < resourceTypeCount && table().typeFunctions[type].free)
    table().typeFunctions[type].free(record, id);
}

ResourceEntry *findEntry(uint32_t id, bool anyType, uint32_t type) {
  ClientResources *slot = slotInUse(id);
  if (!slot)
    return nullptr;
  for (ResourceEntry *e = slot->buckets[hashOf(id, slot->hashBits)]; e; e = e->next)
    if (e->id == id && (anyType || e->type == type))
      return e;
  return nullptr;
}

// Doubles the buckets. Entries move in bucket order, each chain from its
// head, to the ends of their new chains, so a chain keeps its order. Without
// memory the table keeps its size: longer chains, still correct.
void growTable(ClientResources *slot) {
  int32_t count = slot->bucketCount * 2;
  int32_t bits = slot->hashBits + 1;
  auto **buckets = static_cast<ResourceEntry **>(calloc(count, sizeof(ResourceEntry *)));
  auto ***tails = static_cast<ResourceEntry ***>(malloc(count * sizeof(ResourceEntry **)));
  if (!buckets || !tails) {
    free(buckets);
    free(tails);
    return;
  }
  for (int32_t i = 0; i < count; ++i)
    tails[i] = &buckets[i];
  for (int32_t i = 0; i < slot->bucketCount; ++i) {
    for (ResourceEntry *e = slot->buckets[i], *next; e; e = next) {
      next = e->next;
      uint32_t h = hashOf(e->id, bits);
      e->next = nullptr;
      *tails[h] = e;
      tails[h] = &e->next;
    }
  }
  free(tails);
  free(slot->buckets);
  slot->buckets = buckets;
  slot->bucketCount = count;
  slot->hashBits = bits;
  ++slot->changes;
}

bool isContiguousMask(uint32_t mask) {
  if (!mask)
    return false;
  uint32_t low = mask >> std::countr_zero(mask);
  return (low & (low + 1)) == 0;
}

// The meta screen whose root window or default colormap the id is.
XScreen *screenOfProxyId(uint32_t id, bool colormap) {
  if (!id)
    return nullptr;
  for (XScreen *screen = displayContext->screens; screen; screen = screen->next)
    if ((colormap ? screen->defaultColormap : screen->rootWindow) == id)
      return screen;
  return nullptr;
}

} // namespace

ClientResources *getClientResources(uint32_t clientNumber) {
  return clientNumber < maxClientSlots ? &table().slots[clientNumber] : nullptr;
}

ResourceTypeFunctions setResourceTypeFunctions(uint32_t type, ResourceTypeFunctions functions) {
  if (type >= resourceTypeCount)
    return {};
  ResourceTypeFunctions old = table().typeFunctions[type];
  table().typeFunctions[type] = functions;
  return old;
}

bool InitClientResources(uint32_t clientNumber) {
  if (clientNumber >= maxClientSlots)
    return false;
  ClientResources *slot = &table().slots[clientNumber];
  if (slot->bucketCount > 0) {
    // Preparing a slot in use would lose its entries.
    logUNE();
    return false;
  }
  if (clientNumber > 0 && !slot->idBases) {
    slot->idBases = static_cast<uint32_t *>(calloc(maxXHeads, sizeof(uint32_t)));
    slot->fontIdBases = static_cast<uint32_t *>(calloc(maxXHeads, sizeof(uint32_t)));
    if (!slot->idBases || !slot->fontIdBases) {
      free(slot->idBases);
      free(slot->fontIdBases);
      slot->idBases = slot->fontIdBases = nullptr;
      return false;
    }
  }
  slot->buckets = static_cast<ResourceEntry **>(
      calloc(size_t{1} << initialHashBits, sizeof(ResourceEntry *)));
  if (!slot->buckets)
    return false;
  slot->bucketCount = 1 << initialHashBits;
  slot->hashBits = initialHashBits;
  slot->entryCount = 0;
  slot->fakeIdCounter = 0;
  ++slot->changes;
  return true;
}

uint32_t maxXClientNumber() {
  // Every id a client gets must keep its top three bits clear.
  uint32_t shift = displayContext->clientIdShift;
  if (shift >= 29)
    return 0;
  uint32_t limit = (1u << (29 - shift)) - 1;
  return limit < maxClientSlots - 1 ? limit : maxClientSlots - 1;
}

// The lowest free number; numbers above maxXClientNumber() are refused at
// connection set-up, with the refusal of a full client table.
uint32_t newXClientNumber() {
  for (uint32_t number = 1; number < maxClientSlots; ++number)
    if (table().slots[number].bucketCount == 0)
      return number;
  return 0; // a full table: the caller refuses the connection
}

bool AddResource(uint32_t id, uint32_t type, void *record) {
  ClientResources *slot = slotInUse(id);
  if (!slot) {
    // Callers check client ids first; the record is the table's either way.
    logUNE();
    freeRecordByType(type, record, id);
    return false;
  }
  if (slot->entryCount >= entriesPerBucket * slot->bucketCount && slot->hashBits < maxHashBits)
    growTable(slot);
  auto *entry = static_cast<ResourceEntry *>(malloc(sizeof(ResourceEntry)));
  if (!entry) {
    freeRecordByType(type, record, id);
    return false;
  }
  ResourceEntry **chain = &slot->buckets[hashOf(id, slot->hashBits)];
  *entry = {*chain, id, type, record};
  *chain = entry;
  ++slot->entryCount;
  ++slot->changes;
  return true;
}

void *LookupIDByType(uint32_t id, uint32_t type) {
  ResourceEntry *e = findEntry(id, false, type);
  return e ? e->record : nullptr;
}

XWindow *findXWindow(uint32_t id) { return static_cast<XWindow *>(LookupIDByType(id, resourceWindow)); }
XPixmap *findXPixmap(uint32_t id) { return static_cast<XPixmap *>(LookupIDByType(id, resourcePixmap)); }
XGC *findXGC(uint32_t id) { return static_cast<XGC *>(LookupIDByType(id, resourceGC)); }
XFont *findXFont(uint32_t id) { return static_cast<XFont *>(LookupIDByType(id, resourceFont)); }

void *findXidData(uint32_t id) {
  ResourceEntry *e = findEntry(id, true, 0);
  return e ? e->record : nullptr;
}

uint32_t findXidDetails(uint32_t id, void **record) {
  ResourceEntry *e = findEntry(id, true, 0);
  *record = e ? e->record : nullptr;
  return e ? e->type : 0;
}

bool isNewClientXidInvalid(const XClient *client, uint32_t id) {
  if (!client || clientNumberOf(id) != client->number || (id & foreignXidBits))
    return true;
  return findEntry(id, true, 0) != nullptr;
}

void FreeResource(uint32_t id, uint32_t skipType) {
  ClientResources *slot = slotInUse(id);
  if (!slot)
    return;
  ResourceEntry **link = &slot->buckets[hashOf(id, slot->hashBits)];
  while (*link) {
    ResourceEntry *e = *link;
    if (e->id != id) {
      link = &e->next;
      continue;
    }
    *link = e->next;
    --slot->entryCount;
    uint32_t changes = ++slot->changes;
    if (e->type != skipType)
      freeRecordByType(e->type, e->record, id);
    free(e);
    if (slot->changes != changes) {
      // The free function changed this slot's chains (it freed other
      // resources, or the slot itself): start the chain again.
      if (slot->bucketCount == 0)
        return;
      link = &slot->buckets[hashOf(id, slot->hashBits)];
    }
  }
}

namespace {

// The records that head the client's trees go first: each takes what lies
// under it, so that nothing under it is taken down on its own (for
// windows: unmapped and validated under a parent that goes next), and what
// they uncover is validated once, at the end of the pass.
void freeClientResourceTrees(ClientResources *slot, uint32_t clientNumber) {
  std::vector<uint32_t> heads;
  for (int32_t i = 0; i < slot->bucketCount; ++i)
    for (ResourceEntry *e = slot->buckets[i]; e; e = e->next)
      if (e->type < resourceTypeCount && table().typeFunctions[e->type].heads &&
          table().typeFunctions[e->type].heads(e->record, clientNumber))
        heads.push_back(e->id);
  if (heads.empty())
    return;
  beginXWindowRemovals();
  for (uint32_t id : heads)
    FreeResource(id, 0);
  endXWindowRemovals();
}

} // namespace

void FreeClientResources(uint32_t clientNumber) {
  if (clientNumber >= maxClientSlots)
    return;
  ClientResources *slot = &table().slots[clientNumber];
  // The client's save set runs first: its windows leave the client's own
  // windows before those go.
  for (XClient *client = proxy.clients; client; client = client->next)
    if (client->number == clientNumber && client->saveSetCount)
      HandleSaveSet(client);
  noteFreedBlocks(static_cast<uint64_t>(slot->entryCount > 0 ? slot->entryCount : 0));
  if (slot->bucketCount > 0)
    freeClientResourceTrees(slot, clientNumber);
  // A free function may free further entries of this slot, or add some (and
  // so grow the table): take entries off the chain heads until none is left.
  for (bool more = slot->bucketCount > 0; more;) {
    bool taken = false;
    for (int32_t i = 0; i < slot->bucketCount; ++i) {
      while (i < slot->bucketCount && slot->buckets[i]) {
        ResourceEntry *e = slot->buckets[i];
        slot->buckets[i] = e->next;
        --slot->entryCount;
        ++slot->changes;
        taken = true;
        freeRecordByType(e->type, e->record, e->id);
        free(e);
      }
    }
    more = taken && slot->bucketCount > 0 && slot->entryCount > 0;
  }
  free(slot->buckets);
  slot->buckets = nullptr;
  slot->bucketCount = 0;
  slot->hashBits = 0;
  slot->entryCount = 0;
  ++slot->changes;
  // The departed client's bases must not match a later client's server ids:
  // the server may hand the same base to a newer connection. They are kept
  // apart for the events still to come about the client's windows.
  if (slot->idBases) {
    if (!slot->departedIdBases)
      slot->departedIdBases = static_cast<uint32_t *>(calloc(maxXHeads, sizeof(uint32_t)));
    if (slot->departedIdBases) {
      memcpy(slot->departedIdBases, slot->idBases, maxXHeads * sizeof(uint32_t));
      slot->departure = ++table().departures;
    } else {
      logProblem(outOfMemoryError());
    }
    memset(slot->idBases, 0, maxXHeads * sizeof(uint32_t));
  }
  if (slot->fontIdBases)
    memset(slot->fontIdBases, 0, maxXHeads * sizeof(uint32_t));
  // Kept pixmaps forget their creating client once pixmaps are built.
}

void FreeAllResources() {
  for (uint32_t number = maxClientSlots; number-- > 0;) {
    ClientResources *slot = &table().slots[number];
    free(slot->idBases);
    free(slot->fontIdBases);
    slot->idBases = slot->fontIdBases = nullptr;
    if (slot->bucketCount > 0)
      FreeClientResources(number);
    free(slot->departedIdBases);
    slot->departedIdBases = nullptr;
    slot->departure = 0;
  }
}

void resetXResourceTable() {
  FreeAllResources();
  table().handedOn = {};
  std::copy(std::begin(startTypeFunctions), std::end(startTypeFunctions), table().typeFunctions);
}

void GetXIDRange(uint32_t clientNumber, uint32_t *first, uint32_t *last) {
  *first = *last = 0;
  uint32_t shift = displayContext->clientIdShift;
  if (clientNumber >= maxClientSlots || shift >= 32)
    return;
  int64_t start = int64_t{clientNumber} << shift;
  int64_t end = start | displayContext->resourceIdMask;
  int64_t found = -1; // a free id seen earlier, reused while it stays inside
  auto findFree = [&](int64_t from, int64_t to) {
    if (found >= from && found <= to)
      return found;
    for (int64_t id = from; id <= to; ++id)
      if (!findEntry(static_cast<uint32_t>(id), true, 0))
        return id;
    return int64_t{-1};
  };
  ClientResources *slot = &table().slots[clientNumber];
  for (int32_t i = 0; i < slot->bucketCount; ++i) {
    for (ResourceEntry *e = slot->buckets[i]; e; e = e->next) {
      int64_t id = e->id;
      if (id < start || id > end)
        continue;
      // Keep the larger side of the taken id, if it holds a free id at all.
      if (id - start >= end - id) {
        int64_t f = findFree(start, id - 1);
        if (f >= 0) {
          found = f;
          end = id - 1;
        } else {
          start = id + 1;
        }
      } else {
        int64_t f = findFree(id + 1, end);
        if (f >= 0) {
          found = f;
          start = id + 1;
        } else {
          end = id - 1;
        }
      }
    }
  }
  if (start <= end) {
    *first = static_cast<uint32_t>(start);
    *last = static_cast<uint32_t>(end);
  }
}

uint32_t fakeNewXid(XClient *client) {
  uint32_t mask = displayContext->resourceIdMask;
  if (!client)
    client = proxy.clients;
  if (!client) {
    // The proxy's own ids share one counter, so the two never collide.
    for (;;) {
      uint32_t id = ++proxy.lastInternalId;
      if (id > mask) {
        logUNE();
        return 0;
      }
      if (!findEntry(id, true, 0))
        return id;
    }
  }
  ClientResources *slot = getClientResources(client->number);
  if (!slot) {
    logUNE();
    return 0;
  }
  // From the top of the client's range downwards, away from the ids the
  // client picks itself. Ids of kept pixmaps are skipped once pixmaps exist.
  for (uint64_t tries = 0; tries <= mask; ++tries) {
    uint32_t id = clientIdOf(client->number, --slot->fakeIdCounter);
    if (!findEntry(id, true, 0))
      return id;
  }
  logUNE();
  return 0;
}

XScreen *findXScreenByDrawable(uint32_t id) {
  void *record;
  uint32_t type = findXidDetails(id, &record);
  if (type == 0)
    return nullptr;
  if (type >= resourceTypeCount || type == resourceDrawable || type == resourceRealRoot ||
      type == resourceDefaultColormap) {
    logUNE();
    return nullptr;
  }
  ResourceScreenFunction screenOf = table().typeFunctions[type].screen;
  return screenOf ? screenOf(record) : nullptr;
}

XScreen *findXScreenByWindow(uint32_t id) {
  void *record = LookupIDByType(id, resourceWindow);
  ResourceScreenFunction screenOf = table().typeFunctions[resourceWindow].screen;
  return record && screenOf ? screenOf(record) : nullptr;
}

XScreen *findXScreenByXid(uint32_t id) {
  if (displayContext->screenCount == 1 && displayContext->screens)
    return displayContext->screens;
  XScreen *screen = findXScreenByDrawable(id);
  return screen ? screen : displayContext->screens;
}

XScreen *locateDrawable(XLocatedDrawable *located, uint32_t id) {
  located->type = findXidDetails(id, &located->record);
  located->screen = located->type ? findXScreenByXid(id) : displayContext->screens;
  return located->screen;
}

uint32_t xidMaskForServer(uint32_t serverMask, uint32_t headCount) {
  if (!isContiguousMask(serverMask) || (serverMask & foreignXidBits) || headCount == 0 ||
      headCount > maxXHeads)
    return 0;
  uint32_t bits = static_cast<uint32_t>(std::popcount(serverMask));
  uint32_t headIndexBits = headCount == 1 ? 0 : static_cast<uint32_t>(std::bit_width(headCount - 1));
  if (bits <= headIndexBits)
    return 0;
  return (1u << (bits - headIndexBits)) - 1;
}

Error initXServerIdLayout(XServerIdLayout *layout, uint32_t serverMask, uint32_t proxyMask) {
  if (!isContiguousMask(serverMask) || (serverMask & foreignXidBits))
    return newError("Unusable resource id mask 0x%x of the X server", serverMask);
  uint32_t bits = static_cast<uint32_t>(std::popcount(serverMask));
  uint32_t proxyBits = static_cast<uint32_t>(std::popcount(proxyMask));
  if (!isContiguousMask(proxyMask) || (proxyMask & 1) == 0 || proxyBits > bits)
    return newError("Resource id mask 0x%x does not fit the X server's mask 0x%x", proxyMask,
                     serverMask);
  uint32_t trailing = static_cast<uint32_t>(std::countr_zero(serverMask));
  uint32_t indexBits = bits - proxyBits;
  layout->resourceMask = serverMask;
  layout->headShift = trailing;
  layout->headBits = ((1u << indexBits) - 1) << trailing;
  layout->clientShift = trailing + indexBits;
  layout->spareBits = serverMask & ~(layout->headBits | (proxyMask << layout->clientShift));
  layout->ownIdMask = ~(serverMask | foreignXidBits) | layout->headBits;
  return nullptr;
}

void setXProxyIdMask(uint32_t proxyMask) {
  displayContext->resourceIdMask = proxyMask;
  displayContext->clientIdShift =
      static_cast<uint32_t>(std::countr_zero(proxyMask) + std::popcount(proxyMask));
}

void setXServerIdLayout(XServer *server, const XServerIdLayout *layout) {
  server->headBits = layout->headBits;
  server->spareBits = layout->spareBits;
  server->clientShift = layout->clientShift;
  server->headShift = layout->headShift;
}

uint32_t getXServerOwnIdMask(const XServer *server) {
  uint32_t clientBits = server->clientShift >= 32 ? 0
                                                  : displayContext->resourceIdMask << server->clientShift;
  uint32_t serverMask = server->headBits | server->spareBits | clientBits;
  return ~(serverMask | foreignXidBits) | server->headBits;
}

void resourceTransSet(uint32_t clientNumber, const XHead *head, uint32_t base) {
  ClientResources *slot = getClientResources(clientNumber);
  if (clientNumber == 0 || !slot || !slot->idBases || !head || !head->server ||
      head->number >= maxXHeads) {
    logUNE();
    return;
  }
  const XServer *server = head->server;
  const XHead *fontHead = head->fontHead ? head->fontHead : head;
  base &= getXServerOwnIdMask(server) & ~server->headBits;
  slot->idBases[head->number] = base | (head->index << server->headShift & server->headBits);
  slot->fontIdBases[head->number] = base | (fontHead->index << server->headShift & server->headBits);
}

namespace {

uint64_t handedOnKey(uint32_t id, const XServer *server) { return uint64_t{server->index} << 32 | id; }

bool isHandedOnXid(uint32_t id, const XServer *server) {
  return server && table().handedOn.keys.count(handedOnKey(id, server)) != 0;
}

// The id on the head's server of what a client names; *named tells whether
// that is something the proxy hands on (see isXidNameable). What names
// nothing comes back unchanged.
uint32_t translateXid(uint32_t id, uint32_t type, const XHead *head, bool *named) {
  *named = false;
  if (id & foreignXidBits)
    return id;
  // Objects of another meta screen live on that screen's heads only:
  // use its first head.
  if (displayContext->screenCount >= 2 && type != resourceFont && type != resourceCursor &&
      type != resourceShmSegment && head->screen) {
    XScreen *own = findXScreenByDrawable(id);
    if (own && own != head->screen && own->heads && own->heads->server &&
        own->heads->number < maxXHeads)
      head = own->heads;
  }
  uint32_t number = clientNumberOf(id);
  ClientResources *slot = getClientResources(number);
  if (number > 0 && slot && slot->idBases) {
    uint32_t base = (type == resourceFont ? slot->fontIdBases : slot->idBases)[head->number];
    // A base not recorded yet cannot form an id of the client's.
    if (!base || head->server->clientShift >= 32)
      return id;
    // A slot whose client went keeps its bases, but the server may have
    // given them to a connection of its own since.
    *named = slot->bucketCount > 0;
    return base | (id & displayContext->resourceIdMask) << head->server->clientShift;
  }
  if (number > 0) {
    *named = isHandedOnXid(id, head->server);
    return id;
  }
  *named = true;
  // The server's own counters (its system counters) reach clients as they
  // are, and are named so.
  if (type == resourceSyncCounter)
    return id;
  if (screenOfProxyId(id, false))
    return type == resourceRealRoot ? head->serverRoot : head->rootWindow;
  if (screenOfProxyId(id, true))
    return type == resourceDefaultColormap ? head->serverDefaultColormap : head->colormap;
  *named = isHandedOnXid(id, head->server);
  return id;
}

bool isTranslatingHead(const XHead *head) { return head && head->server && head->number < maxXHeads; }

} // namespace

uint32_t xid2server(uint32_t id, uint32_t type, const XHead *head) {
  if (!isTranslatingHead(head)) {
    logUNE();
    return id;
  }
  bool named;
  return translateXid(id, type, head, &named);
}

bool isXidNameable(uint32_t id, uint32_t type, const XHead *head) {
  bool named = false;
  if (isTranslatingHead(head))
    translateXid(id, type, head, &named);
  return named;
}

void noteHandedOnXid(uint32_t serverId, const XServer *server) {
  if (!server || serverId == 0 || (serverId & foreignXidBits))
    return;
  HandedOnXids &handed = table().handedOn;
  if (!handed.keys.insert(handedOnKey(serverId, server)).second)
    return;
  handed.order.push_back(handedOnKey(serverId, server));
  if (handed.order.size() > HandedOnXids::bound) {
    handed.keys.erase(handed.order.front());
    handed.order.pop_front();
  }
}

XHead *resourceTransToClientScreen(uint32_t serverId, const XServer *server) {
  if (!server || (serverId & foreignXidBits))
    return nullptr;
  // Only the head-index field names the head; the client's low part lies
  // above it.
  uint32_t index = (serverId & server->headBits) >> server->headShift;
  for (XScreen *screen = displayContext->screens; screen; screen = screen->next)
    for (XHead *head = screen->heads; head; head = head->next)
      if (head->server == server && head->index == index)
        return head;
  return nullptr;
}

namespace {

// The head number and the base key of a server id the proxy made for a
// client: the base and the head index, as resourceTransSet stored them. A
// zero base is the server's own objects, never one of the proxy's clients.
bool serverIdKey(uint32_t serverId, const XServer *server, uint32_t *headNumber, uint32_t *key) {
  const XHead *head = resourceTransToClientScreen(serverId, server);
  if (!head || head->number >= maxXHeads || server->clientShift >= 32)
    return false;
  *headNumber = head->number;
  *key = serverId & getXServerOwnIdMask(server);
  return (*key & ~server->headBits) != 0;
}

} // namespace

uint32_t resourceTransToClient(uint32_t serverId, const XServer *server) {
  uint32_t headNumber, key;
  if (!serverIdKey(serverId, server, &headNumber, &key))
    return serverId;
  for (uint32_t number = 1; number < maxClientSlots; ++number) {
    const ClientResources &slot = table().slots[number];
    if (slot.bucketCount > 0 && slot.idBases && slot.idBases[headNumber] == key)
      return clientIdOf(number, serverId >> server->clientShift);
  }
  return serverId;
}

uint32_t resourceTransToDepartedClient(uint32_t serverId, const XServer *server,
                                       bool (*accept)(uint32_t clientId)) {
  uint32_t headNumber, key;
  if (!serverIdKey(serverId, server, &headNumber, &key))
    return serverId;
  uint32_t found = serverId;
  uint64_t latest = 0;
  for (uint32_t number = 1; number < maxClientSlots; ++number) {
    const ClientResources &slot = table().slots[number];
    if (slot.departure <= latest || !slot.departedIdBases ||
        slot.departedIdBases[headNumber] != key)
      continue;
    uint32_t id = clientIdOf(number, serverId >> server->clientShift);
    if (accept(id)) {
      found = id;
      latest = slot.departure;
    }
  }
  return found;
}
