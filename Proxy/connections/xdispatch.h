// Decoding of client requests and server responses, and the dispatcher
// that runs the handler contract for every request: it counts the request,
// swaps it for a client of the other byte order by its row's format, checks
// its length by the row's rule, forwards it or calls the row's handler and
// sends the X error the handler returns, all in one place. Also the one
// path that writes a request to a server connection, the generic forwarder
// that translates a row's ids per head, and the helper every reply handler
// starts with.
//
// Ownership: nothing here owns memory; the tables are the wire layer's
// (Proxy/wire/xcore.h), the messages lie in the connections' input buffers
// during a call. Main thread only; the decoders' callers set
// `currentClient` and `currentServerConnection`, handlers use their call
// context instead.
#pragma once

#include "Base/buffer.h"
#include "Base/error.h"
#include "Proxy/wire/records.h"
#include "Proxy/wire/xcore.h"

// Fills the tables with the default rows and the server connections' own
// reply rows.
void initXDispatch();

Error decodeXRequests(XDecodeState *state, Buffer *input);
void stopXRequestDecoding(XDecodeState *state, const char *reason);
void interruptXClientDecoding(XClient *client);
void decodeXResponses(ServerConnection *connection);
void stopXResponseDecoding(XDecodeState *state);

// Runs one request of a client through its row (the request is counted
// first); an error goes to the client in sequence order.
void dispatchXRequest(XClient *client, uint8_t *request, uint32_t length);

// The one path that writes a request to a server connection: the copy's
// start, or null with the status the client gets (BadAlloc; BadLength for
// a request longer than the server takes).
uint8_t *writeXRequest(ServerConnection *connection, const uint8_t *request, uint32_t length,
                       XStatus *status);
// The meta screen a request concerns: that of its row's first id field, or
// the first meta screen for an id the proxy does not know.
XScreen *findXRequestScreen(const XCall &call);
// Translates the row's id fields, and the ids of its value list by mask
// bit, of a request for one head.
void translateXRequestIds(const XProtocolRequest *protocol, uint8_t *request, uint32_t length,
                          const XHead *head);
// One copy of the call's request (or of `request`, `length` bytes, when
// given) on the call's connection, its ids translated for the head; null
// with the status the client gets.
uint8_t *writeXRequestForHead(XCall &call, const XHead *head, XStatus *status,
                              const uint8_t *request = nullptr, uint32_t length = 0);
// Forwards the request on the call's connection to one head, ids
// translated for it.
XStatus forwardXRequestToHead(XCall &call, const XHead *head);
// Forwards the request on the call's connection to every head of `screen`
// (or only its first head), ids translated for each. With `createdId`,
// each copy is followed by the creation check: a head that refuses it
// takes the record with it.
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

// What a reply handler works with: the client it answers and the server
// connection it came on (either may be null), and the row of the request it
// answers. `beginXReply` also puts the client's sequence into the reply.
struct XReplyCall {
  XClient *client;
  ServerConnection *connection;
  const XRequestRow *row;
};
XReplyCall beginXReply(uint8_t *reply);
// The same for an event or error of a server: it is first matched to the
// request it answers, by its sequence.
XReplyCall beginXResponse(uint8_t *message);
// The reply of a row with nothing of its own: sequence restored, the reply
// row's ids translated back, forwarded with the reply's swap format.
void onXReplyByRow(uint8_t *reply, uint32_t length);

// X errors for clients, logged and delivered in sequence order behind every
// earlier answer. The minor opcode of an error for a core request is 0.
void sendXError(uint8_t code, uint32_t badValue, const uint8_t *request, uint32_t length,
                const char *text = nullptr);
void _sendXError(uint8_t code, uint32_t badValue, const uint8_t *request, uint32_t length,
                 uint32_t sequence, const char *text, XClient *client);
void traceXError(const uint8_t *error, const char *format, ...) ZELVO_PRINTF(2, 3);
const char *translateXRequest(const uint8_t *request);

// The default rows.
XStatus onXInvalidRequest(XCall &call);
XStatus onXUnsupportedRequest(XCall &call);
XStatus onXNoOperation(XCall &call);
void onXReplyUnexpectedReply(uint8_t *reply, uint32_t length);
void onXReplyUnsupportedReply(uint8_t *reply, uint32_t length);
void onXEventUnsupported(uint8_t *event, uint32_t length);
void onXErrorUnsupported(uint8_t *error);
