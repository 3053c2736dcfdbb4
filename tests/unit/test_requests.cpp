// The served request families on a scripted server: ids translated per
// head, the reply's sequence restored and its ids translated back, errors
// without server traffic, and the keyboard rows.
#include <gtest/gtest.h>

#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/resource.h"
#include "Proxy/requests/requests.h"
#include "Proxy/wire/xprotocol.h"
#include "served_fixture.h"

#include <X11/X.h>
#include <X11/Xatom.h>
#include <X11/Xproto.h>

#include <memory>
#include <vector>

TEST_F(ServedRequests, DeletePropertyIsARowThatGoesToTheFirstHeadWithItsWindowTranslated) {
  run(words(X_DeleteProperty, 0, {id(5), XA_WM_NAME}));
  ASSERT_EQ(servers[0].requests.size(), 1u);
  const Bytes &sent = servers[0].requests[0].bytes;
  EXPECT_EQ(loadField<uint32_t>(sent.data() + xproto::DeleteProperty::window), onHead(id(5), resourceWindow, 0));
  EXPECT_NE(onHead(id(5), resourceWindow, 0), id(5));
  EXPECT_EQ(loadField<uint32_t>(sent.data() + xproto::DeleteProperty::property), uint32_t{XA_WM_NAME});
  // A wrong length is the client's BadLength: nothing but the round trip
  // reaches the server, and the error waits for it, behind whatever the
  // server answers to the DeleteProperty.
  run(words(X_DeleteProperty, 0, {id(5), XA_WM_NAME, 0}));
  ASSERT_EQ(servers[0].requests.size(), 2u);
  EXPECT_TRUE(clientReceived().empty());
  servers[0].reply(static_cast<uint16_t>(servers[0].requests[1].sequence));
  servers[0].deliver();
  Bytes got = clientReceived();
  ASSERT_EQ(got.size(), 32u);
  EXPECT_EQ(got[1], BadLength);
  EXPECT_EQ(loadField<uint32_t>(got.data() + 4), 16u);
  EXPECT_EQ(loadField<uint16_t>(got.data() + 8), 0); // no minor opcode for a core request
}

TEST_F(ServedRequests, FreeGCGoesToEveryHeadWithTheIdsOfEach) {
  run(words(X_FreeGC, 0, {id(7)}));
  ASSERT_EQ(servers[0].requests.size(), 2u);
  for (int head = 0; head < 2; ++head)
    EXPECT_EQ(loadField<uint32_t>(servers[0].requests[static_cast<size_t>(head)].bytes.data() + 4),
              onHead(id(7), resourceGC, head));
  EXPECT_NE(onHead(id(7), resourceGC, 0), onHead(id(7), resourceGC, 1));
}

TEST_F(ServedRequests, CreateGCOnAnUnknownDrawableIsRefusedWithoutServerTraffic) {
  run(words(X_CreateGC, 0, {id(8), 0x999, 0}));
  run(words(X_CreateGC, 0, {id(9), 0x999, GCForeground})); // a value short
  EXPECT_TRUE(servers[0].requests.empty());
  Bytes got = clientReceived();
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(got[1], BadDrawable);
  EXPECT_EQ(loadField<uint32_t>(got.data() + 4), 0x999u);
  EXPECT_EQ(got[32 + 1], BadLength);
  EXPECT_EQ(loadField<uint16_t>(got.data() + 32 + 2), 2);
}

TEST_F(ServedRequests, ValueListIdsAreTranslatedByTheirMaskBit) {
  // CreateGC values: foreground (a pixel), tile (a pixmap), font: in mask-bit order.
  Bytes r = words(X_CreateGC, 0, {id(1), id(2), GCForeground | GCTile | GCFont, 0x123, id(3), id(4)});
  storeField<uint16_t>(r.data() + 2, static_cast<uint16_t>(r.size() / 4));
  for (int head = 0; head < 2; ++head) {
    Bytes copy = r;
    translateXRequestIds(&xproto::CreateGC::row, copy.data(), static_cast<uint32_t>(copy.size()),
                         &heads->heads[static_cast<size_t>(head)]);
    EXPECT_EQ(loadField<uint32_t>(copy.data() + 4), onHead(id(1), resourceGC, head));
    EXPECT_EQ(loadField<uint32_t>(copy.data() + 8), onHead(id(2), resourceDrawable, head));
    EXPECT_EQ(loadField<uint32_t>(copy.data() + 16), 0x123u);
    EXPECT_EQ(loadField<uint32_t>(copy.data() + 20), onHead(id(3), resourcePixmap, head));
    // Fonts are those of the head's font head.
    EXPECT_EQ(loadField<uint32_t>(copy.data() + 24),
              xid2server(id(4), resourceFont, heads->heads[static_cast<size_t>(head)].fontHead));
  }
}

TEST_F(ServedRequests, GetInputFocusRepliesWithTheClientsSequenceAndItsOwnWindowId) {
  client->requestCount = 41;
  run({X_GetInputFocus, 0, 1, 0});
  ASSERT_EQ(servers[0].requests.size(), 1u);
  uint16_t serverSequence = static_cast<uint16_t>(servers[0].requests[0].sequence);
  servers[0].reply(serverSequence, onHead(id(6), resourceWindow, 1));
  servers[0].deliver();
  Bytes got = clientReceived();
  ASSERT_EQ(got.size(), 32u);
  EXPECT_EQ(got[0], X_Reply);
  EXPECT_EQ(loadField<uint16_t>(got.data() + 2), 42);
  EXPECT_EQ(loadField<uint32_t>(got.data() + xproto::GetInputFocusReply::focus), id(6));
}

TEST_F(ServedRequests, QueryExtensionIsAnsweredInSequenceBehindTheServersEarlierError) {
  // FreeGC goes to both heads; the server's error for it comes after the
  // proxy's own answer to the next request was composed.
  run(words(X_FreeGC, 0, {id(7)}));
  Bytes query = {X_QueryExtension, 0, 0, 0, 3, 0, 0, 0, 'N', 'O', 'T', 0};
  run(query);
  pump(servers[0]);
  ASSERT_GE(servers[0].requests.size(), 3u); // two FreeGCs and the round trip
  servers[0].unit(X_Error, BadGC, static_cast<uint16_t>(servers[0].requests[0].sequence),
                  onHead(id(7), resourceGC, 0));
  for (size_t i = 2; i < servers[0].requests.size(); ++i)
    servers[0].reply(static_cast<uint16_t>(servers[0].requests[i].sequence));
  servers[0].deliver();
  Bytes got = clientReceived();
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(got[0], X_Error);
  EXPECT_EQ(loadField<uint16_t>(got.data() + 2), 1);
  EXPECT_EQ(got[32], X_Reply);
  EXPECT_EQ(loadField<uint16_t>(got.data() + 32 + 2), 2);
  EXPECT_EQ(got[32 + xproto::QueryExtensionReply::present], 0);
}

// Raw ids of the real server, of no client, of a client that went or is
// not set up yet name nothing: the error of the field's kind, and nothing
// but the round trip reaches the server. Ids of clients, the root, and the
// constants a field allows instead of an id go on.
TEST_F(ServedRequests, IdsThatNameNothingAreRefusedByTheirFieldsKindBeforeAnythingIsSent) {
  uint32_t shift = displayContext->clientIdShift;
  uint32_t other = 6u << shift | 1, gone = 3u << shift | 1, unset = 4u << shift | 1;
  for (uint32_t number : {3u, 4u, 6u})
    ASSERT_TRUE(InitClientResources(number));
  for (XHead &head : heads->heads) {
    resourceTransSet(3, &head, 0x600000);
    resourceTransSet(6, &head, 0x800000);
  }
  FreeClientResources(3);
  displayContext->pointerHead = &heads->heads[0];
  const uint32_t root = heads->screen.rootWindow, colormap = heads->screen.defaultColormap;
  Bytes clientMessage(32, 0);
  clientMessage[0] = ClientMessage;
  auto sendEvent = [&](uint32_t destination) {
    Bytes r = words(X_SendEvent, 0, {destination, 0});
    r.insert(r.end(), clientMessage.begin(), clientMessage.end());
    return r;
  };
  struct Case {
    const char *name;
    Bytes request;
    uint8_t error;  // 0: forwarded,
    uint32_t named; // then with this id in its first field, once per head concerned
    size_t copies;
  } cases[] = {
      {"the real server's own id", words(X_GetProperty, 0, {0x3e5, XA_WM_NAME, 0, 0, 1}), BadWindow, 0x3e5, 0},
      {"an id of no client", words(X_ListProperties, 0, {5u << shift | 9}), BadWindow, 5u << shift | 9, 0},
      {"an id with the top bits", words(X_DeleteProperty, 0, {0x20000001, XA_WM_NAME}), BadWindow, 0x20000001, 0},
      {"a client that went", words(X_QueryTree, 0, {gone}), BadWindow, gone, 0},
      {"a client not set up", words(X_GetGeometry, 0, {unset}), BadDrawable, unset, 0},
      {"a real colormap", words(X_InstallColormap, 0, {0x3e6}), BadColor, 0x3e6, 0},
      {"a real GC", words(X_FreeGC, 0, {0x3e7}), BadGC, 0x3e7, 0},
      {"a real window in SendEvent", sendEvent(0x3e5), BadWindow, 0x3e5, 0},
      {"a selection owner", words(X_SetSelectionOwner, 0, {0x3e5, XA_PRIMARY, 0}), BadWindow, 0x3e5, 0},
      {"a requestor", words(X_ConvertSelection, 0, {0x3e5, XA_PRIMARY, XA_STRING, XA_STRING, 0}), BadWindow,
       0x3e5, 0},
      {"another client's window", words(X_GetProperty, 0, {other, XA_WM_NAME, 0, 0, 1}), 0,
       onHead(other, resourceWindow, 0), 1},
      {"the client's own", words(X_ListProperties, 0, {id(5)}), 0, onHead(id(5), resourceWindow, 0), 1},
      {"the root", words(X_QueryTree, 0, {root}), 0, heads->heads[0].rootWindow, 1},
      {"the default colormap", words(X_InstallColormap, 0, {colormap}), 0, heads->heads[0].colormap, 2},
      {"None where the field allows it", words(X_SetSelectionOwner, 0, {None, XA_PRIMARY, 0}), 0, None, 1},
      {"PointerWindow", sendEvent(PointerWindow), 0, PointerWindow, 1},
      {"InputFocus", sendEvent(InputFocus), 0, InputFocus, 1},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    servers[0].requests.clear();
    run(c.request);
    std::vector<const Bytes *> copies;
    for (const ScriptedServer::Request &r : servers[0].requests) {
      bool copy = r.bytes[0] == c.request[0];
      if (copy)
        copies.push_back(&r.bytes);
      if (!copy || findXCoreRequest(r.bytes[0])->reply)
        servers[0].reply(static_cast<uint16_t>(r.sequence));
    }
    servers[0].deliver();
    Bytes got = clientReceived();
    ASSERT_EQ(copies.size(), c.copies);
    if (!c.error) {
      EXPECT_EQ(loadField<uint32_t>(copies[0]->data() + 4), c.named);
      continue;
    }
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(got[0], X_Error);
    EXPECT_EQ(got[1], c.error);
    EXPECT_EQ(loadField<uint32_t>(got.data() + xproto::WindowError::badValue), c.named);
    EXPECT_EQ(got[xproto::WindowError::majorOpcode], c.request[0]);
  }
}

// A QueryTree reply loses the children that are no client's, and its length
// follows: the reply after it is read whole.
TEST_F(ServedRequests, AQueryTreeReplyThatDropsChildrenCarriesItsNewLength) {
  run(words(X_QueryTree, 0, {heads->screen.rootWindow}));
  run({X_GetInputFocus, 0, 1, 0});
  ASSERT_EQ(servers[0].requests.size(), 2u);
  namespace f = xproto::QueryTreeReply;
  // Three children, the middle one none of the client's (None).
  const uint32_t children[3] = {onHead(id(3), resourceWindow, 0), None, onHead(id(4), resourceWindow, 0)};
  servers[0].reply(static_cast<uint16_t>(servers[0].requests[0].sequence), heads->heads[0].serverRoot, 3);
  Bytes &tree = servers[0].pendingOut;
  storeField<uint16_t>(tree.data() + f::childrenLen, 3);
  memcpy(tree.data() + f::size, children, sizeof children);
  servers[0].reply(static_cast<uint16_t>(servers[0].requests[1].sequence));
  servers[0].deliver();
  Bytes got = clientReceived();
  ASSERT_EQ(got.size(), f::size + 8u + 32u);
  EXPECT_EQ(loadField<uint32_t>(got.data() + xproto::Reply::length), 2u);
  EXPECT_EQ(loadField<uint16_t>(got.data() + f::childrenLen), 2u);
  EXPECT_EQ(loadField<uint32_t>(got.data() + f::size), id(3));
  EXPECT_EQ(loadField<uint32_t>(got.data() + f::size + 4), id(4));
  EXPECT_EQ(got[f::size + 8], X_Reply);
  EXPECT_EQ(loadField<uint16_t>(got.data() + f::size + 8 + xproto::Reply::sequence), 2);
}

TEST(KeyboardMappingRows, LaterGroupsMoveOntoTheThirdAndFourthKeysyms) {
  const uint32_t answered[2 * 7] = {1, 2, 3, 4, 5, 6, 7, 11, 12, 13, 14, 0, 0, 0};
  std::vector<uint32_t> rows(3 * 7, 0xEE);
  buildXKeyboardMappingRows(rows.data(), answered, 7, 2, 3, false);
  EXPECT_EQ(rows, (std::vector<uint32_t>{1, 2, 5, 6, 7, 6, 7, 11, 12, 13, 14, 0, 0, 0,
                                         0, 0, 0, 0, 0, 0, 0}));
  buildXKeyboardMappingRows(rows.data(), answered, 7, 2, 2, true); // NoNoXKB: unchanged
  EXPECT_EQ(std::vector<uint32_t>(rows.begin(), rows.begin() + 14),
            std::vector<uint32_t>(answered, answered + 14));
  const uint32_t four[4] = {1, 2, 3, 4};
  std::vector<uint32_t> same(4);
  buildXKeyboardMappingRows(same.data(), four, 4, 1, 1, false);
  EXPECT_EQ(same, (std::vector<uint32_t>{1, 2, 3, 4}));
  // More answered than asked: only the rows asked for.
  std::vector<uint32_t> one(7, 0xEE);
  buildXKeyboardMappingRows(one.data(), answered, 7, 2, 1, false);
  EXPECT_EQ(one, (std::vector<uint32_t>{1, 2, 5, 6, 7, 6, 7}));
}
