// The host-access requests: ChangeHosts, ListHosts and SetAccessControl act
// on the proxy's own host list (Proxy/access/access.h) and never reach the
// real server, so they live with it in the access layer. Their rows enter
// the dispatch tables with the request families' (through the upcall
// table). Main thread only.
#pragma once

#include "Proxy/wire/xcore.h"

// Enters the rows of the requests below into the dispatch tables.
void registerXHostRequests();

XStatus onXChangeHosts(XCall &call);
XStatus onXListHosts(XCall &call);
XStatus onXSetAccessControl(XCall &call);
