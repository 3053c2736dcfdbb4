// Client listeners and clients: the display's listening endpoints on every
// transport, the XClient record of one connected client, its reading,
// writing, back-pressure and removal.
//
// Ownership: XClient records are made by newXClient and freed by
// removeXClient (or, when kept for their retained resources, by the reset's
// removal). Listeners are made by openListenConnections and freed by
// closeListenConnection. A client's transport, orders and buffers belong to
// it and go with closeXClientConnection. Main thread only; `currentClient`
// is the client whose requests are being decoded.
#pragma once

#include "Base/buffer.h"
#include "Base/error.h"
#include "Base/orders.h"
#include "Base/outbuffer.h"
#include "Proxy/wire/records.h"
#include "Proxy/wire/xcore.h"

// One listening port of the display and its orders.
struct XProxyPort {
  XProxyPort *next;
  XProxyPort *previous;
  XListenConnection *listener;
  Order *readableOrder;
  Order *pendingAcceptOrder;
};

struct XProxyPort;
struct _XtransConnInfo;
using XClientTransport = _XtransConnInfo *;

// Client numbers 1..1023; 0 is the proxy itself.
// Bytes read from a client at once.
constexpr uint32_t xClientReadSize = 65536;
// Back-pressure: a client is not read while one of its server connections
// holds more than this, and its server connections are not read while its
// own output holds more than the second limit.
constexpr uint64_t serverOutputPauseSize = 0x20000;
constexpr uint64_t clientOutputPauseSize = 0x80000;
// Nor is it read while this many response packets wait for their round
// trips: answers the proxy composes would otherwise pile up behind a
// server connection that is not read.
constexpr uint32_t pendingPacketsPauseCount = 4096;
// Requests left buffered when reading was paused are decoded this long
// after reading may go on.
constexpr uint64_t bufferedDecodeDelay = 8;
// The longest the proxy waits for a client that does not read while its
// last output is written at close; the rest is dropped.
constexpr uint64_t clientCloseFlushLimit = 3000;

enum : uint8_t { closeDownDestroyAll = 0, closeDownRetainPermanent = 1, closeDownRetainTemporary = 2 };

struct XClient {
  XClient *next;
  XClient *previous;
  uint32_t number;
  XClientTransport transport; // the accepted connection (none for a plain descriptor)
  int fd;                     // -1 once the client is closed: it has no transport then
  Order *readOrder;           // readable order, or the 8 ms decode order
  Order *writeOrder;
  Buffer input;
  OutBuffer output;
  XDecodeState decoder;
  ServerConnection **serverConnections;
  uint32_t serverConnectionCount;
  uint32_t requestCount; // low 16 bits: the current sequence number
  uint32_t locatedType;
  void *locatedRecord;
  XScreen *locatedScreen;
  void *drawingRegion;
  uint32_t answeredSequence;
  uint32_t lastEventSequence;
  uint32_t lastResponseType;
  ResponsePacket *responsePackets;
  uint8_t established;
  uint8_t impervious;
  uint8_t removedForReset;
  uint8_t closeDownMode;
  uint8_t setupRepliesAwaited;
  uint8_t bigRequests;
  uint8_t xinputUsed;
  uint8_t local; // connected through a local transport
  void *passiveGrabs;
  void *glxState;
  uint32_t saveSetCount;
  uint32_t *saveSet;
  uint32_t serverErrors;
  uint32_t errorsSent; // X errors the proxy sent to the client
  // The requests written on its server connections, summed, when the last
  // round trip of a response packet came back: all of them are answered.
  uint64_t settledRequests;
  uint32_t pendingPackets; // response packets still waiting for their round trip
  char windowName[32];
  char className[32];
  char clientMachine[64];
};

// Listeners and connections: thin wrappers over the transport library.
XListenConnection **openListenConnections(const int *displayNumbers, int count, int *listenerCount);
int getListenConnectionFd(const XListenConnection *listener);
bool isListenConnectionLocal(const XListenConnection *listener);
bool resetListenConnection(XListenConnection *listener);
void closeListenConnection(XListenConnection *listener);
XClientTransport openClientConnection(XListenConnection *listener, int *fd);
void closeClientConnection(XClientTransport connection);
const char *getXClientIPAddress(XClientTransport connection);

extern XClient *currentClient;

XClient *newXClient(XProxyPort *port);
// Makes a client on a descriptor already connected (a socketpair in tests,
// an accepted socket here); the client owns the descriptor from then on.
XClient *newXClientOnDescriptor(int fd, XClientTransport transport, bool local);
void removeXClient(XClient *client, const char *reason, int orderly);
XClient *findXClientByNumber(uint32_t number);
XClient *findXClientByXid(uint32_t xid);
const char *getXClientHost(XClient *client);
// The lowest client number not in use, 0 when all are taken.

Word onXRequestsToReadAndDecode(Word client);
Word onXRequestsInBufferToDecode(Word client);
Word sendXClientResponses(Word client);

void grabServer(XClient *client);
void ungrabServer();
bool isXClientHeldByGrab(const XClient *client);
void recalcXClientBandWidth(XClient *client);

// Output towards a client. Nothing is queued for a client without
// transport (kept for its resources): its queue is gone.
uint8_t *sendDataToXClient(const void *message, uint32_t length, const char *swapFormat,
                           XClient *client);
void sendResponseToXClient(const void *response, uint32_t length, const char *swapFormat,
                           XClient *client);
bool flushXClientResponses(XClient *client, uint64_t ms = 0);

// The client's name for log lines; client-given names are sanitised.
const char *translateXClient(XClient *client);
// Copies a client-given text into a name field: bytes of 0x80 or more
// become '?', control characters blanks, so it is safe in any log line.
void setXClientName(char *field, size_t fieldSize, const uint8_t *text, size_t length);
