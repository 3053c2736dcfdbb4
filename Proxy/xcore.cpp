// Stand-in until the decoders land.
#include "Proxy/xcore.h"

void initXCore() {}
