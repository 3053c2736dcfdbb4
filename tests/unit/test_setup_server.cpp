// The server's set-up reply on a client's server connection: the client's
// own reply once every server accepted, or the server's refusal passed on.
#include "serverconn_fixture.h"

#include "Proxy/connections/xsetup.h"

#include <string>

namespace {

class ServerSetupReply : public ServerConnectionTest {
protected:
  ServerConnection *start() {
    connect();
    ServerConnection *c = servers[0].connection;
    c->decoder.need = 0;
    EXPECT_TRUE(sendXSetupMessage(c, "MIT", 3, reinterpret_cast<const uint8_t *>("cookie"), 6));
    pump(servers[0]);
    client->setupRepliesAwaited = 1;
    return c;
  }
};

} // namespace

TEST_F(ServerSetupReply, AcceptedByEveryServerTheClientGetsTheProxysReply) {
  ServerConnection *c = start();
  Bytes setup(40, 0);
  setup[0] = 1;
  storeField<uint16_t>(setup.data() + 6, 8);
  storeField<uint32_t>(setup.data() + 12, 0x00600000);
  storeField<uint32_t>(setup.data() + 16, 0x001fffff);
  storeField<uint16_t>(setup.data() + 26, 0xffff);
  setup[34] = 9;
  setup[35] = 200;
  servers[0].pendingOut = setup;
  servers[0].deliver();
  EXPECT_EQ(c->resourceBase, 0x00600000u);
  EXPECT_TRUE(client->established);
  EXPECT_EQ(client->setupRepliesAwaited, 0);
  EXPECT_EQ(displayContext->minKeycode, 9u); // the server's range for this client
  EXPECT_EQ(displayContext->maxKeycode, 200u);
  Bytes got = clientReceived();
  ASSERT_GE(got.size(), 40u);
  EXPECT_EQ(got[0], 1);
  EXPECT_EQ(got.size(), 8u + 4u * loadField<uint16_t>(got.data() + 6));
  EXPECT_EQ(loadField<uint32_t>(got.data() + 12), client->number << displayContext->clientIdShift);
  EXPECT_EQ(got[34], 9);
}

TEST_F(ServerSetupReply, RefusedByTheServerTheClientGetsItsReasonAndNoResetFollows) {
  start();
  const std::string reason = "Authorization required, but no authorization protocol specified";
  Bytes refusal(8 + ((reason.size() + 3) & ~size_t(3)), 0);
  refusal[1] = static_cast<uint8_t>(reason.size());
  storeField<uint16_t>(refusal.data() + 2, 11);
  storeField<uint16_t>(refusal.data() + 6, static_cast<uint16_t>((refusal.size() - 8) / 4));
  memcpy(refusal.data() + 8, reason.data(), reason.size());
  quitOrderLoop(0);
  servers[0].connection = nullptr; // it goes with its client
  ssize_t written = write(servers[0].peer, refusal.data(), refusal.size());
  ASSERT_EQ(written, static_cast<ssize_t>(refusal.size()));
  onXResponsesToReadAndDecode(toWord(client->serverConnections[0]));
  EXPECT_EQ(proxy.clients, nullptr); // removed, never established
  EXPECT_EQ(getQuitCode(), 0u);       // so its end resets nothing
  Bytes got;
  uint8_t buffer[512];
  ssize_t n = read(clientPeer, buffer, sizeof buffer);
  ASSERT_GT(n, 8);
  got.assign(buffer, buffer + n);
  EXPECT_EQ(got, refusal); // unchanged for a client of the proxy's order
  client = nullptr;
}
