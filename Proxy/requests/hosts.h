// The host-access requests: ChangeHosts, ListHosts and SetAccessControl act
// on the proxy's own host list (Proxy/access/access.h) and never reach the
// real server. Main thread only; handlers follow the contract of xcore.h.
#pragma once

#include "Proxy/wire/xcore.h"

#include <cstdint>

// Fills the rows of the requests below into the dispatch tables.
void registerXHostRequests();

XStatus onXChangeHosts(XCall &call);
XStatus onXListHosts(XCall &call);
XStatus onXSetAccessControl(XCall &call);
