// Fonts and glyphs on a real X server through the X library's font records:
// glyph cursor bitmaps and metrics, glyphs enlarged by a whole factor, a whole
// font drawn into one bitmap, text extents, font path tests, a compact
// serialised form of a font's metrics, and logical font description names
// (XLFD) split into their fourteen fields.
//
// Ownership: bit blocks, glyph box arrays, XLFD names and font data blocks
// handed out are heap blocks the caller frees with free(); an Xlfd record is
// freed with endXlfd; a font record made by data2XFontStruct is one heap
// block (record and per-character metrics) freed with free(), never with
// XFreeFontInfo. Pixmaps and images handed out are the caller's
// (XFreePixmap, XDestroyImage). Font records passed in stay the caller's.
// Main thread only, like the displays.
#pragma once

#include "Base/error.h"

#include <X11/Xlib.h>

#include <cstddef>
#include <cstdint>

// ---- glyphs ------------------------------------------------------------------

// A glyph cursor's box of one character: it always holds the character's
// origin, which is the hot spot. Answers 0 when the character has no glyph
// (all five extents 0).
int getXGlyphCursorMetrics(const XCharStruct *character, int *width, int *height, int *hotX,
                           int *hotY);

// The metrics of a character given as (byte1 << 8) | byte2, or null when it
// lies outside the font's ranges. Fonts without per-character metrics give
// their maximum bounds.
const XCharStruct *findXCharStruct(const XFontStruct *font, unsigned character);

// The size, bitmaps and hot spot of a glyph cursor. A record passed as null is
// read from the server and freed again. With a mask font (not 0) the mask
// character decides size and hot spot. The bits are client bitmaps (least
// significant bit and byte first, rows padded to whole bytes) in heap blocks;
// without a mask font *maskBits is null. Answers 1, or 0 when a character has
// no glyph, a record cannot be read or the box does not fit a pixmap.
int xGetGlyphCursorValues(Display *display, Font sourceFont, XFontStruct *sourceRecord,
                          unsigned sourceCharacter, Font maskFont, XFontStruct *maskRecord,
                          unsigned maskCharacter, int *width, int *height, char **sourceBits,
                          char **maskBits, int *hotX, int *hotY);

// The glyph cursor's source and mask as depth-1 pixmaps for `drawable`, each
// enlarged `zoom` times in both directions (below 1 counts as 1); the hot
// spot, multiplied by the zoom, is written on success only. Without a mask
// font *maskPixmap is 0. Answers 1, or 0 with nothing left behind.
int zoomXGlyphs(Display *display, Drawable drawable, XFontStruct *sourceRecord, Font sourceFont,
                unsigned sourceCharacter, XFontStruct *maskRecord, Font maskFont,
                unsigned maskCharacter, int zoom, Pixmap *sourcePixmap, Pixmap *maskPixmap,
                int *hotX, int *hotY);

// Where one character of a font bitmap lies; a character that does not exist
// has x = y = missingXGlyph and no size.
struct XGlyphBox {
  uint16_t x, y, width, height;
};
constexpr uint16_t missingXGlyph = 65535;
constexpr int xFontBitmapLineWidth = 4000;
constexpr int maxXFontBitmapSize = 32767;

// The number of characters of a font bitmap: every byte1 and byte2 of the
// font's ranges, byte1 major; 0 for inverted ranges.
size_t countXFontCharacters(const XFontStruct *font);
// Lays the glyphs out in lines, filling one box per character, and gives the
// bitmap's size; an error when the bitmap would be wider or taller than
// maxXFontBitmapSize or would hold nothing.
Error layoutXFontBitmap(const XFontStruct *font, XGlyphBox *boxes, int *width, int *height);
// Every glyph of the font drawn in a depth-1 pixmap on the screen's root, at
// the boxes of layoutXFontBitmap. *boxes null: an array is allocated (the
// caller's afterwards; freed again on failure). Answers 0 on failure.
Pixmap xFontToBitmap(Display *display, int screen, const XFontStruct *font, int *width, int *height,
                     XGlyphBox **boxes);
// xFontToBitmap on screen 0 read back as a ZPixmap of all planes; the pixmap
// is freed and the connection flushed. Null when the bitmap cannot be made.
XImage *xFontToImage(Display *display, const XFontStruct *font, XGlyphBox **boxes);

// ---- text extents (bits: 8 for char, 16 for XChar2b) -------------------------

// The ink rectangle of the text drawn with its origin at x, y; answers its
// height.
int getXTextGeometry(const XFontStruct *font, int x, int y, const void *text, int length, int bits,
                     XRectangle *rectangle);
// The rectangle a text's background fills (font-wide ascent and descent, the
// text's width from the font's minimum left bearing); answers its height.
int getXTextBackgroundGeometry(const XFontStruct *font, int x, int y, const void *text, int length,
                               int bits, XRectangle *rectangle);

// ---- font paths ----------------------------------------------------------------
// Each test grabs the server while it changes the font path, and puts the
// server's path back before it ungrabs and flushes.

// Tries every element alone; usable ones are added to the string list.
// Answers their number.
int validateXFontPath(Display *display, int count, char *const *elements, int32_t *usableCount,
                      char ***usable);
// 1 when the server takes the whole path as given, element by element.
int isXFontPathSupported(Display *display, char *const *elements, int count);
// 1 when the element alone as the font path lists no font. A bad element is
// reported as an X error.
int isXFontPathEmpty(Display *display, const char *element);

// ---- names -----------------------------------------------------------------------

// The fourteen fields of an XLFD name in name order. A text field is a heap
// string or null, a number field a value; null and xlfdWildcard stand for
// "*".
struct Xlfd {
  char *foundry, *familyName, *weightName, *slant, *setwidthName, *addStyleName;
  int32_t pixelSize, pointSize, resolutionX, resolutionY;
  char *spacing;
  int32_t averageWidth;
  char *charsetRegistry, *charsetEncoding;
};
constexpr int32_t xlfdWildcard = 65535;

Xlfd *fontName2xlfd(const char *name);
char *xlfd2fontName(const Xlfd *xlfd);
// From the font's properties named as the fields; a missing one is a wildcard.
Xlfd *fontStruct2xlfd(Display *display, const XFontStruct *font);
void endXlfd(Xlfd *xlfd);

// The font the default graphics contexts use; "fixed" at start. The name is
// copied.
const char *getXGCFontNameByDefault();
Error setXGCFontNameByDefault(const char *name);

// ---- font data blocks ----------------------------------------------------------------
// A font's metrics, 16-bit fields most significant byte first: a 12-byte
// header (default character, ascent, descent, the byte1 and byte2 ranges, flags,
// form), the minimum and maximum bounds and, when the font has per-character
// metrics, every character's in order. The compact form holds the five values
// of each metric as signed bytes (5n + 22 bytes), the wide one as signed
// 16-bit values (10n + 32 bytes).

constexpr size_t xFontDataHeaderSize = 12;
constexpr uint8_t xFontDataRightToLeft = 1, xFontDataNotAllExist = 2;

// Null with a problem logged when memory is short, or when the font's ranges
// do not fit the block's byte fields.
uint8_t *xFontStruct2data(const XFontStruct *font, size_t *size);
// Null unless the block's size is exactly the one its header and form imply.
// The block is only read.
XFontStruct *data2XFontStruct(const uint8_t *block, size_t size);
