// The set-up check of a client's message and the proxy's set-up reply
// built from meta screens made here.
#include <gtest/gtest.h>

#include "Base/orders.h"
#include "access_fixture.h"
#include "Proxy/connections/clients.h"
#include "Proxy/connections/clientio.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/requests/requests.h"
#include "Proxy/process/xproxy.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xserver.h"
#include "Proxy/connections/xsetup.h"
#include "Proxy/model/xvisual.h"
#include "Proxy/wire/byteswap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes setupMessage(char order, uint16_t major, uint16_t minor, uint16_t n, uint16_t d,
                   size_t body) {
  bool big = order == 'B';
  auto put16 = [&](Bytes &b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(big ? v >> 8 : v);
    b[at + 1] = static_cast<uint8_t>(big ? v : v >> 8);
  };
  Bytes m(12 + body, 0);
  m[0] = static_cast<uint8_t>(order);
  put16(m, 2, major);
  put16(m, 4, minor);
  put16(m, 6, n);
  put16(m, 8, d);
  return m;
}

} // namespace

TEST(SetupMessage, FieldsOfBothByteOrdersAndLengthsBoundedByTheMessage) {
  struct Case {
    char order;
    uint16_t n, d;
    size_t body;
    bool valid;
  } cases[] = {
      {'l', 0, 0, 0, true},
      {'B', 0, 0, 0, true},
      {'l', 18, 16, 20 + 16, true},
      {'B', 19, 5, 20 + 8, true},
      {'l', 18, 16, 20 + 15, false},   // data reaches beyond the message
      {'B', 1, 0, 0, false},           // a name with no room
      {'l', 0xffff, 0xffff, 64, false}, // huge lengths, short message
      {'x', 0, 0, 0, false},           // no byte order
  };
  for (const Case &c : cases) {
    Bytes m = setupMessage(c.order, 11, 0, c.n, c.d, c.body);
    XSetupMessage setup{};
    Error error = parseXSetupMessage(m.data(), static_cast<uint32_t>(m.size()), &setup);
    EXPECT_EQ(error == nullptr, c.valid) << c.order << " " << c.n << " " << c.d;
    if (!c.valid)
      continue;
    EXPECT_EQ(setup.majorVersion, 11);
    EXPECT_EQ(setup.nameLength, c.n);
    EXPECT_EQ(setup.dataLength, c.d);
    EXPECT_EQ(setup.swapped, c.order == 'B');
    EXPECT_EQ(setup.name, m.data() + 12);
    EXPECT_EQ(setup.data, m.data() + 12 + ((c.n + 3) & ~3));
  }
  Bytes shortOne(11, 0);
  shortOne[0] = 'l';
  XSetupMessage setup{};
  EXPECT_NE(parseXSetupMessage(shortOne.data(), 11, &setup), nullptr);
}

namespace {

class SetupCheck : public ::testing::Test {
protected:
  int peer = -1;
  XClient *client = nullptr;

  void SetUp() override {
    initOrders();
    resetDisplayContext();
    useHostAccessAlone();
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer = fds[1];
    client = newXClientOnDescriptor(fds[0], nullptr, true);
    ASSERT_TRUE(client);
  }
  void TearDown() override {
    while (XClient *c = proxy.clients) {
      c->removedForReset = 1;
      removeXClient(c, "test over", 0);
    }
    close(peer);
    resetDisplayContext();
    freeOrders();
    endAuthorizationChecks();
  }
  Bytes answer(const Bytes &message) {
    EXPECT_EQ(write(peer, message.data(), message.size()), static_cast<ssize_t>(message.size()));
    onXRequestsToReadAndDecode(toWord(client));
    Bytes got(4096);
    ssize_t n = read(peer, got.data(), got.size());
    got.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return got;
  }
};

} // namespace

TEST_F(SetupCheck, VersionOtherThan11Point0IsRefusedInTheClientsOrder) {
  Bytes message = setupMessage('B', 11, 1, 4, 8, 12);
  memcpy(message.data() + 12, "NAME", 4);
  Bytes reply = answer(message);
  ASSERT_GE(reply.size(), 8u);
  EXPECT_EQ(reply[0], 0);
  EXPECT_EQ(std::string(reply.begin() + 8, reply.begin() + 8 + reply[1]),
            xSetupVersionMismatch);
  EXPECT_EQ(reply[2], 0); // 11 most significant byte first
  EXPECT_EQ(reply[3], 11);
  EXPECT_EQ(reply.size(), 8u + 4u * (reply[6] << 8 | reply[7]));
  EXPECT_EQ(proxy.clients, nullptr);
}

namespace {

// Two meta screens: the first with visuals of depths 24, 8 and 24, the
// second with one visual of depth 1.
class SetupReply : public ::testing::Test {
protected:
  XScreen screens[2]{};
  XVisual first[3]{}, second[1]{};
  char savedVendor[sizeof proxy.vendorString];

  void SetUp() override {
    memcpy(savedVendor, proxy.vendorString, sizeof savedVendor);
    snprintf(proxy.vendorString, sizeof proxy.vendorString, "%s", "Test Vendor");
    proxy.releaseNumber = 81;
    displayContext->maxRequestSize = 4 * 65535 + 3;
    displayContext->minKeycode = 8;
    displayContext->maxKeycode = 255;
    displayContext->motionBufferSize = 256;
    displayContext->pixmapFormatCount = 3;
    displayContext->pixmapFormats[0] = {1, 1, 32};
    displayContext->pixmapFormats[1] = {4, 8, 32}; // a depth no visual has
    displayContext->pixmapFormats[2] = {24, 32, 32};
    proxy.serverImageFormat.byteOrder = 0;
    proxy.serverImageFormat.bitmapUnit = 32;
    uint8_t depths[3] = {24, 8, 24};
    for (int i = 0; i < 3; ++i) {
      first[i].id = 0x20 + i;
      first[i].depth = depths[i];
      first[i].visualClass = i == 1 ? 3 : 4;
      first[i].colormapSize = 256;
      first[i].redMask = 0xff0000;
    }
    second[0] = {};
    second[0].id = 0x40;
    second[0].depth = 1;
    second[0].visualClass = 0;
    for (int i = 0; i < 2; ++i) {
      screens[i].number = i;
      screens[i].rootWindow = 0x100 + i;
      screens[i].defaultColormap = 0x200 + i;
      screens[i].rect = {0, 0, 2048u - i, 768u};
      screens[i].physicalWidth = 541.3;
      screens[i].physicalHeight = 203.5;
      List<XScreen>::append(displayContext->screens, &screens[i]);
    }
    screens[0].visuals = first;
    screens[0].visualCount = 3;
    screens[0].rootVisual = &first[0];
    screens[1].visuals = second;
    screens[1].visualCount = 1;
    screens[1].rootVisual = &second[0];
  }
  void TearDown() override {
    resetDisplayContext();
    memcpy(proxy.vendorString, savedVendor, sizeof savedVendor);
  }

  struct Depth {
    uint8_t depth;
    std::vector<uint32_t> visuals;
  };
  struct Screen {
    uint32_t root, colormap;
    uint16_t width, height, widthMM, heightMM;
    uint32_t rootVisual;
    uint8_t rootDepth;
    std::vector<Depth> depths;
  };
  // Reads a reply in the given order; `end` says where its blocks ended.
  static std::vector<Screen> parse(const Bytes &r, bool big, size_t *end) {
    auto u16 = [&](size_t at) {
      return static_cast<uint16_t>(big ? r[at] << 8 | r[at + 1] : r[at] | r[at + 1] << 8);
    };
    auto u32 = [&](size_t at) {
      return big ? uint32_t(u16(at)) << 16 | u16(at + 2) : uint32_t(u16(at + 2)) << 16 | u16(at);
    };
    std::vector<Screen> screens;
    size_t at = 40 + ((u16(24) + 3) & ~3) + 8 * r[29];
    for (int s = 0; s < r[28]; ++s) {
      Screen screen{u32(at), u32(at + 4), u16(at + 20), u16(at + 22), u16(at + 24), u16(at + 26),
                    u32(at + 32), r[at + 38], {}};
      int count = r[at + 39];
      at += 40;
      for (int d = 0; d < count; ++d) {
        Depth depth{r[at], {}};
        int visuals = u16(at + 2);
        at += 8;
        for (int v = 0; v < visuals; ++v, at += 24)
          depth.visuals.push_back(u32(at));
        screen.depths.push_back(depth);
      }
      screens.push_back(screen);
    }
    *end = at;
    return screens;
  }
};

} // namespace

TEST_F(SetupReply, ScreensInOrderWithDepthOneFirstDepthsByFirstOccurrenceThenPixmapDepths) {
  uint32_t bound = getXProxySetupReplyBound();
  Bytes reply(bound);
  uint32_t length = buildXProxySetupReply(reply.data(), bound, 0x00300000);
  ASSERT_GT(length, 40u);
  reply.resize(length);
  EXPECT_EQ(reply[0], 1);
  EXPECT_EQ(length, 8u + 4u * loadField<uint16_t>(reply.data() + 6));
  EXPECT_EQ(loadField<uint32_t>(reply.data() + 8), 81u);
  EXPECT_EQ(loadField<uint32_t>(reply.data() + 12), 0x00300000u);
  EXPECT_EQ(loadField<uint16_t>(reply.data() + 26), 65535); // a quarter, at most 16 bits
  EXPECT_EQ(reply[28], 2);
  EXPECT_EQ(reply[29], 3);
  EXPECT_EQ(reply[34], 8);
  EXPECT_EQ(reply[35], 255);
  EXPECT_EQ(std::string(reply.begin() + 40, reply.begin() + 40 + reply[24]), "Test Vendor");
  size_t end = 0;
  std::vector<Screen> got = parse(reply, false, &end);
  EXPECT_EQ(end, length);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].root, 0x100u);
  EXPECT_EQ(got[1].colormap, 0x201u);
  EXPECT_EQ(got[0].width, 2048);
  EXPECT_EQ(got[1].width, 2047);
  EXPECT_EQ(got[0].widthMM, 541);
  EXPECT_EQ(got[0].heightMM, 204); // half away from zero
  EXPECT_EQ(got[0].rootVisual, 0x20u);
  EXPECT_EQ(got[0].rootDepth, 24);
  // Every depth a pixmap may have is listed, after the visuals' depths and
  // without visuals.
  ASSERT_EQ(got[0].depths.size(), 4u);
  EXPECT_EQ(got[0].depths[0].depth, 1);
  EXPECT_TRUE(got[0].depths[0].visuals.empty()); // present without a visual
  EXPECT_EQ(got[0].depths[1].depth, 24);
  EXPECT_EQ(got[0].depths[1].visuals, (std::vector<uint32_t>{0x20, 0x22}));
  EXPECT_EQ(got[0].depths[2].depth, 8);
  EXPECT_EQ(got[0].depths[2].visuals, (std::vector<uint32_t>{0x21}));
  EXPECT_EQ(got[0].depths[3].depth, 4);
  EXPECT_TRUE(got[0].depths[3].visuals.empty());
  ASSERT_EQ(got[1].depths.size(), 3u); // its depth-1 visual goes into the first block
  EXPECT_EQ(got[1].depths[0].visuals, (std::vector<uint32_t>{0x40}));
  EXPECT_EQ(got[1].depths[1].depth, 4);
  EXPECT_EQ(got[1].depths[2].depth, 24);
  EXPECT_TRUE(got[1].depths[2].visuals.empty());
  // Too little room gives nothing rather than a cut reply.
  EXPECT_EQ(buildXProxySetupReply(reply.data(), length - 1 < bound ? bound - 1 : bound, 0), 0u);
}

TEST_F(SetupReply, TheOtherByteOrderSwapsEveryFieldAndKeepsTheLayout) {
  uint32_t bound = getXProxySetupReplyBound();
  Bytes reply(bound);
  uint32_t length = buildXProxySetupReply(reply.data(), bound, 0x00300000);
  reply.resize(length);
  Bytes swapped = reply;
  swapf("H-23", swapped.data(), swapped.data() + swapped.size());
  EXPECT_EQ(swapped[2], 0);
  EXPECT_EQ(swapped[3], 11);
  EXPECT_EQ(swapped[12], 0);
  EXPECT_EQ(swapped[13], 0x30);
  EXPECT_EQ(swapped[6], reply[7]);
  size_t endLittle = 0, endBig = 0;
  std::vector<Screen> little = parse(reply, false, &endLittle);
  std::vector<Screen> big = parse(swapped, true, &endBig);
  EXPECT_EQ(endBig, endLittle);
  ASSERT_EQ(big.size(), little.size());
  for (size_t s = 0; s < big.size(); ++s) {
    EXPECT_EQ(big[s].root, little[s].root);
    EXPECT_EQ(big[s].width, little[s].width);
    EXPECT_EQ(big[s].rootVisual, little[s].rootVisual);
    ASSERT_EQ(big[s].depths.size(), little[s].depths.size());
    for (size_t d = 0; d < big[s].depths.size(); ++d)
      EXPECT_EQ(big[s].depths[d].visuals, little[s].depths[d].visuals);
  }
  // The Failed form swaps its versions and length only.
  Bytes failed{0, 3, 11, 0, 0, 0, 1, 0, 'a', 'b', 'c', 0};
  swapf("H-23", failed.data(), failed.data() + failed.size());
  EXPECT_EQ(failed, (Bytes{0, 3, 0, 11, 0, 0, 0, 1, 'a', 'b', 'c', 0}));
}

TEST_F(SetupCheck, AnUnreachableServerIsNamedNotTakenForAFullTable) {
  XServer server{};
  snprintf(server.name, sizeof server.name, "%s", "nowhere:987");
  // A name that does not parse fails at once, with no connection retries.
  snprintf(server.displayName, sizeof server.displayName, "%s", "no display here");
  XServer *saved = proxy.servers;
  proxy.servers = nullptr;
  List<XServer>::append(proxy.servers, &server);
  Bytes reply = answer(setupMessage('l', 11, 0, 0, 0, 0));
  proxy.servers = saved;
  ASSERT_GE(reply.size(), 8u);
  EXPECT_EQ(reply[0], 0);
  EXPECT_EQ(std::string(reply.begin() + 8, reply.begin() + 8 + reply[1]),
            "Cannot connect to X server nowhere:987");
  EXPECT_EQ(proxy.clients, nullptr);
}

TEST_F(SetupCheck, AClientFromAnotherHostWithAWrongCookieIsRefusedAndItsCookieOverwritten) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, "192.0.2.7", &to.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
    close(fd);
    GTEST_SKIP() << "no IPv4 route here";
  }
  XClient *remote = newXClientOnDescriptor(fd, nullptr, false);
  ASSERT_TRUE(remote);
  Bytes message = setupMessage('l', 11, 0, 18, 16, 20 + 16);
  memcpy(message.data() + 12, "MIT-MAGIC-COOKIE-1", 18);
  memset(message.data() + 32, 0x5c, 16);
  remote->decoder.need = 4;
  processXConnectionSetup(remote, message.data(), static_cast<uint32_t>(message.size()));
  EXPECT_EQ(remote->decoder.need, xDecodeStopped);
  EXPECT_STREQ(remote->decoder.stopReason, "Invalid MIT-MAGIC-COOKIE-1 key");
  EXPECT_EQ(remote->serverConnectionCount, 0u);
  for (size_t i = 32; i < 48; ++i)
    EXPECT_EQ(message[i], 0xAA) << i;
  EXPECT_EQ(memcmp(message.data() + 12, "MIT-MAGIC-COOKIE-1", 18), 0);
}
