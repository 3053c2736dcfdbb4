// The display's listening endpoints on every transport: thin wrappers over
// the transport library that open, reset and close the listeners, accept a
// client's connection on one and close it, and name a peer's address; the
// transport library's diagnostics go to the log through here.
//
// Ownership: listeners are made by openListenConnections (the array with
// them) and each is freed by closeListenConnection. A connection accepted
// by openClientConnection belongs to whoever took it (a client record,
// clients.h) until closeClientConnection. An XProxyPort and its orders
// belong to the process that made it. Main thread only.
#pragma once

#include "Base/orders.h"
#include "Proxy/model/xclient.h"
#include "Proxy/wire/records.h"

// One listening port of the display and its orders.
struct XProxyPort {
  XProxyPort *next;
  XProxyPort *previous;
  XListenConnection *listener;
  Order *readableOrder;
  Order *pendingAcceptOrder;
};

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
