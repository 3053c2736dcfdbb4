#include "Proxy/wire/byteswap.h"

#include "Base/logging.h"
#include "Proxy/wire/xkbwire.h"
#include "Proxy/wire/xprotocol.h"

#include <algorithm>
#include <array>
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

// The font information of a QueryFont reply and of each ListFontsWithInfo
// reply: a 60-byte fixed part, the properties (an atom and a value each),
// then, for QueryFont alone, the character infos (six 16-bit values each).
// The font name of a ListFontsWithInfo reply stays as it is.
constexpr const char *fontInfoFixedFormat = "bbsissssssissssssissssbbbbssi";
constexpr uint32_t fontInfoFixedSize = xproto::QueryFontReply::size;
constexpr uint32_t fontPropertySize = 8;
constexpr uint32_t charInfoSize = 12;
static_assert(xproto::ListFontsWithInfoReply::size == fontInfoFixedSize &&
              xproto::ListFontsWithInfoReply::propertiesLen == xproto::QueryFontReply::propertiesLen);

void swapFontInfo(bool toClient, uint8_t *start, uint8_t *end, bool charInfos) {
  if (end - start < static_cast<ptrdiff_t>(fontInfoFixedSize)) {
    swapf(fontInfoFixedFormat, start, end);
    return;
  }
  // Counts are read in the proxy's order: before converting going to a
  // client, after converting coming from one.
  auto counts = [&](uint32_t *properties, uint32_t *infos) {
    *properties = loadField<uint16_t>(start + xproto::QueryFontReply::propertiesLen);
    *infos = loadField<uint32_t>(start + xproto::QueryFontReply::charInfosLen);
  };
  uint32_t properties = 0, infos = 0;
  if (toClient)
    counts(&properties, &infos);
  swapf(fontInfoFixedFormat, start, end);
  if (!toClient)
    counts(&properties, &infos);
  uint8_t *p = start + fontInfoFixedSize;
  uint64_t propertyBytes = uint64_t{properties} * fontPropertySize;
  uint8_t *propertiesEnd = propertyBytes < static_cast<uint64_t>(end - p) ? p + propertyBytes : end;
  swapItems(p, propertiesEnd, 4);
  if (!charInfos)
    return;
  p = propertiesEnd;
  uint64_t infoBytes = uint64_t{infos} * charInfoSize;
  swapItems(p, infoBytes < static_cast<uint64_t>(end - p) ? p + infoBytes : end, 2);
}

void swapListFontsWithInfoReply(bool toClient, uint8_t *start, uint8_t *end) {
  swapFontInfo(toClient, start, end, false);
}

void swapQueryFontReply(bool toClient, uint8_t *start, uint8_t *end) {
  swapFontInfo(toClient, start, end, true);
}

// The converters by layout number; the numbers of layouts not built yet
// stay empty and are refused where a format names them.
std::array<SwapLayout, swapLayoutCount> makeLayouts() {
  std::array<SwapLayout, swapLayoutCount> table{};
  table[35] = swapListFontsWithInfoReply;
  table[36] = swapQueryFontReply;
  for (int n = xkbwire::firstLayout; n <= xkbwire::lastLayout; ++n)
    table[n] = xkbwire::findLayout(n);
  return table;
}

std::array<SwapLayout, swapLayoutCount> layouts = makeLayouts();

void runLayout(long number, uint8_t *position, uint8_t *end) {
  long index = labs(number);
  if (index >= swapLayoutCount || !layouts[index]) {
    logUNE();
    return;
  }
  if (position < end)
    layouts[index](number < 0, position, end);
}

} // namespace

void registerSwapLayout(int number, SwapLayout layout) {
  if (number >= 0 && number < swapLayoutCount)
    layouts[number] = layout;
}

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
