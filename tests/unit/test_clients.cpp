// Clients on socketpairs: numbers and their cap, back-pressure by the
// proxy's server grab, output to a client without transport, and the
// client-given names that reach log lines.
#include "Base/orders.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/connections/clients.h"
#include "Proxy/connections/clientio.h"
#include "Proxy/model/resource.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/requests/requests.h"
#include "Proxy/process/xproxy.h"
#include "Proxy/connections/xsetup.h"
#include "Proxy/config/settings.h"
#include "Proxy/model/context.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/wire/byteswap.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

class Clients : public ::testing::Test {
protected:
  std::vector<int> peers;

  void SetUp() override {
    initOrders();
    resetDisplayContext();
  }
  void TearDown() override {
    while (XClient *c = proxy.clients) {
      c->removedForReset = 1;
      removeXClient(c, "test over", 0);
    }
    for (int fd : peers)
      close(fd);
    proxy.grabbingClient = nullptr;
    resetDisplayContext();
    freeOrders();
  }
  XClient *connect() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peers.push_back(fds[1]);
    return newXClientOnDescriptor(fds[0], nullptr, true);
  }
};

} // namespace

TEST_F(Clients, LowestFreeNumberAndTheCapOfTheIdLayout) {
  XClient *a = connect(), *b = connect(), *c = connect();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->number, 1u);
  EXPECT_EQ(c->number, 3u);
  removeXClient(b, "gone", 1);
  XClient *d = connect();
  EXPECT_EQ(d->number, 2u);
  // With 20 bits of resource id, numbers up to 511 keep the top three id
  // bits clear; 1023 only with 19 bits or fewer.
  for (auto [shift, cap] : {std::pair{20u, 511u}, {19u, 1023u}, {22u, 127u}, {29u, 0u}}) {
    displayContext->clientIdShift = shift;
    EXPECT_EQ(maxXClientNumber(), cap) << shift;
  }
  displayContext->clientIdShift = 20;
  EXPECT_EQ(findXClientByXid(0x00012345), nullptr); // client part 0 is the proxy
  EXPECT_EQ(findXClientByXid(0x00312345), c);
  EXPECT_EQ(findXClientByNumber(3), c);
}

TEST_F(Clients, NumberBeyondTheCapIsRefusedAtSetup) {
  displayContext->clientIdShift = 27; // a cap of 3 clients
  std::vector<XClient *> made;
  for (int i = 0; i < 4; ++i)
    made.push_back(connect());
  ASSERT_EQ(made[3]->number, 4u);
  const uint8_t setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(write(peers[3], setup, sizeof setup), 12);
  onXRequestsToReadAndDecode(toWord(made[3]));
  EXPECT_EQ(findXClientByNumber(4), nullptr); // closed, never served
  uint8_t reply[64] = {};
  ssize_t n = read(peers[3], reply, sizeof reply);
  ASSERT_GE(n, 8);
  EXPECT_EQ(reply[0], 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(reply) + 8, reply[1]), xSetupTableFull);
}

TEST_F(Clients, ServerGrabHoldsOthersAndBufferedRequestsResumeByTimer) {
  XClient *holder = connect(), *other = connect(), *impervious = connect();
  impervious->impervious = 1;
  grabServer(holder);
  EXPECT_NE(holder->readOrder, nullptr);
  EXPECT_EQ(other->readOrder, nullptr);
  EXPECT_NE(impervious->readOrder, nullptr);
  EXPECT_TRUE(isXClientHeldByGrab(other));
  proxy.rendererGrab = 1; // the renderer's grab holds even impervious clients
  EXPECT_TRUE(isXClientHeldByGrab(impervious));
  proxy.rendererGrab = 0;
  // A request that arrived before the grab stays buffered; once the grab
  // ends it is decoded by the timer, not by waiting for new bytes.
  const uint8_t part[2] = {1, 2};
  addBytesToBuffer(part, 2, &other->input);
  ungrabServer();
  ASSERT_NE(other->readOrder, nullptr);
  EXPECT_EQ(other->readOrder->slot, nullptr); // a time-out order, not the socket
  EXPECT_NE(holder->readOrder->slot, nullptr);
}

// A client that leaves while holding the server grab ends it as its
// UngrabServer would: what was damaged meanwhile is refreshed and the
// heads stop collecting damage.
TEST_F(Clients, AServerGrabberLeavingRefreshesTheHeads) {
  uint32_t savedWorkarounds = config.workarounds;
  config.workarounds |= workaroundActiveDrawInWindow;
  XScreen screen{};
  XHead head{};
  head.screen = &screen;
  screen.heads = &head;
  displayContext->screens = &screen;
  XClient *holder = connect(), *other = connect();
  grabServer(holder);
  zelvoGrabServer();
  ASSERT_NE(head.damage, nullptr);
  removeXClient(holder, "Broken connection", 1);
  EXPECT_EQ(proxy.grabbingClient, nullptr);
  EXPECT_EQ(head.damage, nullptr);
  EXPECT_NE(other->readOrder, nullptr);
  displayContext->screens = nullptr;
  config.workarounds = savedWorkarounds;
}

TEST_F(Clients, OutputToAClientWithoutTransportIsDropped) {
  XClient *a = connect();
  a->established = 1;
  a->closeDownMode = closeDownRetainPermanent;
  XClient *b = connect();
  b->established = 1;
  removeXClient(a, "Broken connection", 1); // kept for its resources
  ASSERT_EQ(findXClientByNumber(1), a);
  EXPECT_EQ(a->fd, -1);
  EXPECT_TRUE(a->impervious);
  const uint8_t event[32] = {12};
  EXPECT_EQ(sendDataToXClient(event, 32, "bbs", a), nullptr);
  sendResponseToXClient(event, 32, "bbs", a);
  EXPECT_FALSE(flushXClientResponses(a));
  // Not orderly (a reset, a broken server): destroyed whatever the mode.
  XClient *c = connect();
  c->established = 1;
  c->closeDownMode = closeDownRetainTemporary;
  ASSERT_EQ(c->number, 3u);
  removeXClient(c, "reinit", 0);
  EXPECT_EQ(findXClientByNumber(3), nullptr);
}

TEST_F(Clients, ClientGivenNamesAreSanitisedForLogLines) {
  XClient *a = connect();
  const char raw[] = "evil\nERROR fake line\x1b[31m\x80<b>";
  setXClientName(a->windowName, sizeof a->windowName, reinterpret_cast<const uint8_t *>(raw),
                 sizeof raw - 1);
  EXPECT_STREQ(a->windowName, "evil ERROR fake line [31m?<b>");
  EXPECT_STREQ(describeXClient(a), "evil ERROR fake line [31m?<b>");
  setXClientName(a->className, sizeof a->className,
                 reinterpret_cast<const uint8_t *>("0123456789012345678901234567890123456789"), 40);
  EXPECT_EQ(std::string(a->className).size(), 31u);
  EXPECT_STREQ(describeXClient(nullptr), "no client");
}

// A client whose resource slot cannot be prepared is refused and its
// connection closed; its number stays free, so it never goes to two clients.
TEST_F(Clients, AClientWhoseResourcesCannotBePreparedIsRefused) {
  XClient *a = connect();
  ASSERT_TRUE(a);
  auto saved = upcalls.initClientResources;
  upcalls.initClientResources = [](uint32_t) { return false; };
  uint32_t count = proxy.clientCount;
  EXPECT_EQ(connect(), nullptr);
  upcalls.initClientResources = saved;
  EXPECT_EQ(proxy.clientCount, count);
  char byte;
  EXPECT_EQ(read(peers.back(), &byte, 1), 0); // closed at once
  XClient *b = connect(), *c = connect();
  ASSERT_TRUE(b && c);
  EXPECT_EQ(b->number, 2u);
  EXPECT_EQ(c->number, 3u);
}

// A client closed with much output unread: the close returns at once, the
// rest goes out in the order loop as the peer reads, and the socket closes
// after the last byte.
TEST_F(Clients, ClosingOutputIsWrittenInTheOrderLoopAfterTheClose) {
  XClient *c = connect();
  ASSERT_TRUE(c);
  int peer = peers.back();
  std::vector<uint8_t> message(4096, 0x5a);
  constexpr size_t count = 256; // 1 MiB, far more than the socket takes
  for (size_t i = 0; i < count; ++i)
    ASSERT_NE(sendDataToXClient(message.data(), static_cast<uint32_t>(message.size()), nullptr, c),
              nullptr);
  removeXClient(c, "closed", 1);
  EXPECT_EQ(proxy.clients, nullptr);
  EXPECT_EQ(countClosingXClientOutputs(), 1u);
  fcntl(peer, F_SETFL, O_NONBLOCK);
  size_t received = 0;
  std::vector<uint8_t> buffer(65536);
  for (int round = 0; round < 2000 && countClosingXClientOutputs(); ++round) {
    execOrdersWithTimeout(1);
    for (ssize_t n; (n = read(peer, buffer.data(), buffer.size())) > 0;)
      received += static_cast<size_t>(n);
  }
  for (ssize_t n; (n = read(peer, buffer.data(), buffer.size())) > 0;)
    received += static_cast<size_t>(n);
  EXPECT_EQ(countClosingXClientOutputs(), 0u);
  EXPECT_EQ(received, count * message.size());
  EXPECT_EQ(read(peer, buffer.data(), 1), 0); // closed after the last byte
}

// Output towards a client keeps its bytes and their order whichever way a
// message goes: a large one for an empty queue written from the caller's
// bytes (all of it, or the part the socket takes with the rest queued),
// any other copied behind what waits; a swapped client's messages always
// converted. Each case is a series of messages, read back whole by the peer.
TEST_F(Clients, OutputKeepsBytesAndOrderWhetherWrittenAtOnceOrQueued) {
  struct Case {
    const char *name;
    std::vector<uint32_t> sizes;
    bool swapped;
    bool firstFromCallerBytes; // the socket took the first message whole
  };
  const uint32_t big = directWriteSize;
  const Case cases[] = {
      {"one large message", {100 * 1024}, false, true},
      {"at and below the threshold", {big, big - 4, big}, false, true},
      {"a small one first: the large one queues behind it", {32, 100 * 1024, 64}, false, false},
      {"larger than the socket takes: the rest queued, later ones behind it",
       {4 * 1024 * 1024, 32, 100 * 1024, big}, false, false},
      {"a swapped client's large message is converted", {100 * 1024, 32}, true, false},
  };
  uint32_t seed = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    XClient *client = connect();
    ASSERT_TRUE(client);
    client->decoder.swapped = c.swapped;
    int peer = peers.back();
    std::vector<uint8_t> expected;
    for (size_t k = 0; k < c.sizes.size(); ++k) {
      std::vector<uint8_t> message(c.sizes[k]);
      for (uint8_t &byte : message)
        byte = static_cast<uint8_t>(++seed * 2654435761u >> 24);
      std::vector<uint8_t> wire = message;
      if (c.swapped)
        swapf("bbsi", wire.data(), wire.data() + wire.size());
      expected.insert(expected.end(), wire.begin(), wire.end());
      uint8_t *sent = sendDataToXClient(message.data(), static_cast<uint32_t>(message.size()),
                                        "bbsi", client);
      ASSERT_NE(sent, nullptr) << k;
      if (k == 0) {
        EXPECT_EQ(sent == message.data(), c.firstFromCallerBytes);
      }
    }
    fcntl(peer, F_SETFL, O_NONBLOCK);
    std::vector<uint8_t> received;
    std::vector<uint8_t> buffer(1 << 16);
    for (int round = 0; round < 5000 && received.size() < expected.size(); ++round) {
      execOrdersWithTimeout(1);
      for (ssize_t n; (n = read(peer, buffer.data(), buffer.size())) > 0;)
        received.insert(received.end(), buffer.begin(), buffer.begin() + n);
    }
    ASSERT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
    EXPECT_EQ(client->output.first, nullptr); // all written, nothing held back
  }
}
