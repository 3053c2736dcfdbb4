#include "Proxy/connections/serverconnection.h"
#include "Proxy/connections/xdispatch.h"

#include "Base/fd.h"
#include "Base/filesys.h"
#include "Base/logging.h"
#include "Proxy/connections/clients.h"
#include "Proxy/connections/clientio.h"
#include "Proxy/model/context.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xserver.h"
#include "Proxy/connections/xtransport.h"
#include "XToolkit/misc.h"

#include <X11/X.h>
#include <X11/Xproto.h>
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char *serverText = "X server";
constexpr const char *brokenFormat =
    "Broken connection to %s by %s - Maybe the X Window server has been stopped or is unavailable";

constexpr uint8_t noOpRequest[4] = {X_GetInputFocus, 0, 1, 0};
constexpr uint8_t syncRequest[8] = {X_GetAtomName, 0, 2, 0, 3, 0, 0, 0};
// Requests of the proxy's own whose replies nobody waits for (the NoOp that
// closes a request-memory block among them) are remembered under a key of
// their own whose reply handler drops them.
constexpr uint16_t droppedReplyKey = xRequestKey(X_NoOperation, 1);

// What a NoOp round trip leaves for its reply.
struct XNoOpRecord {
  XNoOpCallbackFunction callback;
  Word argument;
  XNoOpFree free;
};

void releaseNoOp(XNoOpRecord &record) {
  if (record.free)
    record.free(record.argument);
}

} // namespace

struct XAppliedWork {
  uint32_t sequence; // the last request written when the work was queued
  XAppliedFunction run;
  XAppliedWords words;
  XNoOpFree free;
};

namespace {

// The oldest work goes first; `run` says whether it runs or is dropped.
void takeAppliedWork(ServerConnection *connection, bool run) {
  XAppliedWork work = connection->appliedWork[connection->appliedFirst];
  connection->appliedFirst = (connection->appliedFirst + 1) % connection->appliedCapacity;
  connection->appliedCount--;
  if (run)
    work.run(work.words.words);
  if (work.free)
    work.free(work.words.words[0]);
}

// The response of full sequence `answered` is about to be handled: what the
// server carried out before it made that response takes effect first.
void runAppliedWork(ServerConnection *connection, uint32_t answered) {
  while (connection->appliedCount &&
         static_cast<int32_t>(answered - connection->appliedWork[connection->appliedFirst].sequence) >= 0)
    takeAppliedWork(connection, true);
}

constexpr uint32_t pad4(uint32_t n) { return (n + 3) & ~3u; }

Error brokenText(XClient *client) {
  char *text = newTempString(200);
  snprintf(text, 200, brokenFormat, serverText, describeXClient(client));
  return text;
}

uint16_t clientSequence(const ServerConnection *connection) {
  return connection->client ? static_cast<uint16_t>(connection->client->requestCount) : 0;
}

XRequestMemoryBlock *newMemoryBlock(uint32_t stopSlot) {
  auto *block = static_cast<XRequestMemoryBlock *>(calloc(1, sizeof(XRequestMemoryBlock)));
  if (!block)
    return nullptr;
  block->stopSlot = stopSlot % xRequestMemorySlots;
  block->endSlot = xRequestMemoryNoEnd;
  return block;
}

void freeRecord(ServerConnection *connection, XReplyRecord *record) {
  if (connection->answeredRecord == record)
    connection->answeredRecord = nullptr;
  List<XReplyRecord>::unlink(connection->replyRecords, record);
  if (record->release)
    record->release(record);
  free(record);
}

// The full server sequence of a response whose low 16 bits are `sequence`
// (the server sends only those): answers come in request order, so it is
// the first at or after the last response's. Widening against the last
// request written instead would take an answer to a request more than
// 65,535 requests back for a later one. Two responses in a row are never
// a block of request memory apart: the NoOp that closes a block (a request
// with a reply) is written at most xRequestMemorySlots - 1 requests after
// the last response read.
uint32_t fullSequence(const ServerConnection *connection, uint16_t sequence) {
  uint32_t last = connection->lastResponseSequence;
  return last + static_cast<uint16_t>(sequence - last);
}

// A client whose server connection failed goes on the next pass of the
// loop: it may be in the middle of one of its handlers now.
Word removeBrokenClient(Word number) {
  XClient *client = findXClientByNumber(static_cast<uint32_t>(number));
  if (!client)
    return 0;
  for (uint32_t i = 0; i < client->serverConnectionCount; ++i)
    if (ServerConnection *c = client->serverConnections[i]; c && c->broken) {
      removeXClient(client, c->broken == 1 ? "Out of memory" : brokenText(client), 0);
      return 0;
    }
  return 0;
}

void scheduleRemoval(ServerConnection *connection, uint8_t why) {
  connection->broken = why;
  if (connection->client)
    newOrderWhenTimeout(0, removeBrokenClient, connection->client->number);
}

// Closes the newest block with a NoOp and chains the next one. Without a
// new block nothing more may be written: the slots of unanswered requests
// would be overwritten, so the connection is given up and its client goes.
void chainMemoryBlock(ServerConnection *connection, XRequestMemoryBlock *newest) {
  uint32_t n = connection->requestCount + 1;
  XRequestMemoryBlock *next = newMemoryBlock(n + xRequestMemorySlots - 2);
  uint8_t *room = next ? allocOutBuffer(&connection->output, sizeof noOpRequest) : nullptr;
  if (!room) {
    free(next);
    logProblem(outOfMemoryError());
    while (XRequestMemoryBlock *block = connection->requestMemory) {
      List<XRequestMemoryBlock>::unlink(connection->requestMemory, block);
      free(block);
    }
    scheduleRemoval(connection, 1);
    return;
  }
  memcpy(room, noOpRequest, sizeof noOpRequest);
  connection->requestCount = n;
  uint32_t slot = n % xRequestMemorySlots;
  newest->slots[slot] = {clientSequence(connection), droppedReplyKey};
  newest->endSlot = slot;
  next->slots[slot] = newest->slots[slot];
  List<XRequestMemoryBlock>::append(connection->requestMemory, next);
}

XStatus onXReplyDropped(XResponseCall &) { return xOK; }

void onFirstServerOutput(Word data) {
  ServerConnection *connection = fromWord<ServerConnection>(data);
  if (!connection->writeOrder && connection->fd >= 0)
    connection->writeOrder = newOrderWhenWriteable(connection->fd, writeServerConnectionOrder, data);
}

// Room for one request in the output queue: the normal form when it fits
// the server's limit, the extended form only where BIG-REQUESTS is enabled
// and within the server's limit of it. Null with the reason.
uint8_t *reserveRequest(ServerConnection *connection, uint8_t major, uint8_t second,
                        uint32_t length, uint16_t key, bool *tooLong) {
  *tooLong = false;
  if (connection->fd < 0 || !connection->requestMemory || length < 4 || length % 4)
    return nullptr;
  uint32_t normal = connection->maxRequestBytes && connection->maxRequestBytes < xNormalRequestLimit
                        ? connection->maxRequestBytes
                        : xNormalRequestLimit;
  uint8_t *room;
  if (length <= normal) {
    room = allocOutBuffer(&connection->output, length);
    if (!room)
      return nullptr;
    room[0] = major;
    room[1] = second;
    storeField<uint16_t>(room + 2, static_cast<uint16_t>(length / 4));
  } else {
    if (!connection->bigRequests || length > connection->maxBigRequestBytes - 4 ||
        connection->maxBigRequestBytes < 8) {
      *tooLong = true;
      return nullptr;
    }
    room = allocOutBuffer(&connection->output, length + 4);
    if (!room)
      return nullptr;
    room[0] = major;
    room[1] = second;
    storeField<uint16_t>(room + 2, 0);
    storeField<uint32_t>(room + 4, (length + 4) / 4);
    room += 4;
  }
  connection->requestCount++;
  rememberXRequestKey(key, connection);
  return room;
}

uint8_t *writerFunction(Word context, uint8_t major, uint8_t second, uint32_t length) {
  return newXServerRequest(fromWord<ServerConnection>(context), major, second, length);
}

uint8_t *ownWriterFunction(Word context, uint8_t major, uint8_t second, uint32_t length) {
  bool tooLong;
  return reserveRequest(fromWord<ServerConnection>(context), major, second, length, droppedReplyKey,
                        &tooLong);
}

void dropTransport(ServerConnection *connection) {
  cancelOrder(connection->readOrder);
  connection->readOrder = nullptr;
  cancelOrder(connection->writeOrder);
  connection->writeOrder = nullptr;
  if (connection->fd >= 0) {
    if (connection->transport) {
      _XSERVTransDisconnect(connection->transport);
      _XSERVTransClose(connection->transport);
    } else {
      close(connection->fd);
    }
  }
  connection->transport = nullptr;
  connection->fd = -1;
}

void decodeInput(ServerConnection *connection) {
  XClient *previousBatch = beginXClientOutputBatch(connection->client);
  ++connection->decoding;
  decodeXResponses(connection);
  // What the responses made the proxy ask the server (round trips, the
  // set-up's extension queries) goes out before the loop waits again. A
  // failed write ends the connection, which this decoding still holds.
  if (!connection->ended && connection->output.first)
    writeServerConnection(connection);
  --connection->decoding;
  // An ended connection's client has gone with it.
  XClient *client = connection->ended ? nullptr : connection->client;
  // What was queued for the client may now hold its server back.
  if (client)
    recalcXClientBandWidth(client);
  endXClientOutputBatch(client, previousBatch);
  // A connection that ended while it was decoded leaves only its record.
  if (connection->ended && !connection->decoding)
    free(connection);
}

// Sends one request of the proxy's own, remembered under the NoOp key, with
// a callback for its reply.
bool sendRequestWithCallback(ServerConnection *connection, const uint8_t *request, uint32_t length,
                             XNoOpCallbackFunction callback, Word argument) {
  // Its reply goes to the NoOp handler, which runs the callback.
  bool tooLong;
  uint8_t *room =
      reserveRequest(connection, request[0], request[1], length, xNoOpRequestKey, &tooLong);
  if (!room)
    return false;
  memcpy(room + 4, request + 4, length - 4);
  keepXReplyRecord(connection, nullptr, XNoOpRecord{callback, argument, nullptr});
  return true;
}

void onBigRequestsEnabled(XResponseCall &call, Word) {
  ServerConnection *connection = call.connection;
  if (!connection || call.length < 12)
    return;
  uint32_t units = loadField<uint32_t>(call.message + 8);
  uint64_t bytes = 4ull * units;
  connection->maxBigRequestBytes = bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
  connection->bigRequests = connection->maxBigRequestBytes > xNormalRequestLimit;
}

void onBigRequestsQueried(XResponseCall &call, Word) {
  ServerConnection *connection = call.connection;
  const uint8_t *reply = call.message;
  if (!connection || call.length < 12 || !reply[8])
    return;
  connection->bigRequestOpcode = reply[9];
  uint8_t enable[4] = {reply[9], 0, 1, 0};
  sendRequestWithCallback(connection, enable, sizeof enable, onBigRequestsEnabled, 0);
}

} // namespace

_XtransConnInfo *const xDisplayNameParsedMarker = reinterpret_cast<_XtransConnInfo *>(1);

// Connections.

ServerConnection *newServerConnectionOnDescriptor(XClient *client, XServer *server, int fd,
                                                  _XtransConnInfo *transport, const char *host,
                                                  uint16_t displayNumber, uint16_t family) {
  auto *connection = static_cast<ServerConnection *>(calloc(1, sizeof(ServerConnection)));
  char *hostCopy = strdup(host ? host : "");
  XRequestMemoryBlock *block = newMemoryBlock(xRequestMemorySlots - 2);
  ServerConnection **grown =
      client ? static_cast<ServerConnection **>(realloc(
                   client->serverConnections,
                   (client->serverConnectionCount + 1) * sizeof(ServerConnection *)))
             : nullptr;
  if (!connection || !hostCopy || !block || (client && !grown)) {
    if (grown)
      client->serverConnections = grown;
    free(connection);
    free(hostCopy);
    free(block);
    logProblem(outOfMemoryError());
    if (transport) {
      _XSERVTransDisconnect(transport);
      _XSERVTransClose(transport);
    } else {
      close(fd);
    }
    return nullptr;
  }
  connection->transport = transport;
  connection->fd = fd;
  connection->client = client;
  connection->server = server;
  connection->host = hostCopy;
  connection->displayNumber = displayNumber;
  connection->addressFamily = family;
  connection->requestMemory = nullptr;
  List<XRequestMemoryBlock>::append(connection->requestMemory, block);
  setFdNonBlocking(fd);
  initOutBuffer(&connection->output, fd, onFirstServerOutput, toWord(connection));
  connection->decoder.need = 0;
  connection->decoder.requestWriter = {writerFunction, toWord(connection)};
  connection->readOrder = newOrderWhenReadable(fd, onXResponsesToReadAndDecode, toWord(connection));
  if (client) {
    client->serverConnections = grown;
    grown[client->serverConnectionCount++] = connection;
  }
  return connection;
}

ServerConnection *newServerConnection(XClient *client, XServer *server) {
  if (!server)
    return nullptr;
  int fd = -1;
  char *host = nullptr;
  uint16_t number = 0, family = 0;
  _XtransConnInfo *transport = openServerConnection(server->displayName, &fd, &host, &number, &family);
  if (!transport)
    return nullptr;
  ServerConnection *connection =
      newServerConnectionOnDescriptor(client, server, fd, transport, host, number, family);
  free(host);
  return connection;
}

_XtransConnInfo *openServerConnection(const char *displayName, int *fd, char **host,
                                      uint16_t *displayNumber, uint16_t *family) {
  char *protocol = nullptr, *hostName = nullptr;
  int number = 0;
  _XtransConnInfo *transport =
      transConnectXDisplay(displayName, nullptr, &protocol, &hostName, &number, nullptr, false);
  if (!transport) {
    free(protocol);
    free(hostName);
    return nullptr;
  }
  *family = protocol && (!strcmp(protocol, "local") || !strcmp(protocol, "unix")) ? 256 : 65535;
  free(protocol);
  if (!hostName || !*hostName) {
    free(hostName);
    hostName = strdup(getHostname());
  }
  *host = hostName;
  *displayNumber = static_cast<uint16_t>(number);
  // Made non-blocking with the connection record (newServerConnectionOnDescriptor).
  *fd = _XSERVTransGetConnectionNumber(transport);
  return transport;
}

void breakServerConnection(ServerConnection *connection, const char *reason) {
  logWarning("%s", reason);
  stopXResponseDecoding(&connection->decoder);
  freeBuffer(&connection->input);
  connection->readPosition = 0;
  cancelOrder(connection->readOrder);
  connection->readOrder = nullptr;
  scheduleRemoval(connection, 2);
}

void endServerConnection(ServerConnection *connection, const char *reason) {
  if (!connection)
    return;
  if (reason && *reason && connection->client && connection->fd >= 0)
    logTo(logSteps, "Server connection of %s ends: %s", describeXClient(connection->client), reason);
  freeBuffer(&connection->input);
  cancelOrder(connection->readOrder);
  connection->readOrder = nullptr;
  cancelOrder(connection->leftoverOrder);
  connection->leftoverOrder = nullptr;
  // What the client sent last still goes, as a server far behind takes
  // it, while the others are served.
  if (connection->fd >= 0 && connection->output.first) {
    cancelOrder(connection->writeOrder);
    connection->writeOrder = nullptr;
    if (closeWithOutput(&connection->output, connection->fd, connection->transport, "the X server")) {
      connection->transport = nullptr;
      connection->fd = -1;
    }
  }
  freeOutBuffer(&connection->output);
  dropTransport(connection);
  while (XRequestMemoryBlock *block = connection->requestMemory) {
    List<XRequestMemoryBlock>::unlink(connection->requestMemory, block);
    free(block);
  }
  while (XReplyRecord *record = connection->replyRecords)
    freeRecord(connection, record);
  while (connection->appliedCount)
    takeAppliedWork(connection, false);
  free(connection->appliedWork);
  connection->appliedWork = nullptr;
  connection->appliedCapacity = 0;
  stopXResponseDecoding(&connection->decoder);
  if (XClient *client = connection->client) {
    uint32_t j = 0;
    for (uint32_t i = 0; i < client->serverConnectionCount; ++i)
      if (client->serverConnections[i] != connection)
        client->serverConnections[j++] = client->serverConnections[i];
    client->serverConnectionCount = j;
  }
  connection->client = nullptr;
  free(connection->host);
  connection->host = nullptr;
  // The reader that decodes it frees the record when it returns.
  connection->ended = 1;
  if (!connection->decoding)
    free(connection);
}

struct _XDisplay *getServerConnectionMasterDisplay(ServerConnection *connection) {
  XServer *server = connection ? connection->server : proxy.servers;
  return server ? server->masterDisplay : nullptr;
}

_XtransConnInfo *transConnectXDisplay(const char *displayName, char **fullName,
                                            char **protocol, char **host, int *displayNumber,
                                            int *screen, bool parseOnly) {
  // The toolkit's reading of the name, the one the connector uses too; a
  // DECnet name ("host::N") has no transport here.
  XDisplayNameParts parts;
  if (!parseXDisplayName(displayName, &parts) || parts.decnet)
    return nullptr;
  std::string proto = parts.protocol, hostName = parts.host;
  long number = parts.display, screenNumber = parts.screen;
  std::string fallback;
  struct utsname node {};
  if (proto.empty() && !hostName.empty() && uname(&node) == 0 && hostName == node.nodename) {
    fallback = hostName;
    hostName = "unix";
  }
  if (proto.empty()) {
    if (hostName.empty()) {
      proto = "local";
      fallback = "localhost";
    } else {
      proto = "tcp";
    }
  }
  if (hostName.empty() || hostName == "unix")
    proto = "local";
  char numberText[24];
  snprintf(numberText, sizeof numberText, "%ld", number);
  _XtransConnInfo *connection = nullptr;
  if (parseOnly) {
    connection = xDisplayNameParsedMarker;
  } else {
    for (int round = 0; round < 2 && !connection; ++round) {
      if (round == 1) {
        if (fallback.empty())
          break;
        proto = "tcp";
        hostName = fallback;
      }
      std::string address = proto + "/" + hostName + ":" + numberText;
      for (int attempt = 0; attempt < 6; ++attempt) {
        _XtransConnInfo *c = _XSERVTransOpenCOTSClient(address.c_str());
        if (!c)
          break;
        int r = _XSERVTransConnect(c, address.c_str());
        if (r >= 0) {
          // FD_CLOEXEC is the only descriptor flag.
          fcntl(_XSERVTransGetConnectionNumber(c), F_SETFD, FD_CLOEXEC);
          connection = c;
          break;
        }
        _XSERVTransClose(c);
        if (r != TRANS_TRY_CONNECT_AGAIN)
          break;
        sleep(1);
      }
    }
  }
  if (!connection)
    return nullptr;
  if (fullName) {
    char text[300];
    snprintf(text, sizeof text, "%s:%ld.%ld", hostName.c_str(), number, screenNumber);
    *fullName = strdup(text);
  }
  if (protocol)
    *protocol = strdup(proto.c_str());
  if (host)
    *host = strdup(hostName.c_str());
  if (displayNumber)
    *displayNumber = static_cast<int>(number);
  if (screen)
    *screen = static_cast<int>(screenNumber);
  return connection;
}

// The set-up.

bool getServerConnectionAuthorization(ServerConnection *connection, XCredentials *out) {
  *out = {};
  if (!connection || !upcalls.getServerAuthorization)
    return false;
  return upcalls.getServerAuthorization(connection->host, connection->displayNumber,
                                        connection->addressFamily, connection->fd, out);
}

Error writeXServerSetup(ServerConnection *connection, const char *authName, uint16_t nameLength,
                        const uint8_t *authData, uint16_t dataLength) {
  namespace f = xproto::SetupRequest;
  uint32_t length = f::size + pad4(nameLength) + pad4(dataLength);
  uint8_t *room = connection->fd >= 0 ? allocOutBuffer(&connection->output, length) : nullptr;
  if (!room)
    return outOfMemoryError();
  memset(room, 0, length);
  room[f::byteOrder] = 'l';
  storeField<uint16_t>(room + f::protocolMajorVersion, X_PROTOCOL);
  storeField<uint16_t>(room + f::protocolMinorVersion, X_PROTOCOL_REVISION);
  storeField<uint16_t>(room + f::authorizationProtocolNameLen, nameLength);
  storeField<uint16_t>(room + f::authorizationProtocolDataLen, dataLength);
  if (nameLength)
    memcpy(room + f::size, authName, nameLength);
  if (dataLength)
    memcpy(room + f::size + pad4(nameLength), authData, dataLength);
  connection->requestMemory->slots[0] = {clientSequence(connection), 0};
  connection->decoder.need = 0;
  return nullptr;
}

Error takeXServerSetupReply(ServerConnection *connection, const uint8_t *reply, uint32_t length) {
  namespace f = xproto::Setup;
  namespace failed = xproto::SetupFailed;
  if (length < failed::size)
    return newError("Short X server setup reply (%u bytes)", length);
  if (reply[f::status] != xproto::SetupStatus::success) {
    uint32_t n = reply[failed::reasonLen] < length - failed::size ? reply[failed::reasonLen] : length - failed::size;
    const uint8_t *text = reply + failed::size;
    char reason[256];
    for (uint32_t i = 0; i < n; ++i)
      reason[i] = text[i] >= 0x20 && text[i] < 0x7f ? static_cast<char>(text[i]) : '?';
    reason[n] = 0;
    return newError("X server refused the connection: %s",
                     reply[f::status] == xproto::SetupStatus::authenticate ? "authentication required" : reason);
  }
  if (length < f::size)
    return newError("Short X server setup reply (%u bytes)", length);
  connection->resourceBase = loadField<uint32_t>(reply + f::resourceIdBase);
  connection->resourceMask = loadField<uint32_t>(reply + f::resourceIdMask);
  connection->maxRequestBytes = 4u * loadField<uint16_t>(reply + f::maximumRequestLength);
  connection->established = 1;
  // Every connection gets BIG-REQUESTS, so that whatever a client may send
  // can be forwarded; until its answer, only the normal form is written.
  static const char name[] = "BIG-REQUESTS";
  uint8_t query[20] = {X_QueryExtension, 0, 5, 0, sizeof name - 1, 0, 0, 0};
  memcpy(query + 8, name, sizeof name - 1);
  if (!sendRequestWithCallback(connection, query, sizeof query, onBigRequestsQueried, 0))
    logProblem(outOfMemoryError());
  return nullptr;
}

// Requests.

uint8_t *newXServerRequest(ServerConnection *connection, uint8_t major, uint8_t second,
                           uint32_t length) {
  bool tooLong;
  uint8_t *room = reserveRequest(connection, major, second, length, xRequestKey(major, second), &tooLong);
  if (!room && tooLong)
    logWarning("Request %s of %u bytes is larger than the X server accepts",
               getXRequestName(major, second), length);
  return room;
}

XRequestWriter ownXRequestWriter(ServerConnection *connection) {
  return {ownWriterFunction, toWord(connection)};
}

bool ownXClientRequestWriter(XClient *client, XRequestWriter *writer) {
  ServerConnection *connection =
      client && client->serverConnectionCount ? client->serverConnections[0] : nullptr;
  if (!connection || connection->fd < 0)
    return false;
  *writer = ownXRequestWriter(connection);
  return true;
}

uint8_t *forwardRequestToXServer(const uint8_t *request, uint32_t length,
                                 ServerConnection *connection) {
  bool tooLong;
  uint8_t *room = reserveRequest(connection, request[0], request[1], length,
                                 xRequestKey(request[0], request[1]), &tooLong);
  if (room)
    memcpy(room + 4, request + 4, length - 4);
  return room;
}

uint32_t getXServerConnectionRequestLimit(const ServerConnection *connection) {
  uint32_t normal = connection->maxRequestBytes && connection->maxRequestBytes < xNormalRequestLimit
                        ? connection->maxRequestBytes
                        : xNormalRequestLimit;
  if (connection->bigRequests && connection->maxBigRequestBytes >= 8)
    return std::max(normal, connection->maxBigRequestBytes - 4);
  return normal;
}

bool fitsXServerConnection(const ServerConnection *connection, uint32_t length) {
  return length <= getXServerConnectionRequestLimit(connection);
}

void rememberXRequest(const uint8_t *request, ServerConnection *connection) {
  rememberXRequestKey(xRequestKey(request[0], request[1]), connection);
}

void rememberXRequestKey(uint16_t key, ServerConnection *connection) {
  XRequestMemoryBlock *newest = List<XRequestMemoryBlock>::last(connection->requestMemory);
  if (!newest)
    return;
  uint32_t s = connection->requestCount;
  uint32_t slot = s % xRequestMemorySlots;
  newest->slots[slot] = {clientSequence(connection), key};
  if (slot == newest->stopSlot && newest->endSlot == xRequestMemoryNoEnd)
    chainMemoryBlock(connection, newest);
  connection->lastRememberedSequence = s;
}

void identifyXRequest(ServerConnection *connection, uint16_t sequence) {
  connection->answeredSequence = sequence;
  uint32_t answered = fullSequence(connection, sequence);
  // Answers come in request order: records of earlier requests wait for
  // nothing more.
  while (XReplyRecord *record = connection->replyRecords) {
    if (static_cast<int32_t>(record->sequence - answered) >= 0)
      break;
    freeRecord(connection, record);
  }
  XReplyRecord *first = connection->replyRecords;
  connection->answeredRecord = first && first->sequence == answered ? first : nullptr;
  XRequestMemoryBlock *oldest = connection->requestMemory;
  if (!oldest)
    return;
  uint32_t slot = sequence % xRequestMemorySlots;
  connection->answeredClientSequence = oldest->slots[slot].clientSequence;
  connection->requestKey = oldest->slots[slot].requestKey;
  if (slot == oldest->endSlot && oldest->next) {
    List<XRequestMemoryBlock>::unlink(connection->requestMemory, oldest);
    free(oldest);
  } else if (oldest->endSlot == xRequestMemoryNoEnd) {
    oldest->stopSlot = (sequence + xRequestMemorySlots - 2) % xRequestMemorySlots;
  }
}

bool takeXResponseSequence(ServerConnection *connection, uint16_t sequence) {
  // One going back, or past the request memory's reach, or answering a
  // request not written yet.
  uint32_t full = fullSequence(connection, sequence);
  if (full - connection->lastResponseSequence >= xRequestMemorySlots ||
      static_cast<int32_t>(full - connection->requestCount) > 0)
    return false;
  connection->lastResponseSequence = full;
  runAppliedWork(connection, full);
  return true;
}

bool isOwnXRequestAnswered(const ServerConnection *connection) {
  return connection && connection->requestKey == droppedReplyKey;
}

void endXRequestAnswer(ServerConnection *connection) {
  XReplyRecord *first = connection->answeredRecord;
  if (!first)
    return;
  uint32_t sequence = first->sequence;
  while (connection->replyRecords && connection->replyRecords->sequence == sequence)
    freeRecord(connection, connection->replyRecords);
  connection->answeredRecord = nullptr;
}

uint32_t countXRequestMemoryBlocks(const ServerConnection *connection) {
  return static_cast<uint32_t>(List<XRequestMemoryBlock>::count(connection->requestMemory));
}

// Reply records.

XReplyRecord *newXReplyRecord(ServerConnection *connection, size_t size, const void *type,
                              XHead *head) {
  auto *record = static_cast<XReplyRecord *>(calloc(1, size));
  if (!record) {
    logProblem(outOfMemoryError());
    return nullptr;
  }
  record->sequence = connection->lastRememberedSequence;
  record->type = type;
  record->head = head;
  // Requests are remembered in order, so the list stays in request order.
  List<XReplyRecord>::append(connection->replyRecords, record);
  return record;
}

// Writing.

namespace {

// One write of the connection's output: null, or the reason of the failure,
// which has removed the client.
Error writeOutput(ServerConnection *connection) {
  if (connection->fd < 0)
    return nullptr;
  int result = writeOutBuffer(&connection->output);
  XClient *client = connection->client;
  if (result == outBufferError) {
    Error broken = brokenText(client);
    if (client)
      removeXClient(client, broken, 0);
    return broken;
  }
  if (result == outBufferEmpty) {
    cancelOrder(connection->writeOrder);
    connection->writeOrder = nullptr;
  }
  if (client && (result == outBufferMore || !client->readOrder))
    recalcXClientBandWidth(client);
  return nullptr;
}

} // namespace

bool writeServerConnection(ServerConnection *connection) { return !writeOutput(connection); }

bool startXClientRequests(XClient *client, uint32_t bytes) {
  bool wrote = false;
  for (uint32_t i = 0; i < client->serverConnectionCount; ++i) {
    ServerConnection *connection = client->serverConnections[i];
    const OutBufferPlane *first = connection ? connection->output.first : nullptr;
    if (connection && connection->fd >= 0 && first &&
        (first != connection->output.last || first->writeEnd - first->readStart >= ptrdiff_t{bytes})) {
      writeOutBuffer(&connection->output);
      wrote = true;
    }
  }
  return wrote;
}

Word writeServerConnectionOrder(Word data) {
  writeServerConnection(fromWord<ServerConnection>(data));
  return 0;
}

// One reply for a run of queued work: it makes the work run, if no other
// response has by then.
static void sendDueAppliedNoOp(ServerConnection *connection) {
  if (connection->appliedNoOpDue && connection->appliedCount) {
    connection->appliedNoOpDue = 0;
    sendXNoOpWithReply(connection, nullptr, 0, nullptr);
  }
}

Error flushServerConnection(ServerConnection *connection) {
  // Work queued on a connection whose client sends nothing more must not
  // wait for a response that never comes.
  sendDueAppliedNoOp(connection);
  if (!connection->output.first)
    return nullptr;
  if (connection->fd < 0)
    return brokenText(connection->client);
  uint64_t start = getMonotonicMilliseconds();
  if (!flushOutBuffer(&connection->output, xServerWaitLimit)) {
    if (getMonotonicMilliseconds() - start < xServerWaitLimit)
      return brokenText(connection->client);
    // A server far behind on this connection: the rest goes out as it
    // takes it, and the proxy goes on meanwhile.
    logStep("The X server did not take all requests of %s within %llu ms", describeXClient(connection->client),
            static_cast<unsigned long long>(xServerWaitLimit));
    if (!connection->writeOrder)
      connection->writeOrder = newOrderWhenWriteable(connection->fd, writeServerConnectionOrder,
                                                     toWord(connection));
    return nullptr;
  }
  cancelOrder(connection->writeOrder);
  connection->writeOrder = nullptr;
  if (connection->client && !connection->client->readOrder)
    recalcXClientBandWidth(connection->client);
  return nullptr;
}

Error sendXClientRequests(XClient *client) {
  for (uint32_t i = 0; i < client->serverConnectionCount; ++i) {
    ServerConnection *connection = client->serverConnections[i];
    if (!connection) {
      char *text = newTempString(200);
      snprintf(text, 200, brokenFormat, "(NULL)", describeXClient(client));
      return text;
    }
    sendDueAppliedNoOp(connection);
    if (Error broken = writeOutput(connection))
      return broken;
  }
  return nullptr;
}

// Reading.

Word onXResponsesToReadAndDecode(Word data) {
  ServerConnection *connection = fromWord<ServerConnection>(data);
  int result = readIntoBuffer(connection->fd, xServerReadSize, &connection->input);
  if (result == bufferEndOrError || result == bufferNoRoom) {
    XClient *client = connection->client;
    Error reason = brokenText(client);
    if (client)
      removeXClient(client, reason, 0);
    else
      endServerConnection(connection, reason);
    return 0;
  }
  decodeInput(connection);
  return 0;
}

Word onServerConnectionBufferToDecode(Word data) {
  ServerConnection *connection = fromWord<ServerConnection>(data);
  cancelOrder(connection->leftoverOrder);
  connection->leftoverOrder = nullptr;
  if (connection->fd >= 0)
    decodeInput(connection);
  return 0;
}

// Round trips.

Error newServerConnectionBrokenError(ServerConnection *connection) {
  logStep("Broken connection to %s by %s after %u requests...", serverText,
          describeXClient(connection->client), connection->requestCount);
  return brokenText(connection->client);
}

Error syncServerConnectionAsync(ServerConnection *connection) {
  // The server answers nothing there until the client's SYNC wait ends,
  // which only another client may bring about: the proxy would wait for
  // ever, serving none.
  if (connection->client && connection->client->serverAwaits)
    return newError("No round trip while %s waits on SYNC", describeClientForLog(connection->client));
  uint8_t *room = connection->fd >= 0 ? allocOutBuffer(&connection->output, sizeof syncRequest)
                                      : nullptr;
  if (!room)
    return outOfMemoryError();
  memcpy(room, syncRequest, sizeof syncRequest);
  connection->requestCount++;
  connection->syncSequence = connection->requestCount;
  // A reply that comes after its wait gave up is dropped as it is decoded.
  rememberXRequestKey(droppedReplyKey, connection);
  if (connection->fd < 0 || flushServerConnection(connection))
    return newServerConnectionBrokenError(connection);
  if (connection->output.first)
    return newError("X server did not take the requests of %s within %llu ms",
                    describeXClient(connection->client), static_cast<unsigned long long>(xServerWaitLimit));
  return nullptr;
}

namespace {

// What a synchronous wait read past its reply is decoded on the loop's next
// pass, whether or not reading is paused meanwhile: no new bytes need come
// for it, and the read order keeps following the pause rules.
void decodeLeftover(ServerConnection *connection) {
  if (connection->input.used > connection->readPosition && !connection->leftoverOrder)
    connection->leftoverOrder = newOrderBeforeSelect(onServerConnectionBufferToDecode, toWord(connection));
}

} // namespace

Error awaitSyncServerConnectionAsync(ServerConnection *connection) {
  if (proxy.exitReason)
    exitXProxyNow(proxy.exitReason, 0);
  uint32_t from = connection->readPosition;
  // Undecoded responses may lie more than 65,536 requests behind the sync:
  // only the full sequence tells its reply from an earlier one.
  uint32_t seen = connection->lastResponseSequence;
  uint64_t end = getMonotonicMilliseconds() + xServerWaitLimit;
  for (;;) {
    Buffer *input = &connection->input;
    uint32_t position = 0, size = 0;
    if (from <= input->used &&
        findXReply(connection->syncSequence, &seen, input->data + from, input->used - from, false,
                   &position, &size)) {
      uint32_t at = from + position;
      if (size == 36 && memcmp(input->data + at + 32, "ARC", 3) == 0) {
        shrinkBuffer(input, at, 36);
        decodeLeftover(connection);
        return nullptr;
      }
      logWarning("Not sync reply (seq overrun?)");
      from = at + size;
      continue;
    }
    from += position;
    uint64_t now = getMonotonicMilliseconds();
    bool ready = now < end && connection->fd >= 0 && awaitFileDescriptorReadable(connection->fd, end - now);
    if (!ready && connection->fd >= 0 && getMonotonicMilliseconds() >= end) {
      // The server is far behind on this connection: the proxy goes on, and
      // the reply is dropped when it comes.
      decodeLeftover(connection);
      return newError("X server did not answer %s within %llu ms", describeXClient(connection->client),
                      static_cast<unsigned long long>(xServerWaitLimit));
    }
    if (!ready)
      return newServerConnectionBrokenError(connection);
    int result = readIntoBuffer(connection->fd, xServerReadSize, input);
    if (result == bufferEndOrError || result == bufferNoRoom)
      return newServerConnectionBrokenError(connection);
  }
}

Error syncServerConnection(ServerConnection *connection) {
  if (Error e = syncServerConnectionAsync(connection))
    return e;
  clearXHeadWindows(0);
  return awaitSyncServerConnectionAsync(connection);
}

bool sendXNoOpWithReply(ServerConnection *connection, XNoOpCallbackFunction callback,
                        Word argument, XNoOpFree free) {
  uint8_t *room = connection->fd >= 0 && connection->requestMemory
                      ? allocOutBuffer(&connection->output, sizeof noOpRequest)
                      : nullptr;
  if (!room) {
    logProblem(outOfMemoryError());
    return false;
  }
  memcpy(room, noOpRequest, sizeof noOpRequest);
  connection->requestCount++;
  rememberXRequestKey(xNoOpRequestKey, connection);
  if (!keepXReplyRecord(connection, nullptr, XNoOpRecord{callback, argument, free}, releaseNoOp) &&
      free)
    free(argument);
  return true;
}

bool whenXServerApplied(ServerConnection *connection, XAppliedFunction run, const XAppliedWords &words,
                        XNoOpFree release) {
  bool room = connection && connection->fd >= 0;
  if (room && connection->appliedCount == connection->appliedCapacity) {
    // The ring doubles in place where the allocator can (a long run of
    // changes grows it without copying); the entries that had wrapped to
    // its front move behind the old end, keeping their order.
    uint32_t old = connection->appliedCapacity;
    uint32_t capacity = old ? 2 * old : 64;
    auto *grown = static_cast<XAppliedWork *>(realloc(connection->appliedWork,
                                                      capacity * sizeof(XAppliedWork)));
    room = grown != nullptr;
    if (room) {
      std::memcpy(grown + old, grown, connection->appliedFirst * sizeof(XAppliedWork));
      connection->appliedWork = grown;
      connection->appliedCapacity = capacity;
    }
  }
  if (!room) {
    logProblem(outOfMemoryError());
    if (release)
      release(words.words[0]);
    return false;
  }
  uint32_t at = (connection->appliedFirst + connection->appliedCount) % connection->appliedCapacity;
  connection->appliedWork[at] = {connection->requestCount, run, words, release};
  connection->appliedCount++;
  connection->appliedNoOpDue = 1;
  return true;
}

uint32_t sendXClientNoOpsWithReply(XClient *client, XNoOpCallbackFunction callback, Word argument) {
  uint32_t sent = 0;
  for (uint32_t i = 0; client && i < client->serverConnectionCount; ++i) {
    ServerConnection *connection = client->serverConnections[i];
    bool offline = !connection || connection->fd < 0 || connection->broken ||
                   (connection->server && !connection->server->masterDisplay);
    if (!offline && sendXNoOpWithReply(connection, callback, argument, nullptr))
      ++sent;
  }
  return sent;
}

// The argument is freed when the record goes, after the reply.
XStatus onXReplyNoOperation(XResponseCall &call) {
  const XNoOpRecord *record = findXReplyRecord<XNoOpRecord>(call);
  if (!record) {
    logXHint("No data in NoOp reply #%u for %s", call.connection ? call.connection->answeredSequence : 0,
             describeXClient(call.client));
    return xOK;
  }
  if (record->callback)
    record->callback(call, record->argument);
  return xOK;
}

void registerServerConnectionReplies() {
  xDispatch->replyHandlers[xNoOpRequestKey] = onXReplyNoOperation;
  xDispatch->replyHandlers[droppedReplyKey] = onXReplyDropped;
}
