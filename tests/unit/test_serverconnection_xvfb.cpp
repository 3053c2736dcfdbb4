// A server connection to a real Xvfb, opened through the transport library
// in the client role: the set-up, BIG-REQUESTS, and both round trips.
#include "serverconn_fixture.h"
#include "xserver_fixture.h"

#include "Proxy/model/xserver.h"

#include <X11/X.h>
#include <X11/Xatom.h>
#include <X11/Xproto.h>

namespace {
bool roundTripped;
void onRoundTrip(XResponseCall &, Word) { roundTripped = true; }
} // namespace

TEST_F(ServerConnectionTest, RealServerAcceptsTheSetupAndAnswersRoundTrips) {
  TestXvfb xvfb;
  ASSERT_TRUE(xvfb.start());
  connect(0);
  XServer server{};
  snprintf(server.displayName, sizeof server.displayName, "%s", xvfb.name.c_str());
  ServerConnection *c = newServerConnection(client, &server);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->addressFamily, 256);
  EXPECT_EQ(c->displayNumber, xvfb.number);
  ASSERT_EQ(writeXServerSetup(c, nullptr, 0, nullptr, 0), nullptr);
  for (int i = 0; i < 200 && !c->bigRequests; ++i)
    execOrdersWithTimeout(10);
  ASSERT_TRUE(c->established);
  EXPECT_NE(c->resourceMask, 0u);
  EXPECT_TRUE(c->bigRequests);
  EXPECT_GT(c->maxBigRequestBytes, xNormalRequestLimit);

  // The synchronous round trip, then the NoOp one.
  Bytes before(c->input.data, c->input.data + c->input.used);
  syncServerConnection(c);
  EXPECT_EQ(Bytes(c->input.data, c->input.data + c->input.used), before);
  roundTripped = false;
  ASSERT_TRUE(sendXNoOpWithReply(c, onRoundTrip, 0, nullptr));
  for (int i = 0; i < 200 && !roundTripped; ++i)
    execOrdersWithTimeout(10);
  EXPECT_TRUE(roundTripped);

  // A request longer than the normal form goes out in the extended form and
  // the server takes it: the next round trip still comes back.
  uint32_t length = 0x40000;
  uint8_t *big = newXServerRequest(c, X_ChangeProperty, PropModeReplace, length);
  ASSERT_TRUE(big);
  storeField<uint32_t>(big + 4, 0); // the root window is not known here: BadWindow is fine
  storeField<uint32_t>(big + 8, XA_WM_NAME);
  storeField<uint32_t>(big + 12, XA_STRING);
  big[16] = 8;
  storeField<uint32_t>(big + 20, length - 24);
  memset(big + 24, 'x', length - 24);
  roundTripped = false;
  sendXNoOpWithReply(c, onRoundTrip, 0, nullptr);
  for (int i = 0; i < 300 && !roundTripped; ++i)
    execOrdersWithTimeout(10);
  EXPECT_TRUE(roundTripped);
  EXPECT_EQ(findXClientByNumber(client->number), client); // the connection held
}
