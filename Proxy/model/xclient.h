// The record of one connected client, with what the layers below the
// connections read of it (its number, names, sequence, resources' owner);
// the connections layer (clients.h, clientio.h) makes, serves and removes it.
//
// Ownership: made by newXClient, freed by removeXClient or the reset's
// removal; its transport, orders and buffers belong to it. Main thread only;
// a handler is given the client it serves in its call, never by a global.
#pragma once

#include "Base/buffer.h"
#include "Base/orders.h"
#include "Base/outbuffer.h"
#include "Proxy/wire/records.h"
#include "Proxy/wire/xcore.h"

struct Region;
struct XEventSelectionLink;

struct _XtransConnInfo;
using XClientTransport = _XtransConnInfo *;

enum : uint8_t { closeDownDestroyAll = 0, closeDownRetainPermanent = 1, closeDownRetainTemporary = 2 };

// A request that waits until the client's server connections have carried
// out everything written before it (clientio.h, waitsForXServers): its
// copy, counted and in the proxy's byte order, runs again once every round
// trip is back. Nothing after it is decoded meanwhile.
struct XSuspendedRequest {
  uint8_t *request; // heap copy; null while no request waits
  uint32_t length;
  uint32_t serial;      // of the round trips that resume it, never 0
  uint32_t outstanding; // round trips not yet back
  uint8_t resumed;      // set while it runs again: its wait is over
  Order *resumeOrder;   // runs it again on the loop's next pass
  // Waiting for this to hold instead of round trips (waitsUntilReady), or null.
  bool (*ready)(Word data);
  Word readyData;
};

struct XClient {
  XClient *next;
  XClient *previous;
  uint32_t number;
  XClientTransport transport; // the accepted connection (none for a plain descriptor)
  int fd;                     // -1 once the client is closed: it has no transport then
  Order *readOrder;           // readable order, or the 8 ms decode order
  Order *holdOrder;           // while set, nothing more of the client is read or decoded
  Order *writeOrder;
  // While it is not read (held or paused), its socket is still read ahead
  // into the input, a bounded amount, so that a departure is seen at once.
  Order *departureOrder;
  Buffer input;
  OutBuffer output;
  XDecodeState decoder;
  ServerConnection **serverConnections;
  uint32_t serverConnectionCount;
  uint32_t requestCount; // low 16 bits: the current sequence number
  uint32_t locatedType;
  void *locatedRecord;
  XScreen *locatedScreen;
  Region *drawingRegion; // the area a drawing request covers, while restricted heads exist
  uint32_t lastEventSequence;
  uint32_t lastResponseType;
  ResponsePacket *responsePackets;
  uint8_t established;
  uint8_t impervious;
  // Like `holdOrder`, until the server answers a round trip of the proxy's
  // (what the client sent before has been carried out there).
  uint8_t heldForServer;
  XSuspendedRequest suspended;
  uint8_t removedForReset;
  // Its socket ended: it goes in one of the next passes of the loop, and
  // meanwhile nothing more of it, or of its servers, is read.
  uint8_t departing;
  uint8_t closeDownMode;
  uint8_t setupRepliesAwaited;
  uint8_t bigRequests;
  uint8_t local; // connected through a local transport
  void *passiveGrabs;
  // The client's event selections on windows, as requested and as the
  // servers apply them (Proxy/model/eventselections.h).
  XEventSelectionLink *requestSelections;
  XEventSelectionLink *responseSelections;
  void *glxState;
  void *inputState; // the input extension's, made and freed by its module
  uint32_t saveSetCount;
  uint32_t *saveSet;
  uint32_t serverErrors;
  uint32_t errorsSent; // X errors the proxy sent to the client
  // The requests written on its server connections, summed, when the last
  // round trip of a response packet came back: all of them are answered.
  uint64_t settledRequests;
  uint32_t pendingPackets; // response packets still waiting for their round trip
  uint64_t packetBytes;    // bytes of the messages those packets hold
  Order *setupTimer;       // ends a client whose set-up message does not come in time
  // The last request a server refused, and the request count when it did:
  // a request refused by several heads gives the client one error.
  uint32_t refusedSequence;
  uint32_t refusedAtCount;
  uint8_t refusedAny;
  // SYNC waits in which the server holds the client's server connection:
  // until they end, nothing else the proxy sends there is answered.
  uint16_t serverAwaits;
  char windowName[32];
  char className[32];
  char clientMachine[64];
};
