// Fonts and glyphs: glyph cursors, font bitmaps, text extents, font path
// tests, XLFD names and font data blocks.
#include "XToolkit/xfont.h"

#include "Base/logging.h"
#include "Base/strings.h"
#include "XToolkit/xtarget.h"

#include <X11/Xutil.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// ---- glyph metrics ----------------------------------------------------------

static bool isEmptyXChar(const XCharStruct &c) {
  return !c.lbearing && !c.rbearing && !c.width && !c.ascent && !c.descent;
}

int getXGlyphCursorMetrics(const XCharStruct *c, int *width, int *height, int *hotX, int *hotY) {
  if (isEmptyXChar(*c))
    return 0;
  int w = c->rbearing - c->lbearing, h = c->ascent + c->descent, x, y;
  if (c->lbearing > 0) {
    w += c->lbearing;
    x = 0;
  } else {
    x = -c->lbearing;
    if (c->rbearing < 0)
      w -= c->rbearing;
  }
  if (c->ascent < 0) {
    h -= c->ascent;
    y = 0;
  } else {
    y = c->ascent;
    if (c->descent < 0)
      h -= c->descent;
  }
  *width = w;
  *height = h;
  *hotX = x;
  *hotY = y;
  return 1;
}

const XCharStruct *findXCharStruct(const XFontStruct *font, unsigned character) {
  unsigned byte1 = character >> 8, byte2 = character & 0xff;
  if (font->min_byte1 == 0 && font->max_byte1 == 0) {
    // A single-row font indexes its characters linearly, past 255 too.
    byte1 = 0;
    byte2 = character;
  }
  if (byte1 < font->min_byte1 || byte1 > font->max_byte1 || byte2 < font->min_char_or_byte2 ||
      byte2 > font->max_char_or_byte2)
    return nullptr;
  if (!font->per_char)
    return &font->max_bounds;
  size_t columns = font->max_char_or_byte2 - font->min_char_or_byte2 + 1;
  return &font->per_char[(byte1 - font->min_byte1) * columns + (byte2 - font->min_char_or_byte2)];
}

// ---- glyph cursors ------------------------------------------------------------

// The font records and box of one glyph cursor; records read from the server
// here are freed by releaseGlyphCursor.
struct GlyphCursor {
  XFontStruct *source = nullptr, *mask = nullptr;
  bool ownSource = false, ownMask = false;
  Font sourceFont = 0, maskFont = 0;
  unsigned sourceCharacter = 0, maskCharacter = 0;
  int width = 0, height = 0, hotX = 0, hotY = 0;
};

static void releaseGlyphCursor(GlyphCursor *g) {
  if (g->ownMask && g->mask)
    XFreeFontInfo(nullptr, g->mask, 1);
  if (g->ownSource && g->source)
    XFreeFontInfo(nullptr, g->source, 1);
  *g = GlyphCursor{};
}

static bool metricsOf(const XFontStruct *font, unsigned character, GlyphCursor *g) {
  const XCharStruct *c = findXCharStruct(font, character);
  return c && getXGlyphCursorMetrics(c, &g->width, &g->height, &g->hotX, &g->hotY);
}

// How a mask record that cannot be read is taken, and what an empty box does.
enum class MaskUnreadable { fails, dropsMask };

static bool prepareGlyphCursor(Display *display, Font sourceFont, XFontStruct *sourceRecord,
                               unsigned sourceCharacter, Font maskFont, XFontStruct *maskRecord,
                               unsigned maskCharacter, MaskUnreadable unreadable, bool emptyFails,
                               GlyphCursor *g) {
  g->source = sourceRecord;
  if (!g->source) {
    g->source = XQueryFont(display, sourceFont);
    if (!g->source)
      return false;
    g->ownSource = true;
  }
  g->sourceFont = sourceFont ? sourceFont : g->source->fid;
  g->sourceCharacter = sourceCharacter;
  if (!metricsOf(g->source, sourceCharacter, g))
    return false;
  if (emptyFails && (g->width <= 0 || g->height <= 0))
    return false;
  if (maskFont) {
    g->mask = maskRecord ? maskRecord : maskFont == sourceFont ? g->source : nullptr;
    if (!g->mask) {
      g->mask = XQueryFont(display, maskFont);
      g->ownMask = g->mask != nullptr;
    }
    if (!g->mask) {
      if (unreadable == MaskUnreadable::fails) {
        logUNE();
        return false;
      }
    } else {
      g->maskFont = maskFont;
      g->maskCharacter = maskCharacter;
      if (!metricsOf(g->mask, maskCharacter, g))
        return false;
      if (emptyFails && (g->width <= 0 || g->height <= 0))
        return false;
      if (!emptyFails && (g->width == 0 || g->height == 0))
        g->width = g->height = 1;
    }
  }
  // A box no pixmap can hold has no glyph cursor either.
  return g->width <= maxXFontBitmapSize && g->height <= maxXFontBitmapSize;
}

// A GC for drawing into depth-1 pixmaps; copies made with it send no
// exposure events.
static GC newBitmapGC(Display *display, Pixmap pixmap) {
  XGCValues values{};
  values.graphics_exposures = False;
  return XCreateGC(display, pixmap, GCGraphicsExposures, &values);
}

// Clears the cursor's box of the depth-1 pixmap, `top` rows down, and draws
// the character in foreground 1 with its origin at the box's hot spot.
static void drawGlyph(Display *display, Pixmap pixmap, GC gc, Font font, unsigned character,
                      const GlyphCursor &g, int top = 0) {
  XSetForeground(display, gc, 0);
  XFillRectangle(display, pixmap, gc, 0, top, static_cast<unsigned>(g.width),
                 static_cast<unsigned>(g.height));
  XSetForeground(display, gc, 1);
  XSetFont(display, gc, font);
  XChar2b c{static_cast<unsigned char>(character >> 8), static_cast<unsigned char>(character)};
  XDrawString16(display, pixmap, gc, g.hotX, top + g.hotY, &c, 1);
}

// A client bitmap (least significant bit and byte first, rows padded to whole
// bytes) of the image's rows from `top` on, or null.
static char *glyphBitsOf(XImage *image, int width, int height, int top) {
  size_t rowBytes = (static_cast<size_t>(width) + 7) / 8;
  char *bits = static_cast<char *>(calloc(rowBytes * static_cast<size_t>(height), 1));
  if (bits)
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        if (XGetPixel(image, x, top + y) & 1)
          bits[static_cast<size_t>(y) * rowBytes + static_cast<size_t>(x) / 8] |=
              static_cast<char>(1 << (x % 8));
  return bits;
}

// The pixmap's first `rows` rows read back, or null.
static XImage *readGlyphRows(Display *display, Pixmap pixmap, int width, int rows) {
  return XGetImage(display, pixmap, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(rows), AllPlanes,
                   XYPixmap);
}

int xGetGlyphCursorValues(Display *display, Font sourceFont, XFontStruct *sourceRecord,
                          unsigned sourceCharacter, Font maskFont, XFontStruct *maskRecord,
                          unsigned maskCharacter, int *width, int *height, char **sourceBits,
                          char **maskBits, int *hotX, int *hotY) {
  GlyphCursor g;
  if (!prepareGlyphCursor(display, sourceFont, sourceRecord, sourceCharacter, maskFont, maskRecord,
                          maskCharacter, MaskUnreadable::fails, false, &g)) {
    releaseGlyphCursor(&g);
    return 0;
  }
  char *source = nullptr, *mask = nullptr;
  if (g.width <= 0 || g.height <= 0) {
    source = strdup("");
  } else {
    // Source and mask one above the other, read back in one go when the
    // pixmap can be that high; the mask's box is cleared after the source,
    // which may reach into it, was drawn.
    bool together = g.mask && g.height <= maxXFontBitmapSize / 2;
    int rows = together ? 2 * g.height : g.height;
    Pixmap pixmap = XCreatePixmap(display, DefaultRootWindow(display), static_cast<unsigned>(g.width),
                                  static_cast<unsigned>(rows), 1);
    GC gc = newBitmapGC(display, pixmap);
    drawGlyph(display, pixmap, gc, g.sourceFont, g.sourceCharacter, g);
    if (together)
      drawGlyph(display, pixmap, gc, g.maskFont, g.maskCharacter, g, g.height);
    if (XImage *image = readGlyphRows(display, pixmap, g.width, rows)) {
      source = glyphBitsOf(image, g.width, g.height, 0);
      if (together && source)
        mask = glyphBitsOf(image, g.width, g.height, g.height);
      XDestroyImage(image);
    }
    if (source && g.mask && !together) {
      drawGlyph(display, pixmap, gc, g.maskFont, g.maskCharacter, g);
      if (XImage *image = readGlyphRows(display, pixmap, g.width, g.height)) {
        mask = glyphBitsOf(image, g.width, g.height, 0);
        XDestroyImage(image);
      }
    }
    XFreeGC(display, gc);
    XFreePixmap(display, pixmap);
    // Bits that cannot be read leave nothing a caller could take for a
    // glyph of this size.
    if (!source || (g.mask && !mask)) {
      logUNE();
      free(source);
      free(mask);
      releaseGlyphCursor(&g);
      return 0;
    }
  }
  if (!source) {
    logProblem(outOfMemoryError());
    releaseGlyphCursor(&g);
    return 0;
  }
  *width = g.width;
  *height = g.height;
  *hotX = g.hotX;
  *hotY = g.hotY;
  *sourceBits = source;
  *maskBits = mask;
  releaseGlyphCursor(&g);
  return 1;
}

// A new depth-1 pixmap holding the work pixmap enlarged `zoom` times, or 0.
static Pixmap enlargeBitmap(Display *display, Drawable drawable, Pixmap work, GC gc, int width,
                            int height, int zoom) {
  unsigned w = static_cast<unsigned>(width * zoom), h = static_cast<unsigned>(height * zoom);
  if (zoom == 1) {
    Pixmap copy = XCreatePixmap(display, drawable, w, h, 1);
    XCopyArea(display, work, copy, gc, 0, 0, w, h, 0, 0);
    return copy;
  }
  XImage *from = XGetImage(display, work, 0, 0, static_cast<unsigned>(width),
                           static_cast<unsigned>(height), AllPlanes, XYPixmap);
  if (!from)
    return 0;
  XImage *to = XCreateImage(display, DefaultVisual(display, DefaultScreen(display)), 1, XYPixmap, 0,
                            nullptr, w, h, 8, 0);
  if (to)
    to->data = static_cast<char *>(calloc(static_cast<size_t>(to->bytes_per_line), h));
  if (!to || !to->data) {
    if (to)
      XDestroyImage(to);
    XDestroyImage(from);
    logProblem(outOfMemoryError());
    return 0;
  }
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if (XGetPixel(from, x, y) & 1)
        for (int dy = 0; dy < zoom; ++dy)
          for (int dx = 0; dx < zoom; ++dx)
            XPutPixel(to, x * zoom + dx, y * zoom + dy, 1);
  Pixmap big = XCreatePixmap(display, drawable, w, h, 1);
  XPutImage(display, big, gc, to, 0, 0, 0, 0, w, h);
  XDestroyImage(to);
  XDestroyImage(from);
  return big;
}

int zoomXGlyphs(Display *display, Drawable drawable, XFontStruct *sourceRecord, Font sourceFont,
                unsigned sourceCharacter, XFontStruct *maskRecord, Font maskFont,
                unsigned maskCharacter, int zoom, Pixmap *sourcePixmap, Pixmap *maskPixmap,
                int *hotX, int *hotY) {
  zoom = std::max(zoom, 1);
  GlyphCursor g;
  if (!prepareGlyphCursor(display, sourceFont, sourceRecord, sourceCharacter, maskFont, maskRecord,
                          maskCharacter, MaskUnreadable::dropsMask, true, &g) ||
      g.width > maxXFontBitmapSize / zoom || g.height > maxXFontBitmapSize / zoom) {
    releaseGlyphCursor(&g);
    return 0;
  }
  Pixmap work = XCreatePixmap(display, drawable, static_cast<unsigned>(g.width),
                              static_cast<unsigned>(g.height), 1);
  // The copy of a zoom of 1 must not queue a NoExpose event.
  GC gc = newBitmapGC(display, work);
  drawGlyph(display, work, gc, g.sourceFont, g.sourceCharacter, g);
  Pixmap source = enlargeBitmap(display, drawable, work, gc, g.width, g.height, zoom), mask = 0;
  bool ok = source != 0;
  if (ok && g.mask) {
    drawGlyph(display, work, gc, g.maskFont, g.maskCharacter, g);
    mask = enlargeBitmap(display, drawable, work, gc, g.width, g.height, zoom);
    ok = mask != 0;
  }
  XFreeGC(display, gc);
  XFreePixmap(display, work);
  if (!ok) {
    if (source)
      XFreePixmap(display, source);
    releaseGlyphCursor(&g);
    return 0;
  }
  *sourcePixmap = source;
  *maskPixmap = mask;
  *hotX = g.hotX * zoom;
  *hotY = g.hotY * zoom;
  releaseGlyphCursor(&g);
  return 1;
}

// ---- font bitmaps ----------------------------------------------------------------

size_t countXFontCharacters(const XFontStruct *font) {
  if (font->max_byte1 < font->min_byte1 || font->max_char_or_byte2 < font->min_char_or_byte2)
    return 0;
  return static_cast<size_t>(font->max_byte1 - font->min_byte1 + 1) *
         (font->max_char_or_byte2 - font->min_char_or_byte2 + 1);
}

static unsigned characterAt(const XFontStruct *font, size_t index) {
  size_t columns = font->max_char_or_byte2 - font->min_char_or_byte2 + 1;
  return static_cast<unsigned>(((font->min_byte1 + index / columns) << 8) +
                               font->min_char_or_byte2 + index % columns);
}

// The metrics one character takes in a font bitmap, or null when it does not
// exist there.
static const XCharStruct *bitmapCharacter(const XFontStruct *font, size_t index) {
  if (!font->per_char)
    return &font->max_bounds;
  const XCharStruct *c = &font->per_char[index];
  return !font->all_chars_exist && isEmptyXChar(*c) ? nullptr : c;
}

// Without per-character metrics every glyph has the font's widest box.
static void glyphExtent(const XFontStruct *font, const XCharStruct *c, int *width, int *ascent,
                        int *descent) {
  if (font->per_char) {
    *width = c->rbearing - c->lbearing;
    *ascent = c->ascent;
    *descent = c->descent;
  } else {
    *width = font->max_bounds.rbearing - font->min_bounds.lbearing;
    *ascent = font->max_bounds.ascent;
    *descent = font->max_bounds.descent;
  }
  *width = std::max(*width, 0);
}

Error layoutXFontBitmap(const XFontStruct *font, XGlyphBox *boxes, int *width, int *height) {
  size_t n = countXFontCharacters(font);
  // The maximum bounds hold every character's, but a font record built by
  // hand need not say so; lines then still never overlap.
  int maxAscent = font->max_bounds.ascent, maxDescent = font->max_bounds.descent;
  for (size_t i = 0; i < n; ++i)
    if (const XCharStruct *c = bitmapCharacter(font, i)) {
      int w, a, d;
      glyphExtent(font, c, &w, &a, &d);
      maxAscent = std::max(maxAscent, a);
      maxDescent = std::max(maxDescent, d);
    }
  maxAscent = std::max(maxAscent, 0);
  maxDescent = std::max(maxDescent, 0);
  int64_t x = 0, baseline = maxAscent, widest = 0;
  for (size_t i = 0; i < n; ++i) {
    const XCharStruct *c = bitmapCharacter(font, i);
    if (!c) {
      boxes[i] = {missingXGlyph, missingXGlyph, 0, 0};
      continue;
    }
    int w, a, d;
    glyphExtent(font, c, &w, &a, &d);
    if (x > 0 && x + w + 2 >= xFontBitmapLineWidth) {
      x = 0;
      baseline += maxAscent + maxDescent + 2;
    }
    if (x + w > maxXFontBitmapSize || baseline + maxDescent > maxXFontBitmapSize)
      return newError("The glyphs of a font do not fit a bitmap of %dx%d pixels",
                       maxXFontBitmapSize, maxXFontBitmapSize);
    boxes[i] = {static_cast<uint16_t>(x), static_cast<uint16_t>(baseline - a),
                static_cast<uint16_t>(w), static_cast<uint16_t>(std::max(a + d, 0))};
    widest = std::max(widest, x + w);
    x += w + 2;
  }
  int64_t tall = baseline + maxDescent;
  if (widest <= 0 || tall <= 0)
    return newError("A font without glyph pixels gives no bitmap");
  *width = static_cast<int>(widest);
  *height = static_cast<int>(tall);
  return nullptr;
}

// Draws every line of glyphs as one text request of single-character items.
static void drawFontBitmap(Display *display, Pixmap pixmap, GC gc, const XFontStruct *font,
                           const XGlyphBox *boxes) {
  size_t n = countXFontCharacters(font);
  std::vector<XChar2b> characters(n);
  std::vector<XTextItem16> items;
  int64_t lineBaseline = -1, pen = 0;
  auto flush = [&] {
    if (!items.empty())
      XDrawText16(display, pixmap, gc, 0, static_cast<int>(lineBaseline), items.data(),
                  static_cast<int>(items.size()));
    items.clear();
    pen = 0;
  };
  for (size_t i = 0; i < n; ++i) {
    const XCharStruct *c = bitmapCharacter(font, i);
    if (!c)
      continue;
    int w, a, d;
    glyphExtent(font, c, &w, &a, &d);
    int lbearing = font->per_char ? c->lbearing : font->min_bounds.lbearing;
    int64_t baseline = boxes[i].y + a;
    if (baseline != lineBaseline) {
      flush();
      lineBaseline = baseline;
    }
    unsigned character = characterAt(font, i);
    characters[i] = {static_cast<unsigned char>(character >> 8),
                     static_cast<unsigned char>(character)};
    int64_t origin = boxes[i].x - lbearing;
    items.push_back({&characters[i], 1, static_cast<int>(origin - pen), None});
    pen = origin + c->width;
  }
  flush();
}

Pixmap xFontToBitmap(Display *display, int screen, const XFontStruct *font, int *width, int *height,
                     XGlyphBox **boxes) {
  size_t n = countXFontCharacters(font);
  if (!n)
    return 0;
  XGlyphBox *box = *boxes;
  if (!box) {
    box = static_cast<XGlyphBox *>(calloc(n, sizeof *box));
    if (!box) {
      logProblem(outOfMemoryError());
      return 0;
    }
  }
  int w, h;
  if (Error e = layoutXFontBitmap(font, box, &w, &h)) {
    logProblem(e);
    if (box != *boxes)
      free(box);
    return 0;
  }
  Pixmap pixmap = XCreatePixmap(display, RootWindow(display, screen), static_cast<unsigned>(w),
                                static_cast<unsigned>(h), 1);
  GC gc = newBitmapGC(display, pixmap);
  XSetFont(display, gc, font->fid);
  XSetForeground(display, gc, 0);
  XFillRectangle(display, pixmap, gc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
  XSetForeground(display, gc, 1);
  drawFontBitmap(display, pixmap, gc, font, box);
  XFreeGC(display, gc);
  *boxes = box;
  *width = w;
  *height = h;
  return pixmap;
}

XImage *xFontToImage(Display *display, const XFontStruct *font, XGlyphBox **boxes) {
  XGlyphBox *given = *boxes;
  int w, h;
  Pixmap pixmap = xFontToBitmap(display, 0, font, &w, &h, boxes);
  if (!pixmap)
    return nullptr;
  XImage *image = XGetImage(display, pixmap, 0, 0, static_cast<unsigned>(w),
                            static_cast<unsigned>(h), AllPlanes, ZPixmap);
  XFreePixmap(display, pixmap);
  XFlush(display);
  if (!image && *boxes != given) {
    free(*boxes);
    *boxes = given;
  }
  return image;
}

// ---- text extents --------------------------------------------------------------------

static XCharStruct textExtents(const XFontStruct *font, const void *text, int length, int bits) {
  XCharStruct overall{};
  int direction, ascent, descent;
  XFontStruct *f = const_cast<XFontStruct *>(font);
  if (length <= 0 || !text)
    return overall;
  if (bits == 16)
    XTextExtents16(f, static_cast<const XChar2b *>(text), length, &direction, &ascent, &descent,
                   &overall);
  else
    XTextExtents(f, static_cast<const char *>(text), length, &direction, &ascent, &descent,
                 &overall);
  return overall;
}

static unsigned short extent16(int value) {
  return static_cast<unsigned short>(std::clamp(value, 0, 65535));
}

static short coordinate16(int value) {
  return static_cast<short>(std::clamp(value, SHRT_MIN, SHRT_MAX));
}

int getXTextGeometry(const XFontStruct *font, int x, int y, const void *text, int length, int bits,
                     XRectangle *rectangle) {
  XCharStruct overall = textExtents(font, text, length, bits);
  rectangle->x = coordinate16(x + overall.lbearing);
  rectangle->y = coordinate16(y - overall.ascent);
  rectangle->width = extent16(overall.rbearing - overall.lbearing);
  rectangle->height = extent16(overall.ascent + overall.descent);
  return rectangle->height;
}

int getXTextBackgroundGeometry(const XFontStruct *font, int x, int y, const void *text, int length,
                               int bits, XRectangle *rectangle) {
  XCharStruct overall = textExtents(font, text, length, bits);
  int ascent = std::max<int>(font->ascent, font->max_bounds.ascent);
  int descent = std::max<int>(font->descent, font->max_bounds.descent);
  rectangle->x = coordinate16(x + font->min_bounds.lbearing);
  rectangle->y = coordinate16(y - ascent);
  rectangle->width = extent16(overall.width);
  rectangle->height = extent16(ascent + descent);
  return rectangle->height;
}

// ---- font paths ---------------------------------------------------------------------------

struct SavedFontPath {
  int count = 0;
  char **path = nullptr;
};

static SavedFontPath beginFontPathTest(Display *display) {
  XGrabServer(display);
  SavedFontPath saved;
  saved.path = XGetFontPath(display, &saved.count);
  return saved;
}

static void endFontPathTest(Display *display, SavedFontPath *saved) {
  ignoreXErrors(display);
  XSetFontPath(display, saved->path, saved->count);
  XSync(display, False);
  unignoreXErrors();
  XFreeFontPath(saved->path);
  XUngrabServer(display);
  XFlush(display);
}

int validateXFontPath(Display *display, int count, char *const *elements, int32_t *usableCount,
                      char ***usable) {
  SavedFontPath saved = beginFontPathTest(display);
  int found = 0;
  for (int i = 0; i < count; ++i) {
    char *element = elements[i];
    int n = 0;
    ignoreXErrors(display);
    XSetFontPath(display, &element, 1);
    char **path = XGetFontPath(display, &n);
    unignoreXErrors();
    if (path && n >= 1 && strcmp(path[0], element) == 0 &&
        addToStrings(usableCount, usable, element))
      ++found;
    XFreeFontPath(path);
  }
  endFontPathTest(display, &saved);
  return found;
}

int isXFontPathSupported(Display *display, char *const *elements, int count) {
  SavedFontPath saved = beginFontPathTest(display);
  int n = 0;
  ignoreXErrors(display);
  XSetFontPath(display, const_cast<char **>(elements), count);
  char **path = XGetFontPath(display, &n);
  unignoreXErrors();
  int same = path && sameStrings(count, elements, n, path);
  XFreeFontPath(path);
  endFontPathTest(display, &saved);
  return same;
}

int isXFontPathEmpty(Display *display, const char *element) {
  SavedFontPath saved = beginFontPathTest(display);
  char *path = const_cast<char *>(element);
  XSetFontPath(display, &path, 1);
  int n = 0;
  char **names = XListFonts(display, "*", 1, &n);
  XFreeFontNames(names);
  endFontPathTest(display, &saved);
  return n == 0;
}

// ---- XLFD names ------------------------------------------------------------------------------

namespace {
struct XlfdField {
  const char *property;
  char *Xlfd::*text; // null for a number field
  int32_t Xlfd::*number;
};
} // namespace

static const XlfdField xlfdFields[14] = {
    {"FOUNDRY", &Xlfd::foundry, nullptr},
    {"FAMILY_NAME", &Xlfd::familyName, nullptr},
    {"WEIGHT_NAME", &Xlfd::weightName, nullptr},
    {"SLANT", &Xlfd::slant, nullptr},
    {"SETWIDTH_NAME", &Xlfd::setwidthName, nullptr},
    {"ADD_STYLE_NAME", &Xlfd::addStyleName, nullptr},
    {"PIXEL_SIZE", nullptr, &Xlfd::pixelSize},
    {"POINT_SIZE", nullptr, &Xlfd::pointSize},
    {"RESOLUTION_X", nullptr, &Xlfd::resolutionX},
    {"RESOLUTION_Y", nullptr, &Xlfd::resolutionY},
    {"SPACING", &Xlfd::spacing, nullptr},
    {"AVERAGE_WIDTH", nullptr, &Xlfd::averageWidth},
    {"CHARSET_REGISTRY", &Xlfd::charsetRegistry, nullptr},
    {"CHARSET_ENCODING", &Xlfd::charsetEncoding, nullptr},
};

static int32_t xlfdNumber(const char *text, size_t length) {
  if (length == 1 && text[0] == '*')
    return xlfdWildcard;
  bool negative = length > 0 && text[0] == '~';
  int64_t value = 0;
  for (size_t i = negative; i < length && text[i] >= '0' && text[i] <= '9'; ++i)
    value = std::min<int64_t>(value * 10 + (text[i] - '0'), int64_t(INT32_MAX) + 1);
  value = negative ? -value : std::min<int64_t>(value, INT32_MAX);
  return static_cast<int32_t>(std::max<int64_t>(value, INT32_MIN));
}

Xlfd *fontName2xlfd(const char *name) {
  if (!name || name[0] != '-')
    return nullptr;
  Xlfd *x = static_cast<Xlfd *>(calloc(1, sizeof(Xlfd)));
  if (!x) {
    logProblem(outOfMemoryError());
    return nullptr;
  }
  const char *start = name + 1;
  for (int i = 0; i < 14; ++i) {
    const char *end = i < 13 ? strchr(start, '-') : start + strlen(start);
    if (!end) {
      endXlfd(x);
      return nullptr;
    }
    size_t length = static_cast<size_t>(end - start);
    const XlfdField &f = xlfdFields[i];
    if (f.number) {
      x->*f.number = xlfdNumber(start, length);
    } else if (!(length == 1 && start[0] == '*')) {
      x->*f.text = copyStringN(start, length);
      if (!(x->*f.text)) {
        logProblem(outOfMemoryError());
        endXlfd(x);
        return nullptr;
      }
    }
    start = end + 1;
  }
  return x;
}

char *xlfd2fontName(const Xlfd *x) {
  size_t size = 1;
  for (const XlfdField &f : xlfdFields)
    size += 1 + (f.text && x->*f.text ? strlen(x->*f.text) : 12);
  char *name = static_cast<char *>(malloc(size));
  if (!name) {
    logProblem(outOfMemoryError());
    return nullptr;
  }
  char *at = name, *end = name + size;
  for (const XlfdField &f : xlfdFields) {
    if (f.text) {
      at = sxprintf(at, end, "-%s", x->*f.text ? x->*f.text : "*");
      continue;
    }
    int32_t value = x->*f.number;
    if (value == xlfdWildcard)
      at = sxprintf(at, end, "-*");
    else if (value < 0)
      at = sxprintf(at, end, "-~%lld", -static_cast<long long>(value));
    else
      at = sxprintf(at, end, "-%d", value);
  }
  return name;
}

Xlfd *fontStruct2xlfd(Display *display, const XFontStruct *font) {
  Xlfd *x = static_cast<Xlfd *>(calloc(1, sizeof(Xlfd)));
  if (!x) {
    logProblem(outOfMemoryError());
    return nullptr;
  }
  XFontStruct *record = const_cast<XFontStruct *>(font);
  for (const XlfdField &f : xlfdFields) {
    Atom atom = XInternAtom(display, f.property, True);
    unsigned long value = 0;
    bool present = atom != None && XGetFontProperty(record, atom, &value);
    if (f.number) {
      x->*f.number = present ? static_cast<int32_t>(value) : xlfdWildcard;
      continue;
    }
    if (!present)
      continue;
    ignoreXErrors(display);
    char *text = XGetAtomName(display, static_cast<Atom>(value));
    unignoreXErrors();
    if (text) {
      x->*f.text = strdup(text);
      XFree(text);
      if (!(x->*f.text)) {
        logProblem(outOfMemoryError());
        endXlfd(x);
        return nullptr;
      }
    }
  }
  return x;
}

void endXlfd(Xlfd *x) {
  if (!x)
    return;
  for (const XlfdField &f : xlfdFields)
    if (f.text)
      free(x->*f.text);
  free(x);
}

static char *gcFontName;

const char *getXGCFontNameByDefault() { return gcFontName ? gcFontName : "fixed"; }

Error setXGCFontNameByDefault(const char *name) {
  if (!name || !*name)
    return newError("A default font name must not be empty");
  char *copy = strdup(name);
  if (!copy)
    return outOfMemoryError();
  free(gcFontName);
  gcFontName = copy;
  return nullptr;
}

// ---- font data blocks --------------------------------------------------------------------------

static bool fitsByte(int v) { return v >= -128 && v <= 127; }

static bool fitsBytes(const XCharStruct &c) {
  return fitsByte(c.lbearing) && fitsByte(c.rbearing) && fitsByte(c.width) && fitsByte(c.ascent) &&
         fitsByte(c.descent);
}

static void put16(uint8_t *at, int value) {
  at[0] = static_cast<uint8_t>(static_cast<unsigned>(value) >> 8);
  at[1] = static_cast<uint8_t>(value);
}

static int get16s(const uint8_t *at) { return static_cast<int16_t>((at[0] << 8) | at[1]); }

static unsigned get16u(const uint8_t *at) { return static_cast<unsigned>((at[0] << 8) | at[1]); }

static uint8_t *putMetrics(uint8_t *at, const XCharStruct &c, bool compact) {
  const int values[5] = {c.lbearing, c.rbearing, c.width, c.ascent, c.descent};
  for (int v : values)
    if (compact) {
      *at++ = static_cast<uint8_t>(static_cast<int8_t>(v));
    } else {
      put16(at, v);
      at += 2;
    }
  return at;
}

static const uint8_t *getMetrics(const uint8_t *at, XCharStruct *c, bool compact) {
  short values[5];
  for (short &v : values)
    if (compact) {
      v = static_cast<int8_t>(*at++);
    } else {
      v = static_cast<short>(get16s(at));
      at += 2;
    }
  *c = XCharStruct{values[0], values[1], values[2], values[3], values[4], 0};
  return at;
}

uint8_t *xFontStruct2data(const XFontStruct *font, size_t *size) {
  if (font->min_char_or_byte2 > 255 || font->max_char_or_byte2 > 255 || font->min_byte1 > 255 ||
      font->max_byte1 > 255 || font->default_char > 65535 || font->ascent < SHRT_MIN ||
      font->ascent > SHRT_MAX || font->descent < SHRT_MIN || font->descent > SHRT_MAX) {
    logProblem(newError("The ranges or extents of a font do not fit a font data block"));
    return nullptr;
  }
  size_t n = font->per_char ? countXFontCharacters(font) : 0;
  bool compact = fitsBytes(font->min_bounds) && fitsBytes(font->max_bounds);
  // Characters outside the bounds would be cut short in the compact form.
  for (size_t i = 0; compact && i < n; ++i)
    compact = fitsBytes(font->per_char[i]);
  size_t unit = compact ? 5 : 10;
  *size = xFontDataHeaderSize + (n + 2) * unit;
  uint8_t *block = static_cast<uint8_t *>(malloc(*size));
  if (!block) {
    logProblem(outOfMemoryError());
    return nullptr;
  }
  put16(block, static_cast<int>(font->default_char));
  put16(block + 2, font->ascent);
  put16(block + 4, font->descent);
  block[6] = static_cast<uint8_t>(font->min_char_or_byte2);
  block[7] = static_cast<uint8_t>(font->max_char_or_byte2);
  block[8] = static_cast<uint8_t>(font->min_byte1);
  block[9] = static_cast<uint8_t>(font->max_byte1);
  block[10] = static_cast<uint8_t>((font->direction == FontRightToLeft ? xFontDataRightToLeft : 0) |
                                   (font->all_chars_exist ? 0 : xFontDataNotAllExist));
  block[11] = compact;
  uint8_t *at = putMetrics(block + xFontDataHeaderSize, font->min_bounds, compact);
  at = putMetrics(at, font->max_bounds, compact);
  for (size_t i = 0; i < n; ++i)
    at = putMetrics(at, font->per_char[i], compact);
  return block;
}

XFontStruct *data2XFontStruct(const uint8_t *block, size_t size) {
  if (!block || size < xFontDataHeaderSize || block[11] > 1)
    return nullptr;
  bool compact = block[11] == 1;
  size_t unit = compact ? 5 : 10, bare = xFontDataHeaderSize + 2 * unit;
  unsigned minByte2 = block[6], maxByte2 = block[7], minByte1 = block[8], maxByte1 = block[9];
  if (maxByte2 < minByte2 || maxByte1 < minByte1)
    return nullptr;
  size_t n = (maxByte1 - minByte1 + 1) * (maxByte2 - minByte2 + 1);
  size_t count;
  if (size == bare)
    count = 0;
  else if (size == bare + n * unit)
    count = n;
  else
    return nullptr;
  XFontStruct *font =
      static_cast<XFontStruct *>(calloc(1, sizeof(XFontStruct) + count * sizeof(XCharStruct)));
  if (!font) {
    logProblem(outOfMemoryError());
    return nullptr;
  }
  font->direction = block[10] & xFontDataRightToLeft ? FontRightToLeft : FontLeftToRight;
  font->min_char_or_byte2 = minByte2;
  font->max_char_or_byte2 = maxByte2;
  font->min_byte1 = minByte1;
  font->max_byte1 = maxByte1;
  font->all_chars_exist = !(block[10] & xFontDataNotAllExist);
  font->default_char = get16u(block);
  font->ascent = get16s(block + 2);
  font->descent = get16s(block + 4);
  const uint8_t *at = getMetrics(block + xFontDataHeaderSize, &font->min_bounds, compact);
  at = getMetrics(at, &font->max_bounds, compact);
  if (count) {
    font->per_char = reinterpret_cast<XCharStruct *>(font + 1);
    for (size_t i = 0; i < count; ++i)
      at = getMetrics(at, &font->per_char[i], compact);
  }
  return font;
}
