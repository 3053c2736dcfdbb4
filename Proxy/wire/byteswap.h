// Byte-order conversion of X messages by swap formats.
//
// A format is a string of letters read left to right over the message:
// b skips a byte; s, i, l swap one 16-, 32- or 64-bit field; S, I, L swap the
// rest as an array; [ ... ] repeats a group until a field no longer fits;
// H<n> hands the rest to special layout |n| (negative: going to a client).
// Nothing at or after `end` is read or written. Main thread only.
#pragma once

#include "Base/base.h"

void swapf(const char *format, uint8_t *start, uint8_t *end);
void swapArray(uint8_t *items, size_t count, size_t itemSize, const char *format);

constexpr uint16_t swapCard16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
constexpr uint32_t swapCard32(uint32_t v) { return __builtin_bswap32(v); }
constexpr uint64_t swapCard64(uint64_t v) { return __builtin_bswap64(v); }

// A field of a message in a peer's byte order.
inline uint16_t loadCard16(const uint8_t *p, bool swapped) {
  uint16_t v = loadField<uint16_t>(p);
  return swapped ? swapCard16(v) : v;
}
inline uint32_t loadCard32(const uint8_t *p, bool swapped) {
  uint32_t v = loadField<uint32_t>(p);
  return swapped ? swapCard32(v) : v;
}

// A special layout converts the rest of a message whose layout depends on
// counts inside it (swaplayouts.h lists them). `toClient` is set for
// messages going to a client (still in the proxy's order when the layout
// starts).
using SwapLayout = void (*)(bool toClient, uint8_t *position, uint8_t *end);
