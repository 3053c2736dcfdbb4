// Framing of X messages, the dispatch tables and the handler contract every
// protocol module follows: the request rows, the call context a request
// handler gets, the response context a reply, event or error handler gets,
// the record a request handler leaves for the answer to its request, and
// the status every handler returns.
//
// Ownership: the tables (XDispatchTables) are static in xcore.cpp, below
// the model, reached from the DisplayContext and through `xDispatch`; the display context's
// reset fills them with the default rows, request families and extensions
// enter their own rows. Rows are constants of the modules that own them.
// A message handed to a handler lies in the input buffer of its client or
// server connection and is valid only during the call: a handler may change
// it in place but must not keep the pointer. Reply records belong to the
// server connection that keeps them (Proxy/connections/serverconnection.h);
// a handler reads them during its call only. Main thread only.
#pragma once

#include "Base/buffer.h"
#include "Base/error.h"
#include "Proxy/wire/records.h"
#include "Proxy/wire/xprotocol.h"

// What a server connection gives a request builder: room for one request.
struct XRequestWriter {
  uint8_t *(*function)(Word context, uint8_t major, uint8_t second, uint32_t length);
  Word context;
};

struct XDecodeState {
  uint32_t need; // 0 before the set-up message or reply, then 4 or 32; all ones while stopped
  uint32_t swapped; // the client uses the other byte order
  XRequestWriter requestWriter;
  const char *stopReason; // "" for a stop without error
  uint64_t skip; // bytes of a refused request still to drop as they arrive
};

constexpr uint32_t xDecodeStopped = 0xffffffff;
constexpr uint32_t xGenericEventType = xproto::GeGenericEvent::number;
// The bit of an event's code that says SendEvent made it; the code proper
// is the other seven.
constexpr uint8_t xSendEventBit = xproto::Event::sendEventBit;
constexpr uint8_t xEventCode(uint8_t type) { return static_cast<uint8_t>(type & ~xSendEventBit); }
// XTEST's CompareCursor: the cursor value that stands for the cursor shown
// at the pointer (xcb-proto xtest.xml, enum Cursor, item Current; 0 is None).
constexpr uint32_t xtestCurrentCursor = 1;
constexpr uint32_t xRequestNameCount = 128;
// GenericEvents are dispatched by their extension's major opcode and their
// event type, in a table of their own; types from this on are unsupported.
constexpr uint32_t xGenericEventTypes = 64;

// The largest BIG-REQUESTS request any client may send, whatever a server
// says: bytes a client may make the proxy hold for one request.
constexpr uint32_t xBigRequestLimit = 0x1000000;
// The largest reply or GenericEvent taken from a server; one beyond it ends
// that server connection.
constexpr uint32_t xServerResponseLimit = 0x4000000;

// Request key: major opcode in the low byte, the request's second byte in
// the high byte.
constexpr uint16_t xRequestKey(uint8_t major, uint8_t second) {
  return static_cast<uint16_t>(major | (second << 8));
}

// What a request handler returns: no error, or the X error the client gets
// for the request (code, bad value, a text for the log line only).
struct XStatus {
  uint8_t error;
  uint32_t badValue;
  const char *text;
};
constexpr XStatus xOK{0, 0, nullptr};
constexpr XStatus xFailed(uint8_t code, uint32_t badValue = 0, const char *text = nullptr) {
  return {code, badValue, text};
}

struct XRequestRow;

// The one context of a request handler: the client, its first server
// connection (null when it has none), the request as the proxy reads it
// (in the proxy's byte order, length checked) and its row.
struct XCall {
  XClient *client;
  ServerConnection *connection;
  uint8_t *request;
  uint32_t length;
  const XRequestRow *row;
};

// What a request handler leaves for the answer to a request it wrote: a
// record of one type, kept with the request in its server connection's
// request memory until the request's reply or error has been handled, or
// an answer to a later request has come. The typed data follows this
// header (XReplyRecordOf); `type` says which type it is.
struct XReplyRecord {
  XReplyRecord *next;
  XReplyRecord *previous;
  uint32_t sequence; // the server sequence of its request
  const void *type;  // &xReplyRecordType<T> for data of type T
  XHead *head;       // the head the request went to, or null
  void (*release)(XReplyRecord *record); // frees what the data holds, or null
};

// One address per record type, which names it.
template <typename T> inline constexpr char xReplyRecordType = 0;

template <typename T> struct XReplyRecordOf {
  XReplyRecord header;
  T data;
  void (*release)(T &data);
};

// The one context of a reply, event or error handler, made by the response
// decoder after it matched the message to its request: the client answered
// and the server connection it came on (either may be null in tests), the
// connection's server, the head the request went to where its record names
// one, the request's row and the first record left for it. The client's
// sequence number is already in the message (but for a KeymapNotify, which
// has none).
struct XResponseCall {
  XClient *client;
  ServerConnection *connection;
  XServer *server;
  XHead *head;
  const XRequestRow *row;
  XReplyRecord *record;
  uint8_t *message;
  uint32_t length;
  uint16_t sequence; // the client's sequence number of the request answered
};

// The record of type T left for the request a response answers, or null.
template <typename T> T *findXReplyRecord(const XResponseCall &call) {
  for (XReplyRecord *r = call.record; r && r->sequence == call.record->sequence; r = r->next)
    if (r->type == &xReplyRecordType<T>)
      return &reinterpret_cast<XReplyRecordOf<T> *>(r)->data;
  return nullptr;
}

using XRequestHandler = XStatus (*)(XCall &call);
// A reply is 32 bytes and more; events and errors are 32 bytes, a
// GenericEvent 32 + 4 × its length word. A status with an error gives the
// client that X error for the request answered, instead of the message.
using XReplyHandler = XStatus (*)(XResponseCall &call);
using XEventHandler = XStatus (*)(XResponseCall &call);
using XErrorMessageHandler = XStatus (*)(XResponseCall &call);

// What the proxy does with a request.
enum class XRoute : uint8_t {
  refuse,    // not served yet: BadRequest, as for a request the proxy lacks
  perHead,   // forwarded once per head of the meta screen of its first id field, ids translated
  firstHead, // forwarded once, to the first head of that meta screen, ids translated
  handler,   // the row's handler answers or forwards it
};

// One request: its protocol row (opcode, name, fixed size, length rule,
// swap format, id fields and kinds, reply), what the proxy does with it and
// how its reply comes back. A request that needs nothing beyond forwarding
// with its ids translated is this row alone. Rows are written with
// designated initializers; what a row leaves out has the value here.
struct XRequestRow {
  const XProtocolRequest *protocol = nullptr; // null for the default rows
  XRoute route = XRoute::handler;
  XRequestHandler handler = nullptr; // route handler
  // Null: the reply gets the client's sequence, its ids are translated back
  // by the protocol row and it is forwarded with the reply's swap format.
  XReplyHandler reply = nullptr;
  // The handler checks the length beyond the fixed part itself (a request
  // with forms the protocol row does not know), and a value list's mask
  // (one whose server judges it among the values).
  bool ownLengthCheck = false;
  const char *module = nullptr; // the protocol module's name; null: the core
};

// The rows every slot falls back to; the connection layer owns them.
struct XDefaultRows {
  const XRequestRow *invalid;     // core major 0 and 120-126
  const XRequestRow *unsupported; // extension majors, and core requests not served yet
  const XRequestRow *noOperation;
  XReplyHandler rowReply;        // the reply of a row without a reply handler of its own
  XReplyHandler unexpectedReply; // a reply to a request that has none
  XReplyHandler unsupportedReply;
  XEventHandler unsupportedEvent;
  XErrorMessageHandler unsupportedError;
};

struct XDispatchTables {
  const XRequestRow *requestRows[65536];
  XReplyHandler replyHandlers[65536];
  const char *requestNames[xRequestNameCount];
  const char *extensionRequestNames[128][256];
  XEventHandler eventHandlers[256];
  const char *eventSwapFormats[256];
  XEventHandler genericEventHandlers[128][xGenericEventTypes];
  XErrorMessageHandler errorHandlers[256];
  const char *errorNames[256];
  XDefaultRows defaults; // what initXDispatchTables was given
};

extern XDispatchTables *const xDispatch;

// Fills every table with the default rows, the core names and formats.
void initXDispatchTables(const XDefaultRows &defaults);
const XDefaultRows &getXDefaultRows();

// A core request's row in all 256 slots of its major; its reply handler
// follows the row. Rows without protocol row are refused.
void registerXCoreRow(const XRequestRow *row);
void registerXCoreRows(const XRequestRow *rows, size_t count);
// An extension's rows under its major, one per minor of its protocol rows,
// with their names.
void registerXExtensionRows(uint8_t major, const XRequestRow *rows, size_t count);
// Gives a major's 256 slots back to the default rows.
void unregisterXMajorOpcode(uint8_t major);
void registerXGenericEventHandler(uint8_t major, uint32_t eventType, XEventHandler handler);

const XRequestRow *findXRequestRow(uint16_t key);
// Whether an extension's rows stand under a major opcode.
bool isXExtensionMajor(uint8_t major);
// Walks whole responses for the reply of full sequence `sequence`; `seen`
// is the full sequence of the response before `data` and follows the walk
// (up to the match, or to the first unit not wholly there, whose place
// `position` gives).
bool findXReply(uint32_t sequence, uint32_t *seen, const uint8_t *data, uint32_t length, bool swapped,
                uint32_t *position, uint32_t *size);

const char *getXRequestName(uint8_t major, uint8_t minor);
const char *getXErrorName(uint8_t code);
uint32_t xpGetXid(const uint8_t *bytes);
void xpPutXid(uint8_t *bytes, uint32_t xid);
uint64_t xpImageSize(uint32_t width, uint32_t height, uint32_t format, uint32_t depth,
                     uint32_t planeMask, uint32_t bitsPerPixel, uint32_t scanlinePad);

// The swap formats the core uses beside its rows, for the alignment check
// of their fields; null-terminated.
extern const char *const xcoreSwapFormats[];
// Whether each 16-bit field of a format lies at an even offset and each
// 32-bit field at a multiple of four (64-bit fields and special layouts
// excepted); groups are checked over two rounds.
bool isSwapFormatAligned(const char *format);

// The core event swap formats by event type.
const char *getXCoreEventSwapFormat(uint8_t type);
// The formats of errors and of a reply's header.
constexpr const char *xErrorSwapFormat = xproto::RequestError::swapFormat;
constexpr const char *xReplyHeadSwapFormat = "bbsi";
