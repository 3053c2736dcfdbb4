#include "Proxy/connections/serverpool.h"

#include "Base/base.h"
#include "Base/logging.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/model/context.h"
#include "Proxy/model/xclient.h"
#include "Proxy/model/xserver.h"
#include "Proxy/wire/xprotocol.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

struct PooledServerConnection {
  PooledServerConnection *next;
  PooledServerConnection *previous;
  ServerConnection *connection; // its own read order is cancelled while it waits
  Order *readOrder;             // reads the server's answer without decoding it
  uint8_t accepted;             // the server's set-up reply has begun with Success
  uint8_t own;                  // the proxy's own credentials went with it
  XCredentials sent;            // what its set-up message carried
};

namespace {

XServerConnectionPool &pool() { return displayContext->serverPool; }

// Credentials computed for one connection alone (they carry its address
// and the time) cannot be sent ahead for another.
constexpr const char *perConnectionCredentials = "XDM-AUTHORIZATION-1";

bool sameCredentials(const char *name, uint16_t nameLength, const uint8_t *data,
                     uint16_t dataLength, const XCredentials &sent) {
  return nameLength == sent.nameLength && dataLength == sent.dataLength &&
         (nameLength == 0 || memcmp(name, sent.name, nameLength) == 0) &&
         (dataLength == 0 || memcmp(data, sent.data, dataLength) == 0);
}

bool isAheadFor(const XServer *server) {
  const auto &skip = pool().notAhead;
  return std::find(skip.begin(), skip.end(), server) == skip.end();
}

void wipeCredentials(XCredentials *credentials) {
  if (credentials->data)
    explicit_bzero(credentials->data, credentials->dataLength);
  freeXCredentials(credentials);
}

// An entry out of the list, with its connection unless a client took it.
void disposeEntry(PooledServerConnection *entry, bool closeConnection) {
  cancelOrder(entry->readOrder);
  if (closeConnection)
    endServerConnection(entry->connection);
  wipeCredentials(&entry->sent);
  free(entry);
}

void freeEntry(PooledServerConnection *entry, bool closeConnection) {
  List<PooledServerConnection>::unlink(pool().entries, entry);
  disposeEntry(entry, closeConnection);
}

// A server that refused a connection made ahead is not served ahead again
// this run: the refusal may be the pool's own doing (a full client table),
// and its clients' own connections get the server's answer themselves.
void stopAheadFor(XServer *server) {
  if (isAheadFor(server))
    pool().notAhead.push_back(server);
}

Word onPooledServerConnectionReadable(Word data) {
  auto *entry = fromWord<PooledServerConnection>(data);
  ServerConnection *connection = entry->connection;
  int result = readIntoBuffer(connection->fd, xServerReadSize, &connection->input);
  if (result == bufferEndOrError || result == bufferNoRoom) {
    freeEntry(entry, true);
    return 0;
  }
  if (connection->input.used == 0)
    return 0;
  if (connection->input.data[0] != xproto::SetupStatus::success) {
    logTo(logSteps, "The X server refused a connection made ahead: its clients connect themselves");
    stopAheadFor(connection->server);
    freeEntry(entry, true);
    return 0;
  }
  entry->accepted = 1;
  return 0;
}

// One connection to `server`, set up ahead; false when none could be made.
bool makePooledServerConnection(XServer *server) {
  auto *entry = static_cast<PooledServerConnection *>(calloc(1, sizeof(PooledServerConnection)));
  if (!entry) {
    logProblem(outOfMemoryError());
    return false;
  }
  ServerConnection *connection = newServerConnection(nullptr, server);
  if (!connection) {
    free(entry);
    return false;
  }
  cancelOrder(connection->readOrder);
  connection->readOrder = nullptr;
  entry->connection = connection;
  entry->own = getServerConnectionAuthorization(connection, &entry->sent);
  bool sendable = !entry->own || strcmp(entry->sent.name, perConnectionCredentials) != 0;
  Error error = sendable ? writeXServerSetup(connection, entry->sent.name, entry->sent.nameLength,
                                             entry->sent.data, entry->sent.dataLength)
                         : nullptr;
  if (!sendable || error || writeOutBuffer(&connection->output) == outBufferError) {
    if (!sendable)
      stopAheadFor(server);
    if (error)
      logProblem(error);
    disposeEntry(entry, true);
    return false;
  }
  if (!connection->output.first) {
    cancelOrder(connection->writeOrder);
    connection->writeOrder = nullptr;
  }
  entry->readOrder =
      newOrderWhenReadable(connection->fd, onPooledServerConnectionReadable, toWord(entry));
  List<PooledServerConnection>::append(pool().entries, entry);
  return true;
}

// Before the loop waits again: what a client's set-up that took one has
// made ready for it (its reply, decoded by a newer order of the same pass)
// has gone out by then, so that the server's accept and set-up of the new
// ones overlap the client's own work. Every server gets its share; one that
// cannot be reached ends the round, and the next client's set-up starts
// another.
Word onServerConnectionPoolRefill(Word) {
  cancelOrder(pool().refill);
  pool().refill = nullptr;
  for (XServer *server = proxy.servers; server; server = server->next) {
    if (!server->masterDisplay || !isAheadFor(server))
      continue;
    while (countPooledServerConnections(server) < xServerConnectionsAhead)
      if (!makePooledServerConnection(server))
        return 0;
  }
  return 0;
}

void refillXServerConnectionPool() {
  if (pool().open && !pool().refill)
    pool().refill = newOrderBeforeSelect(onServerConnectionPoolRefill, 0);
}

} // namespace

void openXServerConnectionPool() {
  pool().open = 1;
  refillXServerConnectionPool();
}

void closeXServerConnectionPool() {
  XServerConnectionPool &p = pool();
  p.open = 0;
  cancelOrder(p.refill);
  p.refill = nullptr;
  while (p.entries)
    freeEntry(p.entries, true);
  p.notAhead.clear();
}

uint32_t countPooledServerConnections(const XServer *server, uint32_t *accepted) {
  uint32_t count = 0, ready = 0;
  for (PooledServerConnection *e = pool().entries; e; e = e->next)
    if (e->connection->server == server) {
      ++count;
      ready += e->accepted;
    }
  if (accepted)
    *accepted = ready;
  return count;
}

ServerConnection *takePooledServerConnection(XClient *client, XServer *server,
                                             const XSetupMessage &setup) {
  // Made before the order that decodes what the server sent ahead, so that
  // it runs after it.
  refillXServerConnectionPool();
  // One the server has accepted, else the oldest whose set-up message has
  // gone out: the client then waits for no more than the server's answer
  // to the very message its own connection would have carried.
  PooledServerConnection *entry = nullptr;
  for (PooledServerConnection *e = pool().entries; e; e = e->next) {
    if (e->connection->server != server)
      continue;
    if (e->accepted) {
      entry = e;
      break;
    }
    if (!entry && !e->connection->output.first)
      entry = e;
  }
  if (!client || !entry)
    return nullptr;
  ServerConnection *connection = entry->connection;
  // The set-up message the client's own connection would carry, as
  // processXConnectionSetup makes it: the proxy's credentials, or else the
  // client's.
  XCredentials own{};
  bool fits = getServerConnectionAuthorization(connection, &own)
                  ? entry->own && sameCredentials(own.name, own.nameLength, own.data,
                                                  own.dataLength, entry->sent)
                  : !entry->own && sameCredentials(reinterpret_cast<const char *>(setup.name),
                                                   setup.nameLength, setup.data,
                                                   setup.dataLength, entry->sent);
  wipeCredentials(&own);
  if (!fits)
    return nullptr;
  auto *grown = static_cast<ServerConnection **>(realloc(
      client->serverConnections, (client->serverConnectionCount + 1) * sizeof(ServerConnection *)));
  if (!grown) {
    logProblem(outOfMemoryError());
    return nullptr;
  }
  client->serverConnections = grown;
  grown[client->serverConnectionCount++] = connection;
  freeEntry(entry, false);
  connection->client = client;
  connection->requestMemory->slots[0].clientSequence = static_cast<uint16_t>(client->requestCount);
  connection->readOrder =
      newOrderWhenReadable(connection->fd, onXResponsesToReadAndDecode, toWord(connection));
  // What the server has sent already is decoded before the loop waits.
  if (connection->input.used > connection->readPosition && !connection->leftoverOrder)
    connection->leftoverOrder =
        newOrderBeforeSelect(onServerConnectionBufferToDecode, toWord(connection));
  return connection;
}
