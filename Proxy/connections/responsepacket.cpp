#include "Proxy/connections/responsepacket.h"

#include <algorithm>
#include "Proxy/connections/xdispatch.h"

#include "Base/logging.h"
#include "Proxy/connections/clientio.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/model/resource.h"
#include "Proxy/config/settings.h"
#include "Proxy/model/context.h"
#include "Proxy/model/xserver.h"
#include "XToolkit/region.h"

#include <X11/X.h>
#include <X11/Xproto.h>

#include <cstdlib>

namespace {

bool isKnownXPixmap(uint32_t drawable) { return findXPixmap(drawable) != nullptr; }

XResponsePackets &packets() { return displayContext->responses; }

uint8_t *entryBytes(ResponseEntry *entry) { return reinterpret_cast<uint8_t *>(entry + 1); }

// A sent event (type with the send-event bit) is never an exposure: it is
// delivered as it came, in arrival order with the others, and its flag is
// the caller's word, never a region.
bool isExposure(uint8_t type) { return type == Expose || type == GraphicsExpose || type == NoExpose; }

void freeEntries(ResponseEntry *&list, bool regions) {
  while (ResponseEntry *entry = list) {
    List<ResponseEntry>::unlink(list, entry);
    if (regions && entry->flag)
      endRegion(fromWord<Region>(entry->flag));
    free(entry);
  }
}

void freePacketContents(ResponsePacket *packet) {
  freeEntries(packet->structureEvents, false);
  freeEntries(packet->visibilityEvents, false);
  freeEntries(packet->exposures, true);
  freeEntries(packet->others, false);
}

void send(const uint8_t *message, uint32_t length, const char *format, XClient *client) {
  sendResponseToXClient(message, length, format, client);
}

namespace expose = xproto::ExposeEvent;
namespace graphicsExpose = xproto::GraphicsExposureEvent;
namespace noExpose = xproto::NoExposureEvent;
static_assert(expose::x == graphicsExpose::x && expose::y == graphicsExpose::y &&
                  expose::width == graphicsExpose::width && expose::height == graphicsExpose::height,
              "Expose and GraphicsExpose hold their rectangle at the same place");

void putRectangle(uint8_t *event, const RegionBox &box) {
  storeField<uint16_t>(event + expose::x, static_cast<uint16_t>(box.x1));
  storeField<uint16_t>(event + expose::y, static_cast<uint16_t>(box.y1));
  storeField<uint16_t>(event + expose::width, static_cast<uint16_t>(box.x2 - box.x1));
  storeField<uint16_t>(event + expose::height, static_cast<uint16_t>(box.y2 - box.y1));
}

// The Expose form of a GraphicsExposure: its count moves to the Expose's
// count field, and the opcodes behind it are cleared.
void exposeOf(const uint8_t *graphics, uint8_t *exposure, uint16_t count) {
  constexpr uint16_t afterCount = expose::count + sizeof count;
  memcpy(exposure, graphics, expose::size);
  exposure[0] = Expose;
  storeField<uint16_t>(exposure + expose::count, count);
  memset(exposure + afterCount, 0, expose::size - afterCount);
}

void sendGraphicsExposure(const uint8_t *event, const RegionBox *box, uint16_t count,
                          const char *format, XClient *client) {
  uint32_t workarounds = config.workarounds;
  const char *exposeFormat = getXCoreEventSwapFormat(Expose);
  uint8_t exposure[expose::size];
  uint8_t graphics[graphicsExpose::size];
  memcpy(graphics, event, graphicsExpose::size);
  if (box) {
    putRectangle(graphics, *box);
    storeField<uint16_t>(graphics + graphicsExpose::count, count);
  }
  exposeOf(graphics, exposure, loadField<uint16_t>(graphics + graphicsExpose::count));
  if (workarounds & (workaroundExposeBeforeGraphicsExpose | workaroundExposeInsteadOfGraphicsExpose))
    send(exposure, expose::size, exposeFormat, client);
  if (!(workarounds & workaroundExposeInsteadOfGraphicsExpose))
    send(graphics, graphicsExpose::size, format, client);
  if (workarounds & workaroundExposeAfterGraphicsExpose)
    send(exposure, expose::size, exposeFormat, client);
}

// The NoExpose that stands for a GraphicsExposure whose area came to nothing.
void sendNoExposure(const uint8_t *graphics, XClient *client) {
  uint8_t none[noExpose::size] = {};
  none[0] = NoExpose;
  memcpy(none + xproto::Event::sequence, graphics + xproto::Event::sequence, sizeof(uint16_t));
  storeField<uint32_t>(none + noExpose::drawable, loadField<uint32_t>(graphics + graphicsExpose::drawable));
  storeField<uint16_t>(none + noExpose::minorOpcode,
                       loadField<uint16_t>(graphics + graphicsExpose::minorOpcode));
  none[noExpose::majorOpcode] = graphics[graphicsExpose::majorOpcode];
  send(none, noExpose::size, getXCoreEventSwapFormat(NoExpose), client);
}

void sendExposure(ResponseEntry *entry, XClient *client) {
  uint8_t *event = entryBytes(entry);
  Region *region = fromWord<Region>(entry->flag);
  uint8_t type = event[0];
  if (type == NoExpose || (type == Expose && !region)) {
    send(event, entry->length, entry->swapFormat, client);
    return;
  }
  if (type == GraphicsExpose && !region) {
    if (isKnownXPixmap(loadField<uint32_t>(event + graphicsExpose::drawable)))
      send(event, entry->length, entry->swapFormat, client);
    else
      sendGraphicsExposure(event, nullptr, 0, entry->swapFormat, client);
    return;
  }
  int n = isRegionEmpty(region) ? 0 : regionBoxCount(region);
  const RegionBox *boxes = regionBoxes(region);
  if (type == GraphicsExpose && n == 0) {
    sendNoExposure(event, client);
    return;
  }
  for (int i = 0; i < n; ++i) {
    uint16_t left = static_cast<uint16_t>(n - 1 - i);
    if (type == GraphicsExpose) {
      sendGraphicsExposure(event, &boxes[i], left, entry->swapFormat, client);
      continue;
    }
    uint8_t exposure[expose::size];
    memcpy(exposure, event, expose::size);
    putRectangle(exposure, boxes[i]);
    storeField<uint16_t>(exposure + expose::count, left);
    send(exposure, expose::size, entry->swapFormat, client);
  }
}

void sendResponsePacket(ResponsePacket *packet, XClient *client) {
  for (ResponseEntry *list : {packet->structureEvents, packet->visibilityEvents})
    for (ResponseEntry *e = list; e; e = e->next)
      send(entryBytes(e), e->length, e->swapFormat, client);
  for (ResponseEntry *e = packet->exposures; e; e = e->next)
    sendExposure(e, client);
  for (ResponseEntry *e = packet->others; e; e = e->next) {
    uint8_t type = entryBytes(e)[0];
    if ((type == EnterNotify || type == LeaveNotify) && !(e->flag & responseCrossingWanted))
      continue;
    if (type == KeymapNotify && client->lastResponseType != FocusIn &&
        client->lastResponseType != EnterNotify)
      continue;
    send(entryBytes(e), e->length, e->swapFormat, client);
  }
  freePacketContents(packet);
  List<ResponsePacket>::unlink(client->responsePackets, packet);
  List<ResponsePacket>::prepend(packets().free, packet);
  client->pendingPackets--;
  client->packetBytes -= packet->bytes < client->packetBytes ? packet->bytes : client->packetBytes;
}

// Delivers from the front every packet whose round trips are all back.
void drainSettled(XClient *client) {
  while (ResponsePacket *first = client->responsePackets) {
    if (first->outstanding)
      break;
    sendResponsePacket(first, client);
  }
}

Word drainAllSettled(Word) {
  cancelOrder(packets().settledOrder);
  packets().settledOrder = nullptr;
  for (XClient *c = proxy.clients; c; c = c->next)
    drainSettled(c);
  return 0;
}

void settleResponsePackets(XClient *client, Word serial) {
  // Every packet that shares the round trip settles with it.
  // The walk ends behind the last packet that can have the serial: while
  // a server is far behind, thousands of packets wait behind it.
  ResponsePacket *settled = nullptr;
  for (ResponsePacket *p = client->responsePackets; p; p = p->next) {
    if (p->serial == static_cast<uint32_t>(serial)) {
      if (p->outstanding && --p->outstanding == 0) {
        settled = p;
        client->settledRequests = p->requests;
      }
    } else if (p->appended && static_cast<int32_t>(p->serial - static_cast<uint32_t>(serial)) > 0) {
      break;
    }
  }
  if (settled) {
    bool paused = isXClientOutputFull(client);
    flushResponsePackets(client, settled);
    drainSettled(client);
    if (paused)
      recalcXClientBandWidth(client); // reading may go on
  }
}

void onResponsePacketSynced(XResponseCall &call, Word serial) {
  if (call.client)
    settleResponsePackets(call.client, serial);
}

// Connections that cannot answer, offline or out of room for the round
// trip, count as answered.
uint32_t syncConnections(XClient *client, XNoOpCallbackFunction callback, uint32_t serial) {
  return sendXClientNoOpsWithReply(client, callback, serial);
}

// Every packet that shares the round trip waits for `more` answers too.
void addOutstanding(XClient *client, uint32_t serial, uint32_t more) {
  for (ResponsePacket *p = client->responsePackets; p; p = p->next)
    if (p->serial == serial)
      p->outstanding = static_cast<uint8_t>(std::min<uint32_t>(255, p->outstanding + more));
}

// The round trip went on another client's connections: the packets with
// the serial are looked for in every client. The servers have now sent
// that client's events of the request, but the proxy may not have read
// them yet: one more round trip on its own connections follows them.
void onResponsePacketSyncedElsewhere(XResponseCall &, Word serial) {
  for (XClient *c = proxy.clients; c; c = c->next)
    for (ResponsePacket *p = c->responsePackets; p; p = p->next)
      if (p->serial == static_cast<uint32_t>(serial)) {
        addOutstanding(c, p->serial, syncConnections(c, onResponsePacketSynced, p->serial));
        settleResponsePackets(c, serial);
        return;
      }
}

// A cleared packet for `sequence`, from the free list or new, counted in
// the client's pending packets but in no list yet; null without memory.
ResponsePacket *newPacket(XClient *client, uint32_t sequence) {
  ResponsePacket *packet = packets().free;
  if (packet)
    List<ResponsePacket>::unlink(packets().free, packet);
  else
    packet = static_cast<ResponsePacket *>(malloc(sizeof(ResponsePacket)));
  if (!packet)
    return nullptr;
  *packet = {};
  packet->sequence = sequence & 0xffff;
  client->pendingPackets++;
  return packet;
}

uint64_t writtenRequests(const XClient *client) {
  uint64_t sum = 0;
  for (uint32_t i = 0; i < client->serverConnectionCount; ++i)
    if (const ServerConnection *connection = client->serverConnections[i])
      sum += connection->requestCount;
  return sum;
}

// A message the proxy composed for a sequence after every packet waiting:
// it needs no round trip of its own when no request went to a server since
// the last one went out. Null when it does.
ResponsePacket *joinLastRoundTrip(XClient *client, uint32_t sequence) {
  ResponsePacket *last = List<ResponsePacket>::last(client->responsePackets);
  if (!last || !last->outstanding || last->requests != writtenRequests(client) ||
      xSequenceDifference(sequence, last->sequence) <= 0)
    return nullptr;
  ResponsePacket *packet = newPacket(client, sequence);
  if (!packet)
    return nullptr;
  packet->serial = last->serial;
  packet->outstanding = last->outstanding;
  packet->requests = last->requests;
  packet->appended = 1;
  List<ResponsePacket>::append(client->responsePackets, packet);
  return packet;
}

// Adds a message to one of the client's packets and counts it in the
// client's packet bytes; false when it was dropped.
bool addToClientPacket(XClient *client, ResponsePacket *packet, const uint8_t *message,
                       uint32_t length, const char *format, Word flag) {
  if (!addToResponsePacket(message, length, format, flag, packet))
    return false;
  client->packetBytes += length;
  return true;
}

// Collects a message under its sequence; false when it had to be dropped.
bool collect(XClient *client, uint32_t sequence, const uint8_t *message, uint32_t length,
             const char *format, Word flag) {
  ResponsePacket *packet = findResponsePacket(client, sequence);
  if (!packet)
    packet = createAndSyncResponsePacket(client, sequence);
  if (!packet) {
    if (isExposure(message[0]) && flag)
      endRegion(fromWord<Region>(flag));
    return false;
  }
  addToClientPacket(client, packet, message, length, format, flag);
  if (!packet->outstanding)
    drainSettled(client);
  return true;
}

// Direct when nothing earlier waits, collected otherwise.
void forward(XClient *client, uint32_t sequence, const uint8_t *message, uint32_t length,
             const char *format, Word flag) {
  ResponsePacket *first = client->responsePackets;
  if (!first || xSequenceDifference(first->sequence, sequence) > 0) {
    uint8_t type = message[0];
    if (type == KeymapNotify && client->lastResponseType != EnterNotify &&
        client->lastResponseType != FocusIn)
      return;
    if (isExposure(type) && flag) {
      // An exposure with a region is split even when sent directly.
      ResponseEntry *entry = static_cast<ResponseEntry *>(malloc(sizeof(ResponseEntry) + length));
      if (!entry) {
        logProblem(outOfMemoryError());
        endRegion(fromWord<Region>(flag));
        return;
      }
      *entry = {nullptr, nullptr, length, format, flag};
      memcpy(entryBytes(entry), message, length);
      sendExposure(entry, client);
      endRegion(fromWord<Region>(flag));
      free(entry);
      return;
    }
    sendResponseToXClient(message, length, format, client);
    return;
  }
  collect(client, sequence, message, length, format, flag);
}

} // namespace

void forwardXReply(const XResponseCall &call, uint8_t *reply, uint32_t length,
                    const char *swapFormat) {
  XClient *client = call.client;
  if (!client || client->fd < 0)
    return;
  namespace r = xproto::Reply;
  if (length < r::size) {
    logUNE();
    return;
  }
  if ((length - r::size) % 4) {
    logUNE();
    length -= (length - r::size) % 4;
  }
  storeField<uint32_t>(reply + r::length, (length - r::size) / 4);
  forward(client, call.sequence, reply, length, swapFormat, 0);
}

void forwardXEvent(const XResponseCall &call, const uint8_t *event, uint32_t length,
                    const char *swapFormat, Word flag) {
  XClient *client = call.client;
  if (!client || client->fd < 0) {
    if (isExposure(event[0]) && flag)
      endRegion(fromWord<Region>(flag));
    return;
  }
  // An event is 32 bytes; only a GenericEvent says how many follow.
  uint32_t size = xproto::Event::size;
  if (event[0] == xGenericEventType && length >= size)
    size += 4 * loadField<uint32_t>(event + xproto::Event::genericLength);
  if (length != size) {
    logUNE();
    if (isExposure(event[0]) && flag)
      endRegion(fromWord<Region>(flag));
    return;
  }
  uint32_t sequence;
  if (xEventCode(event[0]) == KeymapNotify) {
    sequence = client->lastEventSequence;
  } else {
    sequence = loadField<uint16_t>(event + xproto::Event::sequence);
    client->lastEventSequence = sequence;
  }
  forward(client, sequence, event, length, swapFormat, flag);
}

void forwardXError(const XResponseCall &call, const uint8_t *error, const char *swapFormat) {
  XClient *client = call.client;
  if (!client || client->fd < 0)
    return;
  // Each head's copy of a request may be refused; the client hears of the
  // first refusal only, even when its packet went out before the next came.
  // A sequence seen again 65536 requests later is another request.
  uint32_t sequence = call.sequence;
  if (client->refusedAny && client->refusedSequence == sequence &&
      client->requestCount - client->refusedAtCount < 0x10000)
    return;
  client->refusedAny = 1;
  client->refusedSequence = sequence;
  client->refusedAtCount = client->requestCount;
  if (!collect(client, sequence, error, xproto::RequestError::size, swapFormat, 0))
    logUNE();
}

void sendToXClient(const uint8_t *message, uint32_t length, const char *swapFormat,
                   XClient *client) {
  // A kept client has no output queue any more.
  if (!client || client->fd < 0 || length < 4)
    return;
  uint16_t sequence = loadField<uint16_t>(message + 2);
  // Nothing earlier can come any more: every request written has been
  // answered and delivered.
  if (!client->responsePackets && client->settledRequests == writtenRequests(client)) {
    sendResponseToXClient(message, length, swapFormat, client);
    return;
  }
  if (ResponsePacket *packet = joinLastRoundTrip(client, sequence)) {
    addToClientPacket(client, packet, message, length, swapFormat, 0);
    return;
  }
  if (!collect(client, sequence, message, length, swapFormat, 0))
    logUNE();
}

void sendEventAfterServersToXClient(const uint8_t *event, const char *swapFormat, XClient *client,
                                    XClient *requester) {
  if (!client || client->fd < 0)
    return;
  uint32_t sequence = loadField<uint16_t>(event + xproto::Event::sequence);
  ResponsePacket *packet = findResponsePacket(client, sequence);
  if (!packet)
    packet = createAndSyncResponsePacket(client, sequence);
  if (!packet) {
    logUNE();
    return;
  }
  if (requester && requester != client) {
    // The servers answer the requester's request on its own connections:
    // the packet waits for a round trip there too, and so does every packet
    // that shares its round trip.
    addOutstanding(client, packet->serial,
                   syncConnections(requester, onResponsePacketSyncedElsewhere, packet->serial));
  }
  // A composed crossing event is one the client is to have.
  Word flag = event[0] == EnterNotify || event[0] == LeaveNotify ? responseCrossingWanted : 0;
  addToClientPacket(client, packet, event, 32, swapFormat, flag);
  if (!packet->outstanding)
    drainSettled(client);
}

void sendEventToXClient(const uint8_t *event, const char *swapFormat, XClient *client) {
  if (!client || client->fd < 0)
    return;
  uint32_t length = 32;
  if (event[0] == xGenericEventType)
    length += 4 * loadField<uint32_t>(event + 4);
  sendToXClient(event, length, swapFormat, client);
}

void sendReplyToXClient(uint8_t *reply, uint32_t length, const char *swapFormat, XClient *client) {
  namespace r = xproto::Reply;
  if (length < r::size)
    return;
  reply[0] = X_Reply;
  storeField<uint32_t>(reply + r::length, (length - r::size) / 4);
  sendToXClient(reply, length, swapFormat, client);
}

ResponsePacket *findResponsePacket(XClient *client, uint32_t sequence) {
  // The list is in sequence order, one packet per sequence. While a server
  // is far behind, thousands of packets wait for their round trips, and
  // what arrives is for the newest of them: the walk starts at the last
  // packet and ends at the first earlier one.
  ResponsePacket *first = client->responsePackets;
  for (ResponsePacket *p = first ? first->previous : nullptr; p; p = p == first ? nullptr : p->previous) {
    int16_t distance = xSequenceDifference(p->sequence, sequence);
    if (distance == 0)
      return p;
    if (distance < 0)
      break;
  }
  return nullptr;
}

ResponsePacket *createAndSyncResponsePacket(XClient *client, uint32_t sequence) {
  ResponsePacket *packet = newPacket(client, sequence);
  if (!packet) {
    logProblem(outOfMemoryError());
    return nullptr;
  }
  packet->serial = ++packets().serial;
  ResponsePacket *last = List<ResponsePacket>::last(client->responsePackets);
  ResponsePacket *later = nullptr;
  if (last && xSequenceDifference(packet->sequence, last->sequence) <= 0) {
    later = client->responsePackets;
    while (later && xSequenceDifference(later->sequence, packet->sequence) <= 0)
      later = later->next;
  }
  if (later) {
    List<ResponsePacket>::insertBefore(client->responsePackets, later, packet);
  } else {
    packet->appended = 1;
    List<ResponsePacket>::append(client->responsePackets, packet);
  }
  // The packet must complete even when no connection can answer.
  uint32_t outstanding = syncConnections(client, onResponsePacketSynced, packet->serial);
  packet->outstanding = static_cast<uint8_t>(outstanding > 255 ? 255 : outstanding);
  packet->requests = writtenRequests(client);
  if (!packet->outstanding && !packets().settledOrder)
    packets().settledOrder = newOrderBeforeSelect(drainAllSettled, 0);
  return packet;
}

bool addToResponsePacket(const uint8_t *message, uint32_t length, const char *swapFormat,
                         Word flag, ResponsePacket *packet) {
  uint8_t type = message[0];
  bool exposure = isExposure(type);
  ResponseEntry **list = &packet->others;
  if (type == X_Error) {
    if (packet->errorStored)
      return false;
  } else if (exposure) {
    list = &packet->exposures;
  } else if (type == VisibilityNotify) {
    list = &packet->visibilityEvents;
  } else if (type >= CreateNotify && type <= CirculateRequest) {
    list = &packet->structureEvents;
  }
  auto *entry = static_cast<ResponseEntry *>(malloc(sizeof(ResponseEntry) + length));
  if (!entry) {
    logProblem(outOfMemoryError());
    if (exposure && flag)
      endRegion(fromWord<Region>(flag));
    return false;
  }
  entry->length = length;
  entry->swapFormat = swapFormat;
  entry->flag = flag;
  memcpy(entryBytes(entry), message, length);
  List<ResponseEntry>::append(*list, entry);
  if (type == X_Error)
    packet->errorStored = 1;
  packet->bytes += length;
  return true;
}

void flushResponsePackets(XClient *client, ResponsePacket *upTo) {
  while (ResponsePacket *first = client->responsePackets) {
    bool last = first == upTo;
    sendResponsePacket(first, client);
    if (last)
      break;
  }
}

void freeResponsePackets(XClient *client) {
  while (ResponsePacket *packet = client->responsePackets) {
    List<ResponsePacket>::unlink(client->responsePackets, packet);
    freePacketContents(packet);
    free(packet);
  }
  client->pendingPackets = 0;
  client->packetBytes = 0;
}

void freeResponsePacketFreeList() {
  while (ResponsePacket *packet = packets().free) {
    List<ResponsePacket>::unlink(packets().free, packet);
    free(packet);
  }
}

void resetXResponsePackets() {
  freeResponsePacketFreeList();
  cancelOrder(packets().settledOrder);
  packets() = {};
}

uint32_t countFreeResponsePackets() {
  uint32_t n = 0;
  for (ResponsePacket *p = packets().free; p; p = p->next)
    ++n;
  return n;
}

void removeFromResponsePacket(ResponsePacket *packet, ResponseEntry *entry) {
  for (ResponseEntry **list : {&packet->structureEvents, &packet->visibilityEvents,
                               &packet->exposures, &packet->others})
    for (ResponseEntry *e = *list; e; e = e->next)
      if (e == entry) {
        List<ResponseEntry>::unlink(*list, e);
        if (list == &packet->exposures && e->flag)
          endRegion(fromWord<Region>(e->flag));
        free(e);
        return;
      }
}
