// The pointer across heads: crossing between heads in the physical space
// that all meta screens share.
//
// Ownership: the crossing records are part of their XHead; nothing here
// allocates. Main thread only.
#pragma once

#include "Proxy/model/xscreen.h"

#include <cstdint>

// Ratings of getXScreenCrossingPenalty that rule a head out.
constexpr uint32_t crossingImpossible = 0xffffffff;
constexpr uint32_t crossingImpossibleSelf = 0xfffffffe;

// How far the pointer leaving `from` at its source point has to travel to
// reach `to`; lower is nearer. Sets `to`'s destination point when `to` can
// be reached. Wrapping heads rate the far side with a far-away point, so
// the arithmetic is 64-bit and a reachable head never rates as impossible.
uint32_t getXScreenCrossingPenalty(const XCrossing *from, XCrossing *to);
