// A client and its server connections on socketpairs, with a scripted fake
// X server at the far end of each connection: it parses the requests the
// proxy wrote, numbering them as a server would, and sends what a test
// scripts back through the proxy's own reader.
#pragma once

#include "Base/orders.h"
#include "Proxy/connections/clients.h"
#include "Proxy/connections/clientio.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/wire/xcore.h"
#include "Proxy/process/xproxy.h"
#include "Proxy/requests/requests.h"

#include <X11/Xproto.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct ScriptedServer {
  ServerConnection *connection = nullptr;
  int peer = -1;
  Bytes pendingIn;  // bytes from the proxy not yet parsed
  Bytes pendingOut; // bytes for the proxy not yet written
  uint32_t sequence = 0;
  struct Request {
    uint32_t sequence;
    Bytes bytes;
  };
  std::vector<Request> requests; // as parsed, oldest first

  // Takes every whole request the proxy has written so far.
  void take() {
    uint8_t buffer[65536];
    for (;;) {
      ssize_t n = read(peer, buffer, sizeof buffer);
      if (n <= 0)
        break;
      pendingIn.insert(pendingIn.end(), buffer, buffer + n);
    }
    size_t at = 0;
    while (pendingIn.size() - at >= 4) {
      uint64_t length = 4ull * loadField<uint16_t>(pendingIn.data() + at + 2);
      if (length == 0) {
        if (pendingIn.size() - at < 8)
          break;
        length = 4ull * loadField<uint32_t>(pendingIn.data() + at + 4);
      }
      if (length < 4 || pendingIn.size() - at < length)
        break;
      requests.push_back({++sequence, Bytes(pendingIn.begin() + static_cast<long>(at),
                                            pendingIn.begin() + static_cast<long>(at + length))});
      at += length;
    }
    pendingIn.erase(pendingIn.begin(), pendingIn.begin() + static_cast<long>(at));
  }
  void reply(uint16_t seq, uint32_t word8 = 0, uint32_t extraUnits = 0, uint8_t second = 0) {
    Bytes r(32 + 4 * extraUnits, 0);
    r[0] = 1;
    r[1] = second;
    storeField<uint16_t>(r.data() + 2, seq);
    storeField<uint32_t>(r.data() + 4, extraUnits);
    storeField<uint32_t>(r.data() + 8, word8);
    pendingOut.insert(pendingOut.end(), r.begin(), r.end());
  }
  void unit(uint8_t type, uint8_t second, uint16_t seq, uint32_t word4 = 0) {
    Bytes e(32, 0);
    e[0] = type;
    e[1] = second;
    storeField<uint16_t>(e.data() + 2, seq);
    storeField<uint32_t>(e.data() + 4, word4);
    pendingOut.insert(pendingOut.end(), e.begin(), e.end());
  }
  // Answers the proxy's round trip of that sequence number at once, without
  // decoding: for a server thread while the proxy waits.
  void writeSyncReply(uint16_t seq) {
    reply(seq, 0, 1);
    memcpy(pendingOut.data() + pendingOut.size() - 4, "ARC", 4);
    writeScripted();
  }
  // The same for a NoOp round trip (GetInputFocus), which the proxy reads
  // as the order loop runs.
  void writeNoOpReply(uint16_t seq) {
    reply(seq);
    writeScripted();
  }
  static bool isNoOp(const Bytes &request) { return request == Bytes{X_GetInputFocus, 0, 1, 0}; }
  void writeScripted() {
    for (size_t at = 0; at < pendingOut.size();) {
      ssize_t n = write(peer, pendingOut.data() + at, pendingOut.size() - at);
      if (n > 0)
        at += static_cast<size_t>(n);
    }
    pendingOut.clear();
  }
  // Writes what is scripted, letting the proxy read it as it goes.
  void deliver() {
    size_t at = 0;
    while (at < pendingOut.size()) {
      ssize_t n = write(peer, pendingOut.data() + at, pendingOut.size() - at);
      if (n > 0)
        at += static_cast<size_t>(n);
      if (connection)
        onXResponsesToReadAndDecode(toWord(connection));
    }
    pendingOut.clear();
    if (connection)
      onXResponsesToReadAndDecode(toWord(connection));
  }
};

class ServerConnectionTest : public ::testing::Test {
protected:
  XClient *client = nullptr;
  int clientPeer = -1;
  std::vector<ScriptedServer> servers;

  void SetUp() override {
    initOrders();
    resetDisplayContext();
  }
  void TearDown() override {
    while (XClient *c = proxy.clients) {
      c->removedForReset = 1;
      removeXClient(c, "test over", 0);
    }
    if (clientPeer >= 0)
      close(clientPeer);
    for (auto &s : servers)
      close(s.peer);
    // The windows a client leaves keep their response information under
    // orders of the loop, which the reset cancels.
    resetDisplayContext();
    freeOrders();
  }
  void connect(int heads = 1) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    clientPeer = fds[1];
    fcntl(clientPeer, F_SETFL, O_NONBLOCK);
    client = newXClientOnDescriptor(fds[0], nullptr, true);
    ASSERT_TRUE(client);
    servers.resize(static_cast<size_t>(heads));
    for (auto &s : servers) {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      s.peer = fds[1];
      fcntl(s.peer, F_SETFL, O_NONBLOCK);
      s.connection = newServerConnectionOnDescriptor(client, nullptr, fds[0], nullptr, "fake", 0, 256);
      ASSERT_TRUE(s.connection);
      s.connection->decoder.need = 32; // past the set-up
    }
  }
  // A request that waits for its servers (waitsForXServers) runs again as
  // the order loop reads the answers to its round trips, which a server
  // thread writes meanwhile.
  void runUntilResumed(XClient *c) {
    for (int pass = 0; c->suspended.request && pass < 2000; ++pass) {
      if (Error e = sendXClientRequests(c))
        ADD_FAILURE() << e;
      execOrdersWithTimeout(2);
    }
    EXPECT_EQ(c->suspended.request, nullptr) << "the request still waits for its servers";
  }
  // Writes the connection's output while its server takes it.
  void pump(ScriptedServer &s) {
    while (s.connection->output.first) {
      ASSERT_TRUE(writeServerConnection(s.connection));
      s.take();
    }
    s.take();
  }
  // Everything the client has been sent so far.
  Bytes clientReceived() {
    Bytes all;
    uint8_t buffer[65536];
    for (;;) {
      flushXClientResponses(client, 100);
      ssize_t n = read(clientPeer, buffer, sizeof buffer);
      if (n <= 0)
        break;
      all.insert(all.end(), buffer, buffer + n);
    }
    return all;
  }
  // A client request counted by the client and forwarded on one connection.
  uint8_t *request(ServerConnection *c, uint8_t major, uint32_t length = 8) {
    client->requestCount++;
    Bytes r(length, 0);
    r[0] = major;
    storeField<uint16_t>(r.data() + 2, static_cast<uint16_t>(length / 4));
    return forwardRequestToXServer(r.data(), length, c);
  }
};
