#include "Proxy/model/font.h"

#include "Base/base.h"
#include "Proxy/model/context.h"
#include "Proxy/model/resource.h"
#include "XToolkit/xfont.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

void freeXFontRecord(void *record, uint32_t id) { unuseXFont(static_cast<XFont *>(record), id); }

void freeKeptGlyphImage(XKeptGlyphImage *kept) {
  free(kept->image.source);
  free(kept->image.mask);
  free(kept);
}

void freeNamedGlyphImage(XNamedGlyphImage *named) {
  free(named->image.source);
  free(named->image.mask);
  free(named->name);
  free(named);
}

// A copy of the image with blocks of its own; false when memory runs out.
bool copyGlyphImage(const XGlyphImage &from, XGlyphImage *to) {
  *to = from;
  to->source = copyXGlyphBits(from.source, from);
  to->mask = copyXGlyphBits(from.mask, from);
  if ((from.source && !to->source) || (from.mask && !to->mask)) {
    free(to->source);
    free(to->mask);
    return false;
  }
  return true;
}

// Font names are case-insensitive in the server's matching.
bool sameFontName(const char *a, const char *b) { return strcasecmp(a, b) == 0; }

void keepNamedGlyphImage(const XFont *source, uint16_t sourceCharacter, const XFont *mask,
                         uint16_t maskCharacter, const XGlyphImage &image) {
  if ((mask && mask != source) || xGlyphBitsSize(image.width, image.height) > maxNamedGlyphBits)
    return;
  auto *named = static_cast<XNamedGlyphImage *>(calloc(1, sizeof(XNamedGlyphImage)));
  if (!named || !(named->name = strdup(source->name)) || !copyGlyphImage(image, &named->image)) {
    if (named)
      free(named->name);
    free(named);
    return;
  }
  named->sourceCharacter = sourceCharacter;
  named->maskCharacter = maskCharacter;
  named->masked = mask != nullptr;
  named->next = displayContext->namedGlyphImages;
  displayContext->namedGlyphImages = named;
  if (++displayContext->namedGlyphImageCount <= maxNamedGlyphImages)
    return;
  XNamedGlyphImage **link = &displayContext->namedGlyphImages;
  while ((*link)->next)
    link = &(*link)->next;
  freeNamedGlyphImage(*link);
  *link = nullptr;
  displayContext->namedGlyphImageCount--;
}

const XNamedGlyphImage *findNamedGlyphImage(const XFont *source, uint16_t sourceCharacter,
                                            const XFont *mask, uint16_t maskCharacter) {
  if (mask && mask != source)
    return nullptr;
  for (XNamedGlyphImage **link = &displayContext->namedGlyphImages; *link; link = &(*link)->next) {
    XNamedGlyphImage *named = *link;
    if (named->sourceCharacter != sourceCharacter || named->maskCharacter != maskCharacter ||
        named->masked != (mask != nullptr) || !sameFontName(named->name, source->name))
      continue;
    *link = named->next;
    named->next = displayContext->namedGlyphImages;
    displayContext->namedGlyphImages = named;
    return named;
  }
  return nullptr;
}

bool keepRecordGlyphImage(XFont *source, uint16_t sourceCharacter, const XFont *mask, uint16_t maskCharacter,
                          const XGlyphImage &image) {
  auto *kept = static_cast<XKeptGlyphImage *>(malloc(sizeof(XKeptGlyphImage)));
  if (!kept)
    return false;
  *kept = {source->glyphImages, sourceCharacter, maskCharacter, mask ? mask->opening : 0, image};
  source->glyphImages = kept;
  if (++source->glyphImageCount <= maxKeptGlyphImages)
    return true;
  XKeptGlyphImage **link = &source->glyphImages;
  while ((*link)->next)
    link = &(*link)->next;
  freeKeptGlyphImage(*link);
  *link = nullptr;
  source->glyphImageCount--;
  return true;
}

void freeXFont(XFont *font) {
  List<XFont>::unlink(displayContext->fonts, font);
  while (XKeptGlyphImage *kept = font->glyphImages) {
    font->glyphImages = kept->next;
    freeKeptGlyphImage(kept);
  }
  if (font->metrics)
    XFreeFontInfo(nullptr, font->metrics, 1);
  free(font->name);
  free(font);
}

} // namespace

XFont *openXFont(uint32_t id, const char *name, size_t nameLength) {
  setResourceTypeFunctions(resourceFont, {freeXFontRecord, nullptr});
  auto *font = static_cast<XFont *>(calloc(1, sizeof(XFont)));
  char *copy = static_cast<char *>(malloc(nameLength + 1));
  if (!font || !copy) {
    free(font);
    free(copy);
    return nullptr;
  }
  if (nameLength)
    memcpy(copy, name, nameLength);
  copy[nameLength] = 0;
  font->id = id;
  font->name = copy;
  font->opening = ++displayContext->fontOpenings;
  List<XFont>::append(displayContext->fonts, font);
  return font;
}

void useXFont(XFont *font) {
  if (font)
    font->extraUses++;
}

void unuseXFont(XFont *font, uint32_t id) {
  if (!font)
    return;
  if (font->extraUses > 0) {
    font->extraUses--;
    if (id && id == font->id)
      font->id = 0;
    return;
  }
  freeXFont(font);
}

void resetXFonts() {
  while (displayContext->fonts)
    freeXFont(displayContext->fonts);
  forgetNamedXGlyphImages();
}

void forgetNamedXGlyphImages() {
  while (XNamedGlyphImage *named = displayContext->namedGlyphImages) {
    displayContext->namedGlyphImages = named->next;
    freeNamedGlyphImage(named);
  }
  displayContext->namedGlyphImageCount = 0;
}

bool keepXFontMetrics(XFont *font, XFontStruct *metrics) {
  if (font->metrics || countXFontCharacters(metrics) > maxKeptFontMetricsCharacters)
    return false;
  font->metrics = metrics;
  return true;
}

size_t xGlyphBitsSize(uint16_t width, uint16_t height) {
  return width && height ? (static_cast<size_t>(width) + 7) / 8 * height : 1;
}

uint8_t *copyXGlyphBits(const uint8_t *bits, const XGlyphImage &image) {
  size_t size = xGlyphBitsSize(image.width, image.height);
  auto *copy = bits ? static_cast<uint8_t *>(malloc(size)) : nullptr;
  if (copy)
    memcpy(copy, bits, size);
  return copy;
}

const XGlyphImage *findXGlyphImage(XFont *source, uint16_t sourceCharacter, const XFont *mask, uint16_t maskCharacter) {
  uint64_t maskOpening = mask ? mask->opening : 0;
  for (XKeptGlyphImage **link = &source->glyphImages; *link; link = &(*link)->next) {
    XKeptGlyphImage *kept = *link;
    if (kept->sourceCharacter != sourceCharacter || kept->maskCharacter != maskCharacter ||
        kept->maskOpening != maskOpening)
      continue;
    *link = kept->next;
    kept->next = source->glyphImages;
    source->glyphImages = kept;
    return &kept->image;
  }
  const XNamedGlyphImage *named = findNamedGlyphImage(source, sourceCharacter, mask, maskCharacter);
  XGlyphImage copy;
  if (!named || !copyGlyphImage(named->image, &copy))
    return nullptr;
  if (!keepRecordGlyphImage(source, sourceCharacter, mask, maskCharacter, copy)) {
    free(copy.source);
    free(copy.mask);
    return nullptr;
  }
  return &source->glyphImages->image;
}

bool keepXGlyphImage(XFont *source, uint16_t sourceCharacter, const XFont *mask, uint16_t maskCharacter,
                     const XGlyphImage &image) {
  if (!keepRecordGlyphImage(source, sourceCharacter, mask, maskCharacter, image))
    return false;
  keepNamedGlyphImage(source, sourceCharacter, mask, maskCharacter, image);
  return true;
}
