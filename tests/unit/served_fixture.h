// The fixture of the request families' tests: requests run as the decoder
// runs them, against a scripted server.
//
// Ownership: the fixture makes its heads, client and server connection in
// SetUp and frees them, and resets the display context, in TearDown. Main
// thread.
#pragma once

#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/resource.h"
#include "heads_fixture.h"
#include "serverconn_fixture.h"

#include <initializer_list>
#include <memory>
#include <vector>

// A client of one server with two heads, its ids known on both.
class ServedRequests : public ServerConnectionTest {
protected:
  std::unique_ptr<Heads> heads;
  // A master display that made no ids: the id translations read its base
  // and mask.
  std::vector<uint64_t> masterDisplay = std::vector<uint64_t>(1024, 0);

  void SetUp() override {
    ServerConnectionTest::SetUp();
    heads = std::make_unique<Heads>(0x1fffff, 2);
    connect(1);
    resourceTransSet(client->number, &heads->heads[0], 0x400000);
    resourceTransSet(client->number, &heads->heads[1], 0x400000);
    // Online: composed answers wait for a round trip behind the server's.
    heads->serverRecord.masterDisplay = reinterpret_cast<struct _XDisplay *>(masterDisplay.data());
    servers[0].connection->server = heads->server;
  }
  void TearDown() override {
    servers[0].connection->server = nullptr;
    heads->serverRecord.masterDisplay = nullptr;
    ServerConnectionTest::TearDown();
  }
  uint32_t id(uint32_t low) const { return client->number << displayContext->clientIdShift | low; }
  uint32_t onHead(uint32_t clientId, uint32_t type, int head) {
    return xid2server(clientId, type, &heads->heads[static_cast<size_t>(head)]);
  }
  // Runs a request as the decoder would, then takes what the server got.
  void run(Bytes request) {
    storeField<uint16_t>(request.data() + 2, static_cast<uint16_t>(request.size() / 4));
    dispatchXRequest(client, request.data(), static_cast<uint32_t>(request.size()));
    pump(servers[0]);
  }
  static Bytes words(uint8_t major, uint8_t second, std::initializer_list<uint32_t> values) {
    Bytes r(4 + 4 * values.size(), 0);
    r[0] = major;
    r[1] = second;
    size_t at = 4;
    for (uint32_t v : values) {
      storeField<uint32_t>(r.data() + at, v);
      at += 4;
    }
    return r;
  }
};
