// The metaScreen and screen blocks of the configuration language, the
// records they fill and their completion by finishConfig.
#include "Proxy/config/language.h"
#include "Proxy/config/parser.h"

#include "Base/base.h"
#include "Base/logging.h"

#include <X11/Xlib.h>
#include "XToolkit/region.h" // Xlib's Xutil.h (XParseGeometry) under the toolkit's terms

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

using namespace configlang;

// ---- Records ---------------------------------------------------------------

static const char defaultGLLibraries[] = "libGL:libGL.so.1";

ConfigMetaScreen *newConfigMetaScreen(ConfigMetaScreen *&list) {
  auto *m = static_cast<ConfigMetaScreen *>(calloc(1, sizeof(ConfigMetaScreen)));
  if (!m)
    return nullptr;
  // Name, size, direction, relative screen, offsets and keep-visible are
  // always given; 0x1000 is carried along and read by nothing.
  m->values.mask = 0x10FF;
  m->values.relativeScreen = -1;
  List<ConfigMetaScreen>::append(list, m);
  return m;
}

HeadConfig *newHeadConfig(HeadConfig *&list) {
  auto *h = static_cast<HeadConfig *>(calloc(1, sizeof(HeadConfig)));
  if (!h || !(h->glLibraries = strdup(defaultGLLibraries))) {
    free(h);
    return nullptr;
  }
  h->referenceIndex = -1;
  h->values.mask = headValueName;
  h->values.direction = 10; // automatic until finishConfig
  h->values.borderWidth = -1;
  h->values.tags = headTagDefault;
  h->values.pointerScaleX = h->values.pointerScaleY = 1.0;
  h->tags = h->values.tags;
  List<HeadConfig>::append(list, h);
  return h;
}

void freeConfigMetaScreen(ConfigMetaScreen *m) {
  if (!m)
    return;
  free(m->name);
  free(m->referenceName);
  free(m->positionFile);
  free(m->comments);
  free(m);
}

void freeHeadConfig(HeadConfig *h) {
  if (!h)
    return;
  free(h->display);
  free(h->metaScreenName);
  free(h->referenceName);
  free(h->positionFile);
  free(h->values.name);
  free(h->glLibraries);
  free(h->comments);
  free(h);
}

void freeConfigMetaScreens(ConfigMetaScreen *&list) {
  while (ConfigMetaScreen *m = list) {
    List<ConfigMetaScreen>::unlink(list, m);
    freeConfigMetaScreen(m);
  }
}

void freeHeadConfigs(HeadConfig *&list) {
  while (HeadConfig *h = list) {
    List<HeadConfig>::unlink(list, h);
    freeHeadConfig(h);
  }
}

// Every text is the copy's own, so the copy can be freed with the head list
// like any other record.
HeadConfig *duplicateHeadConfig(const HeadConfig *head) {
  auto *copy = static_cast<HeadConfig *>(malloc(sizeof(HeadConfig)));
  if (!copy)
    return nullptr;
  *copy = *head;
  copy->next = copy->previous = nullptr;
  bool ok = true;
  for (char **text : {&copy->display, &copy->metaScreenName, &copy->referenceName,
                      &copy->positionFile, &copy->values.name, &copy->glLibraries,
                      &copy->comments})
    if (*text && !(*text = strdup(*text)))
      ok = false;
  if (!ok) {
    // Texts that failed are null; the others are the copy's own.
    freeHeadConfig(copy);
    return nullptr;
  }
  return copy;
}

// ---- Directions -------------------------------------------------------------

static constexpr const char *directionNames[] = {"none",  "same",      "West",      "East",      "North",
                                                 "South", "NorthWest", "NorthEast", "SouthWest", "SouthEast"};
static constexpr const char *directionKeywords[] = {
    "direction none relativeTo", "sameAs",      "westOf",      "eastOf",      "northOf",
    "southOf",                   "northWestOf", "northEastOf", "southWestOf", "southEastOf"};

const char *describePlacementDirection(uint32_t direction) {
  if (direction < 10)
    return directionNames[direction];
  logUNE();
  return "";
}

const char *describePlacementDirectionKeyword(uint32_t direction) {
  if (direction < 10)
    return directionKeywords[direction];
  logUNE();
  return "";
}

// A word from the configuration; an unknown one is the user's mistake, not
// an internal fault, so it is only refused.
bool parsePlacementDirection(const char *text, uint32_t *direction) {
  static constexpr struct {
    const char *word;
    uint32_t direction;
  } words[] = {{"none", 0},      {"same", 1},      {"clone", 1},     {"West", 2},
               {"left", 2},      {"East", 3},      {"right", 3},     {"North", 4},
               {"up", 4},        {"above", 4},     {"South", 5},     {"down", 5},
               {"below", 5},     {"NorthWest", 6}, {"NorthEast", 7}, {"SouthWest", 8},
               {"SouthEast", 9}};
  for (const auto &w : words)
    if (strcasecmp(w.word, text) == 0) {
      *direction = w.direction;
      return true;
    }
  return false;
}

// ---- Shared by both blocks -----------------------------------------------------

namespace {
// Where a reference goes: the record's fields for it.
struct ReferenceSlots {
  char **name;
  char **positionFile;
  uint32_t *positionLine;
  int32_t *offsetX, *offsetY;
  uint32_t *mask;
  uint32_t offsetXBit, offsetYBit;
};
} // namespace

// NAME [X [Y]] after a relation or relativeTo: the name is any word; up to two
// words that begin with a number are the offsets. `line` is where the
// statement was written.
static Error parseReference(TextParser &tp, const char *statement, int line, const ReferenceSlots &r) {
  Token t;
  if (Error e = takeValue(tp, statement, &t))
    return e;
  if (Error e = replaceText(r.name, t.text))
    return e;
  if (Error e = replaceText(r.positionFile, *tp.fileSlot))
    return e;
  *r.positionLine = static_cast<uint32_t>(line);
  for (int i = 0; i < 2; ++i) {
    t = tp.next();
    if (!isWord(t) || !beginsWithNumber(t.text))
      return endList(tp, t);
    readInteger(t.text, i == 0 ? r.offsetX : r.offsetY);
    *r.mask |= i == 0 ? r.offsetXBit : r.offsetYBit;
  }
  return nullptr;
}

// ---- metaScreen block --------------------------------------------------------

static int metaScreenRelation(const char *word) {
  static constexpr struct {
    const char *word;
    int direction;
  } relations[] = {{"sameAs", 1},      {"cloneOf", 1},     {"northOf", 4},     {"aboveOf", 4},
                   {"southOf", 5},     {"belowOf", 5},     {"westOf", 2},      {"leftOf", 2},
                   {"eastOf", 3},      {"rightOf", 3},     {"northWestOf", 6}, {"northEastOf", 7},
                   {"southWestOf", 8}, {"southEastOf", 9}};
  for (const auto &r : relations)
    if (strcasecmp(r.word, word) == 0)
      return r.direction;
  return -1;
}

// The physical space where the pointer crosses between meta screens places
// them side by side or one above the other, never corner to corner.
static bool isDiagonalDirection(uint32_t direction) { return direction >= 6; }

static ConfigMetaScreen *findConfigMetaScreen(const char *name) {
  for (ConfigMetaScreen *m = config.metaScreens; m; m = m->next)
    if (m->name && strcasecmp(m->name, name) == 0)
      return m;
  return nullptr;
}

static ConfigMetaScreen *appendConfigMetaScreen(const char *name) {
  ConfigMetaScreen *m = newConfigMetaScreen(config.metaScreens);
  if (!m)
    return nullptr;
  if (!(m->name = strdup(name))) {
    List<ConfigMetaScreen>::unlink(config.metaScreens, m);
    free(m);
    return nullptr;
  }
  m->values.name = m->name;
  return m;
}

Error configlang::parseMetaScreenBlock(TextParser &tp, const char *name) {
  ConfigMetaScreen *m = findConfigMetaScreen(name);
  if (!m) {
    bool others = config.metaScreens != nullptr;
    if (!(m = appendConfigMetaScreen(name)))
      return outOfMemoryError();
    config.metaScreenCount++;
    m->values.direction = others ? 3 : 0;
  }
  parse.currentMetaScreen = m;
  parse.commentTarget = &m->comments;
  XScreenValues &v = m->values;
  const ReferenceSlots reference{&m->referenceName, &m->positionFile, &m->positionLine, &v.offsetX,
                                 &v.offsetY,         &v.mask,         screenValueOffsetX,
                                 screenValueOffsetY};
  for (;;) {
    Token t = tp.next();
    int line = *tp.lineSlot; // the statement's own line
    if (!isWord(t))
      return endList(tp, t);
    // Block statements are known by their text, quoted or not.
    const char *word = t.text;
    int relation = metaScreenRelation(word);
    Error e = nullptr;
    if (strcasecmp(word, "delete") == 0) {
      List<ConfigMetaScreen>::unlink(config.metaScreens, m);
      freeConfigMetaScreen(m);
      config.metaScreenCount--;
      parse.currentMetaScreen = nullptr;
      parse.commentTarget = &config.comments;
      return nullptr;
    } else if (relation >= 0) {
      if (isDiagonalDirection(static_cast<uint32_t>(relation)))
        return invalidValue(word, "metaScreen");
      v.direction = static_cast<uint32_t>(relation);
      e = parseReference(tp, word, line, reference);
    } else if (strcasecmp(word, "relativeTo") == 0) {
      e = parseReference(tp, "relativeTo", line, reference);
    } else if (strcasecmp(word, "direction") == 0) {
      Token value;
      uint32_t direction = 0;
      if (!(e = takeValue(tp, "direction", &value)) &&
          (!parsePlacementDirection(value.text, &direction) || isDiagonalDirection(direction)))
        e = invalidValue(value.text, "direction");
      else if (!e)
        v.direction = direction;
    } else if (strcasecmp(word, "offsetX") == 0) {
      e = takeInteger(tp, "metaScreen offsetX", &v.offsetX);
    } else if (strcasecmp(word, "offsetY") == 0) {
      e = takeInteger(tp, "metaScreen offsetY", &v.offsetY);
    } else if (strcasecmp(word, "width") == 0 || strcasecmp(word, "height") == 0) {
      bool width = strcasecmp(word, "width") == 0;
      const char *statement = width ? "metaScreen width" : "metaScreen height";
      int32_t *slot = width ? &v.width : &v.height;
      Token value;
      if ((e = takeValue(tp, statement, &value)))
        return e;
      if (strcasecmp(value.text, "double") == 0)
        *slot = screenSizeDouble;
      else if (strcasecmp(value.text, "triple") == 0)
        *slot = screenSizeTriple;
      else if (!readInteger(value.text, slot))
        e = invalidValue(value.text, statement);
    } else if (strcasecmp(word, "widthMM") == 0) {
      e = takeInteger(tp, "metaScreen widthMM", &v.widthMM);
      v.mask |= screenValueWidthMM;
    } else if (strcasecmp(word, "heightMM") == 0) {
      e = takeInteger(tp, "metaScreen heightMM", &v.heightMM);
      v.mask |= screenValueHeightMM;
    } else if (strcasecmp(word, "keepWindowsVisible") == 0) {
      e = takeInteger(tp, "keepWindowsVisible", &v.keepVisibleDistance);
    } else {
      return endList(tp, t);
    }
    if (e)
      return e;
  }
}

// ---- screen block --------------------------------------------------------------

static HeadConfig *findHeadConfig(const char *name, const ConfigMetaScreen *metaScreen) {
  for (HeadConfig *h = config.heads; h; h = h->next)
    if (h->values.name && strcasecmp(h->values.name, name) == 0 && (!metaScreen || h->metaScreen == metaScreen))
      return h;
  return nullptr;
}

static HeadConfig *appendHeadConfig(const char *name) {
  HeadConfig *h = newHeadConfig(config.heads);
  if (!h)
    return nullptr;
  if (!(h->values.name = strdup(name))) {
    List<HeadConfig>::unlink(config.heads, h);
    freeHeadConfig(h);
    return nullptr;
  }
  parse.headCount++;
  return h;
}

static Error parseGeometry(const char *text, XHeadValues &v) {
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
  int flags = XParseGeometry(text, &x, &y, &width, &height);
  if (flags == NoValue || (flags & (XNegative | YNegative)) || x < 0 || y < 0 || width > INT32_MAX ||
      height > INT32_MAX)
    return invalidValue(text, "physical geometry");
  if (flags & XValue) {
    v.serverX = x;
    v.mask |= headValueServerX;
  }
  if (flags & YValue) {
    v.serverY = y;
    v.mask |= headValueServerY;
  }
  if (flags & WidthValue) {
    v.serverWidth = static_cast<int32_t>(width);
    v.mask |= headValueServerWidth;
  }
  if (flags & HeightValue) {
    v.serverHeight = static_cast<int32_t>(height);
    v.mask |= headValueServerHeight;
  }
  return nullptr;
}

static Error parseFollowRestrict(TextParser &tp, XHeadValues &v) {
  static constexpr struct {
    Kw keyword;
    uint32_t bit;
  } modifiers[] = {{Kw::kShift, ShiftMask}, {Kw::kLock, LockMask}, {Kw::kControl, ControlMask},
                   {Kw::kMod1, Mod1Mask},   {Kw::kMod2, Mod2Mask}, {Kw::kMod3, Mod3Mask},
                   {Kw::kMod4, Mod4Mask},   {Kw::kMod5, Mod5Mask}};
  for (;;) {
    Token t = tp.next();
    uint32_t bit = 0;
    if (isKeyword(t, Kw::kNone)) {
      v.followFlags &= ~0xffu;
      v.mask |= headValueFollowFlags;
      continue;
    }
    for (const auto &m : modifiers)
      if (isKeyword(t, m.keyword))
        bit = m.bit;
    if (!bit)
      return endList(tp, t);
    v.followFlags |= bit;
    v.mask |= headValueFollowFlags;
  }
}

static Error parsePointer(TextParser &tp, XHeadValues &v) {
  for (;;) {
    Token t = tp.next();
    if (isText(t, "wrapX") || isText(t, "wrapY")) {
      bool x = isText(t, "wrapX");
      bool on;
      if (Error e = takeSwitch(tp, x ? "wrapX" : "wrapY", &on))
        return e;
      (x ? v.wrapX : v.wrapY) = on;
      v.mask |= x ? headValueWrapX : headValueWrapY;
    } else if (isText(t, "zoom") || isText(t, "zooming") || isText(t, "scale") || isText(t, "scaling")) {
      Token value;
      if (Error e = takeValue(tp, "zoom", &value))
        return e;
      char *end;
      double factor = strtod(value.text, &end);
      if (end == value.text || !std::isfinite(factor))
        return invalidValue(value.text, "zoom");
      v.pointerScaleX = v.pointerScaleY = factor;
      v.mask |= headValuePointerScale;
    } else {
      return endList(tp, t);
    }
  }
}

static Error parseTags(TextParser &tp, XHeadValues &v) {
  static constexpr struct {
    const char *word;
    uint32_t bit;
  } tags[] = {{"color", headTagColor},
              {"glx", headTagGLX},
              {"OpenGL", headTagGLX},
              {"optimizedDraw", headTagOptimizedDraw},
              {"anyScreen", headTagAnyScreen},
              {"buggyRANDR", headTagBuggyRANDR}};
  for (;;) {
    Token t = tp.next();
    if (!isWord(t))
      return endList(tp, t);
    const char *name = t.text + (t.sign ? 1 : 0);
    if (strcasecmp(name, "none") == 0) {
      v.tags = 0;
      v.mask |= headValueTags;
      continue;
    }
    if (t.kind == TokenKind::keyword)
      return endList(tp, t);
    uint32_t bit = 0;
    for (const auto &tag : tags)
      if (strcasecmp(tag.word, name) == 0)
        bit = tag.bit;
    if (!bit)
      return endList(tp, t);
    if (t.sign < 0)
      v.tags &= ~bit;
    else
      v.tags |= bit;
    v.mask |= headValueTags;
  }
}

static Error parseEmulateVisuals(TextParser &tp, HeadConfig *h) {
  static constexpr struct {
    const char *word;
    uint16_t bit;
  } kinds[] = {{"PseudoColor4", emulatePseudoColor4},
               {"PseudoColor:4", emulatePseudoColor4},
               {"PseudoColor8", emulatePseudoColor8},
               {"PseudoColor:8", emulatePseudoColor8},
               {"only", emulateOnly}};
  for (;;) {
    Token t = tp.next();
    if (isKeyword(t, Kw::kNone)) {
      h->emulatedVisuals = 0;
      continue;
    }
    uint16_t bit = 0;
    if (t.kind == TokenKind::word)
      for (const auto &k : kinds)
        if (strcasecmp(k.word, t.text) == 0)
          bit = k.bit;
    if (!bit)
      return endList(tp, t);
    h->emulatedVisuals |= bit;
  }
}

static Error parseInProxyRenderer(TextParser &tp, HeadConfig *h) {
  for (;;) {
    Token t = tp.next();
    if (isKeyword(t, Kw::kOn)) {
      h->inProxyRenderer = 1;
    } else if (isKeyword(t, Kw::kOff)) {
      h->inProxyRenderer = 0;
    } else if (isText(t, "libraryPath") || isText(t, "searchPath")) {
      Token value;
      if (Error e = takeValue(tp, "libraryPath", &value))
        return e;
      return replaceText(&h->glLibraries, value.text);
    } else {
      return endList(tp, t);
    }
  }
}

static int headRelation(Kw keyword) {
  switch (keyword) {
  case Kw::kSameAs:
    return 1;
  case Kw::kWestOf:
    return 2;
  case Kw::kEastOf:
    return 3;
  case Kw::kNorthOf:
    return 4;
  case Kw::kSouthOf:
    return 5;
  case Kw::kNorthWestOf:
    return 6;
  case Kw::kNorthEastOf:
    return 7;
  case Kw::kSouthWestOf:
    return 8;
  case Kw::kSouthEastOf:
    return 9;
  default:
    return -1;
  }
}

// An integer statement of the screen block that sets one field and its bit.
static Error takeHeadInteger(TextParser &tp, const char *statement, int32_t *slot, XHeadValues &v,
                             uint32_t bit) {
  if (Error e = takeInteger(tp, statement, slot))
    return e;
  v.mask |= bit;
  return nullptr;
}

Error configlang::parseScreenBlock(TextParser &tp, const char *name) {
  HeadConfig *h = nullptr;
  for (HeadConfig *p = config.heads; p && !h; p = p->next)
    if (p->values.name && strcasecmp(p->values.name, name) == 0)
      h = p;
  if (!h) {
    if (!(h = appendHeadConfig(name)))
      return outOfMemoryError();
    if (parse.currentMetaScreen && !(h->metaScreenName = strdup(parse.currentMetaScreen->name)))
      return outOfMemoryError();
  }
  parse.commentTarget = &h->comments;
  XHeadValues &v = h->values;
  const ReferenceSlots reference{&h->referenceName, &h->positionFile, &h->positionLine, &v.offsetX,
                                 &v.offsetY,         &v.mask,         headValueOffsetX,
                                 headValueOffsetY};
  for (;;) {
    Token t = tp.next();
    int line = *tp.lineSlot; // the statement's own line
    if (t.kind != TokenKind::keyword)
      return endList(tp, t);
    Error e = nullptr;
    int32_t number;
    int relation = headRelation(t.keyword);
    if (relation >= 0) {
      v.direction = static_cast<uint32_t>(relation);
      v.mask |= headValueDirection | headValueRelativeHead;
      e = parseReference(tp, t.text, line, reference);
      if (!e)
        continue;
      return e;
    }
    switch (t.keyword) {
    case Kw::kDisplay:
      e = takeText(tp, "display", &h->display);
      break;
    case Kw::kOfMetaScreen:
      e = takeText(tp, "ofMetaScreen", &h->metaScreenName);
      break;
    case Kw::kDelete:
      List<HeadConfig>::unlink(config.heads, h);
      freeHeadConfig(h);
      parse.headCount--;
      parse.commentTarget = &config.comments;
      return nullptr;
    case Kw::kRelativeTo:
      v.mask |= headValueRelativeHead;
      e = parseReference(tp, "relativeTo", line, reference);
      break;
    case Kw::kDirection: {
      Token value;
      if (!(e = takeValue(tp, "direction", &value))) {
        if (parsePlacementDirection(value.text, &v.direction))
          v.mask |= headValueDirection;
        else
          e = invalidValue(value.text, "direction");
      }
      break;
    }
    case Kw::kOffsetX:
      e = takeHeadInteger(tp, "screen offsetX", &v.offsetX, v, headValueOffsetX);
      break;
    case Kw::kOffsetY:
      e = takeHeadInteger(tp, "screen offsetY", &v.offsetY, v, headValueOffsetY);
      break;
    case Kw::kAbsoluteX:
      e = takeHeadInteger(tp, "absoluteX", &v.logicalX, v, headValueLogicalX);
      break;
    case Kw::kAbsoluteY:
      e = takeHeadInteger(tp, "absoluteY", &v.logicalY, v, headValueLogicalY);
      break;
    case Kw::kInitialX:
    case Kw::kInitialY: {
      bool x = t.keyword == Kw::kInitialX;
      e = takeHeadInteger(tp, x ? "screen initialX" : "screen initialY", x ? &v.logicalX : &v.logicalY, v,
                          x ? headValueLogicalX : headValueLogicalY);
      v.direction = 0;
      v.mask |= headValueDirection;
      break;
    }
    case Kw::kBorderWidth:
      e = takeHeadInteger(tp, "screen borderWidth", &v.borderWidth, v, headValueBorderWidth);
      break;
    case Kw::kDisplayGeometry: {
      Token value;
      if (!(e = takeValue(tp, "physical geometry", &value)))
        e = parseGeometry(value.text, v);
      break;
    }
    case Kw::kDisplayX:
      e = takeHeadInteger(tp, "convert physicalX", &v.serverX, v, headValueServerX);
      break;
    case Kw::kDisplayY:
      e = takeHeadInteger(tp, "convert physicalY", &v.serverY, v, headValueServerY);
      break;
    case Kw::kDisplayWidth:
      e = takeHeadInteger(tp, "convert physicalWidth", &v.serverWidth, v, headValueServerWidth);
      break;
    case Kw::kDisplayHeight:
      e = takeHeadInteger(tp, "convert physicalHeight", &v.serverHeight, v, headValueServerHeight);
      break;
    case Kw::kFollowPointerX:
    case Kw::kFollowPointerY: {
      bool x = t.keyword == Kw::kFollowPointerX;
      if (!(e = takeInteger(tp, x ? "screen followPointerX" : "screen followPointerY", &number))) {
        (x ? v.panStepX : v.panStepY) = static_cast<uint32_t>(number);
        v.mask |= x ? headValuePanStepX : headValuePanStepY;
      }
      break;
    }
    case Kw::kFollowPointerMode: {
      Token value;
      if ((e = takeValue(tp, "followPointerMode", &value)))
        break;
      if (strcasecmp(value.text, "continuous") == 0)
        v.followFlags &= ~headFollowJump;
      else if (strcasecmp(value.text, "jump") == 0)
        v.followFlags |= headFollowJump;
      else
        e = invalidValue(value.text, "followPointerMode");
      v.mask |= headValueFollowFlags;
      break;
    }
    case Kw::kFollowPointerRestrict:
      e = parseFollowRestrict(tp, v);
      break;
    case Kw::kPointer:
      e = parsePointer(tp, v);
      break;
    case Kw::kTags:
      e = parseTags(tp, v);
      break;
    case Kw::kEmulateVisual:
    case Kw::kEmulateVisuals:
      e = parseEmulateVisuals(tp, h);
      break;
    case Kw::kEmulateDoubleBuffer: {
      bool on;
      if (!(e = takeSwitch(tp, "emulateDoubleBuffer", &on)))
        h->emulateDoubleBuffer = on;
      break;
    }
    case Kw::kInProxyRenderer:
    case Kw::kDirectGL:
    case Kw::kDirectGLX:
      e = parseInProxyRenderer(tp, h);
      break;
    default:
      return endList(tp, t);
    }
    if (e)
      return e;
  }
}

// ---- Completion --------------------------------------------------------------

// Stores the error and the position where the offending statement was written.
static bool failAt(Error e, const char *file, uint32_t line, char **fileSlot, int *lineSlot, Error *error) {
  if (file) {
    char *copy = strdup(file);
    if (copy) {
      free(*fileSlot);
      *fileSlot = copy;
      *lineSlot = static_cast<int>(line);
    }
  }
  *error = e;
  return false;
}

static bool completeConfig(int defaults, char **fileSlot, int *lineSlot, Error *error) {
  // Without any screen block, the first two screens of the real server.
  if (defaults && parse.headCount == 0)
    for (const char *name : {":1.0", ":1.1"}) {
      HeadConfig *h = appendHeadConfig(name);
      if (!h)
        return failAt(outOfMemoryError(), nullptr, 0, fileSlot, lineSlot, error);
      h->values.mask |= headValueConfigured;
    }
  uint32_t headCount = static_cast<uint32_t>(List<HeadConfig>::count(config.heads));
  if (headCount > maxConfiguredHeads)
    return failAt(newError("Too many screens configured (%u, at most %u)", headCount, maxConfiguredHeads),
                  nullptr, 0, fileSlot, lineSlot, error);

  // Numbering and membership.
  uint32_t index = 0;
  for (ConfigMetaScreen *m = config.metaScreens; m; m = m->next)
    m->index = index++;
  config.metaScreenCount = index;
  index = 0;
  for (HeadConfig *h = config.heads; h; h = h->next) {
    h->index = index++;
    if (!h->metaScreenName &&
        !(h->metaScreenName = strdup(config.metaScreens ? config.metaScreens->name : ".0")))
      return failAt(outOfMemoryError(), nullptr, 0, fileSlot, lineSlot, error);
    ConfigMetaScreen *m = findConfigMetaScreen(h->metaScreenName);
    if (!m) {
      if (!(m = appendConfigMetaScreen(h->metaScreenName)))
        return failAt(outOfMemoryError(), nullptr, 0, fileSlot, lineSlot, error);
      m->index = config.metaScreenCount++;
      // A meta screen made here is placed like one of its own block.
      m->values.direction = m == config.metaScreens ? 0 : 3;
    }
    h->metaScreen = m;
    h->metaScreenIndex = m->index;
    h->values.mask |= headValueConfigured;
  }
  if (!config.metaScreens) {
    ConfigMetaScreen *m = appendConfigMetaScreen(".0");
    if (!m)
      return failAt(outOfMemoryError(), nullptr, 0, fileSlot, lineSlot, error);
    m->index = config.metaScreenCount++;
  }

  // Meta-screen references.
  for (ConfigMetaScreen *m = config.metaScreens; m; m = m->next) {
    XScreenValues &v = m->values;
    m->reference = nullptr;
    if (v.direction != 0) {
      if (m->referenceName) {
        if (!(m->reference = findConfigMetaScreen(m->referenceName)))
          return failAt(newError("Unknown meta screen '%s'", m->referenceName), m->positionFile,
                        m->positionLine, fileSlot, lineSlot, error);
      } else {
        m->reference = m->previous; // the first one's previous is the last
      }
    }
    if (!m->reference) {
      v.direction = 0;
      v.offsetX = v.offsetY = 0;
      v.relativeScreen = -1;
    } else {
      v.relativeScreen = static_cast<int32_t>(m->reference->index);
    }
  }

  // Head references.
  for (HeadConfig *h = config.heads; h; h = h->next)
    if (h->values.direction == 10) {
      HeadConfig *first = config.heads;
      while (first->metaScreen != h->metaScreen)
        first = first->next;
      h->values.direction = first == h ? 0 : 3;
    }
  for (HeadConfig *h = config.heads; h; h = h->next) {
    XHeadValues &v = h->values;
    h->reference = nullptr;
    h->referenceIndex = -1;
    if (v.direction != 0) {
      if (h->referenceName) {
        if (!(h->reference = findHeadConfig(h->referenceName, h->metaScreen)))
          return failAt(newError("No screen '%s' in meta screen '%s'", h->referenceName, h->metaScreen->name),
                        h->positionFile, h->positionLine, fileSlot, lineSlot, error);
      } else {
        for (HeadConfig *p = h != config.heads ? h->previous : nullptr; p; p = p != config.heads ? p->previous : nullptr)
          if (p->metaScreen == h->metaScreen) {
            h->reference = p;
            break;
          }
      }
    }
    if (h->reference) {
      h->referenceIndex = static_cast<int32_t>(h->reference->index);
      v.mask |= headValueDirection | headValueRelativeHead;
    } else {
      v.direction = 0;
      v.offsetX = v.offsetY = 0;
      v.mask |= headValueDirection | headValueOffsetX | headValueOffsetY;
    }
    h->tags = v.tags;
  }

  // A head's display is its block's name unless given.
  for (HeadConfig *h = config.heads; h; h = h->next)
    if (!h->display && !(h->display = strdup(h->values.name)))
      return failAt(outOfMemoryError(), nullptr, 0, fileSlot, lineSlot, error);
  return true;
}

bool finishConfig(int defaults, char **fileSlot, int *lineSlot, Error *error) {
  *error = nullptr;
  if (completeConfig(defaults, fileSlot, lineSlot, error))
    return true;
  // A configuration that cannot be completed leaves nothing half-made.
  freeConfigMetaScreens(config.metaScreens);
  freeHeadConfigs(config.heads);
  config.metaScreenCount = 0;
  for (char **text : {&config.connection, &config.authorization, &config.serverAuthorization, &config.xdmcpHost,
                      &config.xdmcpDisplayClass, &config.xdmcpDisplayId, &config.xdmcpAuthorizationCookie,
                      &config.comments}) {
    free(*text);
    *text = nullptr;
  }
  parse.commentTarget = &config.comments;
  parse.currentMetaScreen = nullptr;
  parse.headCount = 0;
  return false;
}
