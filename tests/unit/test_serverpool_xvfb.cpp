// Server connections made ahead, against a real Xvfb: they are set up in
// the loop's idle time, a client takes one only where its own set-up
// message would have been the one sent, the server's reply is then
// decoded for the client as on its own connection, the pool refills, a
// refusing server is not served ahead, and closing leaves no descriptor.
#include "serverconn_fixture.h"
#include "xserver_fixture.h"

#include "Base/base.h"
#include "Proxy/connections/serverpool.h"
#include "Proxy/connections/xsetup.h"
#include "Proxy/model/context.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/model/xserver.h"

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>

namespace {

// The credentials the proxy holds of its own for the server: none when
// empty.
std::string ownCookie;

bool testServerAuthorization(const char *, uint16_t, uint16_t, int, XCredentials *out) {
  *out = {};
  if (ownCookie.empty())
    return false;
  static const char name[] = "MIT-MAGIC-COOKIE-1";
  out->name = static_cast<char *>(malloc(sizeof name));
  out->data = static_cast<uint8_t *>(malloc(ownCookie.size()));
  memcpy(out->name, name, sizeof name);
  out->nameLength = sizeof name - 1;
  memcpy(out->data, ownCookie.data(), ownCookie.size());
  out->dataLength = static_cast<uint16_t>(ownCookie.size());
  return true;
}

int openDescriptors() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d))
      ++n;
    closedir(d);
  }
  return n;
}

class ServerPool : public XvfbSuiteOf<ServerConnectionTest> {
protected:
  XServer server{};
  Display *master = nullptr;
  decltype(upcalls.getServerAuthorization) savedAuthorization = nullptr;

  void SetUp() override {
    ServerConnectionTest::SetUp();
    savedAuthorization = upcalls.getServerAuthorization;
    upcalls.getServerAuthorization = testServerAuthorization;
    ownCookie.clear();
    master = XOpenDisplay(xvfb->name.c_str());
    ASSERT_TRUE(master);
    useServer(xvfb->name, master);
  }
  void TearDown() override {
    closeXServerConnectionPool();
    ServerConnectionTest::TearDown();
    proxy.servers = nullptr;
    upcalls.getServerAuthorization = savedAuthorization;
    if (master)
      XCloseDisplay(master);
  }
  void useServer(const std::string &name, Display *display) {
    proxy.servers = nullptr;
    server = XServer{};
    snprintf(server.displayName, sizeof server.displayName, "%s", name.c_str());
    server.masterDisplay = display;
    List<XServer>::append(proxy.servers, &server);
  }
  // Runs the loop until the pool holds `count` connections the server has
  // accepted (or a few seconds have passed); how many it holds.
  uint32_t runUntilAccepted(uint32_t count) {
    uint32_t accepted = 0;
    for (int pass = 0; pass < 500; ++pass) {
      countPooledServerConnections(&server, &accepted);
      if (accepted >= count)
        break;
      execOrdersWithTimeout(10);
    }
    return accepted;
  }
  // A server's set-up answer: Success with a resource-id base of
  // 0x00600000, or Failed with `reason`.
  static Bytes setupAnswer(bool accepts, const std::string &reason) {
    Bytes answer;
    if (accepts) {
      answer.assign(40, 0);
      answer[0] = 1;
      storeField<uint16_t>(answer.data() + 6, 8);
      storeField<uint32_t>(answer.data() + 12, 0x00600000);
      storeField<uint32_t>(answer.data() + 16, 0x001fffff);
      storeField<uint16_t>(answer.data() + 26, 0xffff);
    } else {
      answer.assign(8 + ((reason.size() + 3) & ~size_t(3)), 0);
      answer[1] = static_cast<uint8_t>(reason.size());
      storeField<uint16_t>(answer.data() + 2, 11);
      storeField<uint16_t>(answer.data() + 6, static_cast<uint16_t>((answer.size() - 8) / 4));
      memcpy(answer.data() + 8, reason.data(), reason.size());
    }
    return answer;
  }
  // Accepts the oldest connection waiting on a fake server's listener and
  // reads its set-up message; -1 when none came.
  static int acceptSetUp(int listener) {
    fcntl(listener, F_SETFL, 0);
    int peer = accept(listener, nullptr, nullptr);
    EXPECT_GE(peer, 0);
    Bytes setup(12);
    EXPECT_EQ(read(peer, setup.data(), setup.size()), 12);
    EXPECT_EQ(setup[0], 'l');
    return peer;
  }
  // Once the pool is closed: every other connection it had made to the
  // fake server ends, as the server sees.
  static void expectTheRestEnd(int listener) {
    fcntl(listener, F_SETFL, O_NONBLOCK);
    for (int other; (other = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
      uint8_t b[64];
      pollfd p{other, POLLIN, 0};
      EXPECT_EQ(poll(&p, 1, 2000), 1);
      while (read(other, b, sizeof b) > 0) {
      }
      EXPECT_EQ(read(other, b, sizeof b), 0);
      close(other);
    }
  }
  void fillPool() {
    openXServerConnectionPool();
    for (int pass = 0; pass < 50 && countPooledServerConnections(&server) < xServerConnectionsAhead;
         ++pass)
      execOrdersWithTimeout(5);
    ASSERT_EQ(countPooledServerConnections(&server), xServerConnectionsAhead);
  }
  static XSetupMessage setupWith(const std::string &name, std::string &data) {
    XSetupMessage m{};
    m.majorVersion = 11;
    m.name = reinterpret_cast<const uint8_t *>(name.data());
    m.nameLength = static_cast<uint16_t>(name.size());
    m.data = reinterpret_cast<uint8_t *>(data.data());
    m.dataLength = static_cast<uint16_t>(data.size());
    return m;
  }
};

} // namespace

TEST_F(ServerPool, ATakenConnectionIsSetUpForItsClientAndThePoolRefills) {
  openXServerConnectionPool();
  ASSERT_EQ(runUntilAccepted(xServerConnectionsAhead), xServerConnectionsAhead);
  connect(0);
  std::string none;
  ServerConnection *c = takePooledServerConnection(client, &server, setupWith("", none));
  ASSERT_TRUE(c);
  ASSERT_EQ(client->serverConnectionCount, 1u);
  EXPECT_EQ(client->serverConnections[0], c);
  EXPECT_EQ(c->client, client);
  EXPECT_EQ(countPooledServerConnections(&server), xServerConnectionsAhead - 1);

  // The server's reply, read ahead, is decoded for the client as on a
  // connection opened for it: the connection takes its limits and the
  // client gets the proxy's reply.
  client->setupRepliesAwaited = 1;
  for (int pass = 0; pass < 500 && !(client->established && c->bigRequests); ++pass)
    execOrdersWithTimeout(10);
  EXPECT_TRUE(c->established);
  EXPECT_TRUE(client->established);
  EXPECT_NE(c->resourceMask, 0u);
  EXPECT_NE(c->resourceBase, 0u);
  EXPECT_TRUE(c->bigRequests);
  Bytes got = clientReceived();
  ASSERT_GE(got.size(), 8u);
  EXPECT_EQ(got[0], 1); // Success
  EXPECT_EQ(loadField<uint32_t>(got.data() + xproto::Setup::resourceIdBase),
            client->number << displayContext->clientIdShift);

  // Taken connections are made again; each one is a connection of its own
  // with the server, with its own resource-id base.
  EXPECT_EQ(runUntilAccepted(xServerConnectionsAhead), xServerConnectionsAhead);
  XClient *first = client;
  int firstPeer = clientPeer;
  connect(0);
  ServerConnection *d = takePooledServerConnection(client, &server, setupWith("", none));
  ASSERT_TRUE(d);
  client->setupRepliesAwaited = 1;
  for (int pass = 0; pass < 500 && !d->established; ++pass)
    execOrdersWithTimeout(10);
  EXPECT_TRUE(d->established);
  EXPECT_NE(d->resourceBase, first->serverConnections[0]->resourceBase);
  EXPECT_NE(d->fd, first->serverConnections[0]->fd);
  close(firstPeer);
}

TEST_F(ServerPool, AClientTakesOneOnlyWhereItsSetUpMessageWouldHaveBeenTheOneSent) {
  struct Case {
    const char *what;
    std::string ownWhenMade, ownWhenTaken; // the proxy's credentials
    std::string clientName, clientData;    // the client's
    bool taken;
  };
  const std::string cookie(16, 'k'), other(16, 'o');
  const Case cases[] = {
      {"no credentials anywhere", "", "", "", "", true},
      {"the client's own credentials would go to the server", "", "", "MIT-MAGIC-COOKIE-1", cookie,
       false},
      {"the proxy's credentials, whatever the client sent", cookie, cookie, "MIT-MAGIC-COOKIE-1",
       other, true},
      {"the proxy's credentials changed meanwhile", cookie, other, "", "", false},
      {"the proxy has credentials now, not then", "", cookie, "", "", false},
      {"the proxy had credentials then, not now", cookie, "", "", "", false},
  };
  connect(0);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    closeXServerConnectionPool();
    ownCookie = k.ownWhenMade;
    openXServerConnectionPool();
    ASSERT_EQ(runUntilAccepted(xServerConnectionsAhead), xServerConnectionsAhead);
    ownCookie = k.ownWhenTaken;
    std::string data = k.clientData;
    uint32_t before = client->serverConnectionCount;
    ServerConnection *c = takePooledServerConnection(client, &server, setupWith(k.clientName, data));
    EXPECT_EQ(c != nullptr, k.taken);
    EXPECT_EQ(client->serverConnectionCount, before + (k.taken ? 1 : 0));
    EXPECT_EQ(countPooledServerConnections(&server), xServerConnectionsAhead - (k.taken ? 1 : 0));
  }
}

TEST_F(ServerPool, ClosingThePoolClosesItsConnectionsAndStopsTheRefill) {
  int before = openDescriptors();
  openXServerConnectionPool();
  ASSERT_EQ(runUntilAccepted(xServerConnectionsAhead), xServerConnectionsAhead);
  EXPECT_EQ(openDescriptors(), before + static_cast<int>(xServerConnectionsAhead));
  closeXServerConnectionPool();
  EXPECT_EQ(countPooledServerConnections(&server), 0u);
  for (int pass = 0; pass < 20; ++pass)
    execOrdersWithTimeout(5);
  EXPECT_EQ(countPooledServerConnections(&server), 0u);
  EXPECT_EQ(openDescriptors(), before);
  // A client finds nothing to take and starts no refill either.
  connect(0);
  std::string none;
  EXPECT_EQ(takePooledServerConnection(client, &server, setupWith("", none)), nullptr);
  execOrdersWithTimeout(5);
  EXPECT_EQ(countPooledServerConnections(&server), 0u);
}

TEST_F(ServerPool, AServerThatRefusesTheConnectionsMadeAheadIsNotServedAheadAgain) {
  // An Xvfb that wants a cookie the pool does not send.
  char path[] = "/tmp/zelvo-pool-auth-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::string add = "xauth -q -f " + std::string(path) +
                    " add :999 . 0123456789abcdef0123456789abcdef >/dev/null 2>&1";
  ASSERT_EQ(system(add.c_str()), 0);
  TestXvfb guarded;
  ASSERT_TRUE(guarded.start({"-auth", path}));
  // The pool only asks that the server's master display is open.
  useServer(guarded.name, master);
  openXServerConnectionPool();
  for (int pass = 0; pass < 300 && displayContext->serverPool.notAhead.empty(); ++pass)
    execOrdersWithTimeout(10);
  EXPECT_EQ(displayContext->serverPool.notAhead.size(), 1u);
  for (int pass = 0; pass < 20; ++pass)
    execOrdersWithTimeout(5);
  EXPECT_EQ(countPooledServerConnections(&server), 0u);
  connect(0);
  std::string none;
  EXPECT_EQ(takePooledServerConnection(client, &server, setupWith("", none)), nullptr);
  execOrdersWithTimeout(5);
  EXPECT_EQ(countPooledServerConnections(&server), 0u);
  // A new run tries again.
  closeXServerConnectionPool();
  EXPECT_TRUE(displayContext->serverPool.notAhead.empty());
  unlink(path);
}

TEST_F(ServerPool, ATakenConnectionTheServerHadNotAnsweredGetsTheServersAnswerForItsClient) {
  // A server that accepts connections and answers only when the test says.
  int number = -1;
  int listener = listenOnFreeDisplay(870 + getpid() % 40, 930, &number);
  ASSERT_GE(listener, 0);
  const std::string reason = "Authorization required";
  struct Case {
    const char *what;
    bool accepts;
  };
  for (const Case &k : {Case{"accepted", true}, Case{"refused", false}}) {
    SCOPED_TRACE(k.what);
    useServer(":" + std::to_string(number), master);
    fillPool();
    connect(0);
    std::string none;
    ServerConnection *c = takePooledServerConnection(client, &server, setupWith("", none));
    ASSERT_TRUE(c);
    client->setupRepliesAwaited = 1;
    // The oldest connection made is the one taken: the first the server accepts.
    int peer = acceptSetUp(listener);
    ASSERT_GE(peer, 0);
    Bytes answer = setupAnswer(k.accepts, reason);
    ASSERT_EQ(write(peer, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    for (int pass = 0; pass < 200 && proxy.clients && !client->established; ++pass)
      execOrdersWithTimeout(5);
    if (k.accepts) {
      ASSERT_TRUE(proxy.clients);
      EXPECT_TRUE(client->established);
      EXPECT_EQ(c->resourceBase, 0x00600000u);
      Bytes got = clientReceived();
      ASSERT_GE(got.size(), 8u);
      EXPECT_EQ(got[0], 1);
      client->removedForReset = 1; // so that its end asks for no reset
      removeXClient(client, "case over", 0);
    } else {
      // Passed on as the client's own connection would have had it.
      EXPECT_EQ(proxy.clients, nullptr);
      Bytes got(answer.size() + 8);
      ssize_t n = read(clientPeer, got.data(), got.size());
      got.resize(n > 0 ? static_cast<size_t>(n) : 0);
      EXPECT_EQ(got, answer);
    }
    client = nullptr;
    close(clientPeer);
    clientPeer = -1;
    closeXServerConnectionPool();
    // What the pool still held is gone: the server sees it end.
    expectTheRestEnd(listener);
    close(peer);
  }
  close(listener);
}

// A client that took a connection from the pool and is then refused (its
// next server cannot be reached) gets the proxy's Failed reply and nothing
// after it, whatever its taken connection's server answers meanwhile: no
// server's refusal behind the proxy's, no set-up of the connection for a
// client on its way out.
TEST_F(ServerPool, ARefusedClientGetsOneReplyWhateverItsTakenConnectionHearsLater) {
  int number = -1;
  int listener = listenOnFreeDisplay(870 + getpid() % 40, 930, &number);
  ASSERT_GE(listener, 0);
  auto savedCheck = upcalls.checkClientAuthorization;
  upcalls.checkClientAuthorization = [](XClient *, const uint8_t *, uint16_t, const uint8_t *,
                                        uint16_t) -> const char * { return nullptr; };
  XServer unreachable{};
  snprintf(unreachable.name, sizeof unreachable.name, "%s", "nowhere:987");
  // A name that does not parse fails at once, with no connection retries.
  snprintf(unreachable.displayName, sizeof unreachable.displayName, "%s", "no display here");
  const std::string refusal = "Cannot connect to X server nowhere:987";
  for (bool accepts : {true, false}) {
    SCOPED_TRACE(accepts ? "the server accepts" : "the server refuses");
    useServer(":" + std::to_string(number), master);
    List<XServer>::append(proxy.servers, &unreachable);
    fillPool();
    connect(0);
    Bytes message = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    processXConnectionSetup(client, message.data(), static_cast<uint32_t>(message.size()));
    ASSERT_EQ(client->serverConnectionCount, 1u);
    ServerConnection *taken = client->serverConnections[0];
    EXPECT_EQ(client->decoder.need, xDecodeStopped);
    int peer = acceptSetUp(listener);
    ASSERT_GE(peer, 0);
    Bytes answer = setupAnswer(accepts, "Authorization required");
    ASSERT_EQ(write(peer, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    // The loop writes what the client is sent; the client may not be there
    // to ask any more.
    Bytes got;
    for (int pass = 0; pass < 40; ++pass) {
      execOrdersWithTimeout(5);
      uint8_t b[256];
      for (ssize_t n; (n = read(clientPeer, b, sizeof b)) > 0;)
        got.insert(got.end(), b, b + n);
    }
    ASSERT_GE(got.size(), 8u);
    EXPECT_EQ(got[0], 0); // Failed
    EXPECT_EQ(std::string(got.begin() + 8, got.begin() + 8 + got[1]), refusal);
    EXPECT_EQ(got.size(), 8 + ((refusal.size() + 3) & ~size_t(3))) << "a second reply followed";
    ASSERT_EQ(proxy.clients, client) << "gone on the server's answer, not the proxy's refusal";
    EXPECT_FALSE(taken->established);
    EXPECT_EQ(client->established, 0);
    // Nothing more was asked of the server for it (no extension query).
    uint8_t b[64];
    EXPECT_LT(recv(peer, b, sizeof b, MSG_DONTWAIT), 0);
    client->removedForReset = 1;
    removeXClient(client, "case over", 0);
    client = nullptr;
    close(clientPeer);
    clientPeer = -1;
    closeXServerConnectionPool();
    expectTheRestEnd(listener);
    close(peer);
  }
  upcalls.checkClientAuthorization = savedCheck;
  close(listener);
}
