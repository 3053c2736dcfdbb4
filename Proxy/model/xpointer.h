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

// The head of `server` whose server root is `root` and whose server
// rectangle, grown by its border, lies nearest to the server point
// (Manhattan distance, 0 inside; the first of equal distances), with the
// point in meta-screen coordinates. A point outside the head's logical
// rectangle is clamped into it and `clipped` set. False without such a head
// (the point unchanged), and with the FixPointerCoordinates workaround for
// a point outside the head's server rectangle (converted, not clamped).
bool findXHeadByServerPosition(const XServer *server, uint32_t root, int32_t x, int32_t y,
                               XHead **head, int32_t *metaX, int32_t *metaY, bool *clipped);
// A server time for a client; a time newer than the last server time seen
// becomes it. CurrentTime passes unchanged.
uint32_t time2client(uint32_t serverTime);
