// Decoding of client requests and server responses; the dispatch tables and
// the handler contract every protocol module follows.
//
// Ownership: the tables (XDispatchTables) live in the DisplayContext for the
// whole run; initXCore fills them once, extensions fill their own rows. A
// message handed to a handler lies in the input buffer of its client or
// server connection and is valid only during the call: a handler may change
// it in place but must not keep the pointer. Main thread only.
#pragma once

#include "Base/buffer.h"
#include "Base/error.h"
#include "Proxy/wire/records.h"

using XRequestHandler = void (*)(uint8_t *request, uint32_t length);
using XReplyHandler = void (*)(uint8_t *reply, uint32_t length);
// Events and errors are 32 bytes; a GenericEvent 32 + 4 × its length word.
using XEventHandler = void (*)(uint8_t *event, uint32_t length);
using XErrorMessageHandler = void (*)(uint8_t *error);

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
constexpr uint32_t xGenericEventType = 35;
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

struct XDispatchTables {
  XRequestHandler requestHandlers[65536];
  XReplyHandler replyHandlers[65536];
  const char *requestNames[xRequestNameCount];
  const char *extensionRequestNames[128][256];
  XEventHandler eventHandlers[256];
  const char *eventSwapFormats[256];
  XEventHandler genericEventHandlers[128][xGenericEventTypes];
  XErrorMessageHandler errorHandlers[256];
  const char *errorNames[256];
};

extern XDispatchTables *xDispatch;

void initXCore();
void registerXMajorOpcode(uint8_t major, XRequestHandler request, XReplyHandler reply);
void registerXGenericEventHandler(uint8_t major, uint32_t eventType, XEventHandler handler);

Error decodeXRequests(XDecodeState *state, Buffer *input);
void stopXRequestDecoding(XDecodeState *state, const char *reason);
void interruptXClientDecoding(XClient *client);
void decodeXResponses(ServerConnection *connection);
void stopXResponseDecoding(XDecodeState *state);
bool findXReply(uint16_t sequence, const uint8_t *data, uint32_t length, bool swapped,
                uint32_t *position, uint32_t *size);

const char *getXRequestName(uint8_t major, uint8_t minor);
const char *getXErrorName(uint8_t code);
const char *translateXRequest(const uint8_t *request);
uint32_t xpGetXid(const uint8_t *bytes);
void xpPutXid(uint8_t *bytes, uint32_t xid);
uint64_t xpImageSize(uint32_t width, uint32_t height, uint32_t format, uint32_t depth,
                     uint32_t planeMask, uint32_t bitsPerPixel, uint32_t scanlinePad);

void sendXError(uint8_t code, uint32_t badValue, const uint8_t *request, uint32_t length,
                const char *text = nullptr);
void _sendXError(uint8_t code, uint32_t badValue, const uint8_t *request, uint32_t length,
                 uint32_t sequence, const char *text, XClient *client);
void traceXError(const uint8_t *error, const char *format, ...) ZELVO_PRINTF(2, 3);

// The default rows.
void onXInvalidRequest(uint8_t *request, uint32_t length);
void onXUnsupportedRequest(uint8_t *request, uint32_t length);
void onXNoOperation(uint8_t *request, uint32_t length);
void onXReplyUnexpectedReply(uint8_t *reply, uint32_t length);
void onXReplyUnsupportedReply(uint8_t *reply, uint32_t length);
void onXEventUnsupported(uint8_t *event, uint32_t length);
void onXErrorUnsupported(uint8_t *error);

// The handler template. A request family keeps one row per request: name,
// fixed length and swap format. `beginXRequest` does the contract's first
// three steps for a handler: counts the request, swaps it for a client of
// the other byte order, and checks its length (at least the fixed part; or
// exactly it). It answers BadLength itself and returns false then, so a
// handler's first line is `if (!beginXRequest(row, request, length)) return;`
// and no field is read before the length is known to hold it.
struct XRequestFormat {
  const char *name;
  uint16_t fixedLength; // bytes
  bool exact;           // no list follows the fixed part
  const char *swapFormat;
};
bool beginXRequest(const XRequestFormat &format, uint8_t *request, uint32_t length);

// Every swap format the core uses, for the alignment check of its fields;
// null-terminated.
extern const char *const xcoreSwapFormats[];
// Whether each 16-bit field of a format lies at an even offset and each
// 32-bit field at a multiple of four (64-bit fields and special layouts
// excepted); groups are checked over two rounds.
bool isSwapFormatAligned(const char *format);

// The core event swap formats by event type.
const char *getXCoreEventSwapFormat(uint8_t type);
