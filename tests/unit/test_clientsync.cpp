// Waiting for the servers for clients: the synchronous round trip over a
// client's server connections, over every established client, and the
// flush and await pair over the connections with queued output, each head a
// scripted fake server.
#include "serverconn_fixture.h"

#include <X11/Xproto.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

bool isSyncRequest(const Bytes &request) {
  return request == Bytes{X_GetAtomName, 0, 2, 0, 3, 0, 0, 0};
}

class ClientSync : public ServerConnectionTest {
protected:
  std::vector<int> otherPeers;
  size_t answered[4] = {}; // round trips answered per server

  void TearDown() override {
    for (int fd : otherPeers)
      close(fd);
    ServerConnectionTest::TearDown();
  }
  // Another client with one server connection of its own, added to servers.
  XClient *anotherClient(bool established) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    otherPeers.push_back(fds[1]);
    XClient *c = newXClientOnDescriptor(fds[0], nullptr, true);
    c->established = established ? 1 : 0;
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    ScriptedServer s;
    s.peer = fds[1];
    s.connection = newServerConnectionOnDescriptor(c, nullptr, fds[0], nullptr, "fake", 0, 256);
    s.connection->decoder.need = 32;
    servers.push_back(s);
    return c;
  }
  // The servers as one thread: waits until each of the servers named has a
  // round trip to answer (a proxy that awaits one before starting the next
  // never gets there: after 30 s the thread gives up waiting and notes it),
  // then answers each round trip.
  std::thread answerer(std::vector<size_t> heads, std::atomic<bool> *allAtOnce,
                       size_t closing = SIZE_MAX) {
    return std::thread([this, heads, allAtOnce, closing] {
      auto pending = [&](size_t h) { return syncRequests(h) > answered[h]; };
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      bool all = false;
      while (!all && std::chrono::steady_clock::now() < until) {
        all = true;
        for (size_t h : heads)
          all = pending(h) && all;
        std::this_thread::yield();
      }
      *allAtOnce = all;
      for (size_t h : heads) {
        ScriptedServer &s = servers[h];
        // Waiting for this one's round trip as long as the proxy needs.
        while (!pending(h))
          std::this_thread::yield();
        ++answered[h];
        if (h == closing) {
          shutdown(s.peer, SHUT_RDWR);
          continue;
        }
        s.writeSyncReply(static_cast<uint16_t>(s.requests.back().sequence));
      }
    });
  }
  size_t syncRequests(size_t head) {
    servers[head].take();
    size_t n = 0;
    for (auto &r : servers[head].requests)
      n += isSyncRequest(r.bytes);
    return n;
  }
};

} // namespace

// Every connection of the client gets its round trip before the first is
// awaited; the first error (a server that goes away) is returned, and the
// other connections are still awaited.
TEST_F(ClientSync, OneClientStartsEveryRoundTripThenAwaitsEach) {
  connect(3);
  std::atomic<bool> allAtOnce{false};
  std::thread servers3 = answerer({0, 1, 2}, &allAtOnce);
  EXPECT_EQ(syncXClientRequests(client), nullptr);
  servers3.join();
  EXPECT_TRUE(allAtOnce);
  for (size_t h = 0; h < 3; ++h)
    EXPECT_EQ(client->serverConnections[h]->input.used, 0u) << h; // only the sync reply came

  std::thread broken = answerer({0, 1, 2}, &allAtOnce, 1);
  Error e = syncXClientRequests(client);
  broken.join();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e).rfind("Broken connection to X server by ", 0), 0u) << e;
  EXPECT_EQ(syncRequests(2), 2u);
}

// Over all clients only the established ones are synchronised, all started
// first.
TEST_F(ClientSync, AllClientsMeansEveryEstablishedClient) {
  connect(1);
  client->established = 1;
  anotherClient(true);   // server 1
  anotherClient(false);  // server 2: its set-up is not answered yet
  std::atomic<bool> allAtOnce{false};
  std::thread answering = answerer({0, 1}, &allAtOnce);
  EXPECT_EQ(syncAllXClientRequests(), nullptr);
  answering.join();
  EXPECT_TRUE(allAtOnce);
  EXPECT_EQ(syncRequests(2), 0u);
}

// The flush form takes only the connections with output queued and marks
// them; the await form waits on exactly those and clears the marks.
TEST_F(ClientSync, FlushAndAwaitTakeOnlyConnectionsWithQueuedOutput) {
  connect(2);
  client->established = 1;
  XClient *waiting = anotherClient(false); // server 2
  request(servers[0].connection, X_MapWindow); // queued, not yet written
  request(waiting->serverConnections[0], X_MapWindow);
  EXPECT_EQ(syncFlushNecessaryXClientRequests(), nullptr);
  EXPECT_EQ(servers[0].connection->syncMark, 1);
  EXPECT_EQ(servers[1].connection->syncMark, 0);
  EXPECT_EQ(servers[2].connection->syncMark, 0);
  EXPECT_EQ(syncRequests(0), 1u);
  EXPECT_EQ(syncRequests(1), 0u);
  EXPECT_EQ(syncRequests(2), 0u);
  // A second flush before the await starts nothing new on the marked one.
  EXPECT_EQ(syncFlushNecessaryXClientRequests(), nullptr);
  EXPECT_EQ(syncRequests(0), 1u);

  std::atomic<bool> allAtOnce{false};
  std::thread answering = answerer({0}, &allAtOnce);
  EXPECT_EQ(syncAwaitNecessaryXClientRequests(), nullptr);
  answering.join();
  EXPECT_EQ(servers[0].connection->syncMark, 0);
  EXPECT_EQ(servers[0].connection->input.used, 0u);
  // Nothing marked: nothing awaited.
  EXPECT_EQ(syncAwaitNecessaryXClientRequests(), nullptr);
}
