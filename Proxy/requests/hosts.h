// The host-access requests: ChangeHosts, ListHosts and SetAccessControl act
// on the proxy's own host list (Proxy/access/access.h) and never reach the
// real server. Main thread only; handlers follow the contract of xcore.h; requests.h registers them.
#pragma once

#include <cstdint>

#include "Proxy/wire/xcore.h"

XStatus onXChangeHosts(XCall &call);
XStatus onXListHosts(XCall &call);
XStatus onXSetAccessControl(XCall &call);
