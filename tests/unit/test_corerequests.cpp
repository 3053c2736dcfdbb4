// KillClient and SetCloseDownMode on the proxy's own clients and ids, and
// the cursor hot spots and images scaled for heads with a scaled pointer.
#include <gtest/gtest.h>

#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/context.h"
#include "Proxy/model/cursorheads.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/xscreen.h"
#include "XToolkit/ximage.h"
#include "serverconn_fixture.h"

#include <X11/X.h>
#include <X11/Xproto.h>

namespace {

int freedRecords;
void countFree(void *, uint32_t) { ++freedRecords; }

// Records of a type of their own whose frees are counted.
constexpr uint32_t countedType = resourceGlyphSet;

class ClientLives : public ServerConnectionTest {
protected:
  // The display context's reset gives the type its own functions back.
  void SetUp() override {
    ServerConnectionTest::SetUp();
    connect(1);
    freedRecords = 0;
    setResourceTypeFunctions(countedType, {countFree, nullptr});
  }
  uint32_t idOf(uint32_t number, uint32_t low) const {
    return number << displayContext->clientIdShift | low;
  }
  // The error the request got, or 0 with nothing sent back. KillClient
  // carries the word, SetCloseDownMode none.
  uint8_t run(uint8_t major, uint8_t second, uint32_t word, uint32_t *badValue = nullptr) {
    Bytes r = {major, second, 1, 0};
    if (major == X_KillClient) {
      r = {major, second, 2, 0, 0, 0, 0, 0};
      storeField<uint32_t>(r.data() + 4, word);
    }
    dispatchXRequest(client, r.data(), static_cast<uint32_t>(r.size()));
    Bytes got = clientReceived();
    if (got.size() < 32 || got[0] != X_Error)
      return 0;
    if (badValue)
      *badValue = loadField<uint32_t>(got.data() + 4);
    EXPECT_EQ(got[10], major);
    return got[1];
  }
};

} // namespace

TEST_F(ClientLives, KillClientRefusesIdsThatAreNobodysToKill) {
  // The proxy's own objects (client 0: roots, default colormaps).
  uint32_t own = 0x40;
  ASSERT_TRUE(AddResource(own, countedType, &freedRecords));
  const uint32_t unknown = idOf(client->number, 77);
  for (uint32_t id : {own, unknown, 0xffffffffu, idOf(9, 1)}) {
    uint32_t badValue = 0;
    EXPECT_EQ(run(X_KillClient, 0, id, &badValue), BadValue) << std::hex << id;
    EXPECT_EQ(badValue, id);
  }
  EXPECT_EQ(freedRecords, 0);
  EXPECT_NE(findXidData(own), nullptr);
  EXPECT_NE(client->decoder.need, xDecodeStopped);
  FreeResource(own, 0);
}

TEST_F(ClientLives, KillClientFreesTheResourcesOfANumberNoClientHolds) {
  const uint32_t number = client->number + 3;
  ASSERT_TRUE(InitClientResources(number));
  ASSERT_TRUE(AddResource(idOf(number, 1), countedType, &freedRecords));
  ASSERT_TRUE(AddResource(idOf(number, 2), countedType, &freedRecords));
  EXPECT_EQ(run(X_KillClient, 0, idOf(number, 2)), 0);
  EXPECT_EQ(freedRecords, 2);
  EXPECT_EQ(findXidData(idOf(number, 1)), nullptr);
  EXPECT_NE(client->decoder.need, xDecodeStopped);
}

TEST_F(ClientLives, KillClientOfItsOwnIdEndsTheClientAfterTheRequest) {
  uint32_t mine = idOf(client->number, 5);
  ASSERT_TRUE(AddResource(mine, countedType, &freedRecords));
  EXPECT_EQ(run(X_KillClient, 0, mine), 0);
  EXPECT_EQ(client->decoder.need, xDecodeStopped);
  EXPECT_STREQ(client->decoder.stopReason, "client killed");
  // Its resources go with the client, not with the request.
  EXPECT_EQ(freedRecords, 0);
}

TEST_F(ClientLives, KillClientAllTemporaryLeavesConnectedAndPermanentClients) {
  client->closeDownMode = closeDownRetainTemporary; // still connected
  uint32_t mine = idOf(client->number, 5);
  ASSERT_TRUE(AddResource(mine, countedType, &freedRecords));
  EXPECT_EQ(run(X_KillClient, 0, AllTemporary), 0);
  EXPECT_EQ(proxy.clients, client);
  EXPECT_EQ(freedRecords, 0);
}

TEST_F(ClientLives, SetCloseDownModeTakesTheThreeModes) {
  for (uint8_t mode : {closeDownRetainPermanent, closeDownRetainTemporary, closeDownDestroyAll}) {
    EXPECT_EQ(run(X_SetCloseDownMode, mode, 0), 0);
    EXPECT_EQ(client->closeDownMode, mode);
  }
  uint32_t badValue = 0;
  EXPECT_EQ(run(X_SetCloseDownMode, 3, 0, &badValue), BadValue);
  EXPECT_EQ(badValue, 3u);
  EXPECT_EQ(client->closeDownMode, closeDownDestroyAll);
  EXPECT_TRUE(servers[0].requests.empty());
}

TEST(CursorHeads, HotSpotsScaleWithThePointerRoundingHalvesToEven) {
  struct Case {
    double sx, sy;
    int32_t x, y, wantX, wantY;
  } cases[] = {
      {1.0, 1.0, 7, 9, 7, 9},
      {1.5, 1.5, 7, 9, 10, 14}, // 10.5 to 10, 13.5 to 14
      {1.0, 2.0, 7, 9, 7, 18},
      {0.5, 0.5, 5, 3, 2, 2}, // 2.5 to 2, 1.5 to 2
  };
  for (const Case &c : cases) {
    XHead head{};
    head.pointerScaleX = c.sx;
    head.pointerScaleY = c.sy;
    int32_t x = c.x, y = c.y;
    hotspot2server(&x, &y, &head);
    EXPECT_EQ(x, c.wantX) << c.sx << "x" << c.sy;
    EXPECT_EQ(y, c.wantY) << c.sx << "x" << c.sy;
  }
}

TEST(CursorHeads, ImagesScaleForTheHeadAndTheOwnedFlagFollows) {
  XImageFormat format = getXBitmapImageFormat();
  XImage *image = newXImage(&format, 8, 4);
  ASSERT_TRUE(image);
  XHead same{};
  same.pointerScaleX = same.pointerScaleY = 1.0;
  bool owned = false;
  EXPECT_EQ(pointerImage2server(image, false, &owned, &same), image);
  EXPECT_FALSE(owned);
  XHead scaled{};
  scaled.pointerScaleX = 1.0;
  scaled.pointerScaleY = 2.0;
  XImage *result = pointerImage2server(image, false, &owned, &scaled);
  ASSERT_TRUE(result);
  EXPECT_NE(result, image);
  EXPECT_TRUE(owned);
  EXPECT_EQ(result->width, 8);
  EXPECT_EQ(result->height, 8);
  // An owned image is given up when it is replaced (LeakSanitizer watches).
  XImage *again = pointerImage2server(result, false, &owned, &scaled);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->height, 16);
  // Converting needs the head's display: without one, none, and an owned
  // image goes.
  EXPECT_EQ(pointerImage2server(again, true, &owned, &same), nullptr);
  EXPECT_FALSE(owned);
  image->f.destroy_image(image);
}
