// Visual records for tests, as the proxy reads them from a server: the
// class, depth and masks given, a colormap of the depth for indexed
// classes, and for an emulated one the id and depth of the real visual
// behind it.
//
// Ownership: the records are plain values the caller keeps; nothing here
// allocates. Main thread.
#pragma once

#include "Proxy/model/xvisual.h"

#include <X11/X.h>

#include <cstdint>

inline XVisual makeXVisual(uint32_t id, uint8_t cls, uint8_t depth, uint32_t r = 0, uint32_t g = 0,
                           uint32_t b = 0, uint32_t base = 0, uint8_t baseDepth = 24) {
  XVisual v{};
  v.id = id;
  v.visualClass = cls;
  v.depth = depth;
  v.colormapSize = static_cast<uint16_t>(cls <= PseudoColor ? 1u << depth : 256);
  v.baseVisualId = base;
  v.baseDepth = base ? baseDepth : 0;
  setXVisualRGBMasks(&v, r, g, b);
  return v;
}
