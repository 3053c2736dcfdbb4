// Decoding of client requests and server responses, and the dispatcher
// that runs the handler contract for every message. A request is counted,
// swapped for a client of the other byte order by its row's format, checked
// by the row's length rule, forwarded or handed to the row's handler, and
// the X error the handler returns is sent, all in one place. A reply, event
// or error is matched to its request by the request memory, given the
// client's sequence number and handed to its handler in one response
// context; the error its handler returns goes to the client for the request
// answered, and once a request's reply or error has been handled its
// records go (after an error, the creation check runs first). Also the one
// path that writes a request to a server connection, the generic forwarder
// that translates a row's ids per head (an id that names nothing through
// the proxy is refused there with its kind's error, before anything is
// written), and the reply of a row without a handler of its own. A client's
// requests are decoded in turns of a few milliseconds, the rest on the
// loop's next pass, so that one client's flood of requests holds up the
// others no longer than that.
//
// Ownership: nothing here owns memory; the tables are the wire layer's
// (Proxy/wire/xcore.h), the messages lie in the connections' input buffers
// during a call, reply records belong to their server connection. Main
// thread only; every handler gets its client and connection in its call.
#pragma once

#include "Base/buffer.h"
#include "Base/error.h"
#include "Proxy/wire/records.h"
#include "Proxy/wire/xcore.h"

// Fills the tables with the default rows and the server connections' own
// reply rows.
void initXDispatch();

Error decodeXRequests(XClient *client, XDecodeState *state, Buffer *input);
void stopXRequestDecoding(XDecodeState *state, const char *reason);
// Ends the client's decoding run: the rest of its input is decoded on the
// loop's next pass, after the descriptors ready then.
// The client's buffered requests are decoded again after `delay` ms (0:
// after the loop's next wait).
void interruptXClientDecoding(XClient *client, uint64_t delay = 0);
void decodeXResponses(ServerConnection *connection);
void stopXResponseDecoding(XDecodeState *state);

// Runs one request of a client through its row (the request is counted
// first); an error goes to the client in sequence order.
void dispatchXRequest(XClient *client, uint8_t *request, uint32_t length);
// Runs a request that waited for its servers once more, from the start: it
// is counted already and in the proxy's byte order.
void redispatchXRequest(XClient *client, uint8_t *request, uint32_t length);

// The one path that writes a request to a server connection: the copy's
// start, or null with the status the client gets (BadAlloc; BadLength for
// a request longer than the server takes).
uint8_t *writeXRequest(ServerConnection *connection, const uint8_t *request, uint32_t length,
                       XStatus *status);
// The meta screen a request concerns: that of its row's first id field, or
// the first meta screen for an id the proxy does not know.
XScreen *findXRequestScreen(const XCall &call);
// Translates the row's id fields, and the ids of its value list by mask
// bit, of a request for one head. None and the other constants a field may
// hold instead of an id (PointerRoot, ParentRelative, ...) stay.
void translateXRequestIds(const XProtocolRequest *protocol, uint8_t *request, uint32_t length,
                          const XHead *head);
// Whether every id the row's fields and value list name is one a client
// may name for the head (isXidNameable): else the error an X server answers
// for the first id that names nothing, by the kind of its field (BadWindow,
// BadDrawable, BadPixmap, BadColor, ...), with the id as bad value. Atoms
// and visuals are the server's own and the constants of a field no ids.
XStatus checkXRequestIds(const XProtocolRequest *protocol, const uint8_t *request, uint32_t length,
                         const XHead *head);
// The same for the call's request by its row, for a handler that builds its
// copies itself.
XStatus checkXCallIds(const XCall &call, const XHead *head);
// One copy of the call's request (or of `request`, `length` bytes, when
// given) on the call's connection, its ids checked (checkXRequestIds, before
// anything is written) and translated for the head; null with the status
// the client gets.
uint8_t *writeXRequestForHead(XCall &call, const XHead *head, XStatus *status,
                              const uint8_t *request = nullptr, uint32_t length = 0);
// Forwards the request on the call's connection to one head, ids
// translated for it.
XStatus forwardXRequestToHead(XCall &call, const XHead *head);
// What a request that creates a resource leaves for its answer: a head
// that refuses the request takes the proxy's record with it.
struct XCreationRecord {
  uint32_t id;
};
void keepXCreationRecord(ServerConnection *connection, uint32_t id);
// What a request of the proxy's own on a client's connection leaves when the
// client must not hear of its failure: a server's error for it is dropped.
struct XQuietRequestRecord {
  uint8_t unused;
};
void keepXQuietRecord(ServerConnection *connection);
// Forwards the request on the call's connection to every head of `screen`
// (or only its first head), ids translated for each. With `createdId`,
// each copy leaves the creation record.
XStatus forwardXRequestToHeads(XCall &call, XScreen *screen, bool firstHeadOnly,
                               uint32_t createdId = 0);
// Forwards the request once on the call's connection, as it came.
XStatus forwardXRequestOnce(XCall &call);
// The routes of a row: per head or once, to the meta screen of its screen
// field.
XStatus forwardXRequest(XCall &call);

// Answers the call's request with a reply the proxy composed: its sequence
// and length are filled in, and it goes out in sequence order, swapped by
// the row's reply format for a client of the other byte order.
// A reply of a form the row does not know names its own format.
void replyToXCall(const XCall &call, uint8_t *reply, uint32_t length,
                  const char *swapFormat = nullptr);

// Matches a response to the request it answers (a KeymapNotify, which has
// no sequence, answers what the one before it answered), puts the client's
// sequence number into it and makes its handler's context. The connection
// may be null (tests): the context then names nothing.
XResponseCall beginXResponse(ServerConnection *connection, uint8_t *message, uint32_t length);
// The reply of a row with nothing of its own: the reply row's ids and
// visuals translated back, forwarded with the reply's swap format.
XStatus onXReplyByRow(XResponseCall &call);

// X errors for clients, logged and delivered in sequence order behind every
// earlier answer. The minor opcode of an error for a core request is 0.
void sendXError(XClient *client, uint8_t code, uint32_t badValue, const uint8_t *request,
                uint32_t length, const char *text = nullptr);
void sendXErrorToClient(uint8_t code, uint32_t badValue, const uint8_t *request, uint32_t length,
                 uint32_t sequence, const char *text, XClient *client);
// Logs a server's error when X errors are traced, and counts it for the
// client answered.
void traceXError(const XResponseCall &call, const uint8_t *error, const char *format, ...)
    ZELVO_PRINTF(3, 4);
// "Name #sequence" of the call's request, for log lines.
const char *describeXRequest(const XCall &call);

// The default rows.
XStatus onXInvalidRequest(XCall &call);
XStatus onXUnsupportedRequest(XCall &call);
XStatus onXNoOperation(XCall &call);
XStatus onXReplyUnexpectedReply(XResponseCall &call);
XStatus onXReplyUnsupportedReply(XResponseCall &call);
XStatus onXEventUnsupported(XResponseCall &call);
XStatus onXErrorUnsupported(XResponseCall &call);
