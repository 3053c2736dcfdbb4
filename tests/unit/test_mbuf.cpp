// Multi-Buffering across the heads of a meta screen, and DOUBLE-BUFFER
// emulated by it, against the scripted server of a real server that offers
// Multi-Buffering and no DOUBLE-BUFFER: which head gets which request with
// which ids, what the client hears back (the colour head's answers, the
// buffer information in the proxy's visuals, the refused stereo windows),
// the order in which the emulation shows its two image buffers, and the
// requests that cannot be written.
#include <gtest/gtest.h>

#include "scripted_xserver.h"
#include "served_fixture.h"
#include "visual_fixture.h"

#include "Proxy/model/upcalls.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xdisplay.h"
#include "Proxy/model/xvisual.h"
#include "Proxy/process/xproxy.h"
#include "Proxy/registry/xext.h"
#include "Proxy/wire/byteswap.h"
#include "Xext/modules.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/Xdbe.h>

#include <string>
#include <vector>

namespace {

namespace m = xext::multibuf;
namespace d = xext::dbe;

constexpr uint8_t mbufMajor = 154, mbufEvent = 110, mbufError = 180, dbeMajor = 155, dbeError = 190;

class MultiBuffering : public ServedRequests {
protected:
  XVisual metaVisuals[2] = {makeXVisual(0x50, TrueColor, 24, 0xff0000, 0xff00, 0xff),
                            makeXVisual(0x51, TrueColor, 24, 0xff0000, 0xff00, 0xff)};
  XVisual headVisuals[2][2] = {{makeXVisual(0x21, TrueColor, 24, 0xff0000, 0xff00, 0xff),
                                makeXVisual(0x22, TrueColor, 24, 0xff0000, 0xff00, 0xff)},
                               {makeXVisual(0x60, TrueColor, 24, 0xff0000, 0xff00, 0xff),
                                makeXVisual(0x61, TrueColor, 24, 0xff0000, 0xff00, 0xff)}};
  XServer *savedServers = nullptr;
  uint32_t window = 0;

  void SetUp() override {
    ServedRequests::SetUp();
    heads->screen.visuals = metaVisuals;
    heads->screen.visualCount = 2;
    heads->screen.rootVisual = &metaVisuals[0];
    heads->screen.rect = {0, 0, 2048, 768};
    for (int h = 0; h < 2; ++h) {
      XHead &head = heads->heads[static_cast<size_t>(h)];
      head.headVisuals = headVisuals[h];
      head.headVisualCount = 2;
      head.logicalRect = {1024 * h, 0, 1024, 768};
    }
    createRootWindowRecord(&heads->screen, heads->screen.rootWindow);
    savedServers = proxy.servers;
    if (upcalls.extensionModules && upcalls.extensionModules->registerResourceTypes)
      upcalls.extensionModules->registerResourceTypes();
  }
  void TearDown() override {
    proxy.servers = savedServers;
    ServedRequests::TearDown();
  }

  // Both extensions as start-up offers them for a server that has
  // Multi-Buffering and no DOUBLE-BUFFER, set to emulate or not; a window
  // across the seam.
  void start(bool emulate) {
    ScriptedXServer real({{"Multi-Buffering", mbufMajor, mbufEvent, mbufError}});
    ASSERT_TRUE(real.start());
    Display *display = XOpenDisplay(real.name.c_str());
    ASSERT_NE(display, nullptr);
    struct _XDisplay *fake = heads->serverRecord.masterDisplay;
    heads->serverRecord.masterDisplay = display;
    heads->serverRecord.emulateDoubleBuffer = emulate;
    proxy.servers = heads->server;
    EXPECT_NE(initXExtension("Multi-Buffering", 0, mbufMajor, mbufEvent, mbufError), nullptr);
    initXExtension("DOUBLE-BUFFER", 0, dbeMajor, 0, 0);
    heads->serverRecord.masterDisplay = fake; // the id translations read the fake's
    proxy.servers = savedServers;
    XCloseDisplay(display);
    window = id(1);
    run(words(X_CreateWindow, 24, {window, heads->screen.rootWindow, 1000 | 10 << 16, 100 | 80 << 16,
                                   InputOutput << 16, 0x50, 0}));
  }
  // The requests of a major and minor the server got since `from`.
  std::vector<Bytes> sentSince(size_t from, uint8_t major, int minor = -1) {
    std::vector<Bytes> found;
    for (size_t i = from; i < servers[0].requests.size(); ++i) {
      const Bytes &b = servers[0].requests[i].bytes;
      if (b[0] == major && (minor < 0 || b[1] == minor))
        found.push_back(b);
    }
    return found;
  }
  size_t sent() const { return servers[0].requests.size(); }
  static uint32_t at(const Bytes &b, size_t offset) { return loadField<uint32_t>(b.data() + offset); }
  // Answers the proxy's own round trips since `from`, so that what the
  // proxy holds for the client in sequence order goes out.
  Bytes answerRoundTrips(size_t from) {
    for (size_t i = from; i < servers[0].requests.size(); ++i)
      if (ScriptedServer::isNoOp(servers[0].requests[i].bytes))
        servers[0].reply(static_cast<uint16_t>(servers[0].requests[i].sequence));
    servers[0].deliver();
    return clientReceived();
  }
  uint16_t sequenceOf(size_t index) const { return static_cast<uint16_t>(servers[0].requests[index].sequence); }
  size_t indexOf(uint8_t major, uint8_t minor, size_t from) const {
    for (size_t i = from; i < servers[0].requests.size(); ++i)
      if (servers[0].requests[i].bytes[0] == major && servers[0].requests[i].bytes[1] == minor)
        return i;
    ADD_FAILURE() << "no request " << int(major) << "/" << int(minor);
    return 0;
  }
  // DOUBLE-BUFFER of the server's own, whose version is not asked here.
  void startForwarded() {
    ASSERT_NE(initXExtension("DOUBLE-BUFFER", 0, dbeMajor, 0, dbeError), nullptr);
    ASSERT_NE(xeFindExtension("DOUBLE-BUFFER"), nullptr);
    window = id(1);
    run(words(X_CreateWindow, 24, {window, heads->screen.rootWindow, 1000 | 10 << 16, 100 | 80 << 16,
                                   InputOutput << 16, 0x50, 0}));
  }
  // Each request on a connection that takes no more: BadAlloc, and
  // nothing of a refused creation stays.
  enum Mode { multiBuffering = 1, emulated = 2, forwarded = 4 };
  void refusedWrites(Mode mode) {
    if (mode == forwarded)
      startForwarded();
    else
      start(mode == emulated);
    const uint32_t back = id(20);
    if (mode == multiBuffering)
      run(words(mbufMajor, m::CreateImageBuffers::opcode, {window, 0, id(10)}));
    else
      run(words(dbeMajor, d::AllocateBackBuffer::opcode, {window, back, XdbeCopied}));
    struct Case {
      const char *name;
      Bytes request;
      int modes;
    } cases[] = {
        {"CreateImageBuffers", words(mbufMajor, m::CreateImageBuffers::opcode, {window, 0, id(11)}), multiBuffering},
        {"DisplayImageBuffers", words(mbufMajor, m::DisplayImageBuffers::opcode, {0, id(10)}), multiBuffering},
        {"GetBufferInfo", words(mbufMajor, m::GetBufferInfo::opcode, {window}), multiBuffering},
        {"AllocateBackBufferName", words(dbeMajor, d::AllocateBackBuffer::opcode, {window, id(22), 0}),
         emulated | forwarded},
        {"SwapBuffers", words(dbeMajor, d::SwapBuffers::opcode, {1, window, 0}), emulated | forwarded},
        {"BeginIdiom", words(dbeMajor, d::BeginIdiom::opcode, {}), forwarded},
        {"GetBackBufferAttributes", words(dbeMajor, d::GetBackBufferAttributes::opcode, {back}), forwarded},
        {"DeallocateBackBufferName", words(dbeMajor, d::DeallocateBackBuffer::opcode, {back}), emulated | forwarded},
    };
    for (Case &c : cases) {
      if (!(c.modes & mode))
        continue;
      SCOPED_TRACE(c.name);
      size_t before = sent();
      storeField<uint16_t>(c.request.data() + 2, static_cast<uint16_t>(c.request.size() / 4));
      int fd = servers[0].connection->fd;
      servers[0].connection->fd = -1;
      dispatchXRequest(client, c.request.data(), static_cast<uint32_t>(c.request.size()));
      servers[0].connection->fd = fd;
      pump(servers[0]);
      Bytes got = answerRoundTrips(before);
      ASSERT_EQ(got.size(), 32u);
      EXPECT_EQ(got[0], X_Error);
      EXPECT_EQ(got[1], BadAlloc);
    }
    EXPECT_EQ(LookupIDByType(id(22), resourceDoubleBuffer), nullptr);
    EXPECT_EQ(LookupIDByType(id(11), resourceMultiBuffer), nullptr);
  }
};

} // namespace

TEST(MultiBufferingServer, TheRealDisplayTellsItsMultiBufferingOpcode) {
  ScriptedXServer real({{"Multi-Buffering", mbufMajor, mbufEvent, mbufError}});
  ASSERT_TRUE(real.start());
  Display *display = XOpenDisplay(real.name.c_str());
  ASSERT_NE(display, nullptr);
  EXPECT_EQ(isXDisplaySupportingMultiBuffering(display), mbufMajor);
  int major = 0, minor = 0;
  EXPECT_FALSE(isXDisplaySupportingDoubleBuffering(display, &major, &minor));
  XCloseDisplay(display);
}

TEST_F(MultiBuffering, WithoutEmulationAServerLackingDoubleBufferOffersMultiBufferingAlone) {
  start(false);
  EXPECT_NE(xeFindExtension("Multi-Buffering"), nullptr);
  EXPECT_EQ(xeFindExtension("DOUBLE-BUFFER"), nullptr);
  EXPECT_EQ(heads->serverRecord.multiBufferingMajor, 0);
}

TEST_F(MultiBuffering, ImageBuffersAreMadeOnEveryHeadAndTheClientHearsTheColourHead) {
  start(false);
  const uint32_t b1 = id(10), b2 = id(11), b3 = id(12);
  size_t before = sent();
  run(words(mbufMajor, m::CreateImageBuffers::opcode, {window, 1 | 2 << 8, b1, b2}));
  std::vector<Bytes> copies = sentSince(before, mbufMajor, m::CreateImageBuffers::opcode);
  ASSERT_EQ(copies.size(), 2u);
  for (int h = 0; h < 2; ++h) {
    const Bytes &copy = copies[static_cast<size_t>(h)];
    EXPECT_EQ(at(copy, m::CreateImageBuffers::window), onHead(window, resourceWindow, h));
    EXPECT_EQ(at(copy, m::CreateImageBuffers::size), onHead(b1, resourceMultiBuffer, h));
    EXPECT_EQ(at(copy, m::CreateImageBuffers::size + 4), onHead(b2, resourceMultiBuffer, h));
    EXPECT_EQ(copy[m::CreateImageBuffers::updateAction], 1);
    EXPECT_EQ(copy[m::CreateImageBuffers::updateHint], 2);
  }
  // The colour head (the first) answers 2 buffers, the other 1: one reply.
  size_t first = indexOf(mbufMajor, m::CreateImageBuffers::opcode, before);
  size_t second = indexOf(mbufMajor, m::CreateImageBuffers::opcode, first + 1);
  servers[0].reply(sequenceOf(first), 2);
  servers[0].reply(sequenceOf(second), 1);
  servers[0].deliver();
  Bytes got = clientReceived();
  ASSERT_EQ(got.size(), 32u);
  EXPECT_EQ(got[0], X_Reply);
  EXPECT_EQ(loadField<uint16_t>(got.data() + m::CreateImageBuffersReply::numberBuffer), 2);
  ASSERT_NE(LookupIDByType(b1, resourceMultiBuffer), nullptr);
  EXPECT_EQ(findXScreenByDrawable(b2), &heads->screen);

  // A second set replaces the first; refused ids change nothing.
  run(words(mbufMajor, m::CreateImageBuffers::opcode, {window, 0, b3}));
  EXPECT_EQ(LookupIDByType(b1, resourceMultiBuffer), nullptr);
  EXPECT_EQ(LookupIDByType(b2, resourceMultiBuffer), nullptr);
  EXPECT_NE(LookupIDByType(b3, resourceMultiBuffer), nullptr);
  struct Refused {
    const char *name;
    std::vector<uint32_t> ids;
    uint8_t error;
    uint32_t value;
  } refused[] = {
      {"an id of another client", {b1, (client->number + 1) << displayContext->clientIdShift | 5}, BadIDChoice,
       (client->number + 1) << displayContext->clientIdShift | 5},
      {"an id twice", {b1, b2, b1}, BadIDChoice, b1},
      {"an id in use", {b1, window}, BadIDChoice, window},
  };
  for (const Refused &r : refused) {
    SCOPED_TRACE(r.name);
    std::vector<uint32_t> words_ = {window, 0};
    words_.insert(words_.end(), r.ids.begin(), r.ids.end());
    Bytes request(4 + 4 * words_.size(), 0);
    request[0] = mbufMajor;
    request[1] = m::CreateImageBuffers::opcode;
    for (size_t i = 0; i < words_.size(); ++i)
      storeField<uint32_t>(request.data() + 4 + 4 * i, words_[i]);
    before = sent();
    run(request);
    EXPECT_TRUE(sentSince(before, mbufMajor).empty());
    got = answerRoundTrips(before);
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(got[1], r.error);
    EXPECT_EQ(loadField<uint32_t>(got.data() + 4), r.value);
    EXPECT_NE(LookupIDByType(b3, resourceMultiBuffer), nullptr);
    EXPECT_EQ(LookupIDByType(b1, resourceMultiBuffer), nullptr);
  }
  // A window that is none.
  before = sent();
  run(words(mbufMajor, m::CreateImageBuffers::opcode, {id(99), 0, b1}));
  got = answerRoundTrips(before);
  ASSERT_EQ(got.size(), 32u);
  EXPECT_EQ(got[1], BadWindow);

  // DestroyImageBuffers goes to every head and frees the records.
  before = sent();
  run(words(mbufMajor, m::DestroyImageBuffers::opcode, {window}));
  copies = sentSince(before, mbufMajor, m::DestroyImageBuffers::opcode);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(at(copies[1], m::DestroyImageBuffers::window), onHead(window, resourceWindow, 1));
  EXPECT_EQ(LookupIDByType(b3, resourceMultiBuffer), nullptr);
  // The buffers go with their window.
  run(words(mbufMajor, m::CreateImageBuffers::opcode, {window, 0, b1, b2}));
  run(words(X_DestroyWindow, 0, {window}));
  EXPECT_EQ(LookupIDByType(b1, resourceMultiBuffer), nullptr);
  EXPECT_EQ(LookupIDByType(b2, resourceMultiBuffer), nullptr);
}

TEST_F(MultiBuffering, BufferRequestsReachTheHeadsWithEachHeadsIds) {
  start(false);
  const uint32_t b1 = id(10), b2 = id(11);
  run(words(mbufMajor, m::CreateImageBuffers::opcode, {window, 0, b1, b2}));
  struct Case {
    const char *name;
    Bytes request;
    size_t heads;                 // the heads that get a copy, from the first
    std::vector<uint16_t> buffers; // offsets of buffer ids
    std::vector<uint16_t> windows; // offsets of window ids
  } cases[] = {
      {"display both buffers", words(mbufMajor, m::DisplayImageBuffers::opcode, {0, b2, b1}), 2, {8, 12}, {}},
      {"set a buffer's attributes", words(mbufMajor, m::SetBufferAttributes::opcode, {b1, 1, 0x3}), 2,
       {m::SetBufferAttributes::buffer}, {}},
      {"clear a buffer's area", words(mbufMajor, m::ClearImageBufferArea::opcode, {b2, 0, 10 | 10 << 16, 0}), 2,
       {m::ClearImageBufferArea::buffer}, {}},
      {"set the window's attributes", words(mbufMajor, m::SetMBufferAttributes::opcode, {window, 1, 2}), 2, {},
       {m::SetMBufferAttributes::window}},
      {"a buffer's attributes from the first head", words(mbufMajor, m::GetBufferAttributes::opcode, {b2}), 1,
       {m::GetBufferAttributes::buffer}, {}},
      {"the window's from the first head", words(mbufMajor, m::GetMBufferAttributes::opcode, {window}), 1, {},
       {m::GetMBufferAttributes::window}},
      {"the version once", words(mbufMajor, m::GetBufferVersion::opcode, {}), 1, {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = sent();
    run(c.request);
    std::vector<Bytes> copies = sentSince(before, mbufMajor, c.request[1]);
    ASSERT_EQ(copies.size(), c.heads);
    for (size_t h = 0; h < c.heads; ++h) {
      for (uint16_t offset : c.buffers)
        EXPECT_EQ(at(copies[h], offset), onHead(at(c.request, offset), resourceMultiBuffer, static_cast<int>(h)));
      for (uint16_t offset : c.windows)
        EXPECT_EQ(at(copies[h], offset), onHead(window, resourceWindow, static_cast<int>(h)));
    }
  }
  // The replies name the client's buffers and window.
  size_t before = sent();
  run(words(mbufMajor, m::GetMBufferAttributes::opcode, {window}));
  size_t asked = indexOf(mbufMajor, m::GetMBufferAttributes::opcode, before);
  servers[0].reply(sequenceOf(asked), 0, 2);
  storeField<uint32_t>(servers[0].pendingOut.data() + servers[0].pendingOut.size() - 8, onHead(b1, resourceMultiBuffer, 0));
  storeField<uint32_t>(servers[0].pendingOut.data() + servers[0].pendingOut.size() - 4, onHead(b2, resourceMultiBuffer, 0));
  run(words(mbufMajor, m::GetBufferAttributes::opcode, {b2}));
  asked = indexOf(mbufMajor, m::GetBufferAttributes::opcode, asked);
  servers[0].reply(sequenceOf(asked), onHead(window, resourceWindow, 0));
  servers[0].deliver();
  Bytes got = clientReceived();
  ASSERT_EQ(got.size(), 40u + 32u);
  EXPECT_EQ(at(got, 32), b1);
  EXPECT_EQ(at(got, 36), b2);
  EXPECT_EQ(at(got, 40 + m::GetBufferAttributesReply::window), window);
}

TEST_F(MultiBuffering, BufferInfoNamesTheProxysVisualsAndDropsTheStereoOnes) {
  start(false);
  for (bool swapped : {false, true}) {
    SCOPED_TRACE(swapped ? "other byte order" : "own byte order");
    client->decoder.swapped = 0;
    size_t before = sent();
    Bytes request = words(mbufMajor, m::GetBufferInfo::opcode, {window});
    if (swapped) {
      client->decoder.swapped = 1;
      storeField<uint16_t>(request.data() + 2, swapCard16(2));
      storeField<uint32_t>(request.data() + 4, swapCard32(window));
      dispatchXRequest(client, request.data(), static_cast<uint32_t>(request.size()));
      pump(servers[0]);
    } else {
      run(request);
    }
    std::vector<Bytes> copies = sentSince(before, mbufMajor, m::GetBufferInfo::opcode);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(at(copies[0], m::GetBufferInfo::drawable), onHead(window, resourceWindow, 0));
    // Normal: the first head's 0x22, a visual the proxy does not offer,
    // its 0x21; stereo: 0x21.
    namespace e = m::BufferInfo;
    const uint32_t visuals[] = {0x22, 0x99, 0x21, 0x21};
    servers[0].reply(sequenceOf(indexOf(mbufMajor, m::GetBufferInfo::opcode, before)), 3 | 1 << 16, 4 * e::size / 4);
    uint8_t *entries = servers[0].pendingOut.data() + servers[0].pendingOut.size() - 4 * e::size;
    for (int i = 0; i < 4; ++i) {
      storeField<uint32_t>(entries + i * e::size + e::visualId, visuals[i]);
      storeField<uint16_t>(entries + i * e::size + e::maxBuffers, static_cast<uint16_t>(2 + i));
      entries[i * e::size + e::depth] = 24;
    }
    servers[0].deliver();
    Bytes got = clientReceived();
    ASSERT_EQ(got.size(), 32u + 2 * e::size);
    auto u16 = [&](size_t offset) { return loadCard16(got.data() + offset, swapped); };
    auto u32 = [&](size_t offset) { return loadCard32(got.data() + offset, swapped); };
    EXPECT_EQ(u32(4), 2u * e::size / 4);
    EXPECT_EQ(u16(m::GetBufferInfoReply::normalInfo), 2u);
    EXPECT_EQ(u16(m::GetBufferInfoReply::stereoInfo), 0u);
    EXPECT_EQ(u32(32 + e::visualId), 0x51u);
    EXPECT_EQ(u16(32 + e::maxBuffers), 2u);
    EXPECT_EQ(u32(32 + e::size + e::visualId), 0x50u);
    EXPECT_EQ(u16(32 + e::size + e::maxBuffers), 4u);
    EXPECT_EQ(got[32 + e::size + e::depth], 24);
  }
}

TEST_F(MultiBuffering, StereoWindowsAreRefusedAndNothingIsMade) {
  start(false);
  Bytes request(m::CreateStereoWindow::size, 0);
  request[0] = mbufMajor;
  request[1] = m::CreateStereoWindow::opcode;
  storeField<uint32_t>(request.data() + m::CreateStereoWindow::wid, id(5));
  storeField<uint32_t>(request.data() + m::CreateStereoWindow::parent, heads->screen.rootWindow);
  storeField<uint32_t>(request.data() + m::CreateStereoWindow::left, id(6));
  storeField<uint32_t>(request.data() + m::CreateStereoWindow::right, id(7));
  size_t before = sent();
  run(request);
  EXPECT_TRUE(sentSince(before, mbufMajor).empty());
  Bytes got = answerRoundTrips(before);
  ASSERT_EQ(got.size(), 32u);
  EXPECT_EQ(got[0], X_Error);
  EXPECT_EQ(got[1], BadMatch);
  EXPECT_EQ(at(got, 4), 0u);
  EXPECT_EQ(got[10], mbufMajor);
  EXPECT_EQ(findXWindow(id(5)), nullptr);
  EXPECT_EQ(LookupIDByType(id(6), resourceMultiBuffer), nullptr);
}

TEST_F(MultiBuffering, BufferEventsComeFromTheColourHeadInTheClientsView) {
  start(false);
  const uint32_t b1 = id(10);
  run(words(mbufMajor, m::CreateImageBuffers::opcode, {window, 0, b1}));
  size_t asked = indexOf(mbufMajor, m::CreateImageBuffers::opcode, 0);
  struct Case {
    const char *name;
    uint8_t type;
    uint32_t buffer;
    bool forwarded;
    uint32_t seen;
  } cases[] = {
      {"clobber of the colour head's copy", mbufEvent, onHead(b1, resourceMultiBuffer, 0), true, b1},
      {"update of the colour head's copy", mbufEvent + 1, onHead(b1, resourceMultiBuffer, 0), true, b1},
      {"clobber of the other head's copy", mbufEvent, onHead(b1, resourceMultiBuffer, 1), false, 0},
      {"sent by a client", mbufEvent | 0x80, 0x1234, true, 0x1234},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    servers[0].unit(c.type, 0, sequenceOf(asked), c.buffer);
    servers[0].deliver();
    Bytes got = clientReceived();
    if (!c.forwarded) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(got[0], c.type);
    EXPECT_EQ(at(got, m::ClobberNotifyEvent::buffer), c.seen);
  }
}

TEST_F(MultiBuffering, EmulatedBackBuffersShowTheSecondImageBufferFirst) {
  start(true);
  EXPECT_EQ(heads->serverRecord.multiBufferingMajor, mbufMajor);
  ASSERT_NE(xeFindExtension("DOUBLE-BUFFER"), nullptr);
  const uint32_t back = id(20), gc = id(21);
  size_t before = sent();
  run(words(dbeMajor, d::AllocateBackBuffer::opcode, {window, back, XdbeBackground}));
  EXPECT_TRUE(sentSince(before, dbeMajor).empty()); // the server has no DOUBLE-BUFFER
  auto *buffer = static_cast<XDoubleBuffer *>(LookupIDByType(back, resourceDoubleBuffer));
  ASSERT_NE(buffer, nullptr);
  const uint32_t second = buffer->secondId;
  EXPECT_NE(second, 0u);
  EXPECT_NE(second, back);
  std::vector<Bytes> created = sentSince(before, mbufMajor, m::CreateImageBuffers::opcode);
  ASSERT_EQ(created.size(), 2u);
  for (int h = 0; h < 2; ++h) {
    const Bytes &copy = created[static_cast<size_t>(h)];
    ASSERT_EQ(copy.size(), m::CreateImageBuffers::size + 8u);
    EXPECT_EQ(at(copy, m::CreateImageBuffers::window), onHead(window, resourceWindow, h));
    EXPECT_EQ(copy[m::CreateImageBuffers::updateAction], XdbeBackground);
    EXPECT_EQ(copy[m::CreateImageBuffers::updateHint], 0);
    EXPECT_EQ(at(copy, m::CreateImageBuffers::size), onHead(back, resourceMultiBuffer, h));
    EXPECT_EQ(at(copy, m::CreateImageBuffers::size + 4), onHead(second, resourceMultiBuffer, h));
  }
  // Their replies are the proxy's.
  size_t first = indexOf(mbufMajor, m::CreateImageBuffers::opcode, before);
  servers[0].reply(sequenceOf(first), 2);
  servers[0].reply(sequenceOf(indexOf(mbufMajor, m::CreateImageBuffers::opcode, first + 1)), 2);
  servers[0].deliver();
  EXPECT_TRUE(clientReceived().empty());

  // Drawing goes to the buffer not shown, a swap shows it: the second
  // first, then the client's id, then the second again.
  run(words(X_CreateGC, 0, {gc, back, 0}));
  const uint32_t shownInTurn[] = {second, back, second};
  for (uint32_t shows : shownInTurn) {
    SCOPED_TRACE(shows == back ? "showing the client's id" : "showing the second");
    before = sent();
    run(words(X_PolyFillRectangle, 0, {back, gc, 0, 10 | 10 << 16}));
    std::vector<Bytes> drawn = sentSince(before, X_PolyFillRectangle);
    ASSERT_EQ(drawn.size(), 2u);
    for (int h = 0; h < 2; ++h)
      EXPECT_EQ(at(drawn[static_cast<size_t>(h)], 4), onHead(shows, resourceMultiBuffer, h));
    before = sent();
    run(words(dbeMajor, d::SwapBuffers::opcode, {1, window, XdbeBackground}));
    std::vector<Bytes> shown = sentSince(before, mbufMajor, m::DisplayImageBuffers::opcode);
    ASSERT_EQ(shown.size(), 2u);
    for (int h = 0; h < 2; ++h) {
      const Bytes &copy = shown[static_cast<size_t>(h)];
      ASSERT_EQ(copy.size(), m::DisplayImageBuffers::size + 4u);
      EXPECT_EQ(at(copy, m::DisplayImageBuffers::minDelay), 0u);
      EXPECT_EQ(at(copy, m::DisplayImageBuffers::size), onHead(shows, resourceMultiBuffer, h));
    }
  }

  // The idioms, the version and the attributes never reach the server.
  struct Answered {
    const char *name;
    Bytes request;
    bool replied;
    uint32_t word8;
  } answered[] = {
      {"BeginIdiom", words(dbeMajor, d::BeginIdiom::opcode, {}), false, 0},
      {"EndIdiom", words(dbeMajor, d::EndIdiom::opcode, {}), false, 0},
      {"GetVersion", words(dbeMajor, d::QueryVersion::opcode, {1}), true, 1},
      {"the back buffer's window", words(dbeMajor, d::GetBackBufferAttributes::opcode, {back}), true, window},
      {"no back buffer", words(dbeMajor, d::GetBackBufferAttributes::opcode, {window}), true, None},
  };
  for (const Answered &a : answered) {
    SCOPED_TRACE(a.name);
    before = sent();
    run(a.request);
    for (size_t i = before; i < sent(); ++i)
      EXPECT_TRUE(ScriptedServer::isNoOp(servers[0].requests[i].bytes)) << "request " << int(servers[0].requests[i].bytes[0]);
    Bytes got = answerRoundTrips(before);
    ASSERT_EQ(got.size(), a.replied ? 32u : 0u);
    if (a.replied) {
      EXPECT_EQ(at(got, 8), a.word8);
    }
  }

  // Deallocating destroys the window's image buffers on every head.
  before = sent();
  run(words(dbeMajor, d::DeallocateBackBuffer::opcode, {back}));
  std::vector<Bytes> destroyed = sentSince(before, mbufMajor, m::DestroyImageBuffers::opcode);
  ASSERT_EQ(destroyed.size(), 2u);
  EXPECT_EQ(at(destroyed[1], m::DestroyImageBuffers::window), onHead(window, resourceWindow, 1));
  EXPECT_EQ(LookupIDByType(back, resourceDoubleBuffer), nullptr);
  // The id can be had again; a server that refuses the image buffers
  // takes the back buffer with it, and the id is free once more.
  before = sent();
  run(words(dbeMajor, d::AllocateBackBuffer::opcode, {window, back, XdbeUndefined}));
  EXPECT_NE(LookupIDByType(back, resourceDoubleBuffer), nullptr);
  first = indexOf(mbufMajor, m::CreateImageBuffers::opcode, before);
  servers[0].unit(X_Error, BadAlloc, sequenceOf(first));
  servers[0].reply(sequenceOf(indexOf(mbufMajor, m::CreateImageBuffers::opcode, first + 1)), 2);
  servers[0].deliver();
  pump(servers[0]); // the round trip behind which the error goes out
  Bytes got = answerRoundTrips(before);
  ASSERT_EQ(got.size(), 32u);
  EXPECT_EQ(got[1], BadAlloc);
  EXPECT_EQ(LookupIDByType(back, resourceDoubleBuffer), nullptr);
  EXPECT_EQ(findXWindow(window)->backBuffers, nullptr);
}

TEST_F(MultiBuffering, ARequestThatCannotBeWrittenAnswersBadAlloc) { refusedWrites(multiBuffering); }

TEST_F(MultiBuffering, AnEmulationRequestThatCannotBeWrittenAnswersBadAlloc) { refusedWrites(emulated); }

TEST_F(MultiBuffering, AForwardedDoubleBufferRequestThatCannotBeWrittenAnswersBadAlloc) { refusedWrites(forwarded); }
