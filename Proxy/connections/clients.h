// Client listeners and clients: the display's listening endpoints on every
// transport, the XClient record of one connected client, its reading,
// writing, back-pressure and removal.
//
// Ownership: XClient records (Proxy/model/xclient.h) are made by newXClient
// and freed by removeXClient (or, when kept for their retained resources, by
// the reset's removal). Listeners are made by openListenConnections and freed by
// closeListenConnection. A client's transport, orders and buffers belong to
// it and go with closeXClientConnection; closed clients' last output and
// the output batch are the DisplayContext's. Main thread only.
#pragma once

#include "Base/buffer.h"
#include "Base/error.h"
#include "Base/orders.h"
#include "Base/outbuffer.h"
#include "Proxy/model/xclient.h"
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
// The longest a closed client's last output is kept for writing: it goes
// out in the order loop as the socket takes it, and what a client that does
// not read has left at the deadline is dropped.
constexpr uint64_t clientCloseFlushLimit = 3000;
// Messages at least this long skip the copy into an empty output queue.
constexpr uint32_t directWriteSize = 16384;

// Listeners and connections: thin wrappers over the transport library.
XListenConnection **openListenConnections(const int *displayNumbers, int count, int *listenerCount);
int getListenConnectionFd(const XListenConnection *listener);
bool isListenConnectionLocal(const XListenConnection *listener);
bool resetListenConnection(XListenConnection *listener);
void closeListenConnection(XListenConnection *listener);
bool isXDisplayNumberUnused(int displayNumber); // tries to listen on it
XClientTransport openClientConnection(XListenConnection *listener, int *fd);
void closeClientConnection(XClientTransport connection);
const char *getXClientIPAddress(XClientTransport connection);

XClient *newXClient(XProxyPort *port);
// Makes a client on a descriptor already connected (a socketpair in tests,
// an accepted socket here); the client owns the descriptor from then on.
XClient *newXClientOnDescriptor(int fd, XClientTransport transport, bool local);
// A new client's resource slot is prepared by the resource table (a test
// may put its own in the upcall table); a client whose slot fails is
// refused.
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
// Whether what the proxy holds for the client (its output queue and the
// messages its response packets keep) has passed the limit past which it
// is not read: its request decoding stops there too, and resumes as the
// output drains.
bool isXClientOutputFull(const XClient *client);
// Closed clients' last output still being written (for tests) and its
// end: everything left is dropped and the sockets closed (at exit).
uint32_t countClosingXClientOutputs();
void dropClosingXClientOutputs();
// The display context's part back to its start: no closing output, no
// batch (outside a pass of the order loop none runs).
void resetXClientOutputs();

// Waiting until the servers have handled everything written for clients.
// The first two start the synchronous round trip on every server
// connection of the client (of every established client), clear the
// heads' background windows and await each. The flush form starts one on
// every connection of an established client that has output queued and
// marks it; the await form waits on exactly the marked connections and
// clears their marks. Each returns the first error; all block the main
// thread without a time limit (an exit signal still ends the wait).
Error syncXClientRequests(XClient *client);
Error syncAllXClientRequests();
Error syncFlushNecessaryXClientRequests();
Error syncAwaitNecessaryXClientRequests();
// The head under the pointer and its meta-screen position: asked of the
// pointer head's server after a round trip on the client's connections
// (whose failure is returned), unless the tracking of a grabbed pointer
// keeps the record current; the record when the server names no head.
Error getPointerPosition(XClient *client, XHead **head, int32_t *x, int32_t *y);

// Output towards a client. Nothing is queued for a client without
// transport (kept for its resources): its queue is gone. A message of at
// least directWriteSize bytes for a client with nothing queued is written
// at once, from the caller's bytes.
uint8_t *sendDataToXClient(const void *message, uint32_t length, const char *swapFormat,
                           XClient *client);
void sendResponseToXClient(const void *response, uint32_t length, const char *swapFormat,
                           XClient *client);
bool flushXClientResponses(XClient *client, uint64_t ms = 0);
// Output queued for a client while a batch of its requests, or of its
// server's responses, is handled is written when the batch ends, before
// the loop waits again; only what the socket does not take waits for it
// to be writeable. Begin returns the batch it interrupts; end takes the
// client, or null when it went meanwhile, and that earlier batch.
XClient *beginXClientOutputBatch(XClient *client);
void endXClientOutputBatch(XClient *client, XClient *previous);

// The client's name for log lines; client-given names are sanitised.
const char *describeXClient(XClient *client);
// Copies a client-given text into a name field: bytes of 0x80 or more
// become '?', control characters blanks, so it is safe in any log line.
void setXClientName(char *field, size_t fieldSize, const uint8_t *text, size_t length);
