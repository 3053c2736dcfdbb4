#include "Proxy/connections/xdispatch.h"

#include "Base/logging.h"
#include "Base/valuetext.h"
#include "Proxy/connections/clients.h"
#include "Proxy/connections/clientio.h"
#include "Proxy/connections/responsepacket.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/connections/xsetup.h"
#include "Proxy/model/context.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/translate.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/model/xserver.h"
#include "Proxy/wire/byteswap.h"

#include <X11/X.h>
#include <X11/Xproto.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t pad4(uint32_t n) { return (n + 3) & ~3u; }

// Stops a decoding run to wait for `total` bytes from `position` on: the
// decoded bytes go, and the buffer is made to hold the whole message.
void waitForMessage(Buffer *input, uint32_t position, uint64_t total) {
  shrinkBufferHead(input, position);
  if (total > input->used)
    resizeBuffer(input, static_cast<uint32_t>(total - input->used));
}

// How long one client's requests are decoded in one turn, the clock read
// after every so many of them.
constexpr uint64_t xClientTurnLimit = 10;
constexpr uint32_t xClientTurnCheck = 16;
// Output a long run of requests queued on a server connection, written
// before the run is decoded to its end: the first piece, and the largest.
constexpr uint32_t xEarlyWriteFirst = 1024;
constexpr uint32_t xEarlyWriteLast = 16384;

uint32_t bigRequestMaximum() {
  uint32_t limit = displayContext->maxBigRequestSize;
  return limit < xBigRequestLimit ? limit : xBigRequestLimit;
}

const char *serverName(const ServerConnection *connection) { return connection ? "X server" : "(NULL)"; }

// The event slot a response unit selects, or null for the unsupported row.
XEventHandler findEventHandler(const uint8_t *event) {
  if (event[0] == xGenericEventType) {
    uint32_t major = event[1];
    uint32_t type = loadField<uint16_t>(event + 8);
    if (major < 128 || type >= xGenericEventTypes)
      return nullptr;
    return xDispatch->genericEventHandlers[major - 128][type];
  }
  return xDispatch->eventHandlers[xEventCode(event[0])];
}

ServerConnection *firstServerConnection(XClient *client) {
  return client && client->serverConnectionCount ? client->serverConnections[0] : nullptr;
}

// The protocol module a row's request and reply formats are looked up in.
const char *moduleOf(const XRequestRow *row) { return row->module ? row->module : "xproto"; }

uint32_t loadUnsigned(const uint8_t *p, uint8_t size) {
  return size == 1 ? *p : size == 2 ? loadField<uint16_t>(p) : loadField<uint32_t>(p);
}

// The resource type an id field is translated as; 0 for one that is not.
uint32_t resourceTypeOf(XIdKind kind, uint32_t id) {
  switch (kind) {
  case XIdKind::window:
    return resourceWindow;
  case XIdKind::drawable:
    return resourceDrawable;
  case XIdKind::pixmap:
    return resourcePixmap;
  case XIdKind::gc:
    return resourceGC;
  case XIdKind::font:
    return resourceFont;
  case XIdKind::fontable:
    // A GC may stand for its font.
    return findXFont(id) ? resourceFont : resourceGC;
  case XIdKind::cursor:
    return resourceCursor;
  case XIdKind::colormap:
    return resourceColormap;
  case XIdKind::picture:
  case XIdKind::glyphset:
    // Made once per head under the client's id on each.
    return resourceExtensionObject;
  case XIdKind::counter:
    return resourceSyncCounter;
  case XIdKind::alarm:
    return resourceSyncAlarm;
  case XIdKind::fence:
    return resourceSyncFence;
  default:
    return 0;
  }
}

// Fonts have the ids of the head whose fonts the head shares.
const XHead *targetHeadOf(uint32_t type, const XHead *head) {
  return type == resourceFont && head && head->fontHead ? head->fontHead : head;
}

void translateId(uint8_t *field, XIdKind kind, uint8_t lastConstant, const XHead *head) {
  uint32_t id = loadField<uint32_t>(field);
  if (id <= lastConstant)
    return; // None, PointerRoot, ParentRelative and the like stay
  if (kind == XIdKind::visual) {
    storeField<uint32_t>(field, visualID2server(id, head));
    return;
  }
  if (kind == XIdKind::pictformat) {
    if (upcalls.pictureFormat2server)
      storeField<uint32_t>(field, upcalls.pictureFormat2server(id, head));
    return;
  }
  if (kind == XIdKind::port) {
    if (upcalls.videoPort2server)
      storeField<uint32_t>(field, upcalls.videoPort2server(id, head));
    return;
  }
  if (kind == XIdKind::drawable) {
    storeField<uint32_t>(field, drawable2server(id, head));
    return;
  }
  if (kind == XIdKind::shmseg) {
    // A segment is attached once on the server, under the id its first
    // head gives it.
    const XHead *first = head->server && head->server->firstHead ? head->server->firstHead : head;
    storeField<uint32_t>(field, xid2server(id, resourceShmSegment, first));
    return;
  }
  uint32_t type = resourceTypeOf(kind, id);
  if (!type)
    return;
  storeField<uint32_t>(field, xid2server(id, type, targetHeadOf(type, head)));
}

// Calls visit(field bytes, kind, last constant) for each 4-byte id field of
// the row and each value of its value list that lies within `length`.
template <typename Byte, typename Visit>
void forEachXRequestId(const XProtocolRequest *protocol, Byte *request, uint32_t length, Visit visit) {
  for (uint16_t i = 0; i < protocol->fieldCount; ++i) {
    const XProtocolField &field = protocol->fields[i];
    if (field.size == 4 && field.offset + 4u <= length && field.kind != XIdKind::none)
      visit(request + field.offset, field.kind, field.lastConstant);
  }
  if (protocol->lengthRule != XLengthRule::valueList || !protocol->valueKinds)
    return;
  uint32_t mask = loadUnsigned(request + protocol->maskOffset, protocol->maskSize);
  uint32_t at = protocol->fixedSize;
  for (uint32_t rest = mask; rest && at + 4 <= length; rest &= rest - 1) {
    uint32_t bit = static_cast<uint32_t>(__builtin_ctz(rest));
    if (protocol->valueKinds[bit] != XIdKind::none)
      visit(request + at, protocol->valueKinds[bit],
            protocol->valueConstants ? protocol->valueConstants[bit] : uint8_t{0});
    at += getXValueSize(protocol, bit);
  }
}

// `again`: the request ran before and waited; it is in the proxy's byte
// order already.
XStatus runRow(XCall &call, bool again) {
  const XRequestRow *row = call.row;
  if (!row)
    return xFailed(BadImplementation);
  if (const XProtocolRequest *protocol = row->protocol) {
    if (call.client && call.client->decoder.swapped && !again) {
      const char *format = getXRequestSwapFormat(protocol, moduleOf(row));
      swapf(format, call.request, call.request + call.length);
    }
    bool fits = row->ownLengthCheck ? call.length >= protocol->fixedSize
                                    : isXRequestLengthValid(protocol, call.request, call.length);
    if (!fits)
      return xFailed(BadLength, call.length);
    if (protocol->lengthRule == XLengthRule::valueList && !row->ownLengthCheck) {
      uint32_t mask = loadUnsigned(call.request + protocol->maskOffset, protocol->maskSize);
      if (mask & ~protocol->maskBits)
        return xFailed(BadValue, mask, "invalid value mask");
    }
  }
  switch (row->route) {
  case XRoute::refuse:
    return xFailed(BadRequest, 0, "unsupported");
  case XRoute::perHead:
  case XRoute::firstHead:
    return forwardXRequest(call);
  case XRoute::handler:
    break;
  }
  return row->handler ? row->handler(call) : xFailed(BadImplementation);
}

// After a response's handler: the error it returned goes to the client for
// the request answered; a reply or an error is that request's answer, so
// its records go, after an error's creation check.
void finishResponse(const XResponseCall &call, uint8_t kind, XStatus status) {
  ServerConnection *connection = call.connection;
  if (status.error) {
    uint16_t key = connection ? connection->requestKey : 0;
    const uint8_t request[4] = {static_cast<uint8_t>(key), static_cast<uint8_t>(key >> 8), 1, 0};
    sendXErrorToClient(status.error, status.badValue, request, sizeof request, call.sequence, status.text,
                call.client);
  }
  if (!connection || (kind != X_Error && kind != X_Reply))
    return;
  if (kind == X_Error)
    if (const XCreationRecord *created = findXReplyRecord<XCreationRecord>(call))
      resourceCreationErrorOccurred(created->id);
  // The check may have ended the connection's decoding with its client.
  if (connection->decoder.need != xDecodeStopped)
    endXRequestAnswer(connection);
}

const XRequestRow invalidRow{.handler = onXInvalidRequest};
const XRequestRow unsupportedRow{.handler = onXUnsupportedRequest};
const XRequestRow noOperationRow{.handler = onXNoOperation};

} // namespace

void initXDispatch() {
  initXDispatchTables({&invalidRow, &unsupportedRow, &noOperationRow, onXReplyByRow, onXReplyUnexpectedReply,
                       onXReplyUnsupportedReply, onXEventUnsupported, onXErrorUnsupported});
  registerServerConnectionReplies();
}

// Request decoding.

void stopXRequestDecoding(XDecodeState *state, const char *reason) {
  if (state->need == xDecodeStopped)
    return;
  state->need = xDecodeStopped;
  state->stopReason = reason ? reason : "";
}

Error decodeXRequests(XClient *client, XDecodeState *state, Buffer *input) {
  uint32_t position = 0;
  if (state->need == 0) {
    namespace f = xproto::SetupRequest;
    if (input->used < f::size)
      return nullptr;
    uint8_t order = input->data[f::byteOrder];
    if (order == 'B')
      state->swapped = 1;
    else if (order == 'l')
      state->swapped = 0;
    else
      return newError("Invalid byte order %d in X connection setup (size=%u)", order,
                       input->used);
    bool swapped = state->swapped;
    uint32_t length = f::size + pad4(loadCard16(input->data + f::authorizationProtocolNameLen, swapped)) +
                      pad4(loadCard16(input->data + f::authorizationProtocolDataLen, swapped));
    if (input->used < length) {
      waitForMessage(input, 0, length);
      return nullptr;
    }
    state->need = 4;
    // The whole message came in time: its timer has done its work, and
    // an idle client keeps no time-out that every pass of the loop walks.
    if (client && client->setupTimer) {
      cancelOrder(client->setupTimer);
      client->setupTimer = nullptr;
    }
    processXConnectionSetup(client, input->data, length);
    position = length;
  }
  // Requests sent before the proxy's set-up reply wait for it: until then
  // their ids have no translation for the heads.
  if (client && client->setupRepliesAwaited)
    stopXRequestDecoding(state, nullptr);
  uint64_t start = getMonotonicMilliseconds();
  uint32_t handled = 0;
  uint32_t earlyWrite = xEarlyWriteFirst;
  while (state->need != xDecodeStopped) {
    // One client's turn ends after a while, however much it sent: the rest
    // is decoded once the others have been served.
    if (client && ++handled % xClientTurnCheck == 0) {
      if (getMonotonicMilliseconds() - start >= xClientTurnLimit) {
        interruptXClientDecoding(client);
        break;
      }
      // The first output of a run goes soon, so that the server starts
      // while the rest is decoded; later ones in larger pieces, each write
      // costing a system call and a wake-up of the server.
      if (startXClientRequests(client, earlyWrite))
        earlyWrite = std::min(2 * earlyWrite, xEarlyWriteLast);
    }
    uint32_t available = input->used - position;
    if (state->skip) {
      // The rest of a refused request goes as it arrives, never held.
      uint32_t n = state->skip < available ? static_cast<uint32_t>(state->skip) : available;
      position += n;
      state->skip -= n;
      if (state->skip)
        break;
      continue;
    }
    if (available < state->need)
      break;
    // Answers the proxy composes itself are bounded as they are made: the
    // rest waits in the buffer until the client's output drains.
    if (client && isXClientOutputFull(client))
      break;
    uint8_t *request = input->data + position;
    bool swapped = state->swapped;
    uint32_t length = 4u * loadCard16(request + 2, swapped);
    if (length) {
      if (available < length) {
        waitForMessage(input, position, length);
        return nullptr;
      }
      position += length;
      dispatchXRequest(client, request, length);
      continue;
    }
    if (!client || !client->bigRequests) {
      position += 4;
      dispatchXRequest(client, request, 0);
      continue;
    }
    if (available < 8) {
      waitForMessage(input, position, 8);
      return nullptr;
    }
    uint32_t units = loadCard32(request + 4, swapped);
    uint64_t bytes = units < 2 ? 8 : 4ull * units;
    if (bytes > bigRequestMaximum()) {
      client->requestCount++;
      uint32_t bad = bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
      sendXError(client, BadLength, bad, request, bad);
      uint32_t n = bytes < available ? static_cast<uint32_t>(bytes) : available;
      position += n;
      state->skip = bytes - n;
      continue;
    }
    if (available < bytes) {
      waitForMessage(input, position, bytes);
      return nullptr;
    }
    // The handler sees the request as if its length field were the whole
    // header: the first four bytes move over the extended length.
    memmove(request + 4, request, 4);
    position += static_cast<uint32_t>(bytes);
    dispatchXRequest(client, request + 4, static_cast<uint32_t>(bytes - 4));
  }
  shrinkBufferHead(input, position);
  if (state->need != xDecodeStopped)
    return nullptr;
  state->need = 4;
  const char *reason = state->stopReason;
  state->stopReason = nullptr;
  return reason && *reason ? reason : nullptr;
}

void interruptXClientDecoding(XClient *client, uint64_t delay) {
  stopXRequestDecoding(&client->decoder, nullptr);
  cancelOrder(client->readOrder);
  // A 0 ms time-out runs after the next wait, which takes no time: the
  // descriptors ready by then are served first.
  client->readOrder = newOrderWhenTimeout(delay, onXRequestsInBufferToDecode, toWord(client));
}

// Response decoding.

void stopXResponseDecoding(XDecodeState *state) { state->need = xDecodeStopped; }

void decodeXResponses(ServerConnection *connection) {
  XDecodeState *state = &connection->decoder;
  Buffer *input = &connection->input;
  if (state->need == xDecodeStopped)
    return;
  if (state->need == 0) {
    // Every form of the reply begins with the status, the versions and the
    // length of the rest in 4-byte units.
    namespace f = xproto::SetupFailed;
    if (input->used < f::size)
      return;
    uint32_t length = f::size + 4u * loadField<uint16_t>(input->data + f::length);
    if (input->used < length) {
      waitForMessage(input, 0, length);
      return;
    }
    state->need = 32;
    connection->readPosition = length;
    onXSetupReply(connection, input->data, length);
    if (state->need == xDecodeStopped)
      return;
    if (input->used - connection->readPosition < 32) {
      shrinkBufferHead(input, connection->readPosition);
      connection->readPosition = 0;
      return;
    }
  }
  if (input->used - connection->readPosition < 32)
    return;
  // The position moves past a unit before its handler runs, and the fill
  // is read again after each: a handler's synchronous round trip reads into
  // this buffer and cuts its own reply out of it.
  while (input->used - connection->readPosition >= 32) {
    uint32_t remaining = input->used - connection->readPosition;
    uint8_t *unit = input->data + connection->readPosition;
    uint8_t kind = unit[0];
    uint64_t size = 32;
    if (kind == X_Reply || kind == xGenericEventType) {
      size = 32 + 4ull * loadField<uint32_t>(unit + 4);
      if (size > xServerResponseLimit) {
        char *text = newTempString(100);
        snprintf(text, 100, "X server sent a %s of %llu bytes; closing its connection",
                 kind == X_Reply ? "reply" : "GenericEvent", static_cast<unsigned long long>(size));
        breakServerConnection(connection, text);
        return;
      }
      if (size > remaining) {
        uint32_t position = connection->readPosition;
        connection->readPosition = 0;
        waitForMessage(input, position, size);
        return;
      }
    }
    // A response behind the last one answers nothing the proxy awaits: the
    // client's stream would go out of step.
    if (xEventCode(kind) != KeymapNotify &&
        !takeXResponseSequence(connection, loadField<uint16_t>(unit + xproto::Event::sequence))) {
      breakServerConnection(connection, "X server answered out of request order; closing its connection");
      return;
    }
    XResponseCall call = beginXResponse(connection, unit, static_cast<uint32_t>(size));
    connection->readPosition += static_cast<uint32_t>(size);
    XStatus status = xOK;
    if (kind == X_Error) {
      if (!findXReplyRecord<XQuietRequestRecord>(call))
        status = xDispatch->errorHandlers[unit[1]](call);
    } else if (kind == X_Reply) {
      status = xDispatch->replyHandlers[connection->requestKey](call);
    } else {
      XEventHandler handler = findEventHandler(unit);
      status = (handler ? handler : onXEventUnsupported)(call);
    }
    // The message may have moved: a handler's round trip reads into the buffer.
    if (state->need == xDecodeStopped)
      return;
    finishResponse(call, kind, status);
  }
  shrinkBufferHead(input, connection->readPosition);
  connection->readPosition = 0;
  state->need = 32;
}

XResponseCall beginXResponse(ServerConnection *connection, uint8_t *message, uint32_t length) {
  XResponseCall call{};
  call.message = message;
  call.length = length;
  if (!connection)
    return call;
  // KeymapNotify has no sequence number: its bytes 1-31 are key bits.
  // Replies and errors hold theirs where events do.
  bool sequenced = xEventCode(message[0]) != KeymapNotify;
  if (sequenced)
    identifyXRequest(connection, loadField<uint16_t>(message + xproto::Event::sequence));
  call.client = connection->client;
  call.connection = connection;
  call.server = connection->server;
  call.record = connection->answeredRecord;
  call.head = call.record ? call.record->head : nullptr;
  call.row = findXRequestRow(connection->requestKey);
  call.sequence = connection->answeredClientSequence;
  if (sequenced)
    storeField<uint16_t>(message + xproto::Event::sequence, call.sequence);
  return call;
}

// Dispatch.

namespace {

void runXRequest(XClient *client, uint8_t *request, uint32_t length, bool again) {
  XCall call{client, firstServerConnection(client), request, length,
             findXRequestRow(xRequestKey(request[0], request[1]))};
  XStatus status = runRow(call, again);
  if (status.error)
    sendXErrorToClient(status.error, status.badValue, request, length, client ? client->requestCount : 0,
                status.text, client);
}

} // namespace

void dispatchXRequest(XClient *client, uint8_t *request, uint32_t length) {
  if (client)
    client->requestCount++;
  runXRequest(client, request, length, false);
}

void redispatchXRequest(XClient *client, uint8_t *request, uint32_t length) {
  runXRequest(client, request, length, true);
}

uint8_t *writeXRequest(ServerConnection *connection, const uint8_t *request, uint32_t length,
                       XStatus *status) {
  const XRequestWriter *writer = connection ? &connection->decoder.requestWriter : nullptr;
  uint8_t *copy = writer && writer->function && length >= 4
                      ? writer->function(writer->context, request[0], request[1], length)
                      : nullptr;
  if (copy) {
    memcpy(copy + 4, request + 4, length - 4); // the writer wrote the header
    *status = xOK;
    return copy;
  }
  // A request the server would refuse is answered here, never written.
  bool tooLong = connection && !fitsXServerConnection(connection, length);
  *status = tooLong ? xFailed(BadLength, length) : xFailed(BadAlloc, 0);
  return nullptr;
}

XScreen *findXRequestScreen(const XCall &call) {
  const XProtocolRequest *protocol = call.row ? call.row->protocol : nullptr;
  const XProtocolField *field = nullptr;
  for (uint16_t i = 0; protocol && !field && i < protocol->fieldCount; ++i)
    if (protocol->fields[i].kind != XIdKind::none && protocol->fields[i].kind != XIdKind::atom)
      field = &protocol->fields[i];
  XScreen *screen = nullptr;
  if (field && field->size == 4 && field->offset + 4u <= call.length)
    screen = findXScreenByDrawable(loadField<uint32_t>(call.request + field->offset));
  return screen ? screen : getFirstXScreen();
}

void translateXRequestIds(const XProtocolRequest *protocol, uint8_t *request, uint32_t length,
                          const XHead *head) {
  forEachXRequestId(protocol, request, length, [head](uint8_t *field, XIdKind kind, uint8_t lastConstant) {
    translateId(field, kind, lastConstant, head);
  });
}

namespace {

// The code of the error for an id of `kind` that names nothing: the core's,
// or the offered extension's own; 0 for none.
uint8_t unknownIdErrorOf(XIdKind kind) {
  const XUnknownIdError &error = getXUnknownIdError(kind);
  if (!error.extension)
    return error.number;
  for (const XExtensionRecord &record : displayContext->extensions.records)
    if (record.name && record.firstError && strcmp(record.name, error.extension) == 0)
      return static_cast<uint8_t>(record.firstError + error.number);
  return 0;
}

} // namespace

XStatus checkXRequestIds(const XProtocolRequest *protocol, const uint8_t *request, uint32_t length,
                         const XHead *head) {
  XStatus status = xOK;
  forEachXRequestId(protocol, request, length, [&](const uint8_t *field, XIdKind kind, uint8_t lastConstant) {
    uint32_t id = loadField<uint32_t>(field);
    if (status.error || id <= lastConstant)
      return;
    uint32_t type = resourceTypeOf(kind, id);
    if (type && !isXidNameable(id, type, targetHeadOf(type, head)))
      if (uint8_t error = unknownIdErrorOf(kind))
        status = xFailed(error, id);
  });
  return status;
}

XStatus checkXCallIds(const XCall &call, const XHead *head) {
  const XProtocolRequest *protocol = call.row ? call.row->protocol : nullptr;
  return protocol ? checkXRequestIds(protocol, call.request, call.length, head) : xOK;
}

uint8_t *writeXRequestForHead(XCall &call, const XHead *head, XStatus *status,
                              const uint8_t *request, uint32_t length) {
  if (!request) {
    request = call.request;
    length = call.length;
  }
  const XProtocolRequest *protocol = call.row ? call.row->protocol : nullptr;
  if (protocol) {
    // An id that names nothing here never reaches the server.
    *status = checkXRequestIds(protocol, request, length, head);
    if (status->error)
      return nullptr;
  }
  uint8_t *copy = writeXRequest(call.connection, request, length, status);
  if (copy && protocol)
    translateXRequestIds(protocol, copy, length, head);
  return copy;
}

XStatus forwardXRequestToHead(XCall &call, const XHead *head) {
  if (!call.connection || !head)
    return xFailed(BadImplementation, 0, "no X server");
  XStatus status;
  writeXRequestForHead(call, head, &status);
  return status;
}

void keepXCreationRecord(ServerConnection *connection, uint32_t id) {
  keepXReplyRecord(connection, nullptr, XCreationRecord{id});
}

void keepXQuietRecord(ServerConnection *connection) {
  keepXReplyRecord(connection, nullptr, XQuietRequestRecord{});
}

XStatus forwardXRequestToHeads(XCall &call, XScreen *screen, bool firstHeadOnly, uint32_t createdId) {
  if (!call.connection || !screen || !screen->heads)
    return xFailed(BadImplementation, 0, "no X server");
  for (XHead *head = screen->heads; head; head = firstHeadOnly ? nullptr : head->next) {
    XStatus status = forwardXRequestToHead(call, head);
    if (status.error)
      return status;
    // A head that refuses the new object takes the proxy's record with it.
    if (createdId)
      keepXCreationRecord(call.connection, createdId);
  }
  return xOK;
}

XStatus forwardXRequestOnce(XCall &call) {
  XStatus status;
  writeXRequest(call.connection, call.request, call.length, &status);
  return call.connection ? status : xFailed(BadImplementation, 0, "no X server");
}

XStatus forwardXRequest(XCall &call) {
  const XProtocolRequest *protocol = call.row->protocol;
  if (!protocol || !protocol->namesIds)
    return forwardXRequestOnce(call); // nothing to translate, no screen to choose
  return forwardXRequestToHeads(call, findXRequestScreen(call), call.row->route == XRoute::firstHead);
}

void replyToXCall(const XCall &call, uint8_t *reply, uint32_t length, const char *swapFormat) {
  const XProtocolRequest *protocol = call.row ? call.row->protocol : nullptr;
  const char *format = swapFormat;
  if (!format && protocol)
    format = getXReplySwapFormat(protocol, moduleOf(call.row));
  storeField<uint16_t>(reply + 2, static_cast<uint16_t>(call.client ? call.client->requestCount : 0));
  sendReplyToXClient(reply, length, format ? format : xReplyHeadSwapFormat, call.client);
}

XStatus onXReplyByRow(XResponseCall &call) {
  uint8_t *reply = call.message;
  uint32_t length = call.length;
  const XProtocolRequest *protocol = call.row ? call.row->protocol : nullptr;
  if (!protocol || !protocol->reply) {
    logUNE();
    forwardXReply(call, reply, length, xReplyHeadSwapFormat);
    return xOK;
  }
  const XProtocolMessage *row = protocol->reply;
  const XServer *server = call.server;
  for (uint16_t i = 0; i < row->fieldCount; ++i) {
    const XProtocolField &field = row->fields[i];
    if (field.size != 4 || field.offset + 4u > length || field.kind == XIdKind::none ||
        field.kind == XIdKind::atom || field.kind == XIdKind::other || field.kind == XIdKind::pictformat ||
        field.kind == XIdKind::port)
      continue;
    uint32_t id = loadField<uint32_t>(reply + field.offset);
    if (field.kind == XIdKind::visual) {
      if (id && server)
        storeField<uint32_t>(reply + field.offset, visualID2client(id, server, nullptr));
      continue;
    }
    // None and PointerRoot stay; the heads' roots and default colormaps
    // and the proxy's own windows are the client's roots, colormaps, None.
    if (server)
      storeField<uint32_t>(reply + field.offset, xid2client(id, server));
  }
  forwardXReply(call, reply, length, getXReplySwapFormat(protocol, moduleOf(call.row)));
  return xOK;
}

// Names and errors.

const char *describeXRequest(const XCall &call) {
  static char text[256];
  snprintf(text, sizeof text, "%s%s #%u", loadField<uint16_t>(call.request + 2) == 0 ? "big " : "",
           getXRequestName(call.request[0], call.request[1]), call.client ? call.client->requestCount : 0);
  return text;
}

void sendXErrorToClient(uint8_t code, uint32_t badValue, const uint8_t *request, uint32_t length,
                 uint32_t sequence, const char *text, XClient *client) {
  logTo(logX11Errors, "X error %s 0x%x%s%s%s detected in %s%s #%u (%u bytes) by %s",
        getXErrorName(code), badValue, text ? " (" : "", text ? text : "", text ? ")" : "",
        loadField<uint16_t>(request + 2) == 0 ? "big " : "", getXRequestName(request[0], request[1]),
        sequence, length, describeXClient(client));
  namespace e = xproto::RequestError;
  uint8_t error[e::size] = {};
  error[0] = X_Error;
  error[e::errorCode] = code;
  storeField<uint16_t>(error + e::sequence, static_cast<uint16_t>(sequence));
  storeField<uint32_t>(error + e::badValue, badValue);
  // A core request has no minor opcode: its second byte is data; nor has a
  // major that no extension holds.
  storeField<uint16_t>(error + e::minorOpcode, isXExtensionMajor(request[0]) ? request[1] : 0);
  error[e::majorOpcode] = request[0];
  // In sequence order, behind every earlier answer of the servers.
  sendToXClient(error, sizeof error, xErrorSwapFormat, client);
  if (client)
    client->errorsSent++;
}

void sendXError(XClient *client, uint8_t code, uint32_t badValue, const uint8_t *request,
                uint32_t length, const char *text) {
  sendXErrorToClient(code, badValue, request, length, client ? client->requestCount : 0, text, client);
}

void traceXError(const XResponseCall &call, const uint8_t *error, const char *format, ...) {
  if (proxy.logDetails & logDetailX11Errors) {
    va_list args;
    va_start(args, format);
    char text[512];
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    namespace e = xproto::RequestError;
    logTo(logX11Errors, "X error %s in %s %u from %s to %s", text,
          getXRequestName(error[e::majorOpcode],
                          static_cast<uint8_t>(loadField<uint16_t>(error + e::minorOpcode))),
          loadField<uint16_t>(error + e::sequence), serverName(call.connection),
          describeXClient(call.client));
  }
  if (call.client)
    call.client->serverErrors++;
}

// The default rows.

// As a server answers a request it lacks: the bad value is 0.
XStatus onXInvalidRequest(XCall &) { return xFailed(BadRequest, 0, "invalid request"); }

XStatus onXUnsupportedRequest(XCall &) { return xFailed(BadRequest, 0, "unsupported"); }

XStatus onXNoOperation(XCall &) { return xOK; }

namespace {

XStatus forwardUnknownReply(const char *what, XResponseCall &call) {
  ServerConnection *connection = call.connection;
  uint16_t key = connection ? connection->requestKey : 0;
  logWarning("%s X reply (%u bytes) of %s #%u from %s #%u for %s", what, call.length,
             getXRequestName(static_cast<uint8_t>(key), static_cast<uint8_t>(key >> 8)), call.sequence,
             serverName(connection), connection ? connection->answeredSequence : 0u,
             describeXClient(call.client));
  forwardXReply(call, call.message, call.length, xReplyHeadSwapFormat);
  return xOK;
}

} // namespace

XStatus onXReplyUnexpectedReply(XResponseCall &call) { return forwardUnknownReply("Unexpected", call); }

XStatus onXReplyUnsupportedReply(XResponseCall &call) { return forwardUnknownReply("Unsupported", call); }

XStatus onXEventUnsupported(XResponseCall &call) {
  const uint8_t *event = call.message;
  uint32_t index = event[0] == xGenericEventType ? loadField<uint32_t>(event + 8) : xEventCode(event[0]);
  logWarning("UNSUPPORTED event type %u, detail %u serial %u for %s: %s", index, event[1],
             call.sequence, describeXClient(call.client), describeData(event, call.length));
  forwardXEvent(call, call.message, call.length, "bbs", 0);
  return xOK;
}

XStatus onXErrorUnsupported(XResponseCall &call) {
  namespace e = xproto::RequestError;
  traceXError(call, call.message, "Unsupported #%u (0x%x)", call.message[e::errorCode],
              loadField<uint32_t>(call.message + e::badValue));
  forwardXError(call, call.message, xErrorSwapFormat);
  return xOK;
}
