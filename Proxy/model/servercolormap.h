// Forcing wanted pixels into a colormap of a real server: X only lets a
// client ask for a colour and take the pixel the server picks, so these
// take every free cell, give back only the wanted one and ask again. They
// work synchronously on a display connection of the proxy's own (a head's
// master display), never on a client's server connection.
//
// Ownership: arrays returned here are the caller's (free()). The cells
// obtained belong to the display connection. Main thread only.
#pragma once

#include <cstdint>

struct _XDisplay;

// A colour as the X library's XColor carries it.
struct XColorItem {
  uint32_t pixel;
  uint16_t red, green, blue;
  uint8_t flags;
};

// Takes every free cell, stores the colour in all of them and frees them
// again: the number of cells that were free.
int xInitColormap(struct _XDisplay *display, uint32_t colormap, uint16_t red, uint16_t green,
                  uint16_t blue);
// The cells 0..size-1 that are allocated now, with their colours.
XColorItem *xListAllocedColors(struct _XDisplay *display, uint32_t colormap, uint32_t size,
                               uint32_t *count);
// Asks for the colour moved by growing offsets until the server gives the
// wanted pixel (the map's only free cell); every other pixel is freed.
// `channels` gives a DirectColor map's red, green and blue masks: only the
// channels named in `moving` (DoRed, DoGreen, DoBlue) move, each stops
// moving once its entry is the wanted one, and a channel that may not move
// and lands elsewhere ends the search with false.
bool xAllocExactColorPixel(struct _XDisplay *display, uint32_t colormap, XColorItem *colour,
                           const uint32_t *channels = nullptr, uint8_t moving = 7);
// Exactly the given pixel as a shared colour; `colour` gets the colour the
// server reports for it. With `channels` (a DirectColor map) the pixel's
// red, green and blue entries are obtained channel by channel; a channel
// that must move and keeps many free entries after every free cell is taken
// refuses the pixel with a warning rather than probing for each entry.
bool xAllocColorPixel(struct _XDisplay *display, uint32_t colormap, XColorItem *colour,
                      bool synchronise, const uint32_t *channels = nullptr);
// The same for a list. An item that another X client holds with another
// colour is not obtained: a hint is logged and the list goes on. False when
// the server refuses a colour (with `channels`: when an item is not
// obtained at all). With `channels` each item is forced channel by channel.
bool xAllocColorPixels(struct _XDisplay *display, uint32_t colormap, XColorItem *items,
                       uint32_t count, const uint32_t *channels = nullptr);
// Exactly the given read/write cells: each pixel with every pixel of its
// set under the OR of the masks. False when the server gives no cells at
// all; true when the cells that were free are held (the others stay with
// whoever holds them; `missing` counts the wanted cells not obtained).
// `channels` gives a DirectColor map's red, green and blue masks, whose
// cells are then taken channel by channel; null for an indexed map.
bool xAllocColorCellPixels(struct _XDisplay *display, uint32_t colormap, const uint32_t *pixels,
                           uint32_t pixelCount, const uint32_t *masks, uint32_t maskCount,
                           uint32_t *missing = nullptr, const uint32_t *channels = nullptr);
bool xAllocColorPlanePixels(struct _XDisplay *display, uint32_t colormap, uint32_t redMask,
                            uint32_t greenMask, uint32_t blueMask, const uint32_t *pixels,
                            uint32_t count, uint32_t *missing = nullptr,
                            const uint32_t *channels = nullptr);

// The pixels of a set: base | s for every subset s of the mask, in
// increasing order of s. `out` has room for 2^bits(mask) values; the count
// is returned (0 when the mask has more than 16 bits).
uint32_t listXPixelSet(uint32_t base, uint32_t mask, uint32_t *out);
