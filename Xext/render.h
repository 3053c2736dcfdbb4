// RENDER, forwarded per head. The proxy offers its own picture formats:
// one per kind of server format (type, depth, channels) and meta screen
// whose visuals use it, and one for every meta screen together for a kind
// no visual uses; each records the server's format of that kind on every
// head's server screen, for the server's formats differ from screen to
// screen. Pictures, glyph sets, gradients and solid fills exist on every
// head of their meta screen (those without a drawable on every head of
// every meta screen) under the client's ids translated per head; RENDER
// cursors are built on every head from the image the proxy reads back.
//
// Ownership: the format table (an array with its count) belongs to the
// module's state in its module word, made at the module's start and freed
// by its reset; its ids are proxy ids, registered under the format type
// in the proxy's own resource slot. XPicture and XGlyphSet records are
// made by the creating requests and registered under the picture and glyph
// set types; the resource table frees them (their free functions send
// nothing: the server frees a picture with its drawable and everything of
// a departing client with its connection, and the freeing requests are
// forwarded by their handlers). Main thread only.
#pragma once

#include "Base/error.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/wire/records.h"
#include "Proxy/wire/xcore.h"

#include <cstdint>

// One proxy picture format (resource type 19). Its screen comes first: the
// resource table finds an extension record's screen there.
struct XPictFormat {
  XScreen *screen; // the meta screen whose visuals use it; none for a kind no visual uses
  uint32_t id;
  uint8_t type; // 0 indexed, 1 direct
  uint8_t depth;
  // Per channel (red, green, blue, alpha) its shift and mask, as the
  // server describes it.
  uint16_t shifts[4], masks[4];
  uint32_t colormap; // indexed formats: the client's view of the server's
  uint32_t *visuals; // the meta screen's visuals that use it
  uint32_t visualCount;
  uint32_t serverIds[maxXHeads]; // by head number; 0 on a head without it
};

// One client picture (resource type 20), a drawable's or (solid fills and
// gradients) without one.
struct XPicture {
  XPictureLink link; // on its window's list of pictures; the picture's id
  uint32_t extraUses;
  XScreen *screen; // its drawable's meta screen; none without drawable
  XWindow *window; // the window it is on, or none
  uint32_t pixmap; // the pixmap it is on, or 0
  uint16_t width, height; // the pixmap's size
  XPictFormat *format; // none without drawable
};

// One client glyph set (resource type 21); an id made by
// ReferenceGlyphSet names the same record.
struct XGlyphSet {
  XScreen *screen; // its format's; none: every head of every meta screen
  XPictFormat *format;
  uint32_t extraUses;
};

// The server's format id on the head for a proxy format id; an id that
// names none (None included) unchanged.
uint32_t pictureFormat2server(uint32_t format, const XHead *head);
XPictFormat *findXPictFormat(uint32_t id);
// The proxy format whose id on the head is the server's format, or none.
XPictFormat *findXPictFormatByServerID(uint32_t serverFormat, const XHead *head);
XScreen *getScreenOfXPictFormat(const XPictFormat *format);
// Where the module's start reads the server's formats (a heap array that
// it frees with freeXPictureFormats) and RENDER version: the first
// server's master display; tests give their own, null restores it.
struct XPictureFormat;
using XRenderFormatReader = XPictureFormat *(*)(int *major, int *minor, uint32_t *count);
void setXRenderFormatReader(XRenderFormatReader reader);

// RENDER's major opcode as offered, 0 while it is not.
uint8_t getXRenderMajorOpcode();

// The requests on pictures, glyph sets and RENDER cursors (renderpictures.cpp).
extern const XRequestRow xRenderPictureRows[];
extern const size_t xRenderPictureRowCount;
// The resource types' functions of pictures and glyph sets.
void registerXRenderResourceTypes();

// RENDER's own errors, by index from its first error code.
enum : uint32_t {
  renderBadPictFormat = 0,
  renderBadPicture = 1,
  renderBadPictOp = 2,
  renderBadGlyphSet = 3,
  renderBadGlyph = 4,
};

// Named limits of what a client may make the proxy hold.
// The longest glyph item walk of one CompositeGlyphs request is its length.
// The frames one RenderCreateAnimCursor may name.
constexpr uint32_t xRenderMaxAnimCursorFrames = 4096;
