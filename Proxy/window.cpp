// Stand-in until the window tree lands: no info is ever kept.
#include "Proxy/window.h"

void freeResponseInfo(ResponseWindowInfo *) {}
void freeKeptResponseInfos() {}
