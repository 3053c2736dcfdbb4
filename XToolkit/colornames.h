// The built-in colour-name table: the classic X11 colour-name database (752
// names with 8-bit red, green and blue), looked up by name and by value.
//
// Ownership: the table and its name block are constant data generated at
// build time from XToolkit/colornames.txt; names handed out point into the
// block and are never freed. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct ColorNameEntry {
  uint8_t red, green, blue;
  uint16_t name; // offset of the name in colorNameBlock
};

constexpr int colorNameCount = 752;

// Sorted by name without regard to case; of two names with the same start
// the shorter comes first.
extern const ColorNameEntry colorNameTable[colorNameCount];
extern const char colorNameBlock[];

inline const char *colorNameOf(const ColorNameEntry &entry) { return colorNameBlock + entry.name; }

// How the terminated entry name orders against the first `length` bytes of
// `name`, without regard to case: below 0 when the entry comes first, 0 when
// both are the same name, above 0 when the given name comes first (also
// when it is a proper prefix of the entry's name).
int compareColorName(const char *entryName, const char *name, size_t length);

// Looks up `length` bytes of `name` (not terminated) without regard to case;
// on a hit writes the values scaled to 16 bits (x 257) and answers 1, else
// answers 0 and leaves the outputs alone. The screen is not consulted.
int OsLookupColor(int screen, const char *name, unsigned length, unsigned short *red,
                  unsigned short *green, unsigned short *blue);

// The name of the colour whose 8-bit values are the 16-bit ones divided by
// 257: the alphabetically first such name that does not end in a digit,
// else the last one; null when no entry has these values.
const char *lookupXColorName(unsigned short red, unsigned short green, unsigned short blue);
