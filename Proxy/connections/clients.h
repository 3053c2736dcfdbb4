// The life cycle of a connected client: the XClient record made on an
// accepted connection (or a descriptor given), found by number or id, its
// names for log lines, the time-out on its connection set-up, its removal
// (or keeping for its retained resources) and the closing of its
// connection, whose last output is still written for a while (so is a
// departing server connection's).
//
// Ownership: XClient records (Proxy/model/xclient.h) are made by newXClient
// and freed by removeXClient (or, when kept for their retained resources, by
// the reset's removal). A client's transport, orders and buffers belong to
// it and go with the closing of its connection; closed clients' last output
// is the DisplayContext's until written, timed out or dropped. Main thread
// only.
#pragma once

#include "Base/orders.h"
#include "Proxy/model/xclient.h"
#include "Proxy/wire/records.h"

#include <cstddef>
#include <cstdint>

struct XProxyPort;

// Client numbers 1..1023; 0 is the proxy itself.
// The longest a closed client's (or server connection's) last output is
// kept for writing: it goes out in the order loop as the socket takes it,
// and what a peer that does not read has left at the deadline is dropped.
constexpr uint64_t clientCloseFlushLimit = 3000;

XClient *newXClient(XProxyPort *port);
// Makes a client on a descriptor already connected (a socketpair in tests,
// an accepted socket here); the client owns the descriptor from then on.
XClient *newXClientOnDescriptor(int fd, XClientTransport transport, bool local);
// A new client's resource slot is prepared by the resource table (a test
// may put its own in the upcall table); a client whose slot fails is
// refused.
void removeXClient(XClient *client, const char *reason, int orderly);
// A client whose socket ended is removed ("Broken connection", orderly) at
// once when no departure is queued and the last one at once ended at least
// as long ago as it took; otherwise in the next passes of the loop, as many
// in each as fit in departureStepTime, so that many leaving at once
// neither stall the others nor keep the loop from its signals. A step waits until the real
// server has answered a round trip sent after the step before (on a
// connection of a client that stays), or departureServerWait at most: the
// server frees what the departed clients made, and the others' requests
// would queue behind that. Meanwhile a client is marked departing and
// neither it nor its server connections are read; any other removal of it
// happens at once.
constexpr uint64_t departureStepTime = 5;    // ms
constexpr uint64_t departureServerWait = 250; // ms
void removeXClientSoon(XClient *client);
XClient *findXClientByNumber(uint32_t number);
XClient *findXClientByXid(uint32_t xid);
const char *getXClientHost(XClient *client);
// The lowest client number not in use, 0 when all are taken.

// A closing connection's last output: written at once as far as the
// socket takes it; the rest, with the socket (and its transport), is taken
// over and written as the peer takes it until clientCloseFlushLimit, then
// the socket closes. False when nothing was taken over (all written, a
// write error, no memory): the caller closes it. `peer` names it for the
// log line of what is dropped. Also for server connections, whose server
// is far behind.
bool closeWithOutput(OutBuffer *output, int fd, XClientTransport transport, const char *peer);
// Closed connections' last output still being written (for tests) and its
// end: everything left is dropped and the sockets closed (at exit).
uint32_t countClosingXClientOutputs();
void dropClosingXClientOutputs();

// The client's name for log lines; client-given names are sanitised.
const char *describeXClient(XClient *client);
// Copies a client-given text into a name field: bytes of 0x80 or more
// become '?', control characters blanks, so it is safe in any log line.
void setXClientName(char *field, size_t fieldSize, const uint8_t *text, size_t length);
