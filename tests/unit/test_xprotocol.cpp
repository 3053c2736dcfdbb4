// The protocol rows generated from the xcb-proto XML: their swap formats
// against those the protocol's documentation gives for every core request,
// reply and event; the alignment of every row's format; the special layouts
// against the XML; the length rules; and the layouts of the set-up blocks,
// colour items, errors, exposure events and XINERAMA's screen entries, and
// the core error names, against the installed protocol headers.
#include "Proxy/wire/byteswap.h"
#include "Proxy/wire/xcore.h"
#include "Proxy/wire/xprotocol.h"

#include <gtest/gtest.h>

#include <X11/X.h>
#include <X11/Xproto.h>
#include <X11/extensions/panoramiXproto.h>
#include <X11/extensions/syncproto.h>

#include <cstddef>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct ExpectedFormat {
  const char *name;
  const char *format;
};

const ExpectedFormat requestFormats[] = {
    {"CreateWindow", "bbsiissssssI"},
    {"ChangeWindowAttributes", "bbsI"},
    {"GetWindowAttributes", "bbsi"},
    {"DestroyWindow", "bbsi"},
    {"DestroySubwindows", "bbsi"},
    {"ChangeSaveSet", "bbsi"},
    {"ReparentWindow", "bbsiiss"},
    {"MapWindow", "bbsi"},
    {"MapSubwindows", "bbsi"},
    {"UnmapWindow", "bbsi"},
    {"UnmapSubwindows", "bbsi"},
    {"ConfigureWindow", "bbsissI"},
    {"CirculateWindow", "bbsi"},
    {"GetGeometry", "bbsi"},
    {"QueryTree", "bbsi"},
    {"InternAtom", "bbss"},
    {"GetAtomName", "bbsi"},
    {"ChangeProperty", "H24"},
    {"DeleteProperty", "bbsii"},
    {"GetProperty", "bbsiiiii"},
    {"ListProperties", "bbsi"},
    {"SetSelectionOwner", "bbsiii"},
    {"GetSelectionOwner", "bbsi"},
    {"ConvertSelection", "bbsiI"},
    {"SendEvent", "bbsii"},
    {"GrabPointer", "bbsisbbiii"},
    {"UngrabPointer", "bbsi"},
    {"GrabButton", "bbsisbbiibbs"},
    {"UngrabButton", "bbsis"},
    {"ChangeActivePointerGrab", "bbsiiss"},
    {"GrabKeyboard", "bbsiibbs"},
    {"UngrabKeyboard", "bbsi"},
    {"GrabKey", "bbsis"},
    {"UngrabKey", "bbsiss"},
    {"AllowEvents", "bbsi"},
    {"GrabServer", "bbs"},
    {"UngrabServer", "bbs"},
    {"QueryPointer", "bbsi"},
    {"GetMotionEvents", "bbsiii"},
    {"TranslateCoordinates", "bbsiiss"},
    {"WarpPointer", "bbsiiS"},
    {"SetInputFocus", "bbsii"},
    {"GetInputFocus", "bbs"},
    {"QueryKeymap", "bbs"},
    {"OpenFont", "bbsis"},
    {"CloseFont", "bbsi"},
    {"QueryFont", "bbsi"},
    {"QueryTextExtents", "bbsi"},
    {"ListFonts", "bbsss"},
    {"ListFontsWithInfo", "bbsss"},
    {"SetFontPath", "bbss"},
    {"GetFontPath", "bbs"},
    {"CreatePixmap", "bbsiiss"},
    {"FreePixmap", "bbsi"},
    {"CreateGC", "bbsI"},
    {"ChangeGC", "bbsI"},
    {"CopyGC", "bbsiii"},
    {"SetDashes", "bbsiss"},
    {"SetClipRectangles", "bbsiS"},
    {"FreeGC", "bbsi"},
    {"ClearArea", "bbsissss"},
    {"CopyArea", "bbsiiissssss"},
    {"CopyPlane", "bbsiiissssssi"},
    {"PolyPoint", "bbsiiS"},
    {"PolyLine", "bbsiiS"},
    {"PolySegment", "bbsiiS"},
    {"PolyRectangle", "bbsiiS"},
    {"PolyArc", "bbsiiS"},
    {"FillPoly", "bbsiibbbbS"},
    {"PolyFillRectangle", "bbsiiS"},
    {"PolyFillArc", "bbsiiS"},
    {"PutImage", "bbsiissss"},
    {"GetImage", "bbsissssi"},
    {"PolyText8", "bbsiiss"},
    {"PolyText16", "bbsiiss"},
    {"ImageText8", "bbsiiss"},
    {"ImageText16", "bbsiiss"},
    {"CreateColormap", "bbsiii"},
    {"FreeColormap", "bbsi"},
    {"CopyColormapAndFree", "bbsii"},
    {"InstallColormap", "bbsi"},
    {"UninstallColormap", "bbsi"},
    {"ListInstalledColormaps", "bbsi"},
    {"AllocColor", "bbsissss"},
    {"AllocNamedColor", "bbsis"},
    {"AllocColorCells", "bbsiss"},
    {"AllocColorPlanes", "bbsissss"},
    {"FreeColors", "bbsI"},
    {"StoreColors", "bbsi[isssbb]"},
    {"StoreNamedColor", "bbsiis"},
    {"QueryColors", "bbsI"},
    {"LookupColor", "bbsis"},
    {"CreateCursor", "bbsiiissssssss"},
    {"CreateGlyphCursor", "bbsiiissssssss"},
    {"FreeCursor", "bbsi"},
    {"RecolorCursor", "bbsissssss"},
    {"QueryBestSize", "bbsiss"},
    {"QueryExtension", "bbss"},
    {"ListExtensions", "bbs"},
    {"ChangeKeyboardMapping", "bbsbbsI"},
    {"GetKeyboardMapping", "bbs"},
    {"ChangeKeyboardControl", "bbsI"},
    {"GetKeyboardControl", "bbs"},
    {"Bell", "bbs"},
    {"ChangePointerControl", "bbssss"},
    {"GetPointerControl", "bbs"},
    {"SetScreenSaver", "bbsssbbs"},
    {"GetScreenSaver", "bbs"},
    {"ChangeHosts", "bbsbbs"},
    {"ListHosts", "bbs"},
    {"SetAccessControl", "bbs"},
    {"SetCloseDownMode", "bbs"},
    {"KillClient", "bbsi"},
    {"RotateProperties", "bbsissI"},
    {"ForceScreenSaver", "bbs"},
    {"SetPointerMapping", "bbs"},
    {"GetPointerMapping", "bbs"},
    {"SetModifierMapping", "bbs"},
    {"GetModifierMapping", "bbs"},
    {"NoOperation", "bbs"},
};
const ExpectedFormat replyFormats[] = {
    {"GetWindowAttributes", "bbsiisbbiibbbbiiis"},
    {"GetGeometry", "bbsiissssssii"},
    {"QueryTree", "bbsiiissI"},
    {"InternAtom", "bbsii"},
    {"GetAtomName", "bbsis"},
    {"GetProperty", "bbsiiii"},
    {"ListProperties", "bbsissI"},
    {"GetSelectionOwner", "bbsI"},
    {"GrabPointer", "bbsiiiiiii"},
    {"GrabKeyboard", "bbsiiiiiii"},
    {"QueryPointer", "bbsiiisssss"},
    {"GetMotionEvents", "bbsiiiiiii[iss]"},
    {"TranslateCoordinates", "bbsiiss"},
    {"GetInputFocus", "bbsii"},
    {"QueryKeymap", "bbsi"},
    {"GetImage", "bbsii"},
    {"ListInstalledColormaps", "bbsissI"},
    {"AllocColor", "bbsissssiiii"},
    {"AllocNamedColor", "bbsiissssssii"},
    {"AllocColorCells", "bbsissI"},
    {"AllocColorPlanes", "bbsissI"},
    {"QueryColors", "bbsiS"},
    {"LookupColor", "bbsissssss"},
    {"QueryBestSize", "bbsiss"},
    {"QueryExtension", "bbsibbbbiiiii"},
    {"GetKeyboardMapping", "bbsI"},
    {"GetKeyboardControl", "bbsiibbsss"},
    {"GetPointerControl", "bbsisss"},
    {"GetScreenSaver", "bbsiss"},
    {"ListHosts", "H-34"},
    {"SetPointerMapping", "bbsi"},
    {"GetPointerMapping", "bbsi"},
    {"SetModifierMapping", "bbsi"},
    {"GetModifierMapping", "bbsi"},
    {"QueryFont", "H-36"},
    {"QueryTextExtents", "bbsissssiii"},
    {"ListFonts", "bbsis"},
    {"ListFontsWithInfo", "H-35"},
    {"GetFontPath", "bbsis"},
    {"ListExtensions", "bbsi"},
};
const ExpectedFormat eventFormats[] = {
    {"KeyPress", "bbsiiiisssss"},
    {"KeyRelease", "bbsiiiisssss"},
    {"ButtonPress", "bbsiiiisssss"},
    {"ButtonRelease", "bbsiiiisssss"},
    {"MotionNotify", "bbsiiiisssss"},
    {"EnterNotify", "bbsiiiisssss"},
    {"LeaveNotify", "bbsiiiisssss"},
    {"FocusIn", "bbsi"},
    {"FocusOut", "bbsi"},
    {"KeymapNotify", ""},
    {"Expose", "bbsisssss"},
    {"GraphicsExposure", "bbsissssss"},
    {"NoExposure", "bbsis"},
    {"VisibilityNotify", "bbsi"},
    {"CreateNotify", "bbsiisssss"},
    {"DestroyNotify", "bbsii"},
    {"UnmapNotify", "bbsii"},
    {"MapNotify", "bbsii"},
    {"MapRequest", "bbsii"},
    {"ReparentNotify", "bbsiiiss"},
    {"ConfigureNotify", "bbsiiisssss"},
    {"ConfigureRequest", "bbsiiissssss"},
    {"GravityNotify", "bbsiiss"},
    {"ResizeRequest", "bbsiss"},
    {"CirculateNotify", "bbsiii"},
    {"CirculateRequest", "bbsiii"},
    {"PropertyNotify", "bbsiii"},
    {"SelectionClear", "bbsiii"},
    {"SelectionRequest", "bbsiiiiii"},
    {"SelectionNotify", "bbsiiiii"},
    {"ColormapNotify", "bbsii"},
    {"ClientMessage", "H2"},
    {"MappingNotify", "bbs"},
};

enum class Header { request, reply, event };

// The bytes a format must convert: the header, every named field and all of
// a variable part; pads may be swapped or not.
std::vector<bool> significant(Header header, const XProtocolField *fields, uint16_t count,
                              uint16_t fixedSize, size_t length) {
  std::vector<bool> bytes(length, false);
  size_t head = header == Header::reply ? 8 : 4;
  for (size_t i = 0; i < head && i < length; ++i)
    bytes[i] = true;
  for (uint16_t f = 0; f < count; ++f)
    for (size_t i = fields[f].offset; i < size_t{fields[f].offset} + fields[f].size && i < length; ++i)
      bytes[i] = true;
  for (size_t i = fixedSize; i < length; ++i)
    bytes[i] = true;
  return bytes;
}

Bytes swappedPattern(const char *format, size_t length) {
  Bytes b(length);
  std::iota(b.begin(), b.end(), uint8_t{1});
  swapf(format, b.data(), b.data() + length);
  return b;
}

// Two formats agree when they move every significant byte alike, for the
// fixed part and for variable parts of a few lengths.
void expectSameEffect(const char *what, const char *name, const char *expected, const char *actual,
                      Header header, const XProtocolField *fields, uint16_t count,
                      uint16_t fixedSize, bool variable) {
  for (size_t extra : {0, 24, 48}) {
    if (extra && !variable)
      break;
    size_t length = fixedSize + extra;
    Bytes a = swappedPattern(expected, length), b = swappedPattern(actual, length);
    std::vector<bool> mask = significant(header, fields, count, fixedSize, length);
    for (size_t i = 0; i < length; ++i)
      if (mask[i] && a[i] != b[i]) {
        ADD_FAILURE() << what << " " << name << ": \"" << expected << "\" and \"" << actual
                      << "\" differ at byte " << i << " of " << length;
        return;
      }
  }
}

const XProtocolRequest *coreRequestNamed(const char *name) {
  const XProtocolModule *core = findXProtocolModule("xproto");
  for (uint16_t i = 0; i < core->requestCount; ++i)
    if (strcmp(core->requests[i]->name, name) == 0)
      return core->requests[i];
  return nullptr;
}

const XProtocolMessage *coreEventNamed(const char *name) {
  const XProtocolModule *core = findXProtocolModule("xproto");
  for (uint16_t i = 0; i < core->eventCount; ++i)
    if (strcmp(core->events[i]->name, name) == 0)
      return core->events[i];
  return nullptr;
}

bool isSpecial(const char *format) { return format[0] == 'H'; }

// A format ending in an array or a group has a variable part.
bool hasList(const char *format) {
  size_t n = strlen(format);
  return n && strchr("SIL]", format[n - 1]);
}

} // namespace

TEST(ProtocolRows, EveryCoreRequestSwapsAsDocumented) {
  const XProtocolModule *core = findXProtocolModule("xproto");
  ASSERT_TRUE(core);
  EXPECT_EQ(core->requestCount, 120u); // 1-119 and NoOperation
  for (const ExpectedFormat &e : requestFormats) {
    const XProtocolRequest *row = coreRequestNamed(e.name);
    ASSERT_TRUE(row) << e.name;
    const char *actual = getXRequestSwapFormat(row);
    if (isSpecial(e.format) || isSpecial(actual)) {
      EXPECT_STREQ(actual, e.format) << e.name;
      continue;
    }
    expectSameEffect("request", e.name, e.format, actual, Header::request, row->fields,
                     row->fieldCount, row->fixedSize, row->lengthRule != XLengthRule::exact);
  }
}

TEST(ProtocolRows, EveryCoreReplySwapsAsDocumented) {
  for (const ExpectedFormat &e : replyFormats) {
    const XProtocolRequest *row = coreRequestNamed(e.name);
    ASSERT_TRUE(row && row->reply) << e.name;
    const char *actual = getXReplySwapFormat(row);
    if (isSpecial(e.format) || isSpecial(actual)) {
      EXPECT_STREQ(actual, e.format) << e.name;
      continue;
    }
    const XProtocolMessage *reply = row->reply;
    // A reply the letters cannot tell whole is compared over its fixed part.
    expectSameEffect("reply", e.name, e.format, actual, Header::reply, reply->fields,
                     reply->fieldCount, reply->fixedSize, reply->expressible && hasList(actual));
  }
}

TEST(ProtocolRows, EveryCoreEventSwapsAsDocumentedAndAsTheEventTable) {
  for (const ExpectedFormat &e : eventFormats) {
    const XProtocolMessage *row = coreEventNamed(e.name);
    ASSERT_TRUE(row) << e.name;
    const char *special = findXSwapOverride(XMessageKind::event, "xproto", e.name);
    const char *actual = special ? special : row->swapFormat;
    EXPECT_STREQ(getXCoreEventSwapFormat(row->number), actual) << e.name;
    if (isSpecial(e.format) || isSpecial(actual)) {
      EXPECT_STREQ(actual, e.format) << e.name;
      continue;
    }
    Header header = row->number == 11 ? Header::request : Header::event; // KeymapNotify: all bytes
    expectSameEffect("event", e.name, e.format, actual, header, row->fields, row->fieldCount,
                     row->fixedSize, false);
  }
}

TEST(ProtocolRows, EveryRowOfEveryModuleKeepsItsFieldsAligned) {
  size_t checked = 0;
  for (uint32_t m = 0; m < xProtocolModuleCount; ++m) {
    const XProtocolModule &module = xProtocolModules[m];
    for (uint16_t i = 0; i < module.requestCount; ++i) {
      const XProtocolRequest *r = module.requests[i];
      EXPECT_TRUE(isSwapFormatAligned(getXRequestSwapFormat(r, module.name)))
          << module.name << " " << r->name << ": " << r->swapFormat;
      if (r->reply) {
        EXPECT_TRUE(isSwapFormatAligned(getXReplySwapFormat(r, module.name)))
            << module.name << " " << r->name << " reply: " << r->reply->swapFormat;
      }
      ++checked;
    }
    for (uint16_t i = 0; i < module.eventCount; ++i)
      EXPECT_TRUE(isSwapFormatAligned(module.events[i]->swapFormat))
          << module.name << " " << module.events[i]->name;
  }
  EXPECT_GT(checked, 400u);
  for (const char *const *f = xcoreSwapFormats; *f; ++f)
    EXPECT_TRUE(isSwapFormatAligned(*f)) << *f;
}

TEST(ProtocolRows, EachSpecialLayoutStandsForAMessageTheLettersCannotTell) {
  for (size_t i = 0; i < xSwapOverrideCount; ++i) {
    const XSwapOverride &o = xSwapOverrides[i];
    const XProtocolModule *module = findXProtocolModule(o.module);
    ASSERT_TRUE(module) << o.module;
    bool expressible = true, found = false;
    if (o.kind == XMessageKind::event) {
      const XProtocolMessage *event = nullptr;
      for (uint16_t e = 0; e < module->eventCount && !event; ++e)
        if (strcmp(module->events[e]->name, o.name) == 0)
          event = module->events[e];
      found = event != nullptr;
      expressible = event && event->expressible;
    } else {
      const XProtocolRequest *request = nullptr;
      for (uint16_t r = 0; r < module->requestCount && !request; ++r)
        if (strcmp(module->requests[r]->name, o.name) == 0)
          request = module->requests[r];
      found = request && (o.kind == XMessageKind::request || request->reply);
      if (found)
        expressible = o.kind == XMessageKind::request ? request->expressible : request->reply->expressible;
    }
    EXPECT_TRUE(found) << o.name;
    // The glyph elements of CompositeGlyphs and GLX's GL commands are a
    // plain byte list to the XML, which the row's letters leave as they are.
    bool opaqueBytes = strncmp(o.name, "CompositeGlyphs", strlen("CompositeGlyphs")) == 0 ||
                       strcmp(o.module, "glx") == 0;
    EXPECT_TRUE(!expressible || opaqueBytes) << o.name << " needs no special layout";
  }
  // And every core message the letters cannot tell has one, except the
  // GetProperty reply, whose handler picks the format by the format byte.
  const XProtocolModule *core = findXProtocolModule("xproto");
  for (uint16_t i = 0; i < core->requestCount; ++i) {
    const XProtocolRequest *r = core->requests[i];
    if (!r->expressible) {
      EXPECT_TRUE(findXSwapOverride(XMessageKind::request, "xproto", r->name)) << r->name;
    }
    if (r->reply && !r->reply->expressible && strcmp(r->name, "GetProperty") != 0) {
      EXPECT_TRUE(findXSwapOverride(XMessageKind::reply, "xproto", r->name)) << r->name << " reply";
    }
  }
  for (uint16_t i = 0; i < core->eventCount; ++i) {
    if (!core->events[i]->expressible) {
      EXPECT_TRUE(findXSwapOverride(XMessageKind::event, "xproto", core->events[i]->name))
          << core->events[i]->name;
    }
  }
}

TEST(ProtocolRows, LengthRulesFollowTheFields) {
  struct Case {
    const char *request;
    std::vector<uint8_t> bytes;
    bool valid;
  } cases[] = {
      // GetInputFocus: exactly its 4 bytes.
      {"GetInputFocus", {43, 0, 1, 0}, true},
      {"GetInputFocus", {43, 0, 2, 0, 0, 0, 0, 0}, false},
      // InternAtom: 8 + the name padded to 4.
      {"InternAtom", {16, 0, 4, 0, 0, 0, 0, 0, 5, 0, 0, 0, 'h', 'e', 'l', 'l', 'o', 0, 0, 0}, false},
      {"InternAtom", {16, 0, 4, 0, 5, 0, 0, 0, 'h', 'e', 'l', 'l', 'o', 0, 0, 0}, true},
      {"InternAtom", {16, 0, 5, 0, 5, 0, 0, 0, 'h', 'e', 'l', 'l', 'o', 0, 0, 0, 0, 0, 0, 0}, false},
      // CreateGC: 16 + 4 per mask bit.
      {"CreateGC", {55, 0, 5, 0, 1, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0, 9, 0, 0, 0}, true},
      {"CreateGC", {55, 0, 5, 0, 1, 0, 0, 0, 2, 0, 0, 0, 6, 0, 0, 0, 9, 0, 0, 0}, false},
      {"CreateGC", {55, 0, 3, 0, 1, 0, 0, 0, 2, 0, 0, 0}, false},
      // PolyPoint: at least its fixed part.
      {"PolyPoint", {64, 0, 3, 0, 1, 0, 0, 0, 2, 0, 0, 0}, true},
      {"PolyPoint", {64, 0, 2, 0, 1, 0, 0, 0}, false},
  };
  for (const Case &c : cases) {
    const XProtocolRequest *row = coreRequestNamed(c.request);
    ASSERT_TRUE(row) << c.request;
    EXPECT_EQ(isXRequestLengthValid(row, c.bytes.data(), static_cast<uint32_t>(c.bytes.size())),
              c.valid)
        << c.request << " of " << c.bytes.size() << " bytes";
  }
}

TEST(ProtocolRows, IdsInsideValueListsHaveTheirKindByMaskBit) {
  const XProtocolRequest *gc = coreRequestNamed("CreateGC");
  ASSERT_TRUE(gc->valueKinds);
  EXPECT_EQ(gc->valueKinds[10], XIdKind::pixmap); // tile
  EXPECT_EQ(gc->valueKinds[11], XIdKind::pixmap); // stipple
  EXPECT_EQ(gc->valueKinds[14], XIdKind::font);
  EXPECT_EQ(gc->valueKinds[19], XIdKind::pixmap); // clip mask
  EXPECT_EQ(gc->valueKinds[2], XIdKind::none);    // foreground
  EXPECT_EQ(gc->maskBits, 0x7fffffu);
  const XProtocolRequest *window = coreRequestNamed("CreateWindow");
  EXPECT_EQ(window->valueKinds[13], XIdKind::colormap);
  EXPECT_EQ(window->valueKinds[14], XIdKind::cursor);
  EXPECT_EQ(window->maskBits, 0x7fffu);
  EXPECT_EQ(coreRequestNamed("ConfigureWindow")->valueKinds[5], XIdKind::window); // sibling
  const XProtocolField *drawable = findXProtocolField(gc, "drawable");
  ASSERT_TRUE(drawable);
  EXPECT_EQ(drawable->kind, XIdKind::drawable);
  EXPECT_EQ(findXProtocolField(gc, "cid")->kind, XIdKind::gc);
}

// What stands in an id field instead of an id, by the protocol's enums, and
// the error an id of each kind that names nothing gets.
TEST(ProtocolRows, IdFieldsKnowTheirConstantsAndTheirKindsError) {
  struct Case {
    const char *request, *field;
    uint8_t lastConstant;
  } cases[] = {
      {"SendEvent", "destination", InputFocus},  // PointerWindow, InputFocus
      {"SetInputFocus", "focus", 3},             // up to FollowKeyboard
      {"GrabPointer", "confine_to", None},
      {"GetProperty", "window", 0},              // no constant at all
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.request) + "." + c.field);
    const XProtocolField *field = findXProtocolField(coreRequestNamed(c.request), c.field);
    ASSERT_TRUE(field);
    EXPECT_EQ(field->lastConstant, c.lastConstant);
  }
  const XProtocolRequest *attributes = coreRequestNamed("ChangeWindowAttributes");
  ASSERT_TRUE(attributes->valueConstants);
  EXPECT_EQ(attributes->valueConstants[0], ParentRelative); // the background pixmap
  EXPECT_EQ(attributes->valueConstants[2], None);           // the border pixmap
  struct Error {
    XIdKind kind;
    uint8_t number;
    const char *extension;
  } errors[] = {
      {XIdKind::window, BadWindow, nullptr}, {XIdKind::drawable, BadDrawable, nullptr},
      {XIdKind::pixmap, BadPixmap, nullptr}, {XIdKind::gc, BadGC, nullptr},
      {XIdKind::font, BadFont, nullptr},     {XIdKind::fontable, BadFont, nullptr},
      {XIdKind::cursor, BadCursor, nullptr}, {XIdKind::colormap, BadColor, nullptr},
      {XIdKind::atom, BadAtom, nullptr},     {XIdKind::visual, 0, nullptr},
      {XIdKind::other, 0, nullptr},          {XIdKind::none, 0, nullptr},
      // RENDER's, among its own errors: PictFormat 0, Picture 1, GlyphSet 3.
      {XIdKind::picture, 1, "RENDER"},       {XIdKind::glyphset, 3, "RENDER"},
      {XIdKind::pictformat, 0, "RENDER"},
      // SYNC's: Counter 0, Alarm 1; a fence has no error of the description.
      {XIdKind::counter, 0, "SYNC"},         {XIdKind::alarm, 1, "SYNC"},
      {XIdKind::fence, 0, nullptr},
  };
  for (const Error &e : errors) {
    SCOPED_TRACE(static_cast<int>(e.kind));
    EXPECT_EQ(getXUnknownIdError(e.kind).number, e.number);
    EXPECT_STREQ(getXUnknownIdError(e.kind).extension, e.extension);
  }
}

// SYNC's 64-bit values are pairs of 32-bit words, high word first, as
// the extension's protocol header lays them out; its value lists hold them
// as two words each, and its own ids have kinds of their own.
TEST(ProtocolRows, SyncValuesAreWordPairsAndItsObjectsHaveTheirKinds) {
  const XProtocolModule *sync = findXProtocolModule("sync");
  ASSERT_TRUE(sync);
  auto named = [&](const char *name) {
    for (uint16_t i = 0; i < sync->requestCount; ++i)
      if (strcmp(sync->requests[i]->name, name) == 0)
        return sync->requests[i];
    return static_cast<const XProtocolRequest *>(nullptr);
  };
  const XProtocolRequest *create = named("CreateCounter");
  ASSERT_TRUE(create);
  EXPECT_EQ(create->fixedSize, sz_xSyncCreateCounterReq);
  EXPECT_STREQ(create->swapFormat, "bbsiii");
  EXPECT_EQ(findXProtocolField(create, "id")->kind, XIdKind::counter);
  EXPECT_EQ(xext::sync::WAITCONDITION::size, sz_xSyncWaitCondition);
  EXPECT_EQ(xext::sync::TRIGGER::testType, offsetof(xSyncWaitCondition, test_type));
  EXPECT_EQ(xext::sync::CounterNotifyEvent::timestamp, offsetof(xSyncCounterNotifyEvent, time));
  EXPECT_STREQ(named("Await")->swapFormat, "bbsI");
  const XProtocolRequest *alarm = named("CreateAlarm");
  ASSERT_TRUE(alarm);
  EXPECT_EQ(alarm->lengthRule, XLengthRule::valueList);
  EXPECT_EQ(alarm->valueKinds[0], XIdKind::counter);
  EXPECT_EQ(findXProtocolField(alarm, "id")->kind, XIdKind::alarm);
  EXPECT_EQ(findXProtocolField(named("TriggerFence"), "fence")->kind, XIdKind::fence);
  // A counter (4 bytes), a value (8) and a delta (8).
  std::vector<uint8_t> request(sz_xSyncCreateAlarmReq + 20, 0);
  uint32_t mask = XSyncCACounter | XSyncCAValue | XSyncCADelta;
  memcpy(request.data() + offsetof(xSyncCreateAlarmReq, valueMask), &mask, 4);
  EXPECT_TRUE(isXRequestLengthValid(alarm, request.data(), static_cast<uint32_t>(request.size())));
  EXPECT_FALSE(isXRequestLengthValid(alarm, request.data(), static_cast<uint32_t>(request.size() - 4)));
  EXPECT_EQ(getXValueSize(alarm, 2), 8u);
  EXPECT_EQ(getXValueSize(findXCoreRequest(X_CreateGC), 2), 4u);
}

TEST(ProtocolRows, ARowNamesIdsWhenAFieldOrAValueIsOne) {
  struct Case {
    const char *request;
    bool namesIds;
  } cases[] = {
      {"GetInputFocus", false},
      {"InternAtom", false},             // a name only
      {"GetAtomName", false},            // atoms are the same on every head
      {"ChangeKeyboardControl", false},  // a value list of numbers
      {"Bell", false},
      {"GetProperty", true},             // window, with atoms beside it
      {"QueryFont", true},               // a font or a GC
      {"ChangeWindowAttributes", true},  // window, and ids among its values
      {"CreateColormap", true},          // a visual
      {"FreeGC", true},
  };
  for (const Case &c : cases) {
    const XProtocolRequest *row = coreRequestNamed(c.request);
    ASSERT_TRUE(row) << c.request;
    EXPECT_EQ(row->namesIds, c.namesIds) << c.request;
  }
}

// The protocol headers' structs lay out the same messages: the generated
// offset of every field the proxy reads or writes is the header's.
TEST(ProtocolRows, SetupColourErrorExposureAndScreenInfoLayoutsAreTheProtocolHeaders) {
  struct Case {
    const char *field;
    size_t generated, header;
  };
  // The set-up reply's fields after the common prefix form their own struct.
  constexpr size_t prefix = sizeof(xConnSetupPrefix);
#define AT(generated, header) {#generated, xproto::generated, header}
  const Case cases[] = {
      AT(SetupRequest::byteOrder, offsetof(xConnClientPrefix, byteOrder)),
      AT(SetupRequest::protocolMajorVersion, offsetof(xConnClientPrefix, majorVersion)),
      AT(SetupRequest::protocolMinorVersion, offsetof(xConnClientPrefix, minorVersion)),
      AT(SetupRequest::authorizationProtocolNameLen, offsetof(xConnClientPrefix, nbytesAuthProto)),
      AT(SetupRequest::authorizationProtocolDataLen, offsetof(xConnClientPrefix, nbytesAuthString)),
      AT(SetupRequest::size, sizeof(xConnClientPrefix)),
      AT(SetupFailed::status, offsetof(xConnSetupPrefix, success)),
      AT(SetupFailed::reasonLen, offsetof(xConnSetupPrefix, lengthReason)),
      AT(SetupFailed::protocolMajorVersion, offsetof(xConnSetupPrefix, majorVersion)),
      AT(SetupFailed::protocolMinorVersion, offsetof(xConnSetupPrefix, minorVersion)),
      AT(SetupFailed::length, offsetof(xConnSetupPrefix, length)),
      AT(SetupFailed::size, sizeof(xConnSetupPrefix)),
      AT(SetupAuthenticate::length, offsetof(xConnSetupPrefix, length)),
      AT(Setup::status, offsetof(xConnSetupPrefix, success)),
      AT(Setup::protocolMajorVersion, offsetof(xConnSetupPrefix, majorVersion)),
      AT(Setup::protocolMinorVersion, offsetof(xConnSetupPrefix, minorVersion)),
      AT(Setup::length, offsetof(xConnSetupPrefix, length)),
      AT(Setup::releaseNumber, prefix + offsetof(xConnSetup, release)),
      AT(Setup::resourceIdBase, prefix + offsetof(xConnSetup, ridBase)),
      AT(Setup::resourceIdMask, prefix + offsetof(xConnSetup, ridMask)),
      AT(Setup::motionBufferSize, prefix + offsetof(xConnSetup, motionBufferSize)),
      AT(Setup::vendorLen, prefix + offsetof(xConnSetup, nbytesVendor)),
      AT(Setup::maximumRequestLength, prefix + offsetof(xConnSetup, maxRequestSize)),
      AT(Setup::rootsLen, prefix + offsetof(xConnSetup, numRoots)),
      AT(Setup::pixmapFormatsLen, prefix + offsetof(xConnSetup, numFormats)),
      AT(Setup::imageByteOrder, prefix + offsetof(xConnSetup, imageByteOrder)),
      AT(Setup::bitmapFormatBitOrder, prefix + offsetof(xConnSetup, bitmapBitOrder)),
      AT(Setup::bitmapFormatScanlineUnit, prefix + offsetof(xConnSetup, bitmapScanlineUnit)),
      AT(Setup::bitmapFormatScanlinePad, prefix + offsetof(xConnSetup, bitmapScanlinePad)),
      AT(Setup::minKeycode, prefix + offsetof(xConnSetup, minKeyCode)),
      AT(Setup::maxKeycode, prefix + offsetof(xConnSetup, maxKeyCode)),
      AT(Setup::size, prefix + sizeof(xConnSetup)),
      AT(FORMAT::depth, offsetof(xPixmapFormat, depth)),
      AT(FORMAT::bitsPerPixel, offsetof(xPixmapFormat, bitsPerPixel)),
      AT(FORMAT::scanlinePad, offsetof(xPixmapFormat, scanLinePad)),
      AT(FORMAT::size, sizeof(xPixmapFormat)),
      AT(SCREEN::root, offsetof(xWindowRoot, windowId)),
      AT(SCREEN::defaultColormap, offsetof(xWindowRoot, defaultColormap)),
      AT(SCREEN::whitePixel, offsetof(xWindowRoot, whitePixel)),
      AT(SCREEN::blackPixel, offsetof(xWindowRoot, blackPixel)),
      AT(SCREEN::currentInputMasks, offsetof(xWindowRoot, currentInputMask)),
      AT(SCREEN::widthInPixels, offsetof(xWindowRoot, pixWidth)),
      AT(SCREEN::heightInPixels, offsetof(xWindowRoot, pixHeight)),
      AT(SCREEN::widthInMillimeters, offsetof(xWindowRoot, mmWidth)),
      AT(SCREEN::heightInMillimeters, offsetof(xWindowRoot, mmHeight)),
      AT(SCREEN::minInstalledMaps, offsetof(xWindowRoot, minInstalledMaps)),
      AT(SCREEN::maxInstalledMaps, offsetof(xWindowRoot, maxInstalledMaps)),
      AT(SCREEN::rootVisual, offsetof(xWindowRoot, rootVisualID)),
      AT(SCREEN::backingStores, offsetof(xWindowRoot, backingStore)),
      AT(SCREEN::saveUnders, offsetof(xWindowRoot, saveUnders)),
      AT(SCREEN::rootDepth, offsetof(xWindowRoot, rootDepth)),
      AT(SCREEN::allowedDepthsLen, offsetof(xWindowRoot, nDepths)),
      AT(SCREEN::size, sizeof(xWindowRoot)),
      AT(DEPTH::depth, offsetof(xDepth, depth)),
      AT(DEPTH::visualsLen, offsetof(xDepth, nVisuals)),
      AT(DEPTH::size, sizeof(xDepth)),
      AT(VISUALTYPE::visualId, offsetof(xVisualType, visualID)),
      AT(VISUALTYPE::class_, offsetof(xVisualType, c_class)),
      AT(VISUALTYPE::bitsPerRgbValue, offsetof(xVisualType, bitsPerRGB)),
      AT(VISUALTYPE::colormapEntries, offsetof(xVisualType, colormapEntries)),
      AT(VISUALTYPE::redMask, offsetof(xVisualType, redMask)),
      AT(VISUALTYPE::greenMask, offsetof(xVisualType, greenMask)),
      AT(VISUALTYPE::blueMask, offsetof(xVisualType, blueMask)),
      AT(VISUALTYPE::size, sizeof(xVisualType)),
      AT(COLORITEM::pixel, offsetof(xColorItem, pixel)),
      AT(COLORITEM::red, offsetof(xColorItem, red)),
      AT(COLORITEM::green, offsetof(xColorItem, green)),
      AT(COLORITEM::blue, offsetof(xColorItem, blue)),
      AT(COLORITEM::flags, offsetof(xColorItem, flags)),
      AT(COLORITEM::size, sizeof(xColorItem)),
      AT(RequestError::errorCode, offsetof(xError, errorCode)),
      AT(RequestError::sequence, offsetof(xError, sequenceNumber)),
      AT(RequestError::badValue, offsetof(xError, resourceID)),
      AT(RequestError::minorOpcode, offsetof(xError, minorCode)),
      AT(RequestError::majorOpcode, offsetof(xError, majorCode)),
      AT(RequestError::size, sizeof(xError)),
      AT(Event::sequence, offsetof(xEvent, u.u.sequenceNumber)),
      AT(Event::size, sizeof(xEvent)),
      AT(ExposeEvent::window, offsetof(xEvent, u.expose.window)),
      AT(ExposeEvent::x, offsetof(xEvent, u.expose.x)),
      AT(ExposeEvent::y, offsetof(xEvent, u.expose.y)),
      AT(ExposeEvent::width, offsetof(xEvent, u.expose.width)),
      AT(ExposeEvent::height, offsetof(xEvent, u.expose.height)),
      AT(ExposeEvent::count, offsetof(xEvent, u.expose.count)),
      AT(GraphicsExposureEvent::drawable, offsetof(xEvent, u.graphicsExposure.drawable)),
      AT(GraphicsExposureEvent::x, offsetof(xEvent, u.graphicsExposure.x)),
      AT(GraphicsExposureEvent::y, offsetof(xEvent, u.graphicsExposure.y)),
      AT(GraphicsExposureEvent::width, offsetof(xEvent, u.graphicsExposure.width)),
      AT(GraphicsExposureEvent::height, offsetof(xEvent, u.graphicsExposure.height)),
      AT(GraphicsExposureEvent::minorOpcode, offsetof(xEvent, u.graphicsExposure.minorEvent)),
      AT(GraphicsExposureEvent::count, offsetof(xEvent, u.graphicsExposure.count)),
      AT(GraphicsExposureEvent::majorOpcode, offsetof(xEvent, u.graphicsExposure.majorEvent)),
      AT(NoExposureEvent::drawable, offsetof(xEvent, u.noExposure.drawable)),
      AT(NoExposureEvent::minorOpcode, offsetof(xEvent, u.noExposure.minorEvent)),
      AT(NoExposureEvent::majorOpcode, offsetof(xEvent, u.noExposure.majorEvent)),
  };
#undef AT
  for (const Case &c : cases)
    EXPECT_EQ(c.generated, c.header) << c.field;
  // An extension's struct lies in its own namespace.
  namespace info = xext::xinerama::ScreenInfo;
  EXPECT_EQ(info::xOrg, offsetof(xXineramaScreenInfo, x_org));
  EXPECT_EQ(info::yOrg, offsetof(xXineramaScreenInfo, y_org));
  EXPECT_EQ(info::width, offsetof(xXineramaScreenInfo, width));
  EXPECT_EQ(info::height, offsetof(xXineramaScreenInfo, height));
  EXPECT_EQ(info::size, sizeof(xXineramaScreenInfo));
}

// Each core error of the XML carries the code and the name the protocol
// header gives it; the dispatch tables name every code by them, and the
// codes no core error has as unsupported.
TEST(ProtocolRows, CoreErrorsHaveTheCodesAndNamesOfTheProtocolHeader) {
  struct Case {
    int code;
    const char *name;
  };
#define NAMED(code) {code, #code}
  const Case cases[] = {
      NAMED(BadRequest), NAMED(BadValue),  NAMED(BadWindow),   NAMED(BadPixmap),      NAMED(BadAtom),
      NAMED(BadCursor),  NAMED(BadFont),   NAMED(BadMatch),    NAMED(BadDrawable),    NAMED(BadAccess),
      NAMED(BadAlloc),   NAMED(BadColor),  NAMED(BadGC),       NAMED(BadIDChoice),    NAMED(BadName),
      NAMED(BadLength),  NAMED(BadImplementation),
  };
#undef NAMED
  const XProtocolModule *core = findXProtocolModule("xproto");
  ASSERT_TRUE(core);
  ASSERT_EQ(core->errorCount, sizeof cases / sizeof cases[0]);
  for (const Case &c : cases) {
    const XProtocolError *row = nullptr;
    for (uint16_t i = 0; i < core->errorCount && !row; ++i)
      if (core->errors[i].number == c.code)
        row = &core->errors[i];
    ASSERT_TRUE(row) << c.name;
    EXPECT_STREQ(row->fullName, c.name);
    EXPECT_STREQ(getXErrorName(static_cast<uint8_t>(c.code)), c.name);
  }
  EXPECT_STREQ(getXErrorName(Success), "Unsupported");
  EXPECT_STREQ(getXErrorName(LastExtensionError), "Unsupported");
  EXPECT_STREQ(getXErrorName(BadImplementation + 1), "Unsupported");
}
