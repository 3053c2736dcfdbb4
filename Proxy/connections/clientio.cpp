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

#include <cstring>
#include <vector>

namespace {

XClientOutputs &outputs() { return displayContext->clientOutputs; }

void decodeBufferedRequests(XClient *client) {
  XClient *previous = beginXClientOutputBatch(client);
  Error error = decodeXRequests(client, &client->decoder, &client->input);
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
}

void recalcXClientBandWidth(XClient *client) {
  if (client->fd < 0) {
    // A kept client's server connections are read whatever happens.
    setServerReading(client, true);
    return;
  }
  bool held = isXClientHeldByGrab(client);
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
  bool mayRead = !held && !client->holdOrder && !client->heldForServer && !serverFull && !ownFull &&
                 !setupPending && !client->departing;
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

Error syncAllXClientRequests() { return syncClients(nullptr); }

Error getPointerPosition(XClient *client, XHead **head, int32_t *x, int32_t *y) {
  *head = displayContext->pointerHead;
  *x = displayContext->pointerX;
  *y = displayContext->pointerY;
  if (isPointerTracking())
    return nullptr;
  // The server answers after what the client asked for so far.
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
