// The resource table and per-head resource ids.
#pragma once

#include "Base/base.h"

bool InitClientResources(uint32_t clientNumber);
void FreeAllResources();
