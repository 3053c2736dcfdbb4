#include "Proxy/connections/clientio.h"

#include "Base/fd.h"
#include "Base/logging.h"
#include "Proxy/connections/clients.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/context.h"
#include "Proxy/model/xpointer.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/wire/byteswap.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

XClientOutputs &outputs() { return displayContext->clientOutputs; }

enum class Resumption { none, waiting, ran, removed };

// The request that waited for the client's servers runs again once every
// round trip is back, before anything after it is decoded; what follows
// it is read as the client may be read then. It may stop the client's
// decoding again (a hold of its own) or end the client.
Resumption resumeSuspendedRequest(XClient *client) {
  XSuspendedRequest &suspended = client->suspended;
  if (!suspended.request)
    return Resumption::none;
  if (suspended.outstanding)
    return Resumption::waiting;
  uint8_t *request = suspended.request;
  suspended.request = nullptr;
  // Run here, it runs on no later pass.
  cancelOrder(suspended.resumeOrder);
  suspended.resumeOrder = nullptr;
  suspended.resumed = 1;
  redispatchXRequest(client, request, suspended.length);
  suspended.resumed = 0;
  free(request);
  XDecodeState &state = client->decoder;
  if (state.need != xDecodeStopped)
    return Resumption::ran;
  const char *reason = state.stopReason;
  state.need = 4;
  state.stopReason = nullptr;
  if (!reason || !*reason)
    return Resumption::ran;
  removeXClient(client, reason, 1);
  return Resumption::removed;
}

void decodeBufferedRequests(XClient *client) {
  XClient *previous = beginXClientOutputBatch(client);
  Resumption resumption = resumeSuspendedRequest(client);
  if (resumption == Resumption::removed) {
    endXClientOutputBatch(nullptr, previous);
    return;
  }
  // After a request that waited and ran again, what follows it is decoded
  // at once when the client may be read, as after a synchronous round
  // trip: a pipelined stream of such requests would otherwise wait the
  // buffered-decode delay behind each of them.
  bool decode = resumption == Resumption::none ||
                (resumption == Resumption::ran && mayReadXClient(client));
  Error error = decode ? decodeXRequests(client, &client->decoder, &client->input) : nullptr;
  if (error) {
    removeXClient(client, error, 1);
    endXClientOutputBatch(nullptr, previous);
    return;
  }
  // What the requests made goes out now; a failed write has removed the
  // client already.
  if (sendXClientRequests(client)) {
    endXClientOutputBatch(nullptr, previous);
    return;
  }
  recalcXClientBandWidth(client);
  endXClientOutputBatch(client, previous);
}

} // namespace

void onXClientFirstData(Word data) {
  XClient *client = fromWord<XClient>(data);
  if (client == outputs().batchClient)
    return;
  if (!client->writeOrder && client->fd >= 0)
    client->writeOrder = newOrderWhenWriteable(client->fd, sendXClientResponses, data);
}

// Reading and writing.

Word onXRequestsToReadAndDecode(Word data) {
  XClient *client = fromWord<XClient>(data);
  int result = readIntoBuffer(client->fd, xClientReadSize, &client->input);
  if (result == bufferEndOrError) {
    removeXClientSoon(client);
    return 0;
  }
  if (result == bufferNoRoom) {
    // The socket stays readable, so waiting would spin: the client goes.
    removeXClient(client, "Out of memory", 1);
    return 0;
  }
  decodeBufferedRequests(client);
  return 0;
}

Word onXRequestsInBufferToDecode(Word data) {
  XClient *client = fromWord<XClient>(data);
  if (client->readOrder) {
    // This time-out order has run and goes with the loop; reading resumes.
    client->readOrder = newOrderWhenReadable(client->fd, onXRequestsToReadAndDecode, data);
  }
  decodeBufferedRequests(client);
  return 0;
}

Word sendXClientResponses(Word data) {
  XClient *client = fromWord<XClient>(data);
  int result = writeOutBuffer(&client->output);
  if (result == outBufferError) {
    removeXClient(client, "Broken connection", 1);
    return 0;
  }
  if (result == outBufferEmpty) {
    cancelOrder(client->writeOrder);
    client->writeOrder = nullptr;
  }
  recalcXClientBandWidth(client);
  return 0;
}

XClient *beginXClientOutputBatch(XClient *client) {
  XClient *previous = outputs().batchClient;
  outputs().batchClient = client;
  // What the client's requests and responses make the proxy log is bounded
  // per client.
  setLogSource(toWord(client));
  return previous;
}

void endXClientOutputBatch(XClient *client, XClient *previous) {
  outputs().batchClient = previous;
  setLogSource(toWord(previous));
  if (!client || client == previous || client->fd < 0 || client->writeOrder ||
      !client->output.first)
    return;
  // A write error is found again, and the client removed, on the
  // writeable pass: the caller may still be using the record.
  if (writeOutBuffer(&client->output) != outBufferEmpty)
    client->writeOrder =
        newOrderWhenWriteable(client->fd, sendXClientResponses, toWord(client));
  else if (!client->readOrder)
    recalcXClientBandWidth(client);
}

bool flushXClientResponses(XClient *client, uint64_t ms) {
  if (client->fd < 0)
    return false;
  bool done = flushOutBuffer(&client->output, ms) != 0;
  if (done) {
    cancelOrder(client->writeOrder);
    client->writeOrder = nullptr;
  }
  recalcXClientBandWidth(client);
  return done;
}

uint8_t *sendDataToXClient(const void *message, uint32_t length, const char *swapFormat,
                           XClient *client) {
  if (!client || client->fd < 0)
    return nullptr;
  bool swap = client->decoder.swapped && swapFormat;
  if (length >= directWriteSize && !swap && !client->output.first) {
    // A large message for an idle socket goes out from where it lies;
    // only what the socket does not take is copied into the queue. An
    // error is found again on the writeable pass.
    ssize_t written = writeToDescriptor(client->fd, message, length);
    if (written == static_cast<ssize_t>(length))
      return static_cast<uint8_t *>(const_cast<void *>(message));
    if (written > 0) {
      uint32_t left = length - static_cast<uint32_t>(written);
      uint8_t *rest = allocOutBuffer(&client->output, left);
      if (!rest) {
        logProblem(outOfMemoryError());
        return nullptr;
      }
      memcpy(rest, static_cast<const uint8_t *>(message) + written, left);
      return rest;
    }
  }
  uint8_t *copy = allocOutBuffer(&client->output, length);
  if (!copy) {
    logProblem(outOfMemoryError());
    return nullptr;
  }
  memcpy(copy, message, length);
  if (swap)
    swapf(swapFormat, copy, copy + length);
  return copy;
}

void sendResponseToXClient(const void *response, uint32_t length, const char *swapFormat,
                           XClient *client) {
  if (!client)
    return;
  if (length)
    client->lastResponseType = static_cast<const uint8_t *>(response)[0];
  sendDataToXClient(response, length, swapFormat, client);
}

// Back-pressure and the proxy's server grab.

bool isXClientHeldByGrab(const XClient *client) {
  const XClient *holder = proxy.grabbingClient;
  if (!holder || holder == client)
    return false;
  return !(client->impervious && !proxy.rendererGrab);
}

namespace {

void setServerReading(XClient *client, bool read) {
  for (uint32_t i = 0; i < client->serverConnectionCount; ++i) {
    ServerConnection *c = client->serverConnections[i];
    if (!c || c->fd < 0 || c->broken)
      continue;
    if (read && !c->readOrder)
      c->readOrder = newOrderWhenReadable(c->fd, onXResponsesToReadAndDecode, toWord(c));
    else if (!read && c->readOrder) {
      cancelOrder(c->readOrder);
      c->readOrder = nullptr;
    }
  }
}

} // namespace

namespace {

// A client that is not read may send this much more before its socket is
// left alone until it is read again; what it sends is kept, undecoded.
constexpr uint32_t departureReadAhead = xClientReadSize;

Word onXClientReadableWhilePaused(Word data) {
  XClient *client = fromWord<XClient>(data);
  int result = readIntoBuffer(client->fd, departureReadAhead, &client->input);
  if (result == bufferEndOrError) {
    removeXClientSoon(client);
    return 0;
  }
  if (result == bufferNoRoom || client->input.used >= departureReadAhead) {
    cancelOrder(client->departureOrder);
    client->departureOrder = nullptr;
  }
  return 0;
}

// While a client is not read, its departure is still seen at once: it
// frees its number and its server connections then, not when it would
// have been read again.
void watchDeparture(XClient *client, bool watch) {
  if (watch && !client->departureOrder && client->fd >= 0 && client->input.used < departureReadAhead)
    client->departureOrder = newOrderWhenReadable(client->fd, onXClientReadableWhilePaused, toWord(client));
  else if (!watch && client->departureOrder) {
    cancelOrder(client->departureOrder);
    client->departureOrder = nullptr;
  }
}

} // namespace

bool isXClientOutputFull(const XClient *client) {
  return getOutBufferSizeEstimated(&client->output) + client->packetBytes > clientOutputPauseSize ||
         client->pendingPackets > pendingPacketsPauseCount;
}

void resetXClientOutputs() {
  dropClosingXClientOutputs();
  outputs().batchClient = nullptr;
  // An order still due finds no client to remove; one the loop freed must
  // not be touched.
  outputs().departures = nullptr;
  outputs().waitSerial = 0;
}

bool mayReadXClient(const XClient *client) {
  bool serverFull = false;
  for (uint32_t i = 0; i < client->serverConnectionCount; ++i)
    if (ServerConnection *c = client->serverConnections[i];
        c && getOutBufferSizeEstimated(&c->output) > serverOutputPauseSize)
      serverFull = true;
  // The client's own output counts too: requests the proxy answers itself
  // (errors above all) would otherwise grow it without bound for a client
  // that never reads. Until its set-up reply is out, what it sent early
  // waits in the input buffer and nothing more is read.
  bool ownFull = isXClientOutputFull(client);
  bool setupPending = client->setupRepliesAwaited && client->input.used;
  return client->fd >= 0 && !isXClientHeldByGrab(client) && !client->holdOrder &&
         !client->heldForServer && !client->suspended.request && !serverFull && !ownFull &&
         !setupPending && !client->departing;
}

void recalcXClientBandWidth(XClient *client) {
  if (client->fd < 0) {
    // A kept client's server connections are read whatever happens.
    setServerReading(client, true);
    return;
  }
  bool held = isXClientHeldByGrab(client);
  bool mayRead = mayReadXClient(client);
  // A departing client's end is known already.
  watchDeparture(client, !mayRead && !client->departing);
  if (mayRead && !client->readOrder) {
    if (client->input.used)
      client->readOrder = newOrderWhenTimeout(bufferedDecodeDelay, onXRequestsInBufferToDecode,
                                               toWord(client));
    else
      client->readOrder =
          newOrderWhenReadable(client->fd, onXRequestsToReadAndDecode, toWord(client));
  } else if (!mayRead && client->readOrder) {
    cancelOrder(client->readOrder);
    client->readOrder = nullptr;
  }
  setServerReading(client, !held && !client->departing &&
                               getOutBufferSizeEstimated(&client->output) <= clientOutputPauseSize);
}

void grabServer(XClient *client) {
  proxy.grabbingClient = client;
  for (XClient *c = proxy.clients; c; c = c->next) {
    if (c == client || c->fd < 0 || (c->impervious && !proxy.rendererGrab))
      continue;
    cancelOrder(c->readOrder);
    c->readOrder = nullptr;
    watchDeparture(c, true);
    setServerReading(c, false);
  }
}

void ungrabServer() {
  proxy.grabbingClient = nullptr;
  for (XClient *c = proxy.clients; c; c = c->next)
    recalcXClientBandWidth(c);
}

// Waiting for the servers for a client.

namespace {

// The synchronous round trip on every server connection of one client, or
// of every established client: all are started before the first is
// awaited, so the servers answer in parallel, and the heads' background
// windows are cleared while they do. A connection whose start failed is
// not awaited (no reply can come for it); the first error is returned.
Error syncClients(XClient *only) {
  Error first = nullptr;
  std::vector<ServerConnection *> started;
  for (XClient *c = only ? only : proxy.clients; c; c = only ? nullptr : c->next) {
    if (!only && !c->established)
      continue;
    for (uint32_t i = 0; i < c->serverConnectionCount; ++i)
      if (ServerConnection *connection = c->serverConnections[i]) {
        if (Error e = syncServerConnectionAsync(connection))
          first = first ? first : e;
        else
          started.push_back(connection);
      }
  }
  clearXHeadWindows(0);
  // Awaiting decodes nothing, so no connection goes meanwhile.
  for (ServerConnection *connection : started)
    if (Error e = awaitSyncServerConnectionAsync(connection))
      first = first ? first : e;
  return first;
}

} // namespace

Error syncXClientRequests(XClient *client) { return client ? syncClients(client) : nullptr; }

namespace {

Word onXClientResumable(Word data) {
  XClient *client = fromWord<XClient>(data);
  cancelOrder(client->suspended.resumeOrder);
  client->suspended.resumeOrder = nullptr;
  decodeBufferedRequests(client);
  return 0;
}

// A round trip of a waiting request came back: its server has carried out
// everything the client sent before. After the last one, the request runs
// again on the loop's next pass, outside this connection's decoding.
void onXServerCaughtUp(XResponseCall &call, Word serial) {
  XClient *client = call.client;
  XSuspendedRequest *suspended = client ? &client->suspended : nullptr;
  if (!suspended || !suspended->request || suspended->serial != serial || !suspended->outstanding ||
      --suspended->outstanding || suspended->resumeOrder)
    return;
  suspended->resumeOrder = newOrderBeforeSelect(onXClientResumable, toWord(client));
}

// A copy of the call's request to keep while it waits, or null when it
// cannot wait: no client, the run after its wait, or another request
// waiting already.
uint8_t *copyWaitingRequest(XCall &call) {
  XClient *client = call.client;
  if (!client || client->fd < 0 || client->suspended.resumed)
    return nullptr;
  if (client->suspended.request) {
    logUNE(); // one request at a time: nothing after it is decoded
    return nullptr;
  }
  auto *copy = static_cast<uint8_t *>(malloc(call.length ? call.length : 1));
  if (!copy) {
    logProblem(outOfMemoryError());
    return nullptr;
  }
  memcpy(copy, call.request, call.length);
  return copy;
}

} // namespace

bool waitsForXServers(XCall &call) {
  uint8_t *copy = copyWaitingRequest(call);
  if (!copy)
    return false;
  XClient *client = call.client;
  XSuspendedRequest &suspended = client->suspended;
  uint32_t serial = ++outputs().waitSerial ? outputs().waitSerial : ++outputs().waitSerial;
  uint32_t started = sendXClientNoOpsWithReply(client, onXServerCaughtUp, serial);
  if (!started) {
    free(copy);
    return false;
  }
  suspended = {copy, call.length, serial, started, 0, nullptr, nullptr, 0};
  stopXRequestDecoding(&client->decoder, nullptr);
  recalcXClientBandWidth(client);
  // As during a synchronous round trip, the heads' background windows are
  // cleared while the servers catch up.
  clearXHeadWindows(0);
  return true;
}

namespace {

// A request waiting for its condition: asked again after a while until it
// holds, then run again on the loop's next pass.
Word onXClientReadyCheck(Word data) {
  XClient *client = fromWord<XClient>(data);
  XSuspendedRequest &suspended = client->suspended;
  suspended.resumeOrder = nullptr; // this time-out has run
  if (!suspended.request || !suspended.ready)
    return 0;
  if (!suspended.ready(suspended.readyData)) {
    suspended.resumeOrder = newOrderWhenTimeout(xReadyCheckMs, onXClientReadyCheck, data);
    return 0;
  }
  suspended.outstanding = 0;
  suspended.resumeOrder = newOrderBeforeSelect(onXClientResumable, data);
  return 0;
}

} // namespace

bool waitsUntilReady(XCall &call, bool (*ready)(Word data), Word data) {
  uint8_t *copy = copyWaitingRequest(call);
  if (!copy)
    return false;
  XClient *client = call.client;
  XSuspendedRequest &suspended = client->suspended;
  // Serial 0 is no round trip's: only the condition resumes it.
  suspended = {copy, call.length, 0, 1, 0, nullptr, ready, data};
  suspended.resumeOrder = newOrderWhenTimeout(xReadyCheckMs, onXClientReadyCheck, toWord(client));
  stopXRequestDecoding(&client->decoder, nullptr);
  recalcXClientBandWidth(client);
  return true;
}

bool hasXServerOutputQueued(const XClient *client) {
  for (uint32_t i = 0; client && i < client->serverConnectionCount; ++i)
    if (const ServerConnection *c = client->serverConnections[i]; c && c->output.first)
      return true;
  return false;
}

void endXClientSuspension(XClient *client) {
  XSuspendedRequest &suspended = client->suspended;
  cancelOrder(suspended.resumeOrder);
  free(suspended.request);
  suspended = {};
  cancelOrder(client->departureOrder);
  client->departureOrder = nullptr;
}

Error syncAllXClientRequests() { return syncClients(nullptr); }

Error getPointerPosition(XClient *client, XHead **head, int32_t *x, int32_t *y) {
  *head = displayContext->pointerHead;
  *x = displayContext->pointerX;
  *y = displayContext->pointerY;
  if (isPointerTracking())
    return nullptr;
  // The server answers after what the client asked for so far; a request
  // that waited for its servers has had that round trip.
  if (!(client && client->suspended.resumed))
    if (Error e = syncXClientRequests(client))
      return e;
  int32_t qx, qy;
  if (*head && (*head)->server)
    if (XHead *h = queryPointerPosition((*head)->server, &qx, &qy)) {
      *head = h;
      *x = qx;
      *y = qy;
    }
  return nullptr;
}

Error syncFlushNecessaryXClientRequests() {
  Error first = nullptr;
  for (XClient *c = proxy.clients; c; c = c->next) {
    if (!c->established)
      continue;
    for (uint32_t i = 0; i < c->serverConnectionCount; ++i) {
      ServerConnection *connection = c->serverConnections[i];
      if (!connection || !connection->output.first || connection->syncMark)
        continue;
      if (Error e = syncServerConnectionAsync(connection))
        first = first ? first : e;
      else
        connection->syncMark = 1;
    }
  }
  return first;
}

Error syncAwaitNecessaryXClientRequests() {
  Error first = nullptr;
  for (XClient *c = proxy.clients; c; c = c->next)
    for (uint32_t i = 0; i < c->serverConnectionCount; ++i) {
      ServerConnection *connection = c->serverConnections[i];
      if (!connection || !connection->syncMark)
        continue;
      connection->syncMark = 0;
      if (Error e = awaitSyncServerConnectionAsync(connection))
        first = first ? first : e;
    }
  return first;
}
