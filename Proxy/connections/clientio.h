// A client's input and output: reading its requests and handing them to
// the decoder, the output queued towards it and written in batches, the
// back-pressure between it and its server connections (a client not read
// is still watched for leaving), the proxy's server grab, the waits until
// the servers have handled what was written for clients (a request that
// waits for them without holding up the others, and the synchronous
// round trips, bounded), and the pointer position asked after such a wait.
//
// Ownership: a client's input buffer, output queue, orders and waiting
// request (XSuspendedRequest, a heap copy freed when it has run again or
// when the client closes) belong to its XClient record (clients.h); the
// output batch under way and the serials of the waits are the
// DisplayContext's. Main thread only.
#pragma once

#include "Base/error.h"
#include "Base/orders.h"
#include "Proxy/model/xclient.h"
#include "Proxy/wire/records.h"

#include <cstdint>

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
// after reading may go on: in the loop's next pass, after the other ready
// descriptors. Any wait here caps a client that streams faster than its
// servers drain (x11perf's small objects ran at a quarter of their speed
// with 8 ms).
constexpr uint64_t bufferedDecodeDelay = 0;
// Messages at least this long skip the copy into an empty output queue.
constexpr uint32_t directWriteSize = 16384;

Word onXRequestsToReadAndDecode(Word client);
Word onXRequestsInBufferToDecode(Word client);
Word sendXClientResponses(Word client);
// The output queue's first-data hook of a new client: outside a batch of
// that client, a write order is set up for what was queued.
void onXClientFirstData(Word client);

void grabServer(XClient *client);
void ungrabServer();
bool isXClientHeldByGrab(const XClient *client);
void recalcXClientBandWidth(XClient *client);
// Whether what the proxy holds for the client (its output queue and the
// messages its response packets keep) has passed the limit past which it
// is not read: its request decoding stops there too, and resumes as the
// output drains.
bool isXClientOutputFull(const XClient *client);
// Whether the back-pressure rules let the client's requests be read now.
bool mayReadXClient(const XClient *client);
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
// thread, each connection at most twice xServerWaitLimit (an exit signal
// still ends the wait). A request handler uses waitsForXServers instead,
// or first, so that what it waits for here is its own few requests.
Error syncXClientRequests(XClient *client);
Error syncAllXClientRequests();
Error syncFlushNecessaryXClientRequests();
Error syncAwaitNecessaryXClientRequests();
// Whether the call's request must first wait until the client's servers
// have carried out everything written for the client before it. The first
// time, a round trip starts on each of the client's server connections,
// the request is kept and the client's decoding stops behind it: the
// answer is true, and the handler returns at once, having done nothing.
// Once every round trip is back, the request runs again from the start and
// the answer is false; so it is when nothing can be waited on. Other
// clients are served meanwhile; this one's later requests stay queued, and
// its answers keep their order. A handler asks before anything it does.
bool waitsForXServers(XCall &call);
// The same wait for a condition instead: while `ready(data)` does not hold
// (it is asked every xReadyCheckMs), the request is kept and nothing after
// it is decoded; then it runs again from the start, and the answer is
// false. False at once when it cannot wait (and on the run after a wait).
constexpr uint64_t xReadyCheckMs = 5;
bool waitsUntilReady(XCall &call, bool (*ready)(Word data), Word data);
// Whether requests for the client wait in the proxy for a server to take
// them: a flush would wait for that server.
bool hasXServerOutputQueued(const XClient *client);
// A closing client's waiting request, and the watch on its socket, go.
void endXClientSuspension(XClient *client);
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
