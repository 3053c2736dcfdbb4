// GL support around the GLFeatures record.
#include "Xext/glxsupport.h"

#include "Base/base.h"
#include "Base/logging.h"
#include "Base/strings.h"
#include "Base/valuetext.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Walks `list`: at the first name `other` lacks, takes it out and starts
// again, until a walk reaches the end.
void intersectList(char *list, const char *other) {
  bool changed = true;
  while (changed) {
    changed = false;
    const char *cursor = list;
    while (const char *name = nextGLExt(&cursor))
      if (!strstr(other, name)) {
        removeGLExt(name, list);
        changed = true;
        break;
      }
  }
}

int countNames(const char *list) {
  int blanks = 0;
  for (const char *p = list; *p; ++p)
    blanks += *p == ' ';
  return blanks + 1;
}

} // namespace

bool hasGLExt(const char *name, const GLFeatures *features) {
  return strstr(features->glExtensions, name) != nullptr;
}

bool hasGLXExt(const char *name, const GLFeatures *features) {
  return strstr(features->glxExtensions, name) != nullptr;
}

void addExtToList(const char *name, char *list, size_t size) {
  if (!size || strstr(list, name))
    return;
  size_t used = strnlen(list, size - 1);
  if (used && !isBlank(list[used - 1]) && used + 1 < size)
    list[used++] = ' ';
  size_t n = std::min(strlen(name), size - 1 - used);
  memcpy(list + used, name, n);
  list[used + n] = 0;
}

void addGLExt(const char *name, GLFeatures *features) {
  addExtToList(name, features->glExtensions, sizeof features->glExtensions);
}

void addGLXExt(const char *name, GLFeatures *features) {
  addExtToList(name, features->glxExtensions, sizeof features->glxExtensions);
}

const char *nextGLExt(const char **cursor) {
  static char name[1025];
  const char *p = *cursor;
  while (*p && isBlank(*p))
    ++p;
  size_t n = 0;
  while (p[n] && p[n] != ' ')
    ++n;
  if (!n) {
    *cursor = p;
    return nullptr;
  }
  size_t kept = std::min<size_t>(n, sizeof name - 1);
  memcpy(name, p, kept);
  name[kept] = 0;
  p += n;
  if (*p == ' ')
    ++p;
  *cursor = p;
  return name;
}

void removeGLExt(const char *name, char *list) {
  char *at = strstr(list, name);
  if (!at || !*name)
    return;
  if (strchr(at, ' ')) {
    size_t cut = strlen(name) + 1;
    size_t rest = strlen(at);
    cut = std::min(cut, rest);
    memmove(at, at + cut, rest - cut + 1);
  } else {
    // The last name: the blank before it goes too.
    while (at > list && isBlank(at[-1]))
      --at;
    *at = 0;
  }
}

void copyGLFeatures(const GLFeatures *from, GLFeatures *to) { memcpy(to, from, sizeof *to); }

void adjustGLFeatures(const GLFeatures *from, GLFeatures *to) {
  to->glxVersion = std::min(to->glxVersion, from->glxVersion);
  if (const char *version = getenv("glVersion")) {
    logStep("Setting glVersion to %s by env variable...", version);
    copyCutAtBlank(to->glVersion, sizeof to->glVersion, version, strlen(version));
  }
  to->maxViewportWidth = std::min(to->maxViewportWidth, from->maxViewportWidth);
  to->maxViewportHeight = std::min(to->maxViewportHeight, from->maxViewportHeight);
  if (const char *units = getenv("glTextureUnits")) {
    to->textureUnits = static_cast<uint32_t>(atoi(units));
    logStep("Setting glTextureUnits to %d by env variable...", static_cast<int>(to->textureUnits));
  } else {
    to->textureUnits = std::min(to->textureUnits, from->textureUnits);
  }
  if (const char *levels = getenv("glTextureLevels")) {
    to->textureLevels = static_cast<uint32_t>(atoi(levels));
    logStep("Setting glTextureLevels to %d by env variable...", static_cast<int>(to->textureLevels));
  } else {
    to->textureLevels = std::min(to->textureLevels, from->textureLevels);
  }
  to->maxTextureWidth = std::min(to->maxTextureWidth, from->maxTextureWidth);
  to->maxTextureHeight = std::min(to->maxTextureHeight, from->maxTextureHeight);
  to->lights = std::min(to->lights, from->lights);
  to->clipPlanes = std::min(to->clipPlanes, from->clipPlanes);
  to->drawBuffers = std::min(to->drawBuffers, from->drawBuffers);
  to->colorAttachments = std::min(to->colorAttachments, from->colorAttachments);
  if (const char *extensions = getenv("glExtensions")) {
    logStep("Setting glExtensions to %s by env variable...", extensions);
    size_t n = std::min(strlen(extensions), sizeof to->glExtensions - 1);
    memcpy(to->glExtensions, extensions, n);
    to->glExtensions[n] = 0;
  } else {
    intersectList(to->glExtensions, from->glExtensions);
  }
  intersectList(to->glxExtensions, from->glxExtensions);
}

const char *translateGLFeatures(const GLFeatures *f) {
  char *text = newTempString(1024);
  auto plural = [](uint32_t n, const char *one, const char *many) { return n == 1 ? one : many; };
  snprintf(text, 1024,
           "OpenGL %s by %s (%d exts, %s), %s, shader %s, max viewport %dx%d, %u %s (%u levels, "
           "%ux%u max), %d %s, %d %s, %d %s, %d %s, GLX %u.%u (%d exts)",
           f->glVersion, f->vendor, countNames(f->glExtensions),
           f->directRendering ? "direct rendering" : "indirect rendering", f->renderer,
           f->shadingLanguageVersion, static_cast<int>(f->maxViewportWidth),
           static_cast<int>(f->maxViewportHeight), f->textureUnits,
           plural(f->textureUnits, "texture unit", "texture units"), f->textureLevels,
           f->maxTextureWidth, f->maxTextureHeight, static_cast<int>(f->lights),
           plural(f->lights, "light source", "light sources"), static_cast<int>(f->clipPlanes),
           plural(f->clipPlanes, "clip plane", "clip planes"), static_cast<int>(f->drawBuffers),
           plural(f->drawBuffers, "draw buffer", "draw buffers"),
           static_cast<int>(f->colorAttachments),
           plural(f->colorAttachments, "color attachment", "color attachments"),
           f->glxVersion / 64u, f->glxVersion % 64u, countNames(f->glxExtensions));
  return text;
}

uint16_t glx2glVersion(uint16_t glx) {
  switch (glx) {
  case 64:
  case 65:
    return 64;
  case 66:
    return 65;
  case 67:
    return 66;
  case 68:
    return 67;
  default:
    logWarning("GLX: Unknown GLX version %s - please advise", formatVersion(glx));
    return 67;
  }
}

uint16_t parseGLVersion(const char *text) {
  const char *dot = strchr(text, '.');
  if (!dot)
    return 0;
  long major = std::clamp(atol(text), 0L, 1023L);
  long minor = std::clamp(atol(dot + 1), 0L, 63L);
  return static_cast<uint16_t>(major * 64 + minor);
}

uint16_t glxMinorFirstVersion(uint32_t minor) {
  // Served under every version ("1"), or from the version that brought it.
  struct Range {
    uint32_t first, last;
    uint16_t version;
  };
  static constexpr Range ranges[] = {
      {1, 17, 1},    {18, 20, 65},   {21, 21, 1},    {22, 32, 67},   {33, 35, 1},
      {101, 142, 1}, {143, 146, 66}, {147, 159, 67}, {160, 160, 68}, {161, 175, 1},
      {178, 180, 1}, {186, 195, 1},  {197, 202, 1},
  };
  for (const Range &r : ranges)
    if (minor >= r.first && minor <= r.last)
      return r.version;
  return 0;
}

const char *glGetEnumString(uint32_t value) {
  const GLEnumName *end = glEnumNames + glEnumNameCount;
  const GLEnumName *at = std::lower_bound(glEnumNames, end, value,
                                          [](const GLEnumName &row, uint32_t v) { return row.value < v; });
  if (at != end && at->value == value)
    return at->name;
  static char fallback[20];
  snprintf(fallback, sizeof fallback, "0x%04X", value);
  return fallback;
}

uint32_t glGetDatatypeSize(uint32_t type) {
  switch (type) {
  case 0x1400: // BYTE
  case 0x1401: // UNSIGNED_BYTE
  case 0x8032: // UNSIGNED_BYTE_3_3_2
  case 0x8362: // UNSIGNED_BYTE_2_3_3_REV
    return 1;
  case 0x1402: // SHORT
  case 0x1403: // UNSIGNED_SHORT
  case 0x140B: // HALF_FLOAT
  case 0x8033: // UNSIGNED_SHORT_4_4_4_4
  case 0x8034: // UNSIGNED_SHORT_5_5_5_1
  case 0x8363: // UNSIGNED_SHORT_5_6_5
  case 0x8364: // UNSIGNED_SHORT_5_6_5_REV
  case 0x8365: // UNSIGNED_SHORT_4_4_4_4_REV
  case 0x8366: // UNSIGNED_SHORT_1_5_5_5_REV
    return 2;
  case 0x1404: // INT
  case 0x1405: // UNSIGNED_INT
  case 0x1406: // FLOAT
  case 0x8035: // UNSIGNED_INT_8_8_8_8
  case 0x8036: // UNSIGNED_INT_10_10_10_2
  case 0x8367: // UNSIGNED_INT_8_8_8_8_REV
  case 0x8368: // UNSIGNED_INT_2_10_10_10_REV
  case 0x84FA: // UNSIGNED_INT_24_8
    return 4;
  case 0x140A: // DOUBLE
    return 8;
  default:
    logWarning("GLX: Unknown GL datatype %s - please advise", glGetEnumString(type));
    return 1;
  }
}
