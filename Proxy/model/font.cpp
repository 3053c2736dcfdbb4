#include "Proxy/model/font.h"

#include "Base/base.h"
#include "Proxy/model/context.h"
#include "Proxy/model/resource.h"
#include "XToolkit/xfont.h"

#include <cstdlib>
#include <cstring>

namespace {

void freeXFontRecord(void *record, uint32_t id) { unuseXFont(static_cast<XFont *>(record), id); }

void freeKeptGlyphImage(XKeptGlyphImage *kept) {
  free(kept->image.source);
  free(kept->image.mask);
  free(kept);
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
  return nullptr;
}

bool keepXGlyphImage(XFont *source, uint16_t sourceCharacter, const XFont *mask, uint16_t maskCharacter,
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
