// XINERAMA, answered by the proxy from its meta screens: each head of a
// meta screen is one Xinerama screen. The head order is the meta screen's
// head list, walked backwards while the environment variable
// XineramaOrdering is "reverse" (read at every lookup). Main thread only.
#pragma once

#include "Proxy/wire/records.h"

#include <cstdint>

// The head with that Xinerama number in `screen`, or counted through all
// meta screens in list order when `screen` is null; null when there is none.
XHead *findXHeadByXineramaNumber(XScreen *screen, uint32_t number);
// The number of heads of `screen`, or of all meta screens when it is null.
uint32_t getXineramaHeads(XScreen *screen);
// Whether a head of `screen` lies elsewhere than the whole meta screen.
bool isXineramaActive(const XScreen *screen);
