// Server connections: one X connection of one client to the real server,
// written by the proxy itself, with the request memory that matches every
// response to its request (the client's sequence number, the request key
// and the records the request's handler left for its answer), and the two
// round trips (synchronous and NoOp).
//
// Ownership: a ServerConnection is made by newServerConnection (or
// newServerConnectionOnDescriptor) into its client's array and freed by
// endServerConnection, which removes it from that array; the client ends
// every one of them when it goes. Request-memory blocks and reply records
// belong to the connection: a record goes when its request's reply or
// error has been handled, when an answer to a later request comes, or with
// the connection. Main thread only. No wait on a connection in the order
// loop lasts longer than xServerWaitLimit.
#pragma once

#include "Base/buffer.h"
#include "Base/error.h"
#include "Base/orders.h"
#include "Base/outbuffer.h"
#include "Proxy/wire/records.h"
#include "Proxy/connections/responsepacket.h"
#include "Proxy/wire/xcore.h"
#include "Proxy/model/context.h"

#include <new>
#include <type_traits>

struct _XtransConnInfo;
struct _XDisplay;
struct XAppliedWork;

constexpr uint32_t xRequestMemorySlots = 4096;
constexpr uint32_t xRequestMemoryNoEnd = 0xffffffff;

struct XRequestMemorySlot {
  uint16_t clientSequence;
  uint16_t requestKey;
};

struct XRequestMemoryBlock {
  XRequestMemoryBlock *next;
  XRequestMemoryBlock *previous;
  uint32_t stopSlot;
  uint32_t endSlot; // xRequestMemoryNoEnd until the block is closed by a NoOp
  XRequestMemorySlot slots[xRequestMemorySlots];
};

// The free function of a NoOp round trip's argument.
using XNoOpFree = Word (*)(Word argument);

// The request key of the NoOp round trip, whose reply goes to
// onXReplyNoOperation.
constexpr uint16_t xNoOpRequestKey = 127;
// Requests up to this many bytes are written in the normal form.
constexpr uint32_t xNormalRequestLimit = 0x3fffc;
// Bytes read from a server at once.
constexpr uint32_t xServerReadSize = 65536;
// The longest the order loop waits for one server connection, in a flush
// that should be complete or in a synchronous round trip: a server that is
// far behind on one client's requests holds up the others no longer. Past
// it the rest is written, and the reply dropped, as the loop goes on.
constexpr uint64_t xServerWaitLimit = 500;

struct ServerConnection {
  _XtransConnInfo *transport; // none for a plain descriptor (tests)
  int fd;
  Buffer input;
  OutBuffer output;
  Order *readOrder; // none while reading is paused
  Order *writeOrder;
  Order *leftoverOrder; // decodes what a synchronous wait read past its reply
  XDecodeState decoder;
  XClient *client;
  uint32_t requestCount;     // server sequence of the last request written
  uint32_t answeredSequence; // of the response being handled, as the server sent it
  uint16_t answeredClientSequence; // the client's sequence of the request it answers
  uint32_t resourceBase, resourceMask;
  uint16_t displayNumber;
  uint16_t addressFamily; // 256 local, 65535 wild
  uint32_t lastRememberedSequence;
  uint32_t lastResponseSequence; // of the last response decoded, in full
  uint32_t readPosition; // start of the undecoded input, kept by the response decoder
  uint32_t syncSequence;
  uint8_t syncMark;
  uint8_t established;  // the server accepted the set-up
  uint8_t bigRequests;  // BIG-REQUESTS enabled on this connection
  uint8_t bigRequestOpcode;
  uint8_t decoding; // its responses are being decoded: an end keeps the record till then
  uint8_t ended;
  uint8_t broken; // 1 out of request memory, 2 protocol broken: its client goes
  uint32_t maxRequestBytes;    // the server's limit of the normal form
  uint32_t maxBigRequestBytes; // its limit once BIG-REQUESTS is enabled
  XRequestMemoryBlock *requestMemory; // oldest first
  // The records left for requests not yet answered, in request order; the
  // request memory's second half.
  XReplyRecord *replyRecords;
  XReplyRecord *answeredRecord; // the first of the request answered, or null
  // Work waiting for the server to carry out requests (whenXServerApplied):
  // a ring of `appliedCapacity` entries, `appliedCount` of them from
  // `appliedFirst` on, oldest first; and whether a NoOp must still follow
  // the newest.
  XAppliedWork *appliedWork;
  uint32_t appliedFirst, appliedCount, appliedCapacity;
  uint8_t appliedNoOpDue;
  uint16_t requestKey; // of the request the response being handled answers
  XServer *server;
  char *host;
};

// Connections.
ServerConnection *newServerConnection(XClient *client, XServer *server);
// A connection on a descriptor already connected to a server (a socketpair
// in tests); the connection owns the descriptor.
ServerConnection *newServerConnectionOnDescriptor(XClient *client, XServer *server, int fd,
                                                  _XtransConnInfo *transport, const char *host,
                                                  uint16_t displayNumber, uint16_t family);
_XtransConnInfo *openServerConnection(const char *displayName, int *fd, char **host,
                                      uint16_t *displayNumber, uint16_t *family);
void endServerConnection(ServerConnection *connection, const char *reason = nullptr);
// A server that broke the protocol: decoding stops, the input goes, and the
// client is removed on the next pass of the order loop.
void breakServerConnection(ServerConnection *connection, const char *reason);
struct _XDisplay *getServerConnectionMasterDisplay(ServerConnection *connection);

// Connecting to a display by name. With `parseOnly` nothing is connected and
// a non-null marker is returned for a name that parses. Texts handed out are
// heap strings the caller frees.
_XtransConnInfo *transConnectXDisplay(const char *displayName, char **fullName,
                                            char **protocol, char **host, int *displayNumber,
                                            int *screen, bool parseOnly);
extern _XtransConnInfo *const xDisplayNameParsedMarker;

// The set-up message towards the server (little-endian, protocol 11.0),
// remembered with key 0 at sequence 0.
Error writeXServerSetup(ServerConnection *connection, const char *authName, uint16_t nameLength,
                        const uint8_t *authData, uint16_t dataLength);
// Takes what the connection needs from the server's set-up reply (resource
// base and mask, the request limit) and enables BIG-REQUESTS on it.
Error takeXServerSetupReply(ServerConnection *connection, const uint8_t *reply, uint32_t length);
void onXSetupReply(ServerConnection *connection, uint8_t *reply, uint32_t length);
// The credentials the proxy holds of its own for the connection's server,
// computed for this connection; false when it holds none (the client's own
// are passed on then). The caller frees them with freeXCredentials.
bool getServerConnectionAuthorization(ServerConnection *connection, XCredentials *out);

// Requests.
uint8_t *newXServerRequest(ServerConnection *connection, uint8_t major, uint8_t second,
                           uint32_t length);
// A writer for requests of the proxy's own on a client's connection whose
// replies the proxy drops, so that the client never sees them.
XRequestWriter ownXRequestWriter(ServerConnection *connection);
// The same on the client's first server connection, behind what the client
// sent there; false when the client has no open one.
bool ownXClientRequestWriter(XClient *client, XRequestWriter *writer);
uint8_t *forwardRequestToXServer(const uint8_t *request, uint32_t length,
                                 ServerConnection *connection);
// Whether a request of `length` bytes is within what the server takes.
bool fitsXServerConnection(const ServerConnection *connection, uint32_t length);
// The longest request (in bytes, as the normal form counts it) the server
// takes: its set-up's maximum, or BIG-REQUESTS' once enabled.
uint32_t getXServerConnectionRequestLimit(const ServerConnection *connection);
void rememberXRequest(const uint8_t *request, ServerConnection *connection);
void rememberXRequestKey(uint16_t key, ServerConnection *connection);
// Matches a response to its request by the 16-bit sequence the server
// sent: the client's sequence and the request key come back, the records of
// earlier requests go (their answers have all come), and the first record
// of this request, if any, becomes the answered record.
void identifyXRequest(ServerConnection *connection, uint16_t sequence);
// Takes the sequence of the next response decoded, widened against the
// last one's: false when it goes back behind it, or answers a request not
// written yet, or lies further on than any answer could (a request with a
// reply is written within a block of request memory), none of which an X
// server does (its answers come in request order, events with the last
// request it processed).
bool takeXResponseSequence(ServerConnection *connection, uint16_t sequence);
// Whether the response being handled answers a request the proxy wrote
// itself on the client's connection (ownXRequestWriter).
bool isOwnXRequestAnswered(const ServerConnection *connection);
// The request answered has had its reply or error: its records go.
void endXRequestAnswer(ServerConnection *connection);
// Blocks of request memory held (for tests and diagnostics).
uint32_t countXRequestMemoryBlocks(const ServerConnection *connection);

// Reply records. `keepXReplyRecord` keeps a record for the request last
// written on the connection, for its answer: the data is copied in, and
// `release` runs on it when the record goes. Null without memory (logged).
XReplyRecord *newXReplyRecord(ServerConnection *connection, size_t size, const void *type,
                              XHead *head);
template <typename T>
T *keepXReplyRecord(ServerConnection *connection, XHead *head, const T &data,
                    void (*release)(T &) = nullptr) {
  static_assert(std::is_standard_layout_v<XReplyRecordOf<T>> && std::is_trivially_destructible_v<T>);
  XReplyRecord *record = newXReplyRecord(connection, sizeof(XReplyRecordOf<T>), &xReplyRecordType<T>, head);
  if (!record)
    return nullptr;
  auto *box = reinterpret_cast<XReplyRecordOf<T> *>(record);
  ::new (static_cast<void *>(&box->data)) T(data);
  box->release = release;
  if (release)
    record->release = [](XReplyRecord *r) {
      auto *b = reinterpret_cast<XReplyRecordOf<T> *>(r);
      b->release(b->data);
    };
  return &box->data;
}
// Whether a record of type T waits for an answer still to come.
template <typename T> bool hasXReplyRecord(const ServerConnection *connection) {
  for (const XReplyRecord *r = connection->replyRecords; r; r = r->next)
    if (r->type == &xReplyRecordType<T>)
      return true;
  return false;
}

// Writing, reading and round trips.
bool writeServerConnection(ServerConnection *connection);
Error flushServerConnection(ServerConnection *connection);
Error newServerConnectionBrokenError(ServerConnection *connection);
// The synchronous round trip: started (written at once), then awaited,
// both within xServerWaitLimit; a wait that gives up returns its error and
// leaves the late reply to be dropped. Handlers of requests wait with
// waitsForXServers (clientio.h) instead, which holds up no other client.
// While the server holds the connection's client in a SYNC wait the start
// fails at once and sends nothing: no answer could come before another
// client ends the wait.
Error syncServerConnectionAsync(ServerConnection *connection);
Error awaitSyncServerConnectionAsync(ServerConnection *connection);
// The round trip started and awaited, the heads' background windows
// cleared meanwhile; the first failure.
Error syncServerConnection(ServerConnection *connection);

// A NoOp round trip: `callback` runs with its reply and `argument`; the
// free function runs on the argument after it, or when the round trip is
// never answered.
using XNoOpCallbackFunction = void (*)(XResponseCall &call, Word argument);
// False when it could not be queued (its argument is not freed then). Its
// sequence is the connection's request count right after.
bool sendXNoOpWithReply(ServerConnection *connection, XNoOpCallbackFunction callback,
                        Word argument, XNoOpFree free);
XStatus onXReplyNoOperation(XResponseCall &call);
// One NoOp round trip, with `callback` and `argument` (nothing to free), on
// each of the client's server connections that can answer: not closed,
// broken or offline (its server's master display gone). How many went out.
uint32_t sendXClientNoOpsWithReply(XClient *client, XNoOpCallbackFunction callback, Word argument);
// The reply rows of the proxy's own round trips; part of the core's tables.
void registerServerConnectionReplies();

Word onXResponsesToReadAndDecode(Word connection);
Word onServerConnectionBufferToDecode(Word connection);
Word writeServerConnectionOrder(Word connection);

// Work that waits until the server has carried out every request written
// so far on the connection: it runs just before the first response decoded
// whose sequence is at or past the last of them, an event as well as an
// answer, so that what the server sent before is still handled without it.
// A run of such work shares one NoOp round trip, written when the client's
// requests go out (sendXClientRequests), where a NoOp round trip per change
// would cost the server and the proxy a reply each. Work not run when the
// connection ends is dropped; `free` runs on its first word either way.
// The work is kept in place, three words of it, as a client may queue a
// great deal of it between two answers of the server.
struct XAppliedWords {
  Word words[3];
};
using XAppliedFunction = void (*)(const Word *words);
bool whenXServerApplied(ServerConnection *connection, XAppliedFunction run, const XAppliedWords &words,
                        XNoOpFree free = nullptr);

// While a long run of a client's requests is decoded: what its server
// connections hold past `bytes` (or more than one plane) is written as far
// as the servers take it without waiting, so that they work on it
// meanwhile. True when something was written. A failed write is left for
// sendXClientRequests to report.
bool startXClientRequests(XClient *client, uint32_t bytes);
// Output of every server connection of a client, behind the NoOp that work
// waiting for the server needs; the first failure names the broken
// connection.
Error sendXClientRequests(XClient *client);

// The 16-bit signed distance from b to a: positive when a is later.
constexpr int16_t xSequenceDifference(uint32_t a, uint32_t b) {
  return static_cast<int16_t>(static_cast<uint16_t>(a - b));
}
