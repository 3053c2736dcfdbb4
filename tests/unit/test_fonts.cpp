// The font record's holds, and the font requests on a scripted server:
// opening and closing once per font head, the queries on the first head,
// refusals without server traffic, the server's refusal dropping the
// record, and the font-path setting.
#include <gtest/gtest.h>

#include "Proxy/config/settings.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/context.h"
#include "Proxy/model/font.h"
#include "Proxy/model/resource.h"
#include "Proxy/requests/requests.h"
#include "Proxy/wire/byteswap.h"
#include "heads_fixture.h"
#include "serverconn_fixture.h"

#include <X11/X.h>
#include <X11/Xproto.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace {

uint32_t clientId(uint32_t client, uint32_t low) { return client << displayContext->clientIdShift | low; }

XFont *openAndRegister(uint32_t id, const std::string &name) {
  XFont *font = openXFont(id, name.data(), name.size());
  EXPECT_NE(font, nullptr);
  EXPECT_TRUE(AddResource(id, resourceFont, font));
  return font;
}

class FontRecords : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(InitClientResources(1)); }
  void TearDown() override { resetDisplayContext(); }
};

} // namespace

TEST_F(FontRecords, AFontClosedWhileAGCHoldsItStaysWithIdZeroUntilTheGCLetsGo) {
  uint32_t id = clientId(1, 5);
  XFont *font = openAndRegister(id, "fixed");
  EXPECT_STREQ(font->name, "fixed");
  EXPECT_EQ(findXFont(id), font);
  useXFont(font); // a GC takes it
  FreeResource(id, 0);
  EXPECT_EQ(findXFont(id), nullptr);
  ASSERT_EQ(displayContext->fonts, font); // still listed
  EXPECT_EQ(font->id, 0u);
  EXPECT_EQ(font->extraUses, 0u);
  unuseXFont(font, 0); // the GC lets go
  EXPECT_EQ(displayContext->fonts, nullptr);
}

TEST_F(FontRecords, TheLastHoldFreesWhicheverGoesLastAndTheListKeepsItsOrder) {
  XFont *a = openAndRegister(clientId(1, 1), "a");
  XFont *b = openAndRegister(clientId(1, 2), std::string("b\0c", 3)); // a name is bytes
  XFont *c = openAndRegister(clientId(1, 3), "");
  EXPECT_EQ(memcmp(b->name, "b\0c", 4), 0);
  EXPECT_STREQ(c->name, "");
  useXFont(b);
  unuseXFont(b, 0); // a GC let go first: the id still holds it
  EXPECT_EQ(b->id, clientId(1, 2));
  FreeResource(clientId(1, 2), 0); // without holders the id frees it at once
  ASSERT_EQ(displayContext->fonts, a);
  EXPECT_EQ(a->next, c);
  EXPECT_EQ(List<XFont>::last(displayContext->fonts), c);
  FreeClientResources(1);
  EXPECT_EQ(displayContext->fonts, nullptr);
}

namespace {

// A kept image of the characters whose bits start with `mark`.
bool keepMarked(XFont *source, uint16_t character, const XFont *mask, uint8_t mark) {
  XGlyphImage image{9, 2, 1, 1, static_cast<uint8_t *>(calloc(xGlyphBitsSize(9, 2), 1)),
                    mask ? static_cast<uint8_t *>(calloc(xGlyphBitsSize(9, 2), 1)) : nullptr};
  image.source[0] = mark;
  return keepXGlyphImage(source, character, mask, static_cast<uint16_t>(character + 1), image);
}

uint8_t markOf(XFont *source, uint16_t character, const XFont *mask) {
  const XGlyphImage *image = findXGlyphImage(source, character, mask, static_cast<uint16_t>(character + 1));
  return image ? image->source[0] : 0;
}

} // namespace

TEST_F(FontRecords, GlyphImagesAreKeptPerFontRecordAndMaskRecordNotPerId) {
  uint32_t sourceId = clientId(1, 1), maskId = clientId(1, 2);
  XFont *source = openAndRegister(sourceId, "cursor");
  XFont *mask = openAndRegister(maskId, "6x13");
  EXPECT_FALSE(source->onServer);
  ASSERT_TRUE(keepMarked(source, 10, source, 1));
  ASSERT_TRUE(keepMarked(source, 10, mask, 2));
  ASSERT_TRUE(keepMarked(source, 10, nullptr, 3));
  EXPECT_EQ(markOf(source, 10, source), 1);
  EXPECT_EQ(markOf(source, 10, mask), 2);
  EXPECT_EQ(markOf(source, 10, nullptr), 3);
  EXPECT_EQ(markOf(source, 12, nullptr), 0);
  EXPECT_EQ(markOf(mask, 10, mask), 0); // kept on the source's record only
  // The mask's id closed and opened again: a new record, nothing kept for it.
  FreeResource(maskId, 0);
  XFont *reopenedMask = openAndRegister(maskId, "fixed");
  EXPECT_EQ(markOf(source, 10, reopenedMask), 0);
  // The source's id likewise; the old record's images went with it (the
  // sanitizer sees any block left behind).
  FreeResource(sourceId, 0);
  XFont *reopened = openAndRegister(sourceId, "9x15");
  EXPECT_FALSE(reopened->onServer);
  EXPECT_EQ(reopened->glyphImages, nullptr);
  EXPECT_EQ(markOf(reopened, 10, reopened), 0);
}

TEST_F(FontRecords, AFontOpenedAgainByNameFindsTheGlyphsReadForItsName) {
  XFont *first = openAndRegister(clientId(1, 1), "cursor");
  XFont *other = openAndRegister(clientId(1, 2), "fixed");
  ASSERT_TRUE(keepMarked(first, 10, first, 1));
  ASSERT_TRUE(keepMarked(first, 20, nullptr, 2));
  ASSERT_TRUE(keepMarked(first, 30, other, 3)); // a mask of another font: its record only
  FreeResource(clientId(1, 1), 0);
  XFont *again = openAndRegister(clientId(1, 3), "CURSOR");
  EXPECT_EQ(markOf(again, 10, again), 1);
  EXPECT_EQ(markOf(again, 20, nullptr), 2);
  EXPECT_EQ(markOf(again, 10, nullptr), 0); // masked and unmasked are other images
  EXPECT_EQ(markOf(again, 30, other), 0);
  EXPECT_EQ(markOf(other, 10, other), 0);
  // The hit is the record's own now, and stays when the font path changes.
  forgetNamedXGlyphImages();
  EXPECT_EQ(markOf(again, 10, again), 1);
  XFont *third = openAndRegister(clientId(1, 4), "cursor");
  EXPECT_EQ(markOf(third, 10, third), 0);
}

TEST_F(FontRecords, ImagesKeptByNameAreBoundedAndTheLargeOnesStayOnTheirRecord) {
  XFont *font = openAndRegister(clientId(1, 1), "cursor");
  for (uint32_t c = 0; c <= maxNamedGlyphImages; ++c)
    ASSERT_TRUE(keepMarked(font, static_cast<uint16_t>(c), font, static_cast<uint8_t>(c % 200 + 1)));
  EXPECT_EQ(displayContext->namedGlyphImageCount, maxNamedGlyphImages);
  uint16_t side = 1024; // 128 KiB of bits
  XGlyphImage big{side, side, 0, 0, static_cast<uint8_t *>(calloc(xGlyphBitsSize(side, side), 1)), nullptr};
  big.source[0] = 7;
  ASSERT_TRUE(keepXGlyphImage(font, 5000, nullptr, 5001, big));
  XFont *again = openAndRegister(clientId(1, 2), "cursor");
  EXPECT_EQ(markOf(again, 5000, nullptr), 0);
  EXPECT_EQ(markOf(again, 0, again), 0); // the oldest went
  EXPECT_EQ(markOf(again, static_cast<uint16_t>(maxNamedGlyphImages), again), maxNamedGlyphImages % 200 + 1);
}

TEST_F(FontRecords, PastTheLimitTheLeastRecentlyUsedGlyphImageGoes) {
  XFont *font = openAndRegister(clientId(1, 1), "cursor");
  for (uint16_t c = 0; c < maxKeptGlyphImages; ++c)
    ASSERT_TRUE(keepMarked(font, c, font, static_cast<uint8_t>(c % 200 + 1)));
  EXPECT_EQ(markOf(font, 0, font), 1); // used again: the second one is now the oldest
  ASSERT_TRUE(keepMarked(font, maxKeptGlyphImages, font, 250));
  forgetNamedXGlyphImages(); // the record's own bound, without the copies by name
  EXPECT_EQ(font->glyphImageCount, maxKeptGlyphImages);
  EXPECT_EQ(markOf(font, 1, font), 0);
  EXPECT_EQ(markOf(font, 0, font), 1);
  EXPECT_EQ(markOf(font, 2, font), 3);
  EXPECT_EQ(markOf(font, maxKeptGlyphImages, font), 250);
}

TEST_F(FontRecords, TheResetFreesRecordsNoResourceHoldsAnyMore) {
  XFont *font = openAndRegister(clientId(1, 1), "cursor");
  ASSERT_TRUE(keepMarked(font, 1, font, 1));
  useXFont(font); // a hold that is never let go
  FreeResource(clientId(1, 1), 0);
  ASSERT_EQ(displayContext->fonts, font);
  resetXFonts();
  EXPECT_EQ(displayContext->fonts, nullptr);
}

namespace {

// A client of one server with three heads: heads 0 and 1 share their fonts
// (one display connection), head 2 has its own.
class FontRequests : public ServerConnectionTest {
protected:
  std::unique_ptr<Heads> heads;
  uint8_t savedFontPathChanges = config.fontPathChanges;

  void SetUp() override {
    ServerConnectionTest::SetUp();
    heads = std::make_unique<Heads>(0x1fffff, 3);
    connect(1);
    for (XHead &head : heads->heads)
      resourceTransSet(client->number, &head, 0x400000);
    heads->serverRecord.masterDisplay = reinterpret_cast<struct _XDisplay *>(&heads->layout);
    servers[0].connection->server = heads->server;
  }
  void TearDown() override {
    config.fontPathChanges = savedFontPathChanges;
    servers[0].connection->server = nullptr;
    heads->serverRecord.masterDisplay = nullptr;
    ServerConnectionTest::TearDown();
  }
  uint32_t id(uint32_t low) const { return clientId(client->number, low); }
  uint32_t onHead(uint32_t clientId, uint32_t type, size_t head) {
    return xid2server(clientId, type, &heads->heads[head]);
  }
  void run(Bytes request) {
    storeField<uint16_t>(request.data() + 2, static_cast<uint16_t>(request.size() / 4));
    dispatchXRequest(client, request.data(), static_cast<uint32_t>(request.size()));
    pump(servers[0]);
  }
  Bytes openFont(uint32_t fid, const std::string &name) {
    Bytes r(xproto::OpenFont::size + ((name.size() + 3) & ~size_t{3}), 0);
    r[0] = X_OpenFont;
    storeField<uint32_t>(r.data() + xproto::OpenFont::fid, fid);
    storeField<uint16_t>(r.data() + xproto::OpenFont::nameLen, static_cast<uint16_t>(name.size()));
    memcpy(r.data() + xproto::OpenFont::size, name.data(), name.size());
    return r;
  }
  Bytes withId(uint8_t major, uint32_t value) {
    Bytes r(8, 0);
    r[0] = major;
    storeField<uint32_t>(r.data() + 4, value);
    return r;
  }
  // The requests the server got, as (major, id at byte 4).
  std::vector<std::pair<uint8_t, uint32_t>> sent() {
    std::vector<std::pair<uint8_t, uint32_t>> out;
    for (auto &r : servers[0].requests)
      out.push_back({r.bytes[0], r.bytes.size() >= 8 ? loadField<uint32_t>(r.bytes.data() + 4) : 0});
    return out;
  }
  // Answers every request so far with a round-trip reply where it awaits one.
  void answerRoundTrips() {
    for (auto &r : servers[0].requests)
      if (r.bytes[0] == X_GetInputFocus)
        servers[0].reply(static_cast<uint16_t>(r.sequence));
    servers[0].deliver();
  }
};

} // namespace

TEST_F(FontRequests, OpenAndCloseGoOncePerFontHeadWithItsIds) {
  uint32_t fid = id(0x21);
  run(openFont(fid, "fixed"));
  ASSERT_NE(findXFont(fid), nullptr);
  EXPECT_STREQ(findXFont(fid)->name, "fixed");
  using Sent = std::vector<std::pair<uint8_t, uint32_t>>;
  EXPECT_EQ(sent(), (Sent{{X_OpenFont, onHead(fid, resourceFont, 0)}, {X_OpenFont, onHead(fid, resourceFont, 2)}}));
  EXPECT_NE(onHead(fid, resourceFont, 0), onHead(fid, resourceFont, 2));
  EXPECT_EQ(onHead(fid, resourceFont, 0), xid2server(fid, resourceFont, heads->heads[1].fontHead));
  // The name goes as it came.
  EXPECT_EQ(memcmp(servers[0].requests[0].bytes.data() + xproto::OpenFont::size, "fixed", 5), 0);
  servers[0].requests.clear();
  run(withId(X_CloseFont, fid));
  EXPECT_EQ(sent(), (Sent{{X_CloseFont, onHead(fid, resourceFont, 0)}, {X_CloseFont, onHead(fid, resourceFont, 2)}}));
  EXPECT_EQ(findXFont(fid), nullptr);
  EXPECT_TRUE(clientReceived().empty());
}

TEST_F(FontRequests, HeadsOfOneDisplayConnectionGetOneCopy) {
  heads->heads[2].fontHead = &heads->heads[0];
  run(openFont(id(0x22), "cursor"));
  ASSERT_EQ(servers[0].requests.size(), 1u);
  EXPECT_EQ(loadField<uint32_t>(servers[0].requests[0].bytes.data() + xproto::OpenFont::fid),
            onHead(id(0x22), resourceFont, 0));
}

TEST_F(FontRequests, RefusalsNeedNoServer) {
  // Another client's id, a used id, a name longer than the request, an
  // unknown font to close: each refused by the proxy alone.
  run(openFont(id(0x23), "fixed"));
  servers[0].requests.clear();
  run(openFont(clientId(client->number + 1, 0x23), "fixed"));
  run(openFont(id(0x23), "fixed"));
  Bytes shortName = openFont(id(0x24), "fixed");
  storeField<uint16_t>(shortName.data() + xproto::OpenFont::nameLen, 9);
  run(shortName);
  run(withId(X_CloseFont, id(0x99)));
  Bytes closeLong = withId(X_CloseFont, id(0x23));
  closeLong.resize(12);
  run(closeLong);
  EXPECT_TRUE(servers[0].requests.empty() ||
              std::all_of(servers[0].requests.begin(), servers[0].requests.end(),
                          [](auto &r) { return r.bytes[0] == X_GetInputFocus; }));
  answerRoundTrips();
  Bytes got = clientReceived();
  ASSERT_EQ(got.size(), 5 * 32u);
  const struct {
    uint8_t code;
    uint32_t bad;
  } expected[] = {{BadIDChoice, clientId(client->number + 1, 0x23)},
                  {BadIDChoice, id(0x23)},
                  {BadLength, 20}, // the request's length
                  {BadFont, id(0x99)},
                  {BadLength, 12}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(got[32 * i], X_Error) << i;
    EXPECT_EQ(got[32 * i + 1], expected[i].code) << i;
    EXPECT_EQ(loadField<uint32_t>(got.data() + 32 * i + 4), expected[i].bad) << i;
  }
  EXPECT_NE(findXFont(id(0x23)), nullptr); // the long CloseFont closed nothing
}

TEST_F(FontRequests, AServerThatRefusesTheFontTakesTheRecordWithItsError) {
  uint32_t fid = id(0x25);
  run(openFont(fid, "no-such-font"));
  ASSERT_EQ(servers[0].requests.size(), 2u);
  servers[0].unit(X_Error, BadName, static_cast<uint16_t>(servers[0].requests[0].sequence),
                  onHead(fid, resourceFont, 0));
  servers[0].deliver();
  EXPECT_EQ(findXFont(fid), nullptr);
  EXPECT_EQ(displayContext->fonts, nullptr);
  // The id may name a font again at once.
  servers[0].requests.clear();
  run(openFont(fid, "fixed"));
  EXPECT_EQ(std::count_if(servers[0].requests.begin(), servers[0].requests.end(),
                          [](auto &r) { return r.bytes[0] == X_OpenFont; }),
            2);
  EXPECT_NE(findXFont(fid), nullptr);
}

TEST_F(FontRequests, QueriesGoToTheFirstHeadAsAFontOrAsAGC) {
  uint32_t fid = id(0x26), gc = id(0x27);
  run(openFont(fid, "fixed"));
  servers[0].requests.clear();
  run(withId(X_QueryFont, fid));
  Bytes extents = withId(X_QueryTextExtents, gc);
  extents[1] = 1; // odd length: one 16-bit character in a padded request
  extents.insert(extents.end(), {0, 'A', 0, 0});
  run(extents);
  using Sent = std::vector<std::pair<uint8_t, uint32_t>>;
  EXPECT_EQ(sent(), (Sent{{X_QueryFont, onHead(fid, resourceFont, 0)},
                          {X_QueryTextExtents, onHead(gc, resourceGC, 0)}}));
  EXPECT_EQ(servers[0].requests[1].bytes.size(), 12u);
}

TEST_F(FontRequests, TheFontPathSettingForwardsAbsorbsOrRefuses) {
  Bytes path = {X_SetFontPath, 0, 0, 0, 1, 0, 0, 0, 9, 'b', 'u', 'i', 'l', 't', '-', 'i', 'n', 's', 0, 0};
  config.fontPathChanges = fontPathForward;
  run(path);
  ASSERT_EQ(servers[0].requests.size(), 1u);
  path[2] = static_cast<uint8_t>(path.size() / 4);
  EXPECT_EQ(servers[0].requests[0].bytes, path); // as it came
  servers[0].requests.clear();
  config.fontPathChanges = fontPathAbsorb;
  run(path);
  config.fontPathChanges = fontPathRefuse;
  run(path);
  EXPECT_TRUE(std::all_of(servers[0].requests.begin(), servers[0].requests.end(),
                          [](auto &r) { return r.bytes[0] == X_GetInputFocus; }));
  answerRoundTrips();
  Bytes got = clientReceived();
  ASSERT_EQ(got.size(), 32u); // the absorbed one is answered by silence, as a server would
  EXPECT_EQ(got[1], BadAccess);
  EXPECT_EQ(got[10], X_SetFontPath);
}

TEST(FontInfoSwapLayouts, QueryFontConvertsPropertiesAndCharInfosListFontsWithInfoKeepsItsName) {
  // A QueryFont reply with 2 properties and 3 character infos, built in the
  // proxy's order with distinct bytes, and one byte past the end that must
  // stay untouched.
  const uint32_t properties = 2, infos = 3;
  Bytes reply(60 + 8 * properties + 12 * infos + 1);
  for (size_t i = 0; i < reply.size(); ++i)
    reply[i] = static_cast<uint8_t>(i * 7 + 1);
  storeField<uint16_t>(reply.data() + xproto::QueryFontReply::propertiesLen, properties);
  storeField<uint32_t>(reply.data() + xproto::QueryFontReply::charInfosLen, infos);
  Bytes expected = reply;
  swapf("bbsissssssissssssissssbbbbssi", expected.data(), expected.data() + 60);
  swapf("I", expected.data() + 60, expected.data() + 60 + 8 * properties);
  swapf("S", expected.data() + 60 + 8 * properties, expected.data() + reply.size() - 1);
  Bytes converted = reply;
  swapf("H-36", converted.data(), converted.data() + converted.size() - 1);
  EXPECT_EQ(converted, expected);
  // Back from the other order (as a client's would be read) gives the start.
  swapf("H36", converted.data(), converted.data() + converted.size() - 1);
  EXPECT_EQ(converted, reply);

  // ListFontsWithInfo: the name after the properties stays.
  Bytes listed(60 + 8 * properties + 8);
  for (size_t i = 0; i < listed.size(); ++i)
    listed[i] = static_cast<uint8_t>(i * 5 + 3);
  storeField<uint16_t>(listed.data() + xproto::ListFontsWithInfoReply::propertiesLen, properties);
  Bytes expectedListed = listed;
  swapf("bbsissssssissssssissssbbbbssi", expectedListed.data(), expectedListed.data() + 60);
  swapf("I", expectedListed.data() + 60, expectedListed.data() + 60 + 8 * properties);
  swapf("H-35", listed.data(), listed.data() + listed.size());
  EXPECT_EQ(listed, expectedListed);

  // Counts beyond the end convert only what is there.
  Bytes truncated(64);
  storeField<uint16_t>(truncated.data() + xproto::QueryFontReply::propertiesLen, 0xffff);
  storeField<uint32_t>(truncated.data() + xproto::QueryFontReply::charInfosLen, 0xffffffff);
  truncated[60] = 1;
  truncated[63] = 2;
  swapf("H-36", truncated.data(), truncated.data() + truncated.size());
  EXPECT_EQ(truncated[60], 2);
  EXPECT_EQ(truncated[63], 1);
}
