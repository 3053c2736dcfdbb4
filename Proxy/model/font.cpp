#include "Proxy/model/font.h"

#include "Base/base.h"
#include "Proxy/model/context.h"
#include "Proxy/model/resource.h"

#include <cstdlib>
#include <cstring>

namespace {

void freeXFontRecord(void *record, uint32_t id) { unuseXFont(static_cast<XFont *>(record), id); }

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
  List<XFont>::unlink(displayContext->fonts, font);
  free(font->name);
  free(font);
}
