// The host-access requests: ChangeHosts, ListHosts and SetAccessControl act
// on the proxy's own host list (Proxy/access/access.h) and never reach the
// real server. Main thread only; handlers follow the contract of xcore.h.
#pragma once

#include <cstdint>

// Fills the rows of the requests below into the dispatch tables.
void registerXHostHandlers();

void onXChangeHosts(uint8_t *request, uint32_t length);
void onXListHosts(uint8_t *request, uint32_t length);
void onXSetAccessControl(uint8_t *request, uint32_t length);
