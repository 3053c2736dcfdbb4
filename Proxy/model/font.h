// The proxy's record of a font a client opened: its id, the graphics
// contexts that hold it besides the id, the name it was opened by, whether
// the real server is known to have it, and the glyph cursor images read
// from the server for it.
//
// Ownership: openXFont makes the record and appends it to the display's
// font list; the caller registers the id under the font type, and from then
// on the resource table owns it. Freeing the id drops the id's hold; the
// record goes with the last hold (unuseXFont), so a font closed while GCs
// still use it stays, with id 0, until the last of them lets go. Holders
// add a hold with useXFont. The record owns its glyph images and their
// bits, and its metrics (freed with XFreeFontInfo); they go with it, and
// resetXFonts frees whatever records are left. The display context owns the
// images kept by name (their own copies of names and bits). A font reopened under the same
// id is a new record: nothing read for the old one applies to it. Main thread
// only.
#pragma once

#include "Proxy/wire/records.h"

#include <X11/Xlib.h>

#include <cstddef>
#include <cstdint>

// A glyph cursor's image of a source character and a mask character: size,
// hot spot and client bitmaps (see xGetGlyphCursorValues); no mask bits
// without a mask font.
struct XGlyphImage {
  uint16_t width, height, hotX, hotY;
  uint8_t *source, *mask;
};

// One image kept on its source font; maskOpening names the mask font's
// record (0 without a mask), so a mask font closed and opened again under
// the same id misses.
struct XKeptGlyphImage {
  XKeptGlyphImage *next;
  uint16_t sourceCharacter, maskCharacter;
  uint64_t maskOpening;
  XGlyphImage image;
};

// Images of glyphs by font name, beyond the records that read them: a font
// opened again by name (every client's cursor font) finds its glyphs read.
// The mask is none or the source font itself; the names are the records'.
struct XNamedGlyphImage {
  XNamedGlyphImage *next;
  char *name;
  uint16_t sourceCharacter, maskCharacter;
  bool masked;
  XGlyphImage image;
};
constexpr uint32_t maxNamedGlyphImages = 512;
// Larger images are kept on their font record only.
constexpr size_t maxNamedGlyphBits = 16 * 1024;

// A font's metrics are kept for its glyph cursors up to this many
// characters; a larger font's are read each time.
constexpr size_t maxKeptFontMetricsCharacters = 1024;

// Images kept per font; past it the least recently used one goes. A cursor
// font has about 150 glyphs, so its whole set of shapes fits.
constexpr uint32_t maxKeptGlyphImages = 256;

struct XFont {
  XFont *next;
  XFont *previous;
  uint32_t id;        // 0 once the client has closed it while GCs still hold it
  uint32_t extraUses; // holders besides the id
  char *name;         // as given to OpenFont, zero-terminated
  uint64_t opening;   // this record's number among all opened ones, from 1
  bool onServer;      // the server answered a request naming it
  uint32_t glyphImageCount;
  XKeptGlyphImage *glyphImages; // most recently used first
  XFontStruct *metrics;         // the server's QueryFont answer for it, or null
};

// A new record for `id` with a copy of the name, at the end of the
// display's font list; null when memory runs out. Enters the font type's
// free function in the resource table.
XFont *openXFont(uint32_t id, const char *name, size_t nameLength);
void useXFont(XFont *font);
// Drops one hold: with holders left, one of them, and the id when `id` is
// the font's id; with none left, the record.
void unuseXFont(XFont *font, uint32_t id);
// Frees the records no resource holds any more, after all resources went,
// and the images kept by name.
void resetXFonts();
// What a name names may change with the server's font path: the images
// kept by name go.
void forgetNamedXGlyphImages();

// Keeps the metrics read for the font when it has at most
// maxKeptFontMetricsCharacters characters: true when the record took them.
bool keepXFontMetrics(XFont *font, XFontStruct *metrics);

// The bytes of a glyph image's bit block of that size: rows padded to whole
// bytes; an empty image has a one-byte block.
size_t xGlyphBitsSize(uint16_t width, uint16_t height);
// A malloc'ed copy of one of the image's bit blocks; null for none or when
// memory runs out.
uint8_t *copyXGlyphBits(const uint8_t *bits, const XGlyphImage &image);
// The image kept for the characters of the source font, with `mask` (or
// null) as the mask font, else one kept by the font's name (copied to the
// record then); null when none is kept. A hit becomes the most recently
// used.
const XGlyphImage *findXGlyphImage(XFont *source, uint16_t sourceCharacter, const XFont *mask,
                                   uint16_t maskCharacter);
// Keeps the image, which hands its bit blocks to the font record, and a
// copy by name; false, with the blocks still the caller's, when memory runs
// out.
bool keepXGlyphImage(XFont *source, uint16_t sourceCharacter, const XFont *mask, uint16_t maskCharacter,
                     const XGlyphImage &image);
