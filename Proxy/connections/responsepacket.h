// Response packets and ordered delivery: everything that answers one
// client sequence number is collected until a NoOp round trip has come back
// on every server connection of the client, then delivered in sequence
// order, structure events first, exposures merged, one error per request.
// Reply, event and error handlers hand on what the servers sent through
// forwardXReply, forwardXEvent and forwardXError, for the client of their
// response context; messages the proxy composes go through sendToXClient.
//
// Ownership: packets hang in their client's list (XClient::responsePackets)
// in sequence order; delivered ones go to the free list in the
// DisplayContext and are reused; that list is emptied by
// freeResponsePacketFreeList (when a master display closes and at a
// reset). A departing client's packets are freed by freeResponsePackets.
// Entries and their regions belong to their packet. Main thread only.
#pragma once

#include "Base/base.h"
#include "Proxy/wire/records.h"
#include "Proxy/wire/xcore.h"

struct Region;

struct ResponseEntry {
  ResponseEntry *next;
  ResponseEntry *previous;
  uint32_t length;
  const char *swapFormat;
  Word flag; // the Region of an exposure (or none); the caller's word otherwise
  // the message bytes follow
};

struct ResponsePacket {
  ResponsePacket *next;
  ResponsePacket *previous;
  uint32_t sequence;
  uint8_t errorStored;
  uint8_t outstanding;
  // It went to the end of the list when it was made: every packet behind
  // it was made later, with its serial or a later one.
  uint8_t appended;
  uint32_t serial;   // of its round trip, which later packets may share
  uint64_t requests; // the client's requests written when the round trip went out
  uint64_t bytes;    // of the messages it holds
  ResponseEntry *structureEvents;
  ResponseEntry *visibilityEvents;
  ResponseEntry *exposures;
  ResponseEntry *others; // also every sent event (type with 0x80), exposures included
};

// A crossing event in a packet is delivered only with this bit in its flag.
constexpr Word responseCrossingWanted = 0x80000000u;

// A translated reply, event or error of a server for the call's client: a
// reply or error answers the call's sequence, an event the one in its bytes.
// A reply's length field is made from the `length` bytes that go, so one a
// handler shortened or lengthened keeps the client's stream framed.
void forwardXReply(const XResponseCall &call, uint8_t *reply, uint32_t length,
                    const char *swapFormat);
void forwardXEvent(const XResponseCall &call, const uint8_t *event, uint32_t length,
                    const char *swapFormat, Word flag);
void forwardXError(const XResponseCall &call, const uint8_t *error, const char *swapFormat);
void sendToXClient(const uint8_t *message, uint32_t length, const char *swapFormat,
                   XClient *client);
void sendEventToXClient(const uint8_t *event, const char *swapFormat, XClient *client);
// A composed core event caused by a request of `requester` that the servers
// are still answering: always collected, and its packet settles only once
// the request has been answered on the requester's connections too, so it
// goes out in the packet's order after what the servers send for it.
void sendEventAfterServersToXClient(const uint8_t *event, const char *swapFormat, XClient *client,
                                    XClient *requester);
void sendReplyToXClient(uint8_t *reply, uint32_t length, const char *swapFormat, XClient *client);

ResponsePacket *findResponsePacket(XClient *client, uint32_t sequence);
ResponsePacket *createAndSyncResponsePacket(XClient *client, uint32_t sequence);
// False when the message was dropped (a second error, no memory); the
// caller counts what was added in its client's packet bytes.
bool addToResponsePacket(const uint8_t *message, uint32_t length, const char *swapFormat,
                         Word flag, ResponsePacket *packet);
void flushResponsePackets(XClient *client, ResponsePacket *upTo);
void freeResponsePackets(XClient *client);
void freeResponsePacketFreeList(); // also whenever the master display closes
uint32_t countFreeResponsePackets(); // for tests and diagnostics
// The display context's part back to its start: no packet kept, none
// waiting to be drained, serials from 1 again.
void resetXResponsePackets();

// For the event handlers that merge what several heads report: an entry's
// message bytes, and taking an entry out of its packet (its region freed).
inline uint8_t *responseEntryBytes(ResponseEntry *entry) {
  return reinterpret_cast<uint8_t *>(entry + 1);
}
void removeFromResponsePacket(ResponsePacket *packet, ResponseEntry *entry);
