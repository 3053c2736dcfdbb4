// The request and response decoders, the dispatch tables, the handler
// template and the swap formats, driven through a socketpair like a client.
#include "Base/logging.h"
#include "Base/orders.h"
#include "Proxy/connections/clients.h"
#include "Proxy/connections/clientio.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/wire/xcore.h"
#include "Proxy/requests/requests.h"
#include "access_fixture.h"
#include "Proxy/process/xproxy.h"
#include "Proxy/connections/xsetup.h"
#include "Proxy/wire/byteswap.h"

#include <X11/Xproto.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Seen {
  uint16_t key;
  uint32_t length;
  Bytes bytes;
};
std::vector<Seen> seen;

XStatus recordRequest(XCall &call) {
  uint32_t length = call.length;
  seen.push_back({xRequestKey(call.request[0], call.request[1]), length,
                  Bytes(call.request, call.request + (length ? length : 4))});
  return xOK;
}
const XRequestRow recordRow{.handler = recordRequest};

// A handler behind a protocol row (exact, 8 bytes, one 32-bit field): the
// dispatcher swaps and checks it before the handler sees it.
const XRequestRow templateRow{.protocol = &xext::xinerama::GetState::row, .handler = recordRequest,
                              .module = "xinerama"};

// A row in every slot of a major.
void setRow(uint8_t major, const XRequestRow *row) {
  for (unsigned second = 0; second < 256; ++second)
    xDispatch->requestRows[xRequestKey(major, static_cast<uint8_t>(second))] = row;
}

Bytes request(uint8_t major, uint8_t second, uint32_t units, bool bigEndian = false) {
  Bytes r(units ? units * 4 : 4, 0);
  r[0] = major;
  r[1] = second;
  uint16_t n = static_cast<uint16_t>(units);
  r[2] = bigEndian ? n >> 8 : n & 0xff;
  r[3] = bigEndian ? n & 0xff : n >> 8;
  for (size_t i = 4; i < r.size(); ++i)
    r[i] = static_cast<uint8_t>(i);
  return r;
}

Bytes bigRequest(uint8_t major, uint8_t second, uint32_t units) {
  Bytes r(units >= 2 ? units * 4 : 8, 0);
  r[0] = major;
  r[1] = second;
  storeField<uint32_t>(r.data() + 4, units);
  for (size_t i = 8; i < r.size(); ++i)
    r[i] = static_cast<uint8_t>(i);
  return r;
}

Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A client on one end of a socketpair; the test is the other end.
class ClientStream : public ::testing::Test {
protected:
  int peer = -1;
  XClient *client = nullptr;

  void SetUp() override {
    initOrders();
    resetDisplayContext();
    useHostAccessAlone();
    seen.clear();
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer = fds[1];
    fcntl(peer, F_SETFL, O_NONBLOCK);
    client = newXClientOnDescriptor(fds[0], nullptr, true);
    ASSERT_NE(client, nullptr);
    client->decoder.need = 4; // past the set-up unless a test says otherwise
  }

  void TearDown() override {
    if (client) {
      client->removedForReset = 1;
      removeXClient(client, "test over", 0);
    }
    close(peer);
    endAuthorizationChecks();
    resetDisplayContext();
    freeOrders();
  }

  void send(const Bytes &b) {
    if (!b.empty()) {
      ASSERT_EQ(write(peer, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }
    onXRequestsToReadAndDecode(toWord(client));
  }

  // Everything the proxy queued for the client.
  Bytes received() {
    if (client)
      flushXClientResponses(client, 1000);
    Bytes all;
    uint8_t chunk[4096];
    for (ssize_t n; (n = read(peer, chunk, sizeof chunk)) > 0;)
      all.insert(all.end(), chunk, chunk + n);
    return all;
  }

  struct XErrorSeen {
    uint8_t code, major;
    uint16_t minor, sequence;
    uint32_t bad;
  };
  static std::vector<XErrorSeen> errors(const Bytes &b, bool bigEndian = false) {
    std::vector<XErrorSeen> out;
    for (size_t at = 0; at + 32 <= b.size(); at += 32) {
      const uint8_t *e = b.data() + at;
      EXPECT_EQ(e[0], 0) << "not an error at " << at;
      uint16_t seq = loadField<uint16_t>(e + 2), minor = loadField<uint16_t>(e + 8);
      uint32_t bad = loadField<uint32_t>(e + 4);
      if (bigEndian) {
        seq = swapCard16(seq);
        minor = swapCard16(minor);
        bad = swapCard32(bad);
      }
      out.push_back({e[1], e[10], minor, seq, bad});
    }
    return out;
  }
};

} // namespace

TEST_F(ClientStream, RequestsFrameTheSameAtEverySplitAndInOneRead) {
  setRow(200, &recordRow);
  client->bigRequests = 1;
  Bytes stream = request(200, 1, 1) + request(200, 2, 3) + bigRequest(200, 3, 1) +
                 bigRequest(200, 4, 5) + request(200, 5, 2);
  send(stream);
  std::vector<Seen> whole = seen;
  ASSERT_EQ(whole.size(), 5u);
  EXPECT_EQ(whole[2].length, 4u); // extended length 1 counts as 8 bytes
  EXPECT_EQ(whole[3].length, 16u);
  EXPECT_EQ(client->input.used, 0u);

  for (size_t split = 1; split < stream.size(); ++split) {
    seen.clear();
    send(Bytes(stream.begin(), stream.begin() + static_cast<long>(split)));
    send(Bytes(stream.begin() + static_cast<long>(split), stream.end()));
    ASSERT_EQ(seen.size(), whole.size()) << "split at " << split;
    for (size_t i = 0; i < whole.size(); ++i) {
      EXPECT_EQ(seen[i].key, whole[i].key) << "split at " << split;
      EXPECT_EQ(seen[i].bytes, whole[i].bytes) << "split at " << split;
    }
  }
}

TEST_F(ClientStream, BigRequestsReachTheHandlerAsIfTheirHeaderHeldTheLength) {
  setRow(200, &recordRow);
  client->bigRequests = 1;
  send(bigRequest(200, 9, 4));
  ASSERT_EQ(seen.size(), 1u);
  // major, second byte, the zero length, then the body right after.
  EXPECT_EQ(seen[0].bytes, (Bytes{200, 9, 0, 0, 8, 9, 10, 11, 12, 13, 14, 15}));
  // Without BIG-REQUESTS a zero length is a 4-byte request of length 0.
  seen.clear();
  client->bigRequests = 0;
  send(Bytes{200, 1, 0, 0} + request(200, 2, 1));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].length, 0u);
  EXPECT_EQ(seen[1].key, xRequestKey(200, 2));
}

TEST_F(ClientStream, OversizedBigRequestIsRefusedAtOnceAndItsBodyNeverHeld) {
  setRow(200, &recordRow);
  client->bigRequests = 1;
  const uint32_t units = xBigRequestLimit / 4 + 1;
  Bytes head(8, 0);
  head[0] = 200;
  head[1] = 6;
  storeField<uint32_t>(head.data() + 4, units);
  send(head);
  auto errs = errors(received());
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].code, 16); // BadLength with the length in bytes
  EXPECT_EQ(errs[0].bad, units * 4u);
  EXPECT_EQ(errs[0].major, 200);
  EXPECT_EQ(errs[0].minor, 0); // no extension holds 200
  EXPECT_EQ(errs[0].sequence, 1);
  // The body is dropped as it comes, the buffer stays small.
  Bytes chunk(60000, 0xAB);
  uint64_t left = units * 4ull - 8;
  while (left > chunk.size()) {
    send(chunk);
    left -= chunk.size();
    ASSERT_LT(client->input.size, 1u << 20);
  }
  send(Bytes(left, 0xAB) + request(200, 7, 1));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].key, xRequestKey(200, 7));
  EXPECT_EQ(client->requestCount, 2u);
  // An extended length of 2^30 units or more cannot wrap into a small one.
  storeField<uint32_t>(head.data() + 4, 0x40000000u);
  send(head);
  errs = errors(received());
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].bad, 0xffffffffu);
}

TEST_F(ClientStream, TheRequestKeySelectsTheHandler) {
  setRow(5, &recordRow);
  registerXExtensionRows(130, &templateRow, 1); // minor 1 of major 130
  xDispatch->requestRows[xRequestKey(130, 7)] = &recordRow;
  send(request(5, 0, 1) + request(5, 77, 1) + request(130, 7, 1) + request(130, 9, 1) +
       request(0, 3, 1) + request(120, 0, 1) + request(126, 4, 2) + request(127, 0, 1));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].key, xRequestKey(5, 0));
  EXPECT_EQ(seen[1].key, xRequestKey(5, 77)); // any second byte under a core major
  EXPECT_EQ(seen[2].key, xRequestKey(130, 7));
  auto errs = errors(received());
  ASSERT_EQ(errs.size(), 4u);
  // An unclaimed minor of an extension: BadRequest, bad value 0 and the
  // minor opcode, as a server sends them.
  EXPECT_EQ(errs[0].code, 1);
  EXPECT_EQ(errs[0].bad, 0u);
  EXPECT_EQ(errs[0].minor, 9);
  EXPECT_EQ(errs[0].sequence, 4);
  // Invalid core majors: BadRequest, bad value 0, and no minor opcode for a
  // core request.
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(errs[i].code, 1);
    EXPECT_EQ(errs[i].bad, 0u);
    EXPECT_EQ(errs[i].minor, 0);
  }
  EXPECT_EQ(errs[1].major, 0);
  EXPECT_EQ(errs[2].major, 120);
  EXPECT_EQ(errs[3].major, 126);
  EXPECT_EQ(client->requestCount, 8u); // NoOperation is counted and absorbed
}

TEST_F(ClientStream, EveryCoreRowIsFilled) {
  for (unsigned key = 0; key < 65536; ++key) {
    ASSERT_NE(xDispatch->requestRows[key], nullptr) << key;
    ASSERT_NE(xDispatch->replyHandlers[key], nullptr) << key;
  }
  const XDefaultRows &defaults = getXDefaultRows();
  // A core major holds its own request's row or the refusal; nothing else.
  for (unsigned major = 0; major < 256; ++major) {
    const XRequestRow *row = xDispatch->requestRows[xRequestKey(static_cast<uint8_t>(major), 200)];
    if (major == 0 || (major >= 120 && major <= 126))
      EXPECT_EQ(row, defaults.invalid) << major;
    else if (major == 127)
      EXPECT_EQ(row, defaults.noOperation);
    else if (major < 128 && row != defaults.unsupported) {
      EXPECT_EQ(row->protocol, findXCoreRequest(static_cast<uint8_t>(major))) << major;
    } else {
      EXPECT_EQ(row, defaults.unsupported) << major;
    }
  }
  EXPECT_NE(xDispatch->requestRows[xRequestKey(X_CreateGC, 0)], defaults.unsupported);
  for (unsigned type = 0; type < 256; ++type)
    EXPECT_EQ(xDispatch->eventHandlers[type] == nullptr, type == 35) << type;
  EXPECT_STREQ(getXRequestName(1, 0), "CreateWindow");
  EXPECT_STREQ(getXRequestName(119, 0), "GetModifierMapping");
  EXPECT_STREQ(getXRequestName(0, 5), "request 0.5");
  EXPECT_STREQ(getXRequestName(130, 7), "request 130.7");
  EXPECT_STREQ(getXErrorName(16), "BadLength");
  EXPECT_STREQ(getXErrorName(40), "Unsupported");
}

TEST_F(ClientStream, OtherByteOrderIsSwappedInPlaceAndAnsweredInIt) {
  setRow(200, &templateRow);
  client->decoder.swapped = 1;
  Bytes r = request(200, 3, 2, true);
  storeField<uint32_t>(r.data() + 4, swapCard32(0x11223344));
  send(r + request(200, 4, 3, true) + request(150, 2, 1, true));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(loadField<uint16_t>(seen[0].bytes.data() + 2), 2u);
  EXPECT_EQ(loadField<uint32_t>(seen[0].bytes.data() + 4), 0x11223344u);
  auto errs = errors(received(), true);
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0].code, 16); // 12 bytes for an exact 8-byte request
  EXPECT_EQ(errs[0].bad, 12u);
  EXPECT_EQ(errs[0].sequence, 2);
  EXPECT_EQ(errs[1].code, 1);
  EXPECT_EQ(errs[1].sequence, 3);
  EXPECT_EQ(errs[1].minor, 0); // 150 holds no extension
}

TEST_F(ClientStream, TheTemplateChecksTheLengthBeforeAnyField) {
  setRow(200, &templateRow);
  // Length 0 without BIG-REQUESTS and a short request: BadLength, no field read.
  send(Bytes{200, 0, 0, 0} + request(200, 1, 1) + request(200, 2, 2));
  ASSERT_EQ(seen.size(), 1u);
  auto errs = errors(received());
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0].code, 16);
  EXPECT_EQ(errs[0].bad, 0u);
  EXPECT_EQ(errs[1].bad, 4u);
}

TEST_F(ClientStream, SetupMessageIsTakenWholeAndRefusedInTheFailedForm) {
  client->decoder.need = 0;
  Bytes setup{'l', 0, 11, 0, 0, 0, 3, 0, 5, 0, 0, 0};
  setup = setup + Bytes{'a', 'b', 'c', 0} + Bytes{1, 2, 3, 4, 5, 0, 0, 0};
  send(Bytes(setup.begin(), setup.begin() + 11));
  EXPECT_EQ(client->decoder.need, 0u);
  send(Bytes(setup.begin() + 11, setup.end() - 1)); // authorization data incomplete
  EXPECT_EQ(client->decoder.need, 0u);
  ASSERT_TRUE(received().empty());
  send(Bytes(setup.end() - 1, setup.end()));
  client = nullptr; // refused: removed with the reason
  Bytes reply = received();
  ASSERT_GE(reply.size(), 8u);
  EXPECT_EQ(reply[0], 0);
  std::string reason(reply.begin() + 8, reply.begin() + 8 + reply[1]);
  EXPECT_EQ(reason, xSetupNotServed);
  EXPECT_EQ(loadField<uint16_t>(reply.data() + 2), 11);
  EXPECT_EQ(reply.size(), 8u + 4u * loadField<uint16_t>(reply.data() + 6));
  char byte;
  EXPECT_EQ(read(peer, &byte, 1), 0); // and the connection is closed
}

TEST_F(ClientStream, WrongByteOrderInTheSetupIsAnError) {
  client->decoder.need = 0;
  Bytes setup(12, 0);
  setup[0] = 'x';
  ASSERT_EQ(write(peer, setup.data(), setup.size()), 12);
  readIntoBuffer(client->fd, 100, &client->input);
  Error e = decodeXRequests(client, &client->decoder, &client->input);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e, "Invalid byte order 120 in X connection setup (size=12)");
}

TEST_F(ClientStream, BigEndianSetupIsRefusedInBigEndian) {
  client->decoder.need = 0;
  send(Bytes{'B', 0, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0});
  client = nullptr;
  Bytes reply = received();
  ASSERT_GE(reply.size(), 8u);
  EXPECT_EQ(reply[2], 0);
  EXPECT_EQ(reply[3], 11); // protocol major, most significant byte first
  EXPECT_EQ(reply.size(), 8u + 4u * (reply[6] << 8 | reply[7]));
}

// Response decoding.

namespace {

std::vector<std::pair<std::string, Bytes>> responses;

XStatus record(const char *kind, const XResponseCall &call) {
  responses.emplace_back(kind, Bytes(call.message, call.message + call.length));
  return xOK;
}
XStatus recordReply(XResponseCall &call) { return record("reply", call); }
XStatus recordEvent(XResponseCall &call) { return record("event", call); }
XStatus recordGeneric(XResponseCall &call) { return record("generic", call); }
XStatus recordError(XResponseCall &call) { return record("error", call); }
XStatus recordUnsupported(XResponseCall &call) { return record("unsupported", call); }

Bytes unit(uint8_t type, uint8_t second, uint32_t extraUnits = 0, uint16_t word8 = 0) {
  Bytes u(32 + 4 * extraUnits, 0);
  u[0] = type;
  u[1] = second;
  storeField<uint16_t>(u.data() + 2, 7);
  if (type == 1 || type == 35)
    storeField<uint32_t>(u.data() + 4, extraUnits);
  storeField<uint16_t>(u.data() + 8, word8);
  return u;
}

class ResponseStream : public ::testing::Test {
protected:
  ServerConnection connection{};

  void SetUp() override {
    resetDisplayContext();
    responses.clear();
    connection.decoder.need = 32;
    connection.requestCount = 7; // the units answer request 7
    connection.requestKey = xRequestKey(200, 0);
    xDispatch->replyHandlers[xRequestKey(200, 0)] = recordReply;
    xDispatch->eventHandlers[12] = recordEvent;
    xDispatch->errorHandlers[3] = recordError;
    registerXGenericEventHandler(131, 5, recordGeneric);
    for (unsigned type = 0; type < 256; ++type)
      if (xDispatch->eventHandlers[type] == onXEventUnsupported)
        xDispatch->eventHandlers[type] = recordUnsupported;
    for (auto &row : xDispatch->genericEventHandlers)
      for (auto &h : row)
        if (h == onXEventUnsupported)
          h = recordUnsupported;
  }
  void TearDown() override {
    freeBuffer(&connection.input);
    resetDisplayContext();
  }
  void feed(const Bytes &b) {
    addBytesToBuffer(b.data(), static_cast<uint32_t>(b.size()), &connection.input);
    decodeXResponses(&connection);
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> k;
    for (auto &r : responses)
      k.push_back(r.first);
    return k;
  }
};

} // namespace

namespace {
std::vector<std::string> warnings;
void captureWarnings(LogType *type, const char *, int, const char *text) {
  if (type == logWarnings)
    warnings.push_back(text);
}
} // namespace

// A sent GenericEvent (type 163), a GenericEvent of a core major and one of
// a type beyond the table reach the unsupported row, never a core one.
TEST_F(ResponseStream, RepliesEventsAndErrorsFrameIn32ByteUnits) {
  auto saved = logHook;
  logHook = captureWarnings;
  Bytes stream = unit(0, 3) + unit(1, 0, 3) + unit(12, 0) + unit(12 | 128, 0) + unit(163, 0) +
                 unit(35, 131, 2, 5) + unit(35, 131, 0, 6) + unit(35, 100, 0, 5) +
                 unit(35, 131, 0, 300) + unit(40, 0);
  for (size_t split = 1; split < stream.size(); split += 7) {
    responses.clear();
    feed(Bytes(stream.begin(), stream.begin() + static_cast<long>(split)));
    feed(Bytes(stream.begin() + static_cast<long>(split), stream.end()));
    ASSERT_EQ(kinds(), (std::vector<std::string>{"error", "reply", "event", "event", "generic",
                                                 "unsupported", "unsupported"}))
        << "split at " << split;
    EXPECT_EQ(responses[1].second.size(), 44u);
    EXPECT_EQ(responses[4].second.size(), 40u);
    EXPECT_EQ(connection.input.used, 0u);
  }
  logHook = saved;
  size_t unsupported = 0;
  for (auto &w : warnings)
    unsupported += w.rfind("UNSUPPORTED event type", 0) == 0;
  EXPECT_EQ(unsupported, 3u * ((stream.size() - 2) / 7 + 1));
}

TEST_F(ResponseStream, GenericEventWaitsForItsRest) {
  Bytes event = unit(35, 131, 10, 5);
  feed(Bytes(event.begin(), event.begin() + 40));
  EXPECT_TRUE(responses.empty());
  feed(Bytes(event.begin() + 40, event.end()));
  ASSERT_EQ(kinds(), std::vector<std::string>{"generic"});
  // Whole, with the client's sequence of the request it was matched to.
  storeField<uint16_t>(event.data() + 2, connection.answeredClientSequence);
  EXPECT_EQ(responses[0].second, event);
}

TEST_F(ResponseStream, SetupReplyComesFirstAndAnOversizedReplyEndsTheConnection) {
  connection.decoder.need = 0;
  connection.fd = -1; // nothing can be asked of this server
  Bytes setup(40, 0);
  setup[0] = 1;
  storeField<uint16_t>(setup.data() + 6, 8);
  auto saved = logHook;
  logHook = [](LogType *, const char *, int, const char *) {};
  Bytes huge = unit(1, 0);
  storeField<uint32_t>(huge.data() + 4, xServerResponseLimit / 4);
  feed(setup + unit(12, 0) + huge + unit(12, 0));
  EXPECT_EQ(kinds(), std::vector<std::string>{"event"});
  EXPECT_EQ(connection.decoder.need, xDecodeStopped);
  feed(unit(12, 0)); // a stopped connection decodes nothing more
  EXPECT_EQ(responses.size(), 1u);
  logHook = saved;
}

// A server answers in request order and can answer only what was written:
// a response behind the last one, or of a request not written yet (which
// the 16-bit sequence shows as far behind), ends the connection before the
// client could get it out of step.
TEST_F(ResponseStream, AResponseOutOfRequestOrderEndsTheConnection) {
  connection.fd = -1;
  auto saved = logHook;
  logHook = captureWarnings;
  warnings.clear();
  struct Case {
    const char *name;
    std::vector<uint16_t> sequences;
    size_t handled;
  } cases[] = {
      {"in order, events repeating the last", {5, 6, 6, 7}, 4},
      {"one going back", {5, 6, 5, 7}, 2},
      {"one of a request not written", {5, 8, 7}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    responses.clear();
    connection.decoder.need = 32;
    connection.lastResponseSequence = 0;
    Bytes stream;
    for (uint16_t sequence : c.sequences) {
      Bytes u = unit(12, 0);
      storeField<uint16_t>(u.data() + xproto::Event::sequence, sequence);
      stream = stream + u;
    }
    feed(stream);
    EXPECT_EQ(responses.size(), c.handled);
    EXPECT_EQ(connection.decoder.need == xDecodeStopped, c.handled < c.sequences.size());
  }
  logHook = saved;
  EXPECT_EQ(warnings.size(), 2u);
}

TEST(XCore, FindReplyWalksUnitsAndStopsAtAnIncompleteOne) {
  Bytes data = unit(12, 0) + unit(1, 0, 2);
  storeField<uint16_t>(data.data() + 32 + 2, 9);
  uint32_t seen = 0, position = 0, size = 0;
  EXPECT_TRUE(findXReply(9, &seen, data.data(), static_cast<uint32_t>(data.size()), false, &position, &size));
  EXPECT_EQ(position, 32u);
  EXPECT_EQ(size, 40u);
  seen = 0;
  EXPECT_FALSE(
      findXReply(8, &seen, data.data(), static_cast<uint32_t>(data.size()) - 1, false, &position, &size));
  EXPECT_EQ(position, 32u);
  EXPECT_EQ(seen, 7u); // the event's sequence; the cut reply is not walked
}

// Responses far behind: a reply whose low half matches, 65,536 requests
// before the one sought, is walked past; KeymapNotify, which carries no
// sequence, widens nothing; the walk crosses the 2^32 wrap.
TEST(XCore, FindReplyMatchesTheFullSequence) {
  auto at = [](uint8_t type, uint16_t sequence) {
    Bytes u = unit(type, 0);
    storeField<uint16_t>(u.data() + 2, sequence);
    return u;
  };
  for (uint32_t base : {0x00000003u, 0xfffffff0u}) {
    uint32_t sought = base + 0x10002;
    uint16_t low = static_cast<uint16_t>(sought);
    Bytes keymap = unit(11, 0);
    storeField<uint16_t>(keymap.data() + 2, low); // key bits, not a sequence
    Bytes data = at(1, low) + at(12, static_cast<uint16_t>(base + 0x8000)) + keymap +
                 at(0, static_cast<uint16_t>(base + 0xffff)) + at(1, low);
    uint32_t seen = base, position = 0, size = 0;
    ASSERT_TRUE(findXReply(sought, &seen, data.data(), static_cast<uint32_t>(data.size()), false, &position,
                           &size));
    EXPECT_EQ(position, 4 * 32u);
    EXPECT_EQ(seen, sought);
  }
}

TEST(XCore, ImageSizeCountsPlanesOfXYPixmaps) {
  EXPECT_EQ(xpImageSize(10, 3, 2, 24, 0, 32, 32), 120u);     // ZPixmap
  EXPECT_EQ(xpImageSize(10, 3, 1, 8, 0x1f07, 1, 32), 36u);   // 3 planes within depth 8
  EXPECT_EQ(xpImageSize(33, 1, 1, 32, 0, 1, 32), 8u * 32u);  // depth 32: all planes
  EXPECT_EQ(xpImageSize(1, 1, 2, 1, 0, 1, 0), 0u);           // no pad: nothing
}

// Swap formats.

namespace {
std::vector<std::string> problems;
void captureLog(LogType *type, const char *, int, const char *text) {
  if (type == logProblems)
    problems.push_back(text);
}
} // namespace

TEST(SwapFormats, UnknownLetterLogsUNEAndTheRestStillApplies) {
  auto saved = logHook;
  logHook = captureLog;
  problems.clear();
  uint8_t m[4] = {0, 1, 2, 3};
  swapf("bbqs", m, m + 4);
  logHook = saved;
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("UNE"), std::string::npos);
  EXPECT_EQ(m[2], 3);
  EXPECT_EQ(m[3], 2);
}

TEST(SwapFormats, EveryFormatOfTheCoreKeepsItsFieldsAligned) {
  for (const char *const *f = xcoreSwapFormats; *f; ++f)
    EXPECT_TRUE(isSwapFormatAligned(*f)) << *f;
  resetDisplayContext();
  for (unsigned type = 0; type < 256; ++type)
    if (const char *f = xDispatch->eventSwapFormats[type]) {
      EXPECT_TRUE(isSwapFormatAligned(f)) << "event " << type << ": " << f;
    }
  // The checker itself: misplaced fields, groups that drift, layouts exempt.
  for (const char *bad : {"bs", "bbbi", "bbsbi", "bbsi[bs]", "bbs[ib]", "bS", "bbI", "x"})
    EXPECT_FALSE(isSwapFormatAligned(bad)) << bad;
  for (const char *good : {"bbsi[ibbs]", "bbbl", "bbH7", "bL", "", "bbsiiS"})
    EXPECT_TRUE(isSwapFormatAligned(good)) << good;
}
