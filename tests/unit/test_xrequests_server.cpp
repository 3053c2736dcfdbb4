// The proxy's own requests on a server connection, as the server reads them.
#include "serverconn_fixture.h"

#include "Proxy/wire/xrequests.h"

#include <X11/X.h>
#include <X11/Xproto.h>

namespace {

uint32_t u32(const Bytes &b, size_t at) { return loadField<uint32_t>(b.data() + at); }
uint16_t u16(const Bytes &b, size_t at) { return loadField<uint16_t>(b.data() + at); }

} // namespace

TEST_F(ServerConnectionTest, OwnRequestsCarryTheirFieldsAndCurrentTime) {
  connect();
  ScriptedServer &s = servers[0];
  ServerConnection *c = s.connection;
  ASSERT_TRUE(sendXWarpPointer(c, 0x55, -3, 700));
  XGCValueRecord values{};
  values.foreground = 0x123456;
  values.arcMode = 0;
  values.dashes = 9;
  ASSERT_TRUE(sendXChangeGC(c, 0x66, GCForeground | GCDashList | GCArcMode, &values));
  ASSERT_TRUE(sendXStoreColor(c, 0x77, 5, 1, 2, 3));
  ASSERT_TRUE(sendXGrabPointer(c, 0x88, true, 0x4, 1, 0, 0x99, 0xaa));
  ASSERT_TRUE(sendXMoveResizeWindow(c, 0xbb, -10, 20, 300, 400));
  ASSERT_TRUE(sendXGetImage(c, ZPixmap, 0xcc, 1, 2, 3, 4, 0xffffffff));
  ASSERT_TRUE(sendXSetInputFocus(c, 0xdd, RevertToParent));
  pump(s);
  ASSERT_EQ(s.requests.size(), 7u);

  const Bytes &warp = s.requests[0].bytes;
  ASSERT_EQ(warp.size(), 24u);
  EXPECT_EQ(warp[0], X_WarpPointer);
  EXPECT_EQ(u32(warp, 4), 0u); // source None: unconditional
  EXPECT_EQ(u32(warp, 8), 0x55u);
  EXPECT_EQ(u32(warp, 12), 0u);
  EXPECT_EQ(u32(warp, 16), 0u);
  EXPECT_EQ(static_cast<int16_t>(u16(warp, 20)), -3);
  EXPECT_EQ(u16(warp, 22), 700);

  const Bytes &change = s.requests[1].bytes;
  ASSERT_EQ(change.size(), 24u);
  EXPECT_EQ(u32(change, 8), static_cast<uint32_t>(GCForeground | GCDashList | GCArcMode));
  EXPECT_EQ(u32(change, 12), 0x123456u);
  EXPECT_EQ(u32(change, 16), 9u);
  EXPECT_EQ(u32(change, 20), 0u);

  const Bytes &store = s.requests[2].bytes;
  ASSERT_EQ(store.size(), 20u);
  EXPECT_EQ(u32(store, 8), 5u);
  EXPECT_EQ(u16(store, 16), 3);
  EXPECT_EQ(store[18], DoRed | DoGreen | DoBlue);
  EXPECT_EQ(store[19], 0);

  const Bytes &grab = s.requests[3].bytes;
  ASSERT_EQ(grab.size(), 24u);
  EXPECT_EQ(grab[1], 1);
  EXPECT_EQ(u16(grab, 8), 0x4);
  EXPECT_EQ(grab[10], 1);
  EXPECT_EQ(u32(grab, 16), 0xaau);
  EXPECT_EQ(u32(grab, 20), 0u); // CurrentTime

  const Bytes &move = s.requests[4].bytes;
  ASSERT_EQ(move.size(), 28u);
  EXPECT_EQ(u16(move, 8), CWX | CWY | CWWidth | CWHeight);
  EXPECT_EQ(static_cast<int32_t>(u32(move, 12)), -10);
  EXPECT_EQ(u32(move, 24), 400u);

  EXPECT_EQ(s.requests[5].bytes[1], ZPixmap);
  EXPECT_EQ(u32(s.requests[5].bytes, 16), 0xffffffffu);
  EXPECT_EQ(s.requests[6].bytes[1], RevertToParent);
  EXPECT_EQ(u32(s.requests[6].bytes, 8), 0u);
  // Each is remembered like a client request, for its answer.
  EXPECT_EQ(c->requestCount, 7u);
}
