// What a GC holds: its font, tile, stipple and clip mask stay while it names
// them, though their ids were closed, and go with whichever request or end
// lets the last holder go; and the GC shadow keeps its values as the server
// keeps them. On a scripted server with two heads.
#include <gtest/gtest.h>

#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/context.h"
#include "Proxy/model/font.h"
#include "Proxy/model/resource.h"
#include "Proxy/requests/gcs.h"
#include "Proxy/requests/pixmaps.h"
#include "Proxy/requests/requests.h"
#include "served_fixture.h"

#include <X11/X.h>
#include <X11/Xproto.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace {

// Served requests with a depth-24 and a depth-1 pixmap to make GCs on.
class GCRequests : public ServedRequests {
public: // the table's steps drive the fixture
  using ServedRequests::id;
  using ServedRequests::run;
  using ServedRequests::words;
  using ServerConnectionTest::client;
  uint32_t deep = 0, shallow = 0; // the drawables

  void SetUp() override {
    ServedRequests::SetUp();
    deep = makePixmap(0x70, 24);
    shallow = makePixmap(0x71, 1);
  }
  // A pixmap record as CreatePixmap leaves it, without the server's part.
  uint32_t makePixmap(uint32_t low, uint16_t depth) {
    auto *pixmap = static_cast<XPixmap *>(calloc(1, sizeof(XPixmap)));
    pixmap->id = id(low);
    pixmap->width = pixmap->height = 8;
    pixmap->depth = depth;
    pixmap->screen = &heads->screen;
    pixmap->creator = client;
    EXPECT_TRUE(AddResource(pixmap->id, resourcePixmap, pixmap));
    return pixmap->id;
  }
  void openFont(uint32_t fid, const std::string &name = "fixed") {
    Bytes r(xproto::OpenFont::size + ((name.size() + 3) & ~size_t{3}), 0);
    r[0] = X_OpenFont;
    storeField<uint32_t>(r.data() + xproto::OpenFont::fid, fid);
    storeField<uint16_t>(r.data() + xproto::OpenFont::nameLen, static_cast<uint16_t>(name.size()));
    memcpy(r.data() + xproto::OpenFont::size, name.data(), name.size());
    run(r);
  }
  // The fonts whose ids were closed while GCs still hold them.
  static size_t closedFonts() {
    size_t n = 0;
    for (XFont *f = displayContext->fonts; f; f = f->next)
      n += f->id == 0;
    return n;
  }
  size_t sentOf(uint8_t major) {
    size_t n = 0;
    for (auto &r : servers[0].requests)
      n += r.bytes[0] == major;
    return n;
  }
};

// One kind of thing a GC holds.
struct Holding {
  const char *name;
  uint32_t bit;
  uint16_t depth; // of the pixmap; 0 for a font
};
const Holding holdings[] = {
    {"font", GCFont, 0}, {"tile", GCTile, 24}, {"stipple", GCStipple, 1}, {"clip mask", GCClipMask, 1}};

// One thing a client does to a GC that holds `held`; `other` is a second
// thing of the same kind that `otherGC` holds.
struct LetGo {
  const char *name;
  std::function<void(GCRequests &, uint32_t bit, uint32_t gc, uint32_t otherGC, uint32_t other)> act;
  uint32_t releases; // the kinds it lets go
};
void PrintTo(const Holding &h, std::ostream *out) { *out << h.name; }
void PrintTo(const LetGo &l, std::ostream *out) { *out << l.name; }
constexpr uint32_t allHeld = GCFont | GCTile | GCStipple | GCClipMask;

class GCHoldings : public GCRequests, public ::testing::WithParamInterface<std::tuple<Holding, LetGo>> {
protected:
  uint32_t make(const Holding &h, uint32_t low) {
    if (!h.depth) {
      openFont(id(low));
      return id(low);
    }
    return makePixmap(low, h.depth);
  }
  size_t kept(const Holding &h) { return h.depth ? countKeptXPixmaps() : closedFonts(); }
};

const LetGo letGos[] = {
    {"FreeGC",
     [](GCRequests &t, uint32_t, uint32_t gc, uint32_t, uint32_t) {
       t.run(GCRequests::words(X_FreeGC, 0, {gc}));
     },
     allHeld},
    {"ChangeGC to the other",
     [](GCRequests &t, uint32_t bit, uint32_t gc, uint32_t, uint32_t other) {
       t.run(GCRequests::words(X_ChangeGC, 0, {gc, bit, other}));
     },
     allHeld},
    // The server refuses None for all but the clip mask.
    {"ChangeGC to None",
     [](GCRequests &t, uint32_t bit, uint32_t gc, uint32_t, uint32_t) {
       t.run(GCRequests::words(X_ChangeGC, 0, {gc, bit, 0}));
     },
     GCClipMask},
    {"SetClipRectangles",
     [](GCRequests &t, uint32_t, uint32_t gc, uint32_t, uint32_t) {
       t.run(GCRequests::words(X_SetClipRectangles, 0, {gc, 0, 0x00020001, 0x00040003}));
     },
     GCClipMask},
    {"CopyGC of the value from the other GC",
     [](GCRequests &t, uint32_t bit, uint32_t gc, uint32_t otherGC, uint32_t) {
       t.run(GCRequests::words(X_CopyGC, 0, {otherGC, gc, bit}));
     },
     allHeld},
    {"CopyGC of other values",
     [](GCRequests &t, uint32_t bit, uint32_t gc, uint32_t otherGC, uint32_t) {
       t.run(GCRequests::words(X_CopyGC, 0,
                               {otherGC, gc, static_cast<uint32_t>((allHeld | GCForeground) & ~bit)}));
     },
     0},
    {"the client's end",
     [](GCRequests &t, uint32_t, uint32_t, uint32_t, uint32_t) { FreeClientResources(t.client->number); },
     allHeld},
    {"a reset", [](GCRequests &, uint32_t, uint32_t, uint32_t, uint32_t) { resetDisplayContext(); }, allHeld},
};

} // namespace

TEST_P(GCHoldings, AClosedIdStaysHeldUntilTheGCLetsGo) {
  auto [h, letGo] = GetParam();
  SCOPED_TRACE(std::string(h.name) + ", " + letGo.name);
  uint32_t held = make(h, 0x10), other = make(h, 0x11);
  uint32_t gc = id(0x20), otherGC = id(0x21);
  run(words(X_CreateGC, 0, {gc, deep, h.bit, held}));
  run(words(X_CreateGC, 0, {otherGC, deep, h.bit, other}));
  ASSERT_EQ(findXGC(gc)->values.font | findXGC(gc)->values.tile | findXGC(gc)->values.stipple |
                findXGC(gc)->values.clipMask,
            held);
  run(words(h.depth ? X_FreePixmap : X_CloseFont, 0, {held}));
  EXPECT_EQ(h.depth ? static_cast<void *>(findXPixmap(held)) : findXFont(held), nullptr);
  ASSERT_EQ(kept(h), 1u) << "the GC holds what its id named";
  letGo.act(*this, h.bit, gc, otherGC, other);
  bool released = letGo.releases & h.bit;
  EXPECT_EQ(kept(h), released ? 0u : 1u);
  if (!released) {
    // Still held, to the GC's end.
    run(words(X_FreeGC, 0, {gc}));
    EXPECT_EQ(kept(h), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryHoldingAndWay, GCHoldings,
                         ::testing::Combine(::testing::ValuesIn(holdings), ::testing::ValuesIn(letGos)),
                         [](const auto &info) {
                           std::string name =
                               std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                           for (char &c : name)
                             if (!isalnum(static_cast<unsigned char>(c)))
                               c = '_';
                           return name;
                         });

TEST_F(GCRequests, CopyGCSharesWhatTheSourceHoldsOnlyBetweenGCsOfOneDepth) {
  uint32_t font = id(0x10), tile = makePixmap(0x11, 24), stipple = makePixmap(0x12, 1);
  openFont(font);
  uint32_t source = id(0x20), copy = id(0x21), bitmapGC = id(0x22);
  run(words(X_CreateGC, 0, {source, deep, GCTile | GCStipple | GCFont, tile, stipple, font}));
  run(words(X_CreateGC, 0, {copy, deep, 0}));
  run(words(X_CreateGC, 0, {bitmapGC, shallow, 0}));
  servers[0].requests.clear();
  run(words(X_CopyGC, 0, {source, copy, GCTile | GCStipple | GCFont}));
  run(words(X_CopyGC, 0, {source, bitmapGC, GCFont})); // the servers refuse it
  EXPECT_EQ(sentOf(X_CopyGC), 4u) << "each CopyGC goes to both heads";
  XGC *c = findXGC(copy);
  EXPECT_EQ(c->values.font, font);
  EXPECT_EQ(c->values.tile, tile);
  EXPECT_EQ(c->values.stipple, stipple);
  EXPECT_EQ(c->fontInUse, findXFont(font));
  EXPECT_EQ(findXGC(bitmapGC)->fontInUse, nullptr);
  EXPECT_EQ(findXGC(bitmapGC)->values.font, 0u);
  for (uint32_t closed : {font, tile, stipple})
    run(words(closed == font ? X_CloseFont : X_FreePixmap, 0, {closed}));
  run(words(X_FreeGC, 0, {source}));
  EXPECT_EQ(closedFonts(), 1u);
  EXPECT_EQ(countKeptXPixmaps(), 2u);
  run(words(X_FreeGC, 0, {copy}));
  EXPECT_EQ(closedFonts(), 0u);
  EXPECT_EQ(countKeptXPixmaps(), 0u);
}

TEST_F(GCRequests, AnotherClientsFontOutlivesItsClientWhileTheGCHoldsIt) {
  uint32_t otherNumber = client->number + 1;
  ASSERT_TRUE(InitClientResources(otherNumber));
  for (XHead &head : heads->heads)
    resourceTransSet(otherNumber, &head, 0x600000);
  uint32_t font = otherNumber << displayContext->clientIdShift | 5;
  XFont *record = openXFont(font, "fixed", 5);
  ASSERT_TRUE(AddResource(font, resourceFont, record));
  run(words(X_CreateGC, 0, {id(0x20), deep, GCFont, font}));
  FreeClientResources(otherNumber);
  EXPECT_EQ(findXFont(font), nullptr);
  ASSERT_EQ(displayContext->fonts, record);
  EXPECT_EQ(record->id, 0u);
  EXPECT_EQ(findXGC(id(0x20))->fontInUse, record);
  run(words(X_FreeGC, 0, {id(0x20)}));
  EXPECT_EQ(displayContext->fonts, nullptr);
}

TEST_F(GCRequests, AnUnknownFontIsSentButTheShadowStopsBeforeIt) {
  uint32_t font = id(0x10), gc = id(0x20);
  openFont(font);
  run(words(X_CreateGC, 0, {gc, deep, GCFont, font}));
  servers[0].requests.clear();
  // Foreground, font and subwindow mode in mask-bit order.
  run(words(X_ChangeGC, 0,
            {gc, GCForeground | GCFont | GCSubwindowMode, 0x123456, id(0x99), IncludeInferiors}));
  EXPECT_EQ(sentOf(X_ChangeGC), 2u);
  XGC *record = findXGC(gc);
  EXPECT_EQ(record->values.foreground, 0x123456u);
  EXPECT_EQ(record->values.font, font);
  EXPECT_EQ(record->fontInUse, findXFont(font));
  EXPECT_EQ(record->values.subwindowMode, static_cast<uint32_t>(ClipByChildren));
  // A GC made with an unknown font holds none.
  run(words(X_CreateGC, 0, {id(0x21), deep, GCFont, id(0x99)}));
  EXPECT_EQ(sentOf(X_CreateGC), 2u);
  EXPECT_EQ(findXGC(id(0x21))->fontInUse, nullptr);
  EXPECT_EQ(findXGC(id(0x21))->values.font, 0u);
  EXPECT_EQ(findXFont(font)->extraUses, 1u);
}

TEST_F(GCRequests, PolyTextFontShiftsMoveTheHoldUpToAFontTheServerRefuses) {
  uint32_t first = id(0x10), second = id(0x11), third = id(0x12), gc = id(0x20);
  for (uint32_t font : {first, second, third})
    openFont(font);
  run(words(X_CreateGC, 0, {gc, deep, GCFont, first}));
  // Shifts to the second font, to an unknown one, then to the third, with
  // strings between; font ids go most significant byte first.
  Bytes text(xproto::PolyText8::size, 0);
  text[0] = X_PolyText8;
  storeField<uint32_t>(text.data() + xproto::PolyText8::drawable, deep);
  storeField<uint32_t>(text.data() + xproto::PolyText8::gc, gc);
  for (uint32_t font : {second, id(0x99), third}) {
    text.insert(text.end(), {255, static_cast<uint8_t>(font >> 24), static_cast<uint8_t>(font >> 16),
                             static_cast<uint8_t>(font >> 8), static_cast<uint8_t>(font)});
    text.insert(text.end(), {2, 0, 'a', 'b'});
  }
  text.resize((text.size() + 3) & ~size_t{3});
  run(text);
  EXPECT_EQ(sentOf(X_PolyText8), 2u);
  XGC *record = findXGC(gc);
  EXPECT_EQ(record->values.font, second);
  EXPECT_EQ(record->fontInUse, findXFont(second));
  EXPECT_EQ(findXFont(first)->extraUses, 0u);
  EXPECT_EQ(findXFont(second)->extraUses, 1u);
  EXPECT_EQ(findXFont(third)->extraUses, 0u);
}

TEST(GCShadow, ValuesAreKeptInTheBitsTheServerKeepsUpToTheFirstItRefuses) {
  const struct {
    uint32_t bit;
    uint32_t value;
    bool stored;
    uint32_t XGCValueRecord::*field; // null for dashes
    uint32_t kept;
  } cases[] = {
      {GCFunction, 0x103, true, &XGCValueRecord::function, GXcopy},
      {GCFunction, GXset + 1, false, &XGCValueRecord::function, GXcopy},
      {GCPlaneMask, 0x00ff00ff, true, &XGCValueRecord::planeMask, 0x00ff00ff},
      {GCForeground, 0xdeadbeef, true, &XGCValueRecord::foreground, 0xdeadbeef},
      {GCLineWidth, 0x10005, true, &XGCValueRecord::lineWidth, 5},
      {GCLineStyle, LineDoubleDash + 1, false, &XGCValueRecord::lineStyle, LineSolid},
      {GCCapStyle, 0x100, false, &XGCValueRecord::capStyle, CapButt},
      {GCTileStipXOrigin, 0xffff, true, &XGCValueRecord::tileStippleX, 0xffffffff},
      {GCTileStipYOrigin, 0x12345, true, &XGCValueRecord::tileStippleY, 0x2345},
      {GCClipXOrigin, 0x8000, true, &XGCValueRecord::clipX, 0xffff8000},
      {GCClipYOrigin, 0xffff0007, true, &XGCValueRecord::clipY, 7},
      {GCDashOffset, 0x1ffff, true, &XGCValueRecord::dashOffset, 0xffff},
      {GCDashList, 0x107, true, nullptr, 7},
      {GCDashList, 0x100, false, nullptr, 4},
      {GCArcMode, ArcChord, true, &XGCValueRecord::arcMode, ArcChord},
      {GCArcMode, ArcPieSlice + 1, false, &XGCValueRecord::arcMode, ArcPieSlice},
      {GCGraphicsExposures, 2, false, &XGCValueRecord::graphicsExposures, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "bit 0x" << std::hex << c.bit << " value 0x" << c.value);
    XGC gc;
    initXGCShadow(&gc, 0x20, 24, nullptr, nullptr);
    // The case's value, then a valid arc mode: stored only when the case's
    // value is.
    uint32_t mask = c.bit | GCArcMode;
    uint32_t values[2] = {c.value, ArcChord};
    uint32_t count = static_cast<uint32_t>(std::popcount(mask));
    EXPECT_EQ(setXGCShadowValues(&gc, mask, values, count, nullptr), c.stored ? mask : 0u);
    EXPECT_EQ(c.field ? gc.values.*c.field : static_cast<uint32_t>(static_cast<uint8_t>(gc.values.dashes)),
              c.kept);
  }
}
