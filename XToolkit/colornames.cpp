// Colour names: binary search by name, a walk by value.
#include "XToolkit/colornames.h"

static unsigned char asciiLower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

int compareColorName(const char *entryName, const char *name, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    unsigned char e = static_cast<unsigned char>(entryName[i]);
    if (!e)
      return -1; // the entry's name is shorter
    int difference = asciiLower(e) - asciiLower(static_cast<unsigned char>(name[i]));
    if (difference)
      return difference;
  }
  return entryName[length] ? 1 : 0;
}

int OsLookupColor(int, const char *name, unsigned length, unsigned short *red,
                  unsigned short *green, unsigned short *blue) {
  if (!name)
    return 0;
  int low = 0, high = colorNameCount - 1;
  while (low <= high) {
    int middle = (low + high) / 2;
    const ColorNameEntry &entry = colorNameTable[middle];
    int order = compareColorName(colorNameOf(entry), name, length);
    if (order == 0) {
      *red = static_cast<unsigned short>(entry.red * 257);
      *green = static_cast<unsigned short>(entry.green * 257);
      *blue = static_cast<unsigned short>(entry.blue * 257);
      return 1;
    }
    if (order < 0)
      low = middle + 1;
    else
      high = middle - 1;
  }
  return 0;
}

static bool endsInDigit(const char *name) {
  if (!*name)
    return false;
  const char *last = name;
  while (last[1])
    ++last;
  return *last >= '0' && *last <= '9';
}

const char *lookupXColorName(unsigned short red, unsigned short green, unsigned short blue) {
  unsigned r = red / 257u, g = green / 257u, b = blue / 257u;
  const char *found = nullptr;
  for (int i = colorNameCount - 1; i >= 0; --i) {
    const ColorNameEntry &entry = colorNameTable[i];
    if (entry.red != r || entry.green != g || entry.blue != b)
      continue;
    const char *name = colorNameOf(entry);
    if (!found || !endsInDigit(name))
      found = name;
  }
  return found;
}
