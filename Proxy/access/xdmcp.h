// The proxy as an XDMCP display: it finds a display manager (by query,
// broadcast or indirect query), asks it for a session, lets it manage the
// display and keeps the session alive; the session's end resets the proxy,
// or ends it with `once`. Packets are read and written with libXdmcp on an
// IPv4 UDP socket watched by the order loop.
//
// Only packets from the manager talked to are taken: before one answered,
// Willing from the configured manager (or from anyone for broadcast and
// indirect queries); after, only from the manager that answered. With a
// key configured, a manager that does not authenticate is refused. The key
// text is never logged.
//
// Ownership: the state is the display context's XdmcpDisplay; its socket
// and orders are made by XdmcpInit and go with resetXdmcp (the display
// context's whole reset), which a proxy's reset skips. Main thread only.
#pragma once

#include "Proxy/model/context.h"

#include <cstdint>
#include <netinet/in.h>

constexpr const char *xdmAuthenticationName = "XDM-AUTHENTICATION-1";

int XdmcpOptions(int count, char **options, int index);
void XdmcpInit();
void XdmcpReset();
// A client connection was accepted or admitted: the first one after the
// manager was told to manage the display is the session's.
void XdmcpOpenDisplay(int fd);
// A client connection closed: the session's ends the session.
void XdmcpCloseDisplay(int fd);
void XdmcpRegisterConnection(uint16_t type, const uint8_t *address, uint16_t length);
void XdmcpRegisterBroadcastAddress(const sockaddr_in *address);
void XdmcpRegisterAuthorizations();
void XdmcpRegisterAuthorization(const char *name, uint16_t length);
void XdmcpRegisterAuthentication(const XdmcpAuthentication &authentication);
void XdmcpSetAuthentication(const uint8_t *name, uint16_t length);
bool XdmcpCheckAuthentication(const uint8_t *name, uint16_t nameLength, const uint8_t *data,
                              uint16_t dataLength, uint16_t opcode);
bool XdmcpAddAuthorization(const uint8_t *name, uint16_t nameLength, uint8_t *data,
                           uint16_t dataLength);
void XdmcpRegisterManufacturerDisplayID(const char *id, uint16_t length);
void XdmcpRegisterDisplayClass(const char *name, uint16_t length);

// The packet handling and the time-out, as the order loop calls them;
// exposed for tests that play the manager.
void XdmcpReceive(const uint8_t *packet, size_t length, const sockaddr_in *from);
void XdmcpTimeout();
// When the next time-out is due (loop clock ms, 0: none).
uint64_t XdmcpTimeoutTime();
XdmcpState XdmcpCurrentState();
// The session's client left and nothing was asked for since: the protocol
// waits for XdmcpReset.
bool XdmcpSessionEnded();

// The display context's part back to its start: socket closed, orders
// cancelled, nothing registered, the state off.
void resetXdmcp();
