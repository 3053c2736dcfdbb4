// Visual records: copying, comparing, looking up, their log text, and the
// visual properties of a server screen read and written.
#include "Proxy/model/xvisual.h"

#include "Base/base.h"
#include "Base/logging.h"
#include "Proxy/model/xdisplay.h"
#include "Proxy/model/context.h"
#include "XToolkit/misc.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdbe.h>
#include <X11/extensions/multibuf.h>

#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// ---- Records ----

void setXVisualRGBMasks(XVisual *v, uint32_t red, uint32_t green, uint32_t blue) {
  bool masked = v->visualClass == TrueColor || v->visualClass == DirectColor || v->baseVisualId;
  if (!masked)
    red = green = blue = 0;
  v->redMask = red;
  v->greenMask = green;
  v->blueMask = blue;
  v->redShift = red ? static_cast<uint32_t>(std::countr_zero(red)) : 0;
  v->greenShift = green ? static_cast<uint32_t>(std::countr_zero(green)) : 0;
  v->blueShift = blue ? static_cast<uint32_t>(std::countr_zero(blue)) : 0;
  v->redBits = static_cast<uint32_t>(std::popcount(red));
  v->greenBits = static_cast<uint32_t>(std::popcount(green));
  v->blueBits = static_cast<uint32_t>(std::popcount(blue));
}

namespace {

bool copyTable(const XCorrectionTable &from, XCorrectionTable *to) {
  to->entries = nullptr;
  to->count = 0;
  if (!from.entries || !from.count)
    return true;
  to->entries = static_cast<XCorrectionEntry *>(malloc(from.count * sizeof *from.entries));
  if (!to->entries)
    return false;
  memcpy(to->entries, from.entries, from.count * sizeof *from.entries);
  to->count = from.count;
  return true;
}

void freeCorrectionTables(XVisual *v) {
  if (v->green.entries && v->green.entries != v->red.entries)
    free(v->green.entries);
  if (v->blue.entries && v->blue.entries != v->red.entries && v->blue.entries != v->green.entries)
    free(v->blue.entries);
  free(v->red.entries);
  v->red = v->green = v->blue = XCorrectionTable{};
}

} // namespace

Error copyXVisual(const XVisual *from, XVisual *to) {
  if (from == to)
    return nullptr;
  *to = *from;
  to->red = to->green = to->blue = XCorrectionTable{};
  if (!copyTable(from->red, &to->red))
    return outOfMemoryError();
  bool ok = true;
  if (from->green.entries == from->red.entries)
    to->green = to->red;
  else
    ok = copyTable(from->green, &to->green);
  if (ok && from->blue.entries == from->red.entries)
    to->blue = to->red;
  else if (ok)
    ok = copyTable(from->blue, &to->blue);
  if (!ok) {
    freeCorrectionTables(to);
    return outOfMemoryError();
  }
  return nullptr;
}

XVisual *duplicateXVisuals(const XVisual *visuals, uint32_t count) {
  XVisual *copy = static_cast<XVisual *>(calloc(count ? count : 1, sizeof *copy));
  if (!copy)
    return nullptr;
  for (uint32_t i = 0; i < count; ++i)
    if (copyXVisual(&visuals[i], &copy[i])) {
      freeXVisuals(copy, i);
      return nullptr;
    }
  return copy;
}

void removeXVisualColorCorrection(XVisual *v) {
  freeCorrectionTables(v);
  v->matricesPresent = 0;
  v->correctionType = 0;
  v->correctionTableCount = 0;
  memset(v->matrices, 0, sizeof v->matrices);
}

void freeXVisuals(XVisual *visuals, uint32_t count) {
  if (!visuals)
    return;
  for (uint32_t i = 0; i < count; ++i)
    freeCorrectionTables(&visuals[i]);
  free(visuals);
}

bool hasXVisualColorCorrection(const XVisual *v) { return v->matricesPresent || v->red.entries; }

namespace {

bool sameTable(const XCorrectionTable &a, const XCorrectionTable &b) {
  if (a.count != b.count)
    return false;
  for (uint32_t i = 0; i < a.count; ++i)
    if (a.entries[i].value != b.entries[i].value || a.entries[i].intensity != b.entries[i].intensity)
      return false;
  return true;
}

} // namespace

bool sameXVisualColorCorrection(const XVisual *a, const XVisual *b) {
  if ((a->matricesPresent != 0) != (b->matricesPresent != 0))
    return false;
  if (a->matricesPresent && memcmp(a->matrices, b->matrices, sizeof a->matrices) != 0)
    return false;
  return sameTable(a->red, b->red) && sameTable(a->green, b->green) && sameTable(a->blue, b->blue);
}

uint32_t compareXVisuals(const XVisual *a, const XVisual *b, uint32_t screenVisualCount) {
  if (a->visualClass != b->visualClass)
    return unusableVisualScore;
  uint32_t score = 0;
  if (a->id != b->id)
    score += 1;
  if (a->colormapSize > b->colormapSize)
    score += 512;
  else if (a->colormapSize < b->colormapSize)
    score += 2;
  if (a->bitsPerRGB > b->bitsPerRGB)
    score += 1024;
  else if (a->bitsPerRGB < b->bitsPerRGB)
    score += 2;
  if ((a->visualClass == TrueColor || a->visualClass == DirectColor) &&
      (a->redMask != b->redMask || a->greenMask != b->greenMask || a->blueMask != b->blueMask))
    score += 16;
  if (a->layer == b->layer) {
    if (!a->transparentType && b->transparentType == 1)
      score += 128;
    else if (a->transparentType && !b->transparentType)
      score += 256;
    else if (a->transparentType != b->transparentType || a->transparentValue != b->transparentValue)
      return unusableVisualScore;
  } else if (screenVisualCount == 1) {
    score += 2;
  } else {
    return unusableVisualScore;
  }
  if (b->doubleBufferCapable && !a->doubleBufferCapable)
    score += 2;
  else if (a->doubleBufferCapable && b->doubleBufferCapable) {
    if (a->doubleBufferLevel > b->doubleBufferLevel)
      score += 8;
    else if (a->doubleBufferLevel < b->doubleBufferLevel)
      score += 2;
  } else if (a->doubleBufferCapable)
    score += 4096;
  if (b->renderFormat && !a->renderFormat)
    score += 2;
  else if (a->renderFormat && b->renderFormat) {
    if (a->alphaBits > b->alphaBits)
      score += 2048;
    else if (a->alphaBits < b->alphaBits)
      score += 2;
  } else if (a->renderFormat)
    score += 2048;
  bool ca = hasXVisualColorCorrection(a), cb = hasXVisualColorCorrection(b);
  if (cb && !ca)
    score += 2;
  else if (ca && (!cb || !sameXVisualColorCorrection(a, b)))
    score += 32;
  if (b->baseVisualId)
    score += 1024;
  return score;
}

bool areXVisualIDsContiguous(const XVisual *visuals, uint32_t count) {
  if (!visuals || !count)
    return false;
  for (uint32_t i = 1; i < count; ++i)
    if (visuals[i].id != visuals[i - 1].id + 1)
      return false;
  return true;
}

const char *describeXVisualClass(int visualClass) {
  static const char *const names[] = {"StaticGray", "GrayScale", "StaticColor",
                                      "PseudoColor", "TrueColor", "DirectColor"};
  return visualClass >= 0 && visualClass < 6 ? names[visualClass] : "Unknown class";
}

const char *describeXVisual(const XVisual *v) {
  char text[300];
  size_t used = 0;
  auto add = [&](const char *format, ...) ZELVO_PRINTF(2, 3) {
    if (used >= sizeof text - 1)
      return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text + used, sizeof text - used, format, args);
    va_end(args);
    if (n > 0)
      used = std::min(sizeof text - 1, used + static_cast<size_t>(n));
  };
  add("%s %u bit (#%u", describeXVisualClass(v->visualClass), v->depth, v->id);
  bool precision = v->visualClass < TrueColor
                       ? v->bitsPerRGB != v->depth
                       : v->bitsPerRGB != v->redBits || v->bitsPerRGB != v->greenBits ||
                             v->bitsPerRGB != v->blueBits;
  if (precision)
    add(", %u bit prec.", v->bitsPerRGB);
  if (v->baseVisualId)
    add(", emulated");
  if (v->doubleBufferCapable)
    add(", double-buf");
  if (v->multiBuffersMono >= 0)
    add(", mono");
  if (v->multiBuffersStereo >= 0)
    add(", stereo");
  if (v->layer) {
    add(", overlay %d", v->layer);
    if (v->transparentType == 1)
      add(", transparent pixel %u", v->transparentValue);
    else if (v->transparentType == 2)
      add(", transparent mask %u", v->transparentValue);
  }
  if (v->glxVersion) {
    const XVisualGL &g = v->gl;
    add(", GL %s%s%s%s%s%salpha=%d Z=%d stencil=%d aux=%d", g.rgba ? "" : "color-indexed ",
        g.stereo ? "stereo " : "", g.doubleBuffer ? "double " : "",
        (g.drawableType & 0x4) ? "p-buffered " : "", g.level ? "layered " : "",
        (g.samples > 0 || g.sampleBuffers > 0) ? "multi " : "", g.alpha, g.depthSize,
        g.stencilSize, static_cast<int>(g.auxBuffers));
  }
  if (v->renderFormat && v->alphaBits)
    add(", %u bit alpha", v->alphaBits);
  if (hasXVisualColorCorrection(v))
    add(", gamma");
  add(")");
  char *result = newTempString(used + 1);
  memcpy(result, text, used);
  result[used] = 0;
  return result;
}

// ---- Property parsers ----

namespace {

XVisual *findById(XVisual *visuals, uint32_t count, uint32_t id, uint32_t idMask = 0xffffffff) {
  for (uint32_t i = count; i-- > 0;)
    if ((visuals[i].id & idMask) == id)
      return &visuals[i];
  return nullptr;
}

} // namespace

void applyXOverlayVisuals(XVisual *visuals, uint32_t count, const uint32_t *items,
                          size_t itemCount, int format) {
  if (format != 16 && format != 32)
    return;
  uint32_t mask = format == 16 ? 0xffff : 0xffffffff;
  for (size_t i = 0; i + 4 <= itemCount; i += 4) {
    XVisual *v = findById(visuals, count, items[i] & mask, mask);
    if (!v)
      continue;
    v->overlayFormat = static_cast<uint8_t>(format);
    v->transparentType = static_cast<uint8_t>(items[i + 1]);
    v->transparentValue = items[i + 2];
    v->layer = static_cast<int16_t>(items[i + 3] & 0xffff);
  }
}

void applyXColorMatrices(XVisual *visuals, uint32_t count, const uint32_t *items,
                         size_t itemCount, int format) {
  if (format != 32 || itemCount != 18)
    return;
  for (uint32_t i = 0; i < count; ++i) {
    visuals[i].matricesPresent = 1;
    memcpy(visuals[i].matrices, items, sizeof visuals[i].matrices);
  }
}

void applyXColorCorrection(XVisual *visuals, uint32_t count, const uint32_t *items,
                           size_t itemCount, int format) {
  size_t idElements, minimum;
  double scale;
  switch (format) {
  case 8: idElements = 4, minimum = 9, scale = 255.0; break;
  case 16: idElements = 2, minimum = 7, scale = 65535.0; break;
  case 32: idElements = 1, minimum = 6, scale = 4294967295.0; break;
  default: return;
  }
  uint32_t valueMask = format == 8 ? 0xff : format == 16 ? 0xffff : 0xffffffff;
  size_t at = 0;
  while (itemCount - at >= minimum) {
    uint32_t id = 0;
    for (size_t k = 0; k < idElements; ++k)
      id = static_cast<uint32_t>(uint64_t{id} << (32 / idElements)) | (items[at++] & valueMask);
    uint32_t type = items[at++];
    uint32_t tableCount = items[at++];
    if (type > 1)
      return;
    uint32_t tables = tableCount == 1 ? 1 : 3;
    XCorrectionTable parsed[3] = {};
    bool ok = true;
    for (uint32_t t = 0; t < tables && ok; ++t) {
      if (at >= itemCount) {
        ok = false;
        break;
      }
      uint64_t n = uint64_t{items[at++]} + 1;
      uint64_t width = type == 0 ? 2 : 1;
      // A type-1 table of one entry gives no step between its values.
      if ((type == 1 && n < 2) || n * width > itemCount - at) {
        ok = false;
        break;
      }
      parsed[t].entries = static_cast<XCorrectionEntry *>(malloc(n * sizeof(XCorrectionEntry)));
      if (!parsed[t].entries) {
        ok = false;
        break;
      }
      parsed[t].count = static_cast<uint32_t>(n);
      for (uint64_t i = 0; i < n; ++i) {
        XCorrectionEntry &e = parsed[t].entries[i];
        if (type == 0) {
          uint32_t value = items[at++] & valueMask;
          e.value = static_cast<uint16_t>(format == 8 ? value * 257 : value);
        } else {
          e.value = static_cast<uint16_t>(i * 65535 / (n - 1));
        }
        e.intensity = (items[at++] & valueMask) / scale;
      }
    }
    if (ok) {
      for (uint32_t i = 0; i < count && ok; ++i) {
        XVisual *v = &visuals[i];
        if (id ? v->id != id : v->red.entries != nullptr)
          continue;
        // A later entry for this visual replaces what an entry for every
        // visual gave it.
        freeCorrectionTables(v);
        XCorrectionTable copies[3] = {};
        for (uint32_t t = 0; t < tables && ok; ++t)
          ok = copyTable(parsed[t], &copies[t]);
        if (!ok) {
          for (auto &c : copies)
            free(c.entries);
          break;
        }
        v->correctionType = static_cast<uint8_t>(type);
        v->correctionTableCount = static_cast<uint8_t>(tables);
        v->red = copies[0];
        v->green = tables == 1 ? copies[0] : copies[1];
        v->blue = tables == 1 ? copies[0] : copies[2];
      }
    }
    for (auto &p : parsed)
      free(p.entries);
    if (!ok)
      return;
  }
}

bool buildXColorCorrection(const XVisual *visuals, uint32_t count, uint16_t **items,
                           size_t *itemCount) {
  *items = nullptr;
  *itemCount = 0;
  bool any = false;
  std::vector<uint16_t> out;
  // Every visual is checked before anything is written, so that one bad
  // table never leaves a half-written property.
  for (uint32_t i = 0; i < count; ++i) {
    const XVisual &v = visuals[i];
    if (!v.red.entries)
      continue;
    any = true;
    if (v.correctionType > 1 || (v.correctionTableCount != 1 && v.correctionTableCount != 3))
      continue;
    const XCorrectionTable *tables[3] = {&v.red, &v.green, &v.blue};
    uint32_t n = v.correctionTableCount;
    bool ok = true;
    for (uint32_t t = 0; t < n; ++t)
      if (!tables[t]->entries || tables[t]->count < 2 || tables[t]->count > 65536)
        ok = false;
    if (!ok)
      continue;
    out.push_back(static_cast<uint16_t>(v.id >> 16));
    out.push_back(static_cast<uint16_t>(v.id));
    out.push_back(v.correctionType);
    out.push_back(static_cast<uint16_t>(n));
    for (uint32_t t = 0; t < n; ++t) {
      out.push_back(static_cast<uint16_t>(tables[t]->count - 1));
      for (uint32_t k = 0; k < tables[t]->count; ++k) {
        const XCorrectionEntry &e = tables[t]->entries[k];
        if (v.correctionType == 0)
          out.push_back(e.value);
        double scaled = e.intensity * 65535.0;
        out.push_back(static_cast<uint16_t>(scaled < 0 ? 0 : scaled > 65535 ? 65535 : scaled));
      }
    }
  }
  if (!out.empty()) {
    *items = static_cast<uint16_t *>(malloc(out.size() * sizeof(uint16_t)));
    if (*items) {
      memcpy(*items, out.data(), out.size() * sizeof(uint16_t));
      *itemCount = out.size();
    }
  }
  return any;
}

// ---- GLX configs ----

uint32_t xVisualTypeOfClass(int visualClass) {
  static const uint32_t types[] = {0x8007, 0x8006, 0x8005, 0x8004, 0x8002, 0x8003};
  return visualClass >= 0 && visualClass < 6 ? types[visualClass] : 0;
}

namespace {

// Returns false at the attribute that ends a list.
bool setGLAttribute(XVisualGL &g, uint32_t attribute, uint32_t value) {
  switch (attribute) {
  case 0: return false;
  case 5: g.doubleBuffer = value; break;
  case 6: g.stereo = value; break;
  case 0x20: g.caveat = value; break;
  case 0x23: g.transparentType = value; break;
  case 0x24: g.transparentIndex = value; break;
  case 0x25: g.transparentRed = value; break;
  case 0x26: g.transparentGreen = value; break;
  case 0x27: g.transparentBlue = value; break;
  case 0x28: g.transparentAlpha = value; break;
  case 0x20B0: g.floatComponents = value; break;
  case 0x20B2: g.sRGBCapable = value; break;
  case 0x20B3: g.colorSamples = value; break;
  case 0x20D0: g.bindToTextureRGB = value; break;
  case 0x20D1: g.bindToTextureRGBA = value; break;
  case 0x20D2: g.bindToMipmap = value; break;
  case 0x20D3: g.bindToTargets = value; break;
  case 0x20D4: g.yInverted = value; break;
  case 0x8010: g.drawableType = value; break;
  case 0x8011: g.renderType = value; break;
  case 0x8012: g.xRenderable = value; break;
  case 0x8013: g.fbconfigId = value; break;
  case 0x8016: g.maxPbufferWidth = value; break;
  case 0x8017: g.maxPbufferHeight = value; break;
  case 0x8018: g.maxPbufferPixels = value; break;
  case 0x8019: g.optimalPbufferWidth = value; break;
  case 0x801A: g.optimalPbufferHeight = value; break;
  case 0x8028: g.visualSelectGroup = value; break;
  case 0x8060: g.swapMethod = value; break;
  case 100000: g.sampleBuffers = value; break;
  case 100001: g.samples = value; break;
  default: break; // the fixed attributes and those the proxy does not keep
  }
  return true;
}

void applyPairs(XVisualGL &g, const uint32_t *pairs, uint32_t pairCount) {
  for (uint32_t i = 0; i < pairCount; ++i)
    if (!setGLAttribute(g, pairs[2 * i], pairs[2 * i + 1]))
      break;
}

uint32_t findPair(const uint32_t *pairs, uint32_t pairCount, uint32_t attribute, bool *found) {
  for (uint32_t i = 0; i < pairCount && pairs[2 * i]; ++i)
    if (pairs[2 * i] == attribute) {
      *found = true;
      return pairs[2 * i + 1];
    }
  *found = false;
  return 0;
}

} // namespace

void applyGLXVisualConfigs(XVisual *visuals, uint32_t count, uint16_t glxVersion,
                           const uint32_t *configs, uint32_t configCount, uint32_t values) {
  if (values < 18)
    return;
  for (uint32_t c = 0; c < configCount; ++c) {
    const uint32_t *p = configs + size_t{c} * values;
    XVisual *v = findById(visuals, count, p[0]);
    if (!v) {
      logXHint("Unknown visual #%u in visual configs", p[0]);
      continue;
    }
    if (v->glxVersion)
      continue;
    XVisualGL &g = v->gl;
    g = XVisualGL{};
    v->glxVersion = glxVersion ? glxVersion : 1;
    auto u8 = [](uint32_t x) { return static_cast<uint8_t>(x > 255 ? 255 : x); };
    g.rgba = p[2] ? 1 : 0;
    g.red = u8(p[3]), g.green = u8(p[4]), g.blue = u8(p[5]), g.alpha = u8(p[6]);
    g.accumRed = u8(p[7]), g.accumGreen = u8(p[8]), g.accumBlue = u8(p[9]),
    g.accumAlpha = u8(p[10]);
    g.doubleBuffer = p[11];
    g.stereo = p[12];
    g.bufferSize = u8(p[13]), g.depthSize = u8(p[14]), g.stencilSize = u8(p[15]);
    g.auxBuffers = p[16];
    g.level = u8(p[17]);
    g.renderType = g.rgba ? 1 : 2;
    g.drawableType = 3;
    g.xRenderable = 1;
    applyPairs(g, p + 18, (values - 18) / 2);
  }
}

void applyGLXFBConfigs(XVisual *visuals, uint32_t count, const uint32_t *fbconfigs,
                       uint32_t fbconfigCount, uint32_t pairs) {
  for (uint32_t c = 0; c < fbconfigCount; ++c) {
    const uint32_t *p = fbconfigs + size_t{c} * pairs * 2;
    bool found = false;
    uint32_t id = findPair(p, pairs, 0x800B, &found);
    if (!found || !id)
      continue;
    XVisual *v = findById(visuals, count, id);
    if (!v || !v->glxVersion)
      continue;
    bool f[5];
    uint32_t type = findPair(p, pairs, 0x22, &f[0]);
    uint32_t alpha = findPair(p, pairs, 11, &f[1]);
    uint32_t doubleBuffer = findPair(p, pairs, 5, &f[2]);
    uint32_t stencil = findPair(p, pairs, 13, &f[3]);
    uint32_t depth = findPair(p, pairs, 12, &f[4]);
    if (type != xVisualTypeOfClass(v->visualClass) || alpha != v->gl.alpha ||
        doubleBuffer != v->gl.doubleBuffer || stencil != v->gl.stencilSize ||
        depth != v->gl.depthSize)
      continue;
    applyPairs(v->gl, p, pairs);
  }
}

// ---- Reading and writing a server screen's visual properties ----

namespace {

// Xlib hands format-32 items out as longs and format-16 ones as shorts; this
// is the one place that knows it.
bool readPropertyItems(Display *display, Window window, Atom atom, std::vector<uint32_t> *items,
                       int *format, Atom *type = nullptr) {
  items->clear();
  *format = 0;
  if (atom == None)
    return false;
  uint8_t *data = nullptr;
  unsigned long count = 0;
  Atom actualType = None;
  if (getXWindowProperty(display, window, atom, &data, &count, &actualType, format))
    return false;
  if (type)
    *type = actualType;
  items->reserve(count);
  for (unsigned long i = 0; i < count; ++i) {
    if (*format == 32)
      items->push_back(static_cast<uint32_t>(reinterpret_cast<const unsigned long *>(data)[i]));
    else if (*format == 16)
      items->push_back(reinterpret_cast<const unsigned short *>(data)[i]);
    else
      items->push_back(data[i]);
  }
  XFree(data);
  return count > 0;
}

void readDoubleBuffer(Display *display, int screen, XVisual *visuals, uint32_t count) {
  if (!xextHasExtension(display, "DOUBLE-BUFFER"))
    return;
  int major = 0, minor = 0;
  if (!XdbeQueryExtension(display, &major, &minor))
    return;
  Drawable root = RootWindow(display, screen);
  int screens = 1;
  XdbeScreenVisualInfo *info = XdbeGetVisualInfo(display, &root, &screens);
  if (!info)
    return;
  for (int s = 0; s < screens; ++s)
    for (int i = 0; i < info[s].count; ++i)
      if (XVisual *v = findById(visuals, count, static_cast<uint32_t>(info[s].visinfo[i].visual))) {
        v->doubleBufferCapable = 1;
        v->doubleBufferLevel = static_cast<uint8_t>(info[s].visinfo[i].perflevel);
      }
  XdbeFreeVisualInfo(info);
}

void readMultiBuffering(Display *display, int screen, XVisual *visuals, uint32_t count) {
  if (!xextHasExtension(display, "Multi-Buffering"))
    return;
  int event = 0, error = 0;
  if (!XmbufQueryExtension(display, &event, &error))
    return;
  int monoCount = 0, stereoCount = 0;
  XmbufBufferInfo *mono = nullptr, *stereo = nullptr;
  if (!XmbufGetScreenInfo(display, RootWindow(display, screen), &monoCount, &mono, &stereoCount,
                          &stereo))
    return;
  for (int i = 0; i < monoCount; ++i)
    if (XVisual *v = findById(visuals, count, static_cast<uint32_t>(mono[i].visualid)))
      v->multiBuffersMono = mono[i].max_buffers;
  for (int i = 0; i < stereoCount; ++i)
    if (XVisual *v = findById(visuals, count, static_cast<uint32_t>(stereo[i].visualid)))
      v->multiBuffersStereo = stereo[i].max_buffers;
  if (mono)
    XFree(mono);
  if (stereo)
    XFree(stereo);
}

void readGLX(Display *display, int screen, XVisual *visuals, uint32_t count) {
  uint16_t version = 0;
  uint32_t *configs = nullptr, *fbconfigs = nullptr;
  uint32_t configCount = 0, values = 0, fbconfigCount = 0, pairs = 0;
  Error e = queryGLXVisualConfigs(display, screen, &version, &configs, &configCount, &values,
                                  &fbconfigs, &fbconfigCount, &pairs);
  if (!e) {
    if (configs)
      applyGLXVisualConfigs(visuals, count, version, configs, configCount, values);
    if (fbconfigs)
      applyGLXFBConfigs(visuals, count, fbconfigs, fbconfigCount, pairs);
  }
  free(configs);
  free(fbconfigs);
}

void readRender(Display *display, int screen, XVisual *visuals, uint32_t count) {
  int major = 0, minor = 0;
  uint32_t formatCount = 0;
  XPictureFormat *formats = getXPictureFormats(display, &major, &minor, &formatCount);
  if (!formats)
    return;
  for (uint32_t f = 0; f < formatCount; ++f) {
    if (formats[f].type != 1 || formats[f].screen != screen)
      continue;
    for (const uint32_t *id = formats[f].visuals; *id; ++id)
      if (XVisual *v = findById(visuals, count, *id)) {
        v->renderFormat = formats[f].id;
        v->alphaBits = formats[f].alphaBits;
      }
  }
  freeXPictureFormats(formats);
}

} // namespace

Error getXVisuals(Display *display, int screen, XVisual **visualsOut, uint32_t *countOut) {
  *visualsOut = nullptr;
  *countOut = 0;
  XVisualInfo wanted{};
  wanted.screen = screen;
  int n = 0;
  XVisualInfo *infos = XGetVisualInfo(display, VisualScreenMask, &wanted, &n);
  if (!infos || n <= 0) {
    if (infos)
      XFree(infos);
    return newError("No visuals found at %s, screen %d", describeXDisplay(display), screen);
  }
  XVisual *visuals = static_cast<XVisual *>(calloc(static_cast<size_t>(n), sizeof *visuals));
  if (!visuals) {
    XFree(infos);
    return outOfMemoryError();
  }
  uint32_t count = static_cast<uint32_t>(n);
  VisualID defaultId = XVisualIDFromVisual(DefaultVisual(display, screen));
  for (uint32_t i = 0; i < count; ++i) {
    const XVisualInfo &info = infos[i];
    XVisual &v = visuals[i];
    v.id = static_cast<uint32_t>(info.visualid);
    v.colormapSize = static_cast<uint16_t>(std::min(info.colormap_size, 65535));
    v.screen = static_cast<uint8_t>(screen);
    v.visualClass = static_cast<uint8_t>(info.c_class);
    v.depth = static_cast<uint8_t>(info.depth);
    v.bitsPerRGB = static_cast<uint8_t>(info.bits_per_rgb);
    setXVisualRGBMasks(&v, static_cast<uint32_t>(info.red_mask),
                       static_cast<uint32_t>(info.green_mask),
                       static_cast<uint32_t>(info.blue_mask));
    v.serverDefault = info.visualid == defaultId ? 1 : 0;
    v.multiBuffersMono = v.multiBuffersStereo = -1;
  }
  XFree(infos);

  Window root = RootWindow(display, screen);
  std::vector<uint32_t> items;
  int format = 0;
  if (readPropertyItems(display, root, XInternAtom(display, "SERVER_OVERLAY_VISUALS", True),
                        &items, &format))
    applyXOverlayVisuals(visuals, count, items.data(), items.size(), format);
  if (readPropertyItems(display, root, XInternAtom(display, "XDCCC_LINEAR_RGB_MATRICES", True),
                        &items, &format))
    applyXColorMatrices(visuals, count, items.data(), items.size(), format);
  if (readPropertyItems(display, root, XInternAtom(display, "XDCCC_LINEAR_RGB_CORRECTION", True),
                        &items, &format))
    applyXColorCorrection(visuals, count, items.data(), items.size(), format);
  readDoubleBuffer(display, screen, visuals, count);
  readMultiBuffering(display, screen, visuals, count);
  readGLX(display, screen, visuals, count);
  readRender(display, screen, visuals, count);
  *visualsOut = visuals;
  *countOut = count;
  return nullptr;
}

namespace {

Error brokenConnection(Display *display) {
  return newError("Broken connection to display %s (%u requests, %u processed, %s:%d) - Maybe "
                   "the X server has been stopped or is unavailable",
                   describeXDisplay(display),
                   static_cast<unsigned>(NextRequest(display) - 1),
                   static_cast<unsigned>(LastKnownRequestProcessed(display)), __FILE__, __LINE__);
}

} // namespace

Error setXVisuals(Display *display, uint32_t window, const XVisual *visuals, uint32_t count) {
  // Overlay visuals: format 32 wins over format 16.
  int format = 0;
  for (uint32_t i = 0; i < count; ++i)
    if (visuals[i].overlayFormat == 32)
      format = 32;
    else if (visuals[i].overlayFormat == 16 && !format)
      format = 16;
  if (format) {
    Atom atom = XInternAtom(display, "SERVER_OVERLAY_VISUALS", False);
    if (atom == None)
      return brokenConnection(display);
    std::vector<long> longs;
    std::vector<short> shorts;
    for (uint32_t i = 0; i < count; ++i) {
      const XVisual &v = visuals[i];
      if (v.overlayFormat != format)
        continue;
      uint32_t entry[4] = {v.id, v.transparentType, v.transparentValue,
                           static_cast<uint32_t>(static_cast<uint16_t>(v.layer))};
      for (uint32_t x : entry)
        if (format == 32)
          longs.push_back(static_cast<long>(x));
        else
          shorts.push_back(static_cast<short>(x & 0xffff));
    }
    int n = static_cast<int>(format == 32 ? longs.size() : shorts.size());
    const unsigned char *data = format == 32 ? reinterpret_cast<const unsigned char *>(longs.data())
                                             : reinterpret_cast<const unsigned char *>(shorts.data());
    XChangeProperty(display, window, atom, atom, format, PropModeReplace, data, n);
  } else if (Atom atom = XInternAtom(display, "SERVER_OVERLAY_VISUALS", True)) {
    logStep("Removing SERVER_OVERLAY_VISUALS property ...");
    XDeleteProperty(display, window, atom);
  }

  const XVisual *withMatrices = nullptr;
  for (uint32_t i = 0; i < count; ++i)
    if (visuals[i].matricesPresent)
      withMatrices = &visuals[i];
  if (withMatrices) {
    Atom atom = XInternAtom(display, "XDCCC_LINEAR_RGB_MATRICES", False);
    if (atom == None)
      return brokenConnection(display);
    long values[18];
    for (int i = 0; i < 18; ++i)
      values[i] = static_cast<long>(withMatrices->matrices[i]);
    XChangeProperty(display, window, atom, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(values), 18);
  } else if (Atom atom = XInternAtom(display, "XDCCC_LINEAR_RGB_MATRICES", True)) {
    XDeleteProperty(display, window, atom);
  }

  uint16_t *items = nullptr;
  size_t itemCount = 0;
  bool any = buildXColorCorrection(visuals, count, &items, &itemCount);
  if (itemCount) {
    Atom atom = XInternAtom(display, "XDCCC_LINEAR_RGB_CORRECTION", False);
    if (atom == None) {
      free(items);
      return brokenConnection(display);
    }
    std::vector<short> shorts(items, items + itemCount);
    XChangeProperty(display, window, atom, XA_INTEGER, 16, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(shorts.data()),
                    static_cast<int>(itemCount));
  } else if (!any) {
    if (Atom atom = XInternAtom(display, "XDCCC_LINEAR_RGB_CORRECTION", True))
      XDeleteProperty(display, window, atom);
  }
  free(items);
  return nullptr;
}

void removeXStandardColormaps(Display *display, int screen) {
  Window root = RootWindow(display, screen);
  XGrabServer(display);
  for (Atom atom = XA_RGB_COLOR_MAP; atom <= XA_RGB_RED_MAP; ++atom)
    XDeleteProperty(display, root, atom);
  XUngrabServer(display);
  XFlush(display);
}

bool getXVisualInfoByID(Display *display, int screen, uint32_t id, void *info) {
  XVisualInfo wanted{};
  wanted.screen = screen;
  wanted.visualid = id;
  int n = 0;
  XVisualInfo *found = XGetVisualInfo(display, VisualScreenMask | VisualIDMask, &wanted, &n);
  if (!found)
    return false;
  if (info && n > 0)
    *static_cast<XVisualInfo *>(info) = found[0];
  XFree(found);
  return n > 0;
}

Visual *visualID2visual(uint32_t id) {
  // The handle only carries the id; the X library reads nothing else of it
  // when it creates windows and colormaps.
  static Visual visuals[8];
  static unsigned next;
  Visual *v = &visuals[next++ % 8];
  *v = Visual{};
  v->visualid = id;
  return v;
}

Visual *getXVisualServerVisual(const XVisual *visual) {
  static Visual v;
  v = Visual{};
  v.visualid = visual->baseVisualId ? visual->baseVisualId : visual->id;
  v.c_class = visual->baseVisualId ? visual->baseClass : visual->visualClass;
  if (v.c_class >= TrueColor) {
    v.red_mask = visual->redMask;
    v.green_mask = visual->greenMask;
    v.blue_mask = visual->blueMask;
  }
  v.bits_per_rgb = visual->bitsPerRGB;
  v.map_entries = visual->colormapSize;
  return &v;
}
