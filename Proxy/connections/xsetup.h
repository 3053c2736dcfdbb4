// The connection set-up: the check of a client's set-up message, the
// set-up messages towards the real server on each of the client's server
// connections, the handling of the server's set-up reply, and the proxy's
// own set-up reply built from the meta screens.
//
// Ownership: nothing here is kept beyond a call; replies are written into
// the client's output queue. Main thread only.
#pragma once

#include "Base/error.h"
#include "Proxy/wire/records.h"

#include <cstdint>

// The fields of a client's set-up message, converted to the proxy's order.
// `name` and `data` point into the message.
struct XSetupMessage {
  uint8_t swapped;
  uint16_t majorVersion, minorVersion;
  uint16_t nameLength, dataLength;
  const uint8_t *name;
  uint8_t *data;
};

// Reads a set-up message of `length` bytes; an error when it is not one or
// its authorization fields reach beyond it.
Error parseXSetupMessage(uint8_t *message, uint32_t length, XSetupMessage *setup);

// Takes the client's set-up message (the whole of it, in the client's
// order).
void processXConnectionSetup(XClient *client, uint8_t *message, uint32_t length);
// Opens one server connection per real server, in the order of the server
// list; false at the first that cannot be opened.
bool connectClientToAllServers(XClient *client);
// The same, giving the first server that could not be reached (none when
// every connection was opened).
XServer *findUnconnectedXServer(XClient *client);

// Writes and remembers the set-up message on a server connection; false
// when its output queue cannot take it.
bool sendXSetupMessage(ServerConnection *connection, const char *authName, uint16_t nameLength,
                       const uint8_t *authData, uint16_t dataLength);
// Writes a Failed set-up reply with the reason into the client's output.
void sendFailedXSetupReply(XClient *client, const char *reason);
// Writes the proxy's set-up reply into the client's output queue; false
// when the queue cannot take it.
bool sendXProxySetupReply(XClient *client);

// The largest set-up reply the meta screens can give, and the reply itself
// for a client with this resource-id base, in the proxy's order; returns
// the bytes written (0 when `capacity` is too small).
uint32_t getXProxySetupReplyBound();
uint32_t buildXProxySetupReply(uint8_t *reply, uint32_t capacity, uint32_t resourceBase);
// The OR of every client's event mask on a meta screen's root window.
uint32_t getXRootWindowInputMasks(const XScreen *screen);
// The depths a meta screen offers, in the order of the depth blocks of the
// set-up reply (RENDER's format reply lists them the same way); their
// count, at most 255.
uint32_t getXScreenDepths(const XScreen *screen, uint8_t depths[256]);

constexpr const char *xSetupNotServed = "No X server serves this display";
constexpr const char *xSetupTableFull = "Maximum number of clients reached";
constexpr const char *xSetupVersionMismatch = "X protocol version mismatch";
constexpr const char *xSetupFailed = "setup failed";
constexpr const char *xSetupNoAuthorizationCheck = "No authorization check in place";
