// Ordered delivery with two heads, each a scripted fake server on its own
// server connection of one client.
#include "serverconn_fixture.h"
#include "xserver_fixture.h"

#include "Proxy/connections/responsepacket.h"
#include "Proxy/model/xdisplay.h"
#include "Proxy/model/xserver.h"
#include "XToolkit/xtarget.h"
#include "XToolkit/region.h"

#include <X11/X.h>
#include <X11/Xproto.h>

namespace {

Region *nextRegion; // given with the next Expose the fake sends

// Response handlers as the protocol modules write them: the decoder has
// matched the message and given it the client's sequence; they forward.
XStatus onError(XResponseCall &call) {
  forwardXError(call, call.message, "bbsis");
  return xOK;
}
XStatus onReply(XResponseCall &call) {
  forwardXReply(call, call.message, call.length, "bbsii");
  return xOK;
}
XStatus onExpose(XResponseCall &call) {
  Region *region = nextRegion;
  nextRegion = nullptr;
  forwardXEvent(call, call.message, call.length, getXCoreEventSwapFormat(Expose), toWord(region));
  return xOK;
}

struct Message {
  uint8_t type;
  uint16_t sequence;
  uint16_t count; // of an Expose
  bool operator==(const Message &) const = default;
};

std::vector<Message> parse(const Bytes &b) {
  std::vector<Message> m;
  for (size_t at = 0; at + 32 <= b.size();) {
    m.push_back({b[at], loadField<uint16_t>(b.data() + at + 2),
                 b[at] == Expose ? loadField<uint16_t>(b.data() + at + 16) : uint16_t{0}});
    at += 32 + (b[at] == X_Reply ? 4 * loadField<uint32_t>(b.data() + at + 4) : 0);
  }
  return m;
}

// A 32-byte message of that type for that sequence, otherwise zero.
Bytes unitOf(uint8_t type, uint16_t sequence) {
  Bytes m(32, 0);
  m[0] = type;
  storeField<uint16_t>(m.data() + 2, sequence);
  return m;
}

class OrderedDelivery : public ServerConnectionTest {
protected:
  std::vector<size_t> answered; // NoOps answered per head

  void SetUp() override {
    ServerConnectionTest::SetUp();
    xDispatch->errorHandlers[BadMatch] = onError;
    xDispatch->replyHandlers[xRequestKey(X_GetProperty, 0)] = onReply;
    xDispatch->eventHandlers[Expose] = onExpose;
  }
  // Answers the head's NoOps not yet answered, at most `limit` of them.
  void answerNoOps(size_t head, size_t limit = 1000) {
    ScriptedServer &s = servers[head];
    pump(s);
    answered.resize(servers.size());
    size_t n = 0;
    for (size_t i = answered[head]; i < s.requests.size() && n < limit; ++i, answered[head] = i) {
      if (s.requests[i].bytes[0] == X_GetInputFocus) {
        s.reply(static_cast<uint16_t>(s.requests[i].sequence));
        ++n;
      }
    }
    s.deliver();
  }
};

} // namespace

// Request 1 fails on both heads, request 2 is answered by head 0 only, and
// request 3 exposes on both; head 1 answers first. The client sees one
// error, then the reply, then the exposures, the region split into three
// Expose events counting down, and nothing before both heads have passed
// each packet.
TEST_F(OrderedDelivery, TwoHeadsAnsweringInDifferentOrdersGiveTheClientItsOwnOrder) {
  connect(2);
  auto forward = [&](uint32_t sequence, uint8_t major, std::vector<size_t> heads) {
    client->requestCount = sequence;
    uint8_t r[8] = {major, 0, 2, 0};
    for (size_t h : heads)
      ASSERT_TRUE(forwardRequestToXServer(r, 8, servers[h].connection));
  };
  forward(1, X_ChangeWindowAttributes, {0, 1});
  forward(2, X_GetProperty, {0});
  forward(3, X_MapWindow, {0, 1});
  for (auto &s : servers)
    pump(s);
  // Both connections numbered the requests from 1.
  ScriptedServer &a = servers[0], &b = servers[1];
  ASSERT_EQ(b.requests.size(), 2u);

  b.unit(X_Error, BadMatch, 1);
  b.unit(Expose, 0, 2);
  nextRegion = newRegionByRect(0, 0, 10, 10); // given with head 1's Expose
  unionRegionWithRectangle(nextRegion, nextRegion, 20, 20, 5, 5);
  unionRegionWithRectangle(nextRegion, nextRegion, 40, 40, 5, 5);
  b.deliver();
  EXPECT_TRUE(clientReceived().empty()); // errors always wait for their round trips

  a.unit(X_Error, BadMatch, 1); // the same error again: dropped
  a.reply(2);
  a.unit(Expose, 0, 3);
  a.deliver();
  answerNoOps(0);
  EXPECT_TRUE(clientReceived().empty()); // head 1 has not passed any packet yet

  answerNoOps(1, 1); // head 1 passes the packet of request 1 only
  EXPECT_EQ(parse(clientReceived()), (std::vector<Message>{{X_Error, 1, 0}}));

  answerNoOps(1);
  EXPECT_EQ(parse(clientReceived()), (std::vector<Message>{{X_Reply, 2, 0},
                                                           {Expose, 3, 2},
                                                           {Expose, 3, 1},
                                                           {Expose, 3, 0},
                                                           {Expose, 3, 0}}));
  EXPECT_EQ(client->responsePackets, nullptr);
  // With nothing pending, responses go straight out again.
  forward(4, X_GetProperty, {0});
  pump(a);
  a.reply(static_cast<uint16_t>(a.requests.back().sequence));
  a.deliver();
  EXPECT_EQ(parse(clientReceived()), (std::vector<Message>{{X_Reply, 4, 0}}));
}

// Within a packet: structure events, then VisibilityNotify, then exposures,
// then the rest; an empty GraphicsExposure region becomes a NoExpose with
// the request's opcodes; a KeymapNotify not behind EnterNotify or FocusIn
// and a crossing event without its flag are not delivered.
TEST_F(OrderedDelivery, APacketDeliversItsKindsInTheirFixedOrder) {
  connect(1);
  // A request on the server, so what follows must wait for its answers.
  ASSERT_TRUE(request(servers[0].connection, X_MapWindow));
  client->requestCount = 5;
  auto event = [](uint8_t type) { return unitOf(type, 5); };
  Bytes reply = event(X_Reply);
  sendToXClient(reply.data(), 32, "bbsi", client);
  ResponsePacket *packet = findResponsePacket(client, 5);
  ASSERT_TRUE(packet);
  Bytes graphics = event(GraphicsExpose);
  storeField<uint32_t>(graphics.data() + 4, 0x00400001);
  storeField<uint16_t>(graphics.data() + 16, 0); // minor
  graphics[20] = X_CopyArea;
  addToResponsePacket(graphics.data(), 32, getXCoreEventSwapFormat(GraphicsExpose),
                      toWord(newRegionByRect(0, 0, 0, 0)), packet);
  for (uint8_t type : {uint8_t(KeymapNotify), uint8_t(VisibilityNotify), uint8_t(CreateNotify),
                       uint8_t(LeaveNotify), uint8_t(ConfigureNotify)})
    addToResponsePacket(event(type).data(), 32, "bbs", 0, packet);
  addToResponsePacket(event(EnterNotify).data(), 32, "bbs", responseCrossingWanted, packet);
  Bytes error = event(X_Error);
  addToResponsePacket(error.data(), 32, "bbsis", 0, packet);
  addToResponsePacket(error.data(), 32, "bbsis", 0, packet); // a second error: dropped
  answerNoOps(0);
  Bytes got = clientReceived();
  EXPECT_EQ(parse(got), (std::vector<Message>{{CreateNotify, 5, 0},
                                              {ConfigureNotify, 5, 0},
                                              {VisibilityNotify, 5, 0},
                                              {NoExpose, 5, 0},
                                              {X_Reply, 5, 0},
                                              {EnterNotify, 5, 0},
                                              {X_Error, 5, 0}}));
  ASSERT_GE(got.size(), 4 * 32u);
  EXPECT_EQ(loadField<uint32_t>(got.data() + 3 * 32 + 4), 0x00400001u);
  EXPECT_EQ(got[3 * 32 + 10], X_CopyArea);
}

// A packet completes even when no round trip can be made: a connection
// whose server is offline counts as answered at once.
TEST_F(OrderedDelivery, APacketCompletesWhenItsServerIsOffline) {
  connect(2);
  XServer offline{};
  servers[1].connection->server = &offline; // its master display is closed
  client->requestCount = 1;
  uint8_t r[8] = {X_ChangeWindowAttributes, 0, 2, 0};
  for (auto &s : servers)
    forwardRequestToXServer(r, 8, s.connection);
  pump(servers[0]);
  pump(servers[1]);
  servers[1].unit(X_Error, BadMatch, 1);
  servers[1].deliver();
  EXPECT_TRUE(clientReceived().empty()); // head 0 still owes its round trip
  answerNoOps(0);
  EXPECT_EQ(parse(clientReceived()), (std::vector<Message>{{X_Error, 1, 0}}));
  // With every connection offline the packet goes at once.
  servers[0].connection->server = &offline;
  client->requestCount = 3;
  uint8_t own[32] = {X_Error, BadValue, 3, 0};
  sendToXClient(own, 32, "bbsis", client);
  EXPECT_EQ(parse(clientReceived()), (std::vector<Message>{{X_Error, 3, 0}}));
  for (auto &s : servers)
    s.connection->server = nullptr;
}

// A sent event (send-event bit set) is delivered where it arrived among the
// replies and other events, even when it is an Expose; only the server's
// own exposures move ahead of them.
TEST_F(OrderedDelivery, SentEventsKeepTheirPlaceAmongTheOthers) {
  connect(1);
  ASSERT_TRUE(request(servers[0].connection, X_MapWindow));
  client->requestCount = 7;
  auto message = [](uint8_t type) { return unitOf(type, 7); };
  const char *exposeFormat = getXCoreEventSwapFormat(Expose);
  Bytes reply = message(X_Reply);
  ResponsePacket *packet = createAndSyncResponsePacket(client, 7);
  ASSERT_TRUE(packet);
  addToResponsePacket(reply.data(), 32, "bbsi", 0, packet);
  for (uint8_t type : {uint8_t(0x80 | Expose), uint8_t(0x80 | GraphicsExpose),
                       uint8_t(0x80 | ConfigureNotify), uint8_t(Expose)})
    addToResponsePacket(message(type).data(), 32, exposeFormat, 0, packet);
  answerNoOps(0);
  EXPECT_EQ(parse(clientReceived()), (std::vector<Message>{{Expose, 7, 0},
                                                           {X_Reply, 7, 0},
                                                           {0x80 | Expose, 7, 0},
                                                           {0x80 | GraphicsExpose, 7, 0},
                                                           {0x80 | ConfigureNotify, 7, 0}}));
}

// Delivered packets wait on the free list for reuse, and go when a master
// display closes and at a reset.
class PacketFreeList : public XvfbSuiteOf<OrderedDelivery> {
protected:
  // Delivers n packets at once: no connection of the client is online.
  void deliverPackets(uint16_t n) {
    XServer offline{};
    servers[0].connection->server = &offline;
    for (uint16_t i = 1; i <= n; ++i) {
      uint8_t own[32] = {X_Error, BadValue};
      storeField<uint16_t>(own + 2, i);
      ResponsePacket *packet = createAndSyncResponsePacket(client, i);
      ASSERT_TRUE(packet);
      addToResponsePacket(own, 32, "bbsis", 0, packet);
    }
    flushResponsePackets(client, nullptr);
    clientReceived();
    servers[0].connection->server = nullptr;
  }
};

TEST_F(PacketFreeList, EmptiedWhenAMasterDisplayClosesAndAtAReset) {
  connect(1);
  // A request on the server, so the messages below form packets.
  ASSERT_TRUE(request(servers[0].connection, X_MapWindow));
  deliverPackets(3);
  EXPECT_GE(countFreeResponsePackets(), 1u);
  XServer server{};
  XDisplayTarget target;
  initXDisplayTarget(&target);
  target.displayName = xvfb->name.c_str();
  target.connectTimeout = 5000;
  ASSERT_EQ(XfsOpenDisplay(&target, nullptr, &server.masterDisplay), nullptr);
  closeMasterDisplay(&server, false);
  EXPECT_EQ(server.masterDisplay, nullptr);
  EXPECT_EQ(countFreeResponsePackets(), 0u);

  deliverPackets(2);
  EXPECT_GE(countFreeResponsePackets(), 1u);
  removeXProxyResources(); // no master display is open
  EXPECT_EQ(countFreeResponsePackets(), 0u);
}
