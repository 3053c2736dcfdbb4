#include "Proxy/model/emulation.h"

#include "Base/logging.h"
#include "Proxy/config/settings.h"
#include "Proxy/model/context.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xvisual.h"
#include "XToolkit/misc.h"

#include <X11/Xlib.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

// The named-colour cache holds the server's exact values of database names;
// each use masks them for its visual. The display context holds it.
struct CachedColorName {
  std::string name;
  uint16_t red, green, blue;
};
struct XColorNameCache {
  std::vector<CachedColorName> names;
};

namespace {

struct EmulationKind {
  uint32_t flag;
  uint8_t depth;
  uint8_t minimumBaseDepth;
};
constexpr EmulationKind emulationKinds[] = {
    {emulatePseudoColor4, 4, 12},
    {emulatePseudoColor8, 8, 24},
};

constexpr size_t colorNameCacheLimit = 512;
XColorNameCache *&colorNameCache() { return displayContext->colorNames; }

uint32_t mapSize(const XEmulatedColormap *state) {
  uint32_t size = state->visual ? state->visual->colormapSize : 0;
  return size < emulatedCellCount ? size : emulatedCellCount;
}

uint32_t depthOf(const XEmulatedColormap *state) { return state->visual ? state->visual->depth : 0; }

uint16_t precision(const XEmulatedColormap *state) {
  return static_cast<uint16_t>(state->visual ? state->visual->precisionMask : 0xffff);
}

// A masked value as a server shows it at that precision: the significant
// bits repeated down to the lowest, as QueryColors on the head then reports
// the stored cell.
uint16_t atPrecision(uint16_t masked, uint16_t mask) {
  int bits = std::popcount(mask);
  if (bits == 0 || bits == 16)
    return masked;
  uint32_t top = masked >> (16 - bits);
  return static_cast<uint16_t>(top * 65535u / ((1u << bits) - 1));
}

bool owns(const XEmulatedCell &cell, uint32_t owner) {
  return owner < 1024 && (cell.owners[owner / 64] >> (owner % 64) & 1);
}
void addOwner(XEmulatedCell &cell, uint32_t owner) {
  if (owner < 1024)
    cell.owners[owner / 64] |= uint64_t{1} << (owner % 64);
}
bool hasOwners(const XEmulatedCell &cell) {
  for (uint64_t word : cell.owners)
    if (word)
      return true;
  return false;
}
void clearCell(XEmulatedCell &cell) { cell = XEmulatedCell{}; }

// The owner lets go of the cell; a cell with no owner left is free.
void dropOwner(XEmulatedCell &cell, uint32_t owner) {
  if (owner < 1024)
    cell.owners[owner / 64] &= ~(uint64_t{1} << (owner % 64));
  if (!hasOwners(cell))
    clearCell(cell);
}

void makePrivate(XEmulatedColormap *state, uint32_t pixel, uint32_t owner) {
  XEmulatedCell &cell = state->cells[pixel];
  clearCell(cell);
  cell.type = emulatedCellPrivate;
  addOwner(cell, owner);
}

bool isFree(const XEmulatedColormap *state, uint32_t pixel) {
  return pixel < mapSize(state) && state->cells[pixel].type == emulatedCellFree;
}

// The subsets of a mask, in increasing order.
template <typename Visit> bool forEachSubset(uint32_t mask, Visit visit) {
  uint32_t s = 0;
  do {
    if (!visit(s))
      return false;
    s = (s - mask) & mask;
  } while (s != 0);
  return true;
}

// A base pixel p is good for mask M when every p | S is free.
bool isGoodBase(const XEmulatedColormap *state, uint32_t p, uint32_t mask) {
  return forEachSubset(mask, [&](uint32_t s) { return isFree(state, p | s); });
}

// Takes `count` good bases for the mask, scanning upwards; false (nothing
// changed) when there are too few.
bool takeBases(XEmulatedColormap *state, uint32_t owner, uint32_t mask, uint32_t *pixels,
               uint32_t count, bool contiguousStep) {
  uint32_t size = mapSize(state);
  std::vector<uint32_t> bases;
  for (uint32_t p = 0; p + mask < size && bases.size() < count;) {
    if (!(p & mask) && isGoodBase(state, p, mask))
      bases.push_back(p);
    ++p;
    // Bases never share a bit with the mask: skip over the run of it.
    if (contiguousStep && (p & mask))
      p += mask;
  }
  if (bases.size() < count)
    return false;
  uint32_t n = 0;
  for (uint32_t base : bases)
    pixels[n++] = base;
  for (uint32_t base : bases)
    forEachSubset(mask, [&](uint32_t s) {
      makePrivate(state, base | s, owner);
      if (s)
        pixels[n++] = base | s;
      return true;
    });
  return true;
}

void splitMask(uint32_t mask, uint32_t *masks) {
  uint32_t n = 0;
  for (uint32_t bit = 0; bit < 32; ++bit)
    if (mask & (1u << bit))
      masks[n++] = 1u << bit;
}

bool lookupCachedName(const char *name, uint32_t length, XColorItem *exact) {
  if (!colorNameCache())
    return false;
  for (const CachedColorName &c : colorNameCache()->names)
    if (c.name.size() == length && strncasecmp(c.name.data(), name, length) == 0) {
      exact->red = c.red;
      exact->green = c.green;
      exact->blue = c.blue;
      return true;
    }
  return false;
}

// Only names of the colour database are kept: the numeric forms say their
// own values.
void cacheName(const char *name, uint32_t length, const XColorItem &exact) {
  if (length == 0 || name[0] == '#' || memchr(name, ':', length))
    return;
  if (!colorNameCache())
    colorNameCache() = new XColorNameCache;
  std::vector<CachedColorName> &names = colorNameCache()->names;
  if (names.size() >= colorNameCacheLimit)
    names.erase(names.begin());
  names.push_back({std::string(name, length), exact.red, exact.green, exact.blue});
}

} // namespace

Error emulateXVisuals(Display *display, const XVisual *visuals, uint32_t count, uint32_t flags,
                      XVisual **out, uint32_t *outCount) {
  *out = nullptr;
  *outCount = 0;
  std::vector<const XVisual *> bases;
  std::vector<uint8_t> depths;
  for (const EmulationKind &kind : emulationKinds) {
    if (!(flags & kind.flag))
      continue;
    const XVisual *best = nullptr;
    int bestRating = 2;
    for (uint32_t i = count; i-- > 0;) {
      const XVisual &v = visuals[i];
      int rating = v.visualClass != DirectColor || v.depth < kind.minimumBaseDepth ? 2
                   : hasXVisualColorCorrection(&v)                                ? 1
                                                                                   : 0;
      if (rating < bestRating) {
        bestRating = rating;
        best = &v;
      }
    }
    if (best) {
      bases.push_back(best);
      depths.push_back(kind.depth);
    }
  }
  if (bases.empty())
    return nullptr;
  auto *made = static_cast<XVisual *>(calloc(bases.size(), sizeof(XVisual)));
  if (!made)
    return outOfMemoryError();
  for (size_t i = 0; i < bases.size(); ++i) {
    const XVisual &b = *bases[i];
    XVisual &v = made[i];
    v.id = b.id;
    uint32_t cells = 1u << depths[i];
    v.colormapSize = static_cast<uint16_t>(cells < b.colormapSize ? cells : b.colormapSize);
    v.screen = b.screen;
    v.visualClass = PseudoColor;
    v.depth = depths[i];
    v.bitsPerRGB = b.bitsPerRGB;
    v.doubleBufferCapable = b.doubleBufferCapable;
    v.doubleBufferLevel = b.doubleBufferLevel;
    v.overlayFormat = b.overlayFormat;
    v.transparentType = b.transparentType;
    v.layer = b.layer;
    v.transparentValue = b.transparentValue;
    v.renderFormat = b.renderFormat;
    v.multiBuffersMono = b.multiBuffersMono;
    v.multiBuffersStereo = b.multiBuffersStereo;
    v.redMask = b.redMask, v.greenMask = b.greenMask, v.blueMask = b.blueMask;
    v.redShift = b.redShift, v.greenShift = b.greenShift, v.blueShift = b.blueShift;
    v.redBits = b.redBits, v.greenBits = b.greenBits, v.blueBits = b.blueBits;
    v.baseVisualId = b.id;
    v.baseClass = b.visualClass;
    v.baseDepth = b.depth;
    uint32_t bits = b.bitsPerRGB > 16 ? 16 : b.bitsPerRGB;
    v.precisionMask = ((1u << bits) - 1) << (16 - bits);
    logStep("Emulating %s at %s...", describeXVisual(&v), describeXDisplay(display));
  }
  *out = made;
  *outCount = static_cast<uint32_t>(bases.size());
  return nullptr;
}

Error addXHeadEmulatedVisuals(XHead *head) {
  if (!head->emulatedVisuals || !head->serverVisuals)
    return nullptr;
  XVisual *made = nullptr;
  uint32_t count = 0;
  if (Error e = emulateXVisuals(head->display, head->serverVisuals, head->serverVisualCount,
                                head->emulatedVisuals, &made, &count))
    return e;
  if (!count)
    return nullptr;
  bool only = head->emulatedVisuals & emulateOnly;
  uint32_t kept = only ? 0 : head->serverVisualCount;
  auto *all = static_cast<XVisual *>(calloc(kept + count, sizeof(XVisual)));
  if (!all) {
    freeXVisuals(made, count);
    return outOfMemoryError();
  }
  for (uint32_t i = 0; i < kept; ++i)
    if (Error e = copyXVisual(&head->serverVisuals[i], &all[i])) {
      freeXVisuals(all, i);
      freeXVisuals(made, count);
      return e;
    }
  memcpy(all + kept, made, count * sizeof(XVisual));
  free(made); // the emulated visuals have no tables of their own
  freeXVisuals(head->serverVisuals, head->serverVisualCount);
  head->serverVisuals = all;
  head->serverVisualCount = kept + count;
  return nullptr;
}

bool isXVisualEmulatedOnHead(const XVisual *screenVisual, const XHead *head) {
  const XVisual *v = head && screenVisual ? getXHeadVisual(head, screenVisual) : nullptr;
  return v && v->baseVisualId;
}

Error emulateXCreateColormap(Display *display, uint32_t window, const XVisual *visual,
                             XEmulatedColormap *state) {
  state->serverColormap = 0;
  if (window) {
    Visual *base = getXVisualServerVisual(visual);
    Colormap made = base ? XCreateColormap(display, window, base, AllocAll) : 0;
    if (!made)
      return newError("XfsCreateColormap() failed");
    state->serverColormap = static_cast<uint32_t>(made);
  }
  state->visual = visual;
  for (XEmulatedCell &cell : state->cells)
    clearCell(cell);
  return nullptr;
}

void emulateXAllocAll(XEmulatedColormap *state, uint32_t owner) {
  for (uint32_t i = 0; i < mapSize(state); ++i)
    makePrivate(state, i, owner);
}

bool emulateXAllocColor(XEmulatedColormap *state, uint32_t owner, XColorItem *colour) {
  uint16_t mask = precision(state);
  uint16_t r = colour->red & mask, g = colour->green & mask, b = colour->blue & mask;
  uint32_t size = mapSize(state), freeCell = size;
  for (uint32_t i = 0; i < size; ++i) {
    XEmulatedCell &cell = state->cells[i];
    if (cell.type == emulatedCellShared && cell.red == r && cell.green == g && cell.blue == b) {
      addOwner(cell, owner);
      freeCell = i;
      break;
    }
    if (cell.type == emulatedCellFree && freeCell == size)
      freeCell = i;
  }
  if (freeCell == size)
    return false;
  XEmulatedCell &cell = state->cells[freeCell];
  if (cell.type == emulatedCellFree) {
    cell.type = emulatedCellShared;
    cell.red = r, cell.green = g, cell.blue = b;
    addOwner(cell, owner);
  }
  // The client gets the values the cell holds, as the heads show them.
  colour->pixel = freeCell;
  colour->red = atPrecision(r, mask), colour->green = atPrecision(g, mask);
  colour->blue = atPrecision(b, mask);
  return true;
}

uint8_t emulateXAllocNamedColor(Display *display, uint32_t serverColormap, XEmulatedColormap *state,
                                uint32_t owner, const char *name, uint32_t length, XColorItem *exact,
                                XColorItem *visual) {
  if (!lookupCachedName(name, length, exact)) {
    std::string text(name, length);
    XColor e{}, v{};
    if (!display)
      return BadImplementation;
    if (!XLookupColor(display, serverColormap, text.c_str(), &e, &v))
      return BadName;
    exact->red = e.red, exact->green = e.green, exact->blue = e.blue;
    cacheName(name, length, *exact);
  }
  *visual = *exact;
  if (!emulateXAllocColor(state, owner, visual))
    return BadAlloc;
  exact->pixel = visual->pixel;
  return 0;
}

bool emulateXAllocColorCells(XEmulatedColormap *state, uint32_t owner, bool contiguous,
                             uint32_t *masks, uint32_t planes, uint32_t *pixels, uint32_t count) {
  uint32_t depth = depthOf(state), size = mapSize(state);
  if (count == 0 || planes > depth || planes >= 16)
    return false;
  if (planes == 0) {
    uint32_t found = 0;
    for (uint32_t i = 0; i < size && found < count; ++i)
      if (state->cells[i].type == emulatedCellFree)
        pixels[found++] = i;
    if (found < count)
      return false;
    for (uint32_t i = 0; i < count; ++i)
      makePrivate(state, pixels[i], owner);
    return true;
  }
  for (uint32_t shift = 0; shift + planes <= depth; ++shift) {
    uint32_t mask = ((1u << planes) - 1) << shift;
    if (takeBases(state, owner, mask, pixels, count, true)) {
      splitMask(mask, masks);
      return true;
    }
  }
  // Masks of scattered bits need at least two planes and one bit left over
  // between them.
  if (contiguous || planes == 1 || depth < 3 || planes + 1 >= depth)
    return false;
  uint32_t first = (3u << (planes - 1)) - 1;
  uint32_t last = (((1u << (planes - 1)) - 1) << (depth - planes + 1)) + (1u << (depth - planes - 1));
  for (uint32_t mask = first; mask <= last && mask < size; ++mask) {
    if (static_cast<uint32_t>(std::popcount(mask)) != planes)
      continue;
    if (takeBases(state, owner, mask, pixels, count, false)) {
      splitMask(mask, masks);
      return true;
    }
  }
  return false;
}

uint8_t emulateXFreeColors(XEmulatedColormap *state, uint32_t owner, const uint32_t *pixels,
                           uint32_t count, uint32_t planeMask, uint32_t *badPixel) {
  uint32_t size = mapSize(state);
  uint32_t depthBits = depthOf(state) >= 32 ? 0xffffffff : (1u << depthOf(state)) - 1;
  planeMask &= depthBits;
  uint8_t error = 0;
  for (uint32_t i = 0; i < count; ++i)
    forEachSubset(planeMask, [&](uint32_t s) {
      uint32_t pixel = pixels[i] | s;
      if (pixel >= size) {
        error = BadValue;
        *badPixel = pixel;
      } else if (!owns(state->cells[pixel], owner)) {
        error = BadAccess;
        *badPixel = pixel;
      } else {
        dropOwner(state->cells[pixel], owner);
      }
      return true;
    });
  return error;
}

bool mayStoreEmulatedColors(const XEmulatedColormap *state, uint32_t owner,
                            const uint32_t *pixels, uint32_t count, uint32_t *badPixel) {
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t p = pixels[i];
    if (p >= mapSize(state) || state->cells[p].type != emulatedCellPrivate ||
        !owns(state->cells[p], owner)) {
      *badPixel = p;
      return false;
    }
  }
  return true;
}

void storeEmulatedColor(XEmulatedColormap *state, uint32_t pixel, uint16_t red, uint16_t green,
                        uint16_t blue, uint8_t flags) {
  if (pixel >= mapSize(state) || state->cells[pixel].type != emulatedCellPrivate)
    return;
  XEmulatedCell &cell = state->cells[pixel];
  uint16_t mask = precision(state);
  if (flags & DoRed)
    cell.red = red & mask;
  if (flags & DoGreen)
    cell.green = green & mask;
  if (flags & DoBlue)
    cell.blue = blue & mask;
}

void emulateXCopyColormapAndFree(XEmulatedColormap *source, XEmulatedColormap *copy,
                                 uint32_t owner) {
  copy->visual = source->visual;
  for (uint32_t i = 0; i < emulatedCellCount; ++i) {
    XEmulatedCell &from = source->cells[i];
    XEmulatedCell &to = copy->cells[i];
    clearCell(to);
    if (from.type == emulatedCellFree || !owns(from, owner))
      continue;
    to.type = from.type;
    to.red = from.red, to.green = from.green, to.blue = from.blue;
    addOwner(to, owner);
    dropOwner(from, owner);
  }
}

void emulateXClientCloseDown(XEmulatedColormap *state, uint32_t owner) {
  for (uint32_t i = 0; i < emulatedCellCount; ++i)
    if (state->cells[i].type != emulatedCellFree && owns(state->cells[i], owner))
      dropOwner(state->cells[i], owner);
}

void freeEmulatedColorNames() {
  delete colorNameCache();
  colorNameCache() = nullptr;
}
