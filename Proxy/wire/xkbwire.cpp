#include "Proxy/wire/xkbwire.h"

#include "Base/base.h"
#include "Base/logging.h"
#include "Proxy/wire/swaplayouts.h"
#include "Proxy/wire/swapwalk.h"

#include <cstring>

namespace xkbwire {
namespace {

namespace k = xext::xkb;

constexpr uint32_t bits(uint32_t mask) { return static_cast<uint32_t>(__builtin_popcount(mask)); }

uint16_t load16(const uint8_t *b, uint16_t at) { return loadField<uint16_t>(b + at); }
uint32_t load32(const uint8_t *b, uint16_t at) { return loadField<uint32_t>(b + at); }

// ---- Events ----

} // namespace

void swapEvent(bool, uint8_t *start, uint8_t *end) {
  static const XProtocolModule *const module = findXProtocolModule("xkb");
  if (end - start < 2)
    return;
  uint8_t type = start[k::NewKeyboardNotifyEvent::xkbType];
  for (uint16_t i = 0; module && i < module->eventCount; ++i)
    if (module->events[i]->number == type) {
      swapf(module->events[i]->swapFormat, start, end);
      return;
    }
  logUNE();
  swapf("bbs", start, end);
}

namespace {

// ---- Key maps ----

// Where a GetMap reply and a SetMap request keep the counts of their key map.
struct MapFixed {
  const char *format;
  uint16_t size;
  uint16_t present, nTypes, nKeySyms, nKeyActions, totalActions, totalKeyBehaviors,
      totalKeyExplicit, totalModMapKeys, totalVModMapKeys, virtualMods;
  uint16_t mapEntrySize;
  const char *mapEntryFormat;
  uint16_t preserveSize;
};

constexpr MapFixed mapReply = {
    "bbsisbbsbbbbsbbsbbbbbbbbbbbbbbs", k::GetMapReply::size, k::GetMapReply::present,
    k::GetMapReply::nTypes, k::GetMapReply::nKeySyms, k::GetMapReply::nKeyActions,
    k::GetMapReply::totalActions, k::GetMapReply::totalKeyBehaviors, k::GetMapReply::totalKeyExplicit,
    k::GetMapReply::totalModMapKeys, k::GetMapReply::totalVModMapKeys, k::GetMapReply::virtualMods,
    k::KTMapEntry::size, "bbbbs", k::ModDef::size};
constexpr MapFixed mapRequest = {
    "bbssssbbbbbbsbbsbbbbbbbbbbbbs", k::SetMap::size, k::SetMap::present, k::SetMap::nTypes,
    k::SetMap::nKeySyms, k::SetMap::nKeyActions, k::SetMap::totalActions,
    k::SetMap::totalKeyBehaviors, k::SetMap::totalKeyExplicit, k::SetMap::totalModMapKeys,
    k::SetMap::totalVModMapKeys, k::SetMap::virtualMods, k::KTSetMapEntry::size, "bbs",
    k::KTSetMapEntry::size};

// A key type's head: masks, level count, map entry count and preserve flag.
constexpr uint16_t keyTypeSize = 8, keyTypeEntries = 5, keyTypePreserve = 6;
// A key symbol map's head: type indices, group info, width, symbol count.
constexpr uint16_t keySymMapSize = 8, keySymMapSymbols = 6;
constexpr uint16_t keyActionSize = 8, keyBehaviorSize = 4, keyExplicitSize = k::SetExplicit::size,
                   keyModMapSize = k::KeyModMap::size, keyVModMapSize = k::KeyVModMap::size;

enum MapPart : uint32_t {
  mapKeyTypes = 0x01, mapKeySyms = 0x02, mapModifierMap = 0x04, mapExplicit = 0x08,
  mapKeyActions = 0x10, mapKeyBehaviors = 0x20, mapVirtualMods = 0x40, mapVirtualModMap = 0x80,
};

void swapKeyMap(const MapFixed &m, bool toClient, uint8_t *start, uint8_t *end) {
  SwapWalk w{toClient, start, end};
  uint32_t present = 0, nTypes = 0, nKeySyms = 0, nKeyActions = 0, totalActions = 0,
           totalBehaviors = 0, totalExplicit = 0, totalModMap = 0, totalVModMap = 0, virtualMods = 0;
  if (!w.block(m.format, m.size, [&](const uint8_t *b) {
        present = load16(b, m.present);
        nTypes = b[m.nTypes];
        nKeySyms = b[m.nKeySyms];
        nKeyActions = b[m.nKeyActions];
        totalActions = load16(b, m.totalActions);
        totalBehaviors = b[m.totalKeyBehaviors];
        totalExplicit = b[m.totalKeyExplicit];
        totalModMap = b[m.totalModMapKeys];
        totalVModMap = b[m.totalVModMapKeys];
        virtualMods = load16(b, m.virtualMods);
      }))
    return;
  if (present & mapKeyTypes)
    for (uint32_t t = 0; t < nTypes && w.going(); ++t) {
      uint32_t entries = 0, preserve = 0;
      w.block("bbs", keyTypeSize, [&](const uint8_t *b) {
        entries = b[keyTypeEntries];
        preserve = b[keyTypePreserve];
      });
      w.records(entries, m.mapEntryFormat, m.mapEntrySize);
      if (preserve)
        w.records(entries, "bbs", m.preserveSize);
    }
  if (present & mapKeySyms)
    for (uint32_t s = 0; s < nKeySyms && w.going(); ++s) {
      uint32_t symbols = 0;
      w.block("bbbbbbs", keySymMapSize, [&](const uint8_t *b) { symbols = load16(b, keySymMapSymbols); });
      w.items(symbols, 4);
    }
  if (present & mapKeyActions)
    w.skip(swapPad4(nKeyActions) + uint64_t{keyActionSize} * totalActions);
  if (present & mapKeyBehaviors)
    w.skip(uint64_t{keyBehaviorSize} * totalBehaviors);
  if (present & mapVirtualMods)
    w.skip(swapPad4(bits(virtualMods)));
  if (present & mapExplicit)
    w.skip(swapPad4(uint64_t{keyExplicitSize} * totalExplicit));
  if (present & mapModifierMap)
    w.skip(swapPad4(uint64_t{keyModMapSize} * totalModMap));
  if (present & mapVirtualModMap)
    w.records(totalVModMap, "bbs", keyVModMapSize);
}

} // namespace

void swapGetMapReply(bool toClient, uint8_t *start, uint8_t *end) {
  swapKeyMap(mapReply, toClient, start, end);
}


void swapSetMap(bool toClient, uint8_t *start, uint8_t *end) {
  swapKeyMap(mapRequest, toClient, start, end);
}

namespace {

// ---- SelectEvents ----

// The details of each event kind in bit order: MapNotify's lie in the fixed
// part; compatibility map, bell and action message details are bytes.
struct EventDetails {
  const char *format;
  uint8_t size;
};
constexpr EventDetails selectDetails[] = {
    {"ss", 4}, {"", 0}, {"ss", 4}, {"ii", 8}, {"ii", 8}, {"ii", 8},
    {"ss", 4}, {"", 2}, {"", 2}, {"", 2}, {"ss", 4}, {"ss", 4},
};

} // namespace

void swapSelectEvents(bool toClient, uint8_t *start, uint8_t *end) {
  SwapWalk w{toClient, start, end};
  uint32_t details = 0;
  if (!w.block("bbsssssss", k::SelectEvents::size, [&](const uint8_t *b) {
        details = load16(b, k::SelectEvents::affectWhich) & ~load16(b, k::SelectEvents::clear) &
                  ~load16(b, k::SelectEvents::selectAll);
      }))
    return;
  for (uint32_t bit = 0; bit < sizeof selectDetails / sizeof selectDetails[0] && w.going(); ++bit)
    if (details & (1u << bit))
      w.block(selectDetails[bit].format, selectDetails[bit].size);
}

namespace {

// ---- Compatibility maps ----

constexpr uint16_t symInterpretSize = 16;
constexpr const char *symInterpretFormat = "ibbbbbbbbbbbb";

void swapCompatMapBody(SwapWalk &w, uint32_t interpretations, uint32_t groups) {
  w.records(interpretations, symInterpretFormat, symInterpretSize);
  w.records(bits(groups), "bbs", k::ModDef::size);
}

} // namespace

void swapCompatMap(bool toClient, uint8_t *start, uint8_t *end) {
  SwapWalk w{toClient, start, end};
  uint32_t interpretations = 0, groups = 0;
  // A reply starts with type 1; a request with the extension's major opcode.
  if (*start == 1) {
    namespace r = k::GetCompatMapReply;
    if (w.block("bbsibbsss", r::size, [&](const uint8_t *b) {
          interpretations = load16(b, r::nSIRtrn);
          groups = b[r::groupsRtrn];
        }))
      swapCompatMapBody(w, interpretations, groups);
    return;
  }
  namespace q = k::SetCompatMap;
  if (w.block("bbssbbbbss", q::size, [&](const uint8_t *b) {
        interpretations = load16(b, q::nSI);
        groups = b[q::groups];
      }))
    swapCompatMapBody(w, interpretations, groups);
}

namespace {

// ---- Names ----

struct NamesFixed {
  const char *format;
  uint16_t size;
  uint16_t which, nTypes, groupNames, virtualMods, nKeys, indicators, nRadioGroups, nKeyAliases;
  bool request;
  uint16_t nKTLevels, totalKTLevelNames; // the request's
};

constexpr NamesFixed namesReply = {
    "bbsiibbbbsbbibbsi", k::GetNamesReply::size, k::GetNamesReply::which, k::GetNamesReply::nTypes,
    k::GetNamesReply::groupNames, k::GetNamesReply::virtualMods, k::GetNamesReply::nKeys,
    k::GetNamesReply::indicators, k::GetNamesReply::nRadioGroups, k::GetNamesReply::nKeyAliases,
    false, 0, 0};
constexpr NamesFixed namesRequest = {
    "bbsssibbbbibbbbbbs", k::SetNames::size, k::SetNames::which, k::SetNames::nTypes,
    k::SetNames::groupNames, k::SetNames::virtualMods, k::SetNames::nKeys, k::SetNames::indicators,
    k::SetNames::nRadioGroups, k::SetNames::nKeyAliases, true, k::SetNames::nKTLevels,
    k::SetNames::totalKTLevelNames};

enum NamePart : uint32_t {
  namesOneAtomEach = 0x3f, // keycodes, geometry, symbols, physical symbols, types, compat
  namesKeyTypes = 0x40, namesLevels = 0x80, namesIndicators = 0x100, namesKeys = 0x200,
  namesKeyAliases = 0x400, namesVirtualMods = 0x800, namesGroups = 0x1000, namesRadioGroups = 0x2000,
};
constexpr uint16_t keyNameSize = 4, keyAliasSize = 8;

void swapNames(const NamesFixed &m, bool toClient, uint8_t *start, uint8_t *end) {
  SwapWalk w{toClient, start, end};
  uint32_t which = 0, nTypes = 0, groups = 0, virtualMods = 0, nKeys = 0, indicators = 0,
           radioGroups = 0, aliases = 0, levelCounts = 0, levelNames = 0;
  if (!w.block(m.format, m.size, [&](const uint8_t *b) {
        which = load32(b, m.which);
        nTypes = b[m.nTypes];
        groups = b[m.groupNames];
        virtualMods = load16(b, m.virtualMods);
        nKeys = b[m.nKeys];
        indicators = load32(b, m.indicators);
        radioGroups = b[m.nRadioGroups];
        aliases = b[m.nKeyAliases];
        if (m.request) {
          levelCounts = b[m.nKTLevels];
          levelNames = load16(b, m.totalKTLevelNames);
        }
      }))
    return;
  w.atoms(bits(which & namesOneAtomEach));
  if (which & namesKeyTypes)
    w.atoms(nTypes);
  if (which & namesLevels) {
    if (!m.request) {
      // One level count per type: their sum is the number of level names.
      levelCounts = nTypes;
      if (w.left() < levelCounts) {
        w.stop();
        return;
      }
      for (uint32_t t = 0; t < levelCounts; ++t)
        levelNames += w.p[t];
    }
    w.skip(swapPad4(levelCounts));
    w.atoms(levelNames);
  }
  if (which & namesIndicators)
    w.atoms(bits(indicators));
  if (which & namesVirtualMods)
    w.atoms(bits(virtualMods));
  if (which & namesGroups)
    w.atoms(bits(groups));
  if (which & namesKeys)
    w.skip(uint64_t{keyNameSize} * nKeys);
  if (which & namesKeyAliases)
    w.skip(uint64_t{keyAliasSize} * aliases);
  if (which & namesRadioGroups)
    w.atoms(radioGroups);
}

} // namespace

void swapGetNamesReply(bool toClient, uint8_t *start, uint8_t *end) {
  swapNames(namesReply, toClient, start, end);
}


void swapSetNames(bool toClient, uint8_t *start, uint8_t *end) {
  swapNames(namesRequest, toClient, start, end);
}

namespace {

// ---- Device info ----

constexpr uint16_t buttonActionSize = 8;
// An LED feedback's head: class, id, names and maps present, physical
// indicators, state; then a name per names bit and a map per maps bit.
constexpr uint16_t ledHeadSize = 20, ledNamesPresent = 4, ledMapsPresent = 8;

void swapLedFeedbacks(SwapWalk &w, uint32_t count) {
  for (uint32_t i = 0; i < count && w.going(); ++i) {
    uint32_t names = 0, maps = 0;
    w.block("ssiiii", ledHeadSize, [&](const uint8_t *b) {
      names = load32(b, ledNamesPresent);
      maps = load32(b, ledMapsPresent);
    });
    w.atoms(bits(names));
    w.records(bits(maps), "bbbbbbsi", k::IndicatorMap::size);
  }
}

} // namespace

void swapGetDeviceInfoReply(bool toClient, uint8_t *start, uint8_t *end) {
  namespace r = k::GetDeviceInfoReply;
  SwapWalk w{toClient, start, end};
  uint32_t feedbacks = 0, buttons = 0;
  // The fixed part ends where the device name's length begins.
  if (!w.block("bbsissssbbbbbbsssi", r::nameLen, [&](const uint8_t *b) {
        feedbacks = load16(b, r::nDeviceLedFBs);
        buttons = b[r::nBtnsRtrn];
      }))
    return;
  w.countedString();
  w.skip(uint64_t{buttonActionSize} * buttons);
  swapLedFeedbacks(w, feedbacks);
}


void swapSetDeviceInfo(bool toClient, uint8_t *start, uint8_t *end) {
  namespace q = k::SetDeviceInfo;
  SwapWalk w{toClient, start, end};
  uint32_t feedbacks = 0, buttons = 0;
  if (!w.block("bbssbbss", q::size, [&](const uint8_t *b) {
        feedbacks = load16(b, q::nDeviceLedFBs);
        buttons = b[q::nBtns];
      }))
    return;
  w.skip(uint64_t{buttonActionSize} * buttons);
  swapLedFeedbacks(w, feedbacks);
}

namespace {

// ---- Geometry ----

struct GeometryCounts {
  uint32_t properties, colors, shapes, sections, doodads, aliases;
};

constexpr uint16_t doodadSize = 20, doodadType = 4;
enum DoodadType : uint8_t { doodadOutline = 1, doodadSolid = 2, doodadText = 3, doodadIndicator = 4, doodadLogo = 5 };
constexpr uint16_t shapeSize = 8, shapeOutlines = 4;
constexpr uint16_t outlineSize = 4, outlinePoints = 0, pointSize = 4;
constexpr uint16_t sectionSize = 20, sectionRows = 15, sectionDoodads = 16, sectionOverlays = 17;
constexpr uint16_t rowSize = 8, rowKeys = 4, keySize = 8;
constexpr uint16_t overlaySize = 8, overlayRows = 4, overlayRowSize = 4, overlayRowKeys = 1,
                   overlayKeySize = 8;

void swapDoodads(SwapWalk &w, uint32_t count) {
  for (uint32_t i = 0; i < count && w.going(); ++i) {
    if (w.left() <= doodadType) {
      w.block("ibbsss", doodadSize);
      return;
    }
    switch (w.p[doodadType]) {
    case doodadOutline:
    case doodadSolid:
    case doodadIndicator:
      w.block("ibbsss", doodadSize);
      break;
    case doodadText:
      w.block("ibbsssss", doodadSize);
      w.countedString(); // the text
      w.countedString(); // its font
      break;
    case doodadLogo:
      w.block("ibbsss", doodadSize);
      w.countedString(); // the logo's name
      break;
    default:
      logUNE();
      w.block("ibbsss", doodadSize);
      break;
    }
  }
}

void swapShapes(SwapWalk &w, uint32_t count) {
  for (uint32_t i = 0; i < count && w.going(); ++i) {
    uint32_t outlines = 0;
    w.block("i", shapeSize, [&](const uint8_t *b) { outlines = b[shapeOutlines]; });
    for (uint32_t o = 0; o < outlines && w.going(); ++o) {
      uint32_t points = 0;
      w.block("", outlineSize, [&](const uint8_t *b) { points = b[outlinePoints]; });
      w.items(uint64_t{points} * (pointSize / 2), 2);
    }
  }
}

void swapSections(SwapWalk &w, uint32_t count) {
  for (uint32_t i = 0; i < count && w.going(); ++i) {
    uint32_t rows = 0, doodads = 0, overlays = 0;
    w.block("isssss", sectionSize, [&](const uint8_t *b) {
      rows = b[sectionRows];
      doodads = b[sectionDoodads];
      overlays = b[sectionOverlays];
    });
    for (uint32_t r = 0; r < rows && w.going(); ++r) {
      uint32_t keys = 0;
      w.block("ss", rowSize, [&](const uint8_t *b) { keys = b[rowKeys]; });
      w.records(keys, "bbbbs", keySize); // the key name stays
    }
    swapDoodads(w, doodads);
    for (uint32_t o = 0; o < overlays && w.going(); ++o) {
      uint32_t overlayRowCount = 0;
      w.block("i", overlaySize, [&](const uint8_t *b) { overlayRowCount = b[overlayRows]; });
      for (uint32_t r = 0; r < overlayRowCount && w.going(); ++r) {
        uint32_t keys = 0;
        w.block("", overlayRowSize, [&](const uint8_t *b) { keys = b[overlayRowKeys]; });
        w.skip(uint64_t{overlayKeySize} * keys);
      }
    }
  }
}

void swapGeometryBody(SwapWalk &w, const GeometryCounts &c) {
  w.countedString(); // the label font
  for (uint32_t i = 0; i < c.properties && w.going(); ++i) {
    w.countedString();
    w.countedString();
  }
  for (uint32_t i = 0; i < c.colors && w.going(); ++i)
    w.countedString();
  swapShapes(w, c.shapes);
  swapSections(w, c.sections);
  swapDoodads(w, c.doodads);
  w.skip(uint64_t{keyAliasSize} * c.aliases);
}

} // namespace

void swapGetGeometryReply(bool toClient, uint8_t *start, uint8_t *end) {
  namespace r = GetGeometryReply;
  SwapWalk w{toClient, start, end};
  GeometryCounts c{};
  if (w.block("bbsiibbssssssssbb", r::size, [&](const uint8_t *b) {
        c = {load16(b, r::nProperties), load16(b, r::nColors), load16(b, r::nShapes),
             load16(b, r::nSections), load16(b, r::nDoodads), load16(b, r::nKeyAliases)};
      }))
    swapGeometryBody(w, c);
}


void swapSetGeometry(bool toClient, uint8_t *start, uint8_t *end) {
  namespace q = SetGeometry;
  SwapWalk w{toClient, start, end};
  GeometryCounts c{};
  if (w.block("bbssbbissssss", q::size, [&](const uint8_t *b) {
        c = {load16(b, q::nProperties), load16(b, q::nColors), b[q::nShapes],
             b[q::nSections], load16(b, q::nDoodads), load16(b, q::nKeyAliases)};
      }))
    swapGeometryBody(w, c);
}

namespace {

// ---- GetKbdByName and ListComponents ----

enum KbdPart : uint32_t {
  kbdMap = 0x0d, // types, client symbols, server symbols
  kbdCompatMap = 0x02, kbdIndicatorMaps = 0x10, kbdNames = 0xa0, kbdGeometry = 0x40,
};
constexpr uint16_t replyLengthAt = 4, replyHeadSize = 32;

} // namespace

void swapGetKbdByNameReply(bool toClient, uint8_t *start, uint8_t *end) {
  namespace r = k::GetKbdByNameReply;
  SwapWalk w{toClient, start, end};
  uint32_t reported = 0;
  if (!w.block("bbsibbbbss", r::size, [&](const uint8_t *b) { reported = load16(b, r::reported); }))
    return;
  static const char *const indicatorMapFormat = k::GetIndicatorMap::row.reply->swapFormat;
  struct Part {
    uint32_t mask;
    SwapLayout layout;
    const char *format;
  } const parts[] = {
      {kbdMap, swapGetMapReply, nullptr},
      {kbdCompatMap, swapCompatMap, nullptr},
      {kbdIndicatorMaps, nullptr, indicatorMapFormat},
      {kbdNames, swapGetNamesReply, nullptr},
      {kbdGeometry, swapGetGeometryReply, nullptr},
  };
  for (const Part &part : parts) {
    if (!(reported & part.mask) || !w.going())
      continue;
    // Each part is a whole reply, sized by its own length word.
    if (w.left() < replyLengthAt + 4) {
      w.stop();
      return;
    }
    uint32_t words = loadField<uint32_t>(w.p + replyLengthAt);
    if (!toClient)
      words = swapCard32(words);
    uint64_t size = replyHeadSize + 4 * uint64_t{words};
    uint8_t *partEnd = size < w.left() ? w.p + size : w.end;
    if (part.layout)
      part.layout(toClient, w.p, partEnd);
    else
      swapf(part.format, w.p, partEnd);
    w.p = partEnd;
  }
}


void swapListComponentsReply(bool toClient, uint8_t *start, uint8_t *end) {
  namespace r = k::ListComponentsReply;
  SwapWalk w{toClient, start, end};
  uint64_t entries = 0;
  if (!w.block("bbsissssssssii", r::size, [&](const uint8_t *b) {
        for (uint16_t at : {r::nKeymaps, r::nKeycodes, r::nTypes, r::nCompatMaps, r::nSymbols,
                            r::nGeometries})
          entries += load16(b, at);
      }))
    return;
  // The six lists follow one another alike: flags, length, the name padded
  // to an even length.
  for (uint64_t i = 0; i < entries && w.going(); ++i) {
    uint32_t length = 0;
    if (w.block("ss", 4, [&](const uint8_t *b) { length = load16(b, 2); }))
      w.skip((uint64_t{length} + 1) & ~uint64_t{1});
  }
}

namespace {

const XProtocolField getGeometryFields[] = {
    {"deviceSpec", GetGeometry::deviceSpec, 2, XIdKind::none, 0},
    {"name", GetGeometry::name, 4, XIdKind::atom, 0},
};
const XProtocolField setGeometryFields[] = {
    {"deviceSpec", SetGeometry::deviceSpec, 2, XIdKind::none, 0},
    {"name", SetGeometry::name, 4, XIdKind::atom, 0},
};
const XProtocolMessage getGeometryReply = {"GetGeometry", 1, GetGeometryReply::size, swapLayoutFormat<-swaplayout::xkbGetGeometry>, false, nullptr, 0};

} // namespace

const XProtocolRequest GetGeometry::row = {
    "GetGeometry", "xkbGetGeometry", GetGeometry::opcode, GetGeometry::size, XLengthRule::exact,
    0, 0, 0, 0, 0, 0, nullptr, nullptr, "bbsssi", true, getGeometryFields, 2, &getGeometryReply, false, nullptr};
const XProtocolRequest SetGeometry::row = {
    "SetGeometry", "xkbSetGeometry", SetGeometry::opcode, SetGeometry::size, XLengthRule::atLeast,
    0, 0, 0, 0, 0, 0, nullptr, nullptr, swapLayoutFormat<swaplayout::xkbSetGeometry>, false, setGeometryFields, 2, nullptr,
    false, nullptr};

} // namespace xkbwire
