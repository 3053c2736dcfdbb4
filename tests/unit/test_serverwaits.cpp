// A request that waits for its client's servers (waitsForXServers): it is
// kept while a NoOp round trip goes out, nothing behind it is decoded, and
// it runs again, once, in the proxy's byte order, when the answer has come,
// its answer in sequence order before those of the requests behind it. A
// client that leaves, or whose server connection breaks, meanwhile goes at
// once with everything it kept. Plain forwarded round trips beside them
// change nothing in the kernel's wait set. Driven through socketpairs by
// the order loop, with a scripted server.
#include "serverconn_fixture.h"

#include "Proxy/connections/xdispatch.h"

#include <X11/Xproto.h>

namespace {

constexpr uint8_t waitingMajor = 200;

struct Run {
  uint16_t sequence;
  uint32_t field;
  bool waited;
};
std::vector<Run> runs;

// Waits for the servers, then answers with a reply of its own that carries
// the request's field.
XStatus onWaitingRequest(XCall &call) {
  bool waits = waitsForXServers(call);
  uint32_t field = loadField<uint32_t>(call.request + 4);
  runs.push_back({static_cast<uint16_t>(call.client->requestCount), field, waits});
  if (waits)
    return xOK;
  uint8_t reply[32] = {};
  storeField<uint32_t>(reply + 8, field);
  replyToXCall(call, reply, sizeof reply, "bbsiiiiiiii");
  return xOK;
}
// Eight bytes with one 32-bit field, swapped and checked by the dispatcher.
const XRequestRow waitingRow{.protocol = &xext::xinerama::GetState::row, .handler = onWaitingRequest,
                             .module = "xinerama"};

class ServerWaits : public ServerConnectionTest {
protected:
  bool bigEndian = false;

  void SetUp() override {
    ServerConnectionTest::SetUp();
    connect(1);
    client->decoder.need = 4;
    client->established = 1;
    for (unsigned second = 0; second < 256; ++second)
      xDispatch->requestRows[xRequestKey(waitingMajor, static_cast<uint8_t>(second))] = &waitingRow;
    runs.clear();
  }
  void TearDown() override {
    unregisterXMajorOpcode(waitingMajor);
    ServerConnectionTest::TearDown();
  }
  Bytes clientRequest(uint8_t major, uint16_t units, uint32_t field = 0) {
    Bytes r(4u * units, 0);
    r[0] = major;
    storeField<uint16_t>(r.data() + 2, units);
    if (units > 1)
      storeField<uint32_t>(r.data() + 4, field);
    if (bigEndian) {
      std::swap(r[2], r[3]);
      if (units > 1) {
        std::swap(r[4], r[7]);
        std::swap(r[5], r[6]);
      }
    }
    return r;
  }
  void clientSends(const Bytes &bytes) {
    ASSERT_EQ(write(clientPeer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void loop(int passes = 20) {
    for (int i = 0; i < passes; ++i)
      execOrdersWithTimeout(2);
  }
  // The GetInputFocus requests the server has seen (the NoOp round trips
  // and the client's own), their sequences.
  std::vector<uint32_t> inputFocusRequests() {
    servers[0].take();
    std::vector<uint32_t> sequences;
    for (auto &r : servers[0].requests)
      if (ScriptedServer::isNoOp(r.bytes))
        sequences.push_back(r.sequence);
    return sequences;
  }
  // The server answers the GetInputFocus requests from the `from`th on, and
  // the loop runs; how many it has answered.
  size_t answerInputFocus(size_t from) {
    std::vector<uint32_t> seen = inputFocusRequests();
    for (size_t i = from; i < seen.size(); ++i)
      servers[0].writeNoOpReply(static_cast<uint16_t>(seen[i]));
    loop();
    return seen.size();
  }
  // The replies the client got: their sequences and their first data word.
  std::vector<std::pair<uint16_t, uint32_t>> repliesToClient() {
    Bytes got = clientReceived();
    std::vector<std::pair<uint16_t, uint32_t>> replies;
    for (size_t at = 0; at + 32 <= got.size();) {
      const uint8_t *unit = got.data() + at;
      auto word = [&](size_t offset) {
        uint32_t v = loadField<uint32_t>(unit + offset);
        return bigEndian ? __builtin_bswap32(v) : v;
      };
      uint16_t sequence = loadField<uint16_t>(unit + 2);
      if (bigEndian)
        sequence = __builtin_bswap16(sequence);
      EXPECT_EQ(unit[0], X_Reply) << "at " << at;
      replies.push_back({sequence, word(8)});
      at += 32 + 4 * size_t{word(4)};
    }
    return replies;
  }
};

} // namespace

// The request and the client's next one, in either byte order: only the
// round trip reaches the server until its answer; then the request runs
// once more with the same field, and the next one goes to the server; the
// client's replies come in its order.
TEST_F(ServerWaits, TheRequestRunsAgainOnceTheServerAnsweredAndTheNextWaitsBehindIt) {
  for (bool swapped : {false, true}) {
    SCOPED_TRACE(swapped ? "most significant byte first" : "least significant byte first");
    bigEndian = swapped;
    client->decoder.swapped = swapped;
    client->requestCount = 0;
    runs.clear();
    servers[0].requests.clear();
    clientSends(clientRequest(waitingMajor, 2, 0x01020304));
    clientSends(clientRequest(X_GetInputFocus, 1));
    loop();
    std::vector<uint32_t> seen = inputFocusRequests();
    ASSERT_EQ(seen.size(), 1u) << "the round trip alone, the next request held back";
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].waited);
    EXPECT_NE(client->suspended.request, nullptr);

    size_t answered = answerInputFocus(0);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_FALSE(runs[1].waited);
    EXPECT_EQ(runs[1].sequence, runs[0].sequence) << "counted once";
    EXPECT_EQ(runs[1].field, 0x01020304u) << "swapped once";
    EXPECT_EQ(client->suspended.request, nullptr);
    // The proxy's reply waits for a round trip of its own; the next request
    // went to the server behind it.
    answered = answerInputFocus(answered);
    answerInputFocus(answered);
    EXPECT_EQ(inputFocusRequests().size(), 3u);
    std::vector<std::pair<uint16_t, uint32_t>> expected = {{1, 0x01020304u}, {2, 0}};
    EXPECT_EQ(repliesToClient(), expected);
  }
}

// Requests that wait, sent one behind the other: once the first has run
// again, the next is decoded in the same pass (and starts its own wait),
// not a buffered-decode delay later, so a pipelined stream of them costs a
// round trip each and no more.
TEST_F(ServerWaits, TheRequestBehindAResumedOneIsDecodedAtOnce) {
  Bytes both = clientRequest(waitingMajor, 2, 1);
  Bytes second = clientRequest(waitingMajor, 2, 2);
  both.insert(both.end(), second.begin(), second.end());
  clientSends(both);
  loop();
  ASSERT_EQ(runs.size(), 1u);
  std::vector<uint32_t> seen = inputFocusRequests();
  ASSERT_EQ(seen.size(), 1u);
  servers[0].writeNoOpReply(static_cast<uint16_t>(seen[0]));
  for (int i = 0; i < 500 && runs.size() < 2; ++i)
    execOrdersWithTimeout(1);
  ASSERT_GE(runs.size(), 2u);
  ASSERT_EQ(runs.size(), 3u) << "the second request was decoded with the first one's resumption";
  EXPECT_FALSE(runs[1].waited);
  EXPECT_TRUE(runs[2].waited);
  EXPECT_EQ(runs[2].field, 2u);
  EXPECT_NE(client->suspended.request, nullptr);
}

// A client that leaves while its request waits goes at once: its number,
// its server connection and the kept request with it.
TEST_F(ServerWaits, AClientLeavingWhileItWaitsGoesAtOnce) {
  uint32_t number = client->number;
  clientSends(clientRequest(waitingMajor, 2, 7));
  loop();
  ASSERT_NE(client->suspended.request, nullptr);
  std::vector<uint32_t> seen = inputFocusRequests();
  ASSERT_EQ(seen.size(), 1u);
  close(clientPeer);
  clientPeer = -1;
  loop();
  EXPECT_EQ(findXClientByNumber(number), nullptr);
  uint8_t byte;
  EXPECT_EQ(read(servers[0].peer, &byte, 1), 0) << "its server connection is closed";
  loop();
  EXPECT_EQ(runs.size(), 1u) << "the kept request went with it";
}

// A server connection that breaks while a request waits takes its client
// with it, the kept request too.
TEST_F(ServerWaits, AServerConnectionBreakingWhileItWaitsEndsTheClient) {
  uint32_t number = client->number;
  clientSends(clientRequest(waitingMajor, 2, 7));
  loop();
  ASSERT_NE(client->suspended.request, nullptr);
  close(servers[0].peer);
  servers[0].peer = -1;
  loop();
  EXPECT_EQ(findXClientByNumber(number), nullptr);
  uint8_t byte;
  EXPECT_EQ(read(clientPeer, &byte, 1), 0) << "the client's socket is closed";
  EXPECT_EQ(runs.size(), 1u);
}

// Without a server connection that can answer, nothing waits.
TEST_F(ServerWaits, NothingWaitsWithoutAServerToAnswer) {
  servers[0].connection->broken = 1;
  clientSends(clientRequest(waitingMajor, 2, 9));
  loop(2);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_FALSE(runs[0].waited);
  EXPECT_EQ(client->suspended.request, nullptr);
  servers[0].connection->broken = 0;
}

// The servers' answer comes in, and before the loop's next pass could run
// the request again its client decodes on (the request runs there) and its
// next request starts a wait of its own, then the client goes: nothing of
// it runs on a later pass (under the sanitizers a use after free fails).
TEST_F(ServerWaits, AClientGoingBeforeTheResumingPassLeavesNothingToRun) {
  Bytes both = clientRequest(waitingMajor, 2, 1);
  Bytes second = clientRequest(waitingMajor, 2, 2);
  both.insert(both.end(), second.begin(), second.end());
  clientSends(both);
  loop();
  ASSERT_EQ(runs.size(), 1u);
  std::vector<uint32_t> seen = inputFocusRequests();
  ASSERT_EQ(seen.size(), 1u);
  servers[0].writeNoOpReply(static_cast<uint16_t>(seen[0]));
  onXResponsesToReadAndDecode(toWord(servers[0].connection)); // not the loop: no pass runs
  ASSERT_NE(client->suspended.resumeOrder, nullptr);
  onXRequestsInBufferToDecode(toWord(client));
  ASSERT_EQ(runs.size(), 3u) << "the first ran again, the second started its wait";
  client->removedForReset = 1; // the loop goes on: no reset for the last client
  removeXClient(client, "test", 0);
  client = nullptr;
  loop();
  EXPECT_EQ(runs.size(), 3u);
}

// Forwarded round trips, one at a time and a pipelined batch, through the
// order loop: each request reaches the server and each answer the client
// with the replies in order, and once the loop runs steadily not one of
// them changes the kernel's wait set, as neither side waits to be
// writeable for what its socket takes at once.
TEST_F(ServerWaits, ForwardedRoundTripsLeaveTheKernelsWaitSetAlone) {
  struct Case {
    const char *name;
    int batch; // requests sent before the server answers
  };
  const Case cases[] = {{"one at a time", 1}, {"a pipelined batch", 64}};
  size_t answered = 0;
  uint16_t expected = 0;
  // A first round trip sets up what the steady state keeps.
  clientSends(clientRequest(X_GetInputFocus, 1));
  loop(2);
  answered = answerInputFocus(answered);
  ASSERT_EQ(repliesToClient().size(), 1u);
  ++expected;
  uint64_t changes = getOrderWaitSetChanges();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 8; ++round) {
      for (int i = 0; i < c.batch; ++i)
        clientSends(clientRequest(X_GetInputFocus, 1));
      size_t seen = 0;
      for (int pass = 0; pass < 200 && seen < answered + static_cast<size_t>(c.batch); ++pass) {
        execOrdersWithTimeout(1);
        seen = inputFocusRequests().size();
      }
      ASSERT_EQ(seen, answered + static_cast<size_t>(c.batch));
      answered = answerInputFocus(answered);
      auto replies = repliesToClient();
      ASSERT_EQ(replies.size(), static_cast<size_t>(c.batch));
      for (auto [sequence, word] : replies)
        EXPECT_EQ(sequence, ++expected);
    }
    EXPECT_EQ(getOrderWaitSetChanges(), changes);
  }
}
