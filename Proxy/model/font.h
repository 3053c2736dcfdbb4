// The proxy's record of a font a client opened: its id, the graphics
// contexts that hold it besides the id, and the name it was opened by.
//
// Ownership: openXFont makes the record and appends it to the display's
// font list; the caller registers the id under the font type, and from then
// on the resource table owns it. Freeing the id drops the id's hold; the
// record goes with the last hold (unuseXFont), so a font closed while GCs
// still use it stays, with id 0, until the last of them lets go. Holders
// add a hold with useXFont. Main thread only.
#pragma once

#include "Proxy/wire/records.h"

#include <cstddef>
#include <cstdint>

struct XFont {
  XFont *next;
  XFont *previous;
  uint32_t id;        // 0 once the client has closed it while GCs still hold it
  uint32_t extraUses; // holders besides the id
  char *name;         // as given to OpenFont, zero-terminated
};

// A new record for `id` with a copy of the name, at the end of the
// display's font list; null when memory runs out. Enters the font type's
// free function in the resource table.
XFont *openXFont(uint32_t id, const char *name, size_t nameLength);
void useXFont(XFont *font);
// Drops one hold: with holders left, one of them, and the id when `id` is
// the font's id; with none left, the record.
void unuseXFont(XFont *font, uint32_t id);
