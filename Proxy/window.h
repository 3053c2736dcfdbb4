// The proxy's window tree and window bookkeeping.
#pragma once

#include "Proxy/records.h"

void freeResponseInfo(ResponseWindowInfo *info);
void freeKeptResponseInfos();
