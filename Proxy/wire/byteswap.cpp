#include "Proxy/wire/byteswap.h"

#include "Base/logging.h"
#include "Proxy/wire/swaplayouts.h"

#include <algorithm>
#include <cstdlib>

namespace {

inline void reverse(uint8_t *p, size_t n) { std::reverse(p, p + n); }

// Swaps every whole item from `p` to `end`.
void swapItems(uint8_t *p, uint8_t *end, size_t size) {
  while (end - p >= static_cast<ptrdiff_t>(size)) {
    reverse(p, size);
    p += size;
  }
}

void runLayout(long number, uint8_t *position, uint8_t *end) {
  const SwapLayoutRow *layout = findSwapLayout(number);
  if (!layout) {
    logUNE();
    return;
  }
  if (position < end)
    layout->convert(number < 0, position, end);
}

} // namespace

void swapf(const char *format, uint8_t *start, uint8_t *end) {
  uint8_t *p = start;
  const char *group = nullptr;
  for (const char *f = format; *f; ++f) {
    size_t size = 0;
    switch (*f) {
    case 'b':
      // Past the end the next field does not fit, which ends the conversion;
      // stopping here keeps the pointer inside the message.
      if (p >= end)
        return;
      ++p;
      continue;
    case 's':
      size = 2;
      break;
    case 'i':
      size = 4;
      break;
    case 'l':
      size = 8;
      break;
    case 'S':
      swapItems(p, end, 2);
      return;
    case 'I':
      swapItems(p, end, 4);
      return;
    case 'L':
      swapItems(p, end, 8);
      return;
    case '[':
      group = f;
      continue;
    case ']': {
      if (!group)
        return; // a group end without a start: nothing sensible follows
      f = group; // the loop's ++f moves to the group's first letter
      continue;
    }
    case 'H': {
      char *after;
      long number = strtol(f + 1, &after, 10);
      if (after == f + 1) {
        logUNE();
        continue;
      }
      runLayout(number, p, end);
      return;
    }
    default:
      logUNE();
      continue;
    }
    if (end - p < static_cast<ptrdiff_t>(size))
      return;
    reverse(p, size);
    p += size;
  }
}

void swapArray(uint8_t *items, size_t count, size_t itemSize, const char *format) {
  for (size_t i = 0; i < count; ++i)
    swapf(format, items + i * itemSize, items + (i + 1) * itemSize);
}
