// Pixel data between GLX clients and the renderer: the one computation of
// how many bytes an image takes under a pixel-store layout (format, type,
// dimensions, row length, image height, skipped rows, pixels and images,
// alignment), used by the render decoder to prove an image inside its
// payload before GL reads it and by the pixel-returning single requests to
// size their replies; and those requests themselves (ReadPixels,
// GetTexImage, GetPolygonStipple, GetColorTable, GetConvolutionFilter,
// GetSeparableFilter, GetHistogram, GetMinmax, GetCompressedTexImage) for
// heads that render GL in the proxy.
//
// A pixel query is read on the screen's GLX head with the pack layout its
// reply is sized for (rows padded to 4 bytes, no row length or skips, the
// request's swap-bytes and lsb-first values, no pack buffer bound); the
// context's own pack values, which a client's PixelStore requests set, are
// put back right after the read. The reply buffer is zeroed first, so a
// reply carries only what GL wrote, or zeros; a tag whose context the
// library did not make current reads nothing.
//
// Ownership: no state of its own; replies are built from the GLX head's
// renderer scratch buffer. Main thread only.
#pragma once

#include "Proxy/wire/records.h"
#include "Proxy/wire/xcore.h"
#include "Xext/glentrypoints.h"

#include <cstdint>

struct DGLConnection;

// The largest image the proxy hands to GL or answers: beyond it an image
// command is skipped and a pixel query answers no data.
constexpr uint64_t glMaxImageBytes = uint64_t{1} << 28;

// A pixel-store layout as GL applies it to one direction (unpack or pack).
struct GLPixelLayout {
  uint8_t swapBytes = 0, lsbFirst = 0;
  int32_t rowLength = 0, imageHeight = 0;
  int32_t skipRows = 0, skipPixels = 0, skipImages = 0;
  int32_t alignment = 4;
};

struct GLImageBytes {
  // False for an unknown format or type, a bitmap of another format, a
  // negative size or skip, an alignment other than 1, 2, 4 or 8, or an
  // image beyond glMaxImageBytes.
  bool valid = false;
  uint64_t extent = 0; // from the first byte to the end of the last group GL touches
  uint64_t whole = 0;  // whole padded rows (and images), skips included; at least `extent`
};

// The bytes of a width x height (x depth, for a volume) image of `format`
// and `type` under `layout`. Image height and skipped images count only
// for a volume. GL_BITMAP images count bits, in rows of whole bytes.
GLImageBytes glImageBytes(GLenum format, GLenum type, int32_t width, int32_t height,
                          int32_t depth, const GLPixelLayout &layout, bool volume);

// Components of a pixel group, 0 for an unknown format; bytes per
// component (per group for a packed type, `*packed` then true), 0 for an
// unknown type or GL_BITMAP.
uint32_t glPixelFormatComponents(GLenum format);
uint32_t glPixelTypeBytes(GLenum type, bool *packed);

// The layout to GL, one glPixelStorei per value, to the unpack or the pack
// parameters; image height and skipped images only for a volume;
// `withSwap` false leaves swap bytes as the library has it.
void glApplyPixelLayout(const GLEntryPoints &gl, const GLPixelLayout &layout, bool pack,
                        bool volume, bool withSwap = true);

// Whether the request is a pixel query served by glxPixelQuery.
bool isGLXPixelQuery(uint8_t minor);
// Answers a pixel query from `glxHead` with its renderer tag made current.
XStatus glxPixelQuery(XCall &call, DGLConnection *glxHead, uint32_t tag);
