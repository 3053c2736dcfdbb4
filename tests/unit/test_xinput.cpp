// XInputExtension through the proxy with a scripted server of two heads on
// one meta screen: the version the module agrees, requests to the window's
// copies, device events and the valuator events that follow them, and the
// events every head's window copy reports.
#include "heads_fixture.h"
#include "serverconn_fixture.h"

#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/window.h"
#include "Proxy/registry/xext.h"
#include "Proxy/requests/requests.h"
#include "Xext/xinput.h"

#include <X11/X.h>
#include <X11/Xproto.h>

#include <memory>
#include <vector>

namespace {

namespace x = xext::xinput;

constexpr uint8_t inputMajor = 131, firstEvent = 66, firstError = 129;
constexpr uint8_t xtestPointer = 4, moreEvents = 0x80;
uint32_t serverVersion = 2 * 64 + 4;

class InputExtension : public ServerConnectionTest {
protected:
  std::unique_ptr<Heads> heads;
  std::vector<uint64_t> masterDisplay = std::vector<uint64_t>(1024, 0);
  XWindow *window = nullptr;
  XExtensionRecord *record = nullptr;
  size_t answered = 0;

  void SetUp() override {
    ServerConnectionTest::SetUp();
    heads = std::make_unique<Heads>(0x1fffff, 2);
    heads->screen.rect = {0, 0, 2048, 768};
    heads->heads[0].logicalRect = heads->heads[0].serverRect = {0, 0, 1024, 768};
    heads->heads[1].logicalRect = {1024, 0, 1024, 768};
    heads->heads[1].serverRect = {0, 0, 1024, 768};
    connect(1);
    for (XHead &h : heads->heads)
      resourceTransSet(client->number, &h, 0x400000);
    heads->serverRecord.masterDisplay = reinterpret_cast<struct _XDisplay *>(masterDisplay.data());
    servers[0].connection->server = heads->server;
    XWindow *root = createRootWindowRecord(&heads->screen, heads->screen.rootWindow);
    ASSERT_NE(root, nullptr);
    // Across the seam: x 1000 to 1200.
    window = CreateWindow(id(5), root, 1000, 100, 200, 100, 0, InputOutput, 0, client);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(AddResource(id(5), resourceWindow, window));
    setXInputVersionReader([] { return serverVersion; });
    record = initXExtension("XInputExtension", 0, inputMajor, firstEvent, firstError);
    ASSERT_NE(record, nullptr);
  }
  void TearDown() override {
    setXInputVersionReader(nullptr);
    serverVersion = 2 * 64 + 4;
    servers[0].connection->server = nullptr;
    heads->serverRecord.masterDisplay = nullptr;
    ServerConnectionTest::TearDown();
  }
  uint32_t id(uint32_t low) const { return client->number << displayContext->clientIdShift | low; }
  uint32_t onHead(uint32_t clientId, int head) {
    return xid2server(clientId, resourceWindow, &heads->heads[static_cast<size_t>(head)]);
  }
  uint32_t serverRoot(int head) const { return heads->heads[static_cast<size_t>(head)].serverRoot; }
  // A request as the decoder runs it: what the server got for it.
  std::vector<Bytes> run(Bytes request) {
    storeField<uint16_t>(request.data() + 2, static_cast<uint16_t>(request.size() / 4));
    size_t before = servers[0].requests.size();
    dispatchXRequest(client, request.data(), static_cast<uint32_t>(request.size()));
    pump(servers[0]);
    std::vector<Bytes> got;
    for (size_t i = before; i < servers[0].requests.size(); ++i)
      if (!ScriptedServer::isNoOp(servers[0].requests[i].bytes))
        got.push_back(servers[0].requests[i].bytes);
    return got;
  }
  // Answers the round trips that hold the client's answers back.
  void settle() {
    ScriptedServer &s = servers[0];
    pump(s);
    for (; answered < s.requests.size(); ++answered)
      if (ScriptedServer::isNoOp(s.requests[answered].bytes))
        s.reply(static_cast<uint16_t>(s.requests[answered].sequence));
    s.deliver();
  }
  Bytes request(uint8_t minor, size_t size) {
    Bytes r(size, 0);
    r[0] = inputMajor;
    r[1] = minor;
    return r;
  }
  void send(const Bytes &unit) {
    servers[0].pendingOut.insert(servers[0].pendingOut.end(), unit.begin(), unit.end());
    servers[0].deliver();
  }
  std::vector<Bytes> received() {
    settle();
    Bytes all = clientReceived();
    std::vector<Bytes> units;
    for (size_t at = 0; at + 32 <= all.size(); at += 32)
      units.emplace_back(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + 32));
    return units;
  }
  // The sequence of the last request on the server, for its events.
  uint16_t lastSequence() {
    client->requestCount++;
    uint8_t noOperation[4] = {X_NoOperation, 0, 1, 0};
    EXPECT_TRUE(forwardRequestToXServer(noOperation, 4, servers[0].connection));
    pump(servers[0]);
    return static_cast<uint16_t>(servers[0].connection->requestCount);
  }
  Bytes deviceEvent(uint8_t offset, uint16_t sequence, uint32_t root, int head, int x, uint8_t device) {
    namespace e = x::DeviceButtonPressEvent;
    Bytes event(32, 0);
    event[0] = static_cast<uint8_t>(firstEvent + offset);
    event[e::detail] = 1;
    storeField<uint16_t>(event.data() + 2, sequence);
    storeField<uint32_t>(event.data() + e::time, 1234);
    storeField<uint32_t>(event.data() + e::root, root);
    storeField<uint32_t>(event.data() + e::event, onHead(id(5), head));
    storeField<int16_t>(event.data() + e::rootX, static_cast<int16_t>(x));
    storeField<int16_t>(event.data() + e::rootY, 150);
    storeField<int16_t>(event.data() + e::eventX, 34);
    storeField<int16_t>(event.data() + e::eventY, 50);
    event[e::sameScreen] = 1;
    event[e::deviceId] = device;
    return event;
  }
  Bytes valuators(uint16_t sequence, uint8_t device) {
    Bytes event(32, 0);
    event[0] = static_cast<uint8_t>(firstEvent + x::DeviceValuatorEvent::number);
    event[x::DeviceValuatorEvent::deviceId] = device;
    storeField<uint16_t>(event.data() + 2, sequence);
    event[x::DeviceValuatorEvent::numValuators] = 2;
    return event;
  }
};

const XRequestRow *rowOf(uint8_t minor) { return findXRequestRow(xRequestKey(inputMajor, minor)); }

} // namespace

TEST_F(InputExtension, OffersAtMostItsOwnVersionAndNoneOfXInput2) {
  EXPECT_EQ(record->version, 69); // 1.5 from a server with 2.4
  const XRequestRow *unsupported = getXDefaultRows().unsupported;
  EXPECT_NE(rowOf(x::GetDeviceProperty::opcode), unsupported);
  for (uint8_t minor : {x::XIQueryVersion::opcode, x::XIWarpPointer::opcode, x::XIGrabDevice::opcode}) {
    std::vector<Bytes> sent = run(request(minor, 36));
    EXPECT_TRUE(sent.empty()) << int(minor);
    std::vector<Bytes> got = received();
    ASSERT_EQ(got.size(), 1u) << int(minor);
    EXPECT_EQ(got[0][0], X_Error);
    EXPECT_EQ(got[0][1], BadRequest);
    EXPECT_STREQ(getXRequestName(inputMajor, minor), findXProtocolRequest(findXProtocolModule("xinput"), minor)->fullName);
  }
}

TEST_F(InputExtension, AnOlderServerLowersTheVersionAndLeavesItsLaterPartsOut) {
  xeRemoveExtension(record);
  serverVersion = 64 + 3;
  record = initXExtension("XInputExtension", 0, inputMajor, firstEvent, firstError);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->version, 67);
  const XRequestRow *unsupported = getXDefaultRows().unsupported;
  EXPECT_EQ(rowOf(x::ListDeviceProperties::opcode), unsupported);
  EXPECT_EQ(rowOf(x::GetDeviceProperty::opcode), unsupported);
  EXPECT_NE(rowOf(x::QueryDeviceState::opcode), unsupported);
  EXPECT_EQ(record->eventCount, x::DevicePresenceNotifyEvent::number);
  // The reply of GetExtensionVersion names the agreed version.
  Bytes version = request(x::GetExtensionVersion::opcode, 8 + 16);
  storeField<uint16_t>(version.data() + x::GetExtensionVersion::nameLen, 15);
  memcpy(version.data() + 8, "XInputExtension", 15);
  ASSERT_EQ(run(version).size(), 1u);
  ScriptedServer &s = servers[0];
  s.reply(static_cast<uint16_t>(s.connection->requestCount), 2 | 4 << 16, 0, x::GetExtensionVersion::opcode);
  s.deliver();
  lastSequence();
  std::vector<Bytes> got = received();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(loadField<uint16_t>(got[0].data() + x::GetExtensionVersionReply::serverMajor), 1);
  EXPECT_EQ(loadField<uint16_t>(got[0].data() + x::GetExtensionVersionReply::serverMinor), 3);
}

TEST_F(InputExtension, SelectionsGoToEveryCopyAndCountsAreChecked) {
  Bytes select = request(x::SelectExtensionEvent::opcode, 12 + 8);
  storeField<uint32_t>(select.data() + x::SelectExtensionEvent::window, id(5));
  storeField<uint16_t>(select.data() + x::SelectExtensionEvent::numClasses, 2);
  std::vector<Bytes> sent = run(select);
  ASSERT_EQ(sent.size(), 2u);
  for (int head = 0; head < 2; ++head)
    EXPECT_EQ(loadField<uint32_t>(sent[static_cast<size_t>(head)].data() + x::SelectExtensionEvent::window),
              onHead(id(5), head));
  // Three classes announced in a request of two; a window the proxy does
  // not know; two events announced in a SendExtensionEvent of one.
  storeField<uint16_t>(select.data() + x::SelectExtensionEvent::numClasses, 3);
  EXPECT_TRUE(run(select).empty());
  storeField<uint16_t>(select.data() + x::SelectExtensionEvent::numClasses, 2);
  storeField<uint32_t>(select.data() + x::SelectExtensionEvent::window, id(77));
  EXPECT_TRUE(run(select).empty());
  Bytes sendEvent = request(x::SendExtensionEvent::opcode, 16 + 32);
  storeField<uint32_t>(sendEvent.data() + x::SendExtensionEvent::destination, id(5));
  sendEvent[x::SendExtensionEvent::numEvents] = 2;
  EXPECT_TRUE(run(sendEvent).empty());
  std::vector<Bytes> got = received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0][1], BadLength);
  EXPECT_EQ(got[1][1], BadWindow);
  EXPECT_EQ(loadField<uint32_t>(got[1].data() + 4), id(77));
  EXPECT_EQ(got[2][1], BadLength);
}

// A device event on the second head reaches the client on the meta screen;
// the valuator events after one that is dropped go with it, and no others.
TEST_F(InputExtension, DeviceEventsAndTheirValuators) {
  uint16_t sequence = lastSequence();
  constexpr uint8_t press = x::DeviceButtonPressEvent::number;
  const uint32_t unknownRoot = 0x7777;
  send(deviceEvent(press, sequence, serverRoot(1), 1, 10, xtestPointer | moreEvents));
  send(valuators(sequence, xtestPointer)); // follows a kept event: kept
  send(deviceEvent(press, sequence, unknownRoot, 1, 10, xtestPointer | moreEvents)); // dropped
  send(valuators(sequence, xtestPointer | moreEvents));                              // with it
  send(valuators(sequence, xtestPointer));                                           // with it
  send(valuators(sequence, xtestPointer)); // the dropped event's valuators ended: kept
  send(deviceEvent(press, sequence, unknownRoot, 1, 10, 5 | moreEvents)); // dropped
  send(valuators(sequence, xtestPointer)); // another device's: kept
  std::vector<Bytes> got = received();
  ASSERT_EQ(got.size(), 4u);
  namespace e = x::DeviceButtonPressEvent;
  const Bytes &event = got[0];
  EXPECT_EQ(event[0], firstEvent + press);
  EXPECT_EQ(loadField<uint32_t>(event.data() + e::root), heads->screen.rootWindow);
  EXPECT_EQ(loadField<uint32_t>(event.data() + e::event), id(5));
  EXPECT_EQ(loadField<int16_t>(event.data() + e::rootX), 1034);
  EXPECT_EQ(loadField<int16_t>(event.data() + e::eventX), 34);
  EXPECT_EQ(loadField<uint32_t>(event.data() + e::time), 1234u);
  EXPECT_EQ(event[e::deviceId], xtestPointer | moreEvents);
  EXPECT_EQ(loadField<uint16_t>(event.data() + 2), static_cast<uint16_t>(client->requestCount));
  for (size_t i = 1; i < got.size(); ++i)
    EXPECT_EQ(got[i][0], firstEvent + x::DeviceValuatorEvent::number) << i;
}

// Every selecting copy reports a device's presence or properties: the
// client hears each change once; a sent event passes as it came.
TEST_F(InputExtension, EventsOfEveryCopyComeOnce) {
  uint16_t sequence = lastSequence();
  auto presence = [&](uint8_t device, bool sent) {
    Bytes event(32, 0);
    event[0] = static_cast<uint8_t>((firstEvent + x::DevicePresenceNotifyEvent::number) | (sent ? 0x80 : 0));
    storeField<uint16_t>(event.data() + 2, sequence);
    storeField<uint32_t>(event.data() + x::DevicePresenceNotifyEvent::time, 99);
    event[x::DevicePresenceNotifyEvent::deviceId] = device;
    return event;
  };
  send(presence(8, false));
  send(presence(8, false));
  send(presence(9, false));
  send(presence(9, false));
  send(presence(9, true));
  std::vector<Bytes> got = received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0][x::DevicePresenceNotifyEvent::deviceId], 8);
  EXPECT_EQ(got[1][x::DevicePresenceNotifyEvent::deviceId], 9);
  EXPECT_EQ(got[2][0] & 0x80, 0x80);
}
