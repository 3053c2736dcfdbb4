// XpExtension and XIE on a scripted server that offers them: print
// requests go once with their contexts, windows and drawables as the first
// head sees them and come back in the client's view; XIE photoflos that
// read or write a window of two heads are rewritten per head, kept for
// later runs and modifications, and their events and errors reach the
// client with its own ids and phototags. Element lengths are checked
// before anything is copied, and a client of the other byte order gets its
// elements converted.
#include <gtest/gtest.h>

#include "served_fixture.h"

#include "Proxy/model/window.h"
#include "Proxy/registry/xext.h"
#include "Xext/modules.h"

#include <X11/X.h>
#include <X11/Xproto.h>

#include <string>
#include <vector>

namespace {

namespace p = xext::xprint;
namespace xi = xext::xie;

constexpr uint8_t xpMajor = 150, xpEvent = 90, xpError = 170;
constexpr uint8_t xieMajor = 151, xieEvent = 100, xieError = 180;

// A message written field by field in either byte order.
struct Writer {
  bool big = false;
  Bytes bytes;
  Writer &u8(uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  Writer &u16(uint16_t v) {
    return big ? u8(static_cast<uint8_t>(v >> 8)).u8(static_cast<uint8_t>(v))
               : u8(static_cast<uint8_t>(v)).u8(static_cast<uint8_t>(v >> 8));
  }
  Writer &u32(uint32_t v) {
    return big ? u16(static_cast<uint16_t>(v >> 16)).u16(static_cast<uint16_t>(v))
               : u16(static_cast<uint16_t>(v)).u16(static_cast<uint16_t>(v >> 16));
  }
  Writer &pad(size_t n) {
    bytes.insert(bytes.end(), n, 0);
    return *this;
  }
  // A request's header; its length is filled in by `done`.
  static Writer request(bool big, uint8_t major, uint8_t minor) {
    Writer w{big, {}};
    w.u8(major).u8(minor).u16(0);
    return w;
  }
  Bytes done() {
    Bytes out = bytes;
    uint16_t units = static_cast<uint16_t>(out.size() / 4);
    out[2] = static_cast<uint8_t>(big ? units >> 8 : units);
    out[3] = static_cast<uint8_t>(big ? units : units >> 8);
    return out;
  }
};

// XIE 5.0's elements as the protocol lays them out.
void importDrawable(Writer &w, uint32_t drawable, int16_t x, int16_t y, uint16_t width, uint16_t height,
                    uint32_t fill, uint8_t notify) {
  w.u16(4).u16(6).u32(drawable).u16(static_cast<uint16_t>(x)).u16(static_cast<uint16_t>(y)).u16(width).u16(height)
      .u32(fill).u8(notify).pad(3);
}
void exportDrawable(Writer &w, uint16_t src, int16_t x, int16_t y, uint32_t drawable, uint32_t gc) {
  w.u16(33).u16(5).u16(src).u16(static_cast<uint16_t>(x)).u16(static_cast<uint16_t>(y)).pad(2).u32(drawable).u32(gc);
}
void bandSelect(Writer &w, uint16_t src, uint8_t band) { w.u16(12).u16(2).u16(src).u8(band).pad(1); }
void importLUT(Writer &w, uint32_t lut) { w.u16(6).u16(2).u32(lut); }

uint32_t u32(const Bytes &m, size_t at) { return loadField<uint32_t>(m.data() + at); }
uint16_t u16(const Bytes &m, size_t at) { return loadField<uint16_t>(m.data() + at); }

class ServedExtensions : public ServedRequests {
protected:
  XWindow *window = nullptr;
  uint32_t windowId = 0;

  void SetUp() override {
    ServedRequests::SetUp();
    heads->screen.rect = {0, 0, 2048, 768};
    heads->screen.headCount = 2;
    for (uint32_t h = 0; h < 2; ++h) {
      heads->heads[h].logicalRect = {static_cast<int32_t>(1024 * h), 0, 1024, 768};
      heads->heads[h].serverScreen = h;
    }
    createRootWindowRecord(&heads->screen, heads->screen.rootWindow);
    // As the building of the offered set does first: a flo's record goes
    // with its id.
    xeModules.registerResourceTypes();
    ASSERT_NE(initXExtension("XpExtension", 0, xpMajor, xpEvent, xpError), nullptr);
    ASSERT_NE(initXExtension("XIE", 0, xieMajor, xieEvent, xieError), nullptr);
    // A window across both heads: 1000-1099 wide, the heads meet at 1024.
    windowId = id(0x40);
    window = CreateWindow(windowId, findXWindow(heads->screen.rootWindow), 1000, 100, 100, 50, 0, InputOutput, 24,
                          client);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(AddResource(windowId, resourceWindow, window));
  }
  void TearDown() override {
    xeRemoveExtensions();
    ServedRequests::TearDown();
  }
  // The requests of `major` the server got since `from`.
  std::vector<Bytes> sentSince(size_t from, uint8_t major) {
    std::vector<Bytes> found;
    for (size_t i = from; i < servers[0].requests.size(); ++i)
      if (servers[0].requests[i].bytes[0] == major)
        found.push_back(servers[0].requests[i].bytes);
    return found;
  }
  uint16_t lastSequence() { return static_cast<uint16_t>(servers[0].requests.back().sequence); }
  // Runs the request; the server's copies of its major since.
  std::vector<Bytes> send(const Bytes &request) {
    size_t before = servers[0].requests.size();
    Bytes r = request;
    dispatchXRequest(client, r.data(), static_cast<uint32_t>(r.size()));
    pump(servers[0]);
    return sentSince(before, request[0]);
  }
  // A server's event or error for the last request, as the client gets it.
  Bytes answerWith(Bytes unit) {
    storeField<uint16_t>(unit.data() + 2, lastSequence());
    servers[0].pendingOut.insert(servers[0].pendingOut.end(), unit.begin(), unit.end());
    servers[0].deliver();
    return clientReceived();
  }
  // The proxy's own error waits for the round trip behind what went before.
  Bytes settle(size_t from) {
    for (size_t i = from; i < servers[0].requests.size(); ++i)
      if (ScriptedServer::isNoOp(servers[0].requests[i].bytes))
        servers[0].reply(static_cast<uint16_t>(servers[0].requests[i].sequence));
    servers[0].deliver();
    return clientReceived();
  }
  // A server's error for the last request: it reaches the client once a
  // later answer shows that no more copies of that request can be refused.
  Bytes errorWith(Bytes error) {
    storeField<uint16_t>(error.data() + 2, lastSequence());
    servers[0].pendingOut.insert(servers[0].pendingOut.end(), error.begin(), error.end());
    servers[0].deliver();
    size_t before = servers[0].requests.size();
    Bytes focus = {X_GetInputFocus, 0, 1, 0};
    send(focus);
    Bytes got = settle(before);
    EXPECT_EQ(got.size(), 64u);
    got.resize(32);
    return got;
  }
  uint32_t serverOf(uint32_t clientId, uint32_t type = resourceExtensionObject, int head = 0) {
    return onHead(clientId, type, head);
  }
};

// ---- XpExtension ----

TEST_F(ServedExtensions, PrintGetContextAfterSetContextAnswersTheClientsId) {
  uint32_t context = id(0x10);
  std::vector<Bytes> sent = send(Writer::request(false, xpMajor, p::PrintSetContext::opcode).u32(context).done());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(u32(sent[0], 4), serverOf(context));
  sent = send(Writer::request(false, xpMajor, p::PrintGetContext::opcode).done());
  ASSERT_EQ(sent.size(), 1u);
  servers[0].reply(lastSequence(), serverOf(context));
  servers[0].deliver();
  Bytes got = clientReceived();
  ASSERT_EQ(got.size(), 32u);
  EXPECT_EQ(got[0], X_Reply);
  EXPECT_EQ(u32(got, 8), context);
}

TEST_F(ServedExtensions, PrintQueryScreensShowsEachHeadRootAsItsMetaScreensRoot) {
  send(Writer::request(false, xpMajor, p::PrintQueryScreens::opcode).done());
  servers[0].reply(lastSequence(), 2, 2);
  uint8_t *roots = servers[0].pendingOut.data() + servers[0].pendingOut.size() - 8;
  storeField<uint32_t>(roots, heads->heads[0].serverRoot);
  storeField<uint32_t>(roots + 4, heads->heads[1].serverRoot);
  servers[0].deliver();
  Bytes got = clientReceived();
  ASSERT_EQ(got.size(), 40u);
  EXPECT_EQ(u32(got, 32), heads->screen.rootWindow);
  EXPECT_EQ(u32(got, 36), heads->screen.rootWindow);
}

TEST_F(ServedExtensions, PrintRequestsGoOnceWithTheirIdsAsTheFirstHeadSeesThemInEitherOrder) {
  enum Names { nothing, context, windowAt4, drawableAt4 };
  struct Case {
    uint8_t minor;
    uint32_t length;
    Names at4;
  } cases[] = {
      {0, 4, nothing},   {1, 12, nothing},  {2, 16, context},  {3, 8, context},   {4, 4, nothing},
      {5, 8, context},   {6, 4, nothing},   {6, 8, context},   {7, 8, nothing},   {8, 8, nothing},
      {9, 8, nothing},   {10, 8, nothing},  {11, 16, drawableAt4}, {12, 12, context}, {13, 8, windowAt4},
      {14, 8, nothing},  {15, 12, context}, {16, 8, context},  {17, 12, context}, {18, 16, context},
      {19, 16, context}, {20, 4, nothing},  {21, 8, context},  {22, 4, nothing},  {23, 12, context},
      {24, 8, context},
  };
  uint32_t value = id(0x21);
  for (bool big : {false, true}) {
    client->decoder.swapped = big;
    for (const Case &c : cases) {
      SCOPED_TRACE(std::to_string(c.minor) + "/" + std::to_string(c.length) + (big ? " swapped" : ""));
      Writer w = Writer::request(big, xpMajor, c.minor);
      if (c.length > 4)
        w.u32(c.at4 == nothing ? 0 : value).pad(c.length - 8);
      std::vector<Bytes> sent = send(w.done());
      ASSERT_EQ(sent.size(), 1u);
      ASSERT_EQ(sent[0].size(), c.length);
      EXPECT_EQ(u16(sent[0], 2), c.length / 4);
      if (c.length > 4) {
        uint32_t expected = c.at4 == context       ? serverOf(value)
                            : c.at4 == windowAt4   ? serverOf(value, resourceWindow)
                            : c.at4 == drawableAt4 ? serverOf(value, resourceDrawable)
                                                   : 0;
        EXPECT_EQ(u32(sent[0], 4), expected);
      }
    }
  }
}

TEST_F(ServedExtensions, PrintWrongLengthsAreRefusedUnforwarded) {
  for (auto [minor, length] : {std::pair<uint8_t, uint32_t>{3, 12}, {6, 12}, {0, 8}, {16, 4}}) {
    SCOPED_TRACE(std::to_string(minor));
    std::vector<Bytes> sent = send(Writer::request(false, xpMajor, minor).pad(length - 4).done());
    EXPECT_TRUE(sent.empty());
    Bytes got = clientReceived();
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(got[1], BadLength);
    EXPECT_EQ(u32(got, 4), length);
  }
}

TEST_F(ServedExtensions, PrintEventsAndErrorsReachTheClientTranslated) {
  uint32_t context = id(0x10);
  send(Writer::request(false, xpMajor, p::PrintSetContext::opcode).u32(context).done());
  for (uint8_t type : {xpEvent, static_cast<uint8_t>(xpEvent + 1)})
    for (bool sentEvent : {false, true}) {
      SCOPED_TRACE(std::to_string(type) + (sentEvent ? " sent" : ""));
      Bytes event(32, 0);
      event[0] = static_cast<uint8_t>(type | (sentEvent ? 0x80 : 0));
      event[1] = 3;
      storeField<uint32_t>(event.data() + 4, serverOf(context));
      Bytes got = answerWith(event);
      ASSERT_EQ(got.size(), 32u);
      EXPECT_EQ(u16(got, 2), client->requestCount & 0xffff);
      EXPECT_EQ(u32(got, 4), sentEvent ? serverOf(context) : context);
      EXPECT_EQ(got[1], 3);
    }
  struct Case {
    uint8_t offset;
    uint32_t value, expected;
  } errors[] = {{0, serverOf(context), context}, {1, 7, 7}, {2, serverOf(context), context}};
  for (const Case &c : errors) {
    SCOPED_TRACE(std::to_string(c.offset));
    send(Writer::request(false, xpMajor, p::PrintSetContext::opcode).u32(context).done());
    uint32_t sequence = client->requestCount & 0xffff;
    Bytes error(32, 0);
    error[1] = static_cast<uint8_t>(xpError + c.offset);
    storeField<uint32_t>(error.data() + 4, c.value);
    storeField<uint16_t>(error.data() + 8, p::PrintSetContext::opcode);
    error[10] = xpMajor;
    Bytes got = errorWith(error);
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(got[0], X_Error);
    EXPECT_EQ(got[1], xpError + c.offset);
    EXPECT_EQ(u16(got, 2), sequence);
    EXPECT_EQ(u32(got, 4), c.expected);
    EXPECT_EQ(got[10], xpMajor);
  }
}

// ---- XIE ----

// The client's flo: import the window's 80x40 from (10,5), i.e. root
// 1010-1089, and export it back to the window.
Bytes createFlo(bool big, uint32_t flo, uint32_t drawable, uint32_t gc) {
  Writer w = Writer::request(big, xieMajor, xi::CreatePhotoflo::opcode);
  w.u32(flo).u16(2).pad(2);
  importDrawable(w, drawable, 10, 5, 80, 40, 7, 1);
  exportDrawable(w, 1, 3, 4, drawable, gc);
  return w.done();
}

// One element of a server's list: its type, length and bytes.
struct Seen {
  uint16_t type;
  Bytes bytes;
};
std::vector<Seen> elementsOf(const Bytes &request, size_t from) {
  std::vector<Seen> found;
  for (size_t at = from; at + 4 <= request.size();) {
    size_t length = 4u * u16(request, at + 2);
    if (!length || at + length > request.size())
      break;
    found.push_back({u16(request, at), Bytes(request.begin() + static_cast<long>(at),
                                             request.begin() + static_cast<long>(at + length))});
    at += length;
  }
  return found;
}

TEST_F(ServedExtensions, XieImportOfTwoHeadsBecomesAPasteUpOfTwoTilesAndTheExportIsWrittenPerHead) {
  uint32_t flo = id(0x30), gc = id(0x31);
  std::vector<Bytes> sent = send(createFlo(false, flo, windowId, gc));
  ASSERT_EQ(sent.size(), 1u);
  const Bytes &r = sent[0];
  EXPECT_EQ(u32(r, 4), serverOf(flo));
  EXPECT_EQ(u16(r, 8), 5); // two elements, two import copies, one export copy
  std::vector<Seen> e = elementsOf(r, 12);
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(r.size(), 12u + 52 + 20 + 24 + 24 + 20);
  // The paste-up: two tiles at phototags 3 and 4, the second 14 to the right.
  EXPECT_EQ(e[0].type, 26);
  ASSERT_EQ(e[0].bytes.size(), 52u);
  EXPECT_EQ(u16(e[0].bytes, 4), 2);
  EXPECT_EQ(u32(e[0].bytes, 8), 80u);
  EXPECT_EQ(u32(e[0].bytes, 12), 40u);
  EXPECT_EQ(u32(e[0].bytes, 16), 7u); // the import's own bytes from 16 on
  EXPECT_EQ(u16(e[0].bytes, 28), 3);
  EXPECT_EQ(u32(e[0].bytes, 32), 0u);
  EXPECT_EQ(u32(e[0].bytes, 36), 0u);
  EXPECT_EQ(u16(e[0].bytes, 40), 4);
  EXPECT_EQ(static_cast<int32_t>(u32(e[0].bytes, 44)), 14);
  EXPECT_EQ(u32(e[0].bytes, 48), 0u);
  // The export, head 0's in the client's place, head 1's appended.
  for (auto [at, head] : {std::pair<size_t, int>{1, 0}, {4, 1}}) {
    SCOPED_TRACE(head);
    EXPECT_EQ(e[at].type, 33);
    EXPECT_EQ(u16(e[at].bytes, 4), 1);
    EXPECT_EQ(u32(e[at].bytes, 12), serverOf(windowId, resourceWindow, head));
    EXPECT_EQ(u32(e[at].bytes, 16), serverOf(gc, resourceGC, head));
  }
  // Each import copy reads its head's part of the window.
  struct Part {
    size_t at;
    int head;
    uint16_t x, width;
  } parts[] = {{2, 0, 10, 14}, {3, 1, 24, 66}};
  for (const Part &c : parts) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(e[c.at].type, 4);
    EXPECT_EQ(u32(e[c.at].bytes, 4), serverOf(windowId, resourceWindow, c.head));
    EXPECT_EQ(u16(e[c.at].bytes, 8), c.x);
    EXPECT_EQ(u16(e[c.at].bytes, 10), 5);
    EXPECT_EQ(u16(e[c.at].bytes, 12), c.width);
    EXPECT_EQ(u16(e[c.at].bytes, 14), 40);
  }
  EXPECT_NE(LookupIDByType(flo, resourcePhotoflo), nullptr);
}

TEST_F(ServedExtensions, XieExecutingAfterTheWindowMovedSendsTwoModificationsFirst) {
  uint32_t flo = id(0x30);
  send(createFlo(false, flo, windowId, id(0x31)));
  Bytes execute = Writer::request(false, xieMajor, xi::ExecutePhotoflo::opcode).u32(flo).u8(1).pad(3).done();
  std::vector<Bytes> sent = send(execute);
  ASSERT_EQ(sent.size(), 1u) << "nothing moved";
  EXPECT_EQ(sent[0][1], xi::ExecutePhotoflo::opcode);
  EXPECT_EQ(u32(sent[0], 4), serverOf(flo));
  // Now wholly on the first head.
  window->x = 900;
  sent = send(execute);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0][1], xi::ModifyPhotoflo::opcode);
  EXPECT_EQ(u32(sent[0], 4), serverOf(flo));
  EXPECT_EQ(u16(sent[0], 8), 1); // the paste-up at the import's own tag
  EXPECT_EQ(u16(sent[0], 10), 1);
  std::vector<Seen> pasteUp = elementsOf(sent[0], 12);
  ASSERT_EQ(pasteUp.size(), 1u);
  EXPECT_EQ(pasteUp[0].type, 26);
  EXPECT_EQ(u32(pasteUp[0].bytes, 44), 0u) << "the second tile lies at the first's place now";
  EXPECT_EQ(sent[1][1], xi::ModifyPhotoflo::opcode);
  EXPECT_EQ(u16(sent[1], 8), 3); // the copies at theirs
  EXPECT_EQ(u16(sent[1], 10), 2);
  std::vector<Seen> copies = elementsOf(sent[1], 12);
  ASSERT_EQ(copies.size(), 2u);
  for (const Seen &c : copies) {
    EXPECT_EQ(u32(c.bytes, 4), serverOf(windowId, resourceWindow, 0));
    EXPECT_EQ(u16(c.bytes, 8), 10);
    EXPECT_EQ(u16(c.bytes, 12), 80);
  }
  EXPECT_EQ(sent[2][1], xi::ExecutePhotoflo::opcode);
  EXPECT_EQ(send(execute).size(), 1u) << "translated for where it is now";
}

TEST_F(ServedExtensions, XieImportObscuredNamesTheClientsPhototagAndDestroyFreesTheFlo) {
  uint32_t flo = id(0x30);
  send(createFlo(false, flo, windowId, id(0x31)));
  struct Case {
    uint16_t serverTag, clientTag;
  } cases[] = {{3, 1}, {4, 1}, {2, 2}, {5, 5}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.serverTag);
    Bytes event(32, 0);
    event[0] = xieEvent + 3;
    storeField<uint32_t>(event.data() + 4, 1234);
    storeField<uint32_t>(event.data() + 12, serverOf(flo));
    storeField<uint16_t>(event.data() + 16, c.serverTag);
    storeField<uint32_t>(event.data() + 20, serverOf(windowId, resourceWindow, 1));
    Bytes got = answerWith(event);
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(u32(got, 12), flo);
    EXPECT_EQ(u16(got, 16), c.clientTag);
    EXPECT_EQ(u32(got, 20), windowId);
  }
  std::vector<Bytes> sent = send(Writer::request(false, xieMajor, xi::DestroyPhotoflo::opcode).u32(flo).done());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(u32(sent[0], 4), serverOf(flo));
  EXPECT_EQ(LookupIDByType(flo, resourcePhotoflo), nullptr);
}

TEST_F(ServedExtensions, XieImmediateExecutionMapsPhototagsUntilItsRoundTrip) {
  uint32_t space = id(0x50);
  ASSERT_EQ(send(Writer::request(false, xieMajor, xi::CreatePhotospace::opcode).u32(space).done()).size(), 1u);
  Writer w = Writer::request(false, xieMajor, xi::ExecuteImmediate::opcode);
  w.u32(space).u32(9).u16(1).u8(1).pad(1);
  importDrawable(w, windowId, 10, 5, 80, 40, 0, 1);
  std::vector<Bytes> sent = send(w.done());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(u32(sent[0], 4), serverOf(space));
  EXPECT_EQ(u32(sent[0], 8), 9u);
  EXPECT_EQ(u16(sent[0], 12), 3);
  ASSERT_TRUE(ScriptedServer::isNoOp(servers[0].requests.back().bytes)) << "a round trip behind it";
  uint16_t roundTrip = lastSequence();
  auto obscured = [&](uint16_t sequence) {
    Bytes event(32, 0);
    event[0] = xieEvent + 3;
    storeField<uint32_t>(event.data() + 8, serverOf(space));
    storeField<uint32_t>(event.data() + 12, 9);
    storeField<uint16_t>(event.data() + 16, 3);
    storeField<uint16_t>(event.data() + 2, sequence);
    servers[0].pendingOut.insert(servers[0].pendingOut.end(), event.begin(), event.end());
    servers[0].deliver();
    return clientReceived();
  };
  Bytes got = obscured(static_cast<uint16_t>(roundTrip - 1));
  ASSERT_EQ(got.size(), 32u);
  EXPECT_EQ(u32(got, 8), space);
  EXPECT_EQ(u16(got, 16), 1);
  servers[0].reply(roundTrip);
  servers[0].deliver();
  clientReceived();
  // A later event comes with the round trip's sequence or a later one.
  got = obscured(roundTrip);
  ASSERT_EQ(got.size(), 32u);
  EXPECT_EQ(u16(got, 16), 3) << "the map went with the round trip";
}

TEST_F(ServedExtensions, XieResourcesAreRegisteredAndTranslatedOnce) {
  uint32_t lut = id(0x60);
  std::vector<Bytes> sent = send(Writer::request(false, xieMajor, xi::CreateLUT::opcode).u32(lut).done());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(u32(sent[0], 4), serverOf(lut));
  EXPECT_NE(LookupIDByType(lut, resourceExtensionObject), nullptr);
  // An id the client may not take.
  size_t before = servers[0].requests.size();
  EXPECT_TRUE(send(Writer::request(false, xieMajor, xi::CreateLUT::opcode).u32(lut).done()).empty());
  Bytes got = settle(before);
  ASSERT_EQ(got.size(), 32u);
  EXPECT_EQ(got[1], BadIDChoice);
  // A flo of the LUT: the id inside the element is translated too.
  Writer w = Writer::request(false, xieMajor, xi::CreatePhotoflo::opcode);
  w.u32(id(0x61)).u16(1).pad(2);
  importLUT(w, lut);
  sent = send(w.done());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(u32(sent[0], 16), serverOf(lut));
  sent = send(Writer::request(false, xieMajor, xi::DestroyLUT::opcode).u32(lut).done());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(u32(sent[0], 4), serverOf(lut));
  EXPECT_EQ(LookupIDByType(lut, resourceExtensionObject), nullptr);
}

TEST_F(ServedExtensions, XieEventsAndErrorsReachTheClientWithItsIds) {
  uint32_t flo = id(0x30), list = id(0x62);
  send(createFlo(false, flo, windowId, id(0x31)));
  // ColorAlloc names its colour list, PhotofloDone only the flo.
  Bytes event(32, 0);
  event[0] = xieEvent + 0;
  storeField<uint32_t>(event.data() + 12, serverOf(flo));
  storeField<uint32_t>(event.data() + 20, serverOf(list));
  Bytes got = answerWith(event);
  ASSERT_EQ(got.size(), 32u);
  EXPECT_EQ(u32(got, 12), flo);
  EXPECT_EQ(u32(got, 20), list);
  event.assign(32, 0);
  event[0] = xieEvent + 4;
  storeField<uint32_t>(event.data() + 12, serverOf(flo));
  got = answerWith(event);
  ASSERT_EQ(got.size(), 32u);
  EXPECT_EQ(u32(got, 12), flo);
  // A resource error and flo errors with and without a resource.
  Bytes error(32, 0);
  error[1] = xieError + 1;
  storeField<uint32_t>(error.data() + 4, serverOf(list));
  error[10] = xieMajor;
  got = errorWith(error);
  ASSERT_EQ(got.size(), 32u);
  EXPECT_EQ(got[1], xieError + 1);
  EXPECT_EQ(u32(got, 4), list);
  for (auto [code, mapped] : {std::pair<uint8_t, bool>{6, true}, {7, false}}) {
    SCOPED_TRACE(code);
    error.assign(32, 0);
    error[1] = xieError + 6;
    storeField<uint32_t>(error.data() + 4, serverOf(flo));
    error[10] = xieMajor;
    error[11] = code;
    storeField<uint32_t>(error.data() + 20, serverOf(windowId, resourceWindow, 1));
    send(createFlo(false, id(0x70 + code), windowId, id(0x31)));
    got = errorWith(error);
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(u32(got, 4), flo);
    EXPECT_EQ(u32(got, 20), mapped ? windowId : serverOf(windowId, resourceWindow, 1));
  }
}

TEST_F(ServedExtensions, XieElementsOverrunningTheRequestAreBadLengthUncopied) {
  struct Case {
    const char *name;
    std::vector<uint16_t> lengths; // of the elements, in 4-byte units
    uint16_t count;
  } cases[] = {
      {"an element past the end", {2, 9}, 2},
      {"more elements than bytes", {2}, 2},
      {"an import shorter than its fixed part", {2}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Writer w = Writer::request(false, xieMajor, xi::CreatePhotoflo::opcode);
    w.u32(id(0x30)).u16(c.count).pad(2);
    if (std::string(c.name).find("import") != std::string::npos) {
      w.u16(4).u16(2).u32(windowId);
    } else {
      bandSelect(w, 1, 0);
      if (c.lengths.size() > 1)
        w.u16(12).u16(c.lengths[1]).u16(1).pad(2);
    }
    EXPECT_TRUE(send(w.done()).empty());
    Bytes got = clientReceived();
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(got[1], BadLength);
    EXPECT_EQ(LookupIDByType(id(0x30), resourcePhotoflo), nullptr);
  }
}

TEST_F(ServedExtensions, XieARewrittenFloPastTheServersLimitTakesTheBigFormOrIsBadLength) {
  Bytes flo = createFlo(false, id(0x30), windowId, id(0x31));
  ServerConnection *c = servers[0].connection;
  c->maxRequestBytes = 100; // the client's 56 bytes fit, the server's 152 do not
  EXPECT_TRUE(send(flo).empty());
  Bytes got = clientReceived();
  ASSERT_EQ(got.size(), 32u);
  EXPECT_EQ(got[1], BadLength);
  EXPECT_EQ(LookupIDByType(id(0x30), resourcePhotoflo), nullptr);
  c->bigRequests = 1;
  c->maxBigRequestBytes = 1 << 20;
  std::vector<Bytes> sent = send(flo);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(u16(sent[0], 2), 0);
  EXPECT_EQ(u32(sent[0], 4), (152u + 4) / 4);
  EXPECT_EQ(sent[0].size(), 156u);
  EXPECT_EQ(u16(sent[0], 12), 5);
}

TEST_F(ServedExtensions, XieElementsOfTheOtherByteOrderAreConvertedByTheirLayouts) {
  uint32_t flo = id(0x30), gc = id(0x31);
  auto build = [&](bool big) {
    Writer w = Writer::request(big, xieMajor, xi::CreatePhotoflo::opcode);
    w.u32(flo).u16(4).pad(2);
    importDrawable(w, windowId, 10, 5, 80, 40, 0x01020304, 1);
    bandSelect(w, 1, 2);
    // A paste-up of the client's own, with one tile.
    w.u16(26).u16(10).u16(1).pad(2).u32(30).u32(20).u32(0x0a0b0c0d).u32(0).u32(0);
    w.u16(2).pad(2).u32(static_cast<uint32_t>(-3)).u32(4);
    exportDrawable(w, 3, -1, 2, windowId, gc);
    return w.done();
  };
  std::vector<Bytes> mine = send(build(false));
  ASSERT_EQ(mine.size(), 1u);
  send(Writer::request(false, xieMajor, xi::DestroyPhotoflo::opcode).u32(flo).done());
  client->decoder.swapped = 1;
  std::vector<Bytes> theirs = send(build(true));
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0], mine[0]);
  // Technique parameters by their technique's layout: a convolution's
  // kernel and constant, a colour allocation's fill, an encoding's 32-bit
  // factor.
  auto techniques = [&](bool big) {
    Writer w = Writer::request(big, xieMajor, xi::CreatePhotoflo::opcode);
    w.u32(id(0x32)).u16(3).pad(2);
    // Convolve: a kernel of one float, then a constant's three.
    w.u16(20).u16(10).u16(1).pad(2).u32(1).u32(2).u16(0).u8(7).u8(1).u16(2).u16(3).u32(0x3f800000);
    w.u32(0x01020304).u32(0x05060708).u32(0x090a0b0c);
    w.u16(18).u16(6).u16(1).u8(0).pad(1).u32(0).u32(0).u16(2).u16(1).u32(0x05060708); // ConvertToIndex, All
    w.u16(36).u16(6).u16(1).pad(2).u32(0).u16(6).u16(2).u8(2).u8(1).u8(0).u8(1).u32(0x0a0b0c0d); // G32D
    return w.done();
  };
  client->decoder.swapped = 0;
  mine = send(techniques(false));
  send(Writer::request(false, xieMajor, xi::DestroyPhotoflo::opcode).u32(id(0x32)).done());
  client->decoder.swapped = 1;
  theirs = send(techniques(true));
  ASSERT_EQ(mine.size(), 1u);
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0], mine[0]);
  // A colour-space conversion with a white adjustment's parameters after
  // its own: RGB to CIE L*a*b* shifted to a white point.
  auto conversion = [&](bool big) {
    Writer w = Writer::request(big, xieMajor, xi::CreatePhotoflo::opcode);
    w.u32(id(0x34)).u16(1).pad(2);
    w.u16(17).u16(3 + 10 + 3).u16(1).pad(2).u16(2).u16(13);
    for (uint32_t m = 1; m <= 9; ++m)
      w.u32(m << 24 | m);
    w.u16(2).u16(3).u32(0x11223344).u32(0x55667788).u32(0x99aabbcc);
    return w.done();
  };
  client->decoder.swapped = 0;
  mine = send(conversion(false));
  client->decoder.swapped = 1;
  send(Writer::request(true, xieMajor, xi::DestroyPhotoflo::opcode).u32(id(0x34)).done());
  theirs = send(conversion(true));
  ASSERT_EQ(mine.size(), 1u);
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0], mine[0]);
  // A technique whose parameters' layout is not known here is refused,
  // never sent half converted: one of no number the protocol gives.
  Writer w = Writer::request(true, xieMajor, xi::CreatePhotoflo::opcode);
  w.u32(id(0x33)).u16(1).pad(2);
  w.u16(17).u16(4).u16(1).pad(2).u16(99).u16(1).u32(5);
  size_t before = servers[0].requests.size();
  EXPECT_TRUE(send(w.done()).empty());
  Bytes got = settle(before);
  ASSERT_GE(got.size(), 32u);
  EXPECT_EQ(got[1], BadImplementation);
}

TEST_F(ServedExtensions, XieModifyingAnImportRewritesItsCopiesAtTheirPhototags) {
  uint32_t flo = id(0x30);
  send(createFlo(false, flo, windowId, id(0x31)));
  Writer w = Writer::request(false, xieMajor, xi::ModifyPhotoflo::opcode);
  w.u32(flo).u16(1).u16(1);
  importDrawable(w, windowId, 30, 5, 20, 10, 0, 0); // root 1030-1049: the second head only
  std::vector<Bytes> sent = send(w.done());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(u16(sent[0], 8), 1);
  EXPECT_EQ(u16(sent[0], 10), 1);
  ASSERT_EQ(elementsOf(sent[0], 12).size(), 1u);
  EXPECT_EQ(elementsOf(sent[0], 12)[0].type, 26);
  EXPECT_EQ(u16(sent[1], 8), 3);
  EXPECT_EQ(u16(sent[1], 10), 2);
  std::vector<Seen> copies = elementsOf(sent[1], 12);
  ASSERT_EQ(copies.size(), 2u);
  for (const Seen &c : copies)
    EXPECT_EQ(u32(c.bytes, 4), serverOf(windowId, resourceWindow, 1));
  // A type that is not the recorded one goes with only its flo translated.
  w = Writer::request(false, xieMajor, xi::ModifyPhotoflo::opcode);
  w.u32(flo).u16(1).u16(1);
  bandSelect(w, 1, 0);
  sent = send(w.done());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(u32(sent[0], 4), serverOf(flo));
  EXPECT_EQ(u16(sent[0], 12), 12);
}

} // namespace

namespace {

uint16_t be16(const Bytes &m, size_t at) { return static_cast<uint16_t>(m[at] << 8 | m[at + 1]); }
uint32_t be32(const Bytes &m, size_t at) { return static_cast<uint32_t>(be16(m, at)) << 16 | be16(m, at + 2); }

TEST_F(ServedExtensions, RepliesOfRecordsReachAClientOfTheOtherByteOrderWhole) {
  client->decoder.swapped = 1;
  // GetPrinterList: one printer "lp" described as "laser".
  send(Writer::request(true, xpMajor, p::PrintGetPrinterList::opcode).u32(0).u32(0).done());
  Writer printers;
  printers.u32(2).u8('l').u8('p').pad(2).u32(5).u8('l').u8('a').u8('s').u8('e').u8('r').pad(3);
  servers[0].reply(lastSequence(), 1, static_cast<uint32_t>(printers.bytes.size() / 4));
  std::copy(printers.bytes.begin(), printers.bytes.end(), servers[0].pendingOut.end() - printers.bytes.size());
  servers[0].deliver();
  Bytes got = clientReceived();
  ASSERT_EQ(got.size(), 32u + printers.bytes.size());
  EXPECT_EQ(be32(got, 8), 1u);
  EXPECT_EQ(be32(got, 32), 2u);
  EXPECT_EQ(std::string(got.begin() + 36, got.begin() + 38), "lp");
  EXPECT_EQ(be32(got, 40), 5u);
  EXPECT_EQ(std::string(got.begin() + 44, got.begin() + 49), "laser");
  // QueryTechniques: two techniques, numbered 2 and 0x103, names "a" and "bcde".
  send(Writer::request(true, xieMajor, xi::QueryTechniques::opcode).u8(2).pad(3).done());
  Writer techniques;
  techniques.u8(0).u8(2).u16(2).u8(1).u8(1).pad(2).u8('a').pad(3);
  techniques.u8(1).u8(2).u16(0x103).u8(2).u8(4).pad(2).u8('b').u8('c').u8('d').u8('e');
  servers[0].reply(lastSequence(), 0, static_cast<uint32_t>(techniques.bytes.size() / 4));
  storeField<uint16_t>(servers[0].pendingOut.data() + servers[0].pendingOut.size() - techniques.bytes.size() - 24,
                       2);
  std::copy(techniques.bytes.begin(), techniques.bytes.end(), servers[0].pendingOut.end() - techniques.bytes.size());
  servers[0].deliver();
  got = clientReceived();
  ASSERT_EQ(got.size(), 32u + techniques.bytes.size());
  EXPECT_EQ(be16(got, 8), 2);
  EXPECT_EQ(be16(got, 32 + 2), 2);
  EXPECT_EQ(be16(got, 44 + 2), 0x103);
  EXPECT_EQ(std::string(got.begin() + 52, got.begin() + 56), "bcde");
}

} // namespace

namespace {

TEST_F(ServedExtensions, RepliesComeBackWithTheProxysVersionsAndTheClientsIds) {
  struct Case {
    const char *name;
    Bytes request;
    size_t at;               // the reply's field
    uint32_t server, client; // as the server sends it, as the client gets it
    bool sixteen;            // a 16-bit field
  } cases[] = {
      {"XPrint's major version", Writer::request(false, xpMajor, p::PrintQueryVersion::opcode).done(), 8, 2, 1,
       true},
      {"XPrint's minor version", Writer::request(false, xpMajor, p::PrintQueryVersion::opcode).done(), 10, 3, 0,
       true},
      {"XIE's major version", Writer::request(false, xieMajor, xi::QueryImageExtension::opcode).u16(5).u16(0).done(),
       8, 7, 5, true},
      {"the screen of a context", Writer::request(false, xpMajor, p::PrintGetScreenOfContext::opcode).done(), 8,
       heads->heads[1].serverRoot, heads->screen.rootWindow, false},
      {"a colour list's colormap",
       Writer::request(false, xieMajor, xi::QueryColorList::opcode).u32(id(0x62)).done(), 8,
       heads->heads[0].serverDefaultColormap, heads->screen.defaultColormap, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(send(c.request).size(), 1u);
    servers[0].reply(lastSequence());
    uint8_t *reply = servers[0].pendingOut.data() + servers[0].pendingOut.size() - 32;
    if (c.sixteen)
      storeField<uint16_t>(reply + c.at, static_cast<uint16_t>(c.server));
    else
      storeField<uint32_t>(reply + c.at, c.server);
    servers[0].deliver();
    Bytes got = clientReceived();
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(c.sixteen ? u16(got, c.at) : u32(got, c.at), c.client);
  }
}

} // namespace

namespace {

TEST_F(ServedExtensions, XieRedefiningAFloTranslatesItAnewAndKeepsItsNewPhototags) {
  uint32_t flo = id(0x30);
  send(createFlo(false, flo, windowId, id(0x31)));
  // Now a LUT's import first: the window's import is element 2, its copies 3 and 4.
  Writer w = Writer::request(false, xieMajor, xi::RedefinePhotoflo::opcode);
  w.u32(flo).u16(2).pad(2);
  importLUT(w, id(0x60));
  importDrawable(w, windowId, 10, 5, 80, 40, 0, 1);
  std::vector<Bytes> sent = send(w.done());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(u32(sent[0], 4), serverOf(flo));
  EXPECT_EQ(u16(sent[0], 8), 4);
  std::vector<Seen> e = elementsOf(sent[0], 12);
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(u32(e[0].bytes, 4), serverOf(id(0x60)));
  EXPECT_EQ(e[1].type, 26);
  EXPECT_EQ(u16(e[1].bytes, 28), 3);
  Bytes event(32, 0);
  event[0] = xieEvent + 3;
  storeField<uint32_t>(event.data() + 12, serverOf(flo));
  storeField<uint16_t>(event.data() + 16, 4);
  Bytes got = answerWith(event);
  ASSERT_EQ(got.size(), 32u);
  EXPECT_EQ(u16(got, 16), 2);
  // A flo the proxy does not know goes with only its id translated.
  w = Writer::request(false, xieMajor, xi::RedefinePhotoflo::opcode);
  w.u32(id(0x3f)).u16(1).pad(2);
  importDrawable(w, windowId, 10, 5, 80, 40, 0, 1);
  sent = send(w.done());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(u32(sent[0], 4), serverOf(id(0x3f)));
  EXPECT_EQ(u16(sent[0], 8), 1);
  EXPECT_EQ(u32(sent[0], 16), windowId) << "forwarded as it came";
}

} // namespace
