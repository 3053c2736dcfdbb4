// A walk over the rest of one message for the special swap layouts: blocks
// converted by a format, item arrays, skips. Counts are read in the proxy's
// byte order: before a block is converted for a message going to a client,
// after it is converted for one coming from a client. Whatever does not fit
// before the end is converted as far as it goes and ends the walk; nothing
// at or past the end is read or written.
//
// Ownership: the walk points into a message its caller owns; no state
// outlives it.
#pragma once

#include "Proxy/wire/byteswap.h"

#include <cstdint>

constexpr uint64_t swapPad4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

struct SwapWalk {
  bool toClient;
  uint8_t *p;
  uint8_t *end;
  bool stopped = false;

  uint64_t left() const { return stopped ? 0 : static_cast<uint64_t>(end - p); }
  bool going() const { return !stopped; }
  void stop() {
    stopped = true;
    p = end;
  }
  bool skip(uint64_t n) {
    if (stopped || n > left()) {
      stop();
      return false;
    }
    p += n;
    return true;
  }
  // `size` bytes converted by `format`; `read` sees them in the proxy's order.
  template <typename Read> bool block(const char *format, uint64_t size, Read read) {
    if (stopped)
      return false;
    if (size > left()) {
      swapf(format, p, end);
      stop();
      return false;
    }
    if (toClient)
      read(static_cast<const uint8_t *>(p));
    swapf(format, p, p + size);
    if (!toClient)
      read(static_cast<const uint8_t *>(p));
    p += size;
    return true;
  }
  bool block(const char *format, uint64_t size) {
    return block(format, size, [](const uint8_t *) {});
  }
  // n items of 2, 4 or 8 bytes, each converted.
  bool items(uint64_t n, uint64_t size) {
    if (stopped)
      return false;
    bool fits = n <= left() / size;
    uint8_t *stopAt = fits ? p + n * size : end;
    swapf(size == 2 ? "S" : size == 4 ? "I" : "L", p, stopAt);
    if (!fits) {
      stop();
      return false;
    }
    p = stopAt;
    return true;
  }
  bool atoms(uint64_t n) { return items(n, 4); }
  // A 16-bit length, that many bytes, padded to a multiple of 4 in all.
  bool countedString() {
    uint32_t length = 0;
    if (!block("s", 2, [&](const uint8_t *b) { length = loadField<uint16_t>(b); }))
      return false;
    return skip(swapPad4(2 + uint64_t{length}) - 2);
  }
  // Entries of a fixed size, each converted by one format.
  bool records(uint64_t n, const char *format, uint64_t size) {
    for (uint64_t i = 0; i < n && going(); ++i)
      block(format, size);
    return going();
  }
};
