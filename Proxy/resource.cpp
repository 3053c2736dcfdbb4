// Stand-in until the resource table lands.
#include "Proxy/resource.h"

bool InitClientResources(uint32_t) { return true; }
void FreeAllResources() {}
