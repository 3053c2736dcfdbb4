// Server connections: one X connection of one client to the real server.
//
// What stands here is what the response decoder needs: the connection's
// input, its decoding state, the read position and the request key and
// sequence of the response being handled. Request memory, queued data and
// writing join it with their unit.
//
// Ownership: a ServerConnection belongs to its client, which ends it with
// the client. Main thread only; `currentServerConnection` is the connection
// whose responses are being decoded.
#pragma once

#include "Base/buffer.h"
#include "Proxy/records.h"
#include "Proxy/xcore.h"

struct ServerConnection {
  XClient *client;
  int fd;
  Buffer input;
  XDecodeState decoder;
  uint32_t readPosition;  // inside input, 0 between decoding runs
  uint16_t requestKey;    // of the request the response being handled answers
  uint16_t lastSequence;  // server sequence of the response being handled
};

extern ServerConnection *currentServerConnection;

// Finds the request that the response with this server sequence answers:
// sets the connection's request key and the client's answered sequence.
// Without request memory yet the key stays as it is and the client's
// current sequence is answered.
void identifyXRequest(ServerConnection *connection, uint16_t sequence);
// Queued data of the answered request under a tag; none yet.
Word popServerConnectionData(ServerConnection *connection, uint8_t tag);
void popUnusedServerConnectionData(ServerConnection *connection);
// Ends a connection whose server broke the protocol: decoding stops and
// its input is dropped.
void endServerConnection(ServerConnection *connection, const char *reason);
// The setup reply of the server; its answer to the client comes later.
void onXSetupReply(uint8_t *reply, uint32_t length);

// The answer path towards the connection's client. Until response packets
// order them, what is forwarded goes straight into the client's output.
void _forwardXReply(uint8_t *reply, uint32_t length, const char *swapFormat);
void _forwardXEvent(uint8_t *event, uint32_t length, const char *swapFormat, Word flag);
void _forwardXError(uint8_t *error, const char *swapFormat);

// Tags of queued connection data.
enum : uint8_t { serverDataNoOperation = 0x7f, serverDataPointer = 0xfe, serverDataCreation = 0xff };
