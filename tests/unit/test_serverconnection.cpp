// Server connections against a scripted fake server: request memory across
// the 16-bit wrap and across blocks, reply records, the two round trips, the
// request forms, and back-pressure with a client that stops reading.
#include "Proxy/connections/xdispatch.h"
#include "serverconn_fixture.h"
#include "Proxy/model/xscreen.h"
#include "XToolkit/misc.h"

#include "Base/logging.h"

#include <X11/X.h>
#include <X11/Xproto.h>

#include <string>
#include <thread>

namespace {

struct Seen {
  std::string kind;
  uint32_t clientSequence;
  uint16_t key;
  uint32_t echoed;
};
std::vector<Seen> seen;

// What the decoder handed each handler: the client's sequence it put into
// the message and the request key it matched.
void see(const char *kind, const XResponseCall &call, uint16_t echoAt) {
  seen.push_back({kind, loadField<uint16_t>(call.message + 2), call.connection->requestKey,
                  loadField<uint32_t>(call.message + echoAt)});
}
XStatus onEchoReply(XResponseCall &call) {
  see("reply", call, 8);
  return xOK;
}
XStatus onIdentifiedEvent(XResponseCall &call) {
  see("event", call, 4);
  return xOK;
}
XStatus onIdentifiedError(XResponseCall &call) {
  see("error", call, 4);
  return xOK;
}

int freed;
Word countFree(Word data) {
  freed += static_cast<int>(data);
  return 0;
}

// Two record types whose releases add up their weights.
struct CountedRecord {
  int weight;
};
struct OtherRecord {
  int weight;
};
struct AbsentRecord {
  int weight;
};
void releaseCounted(CountedRecord &record) { freed += record.weight; }
void releaseOther(OtherRecord &record) { freed += record.weight; }

} // namespace

// The fake server echoes, in every answer, the client sequence the proxy
// wrote into the request's body; the proxy must give each answer that same
// sequence and request key back, across 75,000 requests, across request
// blocks and across the wrap of both counters.
TEST_F(ServerConnectionTest, EveryAnswerFindsItsRequestAcrossBlocksAndTheWrap) {
  connect();
  ScriptedServer &s = servers[0];
  xDispatch->replyHandlers[xRequestKey(X_GetProperty, 0)] = onEchoReply;
  xDispatch->eventHandlers[PropertyNotify] = onIdentifiedEvent;
  xDispatch->errorHandlers[BadWindow] = onIdentifiedError;
  seen.clear();
  client->requestCount = 60000; // the client's counter wraps too
  uint32_t checked = 0;
  for (int batch = 0; batch < 15; ++batch) {
    s.requests.clear();
    for (int i = 0; i < 5000; ++i) {
      uint8_t major = i % 3 == 0 ? X_GetProperty : X_ChangeProperty;
      uint8_t *r = request(s.connection, major, 24);
      ASSERT_TRUE(r);
      storeField<uint32_t>(r + 4, client->requestCount & 0xffff);
    }
    // 5,000 written with nothing answered: one NoOp closed the first block.
    EXPECT_EQ(countXRequestMemoryBlocks(s.connection), 2u) << batch;
    pump(s);
    ASSERT_EQ(s.requests.size(), 5001u);
    int noOps = 0;
    uint32_t lastClient = 0;
    for (auto &r : s.requests) {
      uint16_t seq = static_cast<uint16_t>(r.sequence);
      if (r.bytes[0] == X_GetInputFocus) {
        ++noOps;
        s.reply(seq);
        s.unit(PropertyNotify, 0, seq, lastClient); // carries the NoOp's sequence
        continue;
      }
      lastClient = loadField<uint32_t>(r.bytes.data() + 4);
      if (r.bytes[0] == X_GetProperty)
        s.reply(seq, lastClient);
      else if (r.sequence % 7 == 0)
        s.unit(X_Error, BadWindow, seq, lastClient);
      else if (r.sequence % 5 == 0)
        s.unit(PropertyNotify, 0, seq, lastClient);
    }
    EXPECT_EQ(noOps, 1);
    s.deliver();
    EXPECT_EQ(countXRequestMemoryBlocks(s.connection), 1u);
  }
  EXPECT_GT(s.sequence, 70000u);
  for (auto &e : seen) {
    ASSERT_EQ(e.clientSequence & 0xffff, e.echoed) << e.kind;
    if (e.kind == "reply") {
      ASSERT_EQ(e.key, xRequestKey(X_GetProperty, 0));
    } else if (e.kind == "error") {
      ASSERT_EQ(e.key, xRequestKey(X_ChangeProperty, 0));
    }
    ++checked;
  }
  EXPECT_GT(checked, 30000u);
}

namespace {

// What each answer found: the client's sequence, the sequence the fake
// server echoed from the request's body, and the weight of the record its
// request left (0 for none); work that waited for the server shows as
// "work".
struct Found {
  std::string kind;
  uint32_t clientSequence = 0, echoed = 0;
  int weight = 0;
  bool operator==(const Found &) const = default;
};
std::ostream &operator<<(std::ostream &out, const Found &f) {
  return out << f.kind << " #" << f.clientSequence << " echo " << f.echoed << " record " << f.weight;
}
std::vector<Found> found;
void noteAnswer(const char *kind, XResponseCall &call, uint16_t echoAt) {
  const CountedRecord *record = findXReplyRecord<CountedRecord>(call);
  found.push_back({kind, loadField<uint16_t>(call.message + 2), loadField<uint32_t>(call.message + echoAt),
                   record ? record->weight : 0});
}
XStatus onFoundReply(XResponseCall &call) {
  noteAnswer("reply", call, 8);
  return xOK;
}
XStatus onFoundError(XResponseCall &call) {
  noteAnswer("error", call, 4);
  return xOK;
}

} // namespace

// The server is far behind: every request below was written before it
// answered any, more than 65,536 of them after the first, so the 16-bit
// sequence of an early answer also fits a later request. Each answer must
// still find its own request (its client sequence and its record), work
// waiting for the server must run between the answers it lies between,
// and the connection must go on; from the start of the counters and
// across the wrap of the server's 32-bit count. A request with a reply
// goes out at least once per block of request memory, which is what keeps
// two answers in a row close enough to widen one from the other.
TEST_F(ServerConnectionTest, AnswersFarBehindTheLastRequestWrittenFindTheirOwnRequest) {
  struct Case {
    const char *what;
    uint32_t start; // the server's count before the first request; a multiple of a block
  } cases[] = {{"from the start", 0}, {"across the wrap of the server's count", 0xffff0000u}};
  xDispatch->replyHandlers[xRequestKey(X_GetProperty, 0)] = onFoundReply;
  xDispatch->errorHandlers[BadValue] = onFoundError;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    if (client) {
      client->removedForReset = 1;
      removeXClient(client, "case over", 0);
      close(clientPeer);
      for (auto &old : servers)
        close(old.peer);
      servers.clear();
    }
    connect();
    ScriptedServer &s = servers[0];
    ServerConnection *c = s.connection;
    c->requestCount = c->lastResponseSequence = c->lastRememberedSequence = k.start;
    s.sequence = k.start;
    found.clear();
    auto echoed = [&](uint8_t major, int weight) {
      uint8_t *r = request(c, major, 24);
      storeField<uint32_t>(r + 4, client->requestCount & 0xffff);
      if (weight)
        keepXReplyRecord(c, nullptr, CountedRecord{weight});
      return client->requestCount & 0xffff;
    };
    uint32_t first = echoed(X_GetProperty, 1);
    uint32_t failed = echoed(X_ChangeProperty, 0);
    ASSERT_TRUE(whenXServerApplied(c, [](const Word *) { found.push_back({"work"}); }, {{0}}));
    for (int i = 0; i < 70000; ++i)
      ASSERT_TRUE(request(c, X_ChangeWindowAttributes));
    uint32_t last = echoed(X_GetProperty, 2);
    uint32_t lastFailed = echoed(X_ChangeProperty, 0);
    pump(s);
    uint32_t sinceReply = 0, longest = 0;
    for (const ScriptedServer::Request &r : s.requests) {
      uint16_t seq = static_cast<uint16_t>(r.sequence);
      bool echoes = r.bytes.size() == 24;
      if (ScriptedServer::isNoOp(r.bytes) || r.bytes[0] == X_GetProperty) {
        s.reply(seq, echoes ? loadField<uint32_t>(r.bytes.data() + 4) : 0);
        sinceReply = 0;
      } else {
        longest = std::max(longest, ++sinceReply);
        if (echoes)
          s.unit(X_Error, BadValue, seq, loadField<uint32_t>(r.bytes.data() + 4));
      }
    }
    EXPECT_GT(s.requests.size(), 70004u);
    EXPECT_LT(longest, xRequestMemorySlots);
    s.deliver();
    const std::vector<Found> expected = {{"reply", first, first, 1},
                                         {"work"},
                                         {"error", failed, failed, 0},
                                         {"reply", last, last, 2},
                                         {"error", lastFailed, lastFailed, 0}};
    EXPECT_EQ(found, expected);
    EXPECT_NE(c->decoder.need, xDecodeStopped);
    EXPECT_EQ(c->broken, 0);
    EXPECT_EQ(c->lastResponseSequence, c->requestCount);
    EXPECT_EQ(countXRequestMemoryBlocks(c), 1u);
  }
}

// A record stays with its request: an answer to it finds the records of
// their type, answers to later requests release those of earlier ones, the
// end of its answer releases its own, and the connection the rest. The
// sequences lie beyond 16 bits, as the server sends only their low half.
TEST_F(ServerConnectionTest, ReplyRecordsStayWithTheirRequestUntilItIsAnswered) {
  connect();
  ServerConnection *c = servers[0].connection;
  XHead head{};
  auto at = [&](uint32_t sequence) { c->lastRememberedSequence = sequence; };
  at(70000);
  keepXReplyRecord(c, nullptr, CountedRecord{1}, releaseCounted);
  at(70001);
  keepXReplyRecord(c, nullptr, CountedRecord{2}, releaseCounted);
  at(70002); // two records of one request
  keepXReplyRecord(c, &head, OtherRecord{4}, releaseOther);
  keepXReplyRecord(c, nullptr, CountedRecord{8}, releaseCounted);
  at(70003);
  keepXReplyRecord(c, nullptr, CountedRecord{16}, releaseCounted);
  at(70005);
  keepXReplyRecord(c, nullptr, CountedRecord{32}, releaseCounted);
  c->requestCount = 70005;
  c->lastResponseSequence = 69999; // answered up to there
  freed = 0;
  uint8_t event[32] = {PropertyNotify};
  auto answer = [&](uint32_t sequence) {
    storeField<uint16_t>(event + 2, static_cast<uint16_t>(sequence));
    return beginXResponse(c, event, sizeof event);
  };
  XResponseCall call = answer(70002);
  EXPECT_EQ(freed, 3); // 70000 and 70001 were answered before
  ASSERT_NE(findXReplyRecord<OtherRecord>(call), nullptr);
  EXPECT_EQ(findXReplyRecord<OtherRecord>(call)->weight, 4);
  ASSERT_NE(findXReplyRecord<CountedRecord>(call), nullptr);
  EXPECT_EQ(findXReplyRecord<CountedRecord>(call)->weight, 8);
  EXPECT_EQ(findXReplyRecord<AbsentRecord>(call), nullptr);
  EXPECT_EQ(call.head, &head); // the head its first record names
  // An event does not end its request's answer: the next finds them again.
  call = answer(70002);
  EXPECT_EQ(freed, 3);
  ASSERT_NE(findXReplyRecord<CountedRecord>(call), nullptr);
  endXRequestAnswer(c); // its reply or error came
  EXPECT_EQ(freed, 15);
  call = answer(70004); // nothing kept for it; 70003 has had its chance
  EXPECT_EQ(call.record, nullptr);
  EXPECT_EQ(findXReplyRecord<CountedRecord>(call), nullptr);
  EXPECT_EQ(freed, 31);
  endServerConnection(c); // the rest goes with the connection
  servers[0].connection = nullptr;
  EXPECT_EQ(freed, 63);
}

namespace {
std::vector<std::pair<uint32_t, Word>> callbacks;
void onRoundTrip(XResponseCall &call, Word argument) {
  callbacks.emplace_back(call.connection->answeredSequence, argument);
}
} // namespace

TEST_F(ServerConnectionTest, NoOpRoundTripRunsItsCallbackAndAlwaysReleasesItsArgument) {
  connect();
  ScriptedServer &s = servers[0];
  callbacks.clear();
  freed = 0;
  request(s.connection, X_ChangeProperty);
  ASSERT_TRUE(sendXNoOpWithReply(s.connection, onRoundTrip, 16, countFree));
  uint32_t n = s.connection->requestCount;
  EXPECT_EQ(n, 2u);
  ASSERT_TRUE(sendXNoOpWithReply(s.connection, onRoundTrip, 32, countFree));
  uint32_t unanswered = s.connection->requestCount;
  pump(s);
  ASSERT_EQ(s.requests.size(), 3u);
  EXPECT_EQ(s.requests[1].bytes, (Bytes{43, 0, 1, 0}));
  s.reply(static_cast<uint16_t>(n));
  s.deliver();
  ASSERT_EQ(callbacks.size(), 1u);
  EXPECT_EQ(callbacks[0], std::make_pair(n, Word{16}));
  EXPECT_EQ(freed, 16);
  EXPECT_EQ(unanswered, 3u);
  endServerConnection(s.connection);
  s.connection = nullptr;
  EXPECT_EQ(freed, 48); // never answered, still released
  EXPECT_EQ(callbacks.size(), 1u);
}

namespace {
std::vector<uint32_t> events;
XStatus onRecordedEvent(XResponseCall &call) {
  events.push_back(loadField<uint32_t>(call.message + 4));
  return xOK;
}
} // namespace

// Work that waits for the server to carry out the requests written before
// it runs just before the first response at or past them, whatever kind,
// and never for responses the server made earlier; a run of such work
// shares one NoOp round trip, written when the client's requests go out;
// work the server never got to is dropped, and every argument is freed.
TEST_F(ServerConnectionTest, WorkWaitingForTheServerRunsBeforeTheFirstResponsePastItsRequests) {
  connect();
  ScriptedServer &s = servers[0];
  xDispatch->eventHandlers[PropertyNotify] = onRecordedEvent;
  events.clear();
  freed = 0;
  auto work = [](const Word *words) { events.push_back(1000 + static_cast<uint32_t>(words[0])); };
  request(s.connection, X_ChangeWindowAttributes); // 1
  ASSERT_TRUE(whenXServerApplied(s.connection, work, {{1}}, countFree));
  request(s.connection, X_ChangeWindowAttributes); // 2
  request(s.connection, X_ChangeWindowAttributes); // 3
  ASSERT_TRUE(whenXServerApplied(s.connection, work, {{2}}, countFree));
  ASSERT_TRUE(whenXServerApplied(s.connection, work, {{4}}, countFree));
  EXPECT_EQ(sendXClientRequests(client), nullptr);
  EXPECT_EQ(sendXClientRequests(client), nullptr); // nothing new: no second NoOp
  pump(s);
  ASSERT_EQ(s.requests.size(), 4u);
  EXPECT_TRUE(ScriptedServer::isNoOp(s.requests[3].bytes));
  struct Step {
    bool reply;
    uint16_t sequence;
    uint32_t word; // an event's, as its handler records it
    std::vector<uint32_t> seen;
  };
  const Step steps[] = {
      {false, 0, 10, {10}},             // made before request 1
      {false, 1, 11, {1001, 11}},       // made after request 1
      {false, 2, 12, {12}},             // requests 2 and 3 not both done yet
      {true, 4, 0, {1002, 1004}},       // the NoOp's reply
      {false, 4, 13, {13}},             // nothing left to run
  };
  for (const Step &step : steps) {
    events.clear();
    if (step.reply)
      s.reply(step.sequence);
    else
      s.unit(PropertyNotify, 0, step.sequence, step.word);
    s.deliver();
    EXPECT_EQ(events, step.seen) << "response of sequence " << step.sequence;
  }
  EXPECT_EQ(freed, 7);
  events.clear();
  request(s.connection, X_ChangeWindowAttributes);
  ASSERT_TRUE(whenXServerApplied(s.connection, work, {{8}}, countFree));
  endServerConnection(s.connection);
  s.connection = nullptr;
  EXPECT_TRUE(events.empty()); // never carried out by the server: not run
  EXPECT_EQ(freed, 15);
}

// The ring of waiting work grows while its entries wrap around its end:
// all of them still run, in the order they were queued.
TEST_F(ServerConnectionTest, WaitingWorkKeepsItsOrderWhenItsRingGrowsWrapped) {
  connect();
  ScriptedServer &s = servers[0];
  events.clear();
  auto work = [](const Word *words) { events.push_back(static_cast<uint32_t>(words[0])); };
  auto queue = [&](uint32_t from, uint32_t to) {
    for (uint32_t i = from; i < to; ++i) {
      request(s.connection, X_ChangeWindowAttributes);
      ASSERT_TRUE(whenXServerApplied(s.connection, work, {{i}}));
    }
    EXPECT_EQ(sendXClientRequests(client), nullptr);
    pump(s);
  };
  std::vector<uint32_t> expected;
  queue(0, 50);
  s.reply(51); // the NoOp after requests 1 to 50
  s.deliver();
  for (uint32_t i = 0; i < 50; ++i)
    expected.push_back(i);
  EXPECT_EQ(events, expected);
  queue(50, 150);
  s.reply(152);
  s.deliver();
  for (uint32_t i = 50; i < 150; ++i)
    expected.push_back(i);
  EXPECT_EQ(events, expected);
}

// Work queued on a connection whose own client sends nothing more (a move
// the proxy makes for another client's sake) still gets its NoOp once the
// connection is flushed, and runs at its reply.
TEST_F(ServerConnectionTest, FlushedWorkWaitingForTheServerGetsItsRoundTrip) {
  connect();
  ScriptedServer &s = servers[0];
  events.clear();
  auto work = [](const Word *words) { events.push_back(1000 + static_cast<uint32_t>(words[0])); };
  request(s.connection, X_ConfigureWindow); // 1
  ASSERT_TRUE(whenXServerApplied(s.connection, work, {{1}}));
  EXPECT_EQ(flushServerConnection(s.connection), nullptr);
  pump(s);
  ASSERT_EQ(s.requests.size(), 2u);
  EXPECT_TRUE(ScriptedServer::isNoOp(s.requests[1].bytes));
  s.reply(2);
  s.deliver();
  EXPECT_EQ(events, std::vector<uint32_t>{1001});
}

// A long run of forwarded requests reaches the server while it is still
// being decoded: a first small piece at once, so that the server starts,
// then larger ones, never more than the largest left behind in the queue.
// A short run stays queued for the write after the decoding.
TEST_F(ServerConnectionTest, LongRunsOfRequestsReachTheServerWhileTheyAreDecoded) {
  connect();
  ScriptedServer &s = servers[0];
  client->decoder.need = 4; // past the set-up
  const Bytes bell = {X_Bell, 0, 1, 0};
  struct Case {
    uint32_t requests;
    uint32_t writtenAtLeast; // bytes the server has before the decoding ends
  } cases[] = {{200, 0}, {400, 1024}, {20000, 20000 * 4 - 16384 - 16 * 4}};
  uint32_t total = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.requests);
    for (uint32_t i = 0; i < c.requests; ++i)
      addBytesToBuffer(bell.data(), 4, &client->input);
    size_t before = s.requests.size();
    uint32_t counted = client->requestCount;
    // One turn of a client may end early on a slow machine: the rest waits
    // in its input, and only what was decoded counts.
    EXPECT_EQ(decodeXRequests(client, &client->decoder, &client->input), nullptr);
    uint32_t decoded = client->requestCount - counted;
    s.take();
    uint64_t written = 4 * (s.requests.size() - before);
    uint64_t queued = getOutBufferSize(&s.connection->output);
    // The proxy's own NoOps, one per few thousand requests, come in between.
    EXPECT_GE(written + queued, 4ull * decoded);
    EXPECT_LE(written + queued, 4ull * decoded + 4 * (decoded / 4000 + 1));
    if (decoded == c.requests) {
      EXPECT_GE(written, c.writtenAtLeast);
    }
    if (c.writtenAtLeast == 0) {
      EXPECT_EQ(written, 0u);
    }
    EXPECT_LE(queued, 16384u + 16 * 4);
    while (client->input.used)
      ASSERT_EQ(decodeXRequests(client, &client->decoder, &client->input), nullptr);
    pump(s);
    total += c.requests;
  }
  uint32_t bells = 0;
  for (const ScriptedServer::Request &r : s.requests) {
    if (ScriptedServer::isNoOp(r.bytes))
      continue;
    ASSERT_EQ(r.bytes, bell);
    ++bells;
  }
  EXPECT_EQ(bells, total);
}

// More work than the first ring holds, queued while older work is taken:
// it runs in the order it was queued, each at its own request.
TEST_F(ServerConnectionTest, WorkWaitingForTheServerKeepsItsOrderAsItsRingGrows) {
  connect();
  ScriptedServer &s = servers[0];
  xDispatch->eventHandlers[PropertyNotify] = onRecordedEvent;
  events.clear();
  auto work = [](const Word *words) { events.push_back(1000 + static_cast<uint32_t>(words[0])); };
  std::vector<uint32_t> expected;
  auto queue = [&](uint32_t from, uint32_t to) {
    for (uint32_t i = from; i < to; ++i) {
      request(s.connection, X_ChangeWindowAttributes); // sequence i + 1
      ASSERT_TRUE(whenXServerApplied(s.connection, work, {{i}}));
    }
  };
  queue(0, 50);
  s.unit(PropertyNotify, 0, 30, 1); // after request 30: the first 30 run
  s.deliver();
  for (uint32_t i = 0; i < 30; ++i)
    expected.push_back(1000 + i);
  expected.push_back(1);
  EXPECT_EQ(events, expected);
  queue(50, 300);
  EXPECT_EQ(sendXClientRequests(client), nullptr);
  pump(s);
  ASSERT_TRUE(ScriptedServer::isNoOp(s.requests.back().bytes));
  s.reply(static_cast<uint16_t>(s.requests.back().sequence));
  s.deliver();
  for (uint32_t i = 30; i < 300; ++i)
    expected.push_back(1000 + i);
  EXPECT_EQ(events, expected);
}

namespace {

// The server answers the synchronous round trip with an event before it, a
// reply of the same sequence that is not the sync reply, the sync reply,
// and an event behind it.
std::thread answerSyncWithNeighbours(ScriptedServer &s) {
  return std::thread([&s] {
    while (s.requests.empty()) {
      s.take();
      std::this_thread::yield();
    }
    uint16_t seq = static_cast<uint16_t>(s.requests.back().sequence);
    s.unit(PropertyNotify, 0, seq, 1);
    s.reply(seq, 0, 2); // same sequence, 40 bytes: not the sync reply
    s.reply(seq, 0, 1);
    memcpy(s.pendingOut.data() + s.pendingOut.size() - 4, "ARC", 4);
    s.unit(PropertyNotify, 0, seq, 2);
    size_t at = 0;
    while (at < s.pendingOut.size()) {
      ssize_t n = write(s.peer, s.pendingOut.data() + at, s.pendingOut.size() - at);
      if (n > 0)
        at += static_cast<size_t>(n);
    }
  });
}

} // namespace

// The synchronous wait cuts out only its 36-byte reply: the event before
// it, the reply of the same sequence that is not the sync reply, and the
// event behind it are decoded afterwards in their order.
TEST_F(ServerConnectionTest, SyncRoundTripLeavesEverythingElseInOrder) {
  connect();
  ScriptedServer &s = servers[0];
  xDispatch->eventHandlers[PropertyNotify] = onRecordedEvent;
  events.clear();
  std::vector<std::string> logged;
  static std::vector<std::string> *sink;
  sink = &logged;
  auto saved = logHook;
  logHook = [](LogType *type, const char *, int, const char *text) {
    if (type == logWarnings)
      sink->push_back(text);
  };
  std::thread server = answerSyncWithNeighbours(s);
  EXPECT_EQ(syncServerConnection(s.connection), nullptr);
  server.join();
  logHook = saved;
  EXPECT_EQ(s.requests.back().bytes, (Bytes{17, 0, 2, 0, 3, 0, 0, 0}));
  EXPECT_EQ(logged, std::vector<std::string>{"Not sync reply (seq overrun?)"});
  EXPECT_EQ(s.connection->input.used, 32u + 40u + 32u);
  EXPECT_TRUE(events.empty());
  execOrdersWithTimeout(5); // the before-select order decodes what is left
  EXPECT_EQ(events, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(s.connection->input.used, 0u);
}

// What the wait read past its reply is decoded even while reading the
// connection is paused (its client's output full, or a grab): no new bytes
// need to arrive for it, and the pause itself stays.
TEST_F(ServerConnectionTest, SyncRoundTripLeftoversAreDecodedWhileReadingIsPaused) {
  connect();
  ScriptedServer &s = servers[0];
  xDispatch->eventHandlers[PropertyNotify] = onRecordedEvent;
  events.clear();
  XClient grabber{};
  grabServer(&grabber); // another client holds the server
  ASSERT_EQ(s.connection->readOrder, nullptr);
  auto saved = logHook;
  logHook = [](LogType *, const char *, int, const char *) {};
  std::thread server = answerSyncWithNeighbours(s);
  syncServerConnection(s.connection);
  server.join();
  logHook = saved;
  EXPECT_TRUE(events.empty());
  execOrdersWithTimeout(5);
  EXPECT_EQ(events, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(s.connection->input.used, 0u);
  EXPECT_EQ(s.connection->readOrder, nullptr);
  ungrabServer();
  EXPECT_NE(s.connection->readOrder, nullptr);
}

// The whole round trip tells its failure, for the caller to report.
TEST_F(ServerConnectionTest, ASyncWithAServerGoneReportsTheBrokenConnection) {
  connect();
  ScriptedServer &s = servers[0];
  close(s.peer);
  s.peer = -1;
  auto saved = logHook;
  logHook = [](LogType *, const char *, int, const char *) {};
  Error e = syncServerConnection(s.connection);
  logHook = saved;
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e).rfind("Broken connection to X server by ", 0), 0u) << e;
}

TEST_F(ServerConnectionTest, ServerClosingDuringASyncWaitIsABrokenConnection) {
  connect();
  ScriptedServer &s = servers[0];
  ASSERT_EQ(syncServerConnectionAsync(s.connection), nullptr);
  close(s.peer);
  s.peer = -1;
  Error e = awaitSyncServerConnectionAsync(s.connection);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e).rfind("Broken connection to X server by ", 0), 0u) << e;
  servers.clear();
}

// The normal form up to 262,140 bytes; beyond it the extended form only
// where BIG-REQUESTS was enabled, and never beyond what the server takes.
TEST_F(ServerConnectionTest, LongRequestsTakeTheExtendedFormOnlyWhereTheServerAllowsIt) {
  connect();
  ScriptedServer &s = servers[0];
  s.connection->maxRequestBytes = 0x3fffc;
  uint8_t *normal = request(s.connection, X_PutImage, 0x3fffc);
  ASSERT_TRUE(normal);
  EXPECT_EQ(request(s.connection, X_PutImage, 0x40000), nullptr); // not enabled
  s.connection->bigRequests = 1;
  s.connection->maxBigRequestBytes = 0x80000;
  uint8_t *big = request(s.connection, X_PutImage, 0x40000);
  ASSERT_TRUE(big);
  big[4] = 0x5a; // the body keeps the offsets of the normal form
  EXPECT_EQ(request(s.connection, X_PutImage, 0x80000), nullptr); // beyond the server's limit
  pump(s);
  ASSERT_EQ(s.requests.size(), 2u);
  EXPECT_EQ(s.requests[0].bytes.size(), 0x3fffcu);
  EXPECT_EQ(loadField<uint16_t>(s.requests[0].bytes.data() + 2), 0xffff);
  EXPECT_EQ(s.requests[1].bytes.size(), 0x40004u);
  EXPECT_EQ(loadField<uint16_t>(s.requests[1].bytes.data() + 2), 0);
  EXPECT_EQ(loadField<uint32_t>(s.requests[1].bytes.data() + 4), 0x40004u / 4);
  EXPECT_EQ(s.requests[1].bytes[8], 0x5a);
  EXPECT_EQ(s.connection->requestCount, 2u);

  // A request the server would refuse is not written: the client gets
  // BadLength with the length for it.
  Bytes tooLong(0x80000, 0);
  tooLong[0] = X_PutImage;
  XStatus status;
  EXPECT_FALSE(writeXRequest(s.connection, tooLong.data(), 0x80000, &status));
  EXPECT_EQ(status.error, BadLength);
  EXPECT_EQ(status.badValue, 0x80000u);
  EXPECT_EQ(s.connection->requestCount, 2u);
}

// The set-up reply gives the connection its limits and starts BIG-REQUESTS:
// a QueryExtension, and on its answer the enable request, whose answer sets
// the extended limit.
TEST_F(ServerConnectionTest, SetupReplyEnablesBigRequests) {
  connect();
  ScriptedServer &s = servers[0];
  ServerConnection *c = s.connection;
  c->decoder.need = 0;
  ASSERT_EQ(writeXServerSetup(c, nullptr, 0, nullptr, 0), nullptr);
  pump(s);
  s.pendingIn.clear();
  s.requests.clear();
  Bytes setup(40, 0);
  setup[0] = 1;
  storeField<uint16_t>(setup.data() + 6, 8);
  storeField<uint32_t>(setup.data() + 12, 0x00400000);
  storeField<uint32_t>(setup.data() + 16, 0x001fffff);
  storeField<uint16_t>(setup.data() + 26, 0xffff);
  s.pendingOut = setup;
  s.deliver();
  EXPECT_EQ(c->resourceBase, 0x00400000u);
  EXPECT_EQ(c->resourceMask, 0x001fffffu);
  EXPECT_EQ(c->maxRequestBytes, 0x3fffcu);
  pump(s);
  ASSERT_EQ(s.requests.size(), 1u);
  EXPECT_EQ(s.requests[0].bytes[0], X_QueryExtension);
  EXPECT_EQ(std::string(s.requests[0].bytes.begin() + 8, s.requests[0].bytes.end()), "BIG-REQUESTS");
  s.reply(1, 0x8d01); // present, major opcode 141
  s.deliver();
  pump(s);
  ASSERT_EQ(s.requests.size(), 2u);
  EXPECT_EQ(s.requests[1].bytes, (Bytes{141, 0, 1, 0}));
  EXPECT_FALSE(c->bigRequests);
  s.reply(2, 0x400000);
  s.deliver();
  EXPECT_TRUE(c->bigRequests);
  EXPECT_EQ(c->maxBigRequestBytes, 0x1000000u);
}

// A client that stops reading while its server floods it with events: the
// server connection stops being read once the client's output passes its
// limit, and starts again when the client reads.
TEST_F(ServerConnectionTest, ClientThatStopsReadingKeepsTheProxysMemoryBounded) {
  connect();
  ScriptedServer &s = servers[0];
  xDispatch->eventHandlers[MotionNotify] = [](XResponseCall &call) {
    forwardXEvent(call, call.message, call.length, getXCoreEventSwapFormat(MotionNotify), 0);
    return xOK;
  };
  Bytes flood(32 * 2048, 0);
  for (size_t i = 0; i < flood.size(); i += 32)
    flood[i] = MotionNotify;
  uint64_t peak = 0;
  for (int round = 0; round < 400; ++round) {
    (void)!write(s.peer, flood.data(), flood.size());
    execOrdersWithTimeout(1);
    uint64_t size = getOutBufferSize(&client->output);
    peak = size > peak ? size : peak;
  }
  EXPECT_EQ(s.connection->readOrder, nullptr);
  EXPECT_GT(peak, clientOutputPauseSize / 2); // the flood did reach the client's queue
  EXPECT_LE(peak, clientOutputPauseSize + 2 * 65536 + xServerReadSize);
  EXPECT_LE(s.connection->input.size, 4u * 65536);
  // Reading resumes once the client drains its queue.
  clientReceived();
  EXPECT_NE(s.connection->readOrder, nullptr);
}

// A server connection holding more than 0x20000 bytes of output pauses the
// reading of its client until it is written.
TEST_F(ServerConnectionTest, FullServerOutputPausesTheClient) {
  connect();
  ScriptedServer &s = servers[0];
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(request(s.connection, X_PutImage, 4096));
  recalcXClientBandWidth(client);
  EXPECT_NE(client->readOrder, nullptr);
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(request(s.connection, X_PutImage, 4096));
  recalcXClientBandWidth(client);
  EXPECT_EQ(client->readOrder, nullptr);
  pump(s);
  EXPECT_NE(client->readOrder, nullptr);
}

// A client of the other byte order gets its replies swapped.
TEST_F(ServerConnectionTest, ClientOutputFollowsTheClientsByteOrder) {
  connect();
  uint8_t reply[32] = {1, 0, 0x34, 0x12, 2, 0, 0, 0, 0x78, 0x56, 0x34, 0x12};
  sendDataToXClient(reply, 32, "bbsii", client);
  client->decoder.swapped = 1;
  sendDataToXClient(reply, 32, "bbsii", client);
  Bytes got = clientReceived();
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 12), Bytes(reply, reply + 12));
  EXPECT_EQ(Bytes(got.begin() + 32, got.begin() + 44),
            (Bytes{1, 0, 0x12, 0x34, 0, 0, 0, 2, 0x12, 0x34, 0x56, 0x78}));
}

// The server connections read a name as the toolkit does, DECnet and IPv6
// forms included: one reading, so the same name never reaches two servers.
TEST(ServerConnectionNames, TheToolkitsReadingDecidesEveryForm) {
  struct Case {
    const char *name;
    bool decnet; // the toolkit's answer, refused for a server connection
    const char *host;
    int number;
  } cases[] = {
      {"host::0", true, "", 0},       {"::0", true, "", 0},
      {"tcp/host::1", true, "", 0},   {"::1:0", false, "::1", 0},
      {":::0", false, "::", 0},       {"tcp/::1:2.1", false, "::1", 2},
      {"fe80::1:3", false, "fe80::1", 3}, {"a:1/b:4", false, "b", 4},
  };
  for (const Case &c : cases) {
    XDisplayNameParts parts;
    ASSERT_TRUE(parseXDisplayName(c.name, &parts)) << c.name;
    EXPECT_EQ(parts.decnet, c.decnet) << c.name;
    char *host = nullptr;
    int number = -1;
    auto *r = transConnectXDisplay(c.name, nullptr, nullptr, &host, &number, nullptr, true);
    EXPECT_EQ(r == nullptr, c.decnet) << c.name;
    if (r) {
      EXPECT_STREQ(host, c.host) << c.name;
      EXPECT_STREQ(host, parts.host) << c.name;
      EXPECT_EQ(number, c.number) << c.name;
    }
    free(host);
  }
}

TEST(ServerConnectionNames, DisplayNamesParseAsTheClientLibraryReadsThem) {
  struct Case {
    const char *name;
    bool ok;
    const char *protocol, *host;
    int number, screen;
  } cases[] = {
      {":1", true, "local", "", 1, 0},         {":1.2", true, "local", "", 1, 2},
      {"unix:3", true, "local", "unix", 3, 0}, {"tcp/host:2.1", true, "tcp", "host", 2, 1},
      {"host:0", true, "tcp", "host", 0, 0},   {"host::1", false, "", "", 0, 0},
      {"host", false, "", "", 0, 0},           {":1.x", false, "", "", 0, 0},
      {":", false, "", "", 0, 0},              {":99999999", false, "", "", 0, 0},
  };
  for (const Case &c : cases) {
    char *protocol = nullptr, *host = nullptr;
    int number = -1, screen = -1;
    auto *r = transConnectXDisplay(c.name, nullptr, &protocol, &host, &number, &screen, true);
    EXPECT_EQ(r != nullptr, c.ok) << c.name;
    if (r && c.ok) {
      EXPECT_STREQ(protocol, c.protocol) << c.name;
      EXPECT_STREQ(host, c.host) << c.name;
      EXPECT_EQ(number, c.number) << c.name;
      EXPECT_EQ(screen, c.screen) << c.name;
    }
    free(protocol);
    free(host);
  }
}
