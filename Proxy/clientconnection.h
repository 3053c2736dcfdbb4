// Client listeners and clients.
//
// Ownership: XClient records are made by newXClient and freed by
// removeXClient; listeners by openListenConnections and
// closeListenConnection. Main thread only.
#pragma once

#include "Base/error.h"
#include "Proxy/records.h"

struct XProxyPort;

struct XClient {
  XClient *next;
  XClient *previous;
  uint32_t number;
  int fd;
  uint8_t removedForReset;
};

XListenConnection **openListenConnections(const int *displayNumbers, int count, int *listenerCount);
int getListenConnectionFd(const XListenConnection *listener);
bool isListenConnectionLocal(const XListenConnection *listener);
bool resetListenConnection(XListenConnection *listener);
void closeListenConnection(XListenConnection *listener);

extern XClient *currentClient;

XClient *newXClient(XProxyPort *port);
void removeXClient(XClient *client, const char *reason, int orderly);
